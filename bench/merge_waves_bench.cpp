// Eight 30 s stereo waves merged onto a target (preview, nothing retuned)
// against `sox -m` of the same nine files.
#include <benchmark/benchmark.h>

#include "api/processing/merge_routes.hpp"
#include "processing_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::bench;

void merge_eight_vs_sox(benchmark::State& state) {
  const fs::path dir = bench_dir("merge_waves_bench");
  std::vector<fs::path> files;
  for (int i = 0; i < 9; ++i) {
    const fs::path p = dir / "src" / ("w" + std::to_string(i) + ".wav");
    // A wave left by an earlier run is used again, so sox makes only those that are absent. The
    // tones run from 110 to 990 Hz, and at a volume of 0.1 all nine add up to at most 0.9 of full
    // scale.
    if (!fs::exists(p) &&
        !sh("sox -D -n -r 48000 -c 2 -b 24 " + q(p) + " synth 30 sine " + std::to_string(110 * (i + 1)) + " vol 0.1")) {
      state.SkipWithError("sox could not make the fixtures");
      return;
    }
    files.push_back(p);
  }
  install_roots(dir);
  std::string mix = "sox -m";
  for (const fs::path& f : files) mix += " " + q(f);
  // sox mixes once, before the timed loop, and its single time is what the ratio is taken against.
  const double sox_s = seconds([&] { sh(mix + " -e floating-point -b 32 " + q(dir / "sox_mix.wav")); });
  qm::api::MergeWavesRequest request;
  request.output_dir = (dir / "project").string();
  request.commit = false;
  request.target = qm::Json{{"sample_path", files[0].string()},
                            {"sample_start", nullptr},
                            {"sample_end", nullptr},
                            {"volume", 0.0},
                            {"pan", 0.0},
                            {"offset", 0},
                            {"semitones", 0.0},
                            {"loop_start", nullptr},
                            {"loop_end", nullptr}};
  // Each source is a copy of the target's settings with only the path replaced, so files 1 to 8
  // are merged onto file 0 with zero volume, pan, offset and semitones.
  for (int i = 1; i < 9; ++i) {
    qm::Json w = request.target;
    w["sample_path"] = files[i].string();
    request.sources.push_back(w);
  }
  double ours = 0.0, peak = 0.0;
  for (auto _ : state) {
    // Resetting the peak first keeps memory used by the setup or an earlier pass out of this one.
    // Both ours and peak are overwritten each time, so the counters show the last pass.
    reset_peak_rss();
    ours = seconds([&] { benchmark::DoNotOptimize(qm::api::process_merge_waves(request)); });
    peak = peak_rss_bytes();
  }
  state.counters["ours_s"] = ours;
  state.counters["sox_s"] = sox_s;
  state.counters["ours_to_sox_ratio"] = ours / sox_s;
  state.counters["peak_rss_MB"] = peak / 1e6;
  // Takes back the roots installed above, which would otherwise outlive this benchmark.
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(merge_eight_vs_sox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
