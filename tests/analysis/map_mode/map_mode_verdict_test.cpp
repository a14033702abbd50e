/*
 * Checks what happens after the rules have scored a map: choosing a mode from the two scores,
 * attaching warnings and reasons, filling the diagnostics and deciding whether the result may be
 * applied unasked. The first tests call select_mode and verdict_warnings directly with hand-picked
 * numbers, and later ones send whole maps through detect_map_mode, so a changed rule score breaks
 * the latter but not the former. Realistic drum, piano and keyboard maps pin complete outcomes.
 * The policy test at the end builds results by hand and needs no map.
 */
#include <gtest/gtest.h>

#include <optional>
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

TEST(MapModeDecision, MarginAndSource) {
  // One pair of scores with the verdict expected for it; ambiguous says whether the ambiguity
  // warning must come first.
  struct Case {
    double drum, instrument;
    const char* mode;
    const char* source;
    bool ambiguous;
  };
  const std::vector<Case> cases = {
      {4.0, 0.35, "drums", "auto-detection", false},
      {4.0, 2.0, "drums", "auto-detection", false},      // exactly the margin
      {2.8, 0.8, "instrument", "auto-detection", true},  // 1.9999999999999998
      {3.1, 1.1, "drums", "auto-detection", false},      // exactly 2.0
      {1.0, 2.5, "instrument", "auto-detection", true},
      {0.0, 2.0, "instrument", "auto-detection", false},  // -2.0 is not ambiguous
      {0.0, 9.0, "instrument", "auto-detection", false},
      {0.0, 0.0, "instrument", "default", true},
  };
  for (const auto& c : cases) {
    const auto v = select_mode(c.drum, c.instrument, DEFAULT_CONFIG);
    EXPECT_EQ(v.mode, c.mode) << c.drum << " " << c.instrument;
    EXPECT_EQ(v.source, c.source) << c.drum << " " << c.instrument;
    // A known-feature ratio of 1.0, 10 zones and a confidence of 0.99 keep the other warnings
    // silent, so the outcome depends on the two scores.
    const auto w = verdict_warnings(c.drum, c.instrument, 1.0, 10, v.mode, 0.99, DEFAULT_CONFIG);
    // The emptiness test comes first because w[0] on an empty vector is undefined behaviour.
    EXPECT_EQ(!w.empty() && w[0] == AMBIGUOUS, c.ambiguous) << c.drum << " " << c.instrument;
  }
  // Designated initializers change one setting and leave the others at their defaults.
  const DetectorConfig drums_first{.default_mode = "drums"};
  // With drums as the default mode, even an instrument lead of 2.65 yields drums.
  EXPECT_EQ(select_mode(0.35, 3.0, drums_first).mode, "drums");
  // The source tells whether there was evidence, not whether the default mode won: non-zero scores
  // give "auto-detection", and two zero scores give "default".
  EXPECT_EQ(select_mode(0.35, 3.0, drums_first).source, "auto-detection");
  EXPECT_EQ(select_mode(0.0, 0.0, drums_first).source, "default");
  const DetectorConfig wide_margin{.minimum_drum_margin = 5.0};
  // Drums lead by 4.5, which is below the margin of 5.0, so twice the instrument score is still
  // not enough.
  EXPECT_EQ(select_mode(9.0, 4.5, wide_margin).mode, "instrument");
}

