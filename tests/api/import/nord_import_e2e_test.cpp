// Nord Sample Editor projects written by our own writer, imported over HTTP
// on the running backend, also through the project loader's ".nsmpproj"
// branch; samples named outside the project are read only inside the
// allowed roots.
#include <algorithm>

#include "common/files.hpp"
#include "format_import_support.hpp"
#include "formats/nord/nsmpproj_export.hpp"

namespace qm::api::format_import {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class NordImport : public FormatImport {
 protected:
  // A project of five zones in `folder`; the path of the project file.
  fs::path project(const fs::path& folder, const std::string& name = "My Kit") {
    Json regions = Json::array();
    for (const auto& [root, low, high] : zones_) {
      const fs::path wav = root_ / "sources" / ("tone" + std::to_string(root) + ".wav");
      sine_wav(wav, 440.0 * std::pow(2.0, (root - 69) / 12.0));
      regions.push_back({{"absolute_path", wav.string()},
                         {"sample", wav.filename().string()},
                         {"lokey", low},
                         {"hikey", high},
                         {"pitch_keycenter", root}});
    }
    const Json report = formats::nord::write_nsmpproj(regions, folder.string(), name);
    return report["project_path"].get<std::string>();
  }
  std::pair<int, Json> load(const fs::path& path) {
    return post("/api/nsmpproj/load", {{"nsmpproj_path", path.string()}});
  }
  // The sample files the project's zones play, in zone order.
  std::vector<fs::path> samples_of(const Json& reply) {
    std::vector<fs::path> out;
    for (const Json& region : reply["regions"]) out.push_back(region["absolute_path"].get<std::string>());
    return out;
  }

  std::vector<std::tuple<int, int, int>> zones_{{40, 36, 41}, {45, 42, 47}, {50, 48, 53}, {55, 54, 59}, {60, 60, 96}};
};

TEST_F(NordImport, AProjectAnswersTheReadersSixKeysAndItsSamplesAreServed) {
  const fs::path nsmpproj = project(work() / "Nord");
  const auto [status, reply] = load(nsmpproj);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_THAT(keys_of(reply), ElementsAre("project_name", "regions", "zones_total", "zones_resolved", "missing_samples",
                                          "import_report"));
  EXPECT_EQ(reply["project_name"], "My Kit");
  std::vector<std::tuple<int, int, int>> seen;
  for (const Json& region : reply["regions"]) {
    seen.emplace_back(region["pitch_keycenter"].get<int>(), region["lokey"].get<int>(), region["hikey"].get<int>());
    EXPECT_EQ(playable_frames(region["absolute_path"].get<std::string>()), 4410) << region.dump();
    EXPECT_EQ(served(region["absolute_path"].get<std::string>()), 200);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, zones_);
  EXPECT_THAT(log(), HasSubstr("[NSMPPROJ LOAD] Selected: " + nsmpproj.string()));
  EXPECT_THAT(log(), HasSubstr("[NSMPPROJ LOAD] OK \xE2\x80\x94 5/5 regions resolved"));
  EXPECT_THAT(persisted_roots(work() / "Nord"), CoversFolder(work() / "Nord"));

  const auto [opened_status, opened] = open(nsmpproj.string());
  ASSERT_EQ(opened_status, 200) << opened.dump();
  EXPECT_EQ(opened, reply);
}

TEST_F(NordImport, MissingSamplesAreCountedAndAProjectWithoutThemIsRefused) {
  const fs::path nsmpproj = project(work() / "Nord");
  const std::vector<fs::path> samples = samples_of(load(nsmpproj).second);
  ASSERT_EQ(samples.size(), 5u);
  fs::remove(samples[1]);
  fs::remove(samples[3]);
  const auto [status, reply] = load(nsmpproj);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["zones_resolved"], 3);
  EXPECT_EQ(reply["zones_total"], 5);
  EXPECT_EQ(reply["missing_samples"].size(), 2u);
  EXPECT_THAT(log(), HasSubstr("[NSMPPROJ LOAD] OK \xE2\x80\x94 3/5 regions resolved"));

  for (const fs::path& sample : samples) fs::remove(sample);
  EXPECT_EQ(load(nsmpproj),
            std::make_pair(422,
                           Json{{"detail", "'My Kit' produced no playable regions (5 missing sample(s)). Not found: "
                                           "tone40.wav, tone45.wav, tone50.wav, tone55.wav and tone60.wav."}}));
}

TEST_F(NordImport, RefusalsCarryTheRoutesAndTheReadersTexts) {
  EXPECT_EQ(load(""), std::make_pair(404, Json{{"detail", "NSMPPROJ file not found: "}}));
  const fs::path gone = work() / "Gone.nsmpproj";
  EXPECT_EQ(load(gone).second["detail"], "NSMPPROJ file not found: " + gone.string());

  const fs::path empty = work() / "Empty" / "Empty.nsmpproj";
  write(empty, "not a project at all\n");
  EXPECT_EQ(load(empty), std::make_pair(422, Json{{"detail", empty.string() + ": no map_zone entries found"}}));
  EXPECT_EQ(open(empty.string()).second, (Json{{"detail", empty.string() + ": no map_zone entries found"}}));

  fs::create_directories(work() / "Dir" / "Folder.nsmpproj");
  const auto [status, reply] = load(work() / "Dir" / "Folder.nsmpproj");
  EXPECT_EQ(status, 400);  // the file chosen, not a fault of ours
  EXPECT_THAT(reply["detail"].get<std::string>(), HasSubstr("Failed to parse NSMPPROJ file: "));
  // A refused import lends its folder no root.
  EXPECT_THAT(persisted_roots(work() / "Dir"), Not(CoversFolder(work() / "Dir")));
}

TEST_F(NordImport, ASampleNamedOutsideTheProjectIsReadOnlyInsideTheAllowedRoots) {
  const fs::path nsmpproj = project(work() / "Nord");
  const std::vector<fs::path> samples = samples_of(load(nsmpproj).second);
  ASSERT_EQ(samples.size(), 5u);
  // The first zone's sample moves to a folder the backend was never given,
  // and the project names it there by its absolute path.
  const fs::path outside = root_ / "outside" / "moved.wav";
  fs::create_directories(outside.parent_path());
  fs::rename(samples[0], outside);
  std::string text = qm::read_file(nsmpproj);
  const std::string name = samples[0].filename().string();
  ASSERT_NE(text.find(name), std::string::npos);
  text.replace(text.find(name), name.size(), outside.string());
  write(nsmpproj, text);

  const auto [status, reply] = load(nsmpproj);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["zones_resolved"], 4);
  EXPECT_THAT(samples_of(reply), Not(Contains(outside)));

  // Once that folder is allowed (a project of its own opened there), the
  // sample is read where the project names it.
  const fs::path other = project(root_ / "outside", "Other");
  ASSERT_EQ(load(other).first, 200);
  const auto [again_status, again] = load(nsmpproj);
  ASSERT_EQ(again_status, 200) << again.dump();
  EXPECT_EQ(again["zones_resolved"], 5);
  EXPECT_THAT(samples_of(again), Contains(outside));
}

}  // namespace
}  // namespace qm::api::format_import
