// GET /api/export/progress polled while a large export runs in the real
// backend: each export's count climbs region by region under its own label,
// never goes back, and the pass ends inactive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "export-progress-token";
const std::string kBearer = std::string("Bearer ") + kToken;
constexpr int kRegions = 300;

struct Seen {
  std::int64_t current;
  std::int64_t total;
  std::string format;
  std::string label;
};

class ExportProgressPoll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("qm_export_progress_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    const fs::path sources = root_ / "allowed" / "sources";
    fs::create_directories(sources);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "data" / ".allowed_roots.json")
        << "[\"" << fs::canonical(root_ / "allowed").string() << "\"]";
    // One take copied under many names: every region has a file of its own.
    const fs::path first = sources / "take0.wav";
    ASSERT_EQ(
        std::system(
            ("sox -n -r 48000 -b 24 -c 2 '" + first.string() + "' synth 0.5 sine 440 gain -6 >/dev/null 2>&1").c_str()),
        0);
    for (int i = 1; i < kRegions; ++i) fs::copy_file(first, sources / ("take" + std::to_string(i) + ".wav"));
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"TMPDIR", (root_ / "tmp").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override { backend_.reset(); }

  static Json regions() {
    Json out = Json::array();
    for (int i = 0; i < kRegions; ++i) {
      const fs::path wav = root_ / "allowed" / "sources" / ("take" + std::to_string(i) + ".wav");
      out.push_back(Json{{"sample", wav.filename().string()},
                         {"absolute_path", wav.string()},
                         {"pitch_keycenter", 36 + i % 60},
                         {"lokey", 36 + i % 60},
                         {"hikey", 36 + i % 60},
                         {"lovel", 1 + (i / 60) * 25},
                         {"hivel", i / 60 == 4 ? 127 : 25 + (i / 60) * 25}});
    }
    return out;
  }

  // Posts the export and polls the progress until it answers; the
  // snapshots seen while the pass was active.
  std::vector<Seen> poll_during(const std::string& path, const Json& body, int& status, std::string& answer) {
    // The test client fetches a backend's description on its first JSON
    // answer, to hold the answers to it: fetched now, before the export, that
    // takes no time from the polls.
    http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
    std::atomic<bool> done{false};
    std::thread exporter([&] {
      auto r = http_request(backend_->port(), "POST", path,
                            {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                            qm::to_json_text(body, qm::JsonStyle::Http));
      status = r.status;
      answer = r.body.substr(0, 400);
      done = true;
    });
    std::vector<Seen> seen;
    while (!done) {
      auto r = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
      const Json snap = Json::parse(r.body);
      if (snap["active"] == true) {
        seen.push_back({snap["current"].get<std::int64_t>(), snap["total"].get<std::int64_t>(),
                        snap["format"].get<std::string>(), snap["label"].get<std::string>()});
      }
    }
    exporter.join();
    return seen;
  }

  static fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
};

fs::path ExportProgressPoll::root_;

TEST_F(ExportProgressPoll, EveryExportCountsItsRegionsUnderItsLabel) {
  struct Case {
    const char* path;
    const char* format;  // the pass's format, which is also the label shown
    const char* folder;
    Json extra;
    std::int64_t total;  // the pass's steps
  };
  const Case cases[] = {
      // The SoundFont 2 bank counts its write pass and its check too.
      {"/api/project/export-sf2", "SF2", "sf2", Json::object(), 2 * kRegions + 1},
      {"/api/project/export", "SFZ", "sfz", Json{{"format", "sfz"}, {"bit_depth", "24"}}, kRegions},
      {"/api/project/export-wave", "Wave", "wave", Json::object(), kRegions},
      // A drum kit of 60 keys with five velocity layers each.
      {"/api/project/export-sfz-drumkit", "SFZ DRUM KIT", "drumkit", Json{{"strict", false}}, kRegions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path out = root_ / "allowed" / c.folder;
    fs::create_directories(out);
    Json body = c.extra;
    body["project_name"] = "Progress";
    body["output_dir"] = out.string();
    body["regions"] = regions();
    int status = 0;
    std::string answer;
    const std::vector<Seen> seen = poll_during(c.path, body, status, answer);
    ASSERT_EQ(status, 200) << answer;

    ASSERT_FALSE(seen.empty()) << "the pass was never seen active";
    std::set<std::int64_t> between;
    std::int64_t last = 0;
    std::string faults;  // the first snapshot that breaks each rule
    const auto fault = [&](const std::string& rule, const Seen& s) {
      if (faults.find(rule) != std::string::npos) return;
      faults += rule + " (" + std::to_string(s.current) + "/" + std::to_string(s.total) + " " + s.format + " \"" +
                s.label + "\"); ";
    };
    for (const Seen& s : seen) {
      // The whole total from the first poll on: a total that grows mid-run
      // makes the percentage fall back.
      if (s.format != c.format || s.total != c.total) fault("format and total", s);
      if (s.current < last) fault("the count went back", s);
      last = s.current;
      if (s.current > 0 && s.label != c.format) fault("label", s);
      if (s.current > 0 && s.current < s.total) between.insert(s.current);
    }
    EXPECT_EQ(faults, "");
    // A poll every few milliseconds sees the count on its way, not only its
    // two ends.
    EXPECT_GE(between.size(), 3u) << "seen " << seen.size() << " snapshots, last at " << last;
    const Json after =
        Json::parse(http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}}).body);
    EXPECT_EQ(after["active"], false);
    // An export answered 200 leaves a record of all its steps done.
    EXPECT_EQ(after["current"], after["total"]) << after.dump();
    EXPECT_EQ(after["total"], c.total) << after.dump();
  }
}

