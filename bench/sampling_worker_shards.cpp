// Serial versus parallel sustain rendering: one whole batch of the test
// synth per iteration, run by the backend as the sampling worker, with 0
// (serial), 2 and 4 shard processes. Reports wall time, the speed-up over
// the serial run of the same job count, and the peak memory of the largest
// process (the worker or one shard).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/json_text.hpp"
#include "common/process.hpp"
#include "qm_test_plugins.hpp"

namespace {

namespace fs = std::filesystem;

std::map<int, double>& serial_seconds() {
  static std::map<int, double> m;
  return m;
}

void BM_SamplingBatch(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int shards = static_cast<int>(state.range(1));
  fs::path root = fs::temp_directory_path() / ("qm_worker_bench_" + std::to_string(::getpid()));
  double total_s = 0.0;
  int runs = 0;
  bool failed = false;
  for (auto _ : state) {
    fs::path out = root / std::to_string(runs);
    fs::remove_all(out);
    qm::Json payload = {{"path", QM_TEST_SYNTH_BUNDLE}, {"output_dir", out.string()}, {"project_name", "Bench"},
                        {"start_note", 24}, {"end_note", 24 + jobs - 1}, {"step_size", 1},
                        {"sustain_time", 1.0}, {"release_time", 0.5}};
    if (shards == 0) {
      payload["parallel_render"] = false;
    } else {
      payload["parallel_render_workers"] = shards;
    }
    qm::WorkerSpawn spec;
    spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
    spec.env = qm::environment_map();
    spec.env["BRANNOCK_PARALLEL"] = "1";
    spec.env["BRANNOCK_STATE_SETTLE_MS"] = "0";
    spec.on_stderr = [](const std::string&) {};
    std::mutex mu;
    std::string last_type;
    spec.on_message = [&](const qm::Json& line) {
      std::lock_guard lock(mu);
      if (line.contains("type")) last_type = line["type"].get<std::string>();
    };
    auto start = std::chrono::steady_clock::now();
    qm::WorkerProcess proc(std::move(spec));
    proc.send_line(qm::to_json_text(payload, qm::JsonStyle::Protocol));
    proc.close_stdin();
    int status = *proc.wait();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    {
      std::lock_guard lock(mu);
      if (status != 0 || last_type != "complete") failed = true;
    }
    total_s += seconds;
    ++runs;
    fs::remove_all(out);
  }
  fs::remove_all(root);
  if (failed) state.SkipWithError("the batch did not complete");
  double mean = runs ? total_s / runs : 0.0;
  if (shards == 0) serial_seconds()[jobs] = mean;
  state.counters["wall_s"] = mean;
  state.counters["jobs"] = jobs;
  auto serial = serial_seconds().find(jobs);
  if (serial != serial_seconds().end() && mean > 0.0) state.counters["speedup"] = serial->second / mean;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_rss_mb_largest_process"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Serial first, so that the shard runs can report their speed-up.
BENCHMARK(BM_SamplingBatch)
    ->ArgNames({"jobs", "shards"})
    ->Args({32, 0})
    ->Args({32, 2})
    ->Args({32, 4})
    ->Args({64, 0})
    ->Args({64, 2})
    ->Args({64, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
