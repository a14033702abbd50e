// Throughput of the 16-bit reduction per dither method on 10 minutes of
// 48 kHz stereo, and of whole-file 44.1 -> 48 kHz resampling against sox's
// own very-high-quality rate conversion on the same file in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <sys/resource.h>

#include "model/audio_convert.hpp"
#include "bench_support.hpp"
#include "model/dither.hpp"
#include "model/resample.hpp"

using qm::AudioBuffer;
using namespace qm::model;

namespace {

// The seed is fixed, so each call starts from the same noise sequence. Channel 0 carries 220 Hz
// and channel 1 carries 330 Hz at amplitude 0.4, and the one generator runs on from the first
// channel into the second, so their noise differs too.
AudioBuffer<double> test_signal(std::size_t frames, double rate) {
  AudioBuffer<double> a(2, frames);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> noise(0.0, 0.01);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      a.channel(c)[i] =
          0.4 * std::sin(2 * M_PI * (220.0 + 110.0 * static_cast<double>(c)) * static_cast<double>(i) / rate) +
          noise(gen);
  return a;
}

const AudioBuffer<double>& ten_minutes_48k() {
  // Built on the first call and kept until exit, so the reduction cases share one signal: 28.8
  // million frames by 2 channels, about 461 MB as doubles.
  static const AudioBuffer<double> audio = test_signal(10 * 60 * 48000, 48000.0);
  return audio;
}

// (down, up) that the 48 kHz decision table maps to the method.
void reduce(benchmark::State& state, const char* method, int down, int up) {
  const auto& audio = ten_minutes_48k();
  // reduce_to_int16 gets the transposition, not a method name, so the benchmark's label holds only
  // while the table picks that method. A mismatch skips the case instead of timing another method
  // under this name.
  if (select_dither(48000, down, up) != method) {
    state.SkipWithError("the decision table no longer maps this transposition to the method");
    return;
  }
  for (auto _ : state) {
    auto r = reduce_to_int16(audio, 48000, down, up);
    benchmark::DoNotOptimize(r.data.data());
  }
  const double samples = static_cast<double>(audio.channels() * audio.frames());
  // The counter takes the samples of one iteration, 57.6 million over both channels; the library
  // multiplies by the iteration count and divides by the elapsed time.
  state.counters["Msamples_per_s"] = benchmark::Counter(samples / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

std::filesystem::path bench_dir() { return qm::bench::run_dir("conversion_bench"); }

// User plus system CPU seconds of this process or of its reaped children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void resample_vs_sox(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto src = dir / "in_44100.wav";
  const auto ours_out = dir / "ours_48000.wav";
  const auto sox_out = dir / "sox_48000.wav";
  write_audio(src, test_signal(10 * 60 * 44100, 44100.0), 44100, "FLOAT");
  const std::string sox = "sox -q '" + src.string() + "' -r 48000 -e floating-point '" + sox_out.string() + "' rate -v";
  double sox_seconds = 0.0;
  double ours_seconds = 0.0;
  double ours_cpu = 0.0;
  double sox_cpu = 0.0;
  for (auto _ : state) {
    // RUSAGE_SELF sums all threads of the process, so the CPU seconds can exceed the wall seconds
    // if the work runs in parallel.
    const double c0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    const auto in = read_channel_first(src);
    const auto out = resample_channel_first(in.audio, in.sample_rate, 48000);
    write_audio(ours_out, out, 48000, "FLOAT");
    const auto t1 = std::chrono::steady_clock::now();
    ours_seconds += std::chrono::duration<double>(t1 - t0).count();
    ours_cpu += cpu_seconds(RUSAGE_SELF) - c0;
    // Keeps sox out of the benchmark's own time; the ratios come from the separate clocks read
    // here.
    state.PauseTiming();
    const double k0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto s0 = std::chrono::steady_clock::now();
    // std::system waits for the shell, so the CPU time of sox is already in RUSAGE_CHILDREN when
    // it is read below.
    if (std::system(sox.c_str()) != 0) {
      state.SkipWithError("sox failed");
      break;
    }
    sox_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    sox_cpu += cpu_seconds(RUSAGE_CHILDREN) - k0;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours_seconds / iterations;
  state.counters["sox_v_s"] = sox_seconds / iterations;
  // A ratio of summed times, below 1 when our read, resample and write take less wall time than
  // sox.
  state.counters["ours_to_sox_ratio"] = ours_seconds / sox_seconds;
  state.counters["ours_cpu_s"] = ours_cpu / iterations;
  state.counters["sox_v_cpu_s"] = sox_cpu / iterations;
  state.counters["cpu_ratio"] = ours_cpu / sox_cpu;
  state.counters["Msamples_per_s"] =
      benchmark::Counter(10.0 * 60 * 44100 * 2 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK_CAPTURE(reduce, sA4, "sA4", 0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(reduce, sA5, "sA5", 0, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(reduce, tpdf, "tpdf", 20, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
// The count is fixed at two because each pass converts ten minutes of audio twice, once by each
// program.
BENCHMARK(resample_vs_sox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
