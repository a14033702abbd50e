/*
 * Checks how sampler regions held as JSON become detection zones, how a set of regions is
 * classified as drums or instrument, and how that verdict is written into an import result. Two
 * builders supply a clear drum kit and a clear piano, which the classification and import tests
 * share as inputs with known answers. The tests go from one region, to a list of regions, to a
 * whole result with instruments and layers, where each level depends on the one before. The last
 * test feeds seeded random values through the classifier and checks only the shape and range of
 * the answer. No state is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sampling/engine/region_map_mode.hpp"

namespace qm::sampling {
namespace {

// Keys in extra are written after the range, so an extra holding lokey or hikey would replace the
// low or high argument.
Json region(int low, int high, Json extra = Json::object()) {
  Json r = {{"lokey", low}, {"hikey", high}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Each piece sits on a single key with pitch tracking off and one-shot playback, so several
// signals agree on drums. Tests that expect a drums verdict rely on that agreement, so weakening
// one property here can shift the confidence they check.
Json drum_kit_regions() {
  Json regions = Json::array();
  const std::vector<std::pair<const char*, int>> pieces = {{"Kick", 36},     {"Side Stick", 37}, {"Snare", 38},
                                                           {"Clap", 39},     {"Closed Hat", 42}, {"Pedal Hat", 44},
                                                           {"Open Hat", 46}, {"Low Tom", 45},    {"Mid Tom", 47},
                                                           {"High Tom", 50}, {"Crash", 49},      {"Ride", 51}};
  for (const auto& [name, key] : pieces) {
    Json r = region(key, key,
                    {{"name", name},
                     {"sample", std::string(name) + ".wav"},
                     {"pitch_keycenter", key},
                     {"pitch_keytrack", 0},
                     {"loop_mode", "one_shot"}});
    // Only the three hats get a group, which gives the kit one shared choke group and leaves the
    // other pieces without the key.
    if (std::string(name).find("Hat") != std::string::npos) r["off_by"] = 1;
    regions.push_back(r);
  }
  return regions;
}

// Fifteen adjoining six-key ranges with no gap or overlap: i = 0 covers 21 to 26 with centre 24, i
// = 1 starts at 27, and i = 14 covers 105 to 110 with centre 108. Full key tracking and continuous
// loops make it the opposite of the kit. The loop is given under loopMode here, while the kit uses
// loop_mode, so both spellings are exercised.
Json piano_regions() {
  Json regions = Json::array();
  for (int i = 0; i < 15; ++i) {
    regions.push_back(region(21 + i * 6, 26 + i * 6,
                             {{"name", "Piano " + std::to_string(i)},
                              {"pitch_keycenter", 24 + i * 6},
                              {"pitch_keytrack", 100},
                              {"loopMode", "loop_continuous"}}));
  }
  return regions;
}

TEST(RegionMapMode, ZoneFromRegion) {
  // The expected fields are Json rather than bool or int because a zone has three outcomes: true,
  // false, and null for "the region does not say". A null must not be confused with false, since
  // false is evidence in its own right.
  struct Case {
    const char* name;
    Json region;
    Json pitch, one_shot, release, loop, choke, exclusive;
  };
  // Expected values follow the order pitch, one_shot, release, loop, choke, exclusive. Numbers are
  // cut toward zero: a keytrack of 0.5 becomes 0 and so false, "-1.5" becomes -1 and so true, and
  // off_by 2.9 becomes group 2. Groups are stricter with text: "2" is accepted but "2.5" gives
  // null, as do 0 and negative values. A one-shot loop mode sets two fields, one_shot true and
  // loop false, while the plain "off" words set loop alone.
  const std::vector<Case> cases = {
      {"nothing stated", Json::object(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"loop_mode null, loopMode loops",
       {{"loop_mode", nullptr}, {"loopMode", "loop_continuous"}},
       nullptr,
       nullptr,
       nullptr,
       true,
       nullptr,
       nullptr},
      {"one_shot in capitals", {{"loop_mode", "ONE_SHOT"}}, nullptr, true, nullptr, false, nullptr, nullptr},
      {"loop off words", {{"loop_mode", "No_Loop"}}, nullptr, nullptr, nullptr, false, nullptr, nullptr},
      {"loop_mode wins over loopMode",
       {{"loop_mode", "none"}, {"loopMode", "forward"}},
       nullptr,
       nullptr,
       nullptr,
       false,
       nullptr,
       nullptr},
      {"oneShot number is not the flag", {{"oneShot", 1}}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"oneShot true", {{"oneShot", true}}, nullptr, true, nullptr, nullptr, nullptr, nullptr},
      {"oneShot false is not stated", {{"oneShot", false}}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"keytrack 0.5 truncates to off", {{"pitch_keytrack", 0.5}}, false, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"keytrack 100", {{"pitch_keytrack", 100}}, true, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"keytrack text", {{"pitch_keytrack", "-1.5"}}, true, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"keytrack no number", {{"pitch_keytrack", "full"}}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"keytrack infinite", {{"pitch_keytrack", "inf"}}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"release trigger", {{"trigger", "Release"}}, nullptr, nullptr, true, nullptr, nullptr, nullptr},
      {"attack trigger", {{"trigger", "attack"}}, nullptr, nullptr, false, nullptr, nullptr, nullptr},
      {"choke text", {{"chokeGroup", "2"}, {"off_by", 2.9}}, nullptr, nullptr, nullptr, nullptr, 2, 2},
      {"choke zero and negative",
       {{"chokeGroup", 0}, {"off_by", -1}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr},
      {"choke fraction text", {{"chokeGroup", "2.5"}}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // The case name is streamed into every check because all rows share these lines, and a failure
  // would otherwise not tell which row broke.
  for (const auto& c : cases) {
    const auto z = detection_zone_from_region(c.region);
    EXPECT_EQ(z.pitch_tracking, c.pitch) << c.name;
    EXPECT_EQ(z.one_shot, c.one_shot) << c.name;
    EXPECT_EQ(z.release_trigger, c.release) << c.name;
    EXPECT_EQ(z.loop_enabled, c.loop) << c.name;
    EXPECT_EQ(z.choke_group, c.choke) << c.name;
    EXPECT_EQ(z.exclusive_group, c.exclusive) << c.name;
  }

  // With nothing stated, the ranges fall back to the full keyboard and velocity span, while the
  // root key stays null instead of getting a made-up default.
  const auto plain = detection_zone_from_region(Json::object());
  EXPECT_EQ(plain.key_low, 0);
  EXPECT_EQ(plain.key_high, 127);
  EXPECT_EQ(plain.velocity_low, 1);  // not 0
  EXPECT_EQ(plain.velocity_high, 127);
  EXPECT_TRUE(plain.root_key.is_null());
  const auto named = detection_zone_from_region({{"id", 0},
                                                 {"name", 7},
                                                 {"sample", "Kick.wav"},
                                                 {"absolute_path", "/s/Kick.wav"},
                                                 {"lokey", "36"},
                                                 {"hivel", nullptr},
                                                 {"pitch_keycenter", "C2"}});
  // A numeric id of 0 counts as absent and gives empty text, whereas the number 7 as a name is
  // turned into "7".
  EXPECT_EQ(named.id, "");
  EXPECT_EQ(named.name, "7");
  EXPECT_EQ(named.sample_name, "Kick.wav");
  EXPECT_EQ(named.sample_path, "/s/Kick.wav");
  EXPECT_EQ(named.key_low, "36");  // passed on as the region holds it
  // An explicit null takes the same default as a missing key.
  EXPECT_EQ(named.velocity_high, 127);
  EXPECT_EQ(named.root_key, "C2");
}

TEST(RegionMapMode, RecordsForRegionSets) {
  const Json kit = detect_regions_map_mode("Studio Kit", drum_kit_regions());
  std::vector<std::string> keys;
  for (const auto& [k, v] : kit.items()) keys.push_back(k);
  // The order is part of the check: the record must list its keys in this sequence, so inserting
  // or moving a field breaks the test even when all values are right.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "source", "confidence", "drum_score", "instrument_score",
                                            "auto_apply", "reasons", "warnings"}));
  EXPECT_EQ(kit["mode"], "drums");
  EXPECT_EQ(kit["source"], "auto-detection");
  EXPECT_EQ(kit["auto_apply"], true);
  EXPECT_GE(kit["confidence"].get<double>(), 0.68);

  const Json piano = detect_regions_map_mode(nullptr, piano_regions());
  EXPECT_EQ(piano["mode"], "instrument");
  EXPECT_EQ(piano["auto_apply"], true);
  EXPECT_EQ(piano["drum_score"], 0.0);
  // JSON numbers compare equal across integer and float, so the check above would also pass for
  // integer 0. This one pins the stored type, which decides whether the value is written as 0.0 or
  // 0.
  EXPECT_TRUE(piano["drum_score"].is_number_float());

  // No regions: the classifier is still asked, with no zones.
  for (const Json& none : {Json(), Json::array()}) {
    // The drum words in the name do not raise the result: without zones the record keeps the
    // default source and low confidence. Null and an empty list behave alike here, unlike other
    // non-list values, which take the failure path.
    const Json empty = detect_regions_map_mode("Kick Snare", none);
    EXPECT_EQ(empty["source"], "default");
    EXPECT_EQ(empty["confidence"], 0.2);
    EXPECT_EQ(empty["instrument_score"], 1.0);
    EXPECT_EQ(empty["auto_apply"], false);
    EXPECT_EQ(empty.size(), 8u);
  }
  // Items that are not records are skipped.
  Json mixed = drum_kit_regions();
  mixed.push_back(5);
  mixed.push_back("Piano");
  // Whole records are compared, so the stray items may not alter the scores, reasons or warnings
  // either.
  EXPECT_EQ(detect_regions_map_mode("Studio Kit", mixed), kit);
}

TEST(RegionMapMode, FailureGivesTheFallbackRecord) {
  // Capture has to start before the call and be collected right after it, since the failure is
  // reported on stdout as well as in the record.
  testing::internal::CaptureStdout();
  const Json r = detect_regions_map_mode("x", 5);
  const std::string out = testing::internal::GetCapturedStdout();
  // The fallback has six keys, without the two scores, and carries the error text in warnings.
  // Comparing the dumped text pins key order and number format too.
  EXPECT_EQ(r.dump(), R"({"mode":"instrument","source":"default","confidence":0.2,"auto_apply":false,"reasons":[],)"
                      R"("warnings":["detection failed: regions must be a list, not 5"]})");
  EXPECT_EQ(out, "[MAP MODE DETECT] failed: regions must be a list, not 5\n");
}

TEST(RegionMapMode, ImportResults) {
  // The instruments differ in one respect each: a plain kit, a kit with a mono voice type, a kit
  // with a mode already set, a piano with a non-record layer, one with no regions, one with too
  // few, and an entry that is not a record. The checks below address them by index, so new entries
  // belong at the end.
  Json res = {
      {"project_name", "Studio Kit"},
      {"regions", drum_kit_regions()},
      {"instruments",
       Json::array({
           {{"name", "Kit"}, {"layers", Json::array({{{"regions", drum_kit_regions()}}})}},
           {{"name", "Kit"}, {"voiceType", "mono"}, {"layers", Json::array({{{"regions", drum_kit_regions()}}})}},
           {{"name", "Kit"}, {"mode", "instrument"}, {"layers", Json::array({{{"regions", drum_kit_regions()}}})}},
           {{"name", "Piano"}, {"layers", Json::array({5, {{"regions", piano_regions()}}})}},
           {{"name", "Empty"}, {"layers", Json::array({{{"regions", Json::array()}}})}},
           // Two bare keys: too little to go on, nothing is applied.
           {{"name", "Few"}, {"layers", Json::array({{{"regions", Json::array({region(36, 36), region(38, 38)})}}})}},
           "not an instrument",
       })}};
  // The argument is changed in place; the checks read res itself afterwards.
  with_instrument_map_modes(res);
  EXPECT_EQ(res["map_mode_detection"]["mode"], "drums");
  const Json& inst = res["instruments"];
  EXPECT_EQ(inst[0]["mode"], "drums");
  // The same regions as the first instrument, yet the stated voice type is enough to keep a mode
  // from being added.
  EXPECT_FALSE(inst[1].contains("mode"));
  // The regions point to drums, so this shows that a mode already present is not overwritten.
  EXPECT_EQ(inst[2]["mode"], "instrument");
  EXPECT_EQ(inst[3]["mode"], "instrument");
  EXPECT_FALSE(inst[4].contains("mode"));
  EXPECT_FALSE(inst[5].contains("mode"));
  EXPECT_EQ(inst[6], "not an instrument");
  EXPECT_EQ(inst[0].size(), 3u);  // only the mode was added

  // An existing record is kept, even with regions present.
  Json kept = {{"regions", drum_kit_regions()}, {"map_mode_detection", nullptr}};
  with_instrument_map_modes(kept);
  EXPECT_TRUE(kept["map_mode_detection"].is_null());
  Json no_regions = {{"regions", Json::array()}};
  with_instrument_map_modes(no_regions);
  // An empty list adds no record here, although calling the detector directly with one returns a
  // default record.
  EXPECT_FALSE(no_regions.contains("map_mode_detection"));
  Json text = "result";
  // A result that is not an object comes back unchanged.
  EXPECT_EQ(with_instrument_map_modes(text), "result");
}

// Whatever the regions hold, the answer is one of the two records and
// nothing escapes.
TEST(RegionMapMode, AnyRegionValuesGiveARecord) {
  const double inf = std::numeric_limits<double>::infinity();
  // The mix aims at conversion edges: numbers too large for an integer, infinities and NaN, text
  // that only looks numeric, bytes that are not valid UTF-8, and nested containers where a scalar
  // is expected.
  const std::vector<Json> values = {nullptr,
                                    true,
                                    false,
                                    0,
                                    -1,
                                    1e300,
                                    -1e300,
                                    inf,
                                    -inf,
                                    std::nan(""),
                                    std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::uint64_t>::max(),
                                    "",
                                    " ",
                                    "12",
                                    "-0",
                                    "1_2",
                                    "x",
                                    "one_shot",
                                    "RELEASE",
                                    "\xff",
                                    "טום",
                                    Json::array({1, 2}),
                                    Json::object({{"a", 1}})};
  const std::vector<const char*> keys = {"id",        "name",           "sample",          "absolute_path",
                                         "lokey",     "hikey",          "pitch_keycenter", "lovel",
                                         "hivel",     "pitch_keytrack", "trigger",         "oneShot",
                                         "loop_mode", "loopMode",       "chokeGroup",      "off_by"};
  // The fixed seed makes each run draw the same regions, so a failing round can be reproduced.
  // Adding a value or key shifts all later draws.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Json regions = Json::array();
    const int count = static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      Json r = Json::object();
      for (const char* key : keys) {
        // Each key is left out about a third of the time, so a missing key is tried as well as one
        // holding null.
        if (rng() % 3 != 0) r[key] = values[rng() % values.size()];
      }
      regions.push_back(r);
    }
    const Json& name = values[rng() % values.size()];
    Json answer;
    ASSERT_NO_THROW(answer = detect_regions_map_mode(name, regions)) << regions.dump();
    // This must stop the test on failure, because the lookups below need an object.
    ASSERT_TRUE(answer.is_object());
    // Eight keys mean a normal record and six the failure fallback; both are acceptable here.
    EXPECT_TRUE(answer.size() == 8u || answer.size() == 6u) << answer.dump();
    const double confidence = answer["confidence"].get<double>();
    EXPECT_GE(confidence, 0.2);
    EXPECT_LE(confidence, 0.99);
    EXPECT_TRUE(answer["mode"] == "drums" || answer["mode"] == "instrument");
  }
}

}  // namespace
}  // namespace qm::sampling
