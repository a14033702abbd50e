// The README read in its own order on a machine with no audio server: the
// Quick start's scripts/run.sh line starts the backend (its standby workers
// prewarmed with no audio output), then the blocks of "Using the API" are
// given to an interactive shell as a terminal gives it pasted text (never a
// copy of them): the JACK dummy server started where the README says, the
// plug-in folder added, the test synth found, loaded, sampled, exported as a
// SoundFont 2 bank and read back, all within a minute. Without the JACK
// line, the selection says what to do and the walkthrough stops on it;
// without the demo's test synth it stops at once and says to run the demo;
// a backend that refuses a step stops it there with the refusal's reason.
// Each stop ends the shell with a status that is not 0, and nothing after
// the failed step runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "../http/http_backend_process.hpp"
#include "../sampling/plugin_scratch.hpp"
#include "common/json_text.hpp"
#include "qm_test_plugins.hpp"
#include "readme_text.hpp"
#include "script_child.hpp"

extern char** environ;

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The indented blocks of a README section in their order, without their
// indent, one text each.
std::vector<std::string> shell_blocks(const std::string& heading) {
  std::vector<std::string> blocks;
  std::string block;
  for (const std::string& line : readme_section(heading)) {
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

// The Quick start's line that starts the backend, as written.
std::string quick_start_run_line() {
  for (const std::string& block : shell_blocks("## Quick start (fresh Debian 12 machine, as root)")) {
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("scripts/run.sh", 0) == 0) return line;
  }
  return "";
}

// The walkthrough: every block of "Using the API" in its order, or only the
// one that sets AUTH (the README read without starting an audio server).
std::string api_commands(bool with_audio_server) {
  std::string script;
  for (const std::string& block : shell_blocks("## Using the API")) {
    if (with_audio_server || block.find("AUTH=") != std::string::npos) script += block;
  }
  return script;
}

// The test's environment for the walkthrough: its own home (outside the
// temporary folders, like a user's), the backend's port, no settings of
// ours that the README does not mention, and a JACK server name of its own
// that no server has until the README's line starts one (libjack starting a
// server by itself would hide a machine without one).
std::vector<std::string> walkthrough_env(const fs::path& home, std::uint16_t port, const std::string& jack_server) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.rfind("QM_", 0) == 0 || kv.rfind("QUILLMERE_", 0) == 0 || kv.rfind("HOME=", 0) == 0 ||
        kv.rfind("XDG_", 0) == 0 || kv.rfind("JACK_", 0) == 0 || kv.rfind("TMPDIR=", 0) == 0)
      continue;
    vars.push_back(kv);
  }
  vars.push_back("HOME=" + home.string());
  vars.push_back("QM_BACKEND_PORT=" + std::to_string(port));
  vars.push_back("JACK_DEFAULT_SERVER=" + jack_server);
  vars.push_back("JACK_NO_START_SERVER=1");
  return vars;
}

