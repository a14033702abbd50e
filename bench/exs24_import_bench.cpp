// EXS24 import: what the map-mode adapter adds to the classifier for a
// 10 000-zone instrument with long sample paths (target: at most 1.5 times
// the classifier alone on the same detection instrument).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "analysis/map_mode.hpp"
#include "formats/exs24/exs24_map_mode_adapter.hpp"

namespace exs = qm::formats::exs24;

namespace {

const exs::EXSDocument& big_document() {
  static const exs::EXSDocument doc = [] {
    static const char* const names[] = {"Grand Piano", "Kick", "Snare Drum", "Strings Ensemble",
                                        "Hi-Hat Closed", "Choir Aah", "Floor Tom", "Electric Guitar"};
    exs::EXSDocument d;
    d.source_path = "/home/producer/Music/Sample Libraries/Vendor Collection/Library Instrument.exs";
    d.instrument = std::make_shared<exs::EXSInstrument>();
    d.instrument->name = "Library Instrument";
    for (int g = 0; g < 32; ++g) {
      auto group = std::make_shared<exs::EXSGroup>();
      group->name = "Layer " + std::to_string(g);
      group->velocity_high = 127;
      if (g % 4 == 0) group->round_robin_position = g / 4;
      d.groups.put(g, group);
    }
    for (int i = 0; i < 10000; ++i) {
      const std::string name = std::string(names[i % 8]) + " " + std::to_string(i);
      auto sample = std::make_shared<exs::EXSSample>();
      sample->name = name;
      sample->file_name = name + ".wav";
      sample->file_path = "/home/producer/Music/Sample Libraries/Vendor Collection Volume 3/Multisamples/" +
                          std::string(names[i % 8]) + "/Velocity Layer " + std::to_string(i % 8) + "/Round Robin " +
                          std::to_string(i % 4);
      d.samples.put(i, sample);
      auto zone = std::make_shared<exs::EXSZone>();
      zone->name = name;
      zone->key_low = 21 + i % 88;
      zone->key_high = zone->key_low + 2;
      zone->root_key = zone->key_low;
      zone->velocity_range_enabled = true;
      zone->velocity_low = 1 + (i % 8) * 16;
      zone->velocity_high = 16 + (i % 8) * 16;
      zone->loop_enabled = true;
      zone->group_index = i % 32;
      zone->sample_index = i;
      d.zones.put(i, zone);
    }
    return d;
  }();
  return doc;
}

void BM_AdapterAndClassifier(benchmark::State& state) {
  const auto& doc = big_document();
  for (auto _ : state) benchmark::DoNotOptimize(exs::detect_exs24_map_mode(doc));
  state.counters["zones"] = static_cast<double>(doc.zones.size());
}
BENCHMARK(BM_AdapterAndClassifier)->Unit(benchmark::kMillisecond);

void BM_ClassifierAlone(benchmark::State& state) {
  const auto instrument = exs::build_detection_instrument_from_exs(big_document());
  for (auto _ : state) benchmark::DoNotOptimize(qm::analysis::detect_map_mode(instrument));
  state.counters["zones"] = static_cast<double>(instrument.zones.size());
}
BENCHMARK(BM_ClassifierAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
