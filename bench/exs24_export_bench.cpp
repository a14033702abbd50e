// The EXS24 export of 500 stereo 5 s 24-bit regions: copying every sample
// (MB/s of sample data) against `cp` of the same files into one folder in
// the same run (target: at most 1.3 times cp's time), linked in place, and
// again onto the same path, where every copy is reused after a header and
// size/time check. `cp` followed by a sync of its copies shows what making
// the copies durable costs on this disk. Peak memory is the process's maximum resident size.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/exs24/exs24_exporter.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using namespace qm::formats::exs24;

constexpr int kRegions = 500;
constexpr int kRate = 44100;
constexpr sf_count_t kFrames = 5 * kRate;

struct Sources {
  qm::bench::ScratchDir scratch{"qm_exs24_export_bench_"};
  Json regions = Json::array();
  double mb = 0.0;
  Sources() {
    for (int i = 0; i < kRegions; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, "s");
      name += ".wav";
      const std::string path = write(name, i);
      regions.push_back({{"absolute_path", path},
                         {"lokey", i % 128},
                         {"hikey", i % 128},
                         {"pitch_keycenter", i % 128},
                         {"lovel", (i / 128) * 32},
                         {"hivel", (i / 128) * 32 + 31}});
    }
    mb = static_cast<double>(kRegions) * static_cast<double>(kFrames) * 2 * 3 / 1e6;
  }
  std::string write(const std::string& name, int seed) {
    return qm::bench::write_stereo_tone(scratch.dir / "src" / name, kRate, kFrames, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                                        seed);
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

void mb_rate(benchmark::State& state) {
  state.counters["MB_per_s"] =
      benchmark::Counter(sources().mb * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  qm::bench::report_memory(state);
}

void BM_ExportCopying(benchmark::State& state) {
  const fs::path out = sources().scratch.dir / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    benchmark::DoNotOptimize(export_exs24(sources().regions, (out / "Bench.exs").string()));
  }
  mb_rate(state);
}
BENCHMARK(BM_ExportCopying)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CpSameFiles(benchmark::State& state) {
  const fs::path out = sources().scratch.dir / "cp";
  const std::string command = "cp " + (sources().scratch.dir / "src").string() + "/*.wav " + out.string() + "/";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  mb_rate(state);
}
BENCHMARK(BM_CpSameFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// cp, then every copy synced (coreutils `sync FILE...`): the floor of a
// copy that must survive a crash, which cp alone never pays.
void BM_CpThenSync(benchmark::State& state) {
  const fs::path out = sources().scratch.dir / "cpsync";
  const std::string command = "cp " + (sources().scratch.dir / "src").string() + "/*.wav " + out.string() +
                              "/ && sync " + out.string() + "/*.wav " + out.string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp or sync failed");
  }
  mb_rate(state);
}
BENCHMARK(BM_CpThenSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportLinked(benchmark::State& state) {
  const fs::path out = sources().scratch.dir / "linked";
  ExportOptions options;
  options.copy_samples = false;
  for (auto _ : state) benchmark::DoNotOptimize(export_exs24(sources().regions, (out / "Bench.exs").string(), options));
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ExportLinked)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The second export onto the same path: every copy is reused.
void BM_ReexportReusing(benchmark::State& state) {
  const fs::path out = sources().scratch.dir / "again";
  fs::remove_all(out);
  export_exs24(sources().regions, (out / "Bench.exs").string());
  std::int64_t reused = 0;
  for (auto _ : state) reused = export_exs24(sources().regions, (out / "Bench.exs").string())["samples_reused"];
  state.counters["reused"] = static_cast<double>(reused);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ReexportReusing)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
