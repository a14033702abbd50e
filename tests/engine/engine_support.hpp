#pragma once
// Shared pieces of the engine tests: load texts for the case bundle's
// classes, a prepared effect, signal measures, and running the engine
// program as a real process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qm_test_plugins.hpp"
#include "tests/common/spawn_self.hpp"

namespace qm::test {

inline std::string case_class(const char* id) { return std::string(QM_TEST_CASES_BUNDLE) + "|class=" + id; }

// Magnitude of one frequency in a mono signal (Goertzel).
inline double tone_level(const std::vector<float>& mono, double hz, double rate) {
  const double w = 2.0 * M_PI * hz / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : mono) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(mono.size());
}

inline std::vector<float> channel(const std::vector<float>& interleaved, int which) {
  std::vector<float> out(interleaved.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[2 * i + static_cast<std::size_t>(which)];
  return out;
}

inline float peak_of(const std::vector<float>& audio) {
  float peak = 0.0f;
  for (float v : audio) peak = std::max(peak, std::fabs(v));
  return peak;
}

struct ProgramRun {
  int status = -1;  // exit status, or -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Runs `argv` with extra environment entries (an empty value unsets the
// variable), reading both outputs until the child ends; kills it after
// `timeout_seconds`.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                              int timeout_seconds = 60) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before the fork: another thread of
  // the test may hold an allocator lock the child would wait on forever.
  EnvironmentBlock envp(env, true);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (null_in >= 0) ::close(null_in);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qm::test
