// The GIG import of a file written by our exporter: 500 stereo 5 s 24-bit
// waves shared by 2000 dimension regions (four velocity zones each), into
// an empty folder, against gigextract extracting the same file in the same
// run, each side in a process of its own. Targets: at most 1.1 times
// gigextract's time, a peak resident size of at most 100 MiB. MB/s counts
// the sample data.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "child_run.hpp"

#include "formats/gig/gig_exporter.hpp"
#include "formats/gig/gig_importer.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
constexpr int kWaves = 500;
constexpr sf_count_t kFrames = 5 * 44100;

struct Fixture {
  fs::path dir, gig;
  std::int64_t pcm_bytes = 0;
  Fixture() {
    dir = fs::temp_directory_path() / ("qm_gig_import_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "src");
    Json regions = Json::array();
    std::vector<double> block(2 * 8192);
    for (int w = 0; w < kWaves; ++w) {
      const std::string path = (dir / "src" / ("w" + std::to_string(w) + ".wav")).string();
      SF_INFO info{};
      info.samplerate = 44100;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
      SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
      for (sf_count_t done = 0; done < kFrames; done += 8192) {
        for (std::size_t k = 0; k < block.size(); ++k)
          block[k] = 0.4 * std::sin(0.001 * (w + 1) * static_cast<double>(done * 2 + static_cast<sf_count_t>(k)));
        sf_writef_double(f, block.data(), std::min<sf_count_t>(8192, kFrames - done));
      }
      sf_close(f);
      for (int layer = 0; layer < 4; ++layer)
        regions.push_back(Json{{"absolute_path", path},
                               {"cutFade", false},
                               {"lokey", w % 128},
                               {"hikey", w % 128},
                               {"lovel", layer * 32 + 1},
                               {"hivel", layer == 3 ? 127 : layer * 32 + 32},
                               {"exportInstrumentIndex", w / 128}});
    }
    gig = dir / "bench.gig";
    const Json result = qm::formats::gig::export_gig(regions, gig);
    pcm_bytes = result["pcm_bytes"].get<std::int64_t>();
    fs::remove_all(dir / "src");
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Our import and gigextract of the same file in turn, each in a process of
// its own, so that each side's wall time and peak resident size are its own
// (the fixture's making stays out of both).
void BM_ReadGigAgainstGigextract(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path ours_out = f.dir / "import";
  const fs::path theirs_out = f.dir / "extract";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ours, theirs;
  double ours_peak = 0, theirs_peak = 0;
  for (auto _ : state) {
    fs::remove_all(ours_out);
    fs::create_directories(ours_out);
    // This program again, so that the bench process's own memory is not in
    // the child's size.
    const qm::bench::ChildCost a = qm::bench::measure_program({self, "--import", f.gig.string(), ours_out.string()});
    fs::remove_all(ours_out);
    fs::remove_all(theirs_out);
    fs::create_directories(theirs_out);
    const qm::bench::ChildCost b = qm::bench::measure_program({"gigextract", f.gig.string(), theirs_out.string()});
    fs::remove_all(theirs_out);
    if (!a.ok() || !b.ok()) {
      state.SkipWithError(a.ok() ? "gigextract failed" : "import failed");
      return;
    }
    ours.push_back(a.wall_s);
    theirs.push_back(b.wall_s);
    ours_peak = std::max(ours_peak, a.peak_mib);
    theirs_peak = std::max(theirs_peak, b.peak_mib);
    state.SetIterationTime(a.wall_s);
  }
  const double o = qm::bench::percentile(ours, 0.5), t = qm::bench::percentile(theirs, 0.5);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.pcm_bytes);
  state.counters["ours_s"] = o;
  state.counters["gigextract_s"] = t;
  state.counters["ratio"] = o / t;
  state.counters["ours_peak_MiB"] = ours_peak;
  state.counters["gigextract_peak_MiB"] = theirs_peak;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(f.gig)) / 1048576.0;
}

}  // namespace

BENCHMARK(BM_ReadGigAgainstGigextract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--import") == 0) {
    const auto result = qm::formats::gig::read_gig(argv[2], argv[3]);
    return result && (*result)["regions"].size() == 4u * kWaves ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
