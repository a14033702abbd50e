// A program a script test starts (a script, the backend through run.sh):
// its own environment and working folder, its output in a file, stopped with
// SIGTERM (then SIGKILL) and reaped however the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/child_progress.hpp"

namespace qm::testing {

class Child {
  using path = std::filesystem::path;

 public:
  // `input` is its standard input (the text a shell reads as typed).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const path& cwd, const path& log,
        const path& input = "/dev/null") {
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
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A group of its own, so what it leaves running (the README's JACK
    // server) is stopped with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) pid_ = -1;
    group_ = pid_;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    stop();
    stop_group();
  }
  pid_t pid() const { return pid_; }
  // Whether it still runs (reaping it, and keeping its status, when not).
  bool running() { return pid_ > 0 && !reap(); }
  // The exit status, or -1 when it had not ended while it showed progress
  // (CPU time, or a process of its tree wanting a core) within `limit`: a
  // loaded machine may take minutes for what takes seconds alone.
  int wait(std::chrono::seconds limit) {
    if (pid_ <= 0) return status_;
    const bool ended = qm::testtools::wait_on_child(
        pid_, limit, [&] { return reap(); }, [] { return false; }, std::chrono::milliseconds(50));
    return ended ? status_ : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(20)) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The rest of its group, once it has ended: asked, then killed. They were
  // its children, so their parent (init or a subreaper) reaps them.
  void stop_group() {
    if (group_ <= 0 || ::kill(-group_, 0) != 0) return;
    ::kill(-group_, SIGTERM);
    for (int i = 0; i < 100 && ::kill(-group_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(-group_, SIGKILL);
  }

 private:
  // Whether it ended: reaps it and keeps its status.
  bool reap() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_ = -1;
  pid_t group_ = -1;
  int status_ = -1;
};

}  // namespace qm::testing
