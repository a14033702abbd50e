#pragma once
// Shared pieces of the host control tests: a private application-data
// folder, stand-in workers made of small shell scripts, and a reset of the
// module-wide live worker state between cases.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "host_control/host_control.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::sampling::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using ScratchDir = qm::test::TempDir;

// A stand-in live worker: a shell that appends every command line it reads
// to `log` and ends at "shutdown" (or never, when `stubborn`: it then also
// ignores SIGTERM). Its command line carries the plug-in host marker.
inline LiveProc fake_worker(const fs::path& log, bool stubborn = false, const std::string& runtime_flag = "") {
  std::string script = stubborn ? "trap '' TERM; while IFS= read -r l; do printf '%s\\n' \"$l\" >> \"$0\"; done; "
                                  "while :; do sleep 1; done"
                                : "while IFS= read -r l; do printf '%s\\n' \"$l\" >> \"$0\"; "
                                  "case \"$l\" in *'\"shutdown\"'*) exit 0;; esac; done";
  std::vector<std::string> argv{"/bin/sh", "-c", script, log.string(), "--qm-worker", "plugin_host"};
  if (!runtime_flag.empty()) argv.push_back(runtime_flag);
  return spawn_live_worker(argv);
}

inline std::vector<std::string> received_lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(read_all(log));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Empties the slot, the parking cache and the standby pools, ending every
// worker they held, and resets the records.
inline void reset_live_state() {
  std::vector<LiveProc> doomed;
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    if (live.proc) doomed.push_back(std::move(live.proc));
    live.proc.reset();
    live.path.reset();
    for (auto& [key, entry] : live.parked) doomed.push_back(entry->proc);
    live.parked.clear();
    live.stderr_tail.clear();
    live.tempo.reset();
    ++live.generation;
  }
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    for (auto& [key, procs] : pool.procs) {
      for (auto& p : procs) doomed.push_back(p);
    }
    pool.procs.clear();
  }
  for (auto& p : doomed) {
    if (p && p->process) {
      p->process->kill();
      p->process->wait_for_exit(5s);
    }
  }
  app::set_plugin_status("idle");
  app::set_plugin_meter();
  app::set_plugin_engine();
  app::discard_pending_plugin_state();
}

// Children of this process whose command line carries `needle`.
inline std::vector<int> children_with(const std::string& needle) {
  std::vector<int> out;
  for (const auto& row : list_processes_for_sweep()) {
    if (row.ppid == ::getpid() && row.line.find(needle) != std::string::npos) out.push_back(row.pid);
  }
  return out;
}

}  // namespace qm::sampling::testing
