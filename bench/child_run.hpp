#pragma once
// Runs measured in a child process of their own, so that the peak memory and
// the CPU time are the run's alone, and other programs run without output.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qm::bench {

struct ChildCost {
  double wall_s = 0, cpu_s = 0, peak_mib = 0;
  int exit_code = -1;  // -1: the child did not exit by itself
  bool ok() const { return exit_code == 0; }
};

// Runs `work` (which answers the exit code) in a child and measures it; a
// work that throws exits 1, so the child never goes on into the benchmark.
template <typename Work>
ChildCost in_child(Work&& work) {
  // Buffered output would otherwise be written twice, once by the child.
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    int code = 1;
    try {
      code = work();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ChildCost cost;
  cost.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  cost.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return cost;
}

// Runs the program `argv` (looked up on PATH) with its standard output
// thrown away, measured as in_child measures a work.
inline ChildCost measure_program(std::vector<std::string> argv) {
  return in_child([&] {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
  });
}

// Runs the program `argv` (looked up on PATH) with its output thrown away
// and no display asked for; answers its exit code, 127 when it could not be
// started and 1 when it did not exit by itself.
inline int run_quietly(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace qm::bench
