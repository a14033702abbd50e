// The Kontakt v3 writer. Its text layer at the header's limit: 65 535 zone
// elements, then the zone-list splice and the level-9 repack of the whole
// document (wall time, peak memory, compressed size). The export of 500
// stereo 5 s regions as whole copies and as cuts, in MB/s of sample data,
// against `cp` of the same files in the same run (target for whole copies:
// at most 1.3 times cp's time). The round-robin plan of 1 000 regions over 4
// takes (target: under 1 s).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/kontakt/kontakt_v3_rr.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "formats/kontakt/kontakt_v3_zones.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using namespace qm::formats::kontakt;

// The largest value an unsigned 16-bit count can hold.
constexpr std::int64_t kZones = 65535;

// Climbs two levels from the test fixtures folder and then enters resources, so the benchmark
// works on the template in the source tree.
fs::path shipped_template() {
  return fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "resources" / "kontakt_v3_template.nki";
}

// Concatenates one element per zone, with fields that cycle at different lengths so the text is
// not one repeated block. Zone 300 gets key 44, low velocity 2, volume -6, pan -1, tune 0, a
// forward loop and a last argument of 0. The low velocity stays within 0 to 127, so it never
// passes the fixed high velocity.
std::string all_zones() {
  std::string zones;
  for (std::int64_t i = 0; i < kZones; ++i) {
    const Json region = {{"lokey", i % 128},
                         {"hikey", i % 128},
                         {"pitch_keycenter", i % 128},
                         {"lovel", (i / 128) % 128},
                         {"hivel", 127},
                         {"volume", -0.5 * static_cast<double>(i % 24)},
                         {"pan", static_cast<double>(i % 201 - 100)},
                         {"tune", 0.01 * static_cast<double>(i % 50)},
                         {"loop_mode", i % 2 == 0 ? "loop_forward" : "one_shot"},
                         {"loop_start", 100},
                         {"loop_end", 20000}};
    zones += zone_xml(i, region, "Bench Samples", "Zone " + std::to_string(i) + ".wav", i % 4);
  }
  return zones;
}

void BM_ZoneXml(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Building each region's Json is timed along with zone_xml.
    const std::string zones = all_zones();
    bytes = zones.size();
    benchmark::DoNotOptimize(zones.data());
  }
  state.counters["xml_MB"] = static_cast<double>(bytes) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ZoneXml)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SpliceAndRepack(benchmark::State& state) {
  // Loading the template and building the zone text happen once, outside the timing; the loop
  // covers only splice, totals and compression.
  const auto [header, xml] = load_template(shipped_template());
  const std::string zones = all_zones();
  std::size_t compressed = 0;
  for (auto _ : state) {
    // The zones go in before the totals are set. The sample total and zone count given to repack
    // must describe this same document, hence the repeated 123456789 and kZones.
    const std::string doc = set_sample_totals(splice_zones(xml, zones), 123456789);
    const std::string file = repack(header, doc, kZones, 123456789);
    compressed = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  // Counts the zone text alone, without the template around it, in units of 10^6 bytes.
  state.counters["xml_MB"] = static_cast<double>(zones.size()) / 1e6;
  state.counters["file_MB"] = static_cast<double>(compressed) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_SpliceAndRepack)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kRegions = 500;
constexpr int kRate = 44100;
constexpr sf_count_t kFrames = 5 * kRate;

// The source files and the two region lists over them. scratch is declared first because members
// are initialised in that order: the folder must exist before the constructor body writes into it.
struct Sources {
  qm::bench::ScratchDir scratch{"qm_kontakt_v3_bench_"};
  Json whole = Json::array();
  Json cuts = Json::array();
  double mb = 0.0;
  Sources() {
    for (int i = 0; i < kRegions; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, "s");
      name += ".wav";
      const std::string path = write(name, i);
      // Each region has its own key and velocity cell: i = 300 takes key 44 and velocities 64 to
      // 95, and the last band, from i = 384, ends at 127.
      Json region = {{"absolute_path", path},      {"lokey", i % 128},        {"hikey", i % 128},
                     {"pitch_keycenter", i % 128}, {"lovel", (i / 128) * 32}, {"hivel", (i / 128) * 32 + 31}};
      // push_back copies the region, so the sampleStart added afterwards reaches only the cuts
      // list. That start offset of 100 is the sole difference between the lists; both refer to the
      // same files.
      whole.push_back(region);
      region["sampleStart"] = 100;
      cuts.push_back(region);
    }
    // Two channels of 3 bytes, headers left out: 500 * 220500 * 6 / 1e6 = 661.5 MB. The cuts
    // benchmark uses this figure too, although each cut drops 100 frames.
    mb = static_cast<double>(kRegions) * static_cast<double>(kFrames) * 2 * 3 / 1e6;
  }
  std::string write(const std::string& name, int seed) {
    return qm::bench::write_stereo_tone(scratch.dir / "src" / name, kRate, kFrames, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                                        seed);
  }
};

