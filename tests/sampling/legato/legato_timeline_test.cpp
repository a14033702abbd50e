/*
 * Checks the times that legato_timeline derives from a run's millisecond and second settings. A
 * table of argument sets goes through expect_times, which compares the five times of the result
 * and names the case in a failure. Two further tests pin the key order and number type of the JSON
 * record, and which unreadable arguments are refused. Nothing is rendered here.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sampling/legato/legato_timeline.hpp"

namespace qm::sampling {
namespace {

// The comparison allows four units in the last place, so a sum such as 0.2 + 0.06 may differ from
// 0.26 by rounding alone.
void expect_times(const LegatoTimeline& t, double hold, double onset, double src_off, double tgt_off, double total,
                  const std::string& what) {
  EXPECT_DOUBLE_EQ(t.hold_lead_s, hold) << what;
  EXPECT_DOUBLE_EQ(t.target_onset_t, onset) << what;
  EXPECT_DOUBLE_EQ(t.source_off_t, src_off) << what;
  EXPECT_DOUBLE_EQ(t.target_off_t, tgt_off) << what;
  EXPECT_DOUBLE_EQ(t.total_duration, total) << what;
}

// In the "hold" case 200 ms of pre-roll and 200 ms of pre-trigger put the onset at 0.4 s, the
// source ends 60 ms later at 0.46, the target after 1 s of sustain at 1.4, and 0.05 s follow. With
// release on, the release time replaces those 0.05 s: 3.2 + 1.5 = 4.7.
TEST(LegatoTimeline, WorkedValues) {
  const struct {
    const char* what;
    LegatoTimelineArgs args;
    double hold, onset, src_off, tgt_off, total;
  } cases[] = {
      {"defaults", {}, 0.0, 0.2, 0.26, 1.2, 1.25},
      {"run defaults", {200, 60, 3.0, 1.5, false, false, 200}, 0.0, 0.2, 0.26, 3.2, 3.25},
      {"with release", {200, 60, 3.0, 1.5, true, false, 200}, 0.0, 0.2, 0.26, 3.2, 4.7},
      {"short pre-trigger", {80, 60, 3.0, 1.5, false, false, 200}, 0.0, 0.08, 0.14, 3.08, 3.13},
      {"hold", {200, 60, 1.0, 0.5, false, true, 200}, 0.2, 0.4, 0.46, 1.4, 1.45},
      {"hold, null pre-roll", {200, 60, 1.0, 0.5, false, true, nullptr}, 0.2, 0.4, 0.46, 1.4, 1.45},
      {"no hold ignores pre-roll", {200, 60, 1.0, 0.5, false, false, 500}, 0.0, 0.2, 0.26, 1.2, 1.25},
      {"zero pre-trigger", {0, 60, 1.0, 0.5, false, false, 200}, 0.0, 0.0, 0.06, 1.0, 1.05},
      {"negative pre-trigger", {-50, 60, 1.0, 0.5, false, false, 200}, 0.0, 0.0, 0.06, 1.0, 1.05},
      {"zero overlap", {200, 0, 1.0, 0.5, false, false, 200}, 0.0, 0.2, 0.201, 1.2, 1.25},
      {"negative overlap", {200, -10, 1.0, 0.5, false, false, 200}, 0.0, 0.2, 0.201, 1.2, 1.25},
      {"release ignored", {200, 60, 1.0, 9.0, false, false, 200}, 0.0, 0.2, 0.26, 1.2, 1.25},
      // The overlap outlasts the sustain: the source note-off lies past the
      // end of the render and is returned as it is.
      {"long overlap", {200, 5000, 1.0, 0.5, false, false, 200}, 0.0, 0.2, 5.2, 1.2, 1.25},
      {"texts and floats", {"200", 60.0, "1", 0.5, 1, "yes", 200.0}, 0.2, 0.4, 0.46, 1.4, 1.9},
  };
  for (const auto& c : cases)
    expect_times(legato_timeline(c.args), c.hold, c.onset, c.src_off, c.tgt_off, c.total, c.what);
}

TEST(LegatoTimeline, RecordKeysInOrder) {
  const Json record = legato_timeline({}).to_record();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
    // Whole values count too: a hold lead of zero must be written as 0.0, not as the integer 0.
    EXPECT_TRUE(value.is_number_float()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"hold_lead_s", "target_onset_t", "source_off_t", "target_off_t",
                                            "total_duration"}));
}

TEST(LegatoTimeline, UnreadableNumbersFail) {
  LegatoTimelineArgs args;
  args.pre_trigger_ms = "soon";
  EXPECT_THROW(legato_timeline(args), ValueError);
  args = {};
  args.sustain_time = nullptr;
  EXPECT_THROW(legato_timeline(args), Error);
  // A null pre-roll only counts when hold notes are there; without them it is never read.
  args = {};
  // Text that is no number goes unnoticed here until hold is switched on below.
  args.pre_roll_ms = "x";
  EXPECT_NO_THROW(legato_timeline(args));
  args.hold = true;
  EXPECT_THROW(legato_timeline(args), ValueError);
}

}  // namespace
}  // namespace qm::sampling
