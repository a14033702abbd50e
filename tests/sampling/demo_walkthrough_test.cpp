// scripts/demo.sh from start to end, as a user runs it: the test synth is
// sampled over the real HTTP API, exported as a SoundFont 2 bank, read back,
// and a phrase rendered from the bank. The bank must hold the instrument's
// regions and play the phrase at its pitches; a run stopped halfway must take
// its backend and workers with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "common/log.hpp"
#include "../http/http_backend_process.hpp"
#include "plugin_scratch.hpp"
#include "qm_test_plugins.hpp"
#include "model/audio_io.hpp"
#include "sampling/engine/pitch_detect.hpp"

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

struct DemoOptions {
  fs::path build = QM_TEST_BUILD_DIR;
  fs::path script = kDemo;
  // Empty: the demo chooses the plug-in folder itself.
  fs::path plugins = plugins_dir();
  std::vector<std::string> env{};  // NAME=value, over the test's own
  bool quiet = true;
};

class DemoRun {
 public:
  DemoRun(const fs::path& tmp, const fs::path& out, const fs::path& build = QM_TEST_BUILD_DIR)
      : DemoRun(tmp, out, DemoOptions{build}) {}
  DemoRun(const fs::path& tmp, const fs::path& out, const DemoOptions& options) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("QM_", 0) == 0 || kv.rfind("QUILLMERE_", 0) == 0 || kv.rfind("TMPDIR=", 0) == 0) continue;
      const std::string name = kv.substr(0, kv.find('=') + 1);
      if (std::any_of(options.env.begin(), options.env.end(),
                      [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
        continue;
      vars.push_back(kv);
    }
    vars.push_back("TMPDIR=" + tmp.string());
    for (const auto& v : options.env) vars.push_back(v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"/bin/bash", options.script.string(), "--out", out.string()};
    if (options.quiet) args.push_back("--quiet");
    // No tree named: the demo builds its own.
    if (!options.build.empty()) {
      args.push_back("--build-dir");
      args.push_back(options.build.string());
    }
    if (!options.plugins.empty()) {
      args.push_back("--plugins-dir");
      args.push_back(options.plugins.string());
    }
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
    fs::remove_all(cache_home(), gone);
    // Whatever a failed run left running goes with the test.
    for (int pid : processes_naming(tmp())) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  fs::path tmp() const { return scratch_ / "tmp"; }
  // Outside the temporary folders, as a user's ~/.cache is.
  fs::path cache_home() const { return plugins_dir().string() + "_cache"; }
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
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(out() / "sample-events.jsonl", ec) > 0 && !ec;
      },
      90s))
      << demo.log();
  demo.signal(SIGTERM);
  const int rc = demo.wait(20s);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1) << "the demo did not stop";
  EXPECT_TRUE(eventually(
      [&] {
        auto pids = processes_naming(tmp());
        return pids.empty();
      },
      10s));
  EXPECT_TRUE(data_folders(tmp()).empty()) << "the folder with the token outlived the run";
}

// Whether a log line starts with its time: "YYYY-MM-DDTHH:MM:SS.mmm", then a
// space and the text, or nothing for a blank line.
bool starts_with_time(const std::string& line) {
  static const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.size() == shape.size() || line[shape.size()] == ' ';
}