// The files are written on the first call. Both export benchmarks and cp_files make that call
// before their loop, so it is not timed.
Sources& sources() {
  static Sources s;
  return s;
}

void run_export(benchmark::State& state, const Json& regions, const char* name) {
  const fs::path out = sources().scratch.dir / name;
  for (auto _ : state) {
    state.PauseTiming();
    // Each export starts without earlier output, and the removal is not timed. The folder is not
    // created again here, so the exporter is given a path whose parent doesn't exist yet.
    fs::remove_all(out);
    state.ResumeTiming();
    const KontaktV3ExportResult result = export_kontakt_v3(regions, (out / "Bench.nki").string());
    benchmark::DoNotOptimize(result.zone_count);
  }
  // The total over all iterations divided by elapsed time; with UseRealTime that is wall time, the
  // same basis as the cp benchmarks.
  state.counters["MB_per_s"] =
      benchmark::Counter(sources().mb * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  qm::bench::report_memory(state);
}

void BM_ExportWholeCopies(benchmark::State& state) { run_export(state, sources().whole, "whole"); }
BENCHMARK(BM_ExportWholeCopies)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportCuts(benchmark::State& state) { run_export(state, sources().cuts, "cuts"); }
BENCHMARK(BM_ExportCuts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same files copied by cp into one folder, in the same run.
void cp_files(benchmark::State& state, const std::string& then) {
  const fs::path out = sources().scratch.dir / "cp";
  // The extra text is joined straight after the target folder, so it must begin with its own
  // separator, such as " && ". Being part of the command, it is timed with the copy.
  const std::string command = "cp " + (sources().scratch.dir / "src").string() + "/*.wav " + out.string() + "/" + then;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    // cp with many sources needs an existing directory as its target.
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(sources().mb * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_CpSameFiles(benchmark::State& state) { cp_files(state, ""); }
BENCHMARK(BM_CpSameFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// cp followed by a sync of the copies' file system: what durable copies cost.
void BM_CpThenSync(benchmark::State& state) {
  // The folder named here must be the one cp_files copies into. The && means the sync runs only
  // after a successful copy.
  cp_files(state, " && sync -f " + (sources().scratch.dir / "cp").string());
}
BENCHMARK(BM_CpThenSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RoundRobinPlan(benchmark::State& state) {
  // The items below keep pointers to these regions and to path, so both must outlive the loop. A
  // deque also leaves its elements in place when it grows at the end.
  std::deque<Json> regions;
  for (int i = 0; i < 1000; ++i) {
    // Four consecutive regions share a key and carry takes 1 to 4, but their ranges differ
    // slightly. i = 513 is take 2 on key 0 with velocities 64 to 124. The min matters at i = 511,
    // where 127 + 1 would leave the key range.
    const int key = (i / 4) % 128;
    regions.push_back({{"roundRobinIndex", 1 + i % 4},
                       {"lokey", key},
                       {"hikey", std::min(127, key + i % 3)},
                       {"lovel", (i / 512) * 64},
                       {"hivel", (i / 512) * 64 + 63 - (i % 5)}});
  }
  const std::string path = "/bench.wav";
  std::vector<ExportItem> items;
  for (const Json& r : regions) items.push_back({&r, &path});
  for (auto _ : state) {
    // Classification is timed together with the plan. The explicit return type hands back a
    // reference; without it the lambda would copy a Json on every call.
    const ExportRows rows =
        qm::model::classify_for_export(items, [](const ExportItem& it) -> const Json& { return *it.region; });
    const RoundRobinPlan plan = round_robin_plan(items, rows, 4);
    benchmark::DoNotOptimize(plan.plan.data());
  }
  qm::bench::report_memory(state);
}
// No fixed iteration count: the library repeats this short, in-memory work until the timing is
// steady enough.
BENCHMARK(BM_RoundRobinPlan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
