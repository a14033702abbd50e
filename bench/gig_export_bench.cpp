// The GIG export of 500 stereo 5 s regions, from 24-bit sources and from
// float sources, against gigextract extracting the written 24-bit file in
// the same run (target: the 24-bit export at most 1.5 times gigextract's
// time). MB/s counts the PCM written; peak memory is the process's maximum
// resident size, which should stay near one wave's PCM plus a fixed part.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_support.hpp"
#include "formats/gig/gig_exporter.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
constexpr int kRegions = 500;
constexpr int kRate = 44100;
constexpr sf_count_t kFrames = 5 * kRate;

struct Sources {
  fs::path dir;
  Json pcm24 = Json::array();
  Json flt = Json::array();
  Sources() {
    dir = qm::bench::swept_temp_path("qm_gig_export_bench_");
    fs::create_directories(dir / "out");
    for (int i = 0; i < kRegions; ++i) {
      pcm24.push_back(region(write("s" + std::to_string(i) + ".wav", SF_FORMAT_PCM_24, i), i));
      flt.push_back(region(write("f" + std::to_string(i) + ".wav", SF_FORMAT_FLOAT, i), i));
    }
  }
  ~Sources() { fs::remove_all(dir); }
  static Json region(const std::string& path, int i) {
    // Each region gets its own key and velocity cell: keys repeat after 128 regions, and each
    // round moves up 32 velocities. Region 130 has key 2 and velocities 33 to 64; in the last
    // round the upper limit of 128 is cut to 127.
    return Json{{"absolute_path", path},
                {"lokey", i % 128},
                {"hikey", i % 128},
                {"lovel", 1 + (i / 128) * 32},
                {"hivel", std::min(127, 32 + (i / 128) * 32)},
                {"pitch_keycenter", i % 128}};
  }
  std::string write(const std::string& name, int subtype, int seed) {
    return qm::bench::write_stereo_tone(dir / name, kRate, kFrames, SF_FORMAT_WAV | subtype, seed);
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

void report(benchmark::State& state, std::int64_t pcm_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pcm_bytes);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark for the process, so a row also carries
  // the peak of earlier rows, and it leaves out gigextract, which runs as a child.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["one_wave_MiB"] = static_cast<double>(kFrames * 2 * 3) / 1048576.0;
}

void export_bench(benchmark::State& state, const Json& regions, const std::string& name) {
  std::int64_t pcm = 0;
  for (auto _ : state) {
    const Json result = qm::formats::gig::export_gig(regions, sources().dir / "out" / name);
    pcm = result["pcm_bytes"].get<std::int64_t>();
  }
  report(state, pcm);
}

void BM_ExportGig24(benchmark::State& state) { export_bench(state, sources().pcm24, "pcm24.gig"); }
void BM_ExportGigFloat(benchmark::State& state) { export_bench(state, sources().flt, "float.gig"); }

void BM_GigextractOf24(benchmark::State& state) {
  const fs::path gig = sources().dir / "out" / "pcm24.gig";
  if (!fs::exists(gig)) qm::formats::gig::export_gig(sources().pcm24, gig);
  const fs::path into = sources().dir / "extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    const std::string cmd = "gigextract '" + gig.string() + "' '" + into.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gigextract failed");
  }
  // The rate here counts the whole file, not its PCM alone.
  report(state, static_cast<std::int64_t>(fs::file_size(gig)));
}

}  // namespace

BENCHMARK(BM_ExportGig24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Real time is needed because gigextract works in a child, whose CPU time the benchmark's own
// thread does not show.
BENCHMARK(BM_GigextractOf24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportGigFloat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