// What a person reads after a run: the backend's log. Every line the
// backend wrote (its workers' relayed lines too) carries its time; only the
// lines scripts/run.sh prints before it starts the backend do not. Each line
// is written once and holds one message, the audio libraries' chatter about
// servers and sound cards is not in it, and a take costs a few lines: the
// detail of each take's render and write is for the debug level.
TEST_F(DemoWalkthrough, BackendLogIsTimedWrittenOnceAndAFewLinesATake) {
  DemoRun demo(tmp(), out());
  ASSERT_EQ(demo.wait(180s), 0) << demo.log();
  const std::size_t takes = read_json(out() / "sampled.json")["regions"].size();
  ASSERT_EQ(takes, 20u);
  std::ifstream in(out() / "backend.log");
  std::size_t lines = 0, untimed = 0, take_lines = 0;
  std::string first_untimed, previous, faults;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[run] ", 0) == 0 || line.rfind("curl ", 0) == 0) continue;
    ++lines;
    if (!starts_with_time(line)) {
      if (untimed++ == 0) first_untimed = line;
      continue;
    }
    std::string text = line.size() > 24 ? line.substr(24) : "";
    if (text.empty()) faults += "a time alone; ";
    if (text == previous) faults += "written twice: " + text + "; ";
    previous = text;
    const std::string relayed = "[WORKER-STDERR] ";
    if (text.rfind(relayed, 0) == 0) text = text.substr(relayed.size());
    if (is_audio_library_chatter(text) || text.find("ALSA lib ") != std::string::npos)
      faults += "chatter: " + text + "; ";
    const auto perf = text.find("[KONTAKT AUTOSAMPLE PERF]");
    if (perf != std::string::npos && text.find("[KONTAKT AUTOSAMPLE PERF]", perf + 1) != std::string::npos)
      faults += "two messages on one line: " + text + "; ";
    if (text.find("note=") != std::string::npos || text.find("note start ") != std::string::npos ||
        text.find("[SAMPLING JOB] rendering") != std::string::npos)
      ++take_lines;
  }
  EXPECT_GT(lines, 20u);
  EXPECT_EQ(untimed, 0u) << "first: " << first_untimed;
  EXPECT_EQ(faults, "");
  EXPECT_LE(take_lines, 4 * takes);
  // The rest is the start, the selection, the batch's summary and the
  // export: a page, not the several hundred lines a noisy run wrote.
  EXPECT_LE(lines, 4 * takes + 150) << lines << " lines";
}

// A checkout as a newcomer has it after `git clone <repo> /tmp/x`: the
// scripts inside the temporary folder, and the demo's build tree beside them
// (links to this build's programs and test synth, so nothing builds twice).
// Its default plug-in folder, in that tree, is one the backend refuses.
fs::path clone_under(const fs::path& root) {
  const fs::path clone = root / "clone";
  fs::create_directories(clone);
  fs::copy(kDemo.parent_path(), clone / "scripts", fs::copy_options::recursive);
  const fs::path build = clone / "build-demo";
  fs::create_directories(build / "tests" / "plugins");
  fs::create_symlink(fs::path(QM_TEST_BUILD_DIR) / "quillmere-backend", build / "quillmere-backend");
  fs::create_directory_symlink(QM_TEST_SYNTH_BUNDLE, build / "tests" / "plugins" / "qm-test-synth.vst3");
  return clone;
}

TEST_F(DemoWalkthrough, RunsFromACloneUnderTheTemporaryFolder) {
  const fs::path clone = clone_under(tmp());
  DemoOptions options;
  options.script = clone / "scripts" / "demo.sh";
  options.build = clone / "build-demo";
  options.plugins.clear();
  // The user's cache folder, where the demo then places the test synth.
  options.env.push_back("XDG_CACHE_HOME=" + cache_home().string());
  DemoRun demo(tmp(), out(), options);
  ASSERT_EQ(demo.wait(180s), 0) << demo.log();
  EXPECT_TRUE(fs::is_directory(cache_home() / "quillmere" / "demo-plugins" / "qm-test-synth.vst3"));
  EXPECT_FALSE(fs::exists(options.build / "demo-plugins"));
  EXPECT_EQ(read_json(out() / "imported.json")["regions"].size(), 10u);
}

// A demo that builds keeps its build's log in its own build tree, so the runs
// of two clones never share one fixed file; a failed step names that log.
TEST_F(DemoWalkthrough, ABuildKeepsItsLogInItsOwnTree) {
  const fs::path clone = tmp() / "fresh";
  fs::create_directories(clone);
  fs::copy(kDemo.parent_path(), clone / "scripts", fs::copy_options::recursive);
  // A cmake that fails at once stands in for a configure that goes wrong.
  const fs::path bin = scratch_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "cmake") << "#!/bin/sh\necho 'configure went wrong'\nexit 1\n";
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  DemoOptions options;
  options.script = clone / "scripts" / "demo.sh";
  options.build.clear();
  options.env.push_back("PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  DemoRun demo(tmp(), out(), options);
  EXPECT_EQ(demo.wait(60s), 1) << demo.log();
  const fs::path log = clone / "build-demo" / "demo-build.log";
  EXPECT_NE(demo.log().find("cmake configure failed, see " + log.string()), std::string::npos) << demo.log();
  EXPECT_NE(read_all(log).find("configure went wrong"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp() / "quillmere-demo-cmake.log"));
}

