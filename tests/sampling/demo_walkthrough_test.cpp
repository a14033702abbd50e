// scripts/demo.sh from start to end, as a user runs it: the test synth is
// sampled over the real HTTP API, exported as a SoundFont 2 bank, read back,
// and a phrase rendered from the bank. The bank must hold the instrument's
// regions and play the phrase at its pitches; a run stopped halfway must take
// its backend and workers with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>
#include <set>
#include <tuple>

#include "common/json_text.hpp"
#include "../app/http_backend_process.hpp"
#include "plugin_scratch.hpp"
#include "model/audio_io.hpp"
#include "sampling/pitch_detect.hpp"

extern char** environ;

namespace qm::sampling {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kDemo = fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "scripts" / "demo.sh";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json read_json(const fs::path& p) { return parse_json(read_all(p)); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The demo as a child process with its own temporary folder, so that what it
// leaves behind (and the processes it starts) can be found by that folder.
// Where the demo puts its copy of the test synth: outside the temporary
// folders, also when the checkout itself lies under /tmp.
fs::path plugins_dir() {
  return qm::testing::plugin_scratch_base() / ("qm_demo_plugins_" + std::to_string(::getpid()));
}

class DemoRun {
 public:
  DemoRun(const fs::path& tmp, const fs::path& out, const fs::path& build = QM_TEST_BUILD_DIR) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("QM_", 0) == 0 || kv.rfind("QUILLMERE_", 0) == 0 || kv.rfind("TMPDIR=", 0) == 0) continue;
      vars.push_back(kv);
    }
    vars.push_back("TMPDIR=" + tmp.string());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"/bin/bash", kDemo.string(), "--quiet", "--build-dir", build.string(),
                                  "--out", out.string(), "--plugins-dir", plugins_dir().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    log_ = tmp / "demo.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DemoRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait(20s) == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  // The exit status, or -1 when it had not ended within `limit`.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string log() const { return read_all(log_); }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// Processes whose environment names `folder`: the demo's backend and its
// workers all inherit the demo's TMPDIR.
std::vector<int> processes_naming(const fs::path& folder) {
  std::vector<int> pids;
  const std::string needle = "TMPDIR=" + folder.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(needle + std::string(1, '\0')) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<fs::path> data_folders(const fs::path& tmp) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().rfind("quillmere-demo-data.", 0) == 0) found.push_back(e.path());
  }
  return found;
}

// What a region must keep through the bank: where it plays and from which
// root, and its loop when it has one.
using RegionKey = std::tuple<int, int, int, int, int, std::int64_t, std::int64_t>;

std::int64_t number_or(const Json& r, const char* key, std::int64_t fallback) {
  const auto it = r.find(key);
  if (it == r.end() || !it->is_number()) return fallback;
  return static_cast<std::int64_t>(std::llround(it->get<double>()));
}

