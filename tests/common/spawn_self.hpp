#pragma once
// This test program started again with extra environment entries, for a
// child that plays a process killed part way: a static initializer of the
// test reads them and does its work before any test or thread starts. A fork
// of a test program that has other threads cannot run such work: the child
// would wait for ever on an allocator lock another thread held at the fork.
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qm::test {

// Our environment with `overrides` set, as the list execve and posix_spawn
// take: made before a fork, so that the child only hands it on. With
// `empty_unsets`, an override of empty value leaves the variable out.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const std::map<std::string, std::string>& overrides, bool empty_unsets = false) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (overrides.count(std::string(entry.substr(0, entry.find('=')))) == 0) text_.emplace_back(entry);
    }
    for (const auto& [key, value] : overrides)
      if (!empty_unsets || !value.empty()) text_.push_back(key + "=" + value);
    for (std::string& entry : text_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// `descriptors` maps a descriptor of ours onto the number the child sees it
// under (for pipes made close-on-exec, so that no other end leaks into it).
inline pid_t spawn_self(const std::map<std::string, std::string>& extra,
                        const std::vector<std::pair<int, int>>& descriptors = {}) {
  EnvironmentBlock envp(extra);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [ours, theirs] : descriptors) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  pid_t child = -1;
  const int failed = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start the test program again");
  return child;
}

// This test program started again on the one test `test` (by its gtest
// filter), with `extra` set in its environment, and waited for: its wait
// status, or -1 when it could not be started. `before_exec`, when given, runs
// in the child between the fork and the exec, and may only call what is safe
// there (setrlimit, not malloc).
inline int run_test_again(const std::string& test, const std::map<std::string, std::string>& extra,
                          void (*before_exec)() = nullptr) {
  EnvironmentBlock envp(extra);
  std::string program = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {program.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (before_exec != nullptr) before_exec();
    ::execve(program.c_str(), argv, envp.data());
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

}  // namespace qm::test
