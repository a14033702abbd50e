// The document side of a drum-kit export for a planned kit of 128 keys x 8
// velocity layers x 10 round robins x 3 microphone stacks (30,720 takes) over
// 3,000 distinct sources, some reversed and rendered: time of each step
// (capability omissions, sample file plan, document, text) and the process's
// peak resident memory after it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/sfz/drum_document.hpp"
#include "formats/sfz/drum_plan.hpp"
#include "formats/sfz/sfz_document.hpp"

namespace {

using namespace qm::formats::sfz;
using qm::Json;

// The kit's loops and the take count in finish() both come from these, so they stay in step.
// STACKS also sizes the list of names in make_kit(), which needs one name for each stack.
constexpr int KEYS = 128, LAYERS = 8, ROUND_ROBINS = 10, STACKS = 3, FILES = 3000;

// Builds the kit directly in the form that plan_sfz_regions() takes. The counter n runs across all
// drums and decides each take's id, source file and direction, so the kit is the same on every
// run.
Json make_kit() {
  static const char* stacks[STACKS] = {"close", "overhead", "room"};
  Json drums = Json::array();
  int n = 0;
  for (int key = 0; key < KEYS; ++key) {
    Json layers = Json::array();
    for (int l = 0; l < LAYERS; ++l) {
      // The top layer ends at 127, the highest MIDI velocity, where the formula would give 128:
      // layer 0 is 1 to 16 and layer 7 is 113 to 127.
      const int low = 1 + l * 16, high = l == LAYERS - 1 ? 127 : 16 + l * 16;
      Json takes = Json::array();
      for (int rr = 1; rr <= ROUND_ROBINS; ++rr)
        for (const char* stack : stacks) {
          const int file = n % FILES;
          // 7 does not divide 3,000, so one source is used in both directions: sample_0 is
          // reversed for t0 and plays forwards for t3000.
          const bool reversed = n % 7 == 0;
          std::string id = "t";
          // n moves on only here, after the file and the direction have been taken from the same
          // value.
          id += std::to_string(n++);
          std::string source = "/library/kit/sample_";
          source += std::to_string(file);
          // Every fifth source, 600 of the 3,000, gets the .aif name.
          source += file % 5 ? ".wav" : ".aif";
          takes.push_back({{"id", id},
                           {"index", rr},
                           {"stackName", stack},
                           {"stackIndex", 0},
                           {"sampleId", nullptr},
                           {"samplePath", source},
                           {"sampleStart", 12},
                           {"sampleEnd", 40000},
                           {"loop", {{"start", 100}, {"end", 30000}}},
                           {"playbackMode", nullptr},
                           {"gainDb", -1.5},
                           {"pan", 10.0},
                           {"coarseTune", 0},
                           {"fineTune", 3},
                           {"triggerMode", nullptr},
                           {"reverse", reversed},
                           {"sourceFrames", 48000}});
        }
      layers.push_back({{"id", std::to_string(key) + ":" + std::to_string(low) + "-" + std::to_string(high)},
                        {"velocityLow", low},
                        {"velocityHigh", high},
                        {"roundRobins", std::move(takes)}});
    }
    // Every fourth drum belongs to a choke group and is choked by that same group. key % 16 leaves
    // four groups, g0, g4, g8 and g12, of eight drums each; key 20 lands in g4.
    drums.push_back({{"id", "d" + std::to_string(key)},
                     {"name", "Drum " + std::to_string(key)},
                     {"midiKey", key},
                     {"keyLow", key},
                     {"keyHigh", key},
                     {"pitchKeyCenter", key},
                     {"velocityLayers", std::move(layers)},
                     {"chokeGroupId", key % 4 == 0 ? Json("g" + std::to_string(key % 16)) : Json(nullptr)},
                     {"chokedByGroupIds", key % 4 == 0 ? Json::array({"g" + std::to_string(key % 16)}) : Json::array()},
                     {"chokeMode", nullptr},
                     {"chokeReleaseSeconds", nullptr},
                     {"triggerMode", "ATTACK"},
                     {"playbackMode", "ONE_SHOT"},
                     {"pitchTracking", 0.0},
                     {"envelope", {{"ampeg_release", 0.3}}}});
  }
  return {{"name", "Bench Kit"},
          {"drumAssignments", std::move(drums)},
          {"metadata", {{"velocityToVolume", 100.0}, {"roundRobinMode", "SEQUENTIAL"}}}};
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// The omissions, the file plan and the document all take this policy. They must agree on it,
// because each step works on the result of the one before.
const Json POLICY = {{"reverse", "RENDER"}};

// Members are initialised in the order of their declaration and each reads earlier ones, so moving
// a line up would make it read a member not yet built. The groups before omissions are kept as
// well, as the input that BM_CapabilityOmissions needs.
struct Prepared {
  Json kit = make_kit();
  std::vector<PlannedGroup> planned = plan_sfz_regions(kit);
  std::vector<PlannedGroup> groups = apply_capability_omissions(planned, SFZ_V1_PORTABLE, POLICY);
  // The second half of the plan is what the document is built from; BM_PlanSampleFiles counts the
  // entries of the first.
  Json paths = plan_sample_files(kit, groups, POLICY).second;
  SfzDocument document = build_sfz_document(kit, groups, paths, SFZ_V1_PORTABLE, POLICY);
};

// The first caller builds everything, ahead of its timing loop, and later benchmarks reuse it.
// They all share this one object, so a benchmark that changed it would alter the input of the
// next.
Prepared& prepared() {
  static Prepared p;
  return p;
}

// Call it after the loop, so that the peak includes the measured step. That peak also holds all of
// Prepared and any benchmark run earlier.
void finish(benchmark::State& state) {
  const double takes = double(KEYS) * LAYERS * ROUND_ROBINS * STACKS;
  state.counters["takes"] = takes;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  // The flags multiply the takes by the iterations, divide by the elapsed time and invert, which
  // gives seconds per take: a pass of 30.72 ms shows as 1 microsecond.
  state.counters["time_per_take"] =
      benchmark::Counter(takes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CapabilityOmissions(benchmark::State& state) {
  auto& p = prepared();
  // The result is a temporary, so freeing it is part of each pass's time.
  for (auto _ : state) benchmark::DoNotOptimize(apply_capability_omissions(p.planned, SFZ_V1_PORTABLE, POLICY));
  finish(state);
}
BENCHMARK(BM_CapabilityOmissions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanSampleFiles(benchmark::State& state) {
  auto& p = prepared();
  std::size_t entries = 0;
  for (auto _ : state) {
    const auto plan = plan_sample_files(p.kit, p.groups, POLICY);
    entries = plan.first.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["files"] = double(entries);
  finish(state);
}
BENCHMARK(BM_PlanSampleFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildDocument(benchmark::State& state) {
  auto& p = prepared();
  for (auto _ : state) benchmark::DoNotOptimize(build_sfz_document(p.kit, p.groups, p.paths, SFZ_V1_PORTABLE, POLICY));
  finish(state);
}
BENCHMARK(BM_BuildDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

// The document was built in prepared(), so this times the text alone. The size is copied out
// because the string ends with each pass.
void BM_SerializeDocument(benchmark::State& state) {
  auto& p = prepared();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = serialize_sfz(p.document);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
  finish(state);
}
BENCHMARK(BM_SerializeDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
