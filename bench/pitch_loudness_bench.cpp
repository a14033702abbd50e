// The loudness summary of a 10-minute stereo 96 kHz file against libebur128
// on the same samples (target: at most 3x), and root-key detection and
// fine-tune measurement of 10 s and 60 s takes at 48 kHz (target: under 1 s
// for 10 s).
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "analysis/loudness.hpp"
#include "analysis/pitch_fine_tune.hpp"
#include "analysis/pitch_root_key.hpp"
#include "model/audio_io.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fixture() {
  const fs::path dir = fs::path(QM_BENCH_BUILD_DIR) / "pitch_loudness_bench";
  fs::create_directories(dir);
  const fs::path file = dir / "ten_minutes_96k.wav";
  if (!fs::exists(file)) {
    const std::string make = "sox -D -n -r 96000 -c 2 -b 24 '" + file.string() + "' synth 600 pinknoise vol 0.3";
    if (std::system(make.c_str()) != 0) return {};
  }
  return file;
}

double ebur128_seconds(const fs::path& file) {
  auto [audio, rate] = qm::model::load_audio_as_channel_first(file);
  const std::vector<double> inter = audio.interleaved();
  const auto t0 = std::chrono::steady_clock::now();
  ebur128_state* st = ebur128_init(2, static_cast<unsigned>(rate), EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
  const std::size_t hop = static_cast<std::size_t>(rate / 100);
  double best = -HUGE_VAL;
  for (std::size_t at = 0; at < audio.frames(); at += hop) {
    const std::size_t n = std::min(hop, audio.frames() - at);
    ebur128_add_frames_double(st, inter.data() + at * 2, n);
    double m = 0.0;
    ebur128_loudness_momentary(st, &m);
    best = std::max(best, m);
  }
  double integrated = 0.0;
  ebur128_loudness_global(st, &integrated);
  ebur128_destroy(&st);
  benchmark::DoNotOptimize(best);
  benchmark::DoNotOptimize(integrated);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Our summary includes reading the file; libebur128 is timed on samples
// already in memory, so the ratio is on the conservative side.
void loudness_vs_ebur128(benchmark::State& state) {
  const fs::path file = fixture();
  if (file.empty()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  double ours = 0.0, theirs = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::analysis::analyze_loudness(file));
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    theirs = ebur128_seconds(file);
  }
  state.counters["ours_s"] = ours;
  state.counters["ebur128_s"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(loudness_vs_ebur128)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

qm::AudioBuffer<double> take(double seconds) {
  const int rate = 48000;
  const auto n = static_cast<std::size_t>(seconds * rate);
  qm::AudioBuffer<double> audio(2, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (int k = 1; k <= 12; ++k) v += std::sin(2.0 * std::numbers::pi * k * 220.5 * t) / k;
    v *= 0.3 * std::exp(-t / 4.0);
    audio.at(0, i) = v;
    audio.at(1, i) = v;
  }
  return audio;
}

void root_key(benchmark::State& state) {
  const qm::AudioBuffer<double> audio = take(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::analysis::detect_root_key(audio, 48000));
}
BENCHMARK(root_key)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void fine_tune(benchmark::State& state) {
  const qm::AudioBuffer<double> audio = take(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::analysis::measure_fine_tune(audio, 48000, 57.0));
}
BENCHMARK(fine_tune)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
