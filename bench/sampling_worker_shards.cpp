// Serial versus parallel sustain rendering of the 240-job plan
// (sampling_plan_240.hpp) on disk: one whole batch of the test synth per
// iteration, run by the backend as the sampling worker, serially and on 2, 4
// and 8 shard processes with default settings (and 4 shards with the state
// settle at 0 beside them). Reports wall time, its ratio to the bare render
// of the same notes through the hosting layer, the speed-up over the serial
// run, and the peak memory of the largest process (the worker or one shard).
// QM_BENCH_BACKEND names another backend build to run instead of this one's,
// so that two builds can be timed in alternation on the same machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/json_text.hpp"
#include "common/process.hpp"
#include "qm_test_plugins.hpp"
#include "sampling_plan_240.hpp"

namespace {

namespace fs = std::filesystem;

double& serial_seconds() {
  static double s = 0.0;
  return s;
}

double& bare_seconds() {
  static double s = 0.0;
  return s;
}

void BM_BareRender(benchmark::State& state) {
  double total = 0.0;
  int runs = 0;
  for (auto _ : state) {
    const double s = qm::bench::bare_render_seconds();
    state.SetIterationTime(s);
    total += s;
    ++runs;
  }
  bare_seconds() = runs ? total / runs : 0.0;
  state.counters["wall_s"] = bare_seconds();
}

void BM_SamplingBatch(benchmark::State& state) {
  const int shards = static_cast<int>(state.range(0));
  const bool settle_zero = state.range(1) != 0;
  fs::path root = qm::bench::disk_folder("qm_worker_bench");
  double total_s = 0.0;
  int runs = 0;
  bool failed = false;
  for (auto _ : state) {
    fs::path out = root / std::to_string(runs);
    fs::remove_all(out);
    qm::Json payload = {{"path", QM_TEST_SYNTH_BUNDLE},
                        {"output_dir", out.string()},
                        {"project_name", "Bench"},
                        {"start_note", qm::bench::PLAN_START_NOTE},
                        {"end_note", qm::bench::PLAN_END_NOTE},
                        {"step_size", qm::bench::PLAN_STEP},
                        {"velocities", qm::bench::plan_velocities()},
                        {"round_robins", qm::bench::PLAN_ROUND_ROBINS},
                        {"sample_rate", qm::bench::PLAN_SAMPLE_RATE},
                        {"sustain_time", qm::bench::PLAN_SUSTAIN_S},
                        {"release_time", qm::bench::PLAN_RELEASE_S}};
    if (shards == 0) {
      payload["parallel_render"] = false;
    } else {
      payload["parallel_render_workers"] = shards;
    }
    qm::WorkerSpawn spec;
    const char* other_build = std::getenv("QM_BENCH_BACKEND");
    spec.argv = {other_build != nullptr && *other_build ? other_build : QM_BACKEND_EXE, "--qm-worker", "sampling"};
    spec.env = qm::environment_map();
    spec.env["BRANNOCK_PARALLEL"] = "1";
    spec.env.erase("BRANNOCK_STATE_SETTLE_MS");
    if (settle_zero) spec.env["BRANNOCK_STATE_SETTLE_MS"] = "0";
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
  if (shards == 0) serial_seconds() = mean;
  state.counters["wall_s"] = mean;
  if (bare_seconds() > 0.0) state.counters["x_bare"] = mean / bare_seconds();
  if (serial_seconds() > 0.0 && mean > 0.0) state.counters["speedup"] = serial_seconds() / mean;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_rss_mb_largest_process"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The bare render and the serial run first, so that the others can report
// their ratios.
BENCHMARK(BM_BareRender)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SamplingBatch)
    ->ArgNames({"shards", "settle0"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
