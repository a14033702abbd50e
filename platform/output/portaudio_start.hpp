#pragma once
// PortAudio's start opens a client of the JACK server, and JACK serves its
// clients' requests on a single thread: a server whose thread waits on a
// request another client left half-sent takes the connection and never
// answers, and the start would wait with it for good. So the start runs on a
// thread of its own and is waited for at most PORTAUDIO_START_LIMIT; one that
// has not returned by then is left to itself, and this process never starts
// PortAudio again (a second start beside the first would corrupt it): it
// runs without an output device, as without a server.
#include <chrono>

namespace qm::rt {

enum class PortAudioStart { Started, Failed, NoAnswer };

inline constexpr std::chrono::seconds PORTAUDIO_START_LIMIT{10};

// Pa_Initialize within the bound. After a NoAnswer every call answers
// NoAnswer at once. Says on the standard error when the bound ran out.
PortAudioStart start_portaudio();

// Whether a start that ran out of time has still not returned (for a test,
// which ends only once it has).
bool portaudio_start_pending();

}  // namespace qm::rt
