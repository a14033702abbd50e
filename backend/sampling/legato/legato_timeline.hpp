#pragma once
// The note times of one legato render: when the source note starts, when the
// target note starts, when each is released and how long the render runs.
// The offline legato run and the render plans of native sampling sessions
// both place their notes with it, so the two paths agree to the sample.
#include "common/value.hpp"

namespace qm::sampling {

// Loose values as a payload gives them: every number is read with
// strict_real (ValueError/TypeError for text that spells no number), the two
// flags for truth. A null `pre_roll_ms` counts as 200.
struct LegatoTimelineArgs {
  Json pre_trigger_ms = 200;
  Json overlap_ms = 60;
  Json sustain_time = 1.0;   // seconds the target note is held
  Json release_time = 0.5;   // seconds kept after the target note-off with add_release
  Json add_release = false;  // false: a fixed 0.05 s after the target note-off
  Json hold = false;         // held notes pressed at 0 make the source wait pre_roll_ms
  Json pre_roll_ms = 200;
};

// Seconds from the first rendered sample. Nothing is rounded, and the source
// note-off may fall after the target note-off, even after total_duration,
// when the overlap outlasts the sustain.
struct LegatoTimeline {
  double hold_lead_s = 0.0;  // the source note-on
  double target_onset_t = 0.0;
  double source_off_t = 0.0;
  double target_off_t = 0.0;
  double total_duration = 0.0;

  // {"hold_lead_s", "target_onset_t", "source_off_t", "target_off_t", "total_duration"}
  Json to_record() const;
};

inline constexpr double LEGATO_MIN_OVERLAP_S = 0.001;
inline constexpr double LEGATO_DEFAULT_PRE_ROLL_MS = 200.0;
inline constexpr double LEGATO_SHORT_TAIL_S = 0.05;

LegatoTimeline legato_timeline(const LegatoTimelineArgs& args = {});

}  // namespace qm::sampling