// A refused export is the record's last job with its answer: refused, its
// status and its reason, and a time that stopped when it did.
TEST_F(ExportProgressPoll, ARefusedExportEndsTheRecordWithItsReason) {
  Json missing = regions()[0];
  missing["absolute_path"] = (root_ / "allowed" / "sources" / "gone.wav").string();
  missing["sample"] = "gone.wav";
  const auto refused = http_request(backend_->port(), "POST", "/api/project/export-sf2",
                                    {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                                    qm::to_json_text(Json{{"project_name", "Refused"},
                                                          {"output_dir", (root_ / "allowed" / "refused").string()},
                                                          {"regions", Json::array({missing})}},
                                                     qm::JsonStyle::Http));
  ASSERT_GE(refused.status, 400) << refused.body;
  ASSERT_LT(refused.status, 500) << refused.body;
  const auto progress = [&] {
    return Json::parse(
        http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}}).body);
  };
  const Json first = progress();
  EXPECT_EQ(first["active"], false);
  EXPECT_EQ(first["format"], "SF2");
  EXPECT_EQ(first["refused"], true);
  EXPECT_EQ(first["status"], refused.status);
  EXPECT_EQ(first["error"], Json::parse(refused.body)["detail"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(progress()["elapsed_seconds"], first["elapsed_seconds"]) << "the time ran on while nothing ran";
}

// Exports of several kinds overlapping (the set writers among them), some
// refused, some cancelled while they run: each removes its own staging
// however it ends, so nothing is left in the temporary folder, in the
// output folders' caches or beside the outputs.
TEST_F(ExportProgressPoll, OverlappingExportsLeaveNoStaging) {
  Json few = regions();
  few.erase(few.begin() + 12, few.end());
  Json kick = few[0];
  kick["lokey"] = kick["hikey"] = kick["pitch_keycenter"] = 36;
  const Json layers = Json::array({Json{{"name", "Kick"}, {"regions", Json::array({kick})}}});
  Json broken = few;
  broken[3]["absolute_path"] = (root_ / "allowed" / "sources" / "missing.wav").string();
  const fs::path out = root_ / "allowed" / "overlap";
  struct Job {
    std::string path;
    Json body;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    jobs.push_back({"/api/project/export-sf2", {{"project_name", "Temp" + n}, {"regions", few}}});
    jobs.push_back({"/api/project/export-sf2",
                    {{"project_name", "Cached" + n}, {"output_dir", (out / ("sf2_" + n)).string()}, {"regions", few}}});
    jobs.push_back({"/api/project/export-sf2", {{"project_name", "Broken" + n}, {"regions", broken}}});
    jobs.push_back({"/api/project/export-kmp",
                    {{"project_name", "Kmp" + n}, {"output_dir", (out / ("kmp_" + n)).string()}, {"regions", few}}});
    jobs.push_back({"/api/project/export-txperf-drumkit",
                    {{"kit_name", "Kit" + n}, {"output_dir", (out / ("tx_" + n)).string()}, {"layers", layers}}});
    jobs.push_back(
        {"/api/project/export-ppf-drumkit",
         {{"project_name", "Drums" + n}, {"output_dir", (out / ("ppf_" + n)).string()}, {"layers", layers}}});
    jobs.push_back(
        {"/api/project/export-medeli-kit",
         {{"project_name", "Medeli" + n}, {"output_dir", (out / ("medeli_" + n)).string()}, {"layers", layers}}});
    jobs.push_back({"/api/project/export-kontakt-v3",
                    {{"project_name", "Nki" + n}, {"output_dir", (out / ("nki_" + n)).string()}, {"regions", few}}});
  }
  std::atomic<int> finished{0};
  std::vector<int> statuses(jobs.size());
  std::vector<std::string> answers(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = http_request(backend_->port(), "POST", jobs[i].path,
                            {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                            qm::to_json_text(jobs[i].body, qm::JsonStyle::Http));
      statuses[i] = r.status;
      answers[i] = r.body.substr(0, 300);
      ++finished;
    });
  }
  // Cancels land on whichever export the progress shows meanwhile.
  int cancels = 0;
  while (finished < static_cast<int>(jobs.size())) {
    if (cancels < 6 &&
        http_request(backend_->port(), "POST", "/api/export/cancel", {{"Authorization", kBearer}}).status == 200)
      ++cancels;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].path + " " + answers[i]);
    EXPECT_LT(statuses[i], 500);
    EXPECT_GE(statuses[i], 200);
  }
  const auto staging_in = [](const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(prefix, 0) == 0) left.push_back(it->path().string());
    }
    return left;
  };
  EXPECT_EQ(staging_in(root_ / "tmp", "quillmere_sf2_export_"), std::vector<std::string>{});
  EXPECT_EQ(staging_in(out, "sf2_export_"), std::vector<std::string>{});
  // Nor a set a writer staged beside its output, nor a file half-written.
  EXPECT_EQ(staging_in(out, ".qm-staged-"), std::vector<std::string>{});
  std::vector<std::string> temporaries;
  std::error_code walk;
  for (fs::recursive_directory_iterator it(out, walk), end; !walk && it != end; it.increment(walk))
    if (it->path().filename().string().find(".tmp-") != std::string::npos) temporaries.push_back(it->path().string());
  EXPECT_EQ(temporaries, std::vector<std::string>{});
  std::error_code ec;
  fs::remove_all(out, ec);
}

}  // namespace
}  // namespace qm::api
