#pragma once
// qm-hwsynth as a child process of a test or benchmark: started under a
// unique name, ready once it says so, stopped and reaped when it goes; its
// MIDI log read back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../common/ended_runs.hpp"
#include "common/process.hpp"
#include "tests/common/child_progress.hpp"
#include "tests/tools/unique_name.hpp"

// The build folder that holds tests/tools/qm-hwsynth.
#ifndef QM_HWSYNTH_BUILD_DIR
#if defined(QM_TEST_BUILD_DIR)
#define QM_HWSYNTH_BUILD_DIR QM_TEST_BUILD_DIR
#else
#define QM_HWSYNTH_BUILD_DIR QM_BENCH_BUILD_DIR
#endif
#endif

namespace qm::testtools {

// One MIDI event as the synth logged it.
struct SynthEvent {
  long long frame = 0;
  std::vector<int> bytes;
};

// A qm-hwsynth process under a unique name, stopped and reaped on every way
// out of the test.
class HwSynth {
 public:
  explicit HwSynth(std::vector<std::string> options = {}, std::map<std::string, std::string> env = {})
      : name_((qm::test::sweep_ended_runs("qmhw"), unique_name("qmhw"))),
        log_(std::filesystem::temp_directory_path() / (name_ + ".midi.log")) {
    WorkerSpawn spec;
    spec.argv = {std::string(QM_HWSYNTH_BUILD_DIR) + "/tests/tools/qm-hwsynth", "--name", name_, "--log",
                 log_.string()};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.env = environment_map();
    for (auto& [k, v] : env) spec.env[k] = v;
    spec.parse_json = false;
    spec.log_tag = "HWSYNTH";
    spec.on_text = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      if (line == "ready") ready_ = true;
      int key = 0;
      if (std::sscanf(line.c_str(), "xrun %d", &key) == 1) xrun_keys_.push_back(key);
      if (std::sscanf(line.c_str(), "stalled %d", &key) == 1) stalled_keys_.push_back(key);
    };
    spec.on_exit = [this](int) {
      std::lock_guard lock(mutex_);
      exited_ = true;
    };
    proc_ = std::make_unique<WorkerProcess>(std::move(spec));
    // Opening its JACK client on a loaded machine may take far longer than
    // on a quiet one: the wait goes on while the synth works or waits for a
    // core, and gives up once it did nothing for ten seconds.
    const auto flag = [this](const bool& which) {
      std::lock_guard lock(mutex_);
      return which;
    };
    const bool ready = wait_on_child(
        static_cast<pid_t>(proc_->pid()), std::chrono::seconds(10), [&] { return flag(ready_); },
        [&] { return flag(exited_); });
    if (!ready) throw std::runtime_error("qm-hwsynth did not become ready");
  }
  ~HwSynth() {
    proc_->stop(std::chrono::milliseconds(3000));
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  HwSynth(const HwSynth&) = delete;
  HwSynth& operator=(const HwSynth&) = delete;

  const std::string& name() const { return name_; }
  std::string midi_in() const { return name_ + ":midi_in"; }
  // Quits the instrument: its ports leave the JACK graph.
  void quit() { proc_->stop(std::chrono::milliseconds(3000)); }

  // The keys sounding (the last note-on's) when the server reported an
  // xrun to the synth, and when one of its cycles stalled (--stall-notes).
  std::vector<int> xrun_keys() const {
    std::lock_guard lock(mutex_);
    return xrun_keys_;
  }
  std::vector<int> stalled_keys() const {
    std::lock_guard lock(mutex_);
    return stalled_keys_;
  }

  std::vector<SynthEvent> events() const {
    std::vector<SynthEvent> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      SynthEvent ev;
      fields >> ev.frame;
      std::string byte;
      while (fields >> byte) ev.bytes.push_back(std::stoi(byte, nullptr, 16));
      out.push_back(std::move(ev));
    }
    return out;
  }
  // The events once `count` of them arrived (or the time ran out).
  std::vector<SynthEvent> wait_events(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(3)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<SynthEvent> evs = events();
    while (evs.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      evs = events();
    }
    // A little longer, so that surplus events would show too.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return events();
  }

 private:
  std::string name_;
  std::filesystem::path log_;
  std::unique_ptr<WorkerProcess> proc_;
  mutable std::mutex mutex_;
  std::vector<int> xrun_keys_;
  std::vector<int> stalled_keys_;
  bool ready_ = false;
  bool exited_ = false;
};

}  // namespace qm::testtools
