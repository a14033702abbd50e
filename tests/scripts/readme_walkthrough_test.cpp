// The README read in its own order on a machine with no audio server: the
// Quick start's scripts/run.sh line starts the backend (its standby workers
// prewarmed with no audio output), then the blocks of "Using the API" run as
// they are written there (never a copy): the JACK dummy server started where
// the README says, the plug-in folder added, the test synth found, loaded,
// sampled, exported as a SoundFont 2 bank and read back, all within a minute.
// Without the JACK line, the selection says what to do and the README's wait
// stops on it; without the demo's test synth, the walkthrough stops at once
// and says to run the demo.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../http/http_backend_process.hpp"
#include "../sampling/plugin_scratch.hpp"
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
    fs::create_directories(work() / "build-demo" / "demo-plugins");
    fs::create_directory_symlink(source_root() / "scripts", work() / "scripts");
    ASSERT_EQ(std::system(("cp -RL '" + std::string(QM_TEST_SYNTH_BUNDLE) + "' '" +
                           (work() / "build-demo" / "demo-plugins").string() + "/'")
                              .c_str()),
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
    const fs::path token = home() / ".local" / "share" / "Quillmere2" / "run-token";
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
  };
  Walk walk(const std::string& commands, std::chrono::seconds limit) {
    std::ofstream(scratch_ / "walkthrough.sh") << commands;
    Child walker({"/bin/bash", "-e", "-o", "pipefail", (scratch_ / "walkthrough.sh").string()}, env_, work(),
                 scratch_ / "walkthrough.log");
    const int rc = walker.wait(limit);
    return {rc, read_all(scratch_ / "walkthrough.log")};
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

  // Step 5 prints the regions read back: the ten note-on takes.
  std::string last;
  std::istringstream lines(w.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) last = line;
  EXPECT_EQ(last, "10") << w.output;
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
  EXPECT_NE(read_all(home() / ".local" / "share" / "Quillmere2" / "plugin_search_paths.json")
                .find((work() / "build-demo" / "demo-plugins").string()),
            std::string::npos);
}

TEST_F(ReadmeWalkthrough, WithoutAnAudioServerTheSelectionSaysWhatToDoAndTheWaitStops) {
  start_backend();
  const Walk w = walk(api_commands(false), 60s);
  EXPECT_NE(w.status, 0) << w.output;
  EXPECT_NE(w.status, -1) << "the README's wait did not stop:\n" << w.output;
  EXPECT_NE(w.output.find("No audio output: start an audio server (the README's JACK line) and select again"),
            std::string::npos)
      << w.output << "\n--- backend ---\n"
      << read_all(scratch_ / "backend.log");
  EXPECT_EQ(w.output.find("\"complete\""), std::string::npos) << w.output;
}

// The README read before the demo ever ran: no test synth where the
// walkthrough looks, so it stops (never waits) and says what to do.
TEST_F(ReadmeWalkthrough, BeforeTheDemoRanTheWalkthroughStopsAndSaysWhatToDo) {
  fs::remove_all(work() / "build-demo");
  start_backend();
  const Walk w = walk(api_commands(false), 60s);
  EXPECT_NE(w.status, 0) << w.output;
  EXPECT_NE(w.status, -1) << "the README's walkthrough did not stop:\n" << w.output;
  EXPECT_NE(w.output.find("No instrument in "), std::string::npos) << w.output;
  EXPECT_NE(w.output.find("run scripts/demo.sh once, or set PLUGINS"), std::string::npos) << w.output;
}

}  // namespace
}  // namespace qm::testing