// The arguments after the scores are the share of known optional features, the zone count, the
// chosen mode and its confidence.
TEST(MapModeDecision, WarningsInOrder) {
  // Trips all four warnings at once: the scores are 1.0 apart, 0.1 of the features are known,
  // there are 3 zones and the confidence is 0.5. The vector comparison fixes their order too.
  EXPECT_EQ(verdict_warnings(4.0, 3.0, 0.1, 3, "drums", 0.5, DEFAULT_CONFIG),
            (std::vector<std::string>{AMBIGUOUS, LITTLE_INFO, FEW_ZONES, LOW_DRUM_CONFIDENCE}));
  // Here 0.25 known features, 6 zones and a confidence of 0.68 are each enough to keep their
  // warning away.
  EXPECT_TRUE(verdict_warnings(6.0, 3.0, 0.25, 6, "drums", 0.68, DEFAULT_CONFIG).empty());
  // The low-confidence caveat is for drum verdicts only.
  EXPECT_TRUE(verdict_warnings(0.0, 3.0, 0.5, 6, "instrument", 0.3, DEFAULT_CONFIG).empty());
  // The missing-information warning does not depend on the mode, so it appears for an instrument
  // verdict where the low-confidence one does not.
  EXPECT_EQ(verdict_warnings(0.0, 3.0, 0.0, 6, "instrument", 0.3, DEFAULT_CONFIG),
            std::vector<std::string>{LITTLE_INFO});
}

TEST(MapModeDecision, ChannelTenAloneIsADrumKit) {
  // Only gm-drum-midi-channel and no-choke-groups fire: 4.0 against 0.35.
  const auto r = detect_map_mode(map_of(with(spans(4, 3), &DetectionZone::midi_channel, 10, 4)));
  // Zones 3 keys wide set off no width rule, and the missing chokes account for the one instrument
  // entry.
  EXPECT_EQ(codes(r), (std::vector<std::string>{"gm-drum-midi-channel", "no-choke-groups"}));
  EXPECT_EQ(r.mode, "drums");
  EXPECT_EQ(r.source, "auto-detection");
  EXPECT_EQ(r.drum_score, 4.0);
  EXPECT_EQ(r.instrument_score, 0.35);
  EXPECT_EQ(r.confidence, 0.756);
  // Reasons come from the winning side, so the no-choke evidence for instrument is absent here
  // although it is in the evidence list.
  EXPECT_EQ(r.reasons, std::vector<std::string>{"רוב ה-Zones מוגדרים לערוץ MIDI 10, המשמש בדרך כלל לתופים."});
  // A MIDI channel does not count as one of the optional features, so the map still has little
  // information. The confidence of 0.756 is high enough to avoid the low-confidence warning.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{LITTLE_INFO, FEW_ZONES}));
  EXPECT_EQ(r.diagnostics["scoreDifference"], 3.65);
}

TEST(MapModeDecision, FallbackReasonWhenTheChosenModeHasNoEvidence) {
  // Width-3 zones give instrument evidence only (no chokes); a configuration
  // that defaults to drums then has no drum reason to show.
  const DetectorConfig drums_first{.default_mode = "drums"};
  // The scores are 0.0 for drums and 0.35 for instrument. The configured default makes it drums
  // anyway, and since that side has no evidence the fallback text takes the place of a reason.
  auto r = detect_map_mode(map_of(spans(6, 3)), drums_first);
  EXPECT_EQ(r.mode, "drums");
  EXPECT_EQ(r.source, "auto-detection");
  EXPECT_EQ(r.reasons, std::vector<std::string>{"לא נמצאה הוכחה מספקת לכלי נגינה ולכן נבחר Drums כברירת מחדל."});
  // One choke only: 2.2 against nothing. Drums under the default margin;
  // under a wider one the instrument verdict has no reason of its own.
  const auto zones = with(spans(6, 3), &DetectionZone::choke_group, 1, 1);
  // The choke scores 2.2 for drums and at the same time silences the no-choke rule, which leaves
  // instrument at exactly 0.0. A lead of 2.2 passes the default margin of 2.0.
  r = detect_map_mode(map_of(zones));
  EXPECT_EQ(r.drum_score, 2.2);
  EXPECT_EQ(r.instrument_score, 0.0);
  EXPECT_EQ(r.mode, "drums");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{LITTLE_INFO, LOW_DRUM_CONFIDENCE}));
  // Raising the margin to 2.5 turns the same 2.2 lead into an instrument verdict that has no
  // instrument evidence behind it.
  const DetectorConfig strict{.minimum_drum_margin = 2.5};
  r = detect_map_mode(map_of(zones), strict);
  EXPECT_EQ(r.mode, "instrument");
  EXPECT_EQ(r.reasons, std::vector<std::string>{NO_EVIDENCE});
}

