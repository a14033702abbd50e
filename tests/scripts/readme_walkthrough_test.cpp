// The README's API walkthrough, its commands taken from the README as they
// are written there (never a copy), run by bash against a backend started by
// scripts/run.sh on the JACK server: the plug-in folder added, the test synth
// found, loaded, sampled, exported as a SoundFont 2 bank and read back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The indented block of the "Using the API" section that sets AUTH: the
// walkthrough's commands, without their indent.
std::string walkthrough_commands() {
  std::vector<std::string> block;
  std::vector<std::string> found;
  const auto close = [&] {
    bool ours = false;
    for (const auto& l : block) ours = ours || l.rfind("AUTH=", 0) == 0;
    if (ours && found.empty()) found = block;
    block.clear();
  };
  for (const std::string& line : readme_section("## Using the API")) {
    if (line.rfind("    ", 0) == 0) {
      block.push_back(line.substr(4));
    } else {
      close();
    }
  }
  close();
  std::string script;
  for (const auto& l : found) script += l + "\n";
  return script;
}

// A program started with its own environment, its output in a file, stopped
// with SIGTERM (then SIGKILL) and reaped however the test ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
        const fs::path& log) {
    std::vector<std::string> vars = env;
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status, or -1 when it had not ended within `limit`.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(20s) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// The test's environment for the walkthrough: its own home (outside the
// temporary folders, like a user's), the backend's port, no settings of
// ours that the README does not mention.
std::vector<std::string> walkthrough_env(const fs::path& home, std::uint16_t port) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.rfind("QM_", 0) == 0 || kv.rfind("QUILLMERE_", 0) == 0 || kv.rfind("HOME=", 0) == 0 ||
        kv.rfind("XDG_", 0) == 0)
      continue;
    vars.push_back(kv);
  }
  vars.push_back("HOME=" + home.string());
  vars.push_back("QM_BACKEND_PORT=" + std::to_string(port));
  return vars;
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
    REQUIRE_JACK();
    scratch_ = plugin_scratch_base() / ("qm_readme_walkthrough_" + std::to_string(::getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(home());
    fs::create_directories(work() / "build-demo" / "demo-plugins");
    // Where scripts/demo.sh leaves the test synth.
    ASSERT_EQ(std::system(("cp -RL '" + std::string(QM_TEST_SYNTH_BUNDLE) + "' '" +
                           (work() / "build-demo" / "demo-plugins").string() + "/'")
                              .c_str()),
              0);
  }
  void TearDown() override {
    backend_.reset();
    if (!scratch_.empty()) {
      std::error_code ec;
      fs::remove_all(scratch_, ec);
    }
  }
  fs::path home() const { return scratch_ / "home"; }
  fs::path work() const { return scratch_ / "work"; }

  fs::path scratch_;
  std::unique_ptr<Child> backend_;
};

TEST_F(ReadmeWalkthrough, CommandsAsWrittenSampleExportAndReadBack) {
  const std::string commands = walkthrough_commands();
  ASSERT_NE(commands.find("/api/settings/plugin-paths"), std::string::npos) << commands;
  std::ofstream(scratch_ / "walkthrough.sh") << commands;

  const std::uint16_t port = free_port();
  std::vector<std::string> env = walkthrough_env(home(), port);
  // scripts/run.sh on the tree that is already built, as the demo starts it.
  std::vector<std::string> backend_env = env;
  backend_env.push_back("QM_RUN_NO_SETUP=1");
  backend_env.push_back(std::string("QM_RUN_BUILD_DIR=") + QM_TEST_BUILD_DIR);
  backend_env.push_back("QUILLMERE_SKIP_PREWARM=1");
  backend_env.push_back("QM_RUNTIME_ID=readme" + std::to_string(::getpid()));
  backend_ =
      std::make_unique<Child>(std::vector<std::string>{"/bin/bash", (source_root() / "scripts" / "run.sh").string()},
                              backend_env, work(), scratch_ / "backend.log");
  const fs::path token = home() / ".local" / "share" / "Quillmere2" / "run-token";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(fs::exists(token) && port_accepts(port)) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(backend_->running()) << read_all(scratch_ / "backend.log");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(port_accepts(port)) << read_all(scratch_ / "backend.log");

  Child walk({"/bin/bash", "-e", "-o", "pipefail", (scratch_ / "walkthrough.sh").string()}, env, work(),
             scratch_ / "walkthrough.log");
  const int rc = walk.wait(240s);
  const std::string output = read_all(scratch_ / "walkthrough.log");
  ASSERT_EQ(rc, 0) << output << "\n--- backend ---\n" << read_all(scratch_ / "backend.log");

  // Step 5 prints the regions read back: the ten note-on takes.
  std::string last;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) last = line;
  EXPECT_EQ(last, "10") << output;
  EXPECT_NE(read_all(work() / "events.txt").find("\"complete\""), std::string::npos);
  EXPECT_EQ(read_all(work() / "Demo Synth.sf2").substr(0, 4), "RIFF");
  // Step 0 left the folder in the saved search paths.
  EXPECT_NE(read_all(home() / ".local" / "share" / "Quillmere2" / "plugin_search_paths.json")
                .find((work() / "build-demo" / "demo-plugins").string()),
            std::string::npos);
}

}  // namespace
}  // namespace qm::testing
