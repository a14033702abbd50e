// The hardware capture run as the backend runs it. A 12-note plan recorded
// from qm-hwsynth: wall time against the sum of the notes' pre-roll, hold,
// release and gaps (target: at most 1.1x), with the listening gap on (arg 1)
// and off (arg 0), and the worker's peak resident
// memory over what it held when the rig was ready, against one take's bound
// (max_frames x channels x 4 bytes). Then the processing of one take
// (alignment, finishing, WAV and region) in-process.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_support.hpp"
#include "sampling/hardware/capture_postprocess.hpp"
#include "tests/tools/hwsynth_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long status_kb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

void BM_TwelveNoteRun(benchmark::State& state) {
  qm::testtools::HwSynth synth({"--delay-ms", "10", "--release-ms", "50"});
  const fs::path out = fs::temp_directory_path() / qm::testtools::unique_name("qm-capture-bench");
  const double pre_roll = 0.3, hold = 0.4, release = 0.3, gap = 0.1;
  const int notes = 12;
  // With the listening gap, each gap also listens one 0.1 s slice before it
  // finds the instrument quiet.
  const bool adaptive = state.range(0) != 0;
  const double waits_s = notes * (pre_roll + hold + release) + (notes - 1) * (gap + (adaptive ? 0.1 : 0.0));
  std::vector<double> walls;
  double rss_ready_mb = 0, peak_mb = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    qm::Json jobs = qm::Json::array();
    for (int i = 0; i < notes; ++i)
      jobs.push_back({{"note", 48 + 2 * i}, {"velocity", 100}, {"output_filename", "n" + std::to_string(i) + ".wav"}});
    const qm::Json plan = {{"hardware",
                            {{"midi_port_name", synth.midi_in()},
                             {"input_device_name", synth.name()},
                             {"pre_roll_ms", pre_roll * 1000},
                             {"note_gap_ms", gap * 1000},
                             {"adaptive_decay", adaptive}}},
                           {"jobs", jobs},
                           {"output_dir", out.string()},
                           {"sustain_time", hold},
                           {"release_time", release}};
    std::atomic<bool> ready{false};
    qm::WorkerSpawn spec;
    spec.argv = {QM_BACKEND_EXE, "--qm-worker", "hardware_capture", "--mode", "capture"};
    spec.env = qm::environment_map();
    spec.on_message = [&](const qm::Json& j) {
      if (j.value("stage", "") == "ready") ready = true;
    };
    spec.on_text = [](const std::string&) {};
    spec.on_stderr = [](const std::string&) {};
    const auto t0 = Clock::now();
    qm::WorkerProcess worker(std::move(spec));
    worker.send_line(plan.dump());
    long ready_kb = -1, hwm_kb = -1;
    while (worker.running()) {
      const long hwm = status_kb(worker.pid(), "VmHWM:");
      if (hwm > 0) hwm_kb = hwm;
      if (ready && ready_kb < 0) ready_kb = status_kb(worker.pid(), "VmRSS:");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.wait(std::chrono::seconds(60));
    walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    rss_ready_mb = ready_kb / 1024.0;
    peak_mb = hwm_kb / 1024.0;
  }
  fs::remove_all(out);
  const double take_bound_mb = (pre_roll + hold + release + 5.0) * 48000 * 2 * 4 / 1048576.0;
  state.counters["waits_s"] = waits_s;
  state.counters["wall_p50_s"] = qm::bench::percentile(walls, 0.5);
  state.counters["ratio_p50"] = qm::bench::percentile(walls, 0.5) / waits_s;
  state.counters["ratio_max"] = qm::bench::percentile(walls, 1.0) / waits_s;
  state.counters["rss_at_ready_mb"] = rss_ready_mb;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["growth_mb"] = peak_mb - rss_ready_mb;
  state.counters["take_bound_mb"] = take_bound_mb;
}
BENCHMARK(BM_TwelveNoteRun)->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One 1.5 s stereo take at 48 kHz: alignment, finishing, WAV and region.
void BM_TakeProcessing(benchmark::State& state) {
  const double rate = 48000;
  const std::size_t note_on = 14400, frames = note_on + 72000;
  qm::AudioBuffer<float> take(2, frames);
  for (std::size_t c = 0; c < 2; ++c) {
    auto row = take.channel(c);
    for (std::size_t i = note_on + 480; i < frames; ++i)
      row[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 261.63 * static_cast<double>(i) / rate));
  }
  const fs::path dir = fs::temp_directory_path() / qm::testtools::unique_name("qm-take-bench");
  fs::create_directories(dir);
  int n = 0;
  for (auto _ : state) {
    qm::sampling::AlignOptions align;
    align.note_on_frame = static_cast<std::int64_t>(note_on);
    auto [aligned, record] = qm::sampling::align_capture_head(take, rate, align);
    const auto finished = qm::sampling::finalize_capture_audio(aligned, rate, {});
    qm::sampling::CaptureRegionOptions options;
    options.samples_abs = dir.string();
    options.samples_rel = "Samples";
    options.sample_rate = rate;
    options.extra = {{"alignment", record["alignment"]}};
    const std::string name = "t" + std::to_string(n++) + ".wav";
    { std::ofstream(dir / name); }
    benchmark::DoNotOptimize(qm::sampling::build_capture_region(finished, name, options));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TakeProcessing)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
