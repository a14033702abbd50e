// EXS24 instruments written by our own exporter, imported over HTTP on the
// running backend: by path with search roots, by upload into the private
// folder of their content, and through the project loader's ".exs" branch.
#include <algorithm>

#include "common/files.hpp"
#include "format_import_support.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/exs24/exs24_importer.hpp"

namespace qm::api::format_import {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class Exs24Import : public FormatImport {
 protected:
  // An instrument of three zones (C3, E3, G3 with their key ranges) in
  // `folder`, its samples copied by the exporter into folder/Samples.
  fs::path instrument(const fs::path& folder, const std::string& name = "Piano") {
    const fs::path sources = root_ / "sources" / name;
    Json regions = Json::array();
    for (const auto& [root, low, high] : zones_) {
      const fs::path wav = sources / ("tone" + std::to_string(root) + ".wav");
      sine_wav(wav, 440.0 * std::pow(2.0, (root - 69) / 12.0));
      regions.push_back({{"absolute_path", wav.string()}, {"lokey", low}, {"hikey", high}, {"pitch_keycenter", root}});
    }
    const fs::path exs = folder / (name + ".exs");
    fs::create_directories(folder);
    formats::exs24::export_exs24(regions, exs.string());
    fs::remove_all(sources);  // the instrument plays from its own Samples folder
    return exs;
  }
  std::pair<int, Json> load(const Json& body) { return post("/api/exs24/load", body); }

  void expect_zones(const Json& reply) {
    ASSERT_EQ(reply["regions"].size(), zones_.size()) << reply.dump();
    std::vector<std::tuple<int, int, int>> seen;
    for (const Json& region : reply["regions"]) {
      seen.emplace_back(region["pitch_keycenter"].get<int>(), region["lokey"].get<int>(), region["hikey"].get<int>());
      EXPECT_EQ(playable_frames(region["absolute_path"].get<std::string>()), 4410) << region.dump();
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, zones_);
  }

