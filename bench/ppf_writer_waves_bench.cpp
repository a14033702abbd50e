// PPF wave conversion: _wave_blobs_for over 500 stereo 5 s files (set
// QM_BENCH_PPF_FILES for fewer), 16-bit (the exact path, target at most 1.5x
// the floor) and 24-bit (the dither path, reported), with MB/s of sample data
// and peak memory. The floor is the summed time of sox converting the same
// files to 16-bit big-endian raw.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_waves.hpp"

namespace {

namespace ppf = qm::formats::ppf;

// Converts a whole set of stereo tone files in each timed iteration, then times sox over the same
// set once the loop has ended. Both benchmarks draw on one fixture object built on first use, so
// whichever runs first writes the 16-bit and the 24-bit files, before its timed loop starts.
constexpr int RATE = 44100;
constexpr sf_count_t FRAMES = 5 * RATE;

int file_count() {
  const char* env = std::getenv("QM_BENCH_PPF_FILES");
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all end up as one file;
  // only an unset variable gives 500.
  return env ? std::max(1, std::atoi(env)) : 500;
}

struct Sources {
  qm::bench::ScratchDir dir{"qm-ppf-waves-bench-"};
  std::vector<std::string> pcm16, pcm24;
  Sources() {
    for (int i = 0; i < file_count(); ++i) {
      pcm16.push_back(qm::bench::write_stereo_tone(dir.dir / "src" / ("a" + std::to_string(i) + ".wav"), RATE, FRAMES,
                                                   SF_FORMAT_WAV | SF_FORMAT_PCM_16, i));
      pcm24.push_back(qm::bench::write_stereo_tone(dir.dir / "src" / ("b" + std::to_string(i) + ".wav"), RATE, FRAMES,
                                                   SF_FORMAT_WAV | SF_FORMAT_PCM_24, i));
    }
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

double sample_megabytes(int bytes_per_sample) {
  // The 2 is the channel count: 500 files of 220,500 frames at 2 bytes make 882 MB, and at 3 bytes
  // 1323 MB.
  return static_cast<double>(file_count()) * static_cast<double>(FRAMES) * 2 * bytes_per_sample / 1e6;
}

void convert_all(const std::vector<std::string>& files) {
  // The cache is shared by the files of one pass but starts empty on each call, so a second
  // iteration cannot reuse the first one's entries.
  ppf::WaveCache cache;
  std::vector<std::string> warnings;
  for (const auto& f : files) {
    const qm::Json info = ppf::region_mapping({{"path", f}});
    benchmark::DoNotOptimize(ppf::_wave_blobs_for(f, info, cache, warnings, {2, 2}).euids.data());
  }
}

double sox_floor_seconds(const std::vector<std::string>& files) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    const std::string cmd = "sox '" + f + "' -t raw -e signed-integer -b 16 -B /dev/null";
    // One failed run turns the whole floor into 0.0, so a zero counter means that nothing was
    // measured.
    if (std::system(cmd.c_str()) != 0) return 0.0;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Exact16(benchmark::State& state) {
  const auto& files = sources().pcm16;
  for (auto _ : state) convert_all(files);
  // The figure passed is for one iteration; this flag makes the library multiply it by the
  // iteration count before dividing by time.
  state.counters["MB_per_s"] = benchmark::Counter(sample_megabytes(2), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sox_floor_s"] = sox_floor_seconds(files);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_Exact16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Dither24(benchmark::State& state) {
  const auto& files = sources().pcm24;
  for (auto _ : state) convert_all(files);
  state.counters["MB_per_s"] = benchmark::Counter(sample_megabytes(3), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sox_floor_s"] = sox_floor_seconds(files);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_Dither24)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
