// The Medeli writer's per-zone decisions over 100,000 generated regions:
// fingerprints per second, unchanged checks per second (half of them
// forgiven the default envelope), and zones encoded per second on the
// 100-byte template.
#include <benchmark/benchmark.h>

#include <vector>

#include "formats/medeli/medeli_fingerprint.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"

namespace {

using qm::Json;
using namespace qm::formats::medeli;

constexpr int REGIONS = 100000;

// The list is built on the first call and shared by the benchmarks below. They call this ahead of
// their timed loops, so building it isn't measured.
const std::vector<Json>& regions() {
  static const std::vector<Json> all = [] {
    std::vector<Json> out;
    out.reserve(REGIONS);
    // The fields cycle with different periods, which varies their combinations. Region 250 gets
    // key 122, tune 0.5, volume -3.33, pan -51 and a loop from 250 to 4250.
    for (int i = 0; i < REGIONS; ++i)
      out.push_back({{"name", "Zone " + std::to_string(i)},
                     {"lokey", i % 128},
                     {"hikey", i % 128},
                     {"lovel", 1},
                     {"hivel", 127},
                     {"pitch_keycenter", i % 128},
                     {"tune", (i % 100) / 100.0},
                     {"volume", -(i % 30) / 3.0},
                     {"pan", (i % 201) - 100},
                     {"loop_mode", "loop_forward"},
                     {"loop_start", i},
                     {"loop_end", i + 4000}});
    return out;
  }();
  return all;
}

void BM_Fingerprint(benchmark::State& state) {
  const auto& all = regions();
  std::size_t i = 0;
  // The remainder starts over at region 0 when there are more iterations than regions.
  for (auto _ : state) benchmark::DoNotOptimize(fingerprint(all[i++ % all.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Fingerprint);

void BM_Unchanged(benchmark::State& state) {
  const auto& all = regions();
  std::vector<std::string> kept;
  std::vector<Json> edited;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The fingerprint is taken before the edit below, so for even regions it describes a region
    // without ampeg_release.
    kept.push_back(fingerprint(all[i]));
    // A copy, because the shared list is const and the other benchmarks read it too.
    Json r = all[i];
    if (i % 2 == 0) r["ampeg_release"] = 0.2;
    edited.push_back(std::move(r));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // One index serves both lists, since a region has to be checked against its own fingerprint.
    const std::size_t k = i++ % all.size();
    benchmark::DoNotOptimize(unchanged(edited[k], kept[k]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Unchanged);

void BM_ComputedZone(benchmark::State& state) {
  const auto& all = regions();
  std::size_t i = 0;
  // Only the region varies from call to call; the other arguments stay fixed.
  for (auto _ : state) benchmark::DoNotOptimize(computed_zone(all[i++ % all.size()], {}, 0, 4000, 'L', 0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ComputedZone);

}  // namespace

BENCHMARK_MAIN();
