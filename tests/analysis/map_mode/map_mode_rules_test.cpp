/*
 * Pins the thresholds, scores and message texts of the detector's scoring rules by running
 * detect_map_mode on small synthetic maps. Case tables set a layout that just meets a threshold
 * beside one that just misses it; check_rules turns a row into an instrument, runs the detector
 * and looks up one evidence code. Other rules may fire on the same map without failing the row.
 * The closing test compares the complete evidence list instead, so it also catches stray rules and
 * order changes. Row ratios come from zone counts and widths, so changing a builder shifts the
 * boundaries that many rows rely on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/map_mode.hpp"
#include "analysis/map_mode_scoring.hpp"
#include "common/numeric.hpp"
#include "map_mode_support.hpp"

namespace qm::analysis {
namespace {

using namespace map_mode_testing;
using map_mode_detail::select_mode;
using map_mode_detail::verdict_warnings;

// Single keys from 30 up; the first `layered_keys` of them get a second,
// harder velocity layer; `extra_wide` 8-key zones sit above them.
std::vector<DetectionZone> layered(int keys, int layered_keys, int extra_wide) {
  // The base zones go in first, so index k is the zone on key 30 + k for as long as later zones
  // are appended behind them. layered_keys must not exceed keys. Example: layered(20, 7, 0) gives
  // 27 zones on 20 keys, 7 of them layered, which is 7 / 20 = 35%.
  auto zones = spans(keys, 1, 30);
  for (int k = 0; k < layered_keys; ++k) {
    auto z = span(30 + k, 30 + k);
    // The split at 64/65 gives the two zones on a key separate velocity ranges, so they count as
    // layers and not as plain duplicates.
    z.velocity_low = 65;
    zones.push_back(z);
    // The base zone is reached by index after the push_back, because a reference taken before it
    // could dangle once the vector reallocates.
    zones[static_cast<std::size_t>(k)].velocity_high = 64;
  }
  // The wide zones only dilute the share of single-key zones. layered(4, 2, 4) has 6 single-key
  // zones out of 10, exactly 0.6, while layered(4, 4, 6) has 8 out of 14, about 0.57.
  return zones + spans(extra_wide, 8, 80);
}

// Root keys on the first `count` zones: on the zone's lowest key, or on its highest.
std::vector<DetectionZone> roots_on_low(std::vector<DetectionZone> zones, int count) {
  // The index is not checked, so count must not exceed the number of zones. The vector is taken by
  // value, which leaves the caller's zones unchanged.
  for (int i = 0; i < count; ++i)
    zones[static_cast<std::size_t>(i)].root_key = zones[static_cast<std::size_t>(i)].key_low;
  return zones;
}
// On a zone 4 keys wide the root lands 3 keys above the lowest one: still inside the range, but no
// longer equal to key_low. That lets a row test "inside the range" apart from "on the lowest key".
std::vector<DetectionZone> roots_on_high(std::vector<DetectionZone> zones, int count) {
  // The same precondition holds as for roots_on_low: count may be at most the number of zones.
  for (int i = 0; i < count; ++i)
    zones[static_cast<std::size_t>(i)].root_key = zones[static_cast<std::size_t>(i)].key_high;
  return zones;
}

// `on` zones with the flag true, then `off` zones with it false, all 3 keys wide.
std::vector<DetectionZone> flagged(Json DetectionZone::*field, int on, int off, int width = 3) {
  // The inner call writes true to zones [0, on) and the outer one writes false to [on, on + off),
  // so each zone has a known value. flagged(PITCH, 7, 13) is 20 zones with 13 off, or 65%. The
  // default width of 3 is neither narrow (up to 2 keys) nor wide (4 or more), which keeps the
  // width rules out of the result.
  return with(with(spans(on + off, width), field, true, on), field, false, off, on);
}

// One row of a rule table: a map, the evidence code to look for and whether it must appear. Score
// and message are optional and matter only when the code is found.
struct RuleCase {
  // Printed with a failed expectation; it is the only clue to which row broke, since the rows
  // share the same assertion lines.
  const char* name;
  std::vector<DetectionZone> zones;
  std::vector<DetectionGroup> groups;
  const char* code;
  bool fires;
  // Zero means the score is not checked, so a row cannot demand a score of exactly 0.
  double score = 0;
  // Null means the text is not checked.
  const char* message = nullptr;
};

// Runs the rows one after another with EXPECT macros, so a failing row is reported and the rest
// still run.
void check_rules(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    const auto r = detect_map_mode(map_of(c.zones, c.groups));
    // The pointer refers to an element inside r.evidence, so r has to stay alive as a named local
    // while e is in use.
    const auto* e = find_code(r, c.code);
    EXPECT_EQ(e != nullptr, c.fires) << c.name;
    // Covers both a rule that was rightly silent and one that was missing and already reported
    // above; either way there is nothing to dereference.
    if (e == nullptr) continue;
    if (c.score > 0) {
      // Compares doubles exactly. The detector must deliver the very value the literal has, so a
      // sum that carries a tiny rounding error fails here.
      EXPECT_EQ(e->score, c.score) << c.name;
    }
    if (c.message != nullptr) {
      EXPECT_EQ(e->message, c.message) << c.name;
    }
  }
}

// Member pointers let one builder set whichever optional field a row is about. The fields are
// Json, so they can hold a flag or a number, and a field left untouched counts as unknown, not as
// false.
const auto PITCH = &DetectionZone::pitch_tracking;
const auto SHOT = &DetectionZone::one_shot;
const auto LOOP = &DetectionZone::loop_enabled;
const auto RELEASE = &DetectionZone::release_trigger;
const auto CHANNEL = &DetectionZone::midi_channel;
const auto CHOKE = &DetectionZone::choke_group;

// Some limits are inclusive and some are not: 75% single keys fires and 62.5% does not, while 7 of
// 20 layered keys (35%) fires and 6 of 20 (30%) does not. Flag rules also need enough known
// values, so two zones with pitch off, although 100%, stay silent. The 62.5% map must print 62%,
// not 63%.
TEST(MapModeRules, DrumRulesAtTheirBoundaries) {
  DetectionGroup choked_group;
  // The zones in that row have no choke of their own, so the group alone must count as one choke
  // and score the same 2.2 as a single choked zone.
  choked_group.exclusive_group = 4;
  // The choke scores below fit 2.0 plus 0.2 per choke with a ceiling of 3.2: one gives 2.2, five
  // give 3.0, and both six and ten give 3.2. The strong and weak forms of a rule exclude each
  // other: 65% pitch off is "mostly" and must not be reported as "partly" too.
  check_rules({
      {"75% single keys on 8 zones",
       spans(6, 1) + spans(2, 3, 60),
       {},
       "mostly-single-key-zones",
       true,
       3.0,
       "75% מה-Zones ממופים לקליד יחיד."},
      {"62.5% single keys", spans(5, 1) + spans(3, 3, 60), {}, "mostly-single-key-zones", false},
      {"62.5% single keys are many",
       spans(5, 1) + spans(3, 3, 60),
       {},
       "many-single-key-zones",
       true,
       1.4,
       "62% מה-Zones ממופים לקליד יחיד."},
      {"5 zones all single: below the zone minimum", spans(5, 1), {}, "mostly-single-key-zones", false},
      {"5 zones all single are many",
       spans(5, 1),
       {},
       "many-single-key-zones",
       true,
       1.4,
       "100% מה-Zones ממופים לקליד יחיד."},
      {"half single", spans(2, 1) + spans(2, 3, 60), {}, "many-single-key-zones", true},
      {"40% single", spans(2, 1) + spans(3, 3, 60), {}, "many-single-key-zones", false},
      {"88% narrow",
       spans(22, 2) + spans(3, 3, 60),
       {},
       "mostly-narrow-zones",
       true,
       0.9,
       "88% מה-Zones מכסים עד שני קלידים."},
      {"87.5% narrow", spans(7, 2) + spans(1, 3, 60), {}, "mostly-narrow-zones", false},
      {"pitch off 65%",
       flagged(PITCH, 7, 13),
       {},
       "pitch-tracking-mostly-off",
       true,
       2.8,
       "Pitch Tracking כבוי ב-65% מה-Zones הידועים."},
      {"pitch off 60%", flagged(PITCH, 8, 12), {}, "pitch-tracking-mostly-off", false},
      {"pitch off 60% is partly off",
       flagged(PITCH, 8, 12),
       {},
       "pitch-tracking-partly-off",
       true,
       1.1,
       "Pitch Tracking כבוי בחלק משמעותי מה-Zones."},
      {"pitch off 65% is not also partly off", flagged(PITCH, 7, 13), {}, "pitch-tracking-partly-off", false},
      {"pitch off 35%", flagged(PITCH, 13, 7), {}, "pitch-tracking-partly-off", true},
      {"pitch off 30%", flagged(PITCH, 14, 6), {}, "pitch-tracking-partly-off", false},
      {"two known pitch flags", flagged(PITCH, 0, 2), {}, "pitch-tracking-mostly-off", false},
      {"one shot 60%", flagged(SHOT, 3, 2), {}, "mostly-one-shot", true, 2.1, "One Shot פעיל ב-60% מה-Zones הידועים."},
      {"one shot 50%", flagged(SHOT, 2, 2), {}, "mostly-one-shot", false},
      {"one shot 30%", flagged(SHOT, 3, 7), {}, "partly-one-shot", true, 0.8, "One Shot פעיל בחלק משמעותי מה-Zones."},
      {"one shot 20%", flagged(SHOT, 2, 8), {}, "partly-one-shot", false},
      {"two known one-shot flags", flagged(SHOT, 2, 0), {}, "mostly-one-shot", false},
      {"one choke",
       with(spans(3, 3), CHOKE, 1, 1),
       {},
       "choke-groups",
       true,
       2.2,
       "נמצאו 1 הגדרות Choke או Exclusive Group."},
      {"a choked group", spans(3, 3), {choked_group}, "choke-groups", true, 2.2},
      {"two chokes", with(spans(3, 3), CHOKE, 1, 2), {}, "choke-groups", true, 2.4},
      {"five chokes", with(spans(5, 3), CHOKE, 1, 5), {}, "choke-groups", true, 3.0},
      {"six chokes", with(spans(6, 3), CHOKE, 1, 6), {}, "choke-groups", true, 3.2},
      {"ten chokes",
       with(spans(10, 3), CHOKE, 1, 10),
       {},
       "choke-groups",
       true,
       3.2,
       "נמצאו 10 הגדרות Choke או Exclusive Group."},
      {"35% of 20 keys layered",
       layered(20, 7, 0),
       {},
       "velocity-layers-per-key",
       true,
       1.4,
       "נמצאו מספר שכבות Velocity על אותם קלידים בודדים."},
      {"30% of 20 keys layered", layered(20, 6, 0), {}, "velocity-layers-per-key", false},
      {"3 layered keys are too few", layered(3, 3, 0), {}, "velocity-layers-per-key", false},
      {"4 layered keys", layered(4, 4, 0), {}, "velocity-layers-per-key", true},
      {"single ratio exactly 0.6", layered(4, 2, 4), {}, "velocity-layers-per-key", true},
      {"single ratio below 0.6", layered(4, 4, 6), {}, "velocity-layers-per-key", false},
      {"roots on 8 of 10 drum keys",
       with(roots_on_low(spans(10, 1), 8), PITCH, false, 3),
       {},
       "root-matches-drum-key",
       true,
       0.7,
       "ברוב ה-Zones הבודדים ה-Root Key זהה לקליד הממופה."},
      {"roots on 7 of 10 drum keys",
       with(roots_on_low(spans(10, 1), 7), PITCH, false, 3),
       {},
       "root-matches-drum-key",
       false},
      {"5 single keys are too few",
       with(roots_on_low(spans(5, 1), 5), PITCH, false, 3),
       {},
       "root-matches-drum-key",
       false},
      {"pitch off 30% is enough",
       with(with(roots_on_low(spans(10, 1), 10), PITCH, false, 3), PITCH, true, 7, 3),
       {},
       "root-matches-drum-key",
       true},
      {"pitch unknown is not off", roots_on_low(spans(10, 1), 10), {}, "root-matches-drum-key", false},
      {"70% on channel 10",
       with(with(spans(10, 3), CHANNEL, 10, 7), CHANNEL, 1, 3, 7),
       {},
       "gm-drum-midi-channel",
       true,
       4.0,
       "רוב ה-Zones מוגדרים לערוץ MIDI 10, המשמש בדרך כלל לתופים."},
      {"60% on channel 10",
       with(with(spans(10, 3), CHANNEL, 10, 6), CHANNEL, 1, 4, 6),
       {},
       "gm-drum-midi-channel",
       false},
      {"no channel stated", spans(10, 3), {}, "gm-drum-midi-channel", false},
  });
}

// Coverage is covered keys over the distance from lowest to highest. Keys 48 to 59 plus 61 give 13
// of 14, about 93%, and fire; moving the last key to 63 gives 13 of 16, about 81%, and does not.
// Enough wide zones are needed as well: 3 of 20 (15%) suffice, but 1 of 7 (14%) fails even though
// its 16 keys have no gap.
TEST(MapModeRules, InstrumentRulesAtTheirBoundaries) {
  // The single-key instrument rule combines several conditions, and its rows break them one at a
  // time: 3 of 4 zones pitched is enough but 2 of 3 is not, one-shot on 1 of 5 is tolerated but on
  // 2 of 5 is not, and a single choke blocks it. Two known one-shot flags, both on, still block
  // it.
  check_rules({
      {"40% wide",
       spans(2, 4) + spans(3, 3, 60),
       {},
       "many-wide-zones",
       true,
       3.0,
       "40% מה-Zones מתפרסים על ארבעה קלידים או יותר."},
      {"20% wide",
       spans(1, 4) + spans(4, 3, 60),
       {},
       "some-wide-zones",
       true,
       1.4,
       "חלק משמעותי מה-Zones מתפרס על מספר קלידים."},
      {"20% wide is not many", spans(1, 4) + spans(4, 3, 60), {}, "many-wide-zones", false},
      {"40% wide is not also some", spans(2, 4) + spans(3, 3, 60), {}, "some-wide-zones", false},
      {"17% wide", spans(1, 4) + spans(5, 3, 60), {}, "some-wide-zones", false},
      {"pitch on 80%",
       flagged(PITCH, 4, 1),
       {},
       "pitch-tracking-mostly-on",
       true,
       2.7,
       "Pitch Tracking פעיל ב-80% מה-Zones הידועים."},
      {"pitch on 60%",
       flagged(PITCH, 3, 2),
       {},
       "pitch-tracking-often-on",
       true,
       1.3,
       "Pitch Tracking פעיל ברוב ה-Zones."},
      {"pitch on 50%", flagged(PITCH, 2, 2), {}, "pitch-tracking-often-on", false},
      {"two known pitch flags on", flagged(PITCH, 2, 0), {}, "pitch-tracking-mostly-on", false},
      {"one shot 10%", flagged(SHOT, 1, 9), {}, "one-shot-mostly-off", true, 0.9, "One Shot כמעט שאינו פעיל במפה."},
      {"one shot 11%", flagged(SHOT, 1, 8), {}, "one-shot-mostly-off", false},
      {"two known one-shot flags off", flagged(SHOT, 0, 2), {}, "one-shot-mostly-off", false},
      {"no chokes", spans(3, 3), {}, "no-choke-groups", true, 0.35, "לא נמצאו Choke או Exclusive Groups."},
      {"one choke: no no-choke", with(spans(3, 3), CHOKE, 1, 1), {}, "no-choke-groups", false},
      {"loops on 40%", flagged(LOOP, 2, 3), {}, "many-looped-zones", true, 1.1, "לופים פעילים ב-40% מה-Zones הידועים."},
      {"loops on 25%", flagged(LOOP, 1, 3), {}, "many-looped-zones", false},
      {"two known loops", flagged(LOOP, 2, 0), {}, "many-looped-zones", false},
      {"roots inside 80%, all wide",
       roots_on_high(spans(5, 4), 4),
       {},
       "roots-inside-ranges",
       true,
       0.7,
       "ברוב ה-Zones ה-Root Key נמצא בתוך טווח הקלידים."},
      {"roots inside 60%", roots_on_high(spans(5, 4), 3), {}, "roots-inside-ranges", false},
      {"roots inside but narrow", roots_on_high(spans(5, 2), 5), {}, "roots-inside-ranges", false},
      {"12 contiguous keys",
       spans(3, 4, 48),
       {},
       "chromatic-key-coverage",
       true,
       1.0,
       "המפה מכסה טווח כרומטי רציף של קלידים."},
      {"11 keys", spans(2, 4, 48) + spans(3, 1, 56), {}, "chromatic-key-coverage", false},
      {"12 keys with singles", spans(2, 4, 48) + spans(4, 1, 56), {}, "chromatic-key-coverage", true},
      {"13 of 14 keys", spans(3, 4, 48) + spans(1, 1, 61), {}, "chromatic-key-coverage", true},
      {"13 of 16 keys", spans(3, 4, 48) + spans(1, 1, 63), {}, "chromatic-key-coverage", false},
      {"wide 15%", spans(3, 4, 0) + spans(17, 1, 12), {}, "chromatic-key-coverage", true},
      {"wide 14% is too little", spans(1, 4, 48) + spans(6, 2, 52), {}, "chromatic-key-coverage", false},
      {"one zone per key, pitched",
       with(spans(4, 1, 60), PITCH, true, 4),
       {},
       "chromatic-single-key-instrument",
       true,
       2.8,
       "המפה משתמשת ב-Sample נפרד לכל קליד, אך מתנהגת ככלי כרומטי ולא כערכת תופים."},
      {"pitched 75%", flagged(PITCH, 3, 1, 1), {}, "chromatic-single-key-instrument", true},
      {"pitched 67%", flagged(PITCH, 2, 1, 1), {}, "chromatic-single-key-instrument", false},
      {"pitched, one-shot 20%",
       with(with(with(spans(5, 1, 60), PITCH, true, 5), SHOT, true, 1), SHOT, false, 4, 1),
       {},
       "chromatic-single-key-instrument",
       true},
      {"pitched, one-shot 40%",
       with(with(with(spans(5, 1, 60), PITCH, true, 5), SHOT, true, 2), SHOT, false, 3, 2),
       {},
       "chromatic-single-key-instrument",
       false},
      {"two one-shot flags, both on",
       with(with(spans(5, 1, 60), PITCH, true, 5), SHOT, true, 2),
       {},
       "chromatic-single-key-instrument",
       false},
      {"pitched but choked",
       with(with(spans(4, 1, 60), PITCH, true, 4), CHOKE, 1, 1),
       {},
       "chromatic-single-key-instrument",
       false},
      {"pitched, 67% single keys",
       with(spans(2, 1, 60) + spans(1, 3, 70), PITCH, true, 3),
       {},
       "chromatic-single-key-instrument",
       false},
      {"release with pitch on",
       with(flagged(PITCH, 3, 0), RELEASE, true, 1),
       {},
       "pitched-release-triggers",
       true,
       0.45,
       "נמצאו Release Triggers יחד עם Pitch Tracking פעיל."},
      {"release flags all off", with(flagged(PITCH, 3, 0), RELEASE, false, 3), {}, "pitched-release-triggers", false},
      {"release without pitch on", with(spans(3, 3), RELEASE, true, 1), {}, "pitched-release-triggers", false},
  });
}

// The two pitch rules belong to opposite sides and do not exclude each other: 31 of 50 zones on is
// 0.62 and 19 of 50 off is 0.38.
TEST(MapModeRules, PairsFireTogetherInRuleOrder) {
  // pitch on 62% / off 38%: partly off for drums and often on for instrument.
  const auto r = detect_map_mode(map_of(flagged(PITCH, 31, 19)));
  // Equality on the whole list proves the order and also that nothing else fired. The drum entry
  // precedes the instrument entries.
  EXPECT_EQ(codes(r),
            (std::vector<std::string>{"pitch-tracking-partly-off", "pitch-tracking-often-on", "no-choke-groups"}));
  EXPECT_EQ(r.diagnostics["pitchTrackingOnRatio"], 0.62);
  EXPECT_EQ(r.diagnostics["pitchTrackingOffRatio"], 0.38);
  // The indexes rely on the order checked just above.
  EXPECT_EQ(r.evidence[0].target, "drums");
  EXPECT_EQ(r.evidence[1].target, "instrument");
}

}  // namespace
}  // namespace qm::analysis
