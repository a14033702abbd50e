// The waveform of a 10-minute 96 kHz stereo file cold (file just changed) and
// warm (cached), and the metadata route cold and warm against
// `sox <file> -n stat` on the same file.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include "api/processing/sample_info_routes.hpp"
#include "processing_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::bench;

// Returns an empty path when sox fails, which both benchmarks check before use. The file holds 600
// × 96,000 × 2 × 3 = 345,600,000 bytes of audio and is reused when it already exists.
fs::path long_file(const fs::path& dir) {
  const fs::path out = dir / "src" / "long96.wav";
  if (!fs::exists(out) && !sh("sox -D -n -r 96000 -c 2 -b 24 " + q(out) + " synth 600 pinknoise vol 0.3")) return {};
  return out;
}

// A new modification time: the cached entry no longer applies.
void touch(const fs::path& p) { ::utimes(p.c_str(), nullptr); }

// No iteration count is fixed, so the library may call this function several times with growing
// counts; the setup before the loop runs again each time.
void waveform(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  const fs::path dir = bench_dir("sample_info_bench");
  const fs::path f = long_file(dir);
  if (f.empty()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  install_roots(dir);
  // Fills the cache with the same arguments as the loop, so the warm case does not pay for a first
  // computation.
  qm::api::get_sample_waveform(f.string(), 800);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      // Done with the timer paused, before each cold call; one touch ahead of the loop would make
      // only the first pass cold.
      touch(f);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(qm::api::get_sample_waveform(f.string(), 800));
  }
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(waveform)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMillisecond)->UseRealTime();

void metadata_vs_sox(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  const fs::path dir = bench_dir("sample_info_bench");
  const fs::path f = long_file(dir);
  if (f.empty()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  install_roots(dir);
  // Measured once per call of this function, outside the loop. The statistics go to stderr, hence
  // the redirect.
  const double sox_s = seconds([&] { sh("sox " + q(f) + " -n stat 2>/dev/null"); });
  qm::api::get_sample_metadata(f.string());
  double total = 0.0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      touch(f);
      state.ResumeTiming();
    }
    // Summed by hand because the ratio below needs the route's own seconds.
    total += seconds([&] { benchmark::DoNotOptimize(qm::api::get_sample_metadata(f.string())); });
  }
  state.counters["sox_stat_s"] = sox_s;
  // Mean time per call over sox's time: 10 calls taking 5 s in total against 2 s for sox give
  // 0.25. Reported for the cold case only, as a warm call is answered from the cache.
  if (cold) state.counters["ours_to_sox_ratio"] = total / static_cast<double>(state.iterations()) / sox_s;
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(metadata_vs_sox)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
