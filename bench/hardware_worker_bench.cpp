// The hardware worker as the backend runs it: one test note's wall time
// against the sum of its waits (target: at most that + 0.5 s), a preflight
// at the defaults against the sum of its note waits (target: at most 1.15x),
// and the time from SIGTERM during a note to the process's exit with the
// panic delivered.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "bench/bench_support.hpp"
#include "tests/tools/hwsynth_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

qm::WorkerSpawn worker_spec(const char* mode = "test-note") {
  qm::WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "hardware_capture", "--mode", mode};
  spec.env = qm::environment_map();
  spec.on_message = [](const qm::Json&) {};
  spec.on_text = [](const std::string&) {};
  spec.on_stderr = [](const std::string&) {};
  return spec;
}

std::string config(const qm::testtools::HwSynth& synth, int duration_ms) {
  return qm::Json(
             {{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}, {"duration_ms", duration_ms}})
      .dump();
}

void BM_TestNoteWallTime(benchmark::State& state) {
  qm::testtools::HwSynth synth({"--delay-ms", "10", "--release-ms", "50"});
  // pre-roll 300 ms + hold 600 ms + release 600 ms + the snapshot's settle (3 blocks)
  const double waits_s = 0.3 + 0.6 + 0.6 + 3 * 256.0 / 48000.0;
  std::vector<double> walls;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::WorkerProcess worker(worker_spec());
    worker.send_line(config(synth, 600));
    worker.close_stdin();
    worker.wait(std::chrono::seconds(30));
    walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["waits_s"] = waits_s;
  state.counters["wall_p50_s"] = qm::bench::percentile(walls, 0.5);
  state.counters["wall_max_s"] = qm::bench::percentile(walls, 1.0);
  state.counters["overhead_p50_s"] = qm::bench::percentile(walls, 0.5) - waits_s;
}
BENCHMARK(BM_TestNoteWallTime)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PreflightWallTime(benchmark::State& state) {
  qm::testtools::HwSynth synth({"--delay-ms", "10", "--release-ms", "50"});
  // Three loud notes: pre-roll 300 ms + hold 1.0 s + release 0.6 s + the
  // snapshot's settle, then a 0.2 s pause each.
  const double waits_s = 3 * (0.3 + 1.0 + 0.6 + 3 * 256.0 / 48000.0 + 0.2);
  std::vector<double> walls;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::WorkerProcess worker(worker_spec("preflight"));
    worker.send_line(qm::Json({{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}}).dump());
    worker.close_stdin();
    worker.wait(std::chrono::seconds(60));
    walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["waits_s"] = waits_s;
  state.counters["wall_p50_s"] = qm::bench::percentile(walls, 0.5);
  state.counters["ratio_p50"] = qm::bench::percentile(walls, 0.5) / waits_s;
  state.counters["ratio_max"] = qm::bench::percentile(walls, 1.0) / waits_s;
}
BENCHMARK(BM_PreflightWallTime)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SigtermToExit(benchmark::State& state) {
  qm::testtools::HwSynth synth({"--delay-ms", "0"});
  std::vector<double> ms;
  int panics_missing = 0;
  for (auto _ : state) {
    const std::size_t before = synth.events().size();
    qm::WorkerProcess worker(worker_spec());
    worker.send_line(config(synth, 5000));
    worker.close_stdin();
    synth.wait_events(before + 6, std::chrono::seconds(10));  // resets and the note-on
    const auto t0 = Clock::now();
    worker.terminate();
    worker.wait(std::chrono::seconds(10));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (synth.wait_events(before + 6 + 81).size() < before + 6 + 81) ++panics_missing;
  }
  state.counters["exit_p50_ms"] = qm::bench::percentile(ms, 0.5);
  state.counters["exit_p99_ms"] = qm::bench::percentile(ms, 0.99);
  state.counters["panics_missing"] = panics_missing;
}
BENCHMARK(BM_SigtermToExit)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
