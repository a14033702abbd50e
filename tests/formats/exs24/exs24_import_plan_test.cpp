#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/real_path.hpp"
#include "exs24_builder.hpp"
#include "formats/exs24/exs24.hpp"
#include "formats/exs24/exs24_import_plan.hpp"

namespace exs = qm::formats::exs24;
namespace pd = qm::formats::exs24::plan_detail;
namespace fs = std::filesystem;
using qm::Json;
using Strings = std::vector<std::string>;

namespace {

using Gate = std::pair<std::int64_t, std::int64_t>;

Json entry(std::int64_t index, const std::string& status, const std::optional<std::string>& path = std::nullopt,
           const Strings& candidates = {}) {
  Json e = Json::object();
  e["sample_index"] = index;
  e["sample_name"] = "s" + std::to_string(index) + ".wav";
  e["original_path"] = "/old/s" + std::to_string(index) + ".wav";
  e["resolved_path"] = path ? Json(*path) : Json(nullptr);
  e["status"] = status;
  e["strategy"] = path ? Json("exact") : Json(nullptr);
  e["candidates"] = candidates;
  e["warnings"] = Json::array();
  return e;
}

Json report(const std::vector<Json>& entries, const Strings& warnings = {}) {
  Json r = Json::object();
  r["samples"] = entries;
  r["search_roots"] = Strings{"/roots/a"};
  r["resolved_count"] = 1;
  r["missing_count"] = 2;
  r["ambiguous_count"] = 3;
  r["total_count"] = entries.size();
  r["warnings"] = warnings;
  return r;
}

std::shared_ptr<exs::EXSZone> zone(std::int64_t group, std::int64_t sample) {
  auto z = std::make_shared<exs::EXSZone>();
  z->key_low = 60;
  z->key_high = 72;
  z->root_key = 60;
  z->velocity_high = 127;
  z->group_index = group;
  z->sample_index = sample;
  return z;
}

std::shared_ptr<exs::EXSGroup> group() {
  auto g = std::make_shared<exs::EXSGroup>();
  g->velocity_high = 127;
  return g;
}

exs::EXS24ImportPlan plan_of(const exs::EXSDocument& doc, const Json& rep, const Json& mode = nullptr,
                             const std::optional<std::string>& path = std::nullopt) {
  exs::PlanOptions options;
  options.user_selected_map_mode = mode;
  options.resolution = rep;
  return exs::build_exs24_import_plan(doc, path, std::nullopt, options);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(Exs24PlanRules, ClampAndIntOrFallBackOnlyOnConversionFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::int64_t fallback, expected;
  } cases[] = {{"12", 5, 12}, {300, 5, 127}, {-4, 5, 0},   {99.9, 5, 99},        {nullptr, 5, 5},
               {nan, 5, 5},   {inf, 5, 5},   {-inf, 5, 5}, {"abc", 200, 200},    {" -1_2 ", 5, 0},
               {true, 5, 1},  {"3.5", 5, 5}, {"", 5, 5},   {Json::array(), 5, 5}};
  for (const auto& c : cases) EXPECT_EQ(pd::clamp(c.value, 0, 127, c.fallback), c.expected) << c.value.dump();
  EXPECT_EQ(pd::int_or(1000, 0), 1000);
  EXPECT_EQ(pd::int_or(nullptr, 3), 3);
  EXPECT_EQ(pd::int_or(-3.9, 0), -3);
}

TEST(Exs24PlanRules, KeyRangesAndVelocityGates) {
  struct KeyCase {
    std::int64_t low, high, want_low, want_high;
    bool swapped;
  } keys[] = {{72, 60, 60, 72, true}, {60, 60, 60, 60, false}, {200, 10, 10, 127, true}, {-1, -1, 0, 0, false}};
  for (const auto& c : keys) {
    exs::EXSZone z;
    z.key_low = c.low;
    z.key_high = c.high;
    const auto r = pd::normalized_key_range(z);
    EXPECT_EQ(r.low, c.want_low) << c.low << ".." << c.high;
    EXPECT_EQ(r.high, c.want_high) << c.low << ".." << c.high;
    EXPECT_EQ(r.swapped, c.swapped) << c.low << ".." << c.high;
  }
  struct GateCase {
    Json low, high;
    Gate want;
  } gates[] = {{0, 0, {1, 127}},       {64, 0, {64, 127}}, {100, 20, {20, 100}}, {0, 5, {1, 5}},
               {200, 255, {127, 127}}, {127, 1, {1, 127}}, {-3, -3, {1, 127}},   {nullptr, nullptr, {1, 127}}};
  for (const auto& c : gates) EXPECT_EQ(pd::velocity_gate(c.low, c.high), c.want) << c.low << ".." << c.high;

  exs::EXSZone z;
  z.velocity_low = 100;
  z.velocity_high = 20;
  EXPECT_EQ(pd::zone_velocity_gate(z), Gate(1, 127));
  z.velocity_range_enabled = true;
  EXPECT_EQ(pd::zone_velocity_gate(z), Gate(20, 100));
  EXPECT_EQ(pd::group_velocity_gate(nullptr), Gate(1, 127));
}

TEST(Exs24PlanRules, ChokeChannelAndRoundRobin) {
  EXPECT_EQ(pd::group_choke_value(nullptr), std::nullopt);
  EXPECT_EQ(pd::group_midi_channel(nullptr), std::nullopt);
  EXPECT_FALSE(pd::group_round_robin_enabled(nullptr));
  exs::EXSGroup g;
  EXPECT_EQ(pd::group_choke_value(&g), std::nullopt);
  g.exclusive_group = 3;
  EXPECT_EQ(pd::group_choke_value(&g), 3);
  struct ChannelCase {
    std::int64_t type, channel;
    std::optional<std::int64_t> want;
  } channels[] = {{5, 0, std::nullopt}, {5, 16, 16}, {5, 17, std::nullopt}, {2, 3, std::nullopt}};
  for (const auto& c : channels) {
    g.enable_by_type = c.type;
    g.midi_channel = c.channel;
    EXPECT_EQ(pd::group_midi_channel(&g), c.want) << c.type << "/" << c.channel;
  }
  struct RoundRobinCase {
    std::int64_t type;
    std::optional<std::int64_t> position;
    bool want;
  } rr[] = {{0, 0, true}, {2, std::nullopt, true}, {5, std::nullopt, false}, {0, std::nullopt, false}};
  for (const auto& c : rr) {
    g.enable_by_type = c.type;
    g.round_robin_position = c.position;
    EXPECT_EQ(pd::group_round_robin_enabled(&g), c.want) << c.type;
  }
}

TEST(Exs24PlanSamplesAndGroups, SampleFromEntryAndBlock) {
  const Json e = entry(4, "ambiguous", std::nullopt, {"/a/s.wav", "/b/s.wav"});
  const auto bare = pd::build_sample(e, nullptr);
  EXPECT_EQ(bare.metadata, Json::parse(R"({"source_format":"exs24"})"));
  EXPECT_EQ(bare.source_sample_index, 4);
  EXPECT_EQ(bare.resolution_status, "ambiguous");
  EXPECT_EQ(bare.candidates, (Strings{"/a/s.wav", "/b/s.wav"}));
  EXPECT_FALSE(bare.resolved_path.has_value());
  EXPECT_FALSE(bare.resolution_strategy.has_value());

  exs::EXSSample s;
  s.block_index = 2;
  s.name = "blk";
  s.file_path = "/old";
  s.file_name = "s4.wav";
  s.sample_rate = 48000;
  s.bit_depth = 24;
  s.channels = 2;
  s.length_frames = 1000;
  s.sample_type = "WAVE";
  const auto full = pd::build_sample(e, &s);
  EXPECT_EQ(keys_of(full.metadata),
            (Strings{"source_format", "block_index", "block_name", "stored_directory", "stored_file_name",
                     "sample_rate", "bit_depth", "channels", "length_frames", "sample_type", "compressed"}));
  EXPECT_EQ(full.metadata["sample_rate"], 48000);

  Json no_status = e;
  no_status.erase("status");
  EXPECT_THROW(pd::build_sample(no_status, nullptr), qm::KeyError);
}

TEST(Exs24PlanSamplesAndGroups, GroupFieldsAndMetadata) {
  exs::EXSGroup g;
  g.polyphony = 0;
  g.volume_db = -12;
  g.velocity_crossfade = 0;
  g.velocity_low = 10;
  g.velocity_high = 0;
  g.exclusive_group = 2;
  g.enable_by_type = 5;
  g.midi_channel = 10;
  g.pan = -20;
  const auto three = pd::build_group(3, g);
  EXPECT_EQ(three.name, "Group 3");
  EXPECT_FALSE(three.polyphony.has_value());
  EXPECT_EQ(three.exclusive_group, 2);
  EXPECT_EQ(three.choke_group, 2);
  EXPECT_EQ(three.midi_channel, 10);
  EXPECT_DOUBLE_EQ(three.gain_db, -12.0);
  EXPECT_EQ(three.pan, -20);
  EXPECT_EQ(keys_of(three.metadata),
            (Strings{"source_format", "block_index", "muted", "output", "gain_units", "polyphony_raw",
                     "unparsed_group_fields", "crossfade_encoding", "enable_by_type", "midi_channel_raw",
                     "velocity_gate_low", "velocity_gate_high", "velocity_low_raw", "velocity_high_raw",
                     "release_trigger_time", "release_trigger_decay"}));
  EXPECT_EQ(three.metadata["polyphony_raw"], 0);
  EXPECT_EQ(three.metadata["gain_units"], "dB");
  EXPECT_EQ(three.metadata["velocity_gate_low"], 10);
  EXPECT_EQ(three.metadata["velocity_gate_high"], 127);
  EXPECT_EQ(three.metadata["unparsed_group_fields"], Json::parse(R"(["coarse_tune","fine_tune","transpose"])"));

  g.name = "Hats";
  g.polyphony = 16;
  const auto named = pd::build_group(0, g);
  EXPECT_EQ(named.name, "Hats");
  EXPECT_EQ(named.polyphony, 16);
}

TEST(Exs24PlanRegions, VelocityGatesCeilingsGainsAndPans) {
  exs::EXSGroup g;
  g.velocity_low = 1;
  g.velocity_high = 90;
  g.volume_db = 3;
  g.pan = -10;
  exs::EXSZone z = *zone(0, 0);
  z.velocity_range_enabled = true;
  z.velocity_low = 100;
  z.velocity_high = 127;
  z.volume_adjust_db = -6;
  z.pan = 20;
  const Json resolved = entry(0, "resolved", "/x/s0.wav");

  const auto apart = pd::build_region(0, z, &g, &resolved, true, true);
  EXPECT_FALSE(apart.effective_velocity_low.has_value());
  EXPECT_FALSE(apart.effective_velocity_high.has_value());
  EXPECT_EQ(apart.warnings, Strings{"invalid_velocity_intersection"});
  EXPECT_FALSE(apart.playable);
  EXPECT_EQ(Gate(apart.zone_velocity_low, apart.zone_velocity_high), Gate(100, 127));
  EXPECT_EQ(Gate(apart.group_velocity_low, apart.group_velocity_high), Gate(1, 90));
  EXPECT_DOUBLE_EQ(apart.zone_gain_db, -6.0);
  EXPECT_DOUBLE_EQ(apart.group_gain_db, 3.0);
  EXPECT_DOUBLE_EQ(apart.effective_gain_db, -3.0);
  EXPECT_DOUBLE_EQ(apart.gain, -3.0);
  EXPECT_EQ(apart.zone_pan, 20);
  EXPECT_EQ(apart.group_pan, -10);
  EXPECT_EQ(apart.pan, 20);

  g.velocity_high = 127;
  z.velocity_low = z.velocity_high = 64;
  const auto single = pd::build_region(0, z, &g, &resolved, true, true);
  EXPECT_EQ(single.effective_velocity_low, 64);
  EXPECT_EQ(single.effective_velocity_high, 64);
  EXPECT_TRUE(single.warnings.empty());
  EXPECT_TRUE(single.playable);

  z.velocity_high = 0;
  g.velocity_high = 0;
  const auto both_unset = pd::build_region(0, z, &g, &resolved, true, true);
  EXPECT_EQ(both_unset.warnings, Strings{"velocity_ceiling_unset_assumed"});

  z.velocity_range_enabled = false;
  g.velocity_high = 100;
  const auto zone_off = pd::build_region(0, z, &g, &resolved, true, true);
  EXPECT_TRUE(zone_off.warnings.empty());
}

TEST(Exs24PlanRegions, ReferenceStatusesAndPlayability) {
  const exs::EXSZone z = *zone(9, 0);
  const Json resolved = entry(0, "resolved", "/x/s0.wav");
  const Json resolved_no_path = entry(0, "resolved");
  const Json ambiguous = entry(0, "ambiguous", std::nullopt, {"/a", "/b"});
  struct Case {
    const char* what;
    const Json* entry;
    bool group_exists, sample_exists;
    std::string status;
    bool playable;
    Strings warnings;
  } cases[] = {
      {"broken group, resolved sample", &resolved, false, true, "resolved", true, {"broken_group_reference"}},
      {"broken sample with a resolved entry",
       &resolved,
       true,
       false,
       "broken-reference",
       false,
       {"broken_sample_reference"}},
      {"no entry", nullptr, true, true, "missing", false, {"sample_missing"}},
      {"resolved without a path", &resolved_no_path, true, true, "resolved", false, {}},
      {"ambiguous", &ambiguous, true, true, "ambiguous", false, {"sample_ambiguous"}},
  };
  for (const auto& c : cases) {
    exs::EXSGroup g;
    g.velocity_high = 127;
    const auto r = pd::build_region(7, z, c.group_exists ? &g : nullptr, c.entry, c.group_exists, c.sample_exists);
    EXPECT_EQ(r.sample_resolution_status, c.status) << c.what;
    EXPECT_EQ(r.playable, c.playable) << c.what;
    EXPECT_EQ(r.warnings, c.warnings) << c.what;
    EXPECT_EQ(r.source_sample_index, 0) << c.what;
    EXPECT_EQ(r.name, "Zone 7") << c.what;
  }
  const auto orphan = pd::build_region(7, z, nullptr, &resolved, false, true);
  EXPECT_FALSE(orphan.source_group_index.has_value());
  EXPECT_FALSE(orphan.group_pan.has_value());
  EXPECT_FALSE(orphan.group_velocity_crossfade.has_value());
  EXPECT_TRUE(orphan.metadata["group_velocity_low_raw"].is_null());
  EXPECT_TRUE(orphan.metadata["round_robin_position"].is_null());
  EXPECT_EQ(orphan.resolved_sample_path, "/x/s0.wav");
}

TEST(Exs24PlanRegions, SwappedKeysRootKeyAndMetadata) {
  exs::EXSZone z = *zone(0, 0);
  z.key_low = 72;
  z.key_high = 60;
  z.root_key = 300;
  z.velocity_range_enabled = true;
  z.velocity_low = 10;
  z.velocity_high = 0;
  z.name = "Keys";
  exs::EXSGroup g;
  g.velocity_high = 127;
  const auto r = pd::build_region(0, z, &g, nullptr, true, true);
  EXPECT_EQ(r.key_low, 60);
  EXPECT_EQ(r.key_high, 72);
  EXPECT_EQ(r.root_key, 127);
  EXPECT_EQ(r.name, "Keys");
  EXPECT_EQ(r.warnings, (Strings{"key_range_swapped", "velocity_ceiling_unset_assumed", "sample_missing"}));
  EXPECT_EQ(keys_of(r.metadata),
            (Strings{"source_format", "block_index", "options_raw", "velocity_range_enabled", "zone_velocity_low_raw",
                     "zone_velocity_high_raw", "group_velocity_low_raw", "group_velocity_high_raw", "key_low_raw",
                     "key_high_raw", "gain_units", "loop_options_raw", "loop_play_to_end_on_release", "output",
                     "round_robin_position"}));
  EXPECT_EQ(r.metadata["key_low_raw"], 72);
  EXPECT_EQ(r.metadata["key_high_raw"], 60);
}

TEST(Exs24Plan, PassedReportMismatchesBrokenReferencesAndWarningOrder) {
  exs::EXSDocument doc;
  doc.instrument = std::make_shared<exs::EXSInstrument>();
  doc.instrument->name = "  Strings  ";
  for (std::int64_t i : {0, 2, 5}) doc.samples.put(i, std::make_shared<exs::EXSSample>());
  doc.groups.put(0, group());
  doc.zones.put(3, zone(0, 2));  // its sample has no entry in the report
  doc.zones.put(1, zone(7, 0));  // missing group
  doc.zones.put(0, zone(7, 0));  // missing group
  doc.zones.put(2, zone(0, 8));  // missing sample block
  doc.issues.push_back({"warning", "W", "m", std::nullopt});
  const Json rep = report({entry(0, "resolved", "/x/s0.wav"), entry(9, "missing"), entry(0, "resolved", "/y/s0.wav")},
                          {"resolver says hi"});

  const auto plan = plan_of(doc, rep);
  EXPECT_EQ(plan.instrument_name, "Strings");
  ASSERT_EQ(plan.samples.size(), 2u);
  EXPECT_EQ(plan.samples[0].resolved_path, "/y/s0.wav");  // the later entry wins
  EXPECT_EQ(plan.samples[1].source_sample_index, 9);
  EXPECT_EQ(plan.samples[1].metadata, Json::parse(R"({"source_format":"exs24"})"));
  ASSERT_EQ(plan.regions.size(), 4u);
  EXPECT_EQ(plan.regions[3].sample_resolution_status, "missing");
  EXPECT_EQ(plan.unresolved_regions, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(plan.warnings,
            (Strings{"resolver says hi",
                     "Sample resolution report does not match the document; unmatched sample "
                     "indices: [2, 5, 9]",
                     "2 zone(s) reference a missing group", "1 zone(s) reference a missing sample block"}));
  EXPECT_FALSE(plan.format_version.has_value());  // an instrument record but no block of type 0
  const auto& d = plan.diagnostics;
  EXPECT_EQ(keys_of(d),
            (Strings{"zone_count", "group_count", "sample_count", "region_count", "playable_region_count",
                     "unresolved_region_count", "resolved_sample_count", "missing_sample_count",
                     "ambiguous_sample_count", "search_roots", "parser_issue_count", "parser_issues",
                     "map_mode_detection", "user_selected_map_mode", "trailing_bytes", "unknown_block_count"}));
  EXPECT_EQ(d["playable_region_count"], 2);
  EXPECT_EQ(d["ambiguous_sample_count"], 3);
  EXPECT_EQ(d["search_roots"], Json(Strings{"/roots/a"}));
  EXPECT_TRUE(d["parser_issues"][0]["block_offset"].is_null());
  EXPECT_TRUE(d["user_selected_map_mode"].is_null());

  Json bad = rep;
  bad["samples"][1].erase("sample_index");
  EXPECT_THROW(plan_of(doc, bad), qm::KeyError);
}

TEST(Exs24Plan, UserMapModeChoices) {
  exs::EXSDocument doc;
  const Json empty_report = report({});
  struct Case {
    Json mode;
    std::string suggested, source;
    std::optional<std::string> warning;
  } cases[] = {
      {" DRUMS ", "drums", "user-selected", std::nullopt},
      {"Instrument", "instrument", "user-selected", std::nullopt},
      {nullptr, "instrument", "default", std::nullopt},
      {"", "instrument", "default", std::nullopt},
      {"piano", "instrument", "default",
       "user_selected_map_mode 'piano' is not 'drums' or 'instrument' and was ignored"},
      {"  ", "instrument", "default", "user_selected_map_mode '  ' is not 'drums' or 'instrument' and was ignored"},
      {"it's", "instrument", "default",
       "user_selected_map_mode \"it's\" is not 'drums' or 'instrument' and was ignored"},
      {7, "instrument", "default", "user_selected_map_mode 7 is not 'drums' or 'instrument' and was ignored"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_of(doc, empty_report, c.mode);
    EXPECT_EQ(plan.suggested_map_mode, c.suggested) << c.mode.dump();
    EXPECT_EQ(plan.map_mode_source, c.source) << c.mode.dump();
    EXPECT_EQ(plan.diagnostics["user_selected_map_mode"], c.mode);
    // The detector always runs and the diagnostics keep its own verdict.
    EXPECT_EQ(plan.diagnostics["map_mode_detection"]["source"], "default");
    const bool has_warning = std::find(plan.warnings.begin(), plan.warnings.end(), c.warning.value_or("")) !=
                             plan.warnings.end();
    EXPECT_EQ(has_warning, c.warning.has_value()) << c.mode.dump();
    if (c.source == "user-selected") {
      EXPECT_DOUBLE_EQ(plan.map_mode_confidence, 1.0);
      EXPECT_EQ(plan.map_mode_reasons, Strings{"Map mode was chosen explicitly by the user."});
    }
  }
  const auto plan = plan_of(doc, empty_report);
  EXPECT_EQ(plan.warnings, (Strings{"EXS document has no instrument block", "EXS document defines no zones"}));
  EXPECT_EQ(plan.instrument_name, "EXS24 Instrument");
  EXPECT_FALSE(plan.source_path.has_value());
}

TEST(Exs24Plan, PathNormalFormAndNameFromTheFile) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a//b/./c/", "a/b/c"},
               {"/x/../y.exs", "/x/../y.exs"},
               {"///x", "/x"},
               {"//x", "//x"},
               {"", "."},
               {"./", "."},
               {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(pd::pure_path_text(c.in), c.out) << c.in;

  exs::EXSDocument doc;
  doc.instrument = std::make_shared<exs::EXSInstrument>();
  doc.instrument->name = " \t ";
  doc.source_path = "/ignored/Other.exs";
  const auto plan = plan_of(doc, report({}), nullptr, std::string("~/Kits//Grand Piano.v2.exs"));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(plan.source_path, std::string(home) + "/Kits/Grand Piano.v2.exs");
  EXPECT_EQ(plan.instrument_name, "Grand Piano.v2");
}

TEST(Exs24Plan, DictionaryFormHasEveryKeyInOrderAndOnlyJsonValues) {
  exs::EXSDocument doc;
  doc.samples.put(0, std::make_shared<exs::EXSSample>());
  doc.groups.put(0, group());
  doc.zones.put(0, zone(0, 0));
  const auto plan = plan_of(doc, report({entry(0, "resolved", "/x/s0.wav")}));
  const Json d = exs::import_plan_to_dict(plan);
  EXPECT_EQ(keys_of(d), (Strings{"instrument_name", "source_path", "format_name", "format_version",
                                 "suggested_map_mode", "map_mode_source", "map_mode_confidence", "map_mode_reasons",
                                 "samples", "groups", "regions", "unresolved_regions", "warnings", "diagnostics"}));
  EXPECT_EQ(keys_of(d["samples"][0]),
            (Strings{"source_sample_index", "name", "original_path", "resolved_path", "resolution_status",
                     "resolution_strategy", "candidates", "warnings", "metadata"}));
  EXPECT_EQ(keys_of(d["groups"][0]).size(), 16u);
  EXPECT_EQ(keys_of(d["groups"][0]).front(), "source_group_index");
  const auto region_keys = keys_of(d["regions"][0]);
  EXPECT_EQ(region_keys.size(), 43u);
  EXPECT_EQ(region_keys[20], "gain");
  EXPECT_EQ(region_keys[39], "sample_resolution_status");
  EXPECT_EQ(d["regions"][0]["playable"], true);
  EXPECT_TRUE(d["source_path"].is_null());
  // Round-trips through JSON text unchanged: nothing but JSON kinds inside.
  EXPECT_EQ(Json::parse(d.dump()), d);
}

#include "exs24_instrument_fixture.hpp"

TEST(Exs24Plan, InstrumentOnDiskWithResolvedMissingAndAmbiguousSamples) {
  exs24test::TempTree tree;
  ASSERT_FALSE(tree.sox("Piano/Samples/c3.wav").empty());
  // One search root holding the same name twice: neither is preferred.
  tree.sox("Elsewhere/One/amb.wav");
  tree.sox("Elsewhere/Two/amb.wav");

  exs24test::InstrumentSpec spec;
  spec.name = "Piano";
  exs24test::Group soft;
  soft.velocity_high = 90;
  exs24test::Group release;
  release.release_trigger = 1;
  exs24test::Group round_robin;
  round_robin.enable_by_type = 2;
  round_robin.round_robin = 0;
  spec.groups = {{"Soft", soft}, {"Release", release}, {"", round_robin}};
  exs24test::Zone loud;
  loud.options = 0x08;
  loud.velocity_low = 100;
  loud.velocity_high = 127;
  loud.sample_index = 0;
  exs24test::Zone plain;
  plain.group_index = 1;
  plain.sample_index = 1;
  exs24test::Zone amb = plain;
  amb.group_index = 2;
  amb.sample_index = 2;
  exs24test::Zone ok = plain;
  ok.group_index = 2;
  ok.sample_index = 0;
  spec.zones = {{"loud", loud}, {"gone", plain}, {"amb", amb}, {"ok", ok}};
  spec.samples = {{"/Volumes/Old/Piano/Samples", "c3.wav"}, {"/Volumes/Old", "gone.wav"}, {"/Volumes/Old", "amb.wav"}};
  const std::string path = tree.write("Piano/Piano.exs", exs24test::instrument_file_bytes(spec));

  const auto doc = exs::parse_exs24(path);
  const auto plan = exs::build_exs24_import_plan(doc, path, std::vector<std::string>{tree.path("Elsewhere")});
  ASSERT_EQ(plan.samples.size(), 3u);
  EXPECT_EQ(plan.samples[0].resolution_status, "resolved");
  EXPECT_EQ(plan.samples[0].resolved_path, tree.path("Piano/Samples/c3.wav"));
  EXPECT_EQ(plan.samples[1].resolution_status, "missing");
  EXPECT_EQ(plan.samples[2].resolution_status, "ambiguous");
  EXPECT_EQ(plan.samples[2].candidates.size(), 2u);
  EXPECT_EQ(plan.format_version, "1.0");
  EXPECT_EQ(plan.source_path, path);

  ASSERT_EQ(plan.regions.size(), 4u);
  EXPECT_EQ(plan.regions[0].warnings, Strings{"invalid_velocity_intersection"});
  EXPECT_FALSE(plan.regions[0].playable);
  EXPECT_EQ(plan.regions[1].warnings, Strings{"sample_missing"});
  EXPECT_TRUE(plan.regions[1].release_trigger);
  EXPECT_EQ(plan.regions[2].warnings, Strings{"sample_ambiguous"});
  EXPECT_TRUE(plan.regions[3].playable);
  EXPECT_EQ(plan.regions[3].resolved_sample_path, tree.path("Piano/Samples/c3.wav"));
  EXPECT_EQ(plan.unresolved_regions, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(plan.groups[1].release_trigger);
  EXPECT_TRUE(plan.groups[2].round_robin_enabled);
  EXPECT_EQ(plan.groups[2].round_robin_position, 0);
  EXPECT_EQ(plan.groups[2].name, "Group 2");
  // The resolver left the document as it was read.
  for (const auto& [index, sample] : doc.samples) EXPECT_FALSE(sample->resolved_path.has_value());
  EXPECT_EQ(plan.diagnostics["map_mode_detection"]["source"], "auto-detection");
  const Json d = exs::import_plan_to_dict(plan);
  EXPECT_EQ(Json::parse(d.dump()), d);
}

#include <random>

TEST(Exs24Plan, DamagedInstrumentsStillGivePlansOrParseErrors) {
  exs24test::InstrumentSpec spec;
  spec.name = "Damaged";
  exs24test::Group rr;
  rr.enable_by_type = 2;
  rr.round_robin = 0;
  spec.groups = {{"A", {}}, {"B", rr}};
  exs24test::Zone z;
  z.options = 0x08;
  z.velocity_high = 0;
  spec.zones = {{"z0", z}, {"z1", {}}};
  spec.zones[1].second.group_index = 1;
  spec.zones[1].second.sample_index = 1;
  spec.samples = {{"/a", "a.wav"}, {"C:\\b", "b.wav"}};
  const std::string original = exs24test::instrument_file_bytes(spec);
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pos(0, original.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  const Json modes[] = {nullptr, "drums", " Instrument ", "x", 3};
  int planned = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = original;
    for (int k = 0; k < 1 + round % 6; ++k) bytes[pos(rng)] = static_cast<char>(byte(rng));
    exs::EXSDocument doc;
    try {
      doc = exs::parse_exs24_bytes(bytes);
    } catch (const exs::EXS24Error&) {
      continue;
    }
    exs::PlanOptions options;
    options.resolution = report({});
    options.user_selected_map_mode = modes[round % 5];
    const auto plan = exs::build_exs24_import_plan(doc, std::nullopt, std::nullopt, options);
    const Json d = exs::import_plan_to_dict(plan);
    EXPECT_EQ(d["regions"].size(), doc.zones.size());
    EXPECT_EQ(plan.unresolved_regions.size(), plan.regions.size());  // nothing resolved without a report entry
    ++planned;
  }
  EXPECT_GT(planned, 100);
}
