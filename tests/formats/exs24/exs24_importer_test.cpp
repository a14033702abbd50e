#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/common/tool_output.hpp"
#include "exs24_instrument_fixture.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "formats/exs24/exs24_resolver.hpp"
#include "formats/exs24/exs24_service.hpp"
#include "model/import_report.hpp"

namespace exs = qm::formats::exs24;
namespace id = qm::formats::exs24::importer_detail;
namespace fs = std::filesystem;
using qm::Json;
using Strings = std::vector<std::string>;
using Take = id::TakePair;

namespace {

exs::ImportPlanGroup plan_group(std::int64_t index, bool round_robin, std::optional<std::int64_t> link,
                                const std::string& name = "") {
  exs::ImportPlanGroup g;
  g.source_group_index = index;
  g.name = name;
  g.round_robin_enabled = round_robin;
  g.round_robin_position = link;
  return g;
}

// "" when the texts are equal, else both around their first difference.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return "";
  const std::size_t from = at < 200 ? 0 : at - 200;
  return "at " + std::to_string(at) + "\n got: " + got.substr(from, 400) + "\nwant: " + want.substr(from, 400);
}

// The missing samples are looked for above the instrument up to the home
// folder: with HOME inside the test's tree, the search does not walk a
// shared /tmp that other tests change meanwhile.
class HomeInside {
 public:
  explicit HomeInside(const std::string& home) : saved_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeInside() { ::setenv("HOME", saved_.c_str(), 1); }
  HomeInside(const HomeInside&) = delete;
  HomeInside& operator=(const HomeInside&) = delete;

 private:
  std::string saved_;
};

std::string command_output(const std::string& cmd) { return qm::test::tool_output(cmd); }

}  // namespace

