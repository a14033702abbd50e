// Drum kit or instrument: one 10 000-zone instrument with long sample paths
// (target: a few milliseconds), and a bank of 128 presets of 50 zones each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/map_mode.hpp"

namespace {

using qm::analysis::DetectionInstrument;
using qm::analysis::DetectionZone;

// The parity of variant picks the character: even gives looped, pitch-tracked zones three keys
// wide under "Keys", odd gives one-shot zones of a single key under "Percussion". The names mix
// pitched and drum words in both.
DetectionInstrument make_instrument(int zone_count, int variant) {
  static const char* const names[] = {"Grand Piano",   "Kick",      "Snare Drum", "Strings Ensemble",
                                      "Hi-Hat Closed", "Choir Aah", "Floor Tom",  "Electric Guitar"};
  DetectionInstrument inst;
  inst.name = std::string("Library Instrument ") + std::to_string(variant);
  inst.category = variant % 2 == 0 ? "Keys" : "Percussion";
  for (int i = 0; i < zone_count; ++i) {
    DetectionZone z;
    // Cycles through the 88 piano keys, 21 to 108, so zone 88 is back on key 21.
    const int key = 21 + (i % 88);
    const int width = variant % 2 == 0 ? 3 : 1;
    // The variant shifts the starting name, so neighbouring presets begin with different words:
    // zone 0 is "Grand Piano 0" for variant 0 and "Kick 0" for variant 1.
    z.name = std::string(names[(i + variant) % 8]) + " " + std::to_string(i);
    z.sample_name = z.name + ".wav";
    z.sample_path = "/home/producer/Music/Sample Libraries/Vendor Collection Volume 3/Multisamples/" +
                    std::string(names[(i + variant) % 8]) + "/Velocity Layer " + std::to_string(i % 8) +
                    "/Round Robin " + std::to_string(i % 4) + "/" + z.sample_name;
    z.key_low = key;
    z.key_high = std::min(127, key + width - 1);
    z.root_key = key;
    z.velocity_low = 1 + (i % 8) * 16;
    z.velocity_high = 16 + (i % 8) * 16;
    z.pitch_tracking = variant % 2 == 0;
    z.one_shot = variant % 2 != 0;
    z.loop_enabled = variant % 2 == 0;
    // For odd variants zones 0, 5, 10 and so on share one choke group; the others keep the
    // default.
    if (variant % 2 != 0 && i % 5 == 0) z.choke_group = 1;
    inst.zones.push_back(std::move(z));
  }
  return inst;
}

void BM_DetectLargeInstrument(benchmark::State& state) {
  // Variant 0 is the pitched kind. It is built before the loop, so the string work of 10 000 zones
  // is not timed.
  const auto inst = make_instrument(10000, 0);
  for (auto _ : state) benchmark::DoNotOptimize(qm::analysis::detect_map_mode(inst));
}
BENCHMARK(BM_DetectLargeInstrument)->Unit(benchmark::kMillisecond);

void BM_DetectPresetBank(benchmark::State& state) {
  std::vector<DetectionInstrument> bank;
  // Variants 0 to 127 give 64 presets of each kind. One iteration covers the whole bank, 6 400
  // zones, so the time shown is per bank and not per preset.
  for (int p = 0; p < 128; ++p) bank.push_back(make_instrument(50, p));
  for (auto _ : state) {
    for (const auto& inst : bank) benchmark::DoNotOptimize(qm::analysis::detect_map_mode(inst));
  }
}
BENCHMARK(BM_DetectPresetBank)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
