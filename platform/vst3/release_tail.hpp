#pragma once
// What a host does before it reactivates an instrument that still sounds:
// the notes it holds end and the release plays out, unheard, until a block's
// peak falls below RELEASE_FLOOR (-60 dBFS) or RELEASE_LIMIT_S of audio has
// gone. Some synths keep a voice's envelope and filter state through a
// reactivation (mda JX10, and DX10 with a note held), and a note struck later
// on that voice opens up to 2.3 dB louder than on a fresh instance; a voice
// that died away first leaves nothing behind. mda JX10's default release
// takes 5 s to fall that far.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/vst3/buses.hpp"
#include "platform/vst3/note_ids.hpp"

namespace qm::vst3 {

inline constexpr float RELEASE_FLOOR = 1e-3f;
inline constexpr double RELEASE_LIMIT_S = 8.0;

// The peak of the first `frames` frames of the main output (bus 0); a NaN
// counts as sounding. Allocates nothing: it runs on the audio thread.
inline float main_output_peak(const InstrumentBuses& buses, std::int32_t frames) {
  float peak = 0.0f;
  if (buses.output_storage.empty() || frames <= 0) return peak;
  for (const auto& channel : buses.output_storage.front().channels) {
    const std::size_t n = std::min(static_cast<std::size_t>(frames), channel.size());
    for (std::size_t i = 0; i < n; ++i)
      peak = std::max(peak, std::isnan(channel[i]) ? RELEASE_FLOOR : std::fabs(channel[i]));
  }
  return peak;
}

// Plays out what an instrument whose last block peaked at `last_peak` still
// sounds: `end_note(channel, pitch)` for each note `held` holds, then
// `block()`, which processes one block of `block_frames` frames with no new
// note and answers its peak (or false to stop: the plug-in failed), until
// the peak falls below RELEASE_FLOOR or RELEASE_LIMIT_S at `sample_rate`
// have gone.
template <class EndNote, class Block>
void play_release_out(const NoteIds& held, float last_peak, double sample_rate, int block_frames, EndNote&& end_note,
                      Block&& block) {
  if (!(last_peak >= RELEASE_FLOOR) || block_frames < 1 || !(sample_rate > 0.0)) return;
  for (int channel = 0; channel < NoteIds::CHANNELS; ++channel)
    for (int pitch = 0; pitch < NoteIds::KEYS; ++pitch)
      if (held.held(channel, pitch)) end_note(channel, pitch);
  const auto limit = static_cast<std::int64_t>(RELEASE_LIMIT_S * sample_rate);
  float peak = last_peak;
  for (std::int64_t played = 0; played < limit && peak >= RELEASE_FLOOR; played += block_frames) {
    const auto next = block();
    if (!next) return;
    peak = *next;
  }
}

}  // namespace qm::vst3
