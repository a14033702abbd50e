// Yamaha PPF packs written by our own pack writer, imported over HTTP on the
// running backend: one voice by its index, a pack of several voices whole,
// a pack of one as that voice, and the refusals.
#include <algorithm>

#include "../../formats/ppf/ppf_test_support.hpp"
#include "format_import_support.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::api::format_import {
namespace {

namespace ppf = qm::formats::ppf;
namespace pt = qm::formats::ppf::test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::int16_t> ramp(std::size_t n, int step) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((step * static_cast<int>(i)) % 20000);
  return v;
}

const std::string kLow = ppf::build_ytwv(ramp(800, 5), 44100, 10, 700);
const std::string kHigh = ppf::build_ytwv(ramp(600, -9), 22050);

std::string element() { return "<voiceElement><blockComposition></blockComposition></voiceElement>"; }

// A melodic voice of two elements: keybanks C-2..B2 and C3..G8, and one
// keybank that holds no sample.
std::string melodic(const std::string& name) {
  return pt::voice_xml("UNIVERSAL", name, element() + element(),
                       {pt::keybank_xml(0, "C-2", "B2", "A2", pt::sample_xml("MONO", ppf::wave_entry("", kLow).euid)),
                        pt::keybank_xml(1, "C3", "G8", "C4", pt::sample_xml("MONO", ppf::wave_entry("", kHigh).euid)) +
                            pt::keybank_xml(2, "C3", "C3", "C3", "")});
}

std::string drums(const std::string& name) {
  return pt::voice_xml("DRUM_KIT", name, element(),
                       {pt::keybank_xml(0, "C1", "C1", "C1", pt::sample_xml("MONO", ppf::wave_entry("", kLow).euid))});
}

class PpfRoute : public FormatImport {
 protected:
  fs::path pack(const std::string& name, const std::vector<std::pair<std::string, std::string>>& voices) {
    ppf::PackContents contents;
    contents.guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    contents.title = "Test Pack";
    int n = 0;
    for (const auto& [title, xml] : voices) {
      char guid[48];
      std::snprintf(guid, sizeof guid, "0F8FAD5B-D9CB-469F-A165-7086772895%02d", ++n);
      contents.voices.push_back(ppf::PackVoice{guid, title, "T010", xml});
    }
    contents.waves = {ppf::wave_entry("Low", kLow), ppf::wave_entry("High", kHigh)};
    const fs::path path = work() / "Packs" / name;
    ppf::write_pack(path, contents);
    return path;
  }
  fs::path three() {
    return pack("Three.ppf", {{"Strings", melodic("Strings")}, {"Pad", melodic("Pad")}, {"Kit", drums("Kit")}});
  }
  std::pair<int, Json> load(const fs::path& path, const Json& extra = Json::object()) {
    Json body = extra;
    body["ppf_path"] = path.string();
    return post("/api/ppf/load", body);
  }

  void expect_melodic(const Json& regions) {
    std::vector<std::pair<int, int>> ranges;
    for (const Json& region : regions) {
      ranges.emplace_back(region["lokey"].get<int>(), region["hikey"].get<int>());
      EXPECT_GT(playable_frames(region["absolute_path"].get<std::string>()), 500) << region.dump();
    }
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 59}, {60, 127}})) << regions.dump();
  }
};

TEST_F(PpfRoute, APackOfSeveralVoicesWithoutAnIndexIsImportedWhole) {
  const fs::path path = three();
  const auto [status, reply] = load(path);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_FALSE(reply.contains("regions"));
  ASSERT_EQ(reply["instruments"].size(), 3u) << reply.dump();
  EXPECT_EQ(reply["project_name"], "Three");
  EXPECT_EQ(keys_of(reply).back(), "map_mode_detection");
  EXPECT_EQ(reply["map_mode_detection"],
            (Json{{"mode", reply["mode"]}, {"confidence", 1.0}, {"reasons", Json::array({"PPF voiceType majority"})}}));
  const Json& report = reply["import_report"];
  EXPECT_EQ(report["voiceCount"], 3);
  EXPECT_THAT(log(), HasSubstr("[PPF LOAD] Selected: " + path.string() + " (voice=None)"));
  EXPECT_THAT(log(), HasSubstr("[PPF LOAD] OK \xE2\x80\x94 " + report["totalRegions"].dump() +
                               " regions, instruments=3, voice None/3 (None), None playable"));
  EXPECT_THAT(persisted_roots(path.parent_path()), CoversFolder(path.parent_path()));
  // Without a session the workspace lies under the documents root (here the
  // data folder), never beside the program.
  const fs::path workspace = root_ / "data" / "Projects" / "PPF Imports";
  EXPECT_THAT(persisted_roots(workspace), CoversFolder(workspace));
}

