/*
 * Reads loose legato settings, adds them up into note times in seconds, with both note-offs
 * counted from the target's onset, and turns such times into a JSON record.
 */
#include "sampling/legato/legato_timeline.hpp"

#include <algorithm>

namespace qm::sampling {

Json LegatoTimeline::to_record() const {
  Json record = Json::object();
  record["hold_lead_s"] = hold_lead_s;
  record["target_onset_t"] = target_onset_t;
  record["source_off_t"] = source_off_t;
  record["target_off_t"] = target_off_t;
  record["total_duration"] = total_duration;
  return record;
}

LegatoTimeline legato_timeline(const LegatoTimelineArgs& args) {
  const double pre_trigger_ms = strict_real(args.pre_trigger_ms);
  const double overlap_ms = strict_real(args.overlap_ms);
  const double sustain_time = strict_real(args.sustain_time);
  const double release_time = strict_real(args.release_time);
  const bool add_release = truthy(args.add_release);
  const bool hold = truthy(args.hold);

  const double pre_trigger_s = std::max(0.0, pre_trigger_ms / 1000.0);
  // A zero or negative overlap still releases the source 1 ms after the target starts.
  const double overlap_s = std::max(LEGATO_MIN_OVERLAP_S, overlap_ms / 1000.0);
  double hold_lead_s = 0.0;
  if (hold) {
    // Read only under hold, so a malformed pre-roll raises no error otherwise.
    const double pre_roll_ms = args.pre_roll_ms.is_null() ? LEGATO_DEFAULT_PRE_ROLL_MS : strict_real(args.pre_roll_ms);
    hold_lead_s = pre_roll_ms / 1000.0;
  }

  // With the default arguments the target starts at 0.2 s, the source ends at 0.26, the target at
  // 1.2 and the render at 1.25.
  LegatoTimeline t;
  t.hold_lead_s = hold_lead_s;
  t.target_onset_t = hold_lead_s + pre_trigger_s;
  t.source_off_t = t.target_onset_t + overlap_s;
  t.target_off_t = t.target_onset_t + sustain_time;
  t.total_duration = add_release ? t.target_off_t + release_time : t.target_off_t + LEGATO_SHORT_TAIL_S;
  return t;
}

}  // namespace qm::sampling