// The zones are deliberately out of key order and differ in width: 1, 1, 1, 5, 2 and 1 keys. Four
// zones get one field each, so the ratios below show which zones go into each denominator.
TEST(MapModeDiagnostics, ThirtyFiveKeysInOrder) {
  auto zones = spans(3, 1, 40) + std::vector<DetectionZone>{span(48, 52), span(10, 11), span(60, 60)};
  zones[0].root_key = 40;
  zones[1].midi_channel = 10;
  zones[2].pitch_tracking = false;
  zones[3].loop_enabled = true;
  const auto r = detect_map_mode(map_of(zones));
  // The list is in insertion order, not alphabetical, so the test fails if Json becomes a type
  // that sorts its keys or if a diagnostic is added or moved.
  const std::vector<std::string> expected_keys = {"zoneCount",
                                                  "groupCount",
                                                  "singleKeyCount",
                                                  "singleKeyRatio",
                                                  "narrowZoneRatio",
                                                  "mediumZoneRatio",
                                                  "wideZoneRatio",
                                                  "pitchTrackingKnownCount",
                                                  "pitchTrackingOnRatio",
                                                  "pitchTrackingOffRatio",
                                                  "oneShotKnownCount",
                                                  "oneShotRatio",
                                                  "loopKnownCount",
                                                  "loopRatio",
                                                  "releaseTriggerKnownCount",
                                                  "releaseTriggerRatio",
                                                  "chokeZoneCount",
                                                  "chokeGroupCount",
                                                  "totalChokeCount",
                                                  "mappedSingleKeyCount",
                                                  "velocityLayeredKeyCount",
                                                  "velocityLayeredKeyRatio",
                                                  "rootMatchRatio",
                                                  "rootInsideRangeRatio",
                                                  "coveredKeyCount",
                                                  "contiguousKeyCoverage",
                                                  "midiChannelKnownCount",
                                                  "midiChannel10Ratio",
                                                  "knownOptionalFeatureRatio",
                                                  "drumTokenHits",
                                                  "instrumentTokenHits",
                                                  "zoneWidthDistribution",
                                                  "scoreDifference",
                                                  "minimumDrumMargin",
                                                  "recommendedAutoApplyConfidence"};
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.diagnostics.items()) keys.push_back(k);
  // Comparing the complete list catches extra keys as well as missing ones.
  EXPECT_EQ(keys, expected_keys);
  const auto& d = r.diagnostics;
  EXPECT_EQ(d["zoneCount"], 6);
  // Json compares 6 and 6.0 as equal, so the number type needs a check of its own.
  EXPECT_TRUE(d["zoneCount"].is_number_integer());
  EXPECT_EQ(d["singleKeyCount"], 4);
  // Four of the six zones cover one key: 4 / 6, rounded to four decimals.
  EXPECT_EQ(d["singleKeyRatio"], 0.6667);
  EXPECT_TRUE(d["singleKeyRatio"].is_number_float());
  EXPECT_EQ(d["narrowZoneRatio"], 0.8333);
  // The zone from 48 to 52 is 5 keys wide and counts as medium here: 1 / 6.
  EXPECT_EQ(d["mediumZoneRatio"], 0.1667);
  // The denominator is the four single-key zones, one of which has its root on its key. The
  // inside-range ratio on the next line divides the same hit by all six zones: 1 / 6.
  EXPECT_EQ(d["rootMatchRatio"], 0.25);
  EXPECT_EQ(d["rootInsideRangeRatio"], 0.1667);
  // 3 + 5 + 2 + 1 keys, with no overlaps.
  EXPECT_EQ(d["coveredKeyCount"], 11);
  EXPECT_EQ(d["contiguousKeyCoverage"], 0.2157);  // 11 of keys 10..60
  EXPECT_EQ(d["midiChannelKnownCount"], 1);
  // Measured against the zones that state a channel, so one out of one is 1.0 even though five
  // zones are silent.
  EXPECT_EQ(d["midiChannel10Ratio"], 1.0);
  // Six zones times four optional features make 24 slots, and two are filled (one pitch, one
  // loop): 2 / 24. The root key and the channel do not count.
  EXPECT_EQ(d["knownOptionalFeatureRatio"], 0.0833);
  // Ascending widths whatever the zone order.
  EXPECT_EQ(d["zoneWidthDistribution"].dump(), R"({"1":4,"2":1,"5":1})");
  EXPECT_EQ(d["minimumDrumMargin"], 2.0);
  EXPECT_EQ(d["recommendedAutoApplyConfidence"], 0.68);
  // Rebuilt from the two scores, so it holds even if individual rule scores change; the difference
  // is rounded to three decimals.
  EXPECT_EQ(d["scoreDifference"], round_to(r.drum_score - r.instrument_score, 3));
}