// A pack opened whole answers its regions only inside its instruments; a
// package saved from it keeps every one of their samples.
TEST_F(PpfRoute, APackOpenedWholeIsSavedWithEverySample) {
  const fs::path path = three();
  const auto [status, reply] = load(path);
  ASSERT_EQ(status, 200) << reply.dump();
  ASSERT_FALSE(reply.contains("regions"));
  expect_package_keeps_every_sample(reply, path.parent_path());
}

TEST_F(PpfRoute, AnIndexChoosesOneVoiceAndAPackOfOneIsThatVoice) {
  const fs::path path = three();
  fs::create_directories(root_ / "out");
  const auto [status, reply] = load(path, {{"voice_index", 1}, {"output_dir", (root_ / "out").string()}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_FALSE(reply.contains("instruments"));
  EXPECT_EQ(reply["format"], "ppf");
  EXPECT_EQ(reply["ppf_voice_index"], 1);
  expect_melodic(reply["regions"]);
  EXPECT_EQ(keys_of(reply).back(), "map_mode_detection");
  EXPECT_TRUE(reply["map_mode_detection"].contains("drum_score"));
  const std::string samples = reply["extracted_samples_dir"].get<std::string>();
  EXPECT_EQ(samples.rfind(real_text(root_ / "data") + "/", 0), 0u) << samples;
  EXPECT_THAT(log(), HasSubstr("[PPF LOAD] Selected: " + path.string() + " (voice=1)"));
  EXPECT_THAT(log(),
              HasSubstr("[PPF LOAD] OK \xE2\x80\x94 2 regions, instruments=1, voice 1/3 (UNIVERSAL), 2 playable"));
  // The keybank without a sample is a diagnostic, logged after the OK line.
  const std::string text = log();
  const std::size_t ok = text.find("[PPF LOAD] OK");
  const std::size_t diagnostic = text.find("[PPF LOAD] diagnostic: keybank 2: no samples");
  ASSERT_NE(diagnostic, std::string::npos) << text;
  EXPECT_LT(ok, diagnostic);
  EXPECT_THAT(persisted_roots(samples), CoversFolder(samples));
  EXPECT_THAT(persisted_roots(root_ / "out"), CoversFolder(root_ / "out"));
  EXPECT_EQ(served(reply["regions"][0]["absolute_path"].get<std::string>()), 200);

  const fs::path one = pack("One.ppf", {{"Solo", melodic("Solo")}});
  const auto [one_status, solo] = load(one, {{"session_id", "ppf-e2e"}, {"output_dir", (root_ / "out").string()}});
  ASSERT_EQ(one_status, 200) << solo.dump();
  EXPECT_EQ(solo["ppf_voice_index"], 0);
  expect_melodic(solo["regions"]);
}

// Two backends of one account share its data folder, and what a start or an
// exit empties there (the packs' extracted audio, the voices' XML) may be
// the other's: a backend empties them only when nobody else uses them, the
// test program among the users.
TEST_F(PpfRoute, ABackendEmptiesTheVoicePackStoresOnlyWhenNobodyElseUsesThem) {
  const fs::path data = root_ / "data";
  const auto [status, reply] = load(three(), {{"voice_index", 1}});
  ASSERT_EQ(status, 200) << reply.dump();
  const std::string sample = reply["regions"][0]["absolute_path"].get<std::string>();
  struct Store {
    const char* what;
    fs::path entry;
  };
  const Store stores[] = {
      {"extracted audio", reply["extracted_samples_dir"].get<std::string>()},
      {"voice XML", data / "ppf-uvf" / (reply["ppf_uvf_key"].get<std::string>() + ".uvf")},
  };
  const auto expect_stores = [&](bool kept, const std::string& when) {
    for (const Store& store : stores) EXPECT_EQ(fs::exists(store.entry), kept) << store.what << " " << when;
  };
  expect_stores(true, "after the import");

  // A second backend starts and stops beside the first.
  auto second = start_backend(data);
  ASSERT_TRUE(second != nullptr);
  expect_stores(true, "after a second backend started");
  EXPECT_THAT(second->out(), HasSubstr("[PPF] extracted packs kept on start: another process uses "));
  EXPECT_THAT(second->out(), HasSubstr("[PPF] voice-XML cache kept: another process uses "));
  EXPECT_EQ(served(sample), 200);
  second->signal(SIGTERM);
  ASSERT_EQ(second->wait_exit().value_or(-1), 0) << second->out();
  EXPECT_THAT(second->out(), HasSubstr("[PPF] extracted packs kept on exit: another process uses "));
  expect_stores(true, "after the second backend's exit");
  EXPECT_GT(playable_frames(sample), 500) << "the first backend's sample is whole";

  // The last one out empties them.
  backend_->signal(SIGTERM);
  ASSERT_EQ(backend_->wait_exit().value_or(-1), 0) << backend_->out();
  expect_stores(false, "after the first backend's exit");
  EXPECT_THAT(backend_->out(), HasSubstr("[PPF] purged 1 extracted pack(s) on exit"));

  // Left by a backend that was killed: the next start that finds nobody
  // else removes them.
  write(data / "materialized-audio" / "PPF" / "left" / "take.wav", "x");
  write(stores[1].entry, "<voice/>");
  backend_ = start_backend(data);
  ASSERT_TRUE(backend_ != nullptr);
  EXPECT_THAT(log(), HasSubstr("[PPF] purged 1 extracted pack(s) on start"));
  EXPECT_FALSE(fs::exists(data / "materialized-audio" / "PPF"));
  EXPECT_FALSE(fs::exists(data / "ppf-uvf"));

  // A backend that extracted nothing is a user too: a project it opened
  // may play what another one extracted.
  auto reader = start_backend(data);
  ASSERT_TRUE(reader != nullptr);
  write(data / "materialized-audio" / "PPF" / "opened" / "take.wav", "x");
  backend_->signal(SIGTERM);
  ASSERT_EQ(backend_->wait_exit().value_or(-1), 0) << backend_->out();
  EXPECT_THAT(backend_->out(), HasSubstr("[PPF] extracted packs kept on exit: another process uses "));
  EXPECT_TRUE(fs::exists(data / "materialized-audio" / "PPF" / "opened" / "take.wav"));
  reader->signal(SIGTERM);
  ASSERT_EQ(reader->wait_exit().value_or(-1), 0) << reader->out();
  EXPECT_THAT(reader->out(), HasSubstr("[PPF] purged 1 extracted pack(s) on exit"));

  // A program that extracted audio into the store is a user as well.
  const std::string mine = qm::runtime::get_materialized_audio_dir(
      "PPF", std::string(64, 'e') + "-m1", qm::runtime::EnvMap{{"QUILLMERE_USER_DATA", data.string()}});
  backend_ = start_backend(data);
  ASSERT_TRUE(backend_ != nullptr);
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_THAT(log(), HasSubstr("[PPF] extracted packs kept on start: another process uses "));
}

TEST_F(PpfRoute, RefusalsCarryTheRoutesAndTheReadersTexts) {
  const fs::path gone = work() / "Gone.ppf";
  EXPECT_EQ(load(gone), std::make_pair(404, Json{{"detail", "PPF file not found: " + gone.string()}}));
  EXPECT_EQ(post("/api/ppf/load", {{"ppf_path", ""}}), std::make_pair(404, Json{{"detail", "PPF file not found: "}}));
  EXPECT_EQ(load(gone, {{"voice_index", "first"}}).first, 422);

  const Json out{{"output_dir", (root_ / "out").string()}};
  const fs::path path = three();
  for (const int index : {3, -1}) {
    Json body = out;
    body["voice_index"] = index;
    EXPECT_EQ(load(path, body),
              std::make_pair(422, Json{{"detail", "voice index " + std::to_string(index) +
                                                      " out of range \xE2\x80\x94 pack holds 3 voice(s)"}}));
  }
  // Not a pack: the reader's text, with or without an index.
  write(work() / "Bad" / "Noise.ppf", std::string(64, 'n'));
  const auto [noise_status, noise] = load(work() / "Bad" / "Noise.ppf", out);
  EXPECT_EQ(noise_status, 422);
  Json indexed = out;
  indexed["voice_index"] = 0;
  EXPECT_EQ(load(work() / "Bad" / "Noise.ppf", indexed), std::make_pair(noise_status, noise));
  EXPECT_THAT(noise["detail"].get<std::string>(), Not(StartsWith("Failed to parse PPF file")));
  fs::create_directories(work() / "Bad" / "Folder.ppf");
  const auto [folder_status, folder] = load(work() / "Bad" / "Folder.ppf", out);
  EXPECT_EQ(folder_status, 400);  // the file chosen, not a fault of ours
  EXPECT_THAT(folder["detail"].get<std::string>(), StartsWith("Failed to parse PPF file: "));
  // A refused import lends its folder no root.
  EXPECT_THAT(persisted_roots(work() / "Bad"), Not(CoversFolder(work() / "Bad")));
}

}  // namespace
}  // namespace qm::api::format_import