// The JACK server the README's line started: jackd leaves the walkthrough's
// process group (it starts a session of its own), so it is found by the
// server name in its environment. This process is the subreaper of what the
// walkthrough left, so it reaps the server too.
void stop_readme_jack(const std::string& server) {
  const std::string needle = "JACK_DEFAULT_SERVER=" + server + std::string(1, '\0');
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != "jackd") continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  for (pid_t pid : found) ::kill(pid, SIGTERM);
  for (pid_t pid : found) {
    for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// A walkthrough killed outright leaves its JACK server's shared memory
// (named after the server, so after the test's process id) in /dev/shm;
// the next run takes away that of runs no longer alive.
void sweep_dead_readme_jack_memory() {
  std::error_code ec;
  for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t at = name.find("qm-readme-");
    if (at == std::string::npos || name.rfind("jack_", 0) != 0) continue;
    const std::string digits = name.substr(at + 10, name.find('_', at) - at - 10);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::exists("/proc/" + digits)) continue;
    std::error_code gone;
    fs::remove(it->path(), gone);
  }
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ReadmeWalkthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v jackd >/dev/null 2>&1") != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "CI needs jackd for the README's JACK line";
      GTEST_SKIP() << "no jackd";
    }
    sweep_dead_readme_jack_memory();
    scratch_ = plugin_scratch_base() / ("qm_readme_walkthrough_" + std::to_string(::getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(home());
    fs::create_directories(scratch_ / "tmp");
    // The checkout as the README's reader has it: scripts/, and the test
    // synth where scripts/demo.sh leaves it.
    fs::create_directories(work());
    fs::create_directories(demo_plugins());
    fs::create_directory_symlink(source_root() / "scripts", work() / "scripts");
    ASSERT_EQ(
        std::system(("cp -RL '" + std::string(QM_TEST_SYNTH_BUNDLE) + "' '" + demo_plugins().string() + "/'").c_str()),
        0);
    // What the walkthrough leaves running (the README's JACK server) is
    // reparented here, to be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    port_ = free_port();
    env_ = walkthrough_env(home(), port_, jack_server());
    env_.push_back("TMPDIR=" + (scratch_ / "tmp").string());
  }
  void TearDown() override {
    backend_.reset();
    stop_readme_jack(jack_server());
    if (!scratch_.empty()) {
      std::error_code ec;
      fs::remove_all(scratch_, ec);
    }
  }
  fs::path home() const { return scratch_ / "home"; }
  fs::path work() const { return scratch_ / "work"; }
  fs::path demo_plugins() const { return home() / ".cache" / "quillmere" / "demo-plugins"; }
  fs::path app_data() const { return home() / ".local" / "share" / "Quillmere2"; }
  static std::string jack_server() { return "qm-readme-" + std::to_string(::getpid()); }

  // The Quick start's line, on the tree that is already built (as the demo
  // starts it), with the standby workers prewarmed as a user's are.
  void start_backend() {
    const std::string line = quick_start_run_line();
    ASSERT_FALSE(line.empty());
    std::vector<std::string> backend_env = env_;
    backend_env.push_back("QM_RUN_NO_SETUP=1");
    backend_env.push_back(std::string("QM_RUN_BUILD_DIR=") + QM_TEST_BUILD_DIR);
    backend_env.push_back("QM_RUNTIME_ID=readme" + std::to_string(::getpid()));
    backend_ = std::make_unique<Child>(std::vector<std::string>{"/bin/bash", "-c", line}, backend_env, work(),
                                       scratch_ / "backend.log");
    const fs::path token = app_data() / "run-token";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(fs::exists(token) && port_accepts(port_)) && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(backend_->running()) << read_all(scratch_ / "backend.log");
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(port_accepts(port_)) << read_all(scratch_ / "backend.log");
  }

  struct Walk {
    int status;
    std::string output;
    // What the steps printed: the output after the shell echoed the block's
    // last line, the one that runs them (the shell echoes what it reads).
    std::string said;
  };
  // The commands as a terminal runs text pasted into it: an interactive
  // shell reading them as typed, which goes on after a command that fails
  // (a script's "set -e" does not hold there). Its status is its last
  // command's.
  Walk walk(const std::string& commands, std::chrono::seconds limit) {
    std::ofstream(scratch_ / "walkthrough.txt") << commands;
    Child shell({"/bin/bash", "-i"}, env_, work(), scratch_ / "walkthrough.log", scratch_ / "walkthrough.txt");
    const int rc = shell.wait(limit);
    std::string output = read_all(scratch_ / "walkthrough.log");
    std::string last = commands.substr(0, commands.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    const std::size_t at = output.rfind(last);
    std::string said = at == std::string::npos ? output : output.substr(at + last.size());
    return {rc, std::move(output), std::move(said)};
  }

  fs::path scratch_;
  std::uint16_t port_ = 0;
  std::vector<std::string> env_;
  std::unique_ptr<Child> backend_;
};

TEST_F(ReadmeWalkthrough, InItsOwnOrderSampleExportAndReadBackWithinAMinute) {
  const std::string commands = api_commands(true);
  ASSERT_NE(commands.find("jackd "), std::string::npos) << commands;
  ASSERT_LT(commands.find("jackd "), commands.find("/api/plugins/select")) << commands;
  ASSERT_NE(commands.find("/api/settings/plugin-paths"), std::string::npos) << commands;

  const auto started = std::chrono::steady_clock::now();
  start_backend();
  const Walk w = walk(commands, 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(w.status, 0) << w.output << "\n--- backend ---\n" << read_all(scratch_ / "backend.log");
  EXPECT_LT(took, 60s);

  // Step 0's answer is a line of its own, not the start of step 1's.
  const std::size_t saved = w.said.find("{\"status\":\"success\"");
  ASSERT_NE(saved, std::string::npos) << w.output;
  EXPECT_EQ(w.said[w.said.find('\n', saved) - 1], '}') << w.said;
  // Step 5 says how many regions it read back: the ten note-on takes.
  EXPECT_NE(w.said.find("\n10 regions read back from "), std::string::npos) << w.output;
  // What the walkthrough writes lies in its temporary folder, not the checkout.
  for (const char* name : {"events.txt", "sampled.json", "Demo Synth.sf2"}) {
    EXPECT_FALSE(fs::exists(work() / name)) << name;
  }
  bool bank = false;
  for (const auto& dir : fs::directory_iterator(scratch_ / "tmp")) {
    if (fs::exists(dir.path() / "Demo Synth.sf2")) {
      EXPECT_EQ(read_all(dir.path() / "Demo Synth.sf2").substr(0, 4), "RIFF");
      EXPECT_NE(read_all(dir.path() / "events.txt").find("\"complete\""), std::string::npos);
      bank = true;
    }
  }
  EXPECT_TRUE(bank) << "no Demo Synth.sf2 in the walkthrough's temporary folder";
  // The takes lie in the instrument's own folder, not in a "Samples" folder
  // inside the one the user keeps samples in.
  EXPECT_TRUE(fs::is_directory(home() / "Samples" / "Demo Synth" / "Samples"));
  EXPECT_FALSE(fs::exists(home() / "Samples" / "Samples"));
  // Step 0 left the folder in the saved search paths.
  EXPECT_NE(read_all(app_data() / "plugin_search_paths.json").find(demo_plugins().string()), std::string::npos);
}

TEST_F(ReadmeWalkthrough, WithoutAnAudioServerTheSelectionSaysWhatToDoAndTheWaitStops) {
  start_backend();
  const Walk w = walk(api_commands(false), 60s);
  EXPECT_NE(w.status, 0) << w.output;
  EXPECT_NE(w.status, -1) << "the README's wait did not stop:\n" << w.output;
  EXPECT_NE(w.said.find("No audio output: start an audio server (the README's JACK line) and select again"),
            std::string::npos)
      << w.output << "\n--- backend ---\n"
      << read_all(scratch_ / "backend.log");
  EXPECT_EQ(w.said.find("\"complete\""), std::string::npos) << w.output;
}

// The README read before the demo ever ran: no test synth where the
// walkthrough looks, so it stops (never waits) and says what to do. Step 0
// has run by then: the folders stored before, absent ones included, are
// still in the settings after it, beside the new one.
TEST_F(ReadmeWalkthrough, BeforeTheDemoRanTheWalkthroughStopsAndSaysWhatToDo) {
  fs::remove_all(demo_plugins());
  const std::string unmounted = "/mnt/qm-drive-not-mounted-" + std::to_string(::getpid()) + "/vst3";
  fs::create_directories(app_data());
  std::ofstream(app_data() / "plugin_search_paths.json") << "[\"~/.vst3\", \"" << unmounted << "\"]";
  start_backend();
  const Walk w = walk(api_commands(false), 60s);
  EXPECT_NE(w.status, 0) << w.output;
  EXPECT_NE(w.status, -1) << "the README's walkthrough did not stop:\n" << w.output;
  EXPECT_NE(w.said.find("No instrument in "), std::string::npos) << w.output;
  EXPECT_NE(w.said.find("run scripts/demo.sh once, or set PLUGINS"), std::string::npos) << w.output;
  EXPECT_EQ(w.said.find("/api/plugins/select"), std::string::npos) << w.output;
  EXPECT_EQ(w.said.find("QM Test Synth"), std::string::npos) << w.output;
  EXPECT_EQ(qm::parse_json(read_all(app_data() / "plugin_search_paths.json")),
            (qm::Json{"~/.vst3", unmounted, demo_plugins().string()}));
}

// A backend that refuses the first step: the walkthrough stops there, with
// the request refused and its reason, and the shell's status is not 0. No
// later step runs, and none prints a result that reads as one (an empty
// bank's "0").
TEST_F(ReadmeWalkthrough, ARefusingBackendStopsTheWalkthroughAtTheStepWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& token)> refuse;
    std::string said;
  };
  const Case cases[] = {
      {"another token", [](const fs::path& token) { std::ofstream(token) << "not-the-token\n"; },
       "GET /api/settings/plugin-paths failed: "},
      {"a plug-in folder every user may write",
       [this](const fs::path&) { fs::permissions(demo_plugins(), fs::perms::all); },
       "POST /api/settings/plugin-paths failed: {\"detail\":\"Plug-in folders hold code the backend loads, so no "
       "other user may write them: " +
           demo_plugins().string()},
  };
  start_backend();
  const fs::path token = app_data() / "run-token";
  const std::string kept = read_all(token);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.refuse(token);
    const Walk w = walk(api_commands(false), 60s);
    EXPECT_NE(w.status, 0) << w.output;
    EXPECT_NE(w.status, -1) << "the README's walkthrough did not stop:\n" << w.output;
    EXPECT_NE(w.said.find(c.said), std::string::npos) << w.output;
    EXPECT_EQ(w.said.find("GET /api/plugins "), std::string::npos) << w.output;
    EXPECT_EQ(w.said.find("No instrument in "), std::string::npos) << w.output;
    EXPECT_EQ(w.said.find("regions read back"), std::string::npos) << w.output;
    std::ofstream(token) << kept;
    fs::permissions(demo_plugins(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  }
  EXPECT_FALSE(fs::exists(app_data() / "plugin_search_paths.json"));
}

}  // namespace
}  // namespace qm::testing
