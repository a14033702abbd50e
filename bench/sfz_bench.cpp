// The SFZ text of a 30,000-region drum kit written and read back (MB/s each
// way), short stable ids per second, and building and planning a kit of
// 128 keys x 8 velocity layers x 10 round robins x 3 microphone stacks
// (30,720 takes), with the peak memory of the process after each step.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_plan.hpp"
#include "formats/sfz/drum_values.hpp"
#include "formats/sfz/sfz_document.hpp"

namespace {

using namespace qm::formats::sfz;
using qm::Json;

// Sections are added in file order, and in SFZ a region inherits from the group header above it,
// so each group must be added before its ten regions. Region 35 falls under the group opened at i
// = 30 (group 1003) and gets key 44, velocities 49 to 64, seq_position 6 and volume -2.25.
SfzDocument make_document(int regions) {
  SfzDocument doc({"Drum kit", "generated for the benchmark"});
  doc.add(SfzSection("control")).set("default_path", "Samples/");
  for (int i = 0; i < regions; ++i) {
    if (i % 10 == 0) doc.add(SfzSection("group")).set("seq_length", 10).set("group", 1001 + i % 7);
    doc.add(SfzSection("region"))
        .set("sample", "Kick/Kick Close v" + std::to_string(i % 8) + " rr" + std::to_string(i % 10) + ".wav")
        .set("lokey", 36 + i % 128 / 4)
        .set("hikey", 36 + i % 128 / 4)
        .set("lovel", 1 + (i % 8) * 16)
        .set("hivel", 16 + (i % 8) * 16)
        .set("seq_position", 1 + i % 10)
        .set("volume", -0.25 * (i % 13))
        .set("pan", 0.125 * (i % 5));
  }
  return doc;
}

// The document is built once outside the loop, so only the writing is timed, along with freeing
// the text at the end of each pass.
void BM_SerializeSfz(benchmark::State& state) {
  const SfzDocument doc = make_document(30000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = serialize_sfz(doc);
    // The size is kept outside the loop because the text is gone by the time the byte rate is set.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeSfz)->Unit(benchmark::kMillisecond);

// The input comes from serialize_sfz, so both directions count their MB/s over the same text.
void BM_ParseSfz(benchmark::State& state) {
  const std::string text = serialize_sfz(make_document(30000));
  for (auto _ : state) {
    auto sections = parse_sfz(text);
    benchmark::DoNotOptimize(sections.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSfz)->Unit(benchmark::kMillisecond);

void BM_ShortStableId(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    // The index cycles through 0 to 999, so the input changes on each call while its length varies
    // by two characters at most. Building the string is part of the measured time.
    auto id = short_stable_id({"Samples/Kick/kick_close_v3_rr" + std::to_string(i++ % 1000) + ".wav"});
    benchmark::DoNotOptimize(id.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShortStableId);

// Each microphone gives one layer of 128 x 8 x 10 = 10,240 regions, with rr counted from 1. The
// arrays are moved into their parents, since copying them would raise the peak memory that is
// reported later.
Json make_project_state() {
  const char* mics[] = {"close", "overhead", "room"};
  Json layers = Json::array();
  for (int mic = 0; mic < 3; ++mic) {
    Json regions = Json::array();
    for (int key = 0; key < 128; ++key)
      for (int vel = 0; vel < 8; ++vel)
        for (int rr = 1; rr <= 10; ++rr)
          regions.push_back({{"lokey", key},
                             {"hikey", key},
                             {"lovel", 1 + vel * 16},
                             {"hivel", 16 + vel * 16},
                             {"rr", rr},
                             {"micPosition", mics[mic]},
                             {"sampleEnd", 44100},
                             {"absolute_path", "/kit/" + std::to_string(key) + "_" + std::to_string(vel) + "_" +
                                                   std::to_string(rr) + "_" + mics[mic] + ".wav"}});
    // One layer name per microphone would split the keys; the stacks share one name.
    layers.push_back({{"name", "Kit"}, {"regions", std::move(regions)}});
  }
  return {{"kitName", "Bench Kit"}, {"layers", std::move(layers)}};
}

// Linux gives ru_maxrss in KiB, so 65,536 becomes 64 MiB. It is a high-water mark that never
// falls, so a benchmark's figure also includes whatever ran before it in the process.
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BuildDrumKit(benchmark::State& state) {
  const Json project = make_project_state();
  for (auto _ : state) {
    Json kit = build_sfz_drum_kit(project);
    benchmark::DoNotOptimize(kit);
  }
  // This is 128 x 8 x 10 x 3 written out; it does not follow the loops of make_project_state() and
  // must be changed with them.
  state.counters["takes"] = 30720;
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_BuildDrumKit)->Unit(benchmark::kMillisecond);

// The kit is built before the loop, so its cost is missing from the time but present in the peak
// memory.
void BM_PlanDrumKit(benchmark::State& state) {
  Json kit = build_sfz_drum_kit(make_project_state());
  for (auto _ : state) {
    auto plan = plan_sfz_regions(kit);
    benchmark::DoNotOptimize(plan.data());
  }
  state.counters["takes"] = 30720;
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_PlanDrumKit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
