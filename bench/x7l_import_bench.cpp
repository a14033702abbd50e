// Importing a performance that plays 500 stereo voices of 5 s at 44.1 kHz
// (50 waveforms of 10 stereo voices, about 441 MB of PCM) into an empty
// folder and again into the filled one: MB/s of PCM and peak memory, with
// the steps timed on their own (opening, hashing, extraction, region
// building). Targets: the first import within 1.2 x the extraction of the
// same voices plus the hash; peak memory within 64 MB of that extraction's.
// And read_x7l_all of 256 performances x 4 parts over 1 000 waveforms, in
// total and per performance (no target).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "formats/x7l/x7l_extract.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "formats/x7l/x7l_regions.hpp"
#include "x7l_bench_library.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
namespace xb = qm::bench::x7l;

constexpr std::uint64_t kBlobBytes = 5 * 44100 * 2;
// 500 voices x 2 channels x 441000 bytes = 441000000 bytes, the PCM of one whole import. The rates
// below use this fixed figure, not a count returned by the import.
constexpr double kPcmBytes = 500.0 * 2 * kBlobBytes;

// Holds the two libraries that the benchmarks share. They are only read; each benchmark writes its
// output to a folder of its own under root, so the runs do not find each other's files.
struct Fixture {
  fs::path root = qm::bench::swept_temp_path("qm-x7l-import-");
  std::string library = (root / "perf.X7L").string();
  std::string many = (root / "many.X7L").string();
  Fixture() {
    fs::create_directories(root);
    xb::LibrarySpec spec;
    spec.waveforms = 50;
    spec.keybanks = 20;
    spec.stereo = true;
    spec.blob_bytes = kBlobBytes;
    spec.performances = 1;
    // 10 parts x 5 elements make 50 elements, and the writer numbers them in sequence modulo 50.
    // The single performance therefore uses each waveform once, and its import needs all 500
    // voices.
    spec.parts = 10;
    spec.elements = 5;
    xb::write_sparse_library(library, spec);
    // Many performances with little audio: 1000 x 4 mono banks x 2000 bytes is 8 MB. The 1024
    // elements run past the 1000 waveforms, so the last 24 use numbers 0 to 23 again.
    xb::LibrarySpec big;
    big.waveforms = 1000;
    big.keybanks = 4;
    big.blob_bytes = 2000;
    big.performances = 256;
    big.parts = 4;
    big.elements = 1;
    xb::write_sparse_library(many, big);
  }
  ~Fixture() { fs::remove_all(root); }
};

// Built on the first call and destroyed at normal exit, so the libraries are written once per
// process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_X7lImportFresh(benchmark::State& state) {
  std::uint64_t peak = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name for each run keeps the import from finding files of an earlier one. Naming the
    // folder here and deleting it below both happen with the clock stopped.
    const std::string out = (fixture().root / ("fresh-" + std::to_string(run++))).string();
    state.ResumeTiming();
    xb::reset_peak();
    auto res = x7l::read_x7l(fixture().library, out);
    benchmark::DoNotOptimize(res);
    peak = std::max(peak, xb::peak_kib());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(kPcmBytes * double(state.iterations())));
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
}
BENCHMARK(BM_X7lImportFresh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Without a folder: the library is hashed for its private folder, under a
// user-data root of the benchmark's own.
void BM_X7lImportDefaultFolder(benchmark::State& state) {
  // The variable has to be set before the first import, which gets no folder argument, and is
  // unset after the loop so that later benchmarks do not inherit it.
  const fs::path appdata = fixture().root / "appdata";
  ::setenv("QUILLMERE_USER_DATA", appdata.c_str(), 1);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    xb::reset_peak();
    auto res = x7l::read_x7l(fixture().library);
    benchmark::DoNotOptimize(res);
    peak = std::max(peak, xb::peak_kib());
    state.PauseTiming();
    // Emptied after each run, or the next import would find the voices already extracted.
    fs::remove_all(appdata);
    state.ResumeTiming();
  }
  ::unsetenv("QUILLMERE_USER_DATA");
  state.SetBytesProcessed(std::int64_t(kPcmBytes * double(state.iterations())));
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
}
BENCHMARK(BM_X7lImportDefaultFolder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_X7lImportReused(benchmark::State& state) {
  // This first import is not timed; it fills the folder so that every timed pass starts with the
  // files in place.
  const std::string out = (fixture().root / "filled").string();
  (void)x7l::read_x7l(fixture().library, out);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    xb::reset_peak();
    auto res = x7l::read_x7l(fixture().library, out);
    benchmark::DoNotOptimize(res);
    peak = std::max(peak, xb::peak_kib());
  }
  state.SetBytesProcessed(std::int64_t(kPcmBytes * double(state.iterations())));
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
  fs::remove_all(out);
}
BENCHMARK(BM_X7lImportReused)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The steps on their own.
void BM_StepOpen(benchmark::State& state) {
  for (auto _ : state) {
    x7l::X7LFile lib(fixture().library);
    benchmark::DoNotOptimize(lib.performances.size());
  }
}
BENCHMARK(BM_StepOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StepHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(x7l::extract_dir(fixture().library));
  // The apparent file size, holes included: they take little disk but still read as bytes.
  state.SetBytesProcessed(std::int64_t(double(fs::file_size(fixture().library)) * double(state.iterations())));
}
BENCHMARK(BM_StepHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StepExtraction(benchmark::State& state) {
  // Opened outside the loop, so that parsing the library is left to BM_StepOpen and does not count
  // as extraction.
  x7l::X7LFile lib(fixture().library);
  std::uint64_t peak = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string out = (fixture().root / ("extract-" + std::to_string(run++))).string();
    state.ResumeTiming();
    xb::reset_peak();
    // One call per waveform, 50 in a run, each handling the 10 stereo voices of its waveform.
    for (const auto& w : lib.waveforms) benchmark::DoNotOptimize(x7l::extract_waveform_samples(lib, w, out));
    peak = std::max(peak, xb::peak_kib());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(kPcmBytes * double(state.iterations())));
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
}
BENCHMARK(BM_StepExtraction)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StepRegions(benchmark::State& state) {
  x7l::X7LFile lib(fixture().library);
  const std::string out = (fixture().root / "regions").string();
  // Filled in the order of lib.waveforms, because the timed loop pairs voices[w] with waveform w.
  // Extracting here leaves only the region building under the clock.
  std::vector<qm::Json> voices;
  for (const auto& w : lib.waveforms) voices.push_back(x7l::extract_waveform_samples(lib, w, out));
  for (auto _ : state) {
    for (std::size_t w = 0; w < voices.size(); ++w) {
      benchmark::DoNotOptimize(x7l::build_waveform_regions(lib.waveforms[w], voices[w]));
    }
  }
  fs::remove_all(out);
}
BENCHMARK(BM_StepRegions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_X7lImportAll(benchmark::State& state) {
  // The folder is kept between the two iterations, so the second starts with what the first left
  // there and the reported time is the mean of both.
  const std::string out = (fixture().root / "all").string();
  for (auto _ : state) benchmark::DoNotOptimize(x7l::read_x7l_all(fixture().many, out));
  // The inverted rate turns performances per second into seconds for each: two iterations taking
  // 2.56 s give 512 / 2.56 = 200 a second, shown as 0.005.
  state.counters["seconds_per_performance"] =
      benchmark::Counter(256.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(out);
}
BENCHMARK(BM_X7lImportAll)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
