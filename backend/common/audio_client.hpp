#pragma once
// The name our processes show to an audio server (JACK lists its clients by
// it): without one, the audio-device library names every client "PortAudio",
// which tells a user looking at the server's graph nothing about whose ports
// they are.

namespace qm {

// The library keeps the pointer it is given, so this is a string of static
// storage; a second client of the same process or another gets the server's
// numbered variant of it.
inline constexpr const char* AUDIO_CLIENT_NAME = "Quillmere";

}  // namespace qm
