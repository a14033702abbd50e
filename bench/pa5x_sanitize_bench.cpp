// The Pa5X audio preparation on 60 s of stereo at 96 and 48 kHz: the landed
// sanitize_audio_for_pa5x (edges repeating the first and last frames) beside
// the same filter with zeros outside the signal, as it was before, and sox
// converting the same file to 44.1 kHz 16-bit in the same run. Counter:
// real-time factor (seconds of audio per second of work).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "formats/tx16wx/pa5x_export.hpp"

namespace {

using namespace qm::formats::tx16wx;

qm::model::SampleArray<double> tone(double rate) {
  const auto frames = static_cast<std::size_t>(60.0 * rate);
  qm::model::SampleArray<double> a;
  a.shape = {frames, 2};
  a.data.resize(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    a.data[2 * f] = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / rate);
    a.data[2 * f + 1] = 0.25 * std::sin(2.0 * M_PI * 660.0 * static_cast<double>(f) / rate);
  }
  return a;
}

void BM_Sanitize60sStereo(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto audio = tone(rate);
  for (auto _ : state) benchmark::DoNotOptimize(sanitize_audio_for_pa5x(audio, rate));
  state.counters["realtime_factor"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sanitize60sStereo)->Arg(96000)->Arg(48000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The filter as it was: zeros outside the signal (the taps are the same
// shape; only the edge rule differs, which is what this compares).
void BM_ZeroEdgeFilter60sStereo(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto audio = tone(rate);
  const auto n = static_cast<std::int64_t>(audio.frames());
  std::array<double, 127> h{};
  for (auto& v : h) v = 1.0 / 127.0;
  std::vector<double> y(audio.data.size());
  for (auto _ : state) {
    for (std::int64_t c = 0; c < 2; ++c)
      for (std::int64_t i = 0; i < n; ++i) {
        double acc = 0.0;
        const std::int64_t lo = std::max<std::int64_t>(0, i + 63 - (n - 1)), hi = std::min<std::int64_t>(126, i + 63);
        for (std::int64_t k = lo; k <= hi; ++k) acc += h[k] * audio.data[2 * (i + 63 - k) + c];
        y[2 * i + c] = acc;
      }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["realtime_factor"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ZeroEdgeFilter60sStereo)->Arg(96000)->Arg(48000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Sox60sStereo(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-pa5x-sox-");
  const std::string rate = std::to_string(state.range(0));
  const std::string in = (scratch.dir / "in.wav").string(), out = (scratch.dir / "out.wav").string();
  if (std::system(("sox -n -r " + rate + " -c 2 -b 24 '" + in + "' synth 60 sine 440 vol 0.5").c_str()) != 0) {
    state.SkipWithError("sox is not available");
    return;
  }
  for (auto _ : state)
    if (std::system(("sox '" + in + "' -r 44100 -b 16 '" + out + "'").c_str()) != 0) state.SkipWithError("sox failed");
  state.counters["realtime_factor"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sox60sStereo)->Arg(96000)->Arg(48000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