// Maps as they come from real instruments.
DetectionZone drum_zone(const char* name, int key) {
  // One key that is its own root, one-shot on and pitch off are the traits the drum rules look
  // for.
  DetectionZone z = span(key, key);
  z.name = name;
  // Starting from a std::string makes the additions concatenate; two plain literals cannot be
  // added.
  z.sample_path = std::string("Kits/Studio/") + name + "_01.wav";
  z.root_key = key;
  z.one_shot = true;
  z.pitch_tracking = false;
  // An explicit false makes the feature known. With three of the four optional features stated,
  // the little-information warning stays away.
  z.loop_enabled = false;
  return z;
}

// The keys are not in ascending order, and the kit must still reach the full drum verdict.
TEST(MapModeRealMaps, TwelvePieceDrumKit) {
  std::vector<DetectionZone> zones;
  const std::vector<std::pair<const char*, int>> pieces = {{"Kick", 36},     {"Side Stick", 37}, {"Snare", 38},
                                                           {"Clap", 39},     {"Closed Hat", 42}, {"Pedal Hat", 44},
                                                           {"Open Hat", 46}, {"Low Tom", 45},    {"Mid Tom", 47},
                                                           {"High Tom", 50}, {"Crash", 49},      {"Ride", 51}};
  for (const auto& [name, key] : pieces) zones.push_back(drum_zone(name, key));
  for (auto& z : zones) {
    // Matches Closed Hat, Pedal Hat and Open Hat, giving three choked zones. These also keep the
    // no-choke rule quiet, which is why instrument ends at 0.0.
    if (z.name.find("Hat") != std::string::npos) z.choke_group = 1;
  }
  DetectionInstrument kit = map_of(zones);
  kit.name = "Studio Kit";
  const auto r = detect_map_mode(kit);
  EXPECT_EQ(codes(r), (std::vector<std::string>{"drum-name-tokens", "mostly-single-key-zones", "mostly-narrow-zones",
                                                "pitch-tracking-mostly-off", "mostly-one-shot", "choke-groups",
                                                "root-matches-drum-key"}));
  EXPECT_EQ(r.mode, "drums");
  EXPECT_EQ(r.source, "auto-detection");
  // Single keys 3.0, narrow zones 0.9, pitch off 2.8, one shot 2.1, three chokes 2.6 and matching
  // roots 0.7 make 12.1; the name tokens bring the remaining 5.5.
  EXPECT_EQ(r.drum_score, 17.6);
  EXPECT_EQ(r.instrument_score, 0.0);
  EXPECT_EQ(r.confidence, 0.947);
  EXPECT_TRUE(r.warnings.empty());
  // All seven evidence entries speak for drums, so each supplies a reason.
  EXPECT_EQ(r.reasons.size(), 7u);
  EXPECT_EQ(r.reasons.at(1), "100% מה-Zones ממופים לקליד יחיד.");
  EXPECT_TRUE(should_auto_apply_detection(r));
}

