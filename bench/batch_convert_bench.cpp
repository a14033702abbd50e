// 100 stereo 10 s files, 44.1 -> 48 kHz and 24 -> 16 bits with shaped dither,
// in one batch request (up to 4 threads), against
// `sox in.wav -b 16 out.wav rate -v 48000 dither -s` over the same files with
// 4 parallel processes.
#include <benchmark/benchmark.h>

#include "api/processing/batch_convert.hpp"
#include "processing_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::bench;
constexpr int FILES = 100;

// Makes one noise file with sox and copies it for the rest, so all inputs hold the same audio.
// Files already present are kept. An empty list means sox failed.
std::vector<std::string> fixtures(const fs::path& dir) {
  std::vector<std::string> paths;
  const fs::path first = dir / "src" / "take_000.wav";
  if (!fs::exists(first) && !sh("sox -D -n -r 44100 -c 2 -b 24 " + q(first) + " synth 10 pinknoise vol 0.3")) return {};
  for (int i = 0; i < FILES; ++i) {
    // Adding 1000 and cutting the first digit pads the number to three places: 7 gives "1007",
    // then "007". Index 0 names the first file itself, which exists and is not copied.
    const fs::path p = dir / "src" / ("take_" + std::to_string(1000 + i).substr(1) + ".wav");
    if (!fs::exists(p)) fs::copy_file(first, p);
    paths.push_back(p.string());
  }
  return paths;
}

void batch_vs_sox(benchmark::State& state) {
  const fs::path dir = bench_dir("batch_convert_bench");
  const std::vector<std::string> paths = fixtures(dir);
  if (paths.empty()) {
    state.SkipWithError("sox could not make the fixtures");
    return;
  }
  install_roots(dir);
  fs::create_directories(dir / "sox_out");
  const double sox_s = seconds([&] {
    // Running inside "src" makes {} a bare file name, which serves both as input and as the name
    // under sox_out.
    sh("cd " + q(dir / "src") + " && ls take_*.wav | xargs -P 4 -I{} sox {} -b 16 " + q(dir / "sox_out") +
       "/{} rate -v 48000 dither -s");
  });
  qm::api::ConvertFormatRequest request;
  request.output_dir = (dir / "project").string();
  for (const std::string& p : paths) request.items.push_back({p, std::nullopt});
  request.target_sample_rate = 48000;
  request.target_bit_depth = 16;
  request.dither_mode = "shaped";
  double ours = 0.0, peak = 0.0;
  for (auto _ : state) {
    reset_peak_rss();
    ours = seconds([&] { benchmark::DoNotOptimize(qm::api::process_convert_format(request)); });
    peak = peak_rss_bytes();
    // Removing the converted files is left out of the timing, and a further round would start
    // without them.
    state.PauseTiming();
    fs::remove_all(dir / "project" / "Samples");
    state.ResumeTiming();
  }
  state.counters["ours_s"] = ours;
  state.counters["sox_4proc_s"] = sox_s;
  state.counters["ours_to_sox_ratio"] = ours / sox_s;
  state.counters["peak_rss_MB"] = peak / 1e6;
  qm::app::install_allowed_roots(nullptr);
}
// Wall time is used because the conversion may spread over several threads, whose work the main
// thread's CPU time would miss.
BENCHMARK(batch_vs_sox)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
