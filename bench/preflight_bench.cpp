// The preflight worker's wall time on the test synth at 48 kHz (10 runs, p50)
// against loading the synth and rendering the same 1.5 s in this process:
// the ratio is the cost of the process, the file and the metadata steps.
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
#include "qm_test_plugins.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times the same synth render first inside this process and then through a spawned worker, and
// keeps each median in a namespace variable so that the second benchmark can publish the ratio.
// Both measure by hand and pass the seconds to the library, which keeps building the worker's spec
// and request out of the figure. The in-process benchmark has to stay registered first, because
// the worker one reads the median it leaves behind.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using qm::bench::percentile;

void report(benchmark::State& state, const std::vector<double>& runs, double& keep_p50) {
  keep_p50 = percentile(runs, 0.5);
  state.counters["p50_ms"] = keep_p50 * 1000.0;
  state.counters["p99_ms"] = percentile(runs, 0.99) * 1000.0;
}

// Both medians are in seconds. Zero means not run yet, as when a filter selects only the worker
// benchmark, and the ratio is then left out.
double preflight_in_process_p50 = 0.0;
double preflight_worker_p50 = 0.0;

void BM_PreflightRenderInProcess(benchmark::State& state) {
  std::vector<double> runs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Loading belongs inside the timed span, since the worker also has to load the synth for every
    // run.
    qm::plughost::VST3Plugin synth(QM_TEST_SYNTH_BUNDLE);
    auto audio = synth.render({qm::plughost::MidiMessage::note_on(0, 69, 100, 0.0),
                               qm::plughost::MidiMessage::note_off(0, 69, 0, 1.0)},
                              {.duration = 1.5, .sample_rate = 48000, .num_channels = 2, .reset = false});
    benchmark::DoNotOptimize(audio);
    // Taken before the synth is destroyed at the end of the loop body, so unloading is not counted
    // here.
    const double s = seconds_since(t0);
    state.SetIterationTime(s);
    runs.push_back(s);
  }
  report(state, runs, preflight_in_process_p50);
}

void BM_PreflightWorker(benchmark::State& state) {
  const fs::path out = qm::bench::swept_temp_path("qm_preflight_bench_");
  std::vector<double> runs;
  for (auto _ : state) {
    // The mutex and the reply are captured by reference, so they are declared before the worker
    // and outlive it.
    std::mutex mu;
    std::string reply;
    qm::WorkerSpawn spec;
    spec.argv = {QM_BACKEND_EXE, "--qm-worker", "preflight"};
    spec.env = qm::environment_map();
    spec.on_stderr = [](const std::string&) {};
    spec.on_message = [&](const qm::Json& line) {
      std::lock_guard lock(mu);
      // Each message replaces the last, and one without a status clears the reply, so "Passed"
      // must come in the final message.
      reply = line.value("status", "");
    };
    const qm::Json request = {
        {"plugin_path", QM_TEST_SYNTH_BUNDLE}, {"output_dir", out.string()}, {"sample_rate", 48000}, {"test_note", 69}};
    const auto t0 = Clock::now();
    qm::WorkerProcess worker(std::move(spec));
    worker.send_line(qm::to_json_text(request, qm::JsonStyle::Protocol));
    worker.close_stdin();
    const auto status = worker.wait(std::chrono::seconds(60));
    const double s = seconds_since(t0);
    std::lock_guard lock(mu);
    // A run that fails early could be quick and pull the median down, so it is never recorded.
    // Leaving by break still reaches the folder's removal below.
    if (status != 0 || reply != "Passed") {
      state.SkipWithError("the preflight did not pass");
      break;
    }
    state.SetIterationTime(s);
    runs.push_back(s);
  }
  fs::remove_all(out);
  report(state, runs, preflight_worker_p50);
  if (preflight_in_process_p50 > 0.0) state.counters["x_in_process"] = preflight_worker_p50 / preflight_in_process_p50;
}

}  // namespace

BENCHMARK(BM_PreflightRenderInProcess)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreflightWorker)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
