#pragma once
// Test helpers of the hardware capture worker: qm-hwsynth on the JACK
// server, its MIDI log, and the worker's output lines read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "tests/tools/hwsynth_process.hpp"
#include "sampling/hardware/hardware_frame.hpp"
#include "tests/tools/jack_required.hpp"

namespace qm::sampling::testing {

using qm::testtools::HwSynth;
using qm::testtools::SynthEvent;
using qm::testtools::unique_name;

// The output lines of emit, captured through a pipe while it lives.
class CapturedLines {
 public:
  CapturedLines() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    writer_ = std::make_unique<JsonLinesWriter>(fds_[1]);
    set_hardware_output(writer_.get());
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~CapturedLines() {
    stop();
    ::close(fds_[0]);
  }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // Ends the capture and returns every whole line written before the call:
  // the reader drains the pipe to its end, so a loaded machine cannot leave
  // the last lines unread.
  std::vector<std::string> lines() {
    stop();
    std::vector<std::string> out;
    std::istringstream in(text_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  void stop() {
    if (fds_[1] < 0) return;
    set_hardware_output(nullptr);
    ::close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<JsonLinesWriter> writer_;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

#ifdef QM_BACKEND_EXE
// The hardware worker as a process of its own: its JSON lines, the lines
// that are no JSON, and its exit status.
using Lines = std::vector<Json>;

struct WorkerRun {
  Lines lines;
  std::vector<std::string> text;  // stdout lines that are no JSON
  std::optional<int> status;
};

class Worker {
 public:
  // `launcher`, when given, is the whole command line instead of the worker's
  // own (a shell that starts the worker, say).
  explicit Worker(std::vector<std::string> args, std::vector<std::string> launcher = {}) {
    WorkerSpawn spec;
    spec.argv = launcher.empty() ? std::vector<std::string>{QM_BACKEND_EXE, "--qm-worker", "hardware_capture"}
                                 : std::move(launcher);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = environment_map();
    spec.log_tag = "HARDWARE WORKER";
    spec.on_message = [this](const Json& j) {
      std::lock_guard lock(mutex_);
      run_.lines.push_back(j);
      cv_.notify_all();
    };
    spec.on_text = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      run_.text.push_back(line);
    };
    // Passed on to the test's own error output, which ctest shows for a
    // failing test only: a worker that aborts says why there.
    spec.on_stderr = [](const std::string& line) { std::fprintf(stderr, "[hardware worker] %s\n", line.c_str()); };
    proc_ = std::make_unique<WorkerProcess>(std::move(spec));
  }
  WorkerProcess& proc() { return *proc_; }
  // What the worker wrote so far.
  WorkerRun so_far() {
    std::lock_guard lock(mutex_);
    return run_;
  }
  // The lines that are no JSON, so far.
  std::vector<std::string> text() {
    std::lock_guard lock(mutex_);
    return run_.text;
  }
  WorkerRun finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto status = proc_->wait(limit);
    if (!status) proc_->stop();
    std::lock_guard lock(mutex_);
    WorkerRun r = run_;
    r.status = status;
    return r;
  }

 private:
  std::unique_ptr<WorkerProcess> proc_;
  std::mutex mutex_;
  std::condition_variable cv_;
  WorkerRun run_;
};

inline WorkerRun one_shot(const std::vector<std::string>& args, const std::string& input) {
  Worker w(args);
  w.proc().send_line(input);
  w.proc().close_stdin();
  return w.finish();
}

#endif

inline std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

inline std::vector<std::vector<int>> panic_bytes(int first_channel, int last_channel) {
  std::vector<std::vector<int>> out;
  for (int c = first_channel; c <= last_channel; ++c)
    for (int ctl : {64, 66, 67, 123, 120}) out.push_back({0xB0 | c, ctl, 0});
  return out;
}

inline std::vector<std::vector<int>> bytes_of(const std::vector<SynthEvent>& evs, std::size_t from = 0) {
  std::vector<std::vector<int>> out;
  for (std::size_t i = from; i < evs.size(); ++i) out.push_back(evs[i].bytes);
  return out;
}

}  // namespace qm::sampling::testing
