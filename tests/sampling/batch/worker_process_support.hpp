#pragma once
// What the tests of the sampling worker as a process share: running the built
// backend's worker, payloads on the test synth, a look at what a run left in
// its folders and in /proc, and a fresh folder per test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/batch/shard_plan.hpp"
#include "sampling/batch/sampling_worker.hpp"
#include "tests/common/proc_scan.hpp"
#include "tests/common/child_progress.hpp"

namespace qm::sampling::worker_test {

namespace fs = std::filesystem;

struct WorkerRun {
  int status = -1;
  std::vector<Json> lines;
  std::vector<std::string> err;  // its standard error, a line each
};

inline WorkerRun run_worker(const std::vector<std::string>& extra_args, const std::string& input,
                            const std::map<std::string, std::string>& env_extra = {}, const fs::path& cwd = {}) {
  WorkerRun out;
  std::mutex mu;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
  for (const auto& a : extra_args) spec.argv.push_back(a);
  spec.env = environment_map();
  for (const auto& [k, v] : env_extra) spec.env[k] = v;
  spec.log_tag = "SAMPLING WORKER TEST";
  if (!cwd.empty()) spec.cwd = cwd;
  spec.on_stderr = [&](const std::string& line) {
    std::lock_guard lock(mu);
    out.err.push_back(line);
  };
  spec.on_message = [&](const Json& line) {
    std::lock_guard lock(mu);
    out.lines.push_back(line);
  };
  WorkerProcess proc(std::move(spec));
  if (!input.empty()) proc.send_line(input);
  proc.close_stdin();
  // A run on a loaded machine may take many times its time alone: wait while
  // the worker or its shards work, give up after a minute of nothing.
  std::optional<int> status;
  qm::testtools::ChildProgress progress(proc.pid(), std::chrono::minutes(1), std::chrono::minutes(20));
  while (!(status = proc.wait(std::chrono::milliseconds(100))) && progress.worth_waiting()) {
  }
  if (!status) {
    ADD_FAILURE() << "the sampling worker showed no progress for a minute";
    status = proc.stop(std::chrono::milliseconds(500));
  }
  out.status = *status;
  std::lock_guard lock(mu);
  return out;
}

// A batch worker of the built backend on `payload`, its input closed and
// its output ignored.
inline std::unique_ptr<WorkerProcess> start_quiet_worker(const Json& payload,
                                                         const std::map<std::string, std::string>& env_extra) {
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
  spec.env = environment_map();
  for (const auto& [k, v] : env_extra) spec.env[k] = v;
  spec.log_tag = "SAMPLING WORKER TEST";
  spec.on_stderr = [](const std::string&) {};
  spec.on_message = [](const Json&) {};
  auto proc = std::make_unique<WorkerProcess>(std::move(spec));
  proc->send_line(to_json_text(payload, JsonStyle::Protocol));
  proc->close_stdin();
  return proc;
}

class SamplingWorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm_worker_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

inline std::set<std::string> wav_names(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

inline Json parallel_payload(const fs::path& dir, int workers) {
  return Json{{"path", QM_TEST_SYNTH_BUNDLE},
              {"output_dir", dir.string()},
              {"project_name", "Par"},
              {"start_note", 36},
              {"end_note", 67},
              {"step_size", 1},
              {"sustain_time", 0.1},
              {"release_time", 0.05},
              {"parallel_render_workers", workers}};
}

// A custom plan of one zone per name, root keys from `first_key` and
// `key_step` apart, into `out`: rendered serially with 0 workers, else on
// shards.
inline Json named_zones_payload(const fs::path& out, int workers, const std::vector<std::string>& names, int first_key,
                                int key_step) {
  Json zones = Json::array();
  for (std::size_t z = 0; z < names.size(); ++z)
    zones.push_back(Json{{"root_key", first_key + key_step * static_cast<int>(z)},
                         {"velocity", 100},
                         {"id", names[z]},
                         {"output_filename", names[z] + ".wav"}});
  Json payload = parallel_payload(out, workers);
  payload["mode"] = "custom";
  payload["sampling_plan"] = zones;
  if (workers == 0) payload["parallel_render"] = false;
  return payload;
}

inline bool has_debris_of(const fs::path& out, int owner) {
  std::error_code ec;
  for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".shard-", 0) == 0) return true;
  }
  for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto stamp = state_folder_owner(it->path().filename().string());
    if (stamp && stamp->pid == owner) return true;
  }
  return false;
}

// Whether `pid` runs (a zombie waiting for its reaper does not).
inline bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The live children of `parent`, from /proc.
using qm::test::children_of;

// A parallel call on the instance's state for `jobs` that reports nothing,
// with shards of the built backend.
inline ParallelSustainCall quiet_shard_call(BatchInstrument& instrument, const SamplingSettings& settings,
                                            const std::vector<Json>& jobs, const std::optional<std::string>& state,
                                            BatchProgress& prog) {
  ParallelSustainCall call;
  call.plugin = &instrument;
  call.settings = &settings;
  call.jobs = &jobs;
  call.render_state_bytes = &state;
  call.emit_fn = [](const Json&) {};
  call.perf_log = [](const std::string&) {};
  call.prog = &prog;
  call.grand_total = static_cast<std::int64_t>(jobs.size());
  call.shard_command = {QM_BACKEND_EXE, "--qm-worker", "sampling", "--shard"};
  return call;
}

}  // namespace qm::sampling::worker_test