TEST(Exs24Importer, RoundRobinChainsFollowPositionsToTheirHead) {
  const std::optional<std::int64_t> none;
  struct Case {
    const char* what;
    std::vector<exs::ImportPlanGroup> groups;
    std::map<std::int64_t, Take> want;
  } cases[] = {
      {"worked example with an outsider",
       {plan_group(0, true, none), plan_group(1, true, 0), plan_group(2, true, 1), plan_group(3, false, none)},
       {{0, {1, 0}}, {1, {2, 0}}, {2, {3, 0}}, {3, {none, none}}}},
      {"head not in a round robin still counts",
       {plan_group(0, false, none), plan_group(1, true, 0)},
       {{0, {none, none}}, {1, {2, 0}}}},
      {"mutual links and a self link are cycles",
       {plan_group(0, true, 1), plan_group(1, true, 0), plan_group(2, true, 2)},
       {{0, {1, none}}, {1, {0, none}}, {2, {2, none}}}},
      {"link past the end", {plan_group(0, true, 5)}, {{0, {5, none}}}},
      {"walk through a linked group that is not round robin",
       {plan_group(0, true, none), plan_group(1, false, 0), plan_group(2, true, 1)},
       {{0, {1, 0}}, {1, {0, none}}, {2, {3, 0}}}},
      {"positions, not group keys",
       {plan_group(10, true, none), plan_group(20, true, 0)},
       {{10, {1, 10}}, {20, {2, 10}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(id::round_robin_takes(c.groups), c.want) << c.what;
}

TEST(Exs24Importer, LayerTableEndsWithUngroupedOrFallsBackToSustain) {
  exs::EXS24ImportPlan plan;
  auto table = id::layer_table(plan);
  ASSERT_EQ(table.layers.size(), 1u);
  EXPECT_EQ(table.layers[0]["name"], "Sustain");
  EXPECT_TRUE(table.index_by_group.empty());

  plan.regions.emplace_back();  // no group
  table = id::layer_table(plan);
  ASSERT_EQ(table.layers.size(), 1u);
  EXPECT_EQ(table.layers[0]["name"], "Ungrouped");
  EXPECT_EQ(table.index_by_group.at(std::nullopt), 0);

  plan.groups = {plan_group(3, false, std::nullopt), plan_group(5, true, 0, "Soft")};
  plan.groups[0].choke_group = 2;
  table = id::layer_table(plan);
  ASSERT_EQ(table.layers.size(), 3u);
  EXPECT_EQ(table.layers[0].dump(),
            R"({"name":"Group 3","chokeGroup":2,"roundRobinPosition":null,"roundRobinEnabled":false,)"
            R"("releaseTrigger":false,"midiChannel":null,"sourceGroupIndex":3})");
  EXPECT_EQ(table.layers[1]["name"], "Soft");
  EXPECT_EQ(table.layers[2]["name"], "Ungrouped");
  EXPECT_EQ(table.index_by_group.at(5), 1);
  EXPECT_EQ(table.index_by_group.at(std::nullopt), 2);
}

TEST(Exs24Importer, SafeTokenKeepsLettersAndNumbers) {
  struct Case {
    std::optional<std::string> name;
    std::string token;
  } cases[] = {{"Grand Piano (version 2)", "grand_piano__version_2"},
               {"!!!", "instrument"},
               {std::nullopt, "instrument"},
               {"", "instrument"},
               {"Ünïcode Ⅻ ½", "ünïcode_ⅻ_½"},
               {"__A-b__", "a_b"}};
  for (const auto& c : cases) EXPECT_EQ(id::safe_token(c.name), c.token) << c.name.value_or("<null>");
}

TEST(Exs24Importer, RegionRecordBeforeNormalisation) {
  exs::ImportPlanRegion r;
  r.source_zone_index = 7;
  r.source_group_index = 1;
  r.source_sample_index = 2;
  r.name = "Zone 7";
  r.root_key = 200;
  r.key_low = 10;
  r.key_high = 20;
  r.zone_velocity_low = 30;
  r.zone_velocity_high = 40;
  r.effective_velocity_low = 35;  // the other end absent: both from the zone
  r.loop_enabled = true;
  r.loop_start = 500;
  r.loop_end = 500;
  r.sample_end = 48000;
  r.effective_gain_db = -6.004;
  r.zone_pan = 150;
  r.coarse_tune = -130;
  r.fine_tune = 101;
  r.loop_direction = 2;
  exs::ImportPlanGroup g = plan_group(1, true, std::nullopt);
  g.choke_group = 4;
  const Json rec = id::region_record(r, nullptr, 0, "Layer", &g, {2, 0}, "1a2b3c4d_");
  ASSERT_EQ(rec.size(), 44u);
  EXPECT_EQ(rec.begin().key(), "id");
  EXPECT_EQ((--rec.end()).key(), "exsLoopDirection");
  EXPECT_EQ(rec["id"], "exs_7");
  EXPECT_EQ(rec["pitch_keycenter"], 127);
  EXPECT_EQ(rec["lovel"], 30);
  EXPECT_EQ(rec["hivel"], 40);
  EXPECT_EQ(rec["loop_mode"], "loop_off");
  EXPECT_TRUE(rec["loop_start"].is_null());
  EXPECT_TRUE(rec["start"].is_null());
  EXPECT_EQ(rec["end"], 48001);
  EXPECT_DOUBLE_EQ(rec["volume"].get<double>(), -6.0);
  EXPECT_EQ(rec["pan"], 100);
  EXPECT_EQ(rec["coarse_tune"], -120);
  EXPECT_EQ(rec["fine_tune"], 100);
  EXPECT_EQ(rec["roundRobinIndex"], 2);
  EXPECT_EQ(rec["seq_position"], 2);
  EXPECT_EQ(rec["roundRobinChain"], "exs_rr_1a2b3c4d_0");
  EXPECT_EQ(rec["chokeGroup"], 4);
  EXPECT_TRUE(rec["channels"].is_null());
  EXPECT_EQ(rec["exsLoopDirection"], 2);

  const Json unchained = id::region_record(r, nullptr, 0, "Layer", &g, {3, std::nullopt}, "");
  EXPECT_EQ(unchained["roundRobinIndex"], 3);
  EXPECT_TRUE(unchained["roundRobinChain"].is_null());
  EXPECT_EQ(id::region_record(r, nullptr, 0, "Layer", &g, {1, 0}, "")["roundRobinChain"], "exs_rr_0");
  const Json no_group = id::region_record(r, nullptr, 0, "Layer", nullptr, {2, 0}, "x_");
  for (const char* key : {"roundRobinIndex", "seq_position", "roundRobinChain", "chokeGroup"}) {
    EXPECT_TRUE(no_group[key].is_null()) << key;
  }
  r.loop_end = 900;
  r.loop_crossfade = 10;
  const Json looped = id::region_record(r, nullptr, 0, "Layer", nullptr, {}, "");
  EXPECT_EQ(looped["loop_mode"], "loop_forward");
  EXPECT_EQ(looped["loop_crossfade"], 10);
}

TEST(Exs24Importer, MapModePayloadForms) {
  exs::EXS24ImportPlan plan;
  Json p = id::map_mode_payload(plan);
  EXPECT_EQ(p.dump(), R"({"mode":"instrument","source":"default","confidence":0.2,"drum_score":0.0,)"
                      R"("instrument_score":0.0,"auto_apply":false,"reasons":[],"warnings":[]})");
  plan.diagnostics["map_mode_detection"] = {{"mode", "drums"},          {"source", "auto-detection"},
                                            {"confidence", 0.68},       {"drum_score", 9.5},
                                            {"instrument_score", 1.0},  {"reasons", {"r"}},
                                            {"warnings", Json::array()}};
  p = id::map_mode_payload(plan);
  EXPECT_EQ(p["auto_apply"], true);
  EXPECT_EQ(p["reasons"], Json({"r"}));
  plan.diagnostics["map_mode_detection"]["confidence"] = 0.67;
  EXPECT_EQ(id::map_mode_payload(plan)["auto_apply"], false);
  plan.diagnostics["map_mode_detection"]["source"] = "explicit-format-metadata";
  EXPECT_EQ(id::map_mode_payload(plan)["auto_apply"], true);
  plan.map_mode_source = "user-selected";
  plan.suggested_map_mode = "instrument";
  plan.map_mode_confidence = 1.0;
  plan.map_mode_reasons = {"Map mode was chosen explicitly by the user."};
  p = id::map_mode_payload(plan);
  EXPECT_EQ(p["mode"], "instrument");
  EXPECT_EQ(p["source"], "user-selected");
  EXPECT_EQ(p["auto_apply"], true);
  EXPECT_EQ(p["drum_score"], 9.5);
}

TEST(Exs24Importer, ReadsAnInstrumentWhereItsSamplesLie) {
  exs24test::TempTree tree;
  const std::vector<std::pair<std::string, std::string>> files = {{"Samples/mono16.wav", "-b 16"},
                                                                  {"Samples/stereo24.wav", "-b 24"},
                                                                  {"Samples/deep.aif", "-b 24"},
                                                                  {"Samples/soft.flac", "-b 16"}};
  for (const auto& [rel, format] : files) {
    ASSERT_FALSE(tree.sox("Kit/" + rel, format, rel.find("stereo") != std::string::npos ? 2 : 1).empty()) << rel;
  }

  exs24test::InstrumentSpec spec;
  spec.name = "Grand Piano (version 2)";
  exs24test::Group soft;
  soft.velocity_high = 63;
  exs24test::Group loud;
  loud.velocity_low = 64;
  exs24test::Group rr_head;
  rr_head.enable_by_type = 2;
  exs24test::Group rr_next = rr_head;
  rr_next.round_robin = 2;  // follows the group at position 2
  exs24test::Group release;
  release.release_trigger = 1;
  release.exclusive_group = 3;
  spec.groups = {{"Soft", soft}, {"Loud", loud}, {"RR A", rr_head}, {"RR B", rr_next}, {"Release", release}};
  const auto z = [](std::uint32_t group, std::uint32_t sample) {
    exs24test::Zone f;
    f.group_index = group;
    f.sample_index = sample;
    f.key_low = 60;
    f.key_high = 60;
    return f;
  };
  exs24test::Zone first = z(0, 0);
  first.sample_end = 999;
  first.volume_adjust = static_cast<std::uint8_t>(-6);
  first.pan = 120;
  first.coarse_tune = 12;
  first.loop_options = 1;
  first.loop_start = 10;
  first.loop_end = 500;
  first.loop_direction = 2;
  spec.zones = {{"soft", first},      {"loud", z(1, 1)},   {"rr a", z(2, 2)}, {"rr b", z(3, 3)},
                {"release", z(4, 0)}, {"orphan", z(9, 1)}, {"gone", z(0, 4)}};
  spec.samples = {{"/Old/Samples", "mono16.wav"},
                  {"/Old/Samples", "stereo24.wav"},
                  {"/Old/Samples", "deep.aif"},
                  {"/Old/Samples", "soft.flac"},
                  {"/Old/Samples", "missing.wav"}};
  const std::string path = tree.write("Kit/Piano.exs", exs24test::instrument_file_bytes(spec));
  fs::create_symlink(path, tree.path("link.exs"));

  const Json result = exs::read_exs24(path);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["exs_path"], path);
  EXPECT_EQ(result["extracted_samples_dir"], tree.path("Kit"));
  EXPECT_EQ(result["activeInstrumentId"], "exs_inst_grand_piano__version_2");
  EXPECT_EQ(result["layers"], Json({"Soft", "Loud", "RR A", "RR B", "Release", "Ungrouped"}));

  const Json& regions = result["regions"];
  ASSERT_EQ(regions.size(), 6u);
  for (const auto& region : regions) {
    EXPECT_EQ(region["decode_status"], "decoded") << region["name"];
    EXPECT_EQ(region["mapping_source"], "native");
    EXPECT_EQ(region["playable"], true);
  }
  const Json& soft_region = regions[0];
  EXPECT_EQ(soft_region["end"], 1000);
  EXPECT_DOUBLE_EQ(soft_region["volume"].get<double>(), -6.0);
  EXPECT_DOUBLE_EQ(soft_region["pan"].get<double>(), 100.0);
  EXPECT_EQ(soft_region["coarse_tune"], 12);
  EXPECT_EQ(soft_region["loop_mode"], "loop_forward");
  EXPECT_EQ(soft_region["exsLoopDirection"], 2);
  EXPECT_EQ(soft_region["hivel"], 63);
  EXPECT_EQ(regions[1]["lovel"], 64);
  EXPECT_EQ(regions[1]["channels"], 2);
  EXPECT_EQ(regions[1]["sample_rate"], 44100);
  EXPECT_EQ(regions[0]["channels"], 1);

  const std::string digest = command_output("printf '%s' '" + path + "' | sha1sum").substr(0, 8);
  EXPECT_EQ(regions[2]["roundRobinChain"], "exs_rr_" + digest + "_2");
  EXPECT_EQ(regions[2]["roundRobinIndex"], 1);
  EXPECT_EQ(regions[3]["roundRobinChain"], "exs_rr_" + digest + "_2");
  EXPECT_EQ(regions[3]["roundRobinIndex"], 2);
  EXPECT_EQ(regions[4]["trigger"], "release");
  EXPECT_EQ(regions[4]["chokeGroup"], 3);
  EXPECT_EQ(regions[5]["layerName"], "Ungrouped");
  EXPECT_EQ(regions[5]["layerIndex"], 5);

  ASSERT_EQ(result["unresolved_regions"].size(), 1u);
  const Json& gone = result["unresolved_regions"][0];
  EXPECT_EQ(gone["resolution_status"], "missing");
  EXPECT_EQ(gone["warnings"], Json({"sample_missing"}));
  EXPECT_EQ(gone["original_path"], "/Old/Samples/missing.wav");
  EXPECT_EQ(gone["candidates"], Json::array());

  const Json& report = result["import_report"];
  EXPECT_EQ(report["zones_seen"], 7);
  EXPECT_EQ(report["zones_skipped"], 1);
  EXPECT_EQ(report["totalRegions"], 7);
  EXPECT_EQ(report["samples_found"], 5);
  EXPECT_EQ(report["samples_missing"], 1);
  EXPECT_EQ(report["broken_group_references"], 1);
  EXPECT_EQ(report["missingFiles"], Json({"/Old/Samples/missing.wav"}));
  EXPECT_EQ(report["sample_storage"], "external");
  EXPECT_EQ(report["decodedRegions"], 6);

  const Json& layers = result["instruments"][0]["layers"];
  ASSERT_EQ(layers.size(), 6u);
  EXPECT_EQ(layers[5]["layerId"], "exs_layer_5");
  EXPECT_EQ(layers[5]["regions"].size(), 1u);
  EXPECT_EQ(layers[0]["regions"].size(), 1u);
  // Each layer holds exactly the regions naming it, in the region list's order.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    Json want = Json::array();
    for (const auto& region : regions) {
      if (region["layerIndex"] == static_cast<std::int64_t>(i)) want.push_back(region);
    }
    EXPECT_EQ(layers[i]["regions"], want) << "layer " << i;
  }

  // The same file through a link: the same chains, the link's own path.
  const Json through_link = exs::read_exs24(tree.path("link.exs"));
  EXPECT_EQ(through_link["exs_path"], tree.path("link.exs"));
  EXPECT_EQ(through_link["regions"][2]["roundRobinChain"], regions[2]["roundRobinChain"]);

  // And through the home folder's "~": the file read, not a folder named "~".
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", tree.path("Kit").c_str(), 1);
  const Json through_home = exs::read_exs24("~/Piano.exs");
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(through_home["exs_path"], path);
  EXPECT_EQ(through_home["regions"][2]["roundRobinChain"], regions[2]["roundRobinChain"]);
}

TEST(Exs24Importer, UserMapModeAndPreparationErrorsPassThrough) {
  exs24test::TempTree tree;
  exs24test::InstrumentSpec spec;
  spec.name = "Kit";
  spec.groups = {{"G", {}}};
  spec.zones = {{"Kick", {}}};
  spec.samples = {{"/x", "kick.wav"}};
  const std::string path = tree.write("Kit.exs", exs24test::instrument_file_bytes(spec));
  exs::ReadOptions options;
  options.user_selected_map_mode = "drums";
  const Json chosen = exs::read_exs24(path, std::nullopt, options);
  EXPECT_EQ(chosen["map_mode_detection"]["source"], "user-selected");
  EXPECT_EQ(chosen["map_mode_detection"]["auto_apply"], true);
  options.user_selected_map_mode = "organ";
  const Json ignored = exs::read_exs24(path, std::nullopt, options);
  EXPECT_NE(ignored["map_mode_detection"]["source"], "user-selected");
  EXPECT_NE(std::find(ignored["warnings"].begin(), ignored["warnings"].end(),
                      "user_selected_map_mode 'organ' is not 'drums' or 'instrument' and was ignored"),
            ignored["warnings"].end());

  // Samples found through the extra folder, which the service searches after
  // the given roots.
  ASSERT_FALSE(tree.sox("Extracted/kick.wav").empty());
  options.user_selected_map_mode = nullptr;
  options.search_roots = std::vector<std::string>{tree.path("Nowhere")};
  fs::create_directories(tree.path("Nowhere"));
  const Json found = exs::read_exs24(path, tree.path("Extracted"), options);
  EXPECT_EQ(found["regions"].size(), 1u);
  EXPECT_EQ(found["regions"][0]["absolute_path"], tree.path("Extracted/kick.wav"));
  const Json& roots = found["import_report"]["search_roots"];
  const auto at = [&roots](const std::string& root) {
    return std::find(roots.begin(), roots.end(), root) - roots.begin();
  };
  EXPECT_LT(at(tree.path("Nowhere")), at(tree.path("Extracted")));
  EXPECT_LT(at(tree.path("Extracted")), static_cast<std::ptrdiff_t>(roots.size()));

  try {
    exs::read_exs24(tree.path("none.exs"));
    ADD_FAILURE() << "accepted";
  } catch (const exs::EXS24PreparationError& e) {
    EXPECT_EQ(e.code(), "source_not_found");
  }
}

// The helper threads only share out the work: the answer, and the resolution
// report under it, are those of the import on the calling thread alone. The
// instrument spans several helper tasks of zones, files and references, with
// missing, ambiguous and undecodable samples among them.
TEST(Exs24Importer, HelperThreadsGiveTheSameAnswer) {
  exs24test::TempTree tree;
  ASSERT_FALSE(tree.sox("Lib/Samples/tone 0.wav", "-b 16", 2).empty());
  exs24test::InstrumentSpec spec;
  spec.name = "Spread";
  for (int g = 0; g < 3; ++g) {
    exs24test::Group group;
    group.velocity_low = static_cast<std::uint8_t>(g * 40);
    spec.groups.push_back({"G" + std::to_string(g), group});
  }
  for (int i = 0; i < 45; ++i) {
    const std::string name = "tone " + std::to_string(i) + ".wav";
    if (i % 9 == 4) {
      tree.write("Lib/Samples/" + name, "not audio at all");  // found, does not decode
    } else if (i % 9 == 7) {
      ASSERT_FALSE(tree.sox("Lib/Samples/A/" + name).empty());  // two files of one name: ambiguous
      ASSERT_FALSE(tree.sox("Lib/Samples/B/" + name).empty());
    } else if (i % 9 != 8 && i != 0) {  // every ninth is missing
      fs::copy_file(tree.path("Lib/Samples/tone 0.wav"), tree.path("Lib/Samples/" + name));
    }
    spec.samples.push_back({"/Elsewhere/Samples", name});
  }
  for (int i = 0; i < 100; ++i) {
    exs24test::Zone z;
    z.key_low = z.key_high = z.root_key = static_cast<std::uint8_t>(30 + i % 60);
    z.group_index = static_cast<std::uint32_t>(i % 7 == 6 ? 9 : i % 3);  // some name no group
    z.sample_index = static_cast<std::uint32_t>(i % 50);                 // some name no sample
    z.sample_end = static_cast<std::uint32_t>(1000 + i);
    spec.zones.push_back({"Z" + std::to_string(i), z});
  }
  const std::string path = tree.write("Lib/Spread.exs", exs24test::instrument_file_bytes(spec));
  const HomeInside home(tree.root);

  const Json alone = id::read_exs24_with(path, std::nullopt, {}, 1);
  ASSERT_GT(alone["regions"].size(), 32u);
  ASSERT_GT(alone["unresolved_regions"].size(), 0u);
  EXPECT_GT(alone["import_report"]["samples_ambiguous"], 0);
  EXPECT_GT(alone["import_report"]["unsupportedCodecRegions"], 0);
  // The region and mapping tallies counted as the records are built are
  // those of the answer's own region lists.
  Json listed = Json::object();
  qm::model::add_mapping_report(listed, alone["regions"], "exs24_zones");
  qm::model::add_audio_state_report(listed, alone["regions"], alone["unresolved_regions"]);
  for (auto it = listed.begin(); it != listed.end(); ++it) {
    if (it.key() == "warnings") {
      EXPECT_EQ(alone["import_report"]["warnings"].back(), it.value().back());
    } else {
      EXPECT_EQ(alone["import_report"][it.key()], it.value()) << it.key();
    }
  }
  for (unsigned threads : {2u, 8u}) {
    EXPECT_EQ(first_difference(id::read_exs24_with(path, std::nullopt, {}, threads).dump(), alone.dump()), "")
        << threads << " threads";
  }
  EXPECT_EQ(first_difference(exs::read_exs24(path).dump(), alone.dump()), "");

  auto document = exs::parse_exs24(path);
  exs::ResolveOptions one;
  exs::ResolveOptions many;
  many.threads = 8;
  EXPECT_EQ(first_difference(exs::resolve_exs24_samples(&document, path, std::nullopt, many).dump(),
                             exs::resolve_exs24_samples(&document, path, std::nullopt, one).dump()),
            "");
  exs::PlanOptions plan_one;
  exs::PlanOptions plan_many;
  plan_many.threads = 8;
  EXPECT_EQ(first_difference(
                exs::import_plan_to_dict(exs::build_exs24_import_plan(document, path, std::nullopt, plan_many)).dump(),
                exs::import_plan_to_dict(exs::build_exs24_import_plan(document, path, std::nullopt, plan_one)).dump()),
            "");
}

// Many zones play one file: each found file is probed once per import, by
// the probes made while the plan is built, and the records carry those
// answers (the frames each answer gives are its own). A missing sample is
// not probed at all.
TEST(Exs24Importer, EachFileIsProbedOnceAndTheEarlyAnswersAreUsed) {
  exs24test::TempTree tree;
  ASSERT_FALSE(tree.sox("Lib/Samples/s 0.wav", "-b 16", 2).empty());
  exs24test::InstrumentSpec spec;
  spec.name = "Shared";
  spec.groups.push_back({"G", exs24test::Group{}});
  for (int i = 0; i < 12; ++i) {
    const std::string name = "s " + std::to_string(i) + ".wav";
    if (i == 5) {
      tree.write("Lib/Samples/" + name, "not audio");
    } else if (i != 0 && i != 9) {  // sample 9 is missing
      fs::copy_file(tree.path("Lib/Samples/s 0.wav"), tree.path("Lib/Samples/" + name));
    }
    spec.samples.push_back({"/Elsewhere/Samples", name});
  }
  for (int i = 0; i < 48; ++i) {
    exs24test::Zone z;
    z.key_low = z.key_high = z.root_key = static_cast<std::uint8_t>(40 + i);
    z.sample_index = static_cast<std::uint32_t>(i % 12);
    spec.zones.push_back({"Z" + std::to_string(i), z});
  }
  const std::string path = tree.write("Lib/Shared.exs", exs24test::instrument_file_bytes(spec));
  const HomeInside home(tree.root);

  for (unsigned threads : {1u, 8u}) {
    std::mutex mutex;
    std::map<std::string, int> calls;
    const auto counting = [&](const std::string& file) {
      Json answer = qm::model::probe_audio(file);
      std::lock_guard lock(mutex);
      const int n = static_cast<int>(calls.size());
      if (++calls[file] == 1 && answer["decode_status"] == "decoded") answer["frames"] = 1000 + n;
      return answer;
    };
    const Json result = id::read_exs24_with(path, std::nullopt, {}, threads, counting);
    ASSERT_EQ(calls.size(), 11u) << threads << " threads";
    for (const auto& [file, n] : calls) EXPECT_EQ(n, 1) << file << " on " << threads << " threads";
    // Every playable record's length is the one its file's first answer gave.
    std::map<std::string, std::set<std::int64_t>> lengths;
    for (const auto& region : result["regions"]) {
      if (region["decode_status"] != "decoded") continue;
      lengths[region["absolute_path"].get<std::string>()].insert(region["sample_length"].get<std::int64_t>());
    }
    ASSERT_EQ(lengths.size(), 10u);
    for (const auto& [file, seen] : lengths) {
      ASSERT_EQ(seen.size(), 1u) << file;
      EXPECT_GE(*seen.begin(), 1000) << file;
    }
  }
}

// A probe that fails for one file fails the import with its own error,
// whether the file was probed ahead on the helpers or on the calling
// thread, and every other file is still probed once at most.
TEST(Exs24Importer, AFailingProbeFailsTheImportWithItsOwnError) {
  exs24test::TempTree tree;
  ASSERT_FALSE(tree.sox("Lib/Samples/s 0.wav", "-b 16", 1).empty());
  exs24test::InstrumentSpec spec;
  spec.name = "Failing";
  spec.groups.push_back({"G", exs24test::Group{}});
  for (int i = 0; i < 40; ++i) {
    const std::string name = "s " + std::to_string(i) + ".wav";
    if (i != 0) fs::copy_file(tree.path("Lib/Samples/s 0.wav"), tree.path("Lib/Samples/" + name));
    spec.samples.push_back({"/Elsewhere/Samples", name});
    exs24test::Zone z;
    z.key_low = z.key_high = z.root_key = static_cast<std::uint8_t>(40 + i);
    z.sample_index = static_cast<std::uint32_t>(i);
    spec.zones.push_back({"Z" + std::to_string(i), z});
  }
  const std::string path = tree.write("Lib/Failing.exs", exs24test::instrument_file_bytes(spec));
  const HomeInside home(tree.root);

  for (unsigned threads : {1u, 2u, 8u}) {
    std::mutex mutex;
    std::map<std::string, int> calls;
    const auto failing = [&](const std::string& file) {
      {
        std::lock_guard lock(mutex);
        ++calls[file];
      }
      if (fs::path(file).filename() == "s 23.wav") throw qm::RuntimeError("probe broke on s 23");
      return qm::model::probe_audio(file);
    };
    try {
      id::read_exs24_with(path, std::nullopt, {}, threads, failing);
      ADD_FAILURE() << "no error on " << threads << " threads";
    } catch (const qm::RuntimeError& error) {
      EXPECT_STREQ(error.what(), "probe broke on s 23") << threads << " threads";
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls.size(), 40u) << threads << " threads";
    for (const auto& [file, n] : calls) EXPECT_EQ(n, 1) << file << " on " << threads << " threads";
  }
}