  std::vector<std::tuple<int, int, int>> zones_{{48, 0, 50}, {52, 51, 54}, {55, 55, 127}};
};

TEST_F(Exs24Import, ByPathAnswersTheReadersRecordAndAllowsTheFoldersOfItsSamples) {
  const fs::path exs = instrument(work() / "K");
  const auto [status, reply] = load({{"exs_path", exs.string()}});
  ASSERT_EQ(status, 200) << reply.dump();
  expect_zones(reply);
  // Key for key the reader's own record, its map-mode detection included.
  const Json direct = formats::exs24::read_exs24(exs.string());
  EXPECT_EQ(keys_of(reply), keys_of(direct));
  EXPECT_EQ(reply["regions"], direct["regions"]);
  EXPECT_EQ(reply["map_mode_detection"], direct["map_mode_detection"]);
  EXPECT_FALSE(reply.contains("status"));
  EXPECT_THAT(log(), HasSubstr("[EXS24 LOAD] Selected: " + exs.string()));
  EXPECT_THAT(persisted_roots(work() / "K"), CoversFolder(work() / "K"));
  EXPECT_EQ(served(reply["regions"][0]["absolute_path"].get<std::string>()), 200);

  // The project loader opens the instrument through the same step.
  const auto [opened_status, opened] = open(exs.string());
  ASSERT_EQ(opened_status, 200) << opened.dump();
  EXPECT_EQ(keys_of(opened), keys_of(reply));
  EXPECT_EQ(opened["regions"], reply["regions"]);
}

TEST_F(Exs24Import, SearchRootsAreRegisteredOnlyWhenTheyNameAFolderAndNeverTooBroad) {
  const fs::path exs = instrument(work() / "K");
  fs::rename(work() / "K" / "Samples", work() / "Elsewhere");
  fs::create_directories(work() / "K" / "Extra");
  const Json roots = Json::array({"Extra", "/no/such/folder", "/", ".", (work() / "Elsewhere").string()});
  const auto [status, reply] = load({{"exs_path", exs.string()}, {"search_roots", roots}, {"map_mode", "instrument"}});
  ASSERT_EQ(status, 200) << reply.dump();
  expect_zones(reply);
  for (const Json& region : reply["regions"])
    EXPECT_THAT(region["absolute_path"].get<std::string>(), HasSubstr("/Elsewhere/"));
  const std::vector<std::string> persisted = persisted_roots(work() / "Elsewhere");
  EXPECT_THAT(persisted, CoversFolder(work() / "K"));
  EXPECT_THAT(persisted, CoversFolder(work() / "K" / "Extra"));
  EXPECT_THAT(persisted, CoversFolder(work() / "Elsewhere"));
  EXPECT_THAT(persisted, Not(Contains("/")));
  EXPECT_THAT(persisted, Not(Contains("/no/such/folder")));
}

// A relative name would be taken inside the backend's working folder: it is
// refused as a form, and neither that folder nor one below it is allowed.
TEST_F(Exs24Import, AnInstrumentNamedByARelativePathNeverAllowsTheWorkingFolder) {
  instrument(backend_cwd());
  const auto [status, reply] = load({{"exs_path", "Piano.exs"}, {"search_roots", Json::array({".", "Samples"})}});
  ASSERT_EQ(status, 400) << reply.dump();
  EXPECT_THAT(reply["detail"].get<std::string>(), HasSubstr("named by their full path")) << reply.dump();
  const std::vector<std::string> persisted = persisted_roots(backend_cwd() / "Samples");
  EXPECT_THAT(persisted, Not(CoversFolder(backend_cwd() / "Samples")));
  EXPECT_THAT(persisted, Not(CoversFolder(backend_cwd())));
}

TEST_F(Exs24Import, RefusalsCarryTheRoutesAndTheReadersTexts) {
  const fs::path missing = work() / "Gone" / "Gone.exs";
  EXPECT_EQ(load({{"exs_path", missing.string()}}),
            std::make_pair(404, Json{{"detail", "EXS24 file not found: " + missing.string()}}));
  EXPECT_EQ(load({{"exs_path", ""}}).second["detail"], "EXS24 file not found: ");
  EXPECT_THAT(persisted_roots(), Not(CoversFolder(work() / "Gone")));

  write(work() / "Bad" / "Noise.exs", std::string(200, '\x5a'));
  EXPECT_EQ(load({{"exs_path", (work() / "Bad" / "Noise.exs").string()}}),
            std::make_pair(422, Json{{"detail", "The file could not be parsed as an EXS24 instrument."}}));
  write(work() / "Bad" / "Piano.txt", "not an instrument");
  EXPECT_EQ(load({{"exs_path", (work() / "Bad" / "Piano.txt").string()}}),
            std::make_pair(422, Json{{"detail", "Unsupported file extension; expected '.exs'."}}));
  fs::create_directories(work() / "Bad" / "Folder.exs");
  EXPECT_EQ(load({{"exs_path", (work() / "Bad" / "Folder.exs").string()}}),
            std::make_pair(422, Json{{"detail", "The EXS path is not a regular file."}}));

  // Every sample gone: the report's counts and the files looked for.
  const fs::path exs = instrument(work() / "Empty");
  fs::remove_all(work() / "Empty" / "Samples");
  const auto [status, reply] = load({{"exs_path", exs.string()}});
  EXPECT_EQ(status, 422);
  const std::string samples = (work() / "Empty" / "Samples").string();
  // The counts are the reader's; read here they would also search this
  // process's own folders, where other tests may leave samples of the same
  // names, so they are spelt out.
  EXPECT_EQ(reply["detail"], "EXS24 loaded but no playable zones were found. Zones: 3, skipped: 3, samples missing: 3, "
                             "ambiguous: 0. Not found: " +
                                 samples + "/tone48.wav, " + samples + "/tone52.wav and " + samples + "/tone55.wav.");
  // A refused import lends its folder no root.
  EXPECT_THAT(persisted_roots(work() / "Empty"), Not(CoversFolder(work() / "Empty")));
}

// The file is judged before any search folder is looked at, and a load
// takes a bounded number of them: thousands of deep folders with a wrong
// file are refused by the file alone, and by their number with a sound one,
// neither lending a folder a root.
TEST_F(Exs24Import, SearchFoldersComeAfterTheFileAndAreBounded) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "/level" + std::to_string(i);
  Json many = Json::array();
  for (int i = 0; i < 4000; ++i) many.push_back((work() / ("Root" + std::to_string(i))).string() + deep);
  write(work() / "Bad" / "Piano.txt", "not an instrument");
  EXPECT_EQ(load({{"exs_path", (work() / "Bad" / "Piano.txt").string()}, {"search_roots", many}}),
            std::make_pair(422, Json{{"detail", "Unsupported file extension; expected '.exs'."}}));