std::vector<RegionKey> region_keys(const Json& regions) {
  std::vector<RegionKey> keys;
  for (const Json& r : regions) {
    keys.emplace_back(number_or(r, "lokey", -1), number_or(r, "hikey", -1), number_or(r, "lovel", 0),
                      number_or(r, "hivel", 127), number_or(r, "pitch_keycenter", -1), number_or(r, "loop_start", -1),
                      number_or(r, "loop_end", -1));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

class DemoWalkthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_JACK();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    scratch_ = fs::temp_directory_path() / ("qm_demo_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(scratch_);
    fs::create_directories(tmp());
  }
  void TearDown() override {
    if (scratch_.empty()) return;
    std::error_code gone;
    fs::remove_all(plugins_dir(), gone);
    // Whatever a failed run left running goes with the test.
    for (int pid : processes_naming(tmp())) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  fs::path tmp() const { return scratch_ / "tmp"; }
  fs::path out() const { return scratch_ / "out"; }

  fs::path scratch_;
};

TEST_F(DemoWalkthrough, SampledBankReadsBackAndPlaysThePhrase) {
  DemoRun demo(tmp(), out());
  const int rc = demo.wait(180s);
  ASSERT_EQ(rc, 0) << demo.log();

  const Json sampled = read_json(out() / "sampled.json");
  const Json imported = read_json(out() / "imported.json");
  // The bank holds what note-on plays; release takes have no place in it.
  Json played = Json::array();
  for (const Json& r : sampled["regions"]) {
    if (r.value("trigger", Json()) != "release") played.push_back(r);
  }
  ASSERT_EQ(played.size(), 10u) << sampled.dump();
  const auto want = region_keys(played);
  EXPECT_EQ(region_keys(imported["regions"]), want) << imported["regions"].dump();
  // Two velocity layers over each of the five roots, the octaves tiled.
  std::set<int> roots;
  for (const auto& k : want) roots.insert(std::get<4>(k));
  EXPECT_EQ(roots, (std::set<int>{48, 54, 60, 66, 72}));
  for (const Json& r : sampled["regions"]) {
    const fs::path wav = r.value("absolute_path", r.value("path", std::string()));
    EXPECT_TRUE(fs::exists(wav)) << wav;
  }
  EXPECT_TRUE(fs::exists(sampled["sfz_path"].get<std::string>()));

  // Each note of the phrase sounds at its own pitch, transposed notes too.
  std::vector<int> notes;
  {
    std::ifstream in(out() / "phrase-notes.txt");
    for (int n; in >> n;) notes.push_back(n);
  }
  ASSERT_FALSE(notes.empty());
  const auto [audio, rate] = model::load_audio_as_channel_first(out() / "phrase.wav");
  ASSERT_GT(audio.frames(), 0u);
  // Notes start a quarter second in and every three quarters after; the
  // middle of each held half second is read.
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const double onset = 0.25 + 0.75 * static_cast<double>(i);
    const auto from = static_cast<std::size_t>((onset + 0.1) * rate);
    const auto to = static_cast<std::size_t>((onset + 0.4) * rate);
    ASSERT_LE(to, audio.frames()) << "the phrase is too short";
    AudioBuffer<double> slice(1, to - from);
    const auto first = audio.channel(0);
    std::copy(first.begin() + static_cast<std::ptrdiff_t>(from), first.begin() + static_cast<std::ptrdiff_t>(to),
              slice.channel(0).begin());
    const auto pitch = detect_pitch(slice, rate);
    ASSERT_TRUE(pitch.has_value()) << "note " << notes[i];
    EXPECT_NEAR(*pitch, notes[i], 0.3) << "note " << i;
  }
}

TEST_F(DemoWalkthrough, StoppedRunTakesItsBackendAlongAndLeavesNoSecrets) {
  DemoRun demo(tmp(), out());
  // Stopped in the middle of the sampling stream, with a live worker.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(out() / "sample-events.jsonl", ec) > 0 && !ec;
  }, 90s)) << demo.log();
  demo.signal(SIGTERM);
  const int rc = demo.wait(20s);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1) << "the demo did not stop";
  EXPECT_TRUE(eventually([&] {
    auto pids = processes_naming(tmp());
    return pids.empty();
  }, 10s));
  EXPECT_TRUE(data_folders(tmp()).empty()) << "the folder with the token outlived the run";
}

// A tree that cannot run the road stops the demo with a message that names
// the cause, and nothing of the run is left behind.
TEST_F(DemoWalkthrough, BrokenTreeStopsWithItsCause) {
  struct Case {
    const char* backend;  // the script standing in for the backend, or null for none
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "FAILED: no quillmere-backend in "},
      {"#!/bin/sh\necho 'cannot bind' >&2\nexit 3\n", "FAILED: the backend stopped at start"},
  };
  for (const Case& c : cases) {
    const fs::path build = scratch_ / "tree";
    fs::remove_all(build);
    fs::create_directories(build / "tests" / "plugins" / "qm-test-synth.vst3" / "Contents");
    if (c.backend != nullptr) {
      std::ofstream(build / "quillmere-backend") << c.backend;
      fs::permissions(build / "quillmere-backend", fs::perms::owner_all);
    }
    DemoRun demo(tmp(), out(), build);
    EXPECT_EQ(demo.wait(60s), 1) << demo.log();
    EXPECT_NE(demo.log().find(c.message), std::string::npos) << demo.log();
    EXPECT_TRUE(data_folders(tmp()).empty());
    EXPECT_TRUE(processes_naming(tmp()).empty());
  }
}

}  // namespace
}  // namespace qm::sampling
