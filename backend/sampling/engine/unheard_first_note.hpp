#pragma once
// Some instruments play the first note a new instance ever gets late, with
// an offset before it: mda JX10 holds about -45 dBFS of DC for 120 ms, at
// every rate, in either process mode and after a reset or any silence, and
// plays every later note at once. A run's first take would hold that before
// its note, mapped as its key; so before it the instance plays the take's
// note once, unheard, at the lowest velocity, is silenced as before every
// later take, and is left until that note has died away entirely, so
// nothing of it reaches the take. Each road plays it its own way (an offline
// render, or the live stream), through the steps it hands over.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/plughost/plughost.hpp"

namespace qm::sampling {

struct UnheardNoteSteps {
  // Plays `messages` (their times from the start) for `seconds`.
  std::function<void(const std::vector<plughost::MidiMessage>& messages, double seconds)> play;
  // Silences the instance as the road does before every later take.
  std::function<void()> silence;
  // Waits until the instance's output stays below `threshold_db`, for
  // `max_s` at most.
  std::function<void(double threshold_db, double max_s)> wait_until_gone;
};

// The output level below which the unheard note is gone.
inline constexpr double UNHEARD_NOTE_GONE_DB = -150.0;
// A soft note of a long release (seconds to fall 60 dB) is gone well within
// this; the run waits no longer for one that never ends.
inline constexpr double UNHEARD_NOTE_MAX_S = 8.0;

// Plays `note` once, unheard, before a run's first take.
void play_first_note_unheard(std::int64_t note, const UnheardNoteSteps& steps);

}  // namespace qm::sampling
