// The work a hardware capture does on each take between two notes: head
// alignment, finishing and the WAV with its region record, for 10 s and
// 60 s stereo takes at 48 and 96 kHz. Target: under 50 ms for 10 s at
// 48 kHz, so the gaps between notes do not grow.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "bench/bench_support.hpp"
#include "sampling/hardware/capture_postprocess.hpp"
#include "sampling/engine/name_reservation.hpp"

namespace {

using namespace qm::sampling;

qm::AudioBuffer<float> take_of(double seconds, double rate) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  qm::AudioBuffer<float> b(2, frames);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-1e-4f, 1e-4f);
  const auto note_on = static_cast<std::size_t>(0.3 * rate + 0.02 * rate);
  for (std::size_t c = 0; c < 2; ++c) {
    auto row = b.channel(c);
    for (std::size_t f = 0; f < frames; ++f) {
      row[f] = noise(rng);
      if (f >= note_on) row[f] += 0.4f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(f) / rate));
    }
  }
  return b;
}

void BM_TakeProcessing(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  const qm::AudioBuffer<float> take = take_of(seconds, rate);
  qm::bench::ScratchDir scratch("qm_capture_bench_");
  const std::string samples = (scratch.dir / "src").string();
  CaptureRegionOptions region;
  region.samples_abs = samples;
  region.samples_rel = "Samples";
  region.sample_rate = rate;
  int n = 0;
  for (auto _ : state) {
    AlignOptions align;
    align.note_on_frame = static_cast<std::int64_t>(0.3 * rate);
    auto [aligned, record] = align_capture_head(take, rate, align);
    const auto finished = finalize_capture_audio(aligned, rate, {});
    const auto name = reserve_sample_names(samples, "take_" + std::to_string(n++) + ".wav").at(0);
    benchmark::DoNotOptimize(build_capture_region(finished, name, region));
    state.PauseTiming();
    std::filesystem::remove(std::filesystem::path(samples) / name);
    state.ResumeTiming();
  }
  state.counters["take_MiB"] = static_cast<double>(take.frames() * 2 * sizeof(float)) / (1024.0 * 1024.0);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_TakeProcessing)
    ->Args({10, 48000})
    ->Args({10, 96000})
    ->Args({60, 48000})
    ->Args({60, 96000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
