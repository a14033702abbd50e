#pragma once
// What the import-route benchmarks that measure a format's route against the
// SoundFont 2 import route of the same regions share: the SF2 bank, the
// timing loop, and the program's start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "api/import/import_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_writer.hpp"

namespace qm::bench {

// The wall-clock seconds `run` takes.
inline double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bank our SF2 writer makes of `regions`, at "<dir>/sf2/Bench.sf2".
inline std::filesystem::path write_sf2_bank(const std::filesystem::path& dir, const qm::Json& regions) {
  const std::filesystem::path path = dir / "sf2" / "Bench.sf2";
  std::filesystem::create_directories(path.parent_path());
  qm::formats::sf2::write_sf2(path, regions);
  return path;
}

// Each round runs `import` (which answers the regions it read, counted inside
// the timing) and the SF2 import route on `sf2_bank` in turn, the order
// alternating, and takes the format's time as the iteration time. The
// counters are the medians of both sides and of their ratio, "ratio_to_sf2".
inline void import_against_sf2(benchmark::State& state, const std::filesystem::path& sf2_bank,
                               const std::function<std::size_t()>& import) {
  const qm::Json sf2_payload{{"sf2_path", sf2_bank.string()}};
  std::vector<double> mine, sf2, ratios;
  std::size_t regions_seen = 0;
  bool format_first = true;
  for (auto _ : state) {
    double t_mine = 0, t_sf2 = 0;
    in_turn(
        format_first, [&] { t_mine = seconds([&] { regions_seen = import(); }); },
        [&] { t_sf2 = seconds([&] { benchmark::DoNotOptimize(qm::api::load_sf2_endpoint(sf2_payload)); }); });
    format_first = !format_first;
    state.SetIterationTime(t_mine);
    mine.push_back(t_mine);
    sf2.push_back(t_sf2);
    ratios.push_back(t_mine / t_sf2);
  }
  state.counters["regions"] = static_cast<double>(regions_seen);
  state.counters["format_ms"] = 1000.0 * percentile(mine, 0.5);
  state.counters["sf2_ms"] = 1000.0 * percentile(sf2, 0.5);
  state.counters["ratio_to_sf2"] = percentile(ratios, 0.5);
  report_memory(state);
}

// Runs the program's benchmarks; the routes keep their private folders and
// persisted roots in `scratch`.
inline int run_import_benchmarks(int argc, char** argv, const std::filesystem::path& scratch) {
  ::setenv("QUILLMERE_USER_DATA", (scratch / "data").c_str(), 1);
  qm::app::install_allowed_roots(
      std::make_shared<qm::app::AllowedRoots>((scratch / "roots.json").string(), (scratch / "legacy.json").string()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qm::bench
