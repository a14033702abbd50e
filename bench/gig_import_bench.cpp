// The GIG import of a file written by our exporter: 500 stereo 5 s 24-bit
// waves shared by 2000 dimension regions (four velocity zones each), into
// an empty folder, against gigextract extracting the same file in the same
// run (target: at most 1.5 times its time). MB/s counts the sample data;
// peak memory is the process's maximum resident size (the file image is
// held once).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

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

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fixture().pcm_bytes);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(fixture().gig)) / 1048576.0;
}

void BM_ReadGig(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "import";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    std::fflush(stdout);
    state.ResumeTiming();
    auto result = qm::formats::gig::read_gig(f.gig, out);
    if (!result || (*result)["regions"].size() != 4u * kWaves) state.SkipWithError("import failed");
  }
  report(state);
}

void BM_Gigextract(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    const std::string cmd = "gigextract '" + f.gig.string() + "' '" + out.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gigextract failed");
  }
  report(state);
}

}  // namespace

BENCHMARK(BM_ReadGig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Gigextract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
