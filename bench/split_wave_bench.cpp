// Slice detection of a 10-minute 96 kHz stereo recording (time and peak
// memory per frame), and the sliding envelope against a direct convolution
// on one minute of it (speed-up).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "api/processing/split_wave.hpp"

namespace {

// Synthesises a two-channel recording in memory and measures slice detection on ten minutes of it,
// then the sliding and the direct envelope on one minute. The memory figures come from the peak of
// the whole process, which never falls, so a reading also contains whatever was allocated earlier.
constexpr int SR = 96000;

// Notes of 0.3 s every 0.8 s, left and right a little apart.
qm::AudioBuffer<double> recording(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * SR);
  qm::AudioBuffer<double> audio(2, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / SR;
    // Each 0.8 s cycle is silent for its first 0.5 s and sounds for the rest, so ten minutes hold
    // 750 notes.
    const double in_cycle = std::fmod(t, 0.8);
    const double v = in_cycle > 0.5 ? 0.5 * std::sin(2.0 * std::numbers::pi * 330.0 * t) : 0.0;
    audio.at(0, i) = v;
    audio.at(1, i) = 0.8 * v;
  }
  return audio;
}

double peak_rss_bytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void split_ten_minutes(benchmark::State& state) {
  const qm::AudioBuffer<double> audio = recording(600.0);
  // Read after the recording is built, so the extra figure leaves out its 16 bytes per frame,
  // while the plain per-frame figure includes them.
  const double before = peak_rss_bytes();
  std::size_t count = 0;
  for (auto _ : state) count = qm::api::split_find_slices(audio, SR, qm::api::SplitSettings{}).size();
  const double frames = static_cast<double>(audio.frames());
  state.counters["slices"] = static_cast<double>(count);
  state.counters["peak_rss_bytes_per_frame"] = peak_rss_bytes() / frames;
  state.counters["extra_peak_bytes_per_frame"] = (peak_rss_bytes() - before) / frames;
}
BENCHMARK(split_ten_minutes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void envelope_sliding_vs_direct(benchmark::State& state) {
  const qm::AudioBuffer<double> audio = recording(60.0);
  const qm::api::SplitSignals signals = qm::api::split_signals(audio);
  // The window is 7 ms, or 672 frames at this rate. The direct method's work grows with the window
  // length, so the speed-up depends on it.
  const std::int64_t win = static_cast<std::int64_t>(SR * 0.007);
  double sliding = 0.0, direct = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::api::split_envelope(signals.mono, win));
    sliding = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::api::split_envelope_direct(signals.mono, win));
    direct = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["sliding_s"] = sliding;
  state.counters["direct_s"] = direct;
  // Both envelopes run on the same signal and window; 0.1 s sliding against 5 s direct would give
  // 50.
  state.counters["speedup"] = direct / sliding;
}
BENCHMARK(envelope_sliding_vs_direct)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
