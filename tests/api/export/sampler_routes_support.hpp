#pragma once
// The real backend for the export routes' end-to-end tests:
// a private data folder whose allowed root holds sox-made samples and the
// export folder, a temporary folder of its own to look for leftovers in,
// and the helpers that drive and read back an export.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/common/child_progress.hpp"
#include "tests/common/tool_output.hpp"
#include "tests/common/ended_runs.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api::sampler_routes {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

inline constexpr const char* kToken = "sampler-routes-token";
inline const std::string kBearer = std::string("Bearer ") + kToken;

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

inline int run(const std::string& command) { return qm::test::tool_status(command); }

// What the tool printed, both streams; see qm::test::tool_output (a tool
// that fails fails the test unless the caller takes its exit status).
inline std::string capture(const std::string& command, int* status = nullptr) {
  if (status == nullptr) return qm::test::tool_output(command);
  int rc = 0;
  std::string out = qm::test::tool_output(command, &rc);
  *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The interleaved 16-bit frames of a sample file, with its channel count first.
inline std::vector<int> pcm(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<int> out(static_cast<std::size_t>(info.frames * info.channels) + 1);
  out[0] = info.channels;
  sf_readf_int(f, out.data() + 1, info.frames);
  sf_close(f);
  return out;
}

inline std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

// (lokey, hikey, pitch_keycenter) of each region, in order.
inline std::vector<std::tuple<int, int, int>> key_map(const Json& regions) {
  std::vector<std::tuple<int, int, int>> out;
  for (const Json& r : regions) {
    out.emplace_back(r["lokey"].get<int>(), r["hikey"].get<int>(), r["pitch_keycenter"].get<int>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The backend and folders every export route test starts from, in a scratch
// folder "<temp>/<prefix><pid>_<test>": the sources a suite makes in
// make_sources() lie under the allowed root beside the export folder.
class ExportBackend : public ::testing::Test {
 protected:
  explicit ExportBackend(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    qm::test::sweep_ended_runs(prefix_);
    root_ = fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    allowed_ = root_ / "allowed";
    src_ = allowed_ / "src";
    out_ = allowed_ / "out";
    tmp_ = root_ / "tmp";
    for (const fs::path& d : {src_, root_ / "outside", root_ / "data", tmp_}) fs::create_directories(d);
    std::ofstream(root_ / "data" / ".allowed_roots.json") << "[\"" << fs::canonical(allowed_).string() << "\"]";
    make_sources();
    env_ = {
        {"QM_INTERNAL_TOKEN", kToken}, {"QUILLMERE_USER_DATA", (root_ / "data").string()}, {"TMPDIR", tmp_.string()}};
    env_.insert(extra_env_.begin(), extra_env_.end());
    restart();
  }
  // A backend of its own on the test's folders: at the start, and again
  // after a kill.
  void restart() {
    backend_ = std::make_unique<BackendProcess>(env_, free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  // The samples in src_ the suite's tests export, made before the backend starts.
  virtual void make_sources() = 0;
  // More of the backend's environment, set before SetUp.
  std::map<std::string, std::string> extra_env_;

  qm::testing::ClientResponse post(const std::string& route, const Json& body) {
    return http_request(backend_->port(), "POST", "/api/project/" + route,
                        {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }

  Json post_ok(const std::string& route, const Json& body) {
    auto answer = post(route, body);
    EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
    return answer.status == 200 ? Json::parse(answer.body) : Json::object();
  }

  // Posts the export on a thread of its own and asks to cancel it once the
  // progress has gone `regions_in` regions in; false when no cancel was
  // accepted before the export ended.
  bool post_and_cancel(const std::string& route, const Json& body, qm::testing::ClientResponse& answer,
                       int regions_in = 2) {
    std::thread exporter([&] { answer = post(route, body); });
    bool cancelled = false;
    for (int tries = 0; tries < 4000 && !cancelled; ++tries) {
      auto progress = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
      const Json snap = Json::parse(progress.body);
      if (snap["active"] == true && snap["current"].get<int>() >= regions_in) {
        auto c = http_request(backend_->port(), "POST", "/api/export/cancel", {{"Authorization", kBearer}});
        cancelled = c.body == R"({"accepted":true})";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exporter.join();
    return cancelled;
  }

  // Posts the export on a thread of its own and kills the backend (-9) once
  // `caught` holds; false when the export ended first. The backend is held
  // stopped while `caught` looks and let run `step` at a time in between: a
  // look (a walk of the set's folder) may take longer on a busy machine than
  // what is left of the export, which then ran to its end unseen.
  bool post_and_kill(const std::string& route, const Json& body, const std::function<bool()>& caught,
                     std::chrono::microseconds step = std::chrono::milliseconds(1)) {
    std::atomic<bool> ended{false};
    std::thread exporter([&] {
      try {
        post(route, body);
      } catch (const std::exception&) {
        // The connection ends with the backend.
      }
      ended = true;
    });
    const pid_t pid = backend_->pid();
    // The export goes on as long as the backend works in its steps.
    qm::testtools::ChildProgress progress(pid, std::chrono::seconds(30));
    bool seen = false;
    while (!ended && progress.worth_waiting()) {
      ::kill(pid, SIGSTOP);
      while (!backend_stopped() && !backend_->ended() && progress.worth_waiting()) std::this_thread::yield();
      seen = caught();
      if (seen || ended) break;
      ::kill(pid, SIGCONT);
      std::this_thread::sleep_for(step);
    }
    backend_->signal(SIGKILL);
    exporter.join();
    (void)backend_->wait_exit();
    return seen;
  }

  // Whether every thread of the backend is stopped (SIGSTOP is delivered to
  // each in its own time).
  bool backend_stopped() const {
    const fs::path tasks = fs::path("/proc") / std::to_string(backend_->pid()) / "task";
    bool any = false;
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      const std::vector<std::string> fields =
          qm::testtools::child_progress_detail::stat_fields((it->path() / "stat").string());
      if (fields.empty() || fields[0] == "Z" || fields[0] == "X") continue;  // a thread that ended
      if (fields[0] != "T" && fields[0] != "t") return false;
      any = true;
    }
    return any;
  }

  // Whether some regular file below `folder` has a name `matches` takes;
  // folders that come and go meanwhile are passed over.
  static bool file_below(const fs::path& folder, const std::function<bool(const fs::path&)>& matches) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (matches(it->path()) && it->is_regular_file(ec)) return true;
    }
    return false;
  }

  bool progress_active() const {
    auto after = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
    return Json::parse(after.body)["active"] == true;
  }

  std::string prefix_;
  std::map<std::string, std::string> env_;
  fs::path root_, allowed_, src_, out_, tmp_;
  std::unique_ptr<BackendProcess> backend_;
};

class SamplerExportRoutes : public ExportBackend {
 protected:
  SamplerExportRoutes() : ExportBackend("qm_sampler_routes_") {}

  void make_sources() override {
    sox("a3.wav", "-c 1", "synth 1 sine 220 gain -6");
    sox("c4.wav", "-c 2", "synth 1 sine 261.63 gain -6");
    sox("e5.wav", "-c 1", "synth 1 sine 659.26 gain -6");
  }

  void sox(const std::string& name, const std::string& channels, const std::string& effect) {
    ASSERT_EQ(run("sox -n -r 44100 -b 16 " + channels + " " + q(src_ / name) + " " + effect), 0) << name;
  }

  Json region(const std::string& name, int root, int lo, int hi) const {
    return Json{{"absolute_path", (src_ / name).string()},
                {"sample", name},
                {"pitch_keycenter", root},
                {"lokey", lo},
                {"hikey", hi},
                {"lovel", 0},
                {"hivel", 127}};
  }

  // Three regions: mono, stereo, and a looped one with a crossfade to bake.
  Json instrument() const {
    Json looped = region("e5.wav", 76, 72, 84);
    looped["loop_mode"] = "loop_continuous";
    looped["loop_start"] = 4000;
    looped["loop_end"] = 40000;
    looped["loop_crossfade_ms"] = 20;
    return Json::array({region("a3.wav", 57, 36, 59), region("c4.wav", 60, 60, 71), looped});
  }

  // Enough stereo regions with a crossfade to bake each that an export runs
  // long enough to be cancelled midway.
  Json many_looped_regions() {
    Json regions = Json::array();
    for (int i = 0; i < 200; ++i) {
      const std::string name = "loop" + std::to_string(i) + ".wav";
      sox(name, "-c 2", "synth 1 sine " + std::to_string(200 + i) + " gain -6");
      Json r = region(name, 60, i % 128, i % 128);
      r["loop_mode"] = "loop_continuous";
      r["loop_start"] = 4000;
      r["loop_end"] = 40000;
      r["loop_crossfade_ms"] = 50;
      regions.push_back(r);
    }
    return regions;
  }

  // Temporary folders the backend left in its temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().rfind("quillmere_", 0) == 0) names.push_back(e.path().filename().string());
    }
    return names;
  }
};

}  // namespace qm::api::sampler_routes
