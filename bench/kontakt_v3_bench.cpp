// The Kontakt v3 writer's text layer at the header's limit: 65 535 zone
// elements, then the zone-list splice and the level-9 repack of the whole
// document. Reports wall time, peak memory and the compressed size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "formats/kontakt/kontakt_v3_zones.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using namespace qm::formats::kontakt;

constexpr std::int64_t kZones = 65535;

fs::path shipped_template() {
  return fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "resources" / "kontakt_v3_template.nki";
}

std::string all_zones() {
  std::string zones;
  for (std::int64_t i = 0; i < kZones; ++i) {
    const Json region = {{"lokey", i % 128}, {"hikey", i % 128}, {"pitch_keycenter", i % 128},
                         {"lovel", (i / 128) % 128}, {"hivel", 127}, {"volume", -0.5 * static_cast<double>(i % 24)},
                         {"pan", static_cast<double>(i % 201 - 100)}, {"tune", 0.01 * static_cast<double>(i % 50)},
                         {"loop_mode", i % 2 == 0 ? "loop_forward" : "one_shot"}, {"loop_start", 100},
                         {"loop_end", 20000}};
    zones += zone_xml(i, region, "Bench Samples", "Zone " + std::to_string(i) + ".wav", i % 4);
  }
  return zones;
}

void BM_ZoneXml(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string zones = all_zones();
    bytes = zones.size();
    benchmark::DoNotOptimize(zones.data());
  }
  state.counters["xml_MB"] = static_cast<double>(bytes) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ZoneXml)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SpliceAndRepack(benchmark::State& state) {
  const auto [header, xml] = load_template(shipped_template());
  const std::string zones = all_zones();
  std::size_t compressed = 0;
  for (auto _ : state) {
    const std::string doc = set_sample_totals(splice_zones(xml, zones), 123456789);
    const std::string file = repack(header, doc, kZones, 123456789);
    compressed = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["xml_MB"] = static_cast<double>(zones.size()) / 1e6;
  state.counters["file_MB"] = static_cast<double>(compressed) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_SpliceAndRepack)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
