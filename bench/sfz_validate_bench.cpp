// Validating a drum kit of 128 keys x 8 velocity layers x 10 round robins x
// 3 microphone stacks (30,720 takes) over 3,000 distinct sample files with
// the file checks on: wall time per validation, time per take, and the
// files handed to the audio-file library per call (must equal the distinct
// paths: the frame-count cache reads each file once).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/sfz/drum_validate.hpp"
#include "bench_support.hpp"

namespace {

using namespace qm::formats::sfz;
using qm::Json;
namespace fs = std::filesystem;

// Writes 3,000 tiny WAV files, builds a drum kit in JSON whose takes cycle through them, and times
// the validation of the whole kit. A counter of file opens is read before and after each
// validation, and the difference is compared with the number of distinct files. The run is
// reported as failed if that number is off or if the kit has validation errors, since the time
// would then describe other work. FILES sizes the folder, wraps the sample numbers and serves as
// the expected count, so the three stay in step.
constexpr int KEYS = 128, LAYERS = 8, ROUND_ROBINS = 10, STACKS = 3, FILES = 3000;

// Owns the folder on disk from construction to destruction. The kit holds only path strings, so
// this object has to outlive the validations that open the files.
class SampleFolder {
 public:
  SampleFolder() : dir_(qm::bench::swept_temp_path("qm-sfz-validate-bench-")) {
    // Clears what an earlier folder of the same name may hold before the fresh files are written.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The length matches the sampleEnd of 256 in the kit and leaves room for its loop from 10 to
    // 200; a shorter file would no longer fit those takes.
    std::vector<short> frames(256, 0);
    for (int i = 0; i < FILES; ++i) {
      SF_INFO info{};
      info.samplerate = 48000;
      info.channels = 1;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      const std::string p = path(i);
      SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
      // Leaving the constructor by exception means no kit is validated against a half-filled
      // folder.
      if (!f) throw std::runtime_error("cannot write " + p);
      sf_write_short(f, frames.data(), sf_count_t(frames.size()));
      sf_close(f);
    }
  }
  ~SampleFolder() {
    // The overload with an error code does not throw, which matters because an exception escaping
    // a destructor ends the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Both the writer and make_kit get their paths here, so the strings in the kit match the files
  // on disk.
  std::string path(int i) const {
    std::string name = "s";
    name += std::to_string(i);
    name += ".wav";
    return (dir_ / name).string();
  }

 private:
  fs::path dir_;
};

Json make_kit(const SampleFolder& samples) {
  static const char* stacks[STACKS] = {"close", "overhead", "room"};
  Json drums = Json::array();
  // Runs on across drums, layers and stacks. With 30,720 takes over 3,000 files, the first 720
  // files are used eleven times and the others ten.
  int n = 0;
  for (int key = 0; key < KEYS; ++key) {
    Json layers = Json::array();
    for (int l = 0; l < LAYERS; ++l) {
      // Layers touch without overlapping: 1 to 16, 17 to 32, up to 113 to 127. The last one is
      // capped because the formula would give 128, above the MIDI maximum.
      const int low = 1 + l * 16, high = l == LAYERS - 1 ? 127 : 16 + l * 16;
      Json takes = Json::array();
      for (int rr = 1; rr <= ROUND_ROBINS; ++rr)
        for (const char* stack : stacks) {
          takes.push_back({{"index", rr},
                           {"stackName", stack},
                           {"sampleId", nullptr},
                           {"samplePath", samples.path(n++ % FILES)},
                           {"sampleStart", 0},
                           {"sampleEnd", 256},
                           {"loop", {{"start", 10}, {"end", 200}}},
                           {"gainDb", -1.5},
                           {"pan", 10.0},
                           {"coarseTune", 0},
                           {"fineTune", 0},
                           {"triggerMode", nullptr},
                           {"reverse", false}});
        }
      layers.push_back({{"velocityLow", low}, {"velocityHigh", high}, {"roundRobins", std::move(takes)}});
    }
    // Drums on keys divisible by 4 join a choke group named after key % 16, so key 20 is in g4 and
    // the groups are g0, g4, g8 and g12. The other drums get null.
    drums.push_back({{"name", "Drum " + std::to_string(key)},
                     {"midiKey", key},
                     {"keyLow", key},
                     {"keyHigh", key},
                     {"velocityLayers", std::move(layers)},
                     {"chokeGroupId", key % 4 == 0 ? Json("g" + std::to_string(key % 16)) : Json(nullptr)},
                     {"chokedByGroupIds", Json::array()},
                     {"triggerMode", "ATTACK"},
                     {"playbackMode", "ONE_SHOT"},
                     {"gainDb", 0.0},
                     {"pan", 0.0},
                     {"metadata", {{"sparse", false}}}});
  }
  return {{"name", "Bench Kit"}, {"drumAssignments", std::move(drums)}};
}

void BM_ValidateKitWithFiles(benchmark::State& state) {
  const SampleFolder samples;
  const Json kit = make_kit(samples);
  std::int64_t opened = 0, errors = 0;
  for (auto _ : state) {
    const auto before = testing::sample_file_opens();
    const Json report = validate_sfz_drum_kit(kit);
    // Only the difference belongs to this validation, as the counter is not reset between
    // iterations. The value of the last iteration is the one reported.
    opened = testing::sample_file_opens() - before;
    errors = std::int64_t(report["errors"].size());
    benchmark::DoNotOptimize(report);
  }
  const double takes = double(KEYS) * LAYERS * ROUND_ROBINS * STACKS;
  state.counters["takes"] = takes;
  state.counters["files_opened"] = double(opened);
  state.counters["distinct_paths"] = FILES;
  state.counters["errors"] = double(errors);
  // Rate and invert together give the time divided by takes and iterations, in seconds: 3 s per
  // validation would be about 98 microseconds per take.
  state.counters["time_per_take"] =
      benchmark::Counter(takes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Opening a file once per take would give 30,720 here, and results kept from an earlier call
  // would give fewer than 3,000.
  if (opened != FILES) state.SkipWithError("files opened differ from the distinct paths");
  if (errors != 0) state.SkipWithError("the benchmark kit should validate cleanly");
}
BENCHMARK(BM_ValidateKitWithFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
