/*
 * Lets a test skip or fail by whether a JACK server answers, and collects what the worker emits. A
 * pipe's write end backs the global hardware output while a thread drains the read end into a
 * string shared under a mutex.
 */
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "tests/tools/hwsynth_process.hpp"
#include "sampling/hardware_frame.hpp"

namespace qm::sampling::testing {

using qm::testtools::HwSynth;
using qm::testtools::SynthEvent;
using qm::testtools::unique_name;

// The variable keeps the probe from starting a server itself; a missing jack_lsp also counts as
// not running.
inline bool jack_running() { return std::system("JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1") == 0; }

// A macro because FAIL and GTEST_SKIP return from the calling function; with CI set, FAIL returns
// before the skip is reached.
#define REQUIRE_JACK()                                                             \
  do {                                                                             \
    if (!::qm::sampling::testing::jack_running()) {                                \
      if (std::getenv("CI") != nullptr) FAIL() << "CI needs a running JACK server"; \
      GTEST_SKIP() << "no JACK server runs";                                       \
    }                                                                              \
  } while (0)

// The output lines of emit, captured through a pipe while it lives.
class CapturedLines {
 public:
  CapturedLines() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    writer_ = std::make_unique<JsonLinesWriter>(fds_[1]);
    set_hardware_output(writer_.get());
    // Started in the body, so mutex_ and text_ already exist although they are declared after
    // reader_.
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
    // Order matters: detach the writer, close the write end so read returns 0 and the loop ends,
    // join, then close the read end.
    set_hardware_output(nullptr);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // Whole lines written so far (waits briefly for the reader).
  std::vector<std::string> lines() {
    // Sleeps before locking, so the reader can still append meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  int write_fd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<JsonLinesWriter> writer_;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

}  // namespace qm::sampling::testing