// A first build takes minutes: the demo says how far it is while it runs,
// rather than leaving the terminal silent, and a failed build names its log.
TEST_F(DemoWalkthrough, ALongBuildSaysHowFarItIs) {
  const fs::path clone = tmp() / "fresh";
  fs::create_directories(clone);
  fs::copy(kDemo.parent_path(), clone / "scripts", fs::copy_options::recursive);
  // A cmake whose configure works and whose build is at its step 12 of 40
  // for 16 s, then fails.
  const fs::path bin = scratch_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "cmake") << "#!/bin/sh\n"
                                  "[ \"$1\" = --build ] || exit 0\n"
                                  "echo '[1/40] Building CXX object a.o'\n"
                                  "echo '[12/40] Building CXX object b.o'; sleep 16\n"
                                  "exit 1\n";
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  DemoOptions options;
  options.script = clone / "scripts" / "demo.sh";
  options.build.clear();
  options.quiet = false;
  options.env.push_back("PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  DemoRun demo(tmp(), out(), options);
  EXPECT_EQ(demo.wait(120s), 1) << demo.log();
  const std::string log = demo.log();
  EXPECT_NE(log.find("[demo]     still building after 15 s, step 12/40"), std::string::npos) << log;
  EXPECT_NE(log.find("build failed, see " + (clone / "build-demo" / "demo-build.log").string()), std::string::npos)
      << log;
}

// A port named in QM_BACKEND_PORT that is taken, or is no port, stops the
// demo before it builds (the build would take minutes, and the start after
// it would only fail in its log), with run.sh's reason on the terminal.
TEST_F(DemoWalkthrough, ABusyOrBadPortStopsTheDemoBeforeItBuilds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const int busy = ntohs(at.sin_port);
  const fs::path clone = tmp() / "fresh";
  fs::create_directories(clone);
  fs::copy(kDemo.parent_path(), clone / "scripts", fs::copy_options::recursive);
  // A cmake that notes it was called: nothing may be configured or built.
  const fs::path bin = scratch_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "cmake") << "#!/bin/sh\necho \"cmake $*\" >> '" << (scratch_ / "called").string() << "'\n";
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const struct {
    std::string port;
    int status;
    std::string said;
  } cases[] = {
      {std::to_string(busy), 1, "[demo] 127.0.0.1:" + std::to_string(busy) + " is in use"},
      {"80a", 2, "[demo] QM_BACKEND_PORT must be a port number from 1 to 65535, not '80a'; nothing was started."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    DemoOptions options;
    options.script = clone / "scripts" / "demo.sh";
    options.build.clear();
    options.env.push_back("PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    options.env.push_back("QM_BACKEND_PORT=" + c.port);
    DemoRun demo(tmp(), out(), options);
    EXPECT_EQ(demo.wait(60s), c.status) << demo.log();
    EXPECT_NE(demo.log().find(c.said), std::string::npos) << demo.log();
    EXPECT_FALSE(fs::exists(clone / "build-demo" / "demo-build.log")) << demo.log();
  }
  ::close(listener);
  EXPECT_FALSE(fs::exists(scratch_ / "called")) << read_all(scratch_ / "called");
}

// A run that has nowhere to put the test synth says what to pass, before it
// builds or starts anything.
TEST_F(DemoWalkthrough, NoPlaceForThePluginNamesTheOption) {
  const fs::path clone = clone_under(tmp());
  struct Case {
    const char* what;
    std::vector<std::string> env;
    fs::path plugins;
  };
  const Case cases[] = {
      {"build tree and cache folder in the temporary folder", {"XDG_CACHE_HOME=" + (tmp() / "cache").string()}, {}},
      {"--plugins-dir in the temporary folder", {}, tmp() / "plugins"},
  };
  for (const Case& c : cases) {
    DemoOptions options;
    options.script = clone / "scripts" / "demo.sh";
    options.build = clone / "build-demo";
    options.plugins = c.plugins;
    options.env = c.env;
    DemoRun demo(tmp(), out(), options);
    EXPECT_EQ(demo.wait(30s), 1) << c.what << "\n" << demo.log();
    const std::string log = demo.log();
    EXPECT_NE(log.find("FAILED: "), std::string::npos) << log;
    EXPECT_NE(log.find("pass --plugins-dir with a folder outside " + tmp().string()), std::string::npos) << log;
    EXPECT_TRUE(data_folders(tmp()).empty()) << c.what;
    EXPECT_FALSE(fs::exists(options.build / "demo-plugins")) << c.what;
  }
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
