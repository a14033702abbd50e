// The inner loops of the TX16Wx writers: 10,000 group settings read from
// their regions, resolved against a template and printed, and 100,000 drum
// names cleaned, family-prefixed and turned into sample stems (time per
// item in the counters).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_values.hpp"

namespace {

using namespace qm::formats::tx16wx;
using qm::Json;

std::vector<Json> make_regions(int count) {
  std::vector<Json> regions;
  regions.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The fields cycle with different periods, so neighbouring regions differ: i = 4 gives attack
    // 0.004, decay 0.5, sustain 96, volume -2, pan -6, fine tune -1 and coarse tune 1. Every third
    // decay is the string "0.25" instead of a number, which puts both JSON types through the
    // resolver.
    regions.push_back({{"ampeg_attack", 0.001 * (i % 50)},
                       {"ampeg_decay", i % 3 == 0 ? Json("0.25") : Json(0.5)},
                       {"ampeg_sustain", 100.0 - (i % 90)},
                       {"ampeg_release", 0.3 + 0.0001 * (i % 7)},
                       {"volume", -0.5 * (i % 13)},
                       {"pan", (i % 21) - 10},
                       {"fine_tune", (i % 11) - 5},
                       {"coarse_tune", i % 3}});
  }
  return regions;
}

void BM_ResolveGroupSettings(benchmark::State& state) {
  const std::vector<Json> regions = make_regions(10000);
  for (auto _ : state) {
    for (const auto& region : regions) {
      auto [formatted, resolved] = resolve_group_settings(region_sound_settings(region), "full");
      // Nothing else uses the result; handing over this pointer keeps the optimizer from dropping
      // the work.
      benchmark::DoNotOptimize(formatted.release.data());
    }
  }
  // Scaled by the iterations, divided by the time and then inverted, the count becomes seconds per
  // group: 10,000 groups in 20 ms read as 2 us.
  state.counters["per_group"] = benchmark::Counter(
      static_cast<double>(regions.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResolveGroupSettings)->Unit(benchmark::kMillisecond);

std::vector<Json> make_names(int count) {
  // Plain words stand beside ones with underscores, angle brackets, a slash or a colon. Two spaces
  // and the index follow, so i = 2 gives "B_S_Hat <open>  2" and no name repeats.
  static const char* const words[] = {"Kick", "Snare Top", "B_S_Hat <open>", "Tom / Low", "Crash:Ride", "Conga"};
  std::vector<Json> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names.emplace_back(std::string(words[i % 6]) + "  " + std::to_string(i));
  return names;
}

void BM_DrumNames(benchmark::State& state) {
  const std::vector<Json> names = make_names(100000);
  for (auto _ : state) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string clean = sanitize_tx_name(names[i]);
      const std::string prefixed = apply_tx_drum_family_prefix(names[i], "B");
      // The numbers stay within 1 to 127 and 1 to 4: i = 127 gives 1 and 4. All three calls start
      // from the raw name, not from the cleaned one.
      const Json stem = build_drum_wav_stem("BD", names[i], static_cast<std::int64_t>(1 + i % 127), 1 + i % 4);
      benchmark::DoNotOptimize(clean.data());
      benchmark::DoNotOptimize(prefixed.data());
      benchmark::DoNotOptimize(&stem);
    }
  }
  state.counters["per_name"] = benchmark::Counter(
      static_cast<double>(names.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DrumNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