TEST(MapModeRealMaps, MultisampledPiano) {
  std::vector<DetectionZone> zones;
  const char* notes[] = {"A0", "D#1", "A1", "D#2", "A2", "D#3", "A3", "D#4",
                         "A4", "D#5", "A5", "D#6", "A6", "D#7", "A7"};
  for (int i = 0; i < 15; ++i) {
    // Fifteen zones of 6 keys run without a gap from 21 to 110, so both the width and the coverage
    // rules apply.
    DetectionZone z = span(21 + i * 6, 26 + i * 6);
    z.name = std::string("Piano ") + notes[i];
    z.sample_path = std::string("/Samples/Steinway D/Piano_") + notes[i] + "_mf.wav";
    // The root is the fourth of the six keys, inside the range but not at its lower edge.
    z.root_key = 24 + i * 6;
    z.pitch_tracking = true;
    z.loop_enabled = true;
    // Stated as false, not left out: the rule for mostly-off one-shots needs known values.
    z.one_shot = false;
    zones.push_back(z);
  }
  DetectionInstrument piano = map_of(zones);
  piano.name = "Concert Grand Piano";
  const auto r = detect_map_mode(piano);
  EXPECT_EQ(codes(r), (std::vector<std::string>{"instrument-name-tokens", "many-wide-zones", "pitch-tracking-mostly-on",
                                                "one-shot-mostly-off", "no-choke-groups", "many-looped-zones",
                                                "roots-inside-ranges", "chromatic-key-coverage"}));
  EXPECT_EQ(r.mode, "instrument");
  EXPECT_EQ(r.source, "auto-detection");
  EXPECT_EQ(r.drum_score, 0.0);
  // The structural rules add up to 9.75 (3.0, 2.7, 0.9, 0.35, 1.1, 0.7 and 1.0), and the name
  // tokens supply the other 5.0.
  EXPECT_EQ(r.instrument_score, 14.75);
  EXPECT_EQ(r.confidence, 0.955);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(should_auto_apply_detection(r));
}

TEST(MapModeRealMaps, HebrewKitNameWithNeutralZones) {
  std::vector<DetectionZone> zones = spans(8, 1, 36);
  // Neutral zone names leave the instrument name as the source of the drum tokens.
  for (std::size_t i = 0; i < zones.size(); ++i) zones[i].name = "Zone " + std::to_string(i + 1);
  DetectionInstrument kit = map_of(zones);
  kit.name = "ערכת תופים";
  const auto r = detect_map_mode(kit);
  EXPECT_EQ(r.mode, "drums");
  // 5.5 for the name plus 3.0 for single keys and 0.9 for narrow zones.
  EXPECT_EQ(r.drum_score, 9.4);
  EXPECT_EQ(r.instrument_score, 0.35);
  EXPECT_EQ(r.confidence, 0.82);
  // The full phrase and the shorter word inside it are both listed, in that order.
  EXPECT_EQ(r.reasons.at(0), "נמצאו שמות המזוהים עם תופים: ערכת תופים, תופים.");
  EXPECT_EQ(r.warnings, std::vector<std::string>{LITTLE_INFO});
  EXPECT_TRUE(should_auto_apply_detection(r));
}

TEST(MapModeRealMaps, PitchedKeyboardOfSingleKeys) {
  auto zones = with(spans(24, 1, 48), &DetectionZone::pitch_tracking, true, 24);
  // The roots sit on their keys as in a drum kit, but with pitch tracking on this must not count
  // as drum evidence.
  for (auto& z : zones) z.root_key = z.key_low;
  DetectionInstrument celesta = map_of(zones);
  celesta.name = "Celesta";
  const auto r = detect_map_mode(celesta);
  EXPECT_NE(find_code(r, "chromatic-single-key-instrument"), nullptr);
  // Single keys 3.0 and narrow zones 0.9, which fire for this layout whatever the pitch flags say.
  EXPECT_EQ(r.drum_score, 3.9);
  // Pitch tracking 2.7, the single-key instrument rule 2.8 and no chokes 0.35. The lead is 1.95,
  // just short of 2.0, hence the ambiguity warning.
  EXPECT_EQ(r.instrument_score, 5.85);
  EXPECT_EQ(r.mode, "instrument");
  EXPECT_EQ(r.source, "auto-detection");
  EXPECT_EQ(r.confidence, 0.596);
  EXPECT_EQ(r.warnings, std::vector<std::string>{AMBIGUOUS});
  // A confidence of 0.596 is below the 0.68 needed to apply the result unasked.
  EXPECT_FALSE(should_auto_apply_detection(r));
}

