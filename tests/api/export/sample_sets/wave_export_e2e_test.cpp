// POST /api/project/export-wave against the real backend: a WAV export, an
// AIFF export, a refused re-export, a cancel seen through the progress
// routes, and backends killed part-way through an export.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "tests/common/tool_output.hpp"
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

constexpr const char* kToken = "wave-route-token";
const std::string kBearer = std::string("Bearer ") + kToken;

int run(const std::string& command) { return qm::test::tool_status(command); }

class WaveExportE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_wave_route_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    src_ = root_ / "allowed" / "src";
    out_ = root_ / "allowed" / "out";
    fs::create_directories(src_);
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / ".allowed_roots.json")
        << "[\"" << fs::canonical(root_ / "allowed").string() << "\"]";
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  qm::testing::ClientResponse post(const Json& body) {
    return http_request(backend_->port(), "POST", "/api/project/export-wave",
                        {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }
  Json progress() {
    return Json::parse(
        http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}}).body);
  }

  Json region(const std::string& name, int root) {
    return Json{{"sample", name},
                {"absolute_path", (src_ / name).string()},
                {"pitch_keycenter", root},
                {"lokey", root},
                {"hikey", root},
                {"lovel", 0},
                {"hivel", 127},
                {"loop_start", 1000},
                {"loop_end", 5000},
                {"loop_mode", "loop_continuous"}};
  }

  std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void start_backend() {
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }

  std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  fs::path root_, src_, out_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(WaveExportE2e, WavThenAiffThenConflictThenCancel) {
  ASSERT_EQ(run("sox -n -r 44100 -b 24 -c 2 '" + (src_ / "pad.wav").string() + "' synth 0.5 sine 220 gain -6"), 0);
  ASSERT_EQ(run("sox -n -r 48000 -b 16 -c 1 '" + (src_ / "bell.wav").string() + "' synth 0.5 sine 880 gain -6"), 0);
  const Json regions = Json::array({region("pad.wav", 57), region("bell.wav", 81)});
  const Json body = {{"output_dir", out_.string()}, {"regions", regions}, {"project_name", "Set"}};

  auto wav = post(body);
  ASSERT_EQ(wav.status, 200) << wav.body;
  const Json reply = Json::parse(wav.body);
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["file_count"], 2);
  std::ifstream manifest_file(reply["manifest_path"].get<std::string>());
  const Json manifest = Json::parse(manifest_file);
  ASSERT_EQ(manifest["files"].size(), 2u);
  for (const Json& entry : manifest["files"]) {
    EXPECT_TRUE(fs::is_regular_file(out_ / entry["file"].get<std::string>())) << entry.dump();
    EXPECT_EQ(entry["loop_start"], 1000);
  }

  Json aiff_body = body;
  aiff_body["audio_format"] = "aif";
  auto aiff = post(aiff_body);
  ASSERT_EQ(aiff.status, 200) << aiff.body;
  EXPECT_EQ(count_files(out_), 5u) << "two WAV, two AIFF and the manifest";

  auto again = post(body);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Json::parse(again.body)["detail"]["code"], "file_exists");

  // A long export into a fresh folder, cancelled part-way.
  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back(region(i % 2 == 0 ? "pad.wav" : "bell.wav", 40 + i % 60));
  const fs::path long_out = root_ / "allowed" / "long";
  fs::create_directories(long_out);
  std::ofstream(long_out / "earlier.wav") << "kept";
  qm::testing::ClientResponse answer;
  std::thread exporter([&] { answer = post(Json{{"output_dir", long_out.string()}, {"regions", many}}); });
  bool cancelled = false;
  for (int tries = 0; tries < 4000 && !cancelled; ++tries) {
    const Json snap = progress();
    if (snap["active"] == true && snap["format"] == "Wave" && snap["current"].get<int>() >= 3) {
      auto c = http_request(backend_->port(), "POST", "/api/export/cancel", {{"Authorization", kBearer}});
      cancelled = c.body == R"({"accepted":true})";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  exporter.join();
  ASSERT_TRUE(cancelled) << "the export ended before it could be cancelled";
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["status"], "cancelled");
  EXPECT_EQ(count_files(long_out), 1u) << "only the earlier file stays";
  EXPECT_FALSE(fs::exists(long_out / "export_manifest.json"));
  EXPECT_EQ(progress()["active"], false);
}

// Kill rounds: a backend killed at different points of a long export leaves
// no file of it under a final name, and the next export of the same set into
// the folder, by a new backend, is not refused for what the killed ones left:
// it publishes the whole set beside what was there before, and nothing else.
TEST_F(WaveExportE2e, AKilledExportLeavesNoHalfSetAndTheRetryIsNotRefused) {
  ASSERT_EQ(run("sox -n -r 44100 -b 24 -c 2 '" + (src_ / "pad.wav").string() + "' synth 0.5 sine 220 gain -6"), 0);
  ASSERT_EQ(run("sox -n -r 48000 -b 16 -c 1 '" + (src_ / "bell.wav").string() + "' synth 0.5 sine 880 gain -6"), 0);
  Json many = Json::array();
  for (int i = 0; i < 400; ++i) many.push_back(region(i % 2 == 0 ? "pad.wav" : "bell.wav", 30 + i % 70));
  const fs::path out = root_ / "allowed" / "killed";
  fs::create_directories(out);
  std::ofstream(out / "earlier.wav") << "kept";
  const Json body = {{"output_dir", out.string()}, {"regions", many}, {"project_name", "Set"}};
  for (const int kill_at : {3, 40, 120}) {
    std::thread exporter([&] {
      try {
        post(body);
      } catch (const std::exception&) {
        // The connection ends with the killed backend.
      }
    });
    bool killed = false;
    for (int tries = 0; tries < 8000 && !killed; ++tries) {
      try {
        const Json snap = progress();
        if (snap["active"] == true && snap["format"] == "Wave" && snap["current"].get<int>() >= kill_at) {
          backend_->signal(SIGKILL);
          killed = true;
        }
      } catch (const std::exception&) {
      }
      if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    exporter.join();
    ASSERT_TRUE(killed) << "the export ended before it could be killed at " << kill_at;
    backend_->wait_exit();
    std::vector<std::string> final_names;
    for (const std::string& name : listing(out))
      if (name[0] != '.') final_names.push_back(name);
    EXPECT_EQ(final_names, std::vector<std::string>{"earlier.wav"}) << "killed at " << kill_at;
    start_backend();
  }
  auto retry = post(body);
  ASSERT_EQ(retry.status, 200) << retry.body;
  const Json reply = Json::parse(retry.body);
  EXPECT_EQ(reply["file_count"], 400);
  std::ifstream manifest_file(out / "export_manifest.json");
  const Json manifest = Json::parse(manifest_file);
  std::vector<std::string> expected = {"earlier.wav", "export_manifest.json"};
  for (const Json& entry : manifest["files"]) expected.push_back(entry["file"].get<std::string>());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(out), expected) << "the set and what was there before, nothing staged";
}

}  // namespace
}  // namespace qm::api
