#pragma once
// A program as a real child: pipes on all three streams, output lines read
// with a time limit, replies gathered line by line until one JSON document
// parses (as the backend's clients read them).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/value.hpp"
#include "tests/common/spawn_self.hpp"
#include "tests/common/child_progress.hpp"

namespace qm::test {

class HostProcess {
 public:
  // `argv[0]` is the program; a shell command line is allowed through /bin/sh.
  explicit HostProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe failed");
    // Everything the child needs is made before the fork: another thread of
    // the test may hold an allocator lock the child would wait on forever.
    EnvironmentBlock envp(env);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~HostProcess() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(10000);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int pid() const { return pid_; }

  void send(const std::string& text) {
    const std::string line = text + "\n";
    ssize_t n = ::write(in_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) throw std::runtime_error("write to the tool failed");
  }
  void send(const Json& command) { send(to_json_text(command, JsonStyle::Protocol)); }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output (without "\n"), or nullopt at its end or
  // when nothing came within the limit.
  std::optional<std::string> line(int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
        std::string l = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        return l;
      }
      if (eof_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      raw_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // One reply: lines gathered until they parse as one JSON document.
  std::optional<Json> reply(int timeout_ms = 20000) {
    std::string text;
    while (auto l = line(timeout_ms)) {
      text += *l + "\n";
      if (auto parsed = try_parse_json(text)) return parsed;
    }
    return std::nullopt;
  }
  Json exchange(const Json& command) {
    send(command);
    auto r = reply();
    if (!r) throw std::runtime_error("no reply to " + to_json_text(command, JsonStyle::Protocol));
    return *r;
  }
  // Everything still written on standard output until it ends.
  std::string rest_of_output(int timeout_ms = 20000) {
    std::string text;
    while (auto l = line(timeout_ms)) text += *l + "\n";
    return text;
  }
  const std::string& raw_output() const { return raw_; }
  std::string stderr_text() {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) err_text_.append(chunk, static_cast<std::size_t>(n));
    return err_text_;
  }

  // Exit status, -1 when killed by a signal; nullopt while still running
  // after it showed no progress for the limit (see child_progress.hpp: a
  // loaded machine may take long for what it does).
  std::optional<int> wait(int timeout_ms = 20000) {
    if (status_) return status_;
    qm::testtools::ChildProgress progress(pid_, std::chrono::milliseconds(timeout_ms));
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      if (!progress.worth_waiting()) return std::nullopt;
      ::usleep(5000);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_, raw_, err_text_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace qm::test
