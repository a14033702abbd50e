// Swapping the sides of 100 stereo 10 s files against `sox in out remix 2 1`
// run once per file, and the loudness route over 100 items.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/processing/processing_loudness.hpp"
#include "api/processing/processing_swap.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
// Times the stereo swap and the loudness analysis over one set of 100 noise files, with sox run
// file by file as the yardstick for the swap. sox makes only the first file and the rest are
// copies of it; files already present are reused, so the second benchmark need not build them
// again. Each benchmark installs allowed roots covering its folder before it calls the route, and
// clears them once its measurements are done.
constexpr int FILES = 100;

fs::path bench_dir() { return qm::bench::run_dir("processing_swap_bench"); }

// An empty result means that sox failed to make the first file; callers test for it and skip the
// benchmark.
std::vector<std::string> fixtures(const fs::path& dir) {
  std::vector<std::string> paths;
  const fs::path first = dir / "src" / "take_000.wav";
  if (!fs::exists(first)) {
    const std::string make = "sox -D -n -r 48000 -c 2 -b 24 '" + first.string() + "' synth 10 pinknoise vol 0.3";
    if (std::system(make.c_str()) != 0) return {};
  }
  for (int i = 0; i < FILES; ++i) {
    // Adding 1000 and dropping the first digit pads to three places: 7 becomes "1007", then "007".
    // Index 0 names the first file itself, which exists by then and is not copied.
    const fs::path p = dir / "src" / ("take_" + std::to_string(1000 + i).substr(1) + ".wav");
    if (!fs::exists(p)) fs::copy_file(first, p);
    paths.push_back(p.string());
  }
  return paths;
}

void install_roots(const fs::path& dir) {
  qm::app::install_allowed_roots(
      std::make_shared<qm::app::AllowedRoots>((dir / "roots.json").string(), (dir / "legacy.json").string()));
  qm::app::register_allowed_root(dir.string());
}

void swap_vs_sox(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const std::vector<std::string> paths = fixtures(dir);
  if (paths.empty()) {
    state.SkipWithError("sox could not make the fixtures");
    return;
  }
  install_roots(dir);
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& p : paths) {
    const std::string cmd = "sox '" + p + "' '" + (dir / "sox_out.wav").string() + "' remix 2 1";
    // A failure ends the benchmark, because a total over fewer files would make sox look faster
    // than it is.
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sox remix failed");
      return;
    }
  }
  const double sox_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  qm::api::SwapStereoRequest request;
  request.output_dir = (dir / "project").string();
  request.paths = paths;
  double ours = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::api::process_swap_stereo_sides(request));
    // Assigned rather than summed, so it holds the last pass alone, which is the whole measurement
    // with the single iteration registered below.
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The output is deleted with the clock paused, so the cleanup does not count towards the
    // benchmark's own time.
    state.PauseTiming();
    fs::remove_all(dir / "project" / "Samples");
    state.ResumeTiming();
  }
  state.counters["ours_s"] = ours;
  state.counters["sox_s"] = sox_s;
  // Below 1 means faster than sox: 2 s against 8 s gives 0.25.
  state.counters["ours_to_sox_ratio"] = ours / sox_s;
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(swap_vs_sox)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void loudness_route(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const std::vector<std::string> paths = fixtures(dir);
  if (paths.empty()) {
    state.SkipWithError("sox could not make the fixtures");
    return;
  }
  install_roots(dir);
  qm::api::AnalyzeLoudnessRequest request;
  for (const std::string& p : paths) request.jobs.push_back({p, p, std::nullopt, std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(qm::api::process_analyze_loudness(request));
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(loudness_route)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
