#pragma once
// This test program started again with extra environment entries, for a
// child that plays a process killed part way: a static initializer of the
// test reads them and does its work before any test or thread starts. A fork
// of a test program that has other threads cannot run such work: the child
// would wait for ever on an allocator lock another thread held at the fork.
#include <spawn.h>
#include <sys/types.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qm::test {

// Our environment with `overrides` set, as the list execve and posix_spawn
// take: made before a fork, so that the child only hands it on.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const std::map<std::string, std::string>& overrides) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (overrides.count(std::string(entry.substr(0, entry.find('=')))) == 0) text_.emplace_back(entry);
    }
    for (const auto& [key, value] : overrides) text_.push_back(key + "=" + value);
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

}  // namespace qm::test