  const fs::path exs = instrument(work() / "K");
  Json over = Json::array();
  for (std::size_t i = 0; i <= 256; ++i) over.push_back((work() / "K" / ("Extra" + std::to_string(i))).string());
  EXPECT_EQ(load({{"exs_path", exs.string()}, {"search_roots", over}}),
            std::make_pair(422, Json{{"detail", "An EXS24 load takes at most 256 search folders; 257 were given."}}));
  over.erase(over.size() - 1);
  EXPECT_EQ(load({{"exs_path", exs.string()}, {"search_roots", over}}).first, 200);
  EXPECT_THAT(persisted_roots(work() / "Root0"), Not(CoversFolder(work() / "Root0")));
}

TEST_F(Exs24Import, UploadsAreKeptUnderTheirCleanedNameInThePrivateFolderOfTheirContent) {
  const fs::path exs = instrument(work() / "K");
  const std::string bytes = qm::read_file(exs);
  struct Case {
    std::optional<std::string> header;
    std::string logged, stored;
  };
  const std::vector<Case> cases{{std::nullopt, "instrument.exs", "instrument.exs"},
                                {"%2FKits%2FMy%20Piano.exs", "/Kits/My Piano.exs", "My Piano.exs"},
                                {"!!!.exs", "!!!.exs", "___.exs"},
                                {"%20%20%20.exs", "   .exs", "instrument.exs"},
                                {"..%2F..%2Fescape.exs", "../../escape.exs", "escape.exs"}};
  std::optional<fs::path> folder;
  for (const Case& c : cases) {
    const auto [status, reply] = upload("/api/exs24/load-upload", bytes, c.header);
    ASSERT_EQ(status, 200) << c.logged << " " << reply.dump();
    expect_zones(reply);
    const fs::path stored = reply["exs_path"].get<std::string>();
    EXPECT_EQ(stored.filename(), c.stored);
    if (folder) {
      EXPECT_EQ(stored.parent_path(), *folder) << "identical bytes share one private folder";
    }
    folder = stored.parent_path();
    EXPECT_EQ(qm::read_file(stored), bytes);
    EXPECT_THAT(log(), HasSubstr("[EXS24 LOAD-UPLOAD] " + c.logged + " -> " + stored.string()));
    EXPECT_EQ(reply["import_report"]["search_roots"][0], real_text(*folder));
  }
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), root_ / "data" / "materialized-audio" / "EXS24");
  EXPECT_THAT(persisted_roots(*folder), CoversFolder(*folder));
  EXPECT_THAT(staged_files(), ::testing::IsEmpty());

  const auto [empty_status, empty] = upload("/api/exs24/load-upload", "", "Empty.exs");
  EXPECT_EQ(empty_status, 400);
  EXPECT_EQ(empty["detail"], "No EXS24 data received \xE2\x80\x94 the file was empty or the upload was interrupted.");
  // Bytes that are no instrument are kept, refused with the reader's text.
  const auto [bad_status, bad] = upload("/api/exs24/load-upload", std::string(300, '\x01'), "Noise.exs");
  EXPECT_EQ(bad_status, 422);
  EXPECT_EQ(bad["detail"], "The file could not be parsed as an EXS24 instrument.");
  EXPECT_THAT(staged_files(), ::testing::IsEmpty());
}

TEST_F(Exs24Import, AnUploadWhosePrivateFolderCannotBePreparedLeavesNoStagedFile) {
  // A file where the private store's folder belongs.
  write(root_ / "data" / "materialized-audio", "in the way");
  const auto [status, reply] = upload("/api/exs24/load-upload", std::string(64, 'x'), "Piano.exs");
  EXPECT_EQ(status, 500);
  EXPECT_THAT(reply["detail"].get<std::string>(), HasSubstr("Cannot prepare private storage for the imported audio: "));
  EXPECT_THAT(staged_files(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qm::api::format_import
