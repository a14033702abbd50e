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
#include <utility>
#include <vector>

extern char** environ;

namespace qm::test {

// `descriptors` maps a descriptor of ours onto the number the child sees it
// under (for pipes made close-on-exec, so that no other end leaks into it).
inline pid_t spawn_self(const std::map<std::string, std::string>& extra,
                        const std::vector<std::pair<int, int>>& descriptors = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!extra.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [key, value] : extra) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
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
