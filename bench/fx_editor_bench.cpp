// The FX editor worker from spawn to its "ready" line on the test effect
// (20 runs, p50 and p99) against loading the bundle and running the 14
// warm-up blocks in this process: the ratio is the cost of the worker process.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/json_text.hpp"
#include "common/process.hpp"
#include "platform/plughost/plughost.hpp"
#include "plugins/fx_rack/fx_editor_worker.hpp"
#include "qm_test_plugins.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using qm::bench::percentile;

void report(benchmark::State& state, const std::vector<double>& runs, double& keep_p50) {
  keep_p50 = percentile(runs, 0.5);
  state.counters["p50_ms"] = keep_p50 * 1000.0;
  state.counters["p99_ms"] = percentile(runs, 0.99) * 1000.0;
}

// Medians in seconds, kept across the two benchmarks so that the second can divide by the first;
// 0.0 means that side has not reported.
double fx_in_process_p50 = 0.0;
double fx_worker_p50 = 0.0;

void BM_FxEditorLoadAndWarmInProcess(benchmark::State& state) {
  std::vector<double> runs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::plughost::VST3Plugin fx(QM_TEST_FX_BUNDLE);
    const qm::AudioBuffer<float> silence(2, qm::plugins::FX_EDITOR_BLOCK);
    for (int i = 0; i < qm::plugins::fx_editor_warmup_blocks(); ++i)
      (void)fx.process(silence, qm::plugins::FX_EDITOR_SAMPLE_RATE, qm::plugins::FX_EDITOR_BLOCK, false);
    // Taken while fx is still alive, so destroying the plugin stays out of the figure.
    const double s = seconds_since(t0);
    state.SetIterationTime(s);
    runs.push_back(s);
  }
  report(state, runs, fx_in_process_p50);
}

void BM_FxEditorWorkerSpawnToReady(benchmark::State& state) {
  std::vector<double> runs;
  for (auto _ : state) {
    // Fresh for each run and declared before the worker, so these outlive it: on_message holds
    // references to them.
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    Clock::time_point ready_at;
    qm::WorkerSpawn spec;
    spec.argv = {QM_BACKEND_EXE, "--qm-worker", "fx_editor", QM_TEST_FX_BUNDLE};
    spec.env = qm::environment_map();
    spec.on_stderr = [](const std::string&) {};
    // Lines of another type, or with none, are ignored. The time is stamped here, under the lock,
    // so the waiting thread's wake-up delay is not counted.
    spec.on_message = [&](const qm::Json& line) {
      if (line.value("type", "") != "ready") return;
      std::lock_guard lock(mu);
      ready = true;
      ready_at = Clock::now();
      cv.notify_all();
    };
    const auto t0 = Clock::now();
    qm::WorkerProcess worker(std::move(spec));
    worker.send_line("{}");
    {
      std::unique_lock lock(mu);
      // The predicate covers a ready line that arrives before this wait begins, as well as
      // spurious wake-ups. After 60 s without one the benchmark ends with an error and reports no
      // time for this run.
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready; })) {
        state.SkipWithError("no ready line");
        break;
      }
    }
    (void)worker.wait(std::chrono::seconds(10));
    // Ends at the ready line, so the wait for the worker above is not part of it.
    const double s = std::chrono::duration<double>(ready_at - t0).count();
    state.SetIterationTime(s);
    runs.push_back(s);
  }
  report(state, runs, fx_worker_p50);
  // Left out when the in-process benchmark did not run, for instance when filtered out. Medians of
  // 0.5 s and 0.2 s would give 2.5.
  if (fx_in_process_p50 > 0.0) state.counters["x_in_process"] = fx_worker_p50 / fx_in_process_p50;
}

}  // namespace

// Registered first so that its median is there when the worker benchmark forms the ratio.
BENCHMARK(BM_FxEditorLoadAndWarmInProcess)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FxEditorWorkerSpawnToReady)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