TEST(MapModeRealMaps, ConfidenceStaysInItsBounds) {
  // Chosen for extremes: one zone across 128 keys, 128 single keys with a name full of drum words,
  // a tiny neutral map, and a map entirely on channel 10.
  std::vector<DetectionInstrument> maps = {map_of(spans(1, 128)), map_of(spans(128, 1)), map_of(spans(3, 3)),
                                           map_of(with(spans(40, 1), &DetectionZone::midi_channel, 10, 40))};
  maps[1].name = "Drum Kit Percussion Snare Kick";
  for (const auto& m : maps) {
    const auto r = detect_map_mode(m);
    EXPECT_GE(r.confidence, 0.2);
    EXPECT_LE(r.confidence, 0.99);
  }
}

TEST(MapModePolicy, AutoApplyAndInitialMode) {
  // Sets the three fields the policy cases vary and leaves the rest of the result at its defaults.
  const auto result = [](const char* mode, const char* source, double confidence) {
    MapModeDetectionResult r;
    r.mode = mode;
    r.source = source;
    r.confidence = confidence;
    return r;
  };
  // user is the stored choice, where nullopt means none was made; applied is the expected
  // auto-apply answer and initial the mode to start with.
  struct Case {
    MapModeDetectionResult r;
    std::optional<std::string> user;
    bool applied;
    const char* initial;
  };
  // Explicit metadata applies even at a confidence of 0.3, while a default verdict is refused even
  // at 0.99. For auto-detection the limit is inclusive: 0.68 passes and 0.679 does not. The source
  // is matched case-sensitively. A user choice of "drums" beats an instrument result, while an
  // empty string falls through to the ordinary decision.
  const std::vector<Case> cases = {
      {result("drums", "explicit-format-metadata", 0.3), std::nullopt, true, "drums"},
      {result("drums", "default", 0.99), std::nullopt, false, "instrument"},
      {result("drums", "auto-detection", 0.68), std::nullopt, true, "drums"},
      {result("drums", "auto-detection", 0.679), std::nullopt, false, "instrument"},
      {result("drums", "auto-detection", 0.5), std::nullopt, false, "instrument"},
      {result("instrument", "auto-detection", 0.9), std::nullopt, true, "instrument"},
      {result("drums", "Auto-Detection", 0.9), std::nullopt, false, "instrument"},
      {result("instrument", "explicit-format-metadata", 0.99), "drums", true, "drums"},
      {result("drums", "auto-detection", 0.9), "Drums", true, "drums"},
      {result("drums", "auto-detection", 0.9), "drum", true, "drums"},
      {result("drums", "auto-detection", 0.5), "", false, "instrument"},
      {result("drums", "auto-detection", 0.5), "instrument", false, "instrument"},
  };
  for (const auto& c : cases) {
    // This check does not receive the user choice, so a row can expect true here and still start
    // in the mode the user picked.
    EXPECT_EQ(should_auto_apply_detection(c.r), c.applied) << c.r.source << " " << c.r.confidence;
    EXPECT_EQ(choose_initial_sampler_map_mode(c.r, c.user), c.initial) << c.r.source << " " << c.r.confidence;
  }
  const DetectorConfig drums_first{.default_mode = "drums"};
  // A result that is not applied falls back to the configured default mode, not to the mode it
  // detected.
  EXPECT_EQ(choose_initial_sampler_map_mode(result("instrument", "default", 0.2), std::nullopt, drums_first), "drums");
  const DetectorConfig eager{.recommended_auto_apply_confidence = 0.5};
  // The same 0.5 that is refused under the default configuration passes once the limit is lowered
  // to it.
  EXPECT_TRUE(should_auto_apply_detection(result("drums", "auto-detection", 0.5), eager));
}

}  // namespace
}  // namespace qm::analysis
