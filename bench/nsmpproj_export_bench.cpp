// The Nord project export of 500 stereo zones of 5 s (half cut, half copied)
// into an empty folder and again into the filled one, against cp of the
// copied files plus sox trimming the cut ones (target: at most 1.5x their
// sum). Peak memory is the process's maximum resident size.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "formats/nord/nsmpproj_export.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int ZONES = 500;
constexpr std::int64_t FRAMES = 5 * 44100;
// In frames at 44.1 kHz: the cut runs from 0.5 s to 4.5 s, which keeps 176,400 of a zone's 220,500
// frames.
constexpr std::int64_t CUT_START = 22050, CUT_END = 22050 + 4 * 44100;

// The scratch folder, removed at exit after every sample set that lives in it.
const fs::path& scratch() {
  static const qm::bench::ScratchDir s("qm_nsmpproj_export_bench_");
  return s.dir;
}

using qm::bench::report_memory;

// Written on the first call and reused, so both benchmarks read the same files and the same cuts.
// They call it before their loops, which keeps the writing out of the timing.
const Json& regions() {
  static const Json out = [] {
    Json r = Json::array();
    qm::AudioBuffer<double> audio(2, FRAMES);
    for (int i = 0; i < ZONES; ++i) {
      // Every sample is overwritten, so one buffer serves all zones. The channel number shifts the
      // phase by one radian, which keeps left and right different; the pitch repeats after 50
      // zones.
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin(0.01 * (i % 50 + 1) * static_cast<double>(f) + static_cast<double>(c));
      const fs::path p = scratch() / "src" / ("s" + std::to_string(i) + ".wav");
      qm::model::write_audio(p, audio, 44100, "PCM_16");
      const int key = i % 128;
      Json region{{"absolute_path", p.string()},
                  {"sample", p.filename().string()},
                  {"pitch_keycenter", key},
                  {"lokey", key},
                  {"hikey", key}};
      // Odd zones are cut and even ones stay whole; BM_CpPlusSox relies on this split when it
      // steps through the list by two.
      if (i % 2 == 1) {
        region["sampleStart"] = CUT_START;
        region["sampleEnd"] = CUT_END;
      }
      r.push_back(region);
    }
    return r;
  }();
  return out;
}

// Output size at 4 bytes a frame (two 16-bit channels): 250 whole zones give 220.5 MB and 250 cut
// ones 176.4 MB, 396.9 MB in all.
double megabytes() { return ZONES / 2.0 * FRAMES * 4 / 1e6 + ZONES / 2.0 * (CUT_END - CUT_START) * 4 / 1e6; }

void BM_ExportEmptyThenFilled(benchmark::State& state) {
  const Json& r = regions();
  const fs::path dest = scratch() / ("out" + std::to_string(state.range(0)));
  fs::remove_all(dest);
  // Filled before the loop, so with argument 1 even the first timed export meets an existing
  // project.
  if (state.range(0) == 1) qm::formats::nord::write_nsmpproj(r, dest.string(), "Bench");  // filled folder
  for (auto _ : state) {
    state.PauseTiming();
    if (state.range(0) == 0) fs::remove_all(dest);
    state.ResumeTiming();
    qm::formats::nord::write_nsmpproj(r, dest.string(), "Bench");
  }
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
  report_memory(state);
}
BENCHMARK(BM_ExportEmptyThenFilled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CpPlusSox(benchmark::State& state) {
  const Json& r = regions();
  const fs::path dest = scratch() / "peer";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    std::string copies = "cp -p";
    for (int i = 0; i < ZONES; i += 2) copies += " '" + r[i]["absolute_path"].get<std::string>() + "'";
    copies += " '" + dest.string() + "'";
    if (std::system(copies.c_str()) != 0) state.SkipWithError("cp failed");
    for (int i = 1; i < ZONES; i += 2) {
      // sox trim takes a start and a length, not an end, and the s suffix counts samples: trim
      // 22050s 176400s.
      const std::string cmd = "sox '" + r[i]["absolute_path"].get<std::string>() + "' '" +
                              (dest / r[i]["sample"].get<std::string>()).string() + "' trim " +
                              std::to_string(CUT_START) + "s " + std::to_string(CUT_END - CUT_START) + "s";
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
}
// Wall time is needed here: cp and sox work in child processes, whose CPU time the benchmark's own
// clock does not count.
BENCHMARK(BM_CpPlusSox)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
