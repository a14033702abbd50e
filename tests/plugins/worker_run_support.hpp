#pragma once
// Runs one of the backend's plug-in workers as a process (or a worker entry
// in a forked child) and collects its standard output lines, its standard
// error lines and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/process.hpp"
#include "tests/common/spawn_self.hpp"
#include "tests/common/child_progress.hpp"

namespace qm::test {

struct WorkerResult {
  int status = -1;
  std::vector<std::string> out;  // raw stdout lines
  std::vector<std::string> err;  // raw stderr lines
  std::vector<Json> json() const {
    std::vector<Json> v;
    for (const auto& l : out) v.push_back(parse_json(l));
    return v;
  }
  bool err_has(const std::string& text) const {
    for (const auto& l : err)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string err_text() const {
    std::string t;
    for (const auto& l : err) t += l + "\n";
    return t;
  }
};

#ifdef QM_BACKEND_EXE
// `--qm-worker <name> args...`; `input` is written to stdin, which is then
// closed (absent: closed at once).
inline WorkerResult run_backend_worker(const std::string& name, const std::vector<std::string>& args,
                                       const std::optional<std::string>& input,
                                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  WorkerResult r;
  std::mutex mu;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", name};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = environment_map();
  spec.log_tag = "WORKER TEST";
  spec.parse_json = false;
  spec.on_text = [&](const std::string& line) {
    std::lock_guard lock(mu);
    r.out.push_back(line);
  };
  spec.on_stderr = [&](const std::string& line) {
    std::lock_guard lock(mu);
    r.err.push_back(line);
  };
  WorkerProcess proc(std::move(spec));
  if (input) (void)proc.send_line(*input);
  proc.close_stdin();
  // `limit` is how long the worker may show no progress: a loaded machine
  // may take minutes for a run that takes seconds alone.
  std::optional<int> status;
  qm::testtools::ChildProgress progress(proc.pid(), limit);
  while (!(status = proc.wait(std::chrono::milliseconds(100))) && progress.worth_waiting()) {
  }
  if (!status) status = proc.stop(std::chrono::milliseconds(500));
  r.status = *status;
  std::lock_guard lock(mu);
  return r;
}
#endif

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// A child process with pipes on its three standard streams.
struct ChildPipes {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// This test program started again with `extra` in its environment, on
// pipes for its three standard streams: a static initializer of the test
// picks the work it is to do. A fork of the test could not do that work: the
// child of a program with other threads may wait for ever on an allocator
// lock one of them held at the fork.
inline ChildPipes spawn_self_with_pipes(const std::map<std::string, std::string>& extra) {
  int i[2], o[2], e[2];
  if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = spawn_self(extra, {{i[0], 0}, {o[1], 1}, {e[1], 2}});
  ::close(i[0]);
  ::close(o[1]);
  ::close(e[1]);
  return {pid, i[1], o[0], e[0]};
}

// Reads `fd` until end of file or until `stop` says enough, within `limit`.
inline std::string read_until(int fd, std::chrono::milliseconds limit,
                              const std::function<bool(const std::string&)>& stop = {}) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    if (stop && stop(text)) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Waits for `pid` while it shows progress (`limit` is how long it may show
// none); the exit status, 128 + signal, or nullopt.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  qm::testtools::ChildProgress progress(pid, limit);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return std::nullopt;
    if (!progress.worth_waiting()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qm::test
