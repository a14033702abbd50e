/*
 * Runs detect_map_mode on small hand-built instruments and checks the record defaults, the two
 * early verdicts (a stated mode and an empty map) and the way name hits become scored evidence.
 * Results are compared down to the message text and the dumped diagnostics, so wording, key order
 * and number form are part of what is held fixed. Evidence is read by position where its order
 * matters and by code where it does not.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "analysis/map_mode.hpp"
#include "analysis/map_mode_scoring.hpp"
#include "map_mode_support.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {
namespace {

using namespace map_mode_testing;

TEST(MapModeRecords, DefaultsAndImmutableConfig) {
  const DetectionZone zone;
  EXPECT_EQ(zone.key_low, 0);
  EXPECT_EQ(zone.key_high, 127);
  EXPECT_EQ(zone.velocity_low, 1);
  EXPECT_EQ(zone.velocity_high, 127);
  for (const Json* optional :
       {&zone.root_key, &zone.midi_channel, &zone.pitch_tracking, &zone.one_shot, &zone.release_trigger, &zone.reverse,
        &zone.loop_enabled, &zone.choke_group, &zone.exclusive_group}) {
    // Null means "not stated", which the scoring keeps apart from false and 0.
    EXPECT_TRUE(optional->is_null());
  }
  EXPECT_FALSE(zone.group_id.has_value());
  EXPECT_TRUE(zone.metadata.is_object() && zone.metadata.empty());

  DetectionInstrument named;
  named.name = "Kit";
  EXPECT_TRUE(named.zones.empty() && named.groups.empty() && named.category.empty());
  EXPECT_FALSE(named.explicit_mode.has_value());
  EXPECT_TRUE(named.explicit_mode_reason.empty());

  static_assert(!std::is_copy_assignable_v<DetectorConfig>);
  // The doubled parentheses make decltype yield the type of the expression, an lvalue reference
  // that carries the const, instead of the plain declared type. Without them a const on the object
  // would go unnoticed.
  static_assert(!std::is_assignable_v<decltype((DEFAULT_CONFIG.minimum_drum_margin)), double>);
  static_assert(!std::is_assignable_v<decltype((DEFAULT_CONFIG.default_mode)), std::string>);
  EXPECT_EQ(DEFAULT_CONFIG.minimum_drum_margin, 2.0);
  EXPECT_EQ(DEFAULT_CONFIG.minimum_structural_zone_count, 6);
  EXPECT_EQ(DEFAULT_CONFIG.minimum_mapped_keys, 4);
  EXPECT_EQ(DEFAULT_CONFIG.recommended_auto_apply_confidence, 0.68);
  EXPECT_EQ(DEFAULT_CONFIG.default_mode, "instrument");
  // Fields left out of the braces keep their default member values, which is how one setting is
  // tuned without touching DEFAULT_CONFIG.
  const DetectorConfig tuned{.minimum_drum_margin = 3.0};
  EXPECT_EQ(tuned.minimum_drum_margin, 3.0);
  EXPECT_EQ(tuned.minimum_mapped_keys, 4);
}

TEST(MapModeShortCuts, ExplicitModeAndEmptyMap) {
  DetectionInstrument kit;
  kit.name = "Kick Snare Drums";
  // The instrument has groups but no zones, so this also shows that a stated mode is honoured
  // before the empty-map verdict is reached.
  kit.explicit_mode = "drums";
  kit.groups.resize(2);
  auto r = detect_map_mode(kit);
  EXPECT_EQ(r.mode, "drums");
  EXPECT_EQ(r.source, "explicit-format-metadata");
  EXPECT_EQ(r.confidence, 0.99);
  EXPECT_EQ(r.drum_score, 100.0);
  EXPECT_EQ(r.instrument_score, 0.0);
  EXPECT_EQ(r.reasons, std::vector<std::string>{"הפורמט הצהיר במפורש על סוג המפה."});
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.evidence.size(), 1u);
  EXPECT_EQ(r.evidence[0].code, "explicit-source-mode");
  EXPECT_EQ(r.evidence[0].score, 100.0);
  EXPECT_EQ(r.diagnostics.dump(), R"({"zoneCount":0,"groupCount":2,"explicitMode":"drums"})");

  struct Reason {
    const char* given;
    const char* shown;
  };
  // The stock sentence replaces a reason that is empty as given. One made of blanks is not empty
  // at that point, so it is trimmed afterwards and shown as an empty string.
  for (const Reason c : {Reason{"  Stated by the file  ", "Stated by the file"},
                         Reason{"", "הפורמט הצהיר במפורש על סוג המפה."}, Reason{"   ", ""}}) {
    DetectionInstrument piano = map_of(spans(3, 1));
    piano.explicit_mode = "instrument";
    piano.explicit_mode_reason = c.given;
    r = detect_map_mode(piano);
    EXPECT_EQ(r.source, "explicit-format-metadata");
    EXPECT_EQ(r.instrument_score, 100.0);
    EXPECT_EQ(r.drum_score, 0.0);
    EXPECT_EQ(r.reasons, std::vector<std::string>{c.shown}) << c.given;
    EXPECT_EQ(r.evidence.at(0).message, c.shown);
  }

  // Only the exact words state a mode; a drum-word name without zones is
  // still the empty-map verdict.
  for (const char* loose : {"Drums", "drum", "drums ", "INSTRUMENT", ""}) {
    DetectionInstrument inst;
    inst.name = "Drum Kit Percussion";
    inst.explicit_mode = loose;
    inst.groups.resize(1);
    r = detect_map_mode(inst);
    EXPECT_EQ(r.mode, "instrument") << loose;
    EXPECT_EQ(r.source, "default") << loose;
    EXPECT_EQ(r.confidence, 0.2);
    EXPECT_EQ(r.drum_score, 0.0);
    EXPECT_EQ(r.instrument_score, 1.0);
    EXPECT_EQ(r.reasons, std::vector<std::string>{"לא נמצאו Zones ולכן נבחר Instrument כברירת מחדל."});
    EXPECT_EQ(r.warnings, std::vector<std::string>{"לא ניתן היה לבצע זיהוי מבני ללא Zones."});
    EXPECT_TRUE(r.evidence.empty());
    // No explicitMode key appears, because the loose word was not accepted as a mode.
    EXPECT_EQ(r.diagnostics.dump(), R"({"zoneCount":0,"groupCount":1})");
  }

  // A configuration that defaults to drums does not claim Instrument was chosen.
  const DetectorConfig drums_first{.default_mode = "drums"};
  DetectionInstrument unnamed_kit;
  unnamed_kit.name = "x";
  r = detect_map_mode(unnamed_kit, drums_first);
  EXPECT_EQ(r.mode, "drums");
  EXPECT_EQ(r.reasons, std::vector<std::string>{"לא נמצאו Zones ולכן נבחר Drums כברירת מחדל."});
  // The instrument score stays 1.0 although the verdict is drums: without zones the mode comes
  // from the configuration and not from comparing the two scores.
  EXPECT_EQ(r.instrument_score, 1.0);

  // The default mode must be spelled exactly too, and a capital letter is enough to raise the
  // error.
  EXPECT_THROW(detect_map_mode(map_of(spans(1, 1)), DetectorConfig{.default_mode = "Drums"}), ValueError);
}

TEST(MapModeNames, JoinedSearchCappedScores) {
  // A phrase runs across the instrument name and its category.
  DetectionInstrument inst = map_of(spans(2, 3));
  inst.name = "kick";
  inst.category = "drum";
  auto r = detect_map_mode(inst);
  const auto* drum = find_code(r, "drum-name-tokens");
  ASSERT_NE(drum, nullptr);
  // The three hits weigh 3.0 + 2.5 + 2.3 = 7.8, which the cap on drum names cuts to 5.5. The
  // diagnostics below keep the single weights as they were.
  EXPECT_EQ(drum->score, 5.5);
  EXPECT_EQ(drum->message, "נמצאו שמות המזוהים עם תופים: kick drum, kick, drum.");
  EXPECT_EQ(r.diagnostics["drumTokenHits"].dump(),
            R"([{"token":"kick drum","weight":3.0},{"token":"kick","weight":2.5},{"token":"drum","weight":2.3}])");

  // Twelve drum hits: the message lists ten, the score counts all up to the
  // cap; instrument hits come second, capped at 5.0.
  inst = map_of(spans(3, 3));
  inst.name = "cowbell shaker tambourine conga bongo timbale cabasa clave guiro maracas china";
  inst.zones[0].name = "Grand Piano";
  inst.zones[1].sample_name = "Strings";
  // The path holds kick twice, as folder and as file name, yet that is one hit: the twelfth,
  // beside the eleven words of the instrument name.
  inst.zones[2].sample_path = "/libs/Kick/kick_01.wav";
  r = detect_map_mode(inst);
  ASSERT_GE(r.evidence.size(), 2u);
  EXPECT_EQ(r.evidence[0].code, "drum-name-tokens");
  EXPECT_EQ(r.evidence[0].score, 5.5);
  // The heavier kick leads and the other nine follow by name, so tambourine and timbale fall past
  // the tenth place. They are still among the 12 hits in the diagnostics.
  EXPECT_EQ(r.evidence[0].message,
            "נמצאו שמות המזוהים עם תופים: kick, bongo, cabasa, china, clave, conga, cowbell, guiro, maracas, shaker.");
  EXPECT_EQ(r.evidence[1].code, "instrument-name-tokens");
  EXPECT_EQ(r.evidence[1].score, 5.0);
  EXPECT_EQ(r.evidence[1].message, "נמצאו שמות המזוהים עם כלי נגינה: grand piano, piano, strings.");
  EXPECT_EQ(r.diagnostics["drumTokenHits"].size(), 12u);

  // Below the caps the sums pass unchanged; three kicks count once.
  inst = map_of(spans(3, 3));
  for (auto& z : inst.zones) z.name = "Kick";
  inst.zones[0].sample_name = "Pad";
  r = detect_map_mode(inst);
  EXPECT_EQ(find_code(r, "drum-name-tokens")->score, 2.5);
  EXPECT_EQ(find_code(r, "instrument-name-tokens")->score, 1.6);
}

}  // namespace
}  // namespace qm::analysis
