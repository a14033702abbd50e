// Fingerprint texts, the loop test and the unchanged-zone allowance.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "common/errors.hpp"
#include "formats/medeli/medeli_fingerprint.hpp"

namespace qm::formats::medeli {
namespace {

// The region the tests vary. It leaves out pan, tune, trim, release trigger and envelope, so the
// fingerprint has to fill those items with its own defaults.
Json example() {
  return Json{{"lokey", 36},        {"hikey", 38},           {"lovel", 0},
              {"hivel", 127},       {"pitch_keycenter", 37}, {"coarse_tune", 0},
              {"fine_tune", 0},     {"volume", -6.02},       {"loop_mode", "loop_continuous"},
              {"loop_start", 1000}, {"loop_end", 5000}};
}

// The region is taken by value, so the caller's copy stays as it was and calls can be nested to
// change several fields.
Json with(Json region, const std::string& key, const Json& value) {
  region[key] = value;
  return region;
}

// The items of a fingerprint text.
Json items(const Json& region) { return parse_json(fingerprint(region)); }

TEST(MedeliFingerprint, TheExampleRegionGivesTheExactText) {
  // Item order matters, since the table below picks items by index: 5 is the tuning, 6 volume, 7
  // pan, 8 whether it loops, 11 the release trigger, 12 the trim start and 13 attack, decay,
  // sustain and release.
  EXPECT_EQ(fingerprint(example()),
            "[36, 38, 0, 127, 37, 0.0, -6.02, 0.0, true, 1000, 5000, false, 0, [null, null, null, null]]");
}

TEST(MedeliFingerprint, ItemsRoundAndKeepTheirForms) {
  struct Row {
    const char* what;
    Json region;
    std::size_t item;
    std::string text;  // the item's text in the fingerprint
  };
  const Json base = example();
  // Exact ties round to the even digit: 0.0625 gives 0.062, 0.03125 gives 0.0312 and 0.09375 gives
  // 0.0938. A stored -0.0 counts as empty and gives 0.0, whereas -0.0001 keeps its sign when
  // rounded. Coarse 1 and fine 50 add up to 1.5 semitones.
  const std::vector<Row> table = {
      {"volume at 3 decimals", with(base, "volume", -3.14159), 6, "-3.142"},
      {"just below a tie", with(base, "volume", 1.0005), 6, "1.0"},
      {"an exact tie", with(base, "volume", 0.0625), 6, "0.062"},
      {"volume 0", with(base, "volume", 0), 6, "0.0"},
      {"volume empty text", with(base, "volume", ""), 6, "0.0"},
      {"pan rounds to nothing", with(base, "pan", 0.00001), 7, "0.0"},
      {"pan rounds to negative zero", with(base, "pan", -0.0001), 7, "-0.0"},
      {"pan negative zero is empty", with(base, "pan", -0.0), 7, "0.0"},
      {"small real as stored", with(base, "lovel", 0.00001), 2, "1e-05"},
      {"large real as stored", with(base, "loop_end", 1e16), 10, "1e+16"},
      {"tune at 4 decimals", with(base, "tune", 0.03125), 5, "0.0312"},
      {"tune tie up", with(base, "tune", 0.09375), 5, "0.0938"},
      {"coarse and fine", with(with(base, "coarse_tune", 1), "fine_tune", 50), 5, "1.5"},
      {"lokey integer", with(base, "lokey", 60), 0, "60"},
      {"lokey real", with(base, "lokey", 60.0), 0, "60.0"},
      {"lokey text", with(base, "lokey", "C4"), 0, "\"C4\""},
      {"no hikey",
       [&] {
         Json r = base;
         r.erase("hikey");
         return r;
       }(),
       1, "null"},
      {"one-shot keeps no points", with(base, "loop_mode", "one_shot"), 9, "null"},
      {"release articulation", with(base, "release_trigger", true), 11, "true"},
      {"trim start", with(base, "sampleStart", 480.5), 12, "480"},
      {"trim baked in", with(with(with(base, "sampleStart", 500), "fxBaked", true), "loop_mode", "loop_off"), 12, "0"},
      {"sustain integer", with(base, "ampeg_sustain", 100), 13, "[null, null, 100.0, null]"},
      {"attack rounded", with(base, "ampeg_attack", 0.12345), 13, "[0.123, null, null, null]"},
  };
  for (const auto& row : table) {
    const Json parsed = items(row.region);
    // The count is asserted first because the next line indexes the list without a check of its
    // own.
    ASSERT_EQ(parsed.size(), 14u) << row.what;
    EXPECT_EQ(to_json_text(parsed[row.item], JsonStyle::Protocol), row.text) << row.what;
  }
  // Key numbers keep the form they are stored in, so a region whose 60 turns into 60.0 no longer
  // has the same fingerprint.
  EXPECT_NE(fingerprint(with(base, "lokey", 60)), fingerprint(with(base, "lokey", 60.0)));
}

TEST(MedeliFingerprint, ValuesThatAreNoNumbersFail) {
  // Empty text counted as 0.0 above, but other text that is no number throws instead of being
  // replaced by a default.
  EXPECT_THROW(fingerprint(with(example(), "ampeg_decay", "slow")), qm::ValueError);
  EXPECT_THROW(fingerprint(with(example(), "volume", "loud")), qm::ValueError);
  EXPECT_THROW(fingerprint(with(example(), "pan", Json::array({1}))), qm::Error);
}

TEST(MedeliFingerprint, LoopModesThatPlayOnce) {
  // Names that play once match in any letter case, but spaces are not trimmed, so " none" loops.
  // The text "0" and the number 5 loop too, while null, false and empty text do not.
  const std::vector<std::pair<Json, bool>> table = {
      {"OneShot", false}, {"loop_continuous", true}, {nullptr, false}, {"", false},   {" none", true},
      {"0", true},        {"LOOP_OFF", false},       {5, true},        {false, false}};
  for (const auto& [mode, expected] : table) EXPECT_EQ(loops(Json{{"loop_mode", mode}}), expected) << mode.dump();
  EXPECT_FALSE(loops(Json::object()));
}

TEST(MedeliFingerprint, UnchangedForgivesOnlyTheDefaultEnvelope) {
  const Json imported = example();
  const Json kept = fingerprint(imported);
  EXPECT_TRUE(unchanged(imported, kept));
  EXPECT_FALSE(unchanged(imported, nullptr));
  EXPECT_FALSE(unchanged(imported, ""));
  // Attack 0.0 is a default that would be forgiven against a sound fingerprint, so each false here
  // comes from the kept value: not text, not JSON, not a list, or a list whose last item does not
  // have four entries.
  for (const Json& bad : {Json("not json"), Json("5"), Json("[1, 2]"), Json("[1, [null, null, null]]"),
                          Json("[1, [null, null, null, null, null]]"), Json(5), Json("{}")})
    EXPECT_FALSE(unchanged(with(imported, "ampeg_attack", 0.0), bad)) << bad.dump();

  // These four values are what the allowance accepts in place of the four nulls kept at import.
  // The fingerprint text itself differs, so a plain comparison would call the region changed.
  Json defaults = imported;
  defaults["ampeg_attack"] = 0;
  defaults["ampeg_decay"] = 0.08;
  defaults["ampeg_sustain"] = 100;
  defaults["ampeg_release"] = 0.2;
  EXPECT_TRUE(unchanged(defaults, kept));
  EXPECT_TRUE(unchanged(with(imported, "ampeg_decay", "0.08"), kept)) << "a text reading as the default";
  EXPECT_FALSE(unchanged(with(defaults, "ampeg_release", 0.3), kept));
  // A default envelope excuses nothing else: volume -6.0 against the kept -6.02 is still a change.
  EXPECT_FALSE(unchanged(with(defaults, "volume", -6.0), kept));
  EXPECT_THROW(unchanged(with(imported, "ampeg_attack", Json::array()), kept), qm::Error)
      << "the fingerprint fails first";

  // An envelope kept at import is never forgiven.
  const Json enveloped = with(imported, "ampeg_attack", 0.5);
  EXPECT_FALSE(unchanged(with(enveloped, "ampeg_attack", 0.0), fingerprint(enveloped)));
  // A value the fingerprint cannot read reaches the caller.
  EXPECT_THROW(unchanged(with(imported, "ampeg_decay", "slow"), kept), qm::ValueError);

  // Another fingerprint function, as the kit writer passes.
  const FingerprintFn keys_only = [](const Json& r) { return r.value("lokey", Json()).dump(); };
  EXPECT_TRUE(unchanged(with(imported, "volume", 3.0), "36", keys_only));
}

}  // namespace
}  // namespace qm::formats::medeli
