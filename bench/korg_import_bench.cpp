// Importing a generated KSC of 8 KMPs x 125 zones of 5 s at 44.1 kHz (1 000
// KSFs, about 441 MB) into an empty workspace and again into the filled
// one, against korg2gig converting the same KMPs and korgdump reading them
// (target: the first import at most 1.5x korg2gig's time). Peak memory is
// the process's maximum resident size.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "formats/korg/korg_files.hpp"
#include "formats/korg/korg_import.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using namespace qm::formats::korg;

// Eight KMPs of 125 zones make 1 000 KSFs. Both counts feed the file names, the zone count handed
// to msp1 and megabytes(), so a change here keeps them in step.
constexpr int KMPS = 8, ZONES = 125;
constexpr std::size_t FRAMES = 5 * 44100;

// The scratch folder, removed at exit after every sample set that lives in it.
struct Scratch {
  fs::path dir;
  Scratch() {
    fs::path d = qm::bench::swept_temp_path("qm_korg_import_bench_");
    fs::create_directories(d);
    dir = d;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the process at exit.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& scratch() {
  static const Scratch s;
  return s.dir;
}

using qm::bench::report_memory;

const fs::path& ksc() {
  // Built on the first call and reused by the three benchmarks, each of which calls ksc() before
  // its timed loop, so writing the 441 MB is not measured.
  static const fs::path path = [] {
    const fs::path lib = scratch() / "lib";
    fs::create_directories(lib);
    std::vector<std::int16_t> pcm(FRAMES);
    std::string list = "#KORG Script Version 1.0\n";
    for (int k = 0; k < KMPS; ++k) {
      const std::string stem = "INST" + std::to_string(k);
      fs::create_directories(lib / stem);
      std::string records;
      for (int z = 0; z < ZONES; ++z) {
        // The step is 0.001 x (z + 1) radians per frame, so each zone of a KMP has its own pitch:
        // about 7 Hz for zone 0 and 877 Hz for zone 124. Zone z is the same in all eight KMPs.
        for (std::size_t f = 0; f < FRAMES; ++f)
          pcm[f] = static_cast<std::int16_t>(9000 * std::sin(0.001 * (z + 1) * static_cast<double>(f)));
        char name[24];
        std::snprintf(name, sizeof name, "MS%06d.KSF", z);
        write_ksf((lib / stem / name).string(), pcm, 44100, name, 1000, 200000);
        // The record holds the bare file name, while the KSF itself lies in the folder named after
        // the KMP's stem, INST0/MS000000.KSF for INST0.KMP.
        records += rlp1_record(z, z, 0, name);
      }
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before anything reads it.
      std::ofstream(lib / (stem + ".KMP"), std::ios::binary)
          << chunk("MSP1", msp1(stem, ZONES)) + chunk("RLP1", records);
      list += stem + ".KMP\n";
    }
    std::ofstream(lib / "SET.KSC", std::ios::binary) << list;
    return lib / "SET.KSC";
  }();
  return path;
}

// 8 x 125 x 220 500 frames x 2 bytes / 1e6 = 441. FRAMES is a size_t, which carries the product
// past the int range on 64-bit systems.
double megabytes() { return KMPS * ZONES * FRAMES * 2 / 1e6; }

void BM_ImportKsc(benchmark::State& state) {
  const fs::path& list = ksc();
  const fs::path ws = scratch() / ("ws" + std::to_string(state.range(0)));
  fs::remove_all(ws);
  // Runs before the loop, so this import is not timed; both timed ones then find its results in
  // place.
  if (state.range(0) == 1) read_ksc(list.string(), ws.string());  // the filled workspace
  for (auto _ : state) {
    state.PauseTiming();
    // With argument 0 each iteration has to start from an empty workspace, or the second would
    // measure a repeated import. The removal happens while the clock is paused.
    if (state.range(0) == 0) fs::remove_all(ws);
    state.ResumeTiming();
    const Json result = read_ksc(list.string(), ws.string());
    benchmark::DoNotOptimize(result);
  }
  // This counter kind multiplies by the iteration count itself, so the value given is the size of
  // one import.
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
  report_memory(state);
}
BENCHMARK(BM_ImportKsc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Korg2gig(benchmark::State& state) {
  const fs::path lib = ksc().parent_path();
  for (auto _ : state) {
    std::string cmd = "cd '" + lib.string() + "' && korg2gig -f";
    for (int k = 0; k < KMPS; ++k) cmd += " INST" + std::to_string(k) + ".KMP";
    cmd += " '" + (scratch() / "all.gig").string() + "' > /dev/null 2>&1";
    // The shell also returns non-zero when it cannot find the tool, so a missing korg2gig shows as
    // an error and not as a very short time.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("korg2gig failed");
  }
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
}
// The work happens in a child process, whose CPU time the library does not count by default; wall
// time is what makes this comparable with the import.
BENCHMARK(BM_Korg2gig)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Korgdump(benchmark::State& state) {
  const fs::path lib = ksc().parent_path();
  for (auto _ : state) {
    // One process per KMP, so an iteration includes eight program starts, against a single one for
    // korg2gig.
    for (int k = 0; k < KMPS; ++k) {
      const std::string cmd = "cd '" + lib.string() + "' && korgdump INST" + std::to_string(k) +
                              ".KMP > /dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("korgdump failed");
    }
  }
}
BENCHMARK(BM_Korgdump)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
