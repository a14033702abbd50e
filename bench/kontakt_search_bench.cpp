// The sample resolver's name index over 50 000 audio files among 200 000
// other files (one index build per resolver: each iteration makes a fresh
// resolver and resolves one name that only the index finds), and the raw
// sample-name scan of a 100 MB buffer in MB/s. Peak memory is the process's
// maximum resident size.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "bench_support.hpp"
#include "formats/kontakt/sample_resolver.hpp"
#include "formats/kontakt/sample_search.hpp"

namespace {

namespace fs = std::filesystem;
using qm::formats::kontakt::SampleResolver;

const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_kontakt_search_bench_");
  return dir;
}

// Lib/Inst/Inst.nki with a sample bank as its extra search folder: 100
// folders, each with 500 WAV names and 2 000 other files (empty: the walk
// reads names only). The bank is not nested in another search folder, so
// each file is walked once.
const fs::path& bank() {
  static const fs::path dir = scratch().dir / "Bank";
  return dir;
}

const fs::path& instrument() {
  static const fs::path nki = [] {
    const fs::path inst = scratch().dir / "Lib" / "Inst";
    fs::create_directories(inst);
    for (int f = 0; f < 100; ++f) {
      const fs::path folder = bank() / ("Set" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < 500; ++i)
        std::ofstream(folder / ("note_" + std::to_string(f) + "_" + std::to_string(i) + ".wav"));
      for (int i = 0; i < 2000; ++i) std::ofstream(folder / ("doc_" + std::to_string(i) + ".txt"));
    }
    const fs::path path = inst / "Inst.nki";
    std::ofstream(path) << "NKI";
    return path;
  }();
  return nki;
}

void BM_ResolverIndexBuild(benchmark::State& state) {
  const std::string nki = instrument().string();
  for (auto _ : state) {
    SampleResolver resolver(nki, bank().string());
    benchmark::DoNotOptimize(resolver.resolve("Elsewhere/NOTE_99_499.WAV"));
    state.counters["scanned_files"] = static_cast<double>(resolver.scanned_files());
  }
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ResolverIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExtractSampleStrings(benchmark::State& state) {
  // Random bytes with an 8-bit and a UTF-16 name every 4 KiB.
  std::string data(100'000'000, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  const std::string name8 = "C:\\Lib\\Samples\\Piano C4 (1).wav";
  std::string name16;
  for (char c : std::string("Strings Viola A3.ncw")) name16 += std::string{c, '\0'};
  for (std::size_t at = 0, n = 0; at + 128 < data.size(); at += 4096, ++n) {
    const std::string& name = n % 2 ? name16 : name8;
    data.replace(at, name.size(), name);
  }
  for (auto _ : state) benchmark::DoNotOptimize(qm::formats::kontakt::extract_sample_strings(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ExtractSampleStrings)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
