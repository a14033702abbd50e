#pragma once
// The Audio Unit tool as a real child: pipes on all three streams, replies
// gathered line by line until one JSON object parses, as the client does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/value.hpp"
#include "qm_auhost_programs.hpp"

namespace qm::test {

inline std::string au_fixture(const std::string& name) {
  return std::string(QM_TEST_FIXTURES) + "/au/" + name + ".component";
}

class HostProcess {
 public:
  // `argv[0]` is the program; a shell command line is allowed through /bin/sh.
  explicit HostProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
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
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

  // Exit status, -1 when killed by a signal; nullopt while still running after the limit.
  std::optional<int> wait(int timeout_ms = 20000) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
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

// One run with `input` on standard input; the whole output and the status.
struct OneShot {
  int status;
  std::string out;
  std::optional<Json> reply;
  std::string err;
};
inline OneShot run_tool(const std::string& program, std::vector<std::string> args, const std::string& input,
                        std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), program);
  HostProcess p(args, env);
  if (!input.empty()) p.send(input);
  p.close_stdin();
  std::string out = p.rest_of_output();
  auto status = p.wait();
  OneShot r{status.value_or(-2), out, try_parse_json(out), p.stderr_text()};
  return r;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-auhost-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return (root / name).string(); }
  std::filesystem::path root;
};

inline std::string shell(const std::string& command, int* status = nullptr) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  const int rc = ::pclose(pipe.release());
  if (status != nullptr) *status = rc;
  return out;
}

inline void sox(const std::string& arguments) {
  int rc = 0;
  std::string out = shell("sox " + arguments, &rc);
  if (rc != 0) throw std::runtime_error("sox failed: " + out);
}

// Every sample of a file, interleaved.
inline std::vector<float> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("cannot read " + path);
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

inline void write_wav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
  sf_close(f);
}

}  // namespace qm::test
