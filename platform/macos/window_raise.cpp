/*
 * Starts osascript as a child process and polls until it ends or two seconds have passed; a build
 * for another platform just answers false. The child's exit status is collected but not examined,
 * so true does not prove that a window moved.
 */
#include "platform/macos/window_raise.hpp"

#ifdef __APPLE__
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;
#endif

namespace qm::macos {

bool raise_process_window(int pid) {
#ifdef __APPLE__
  if (pid <= 0) return false;
  // An argument vector, no shell: the only input is an integer.
  const std::string script =
      "tell application \"System Events\" to set frontmost of the first process whose unix id is " +
      std::to_string(pid) + " to true";
  const char* argv[] = {"/usr/bin/osascript", "-e", script.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int rc = posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  // WNOHANG makes waitpid answer 0 while the child still runs; the call that finds it ended also
  // reaps it, leaving no zombie. On time-out, the blocking waitpid after SIGKILL does the same.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
#else
  (void)pid;
  return false;
#endif
}

}  // namespace qm::macos
