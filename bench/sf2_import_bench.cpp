// A ~150 MB bank of 500 stereo regions written by our own writer, imported
// into an empty private folder and again into the filled one, against
// sf2extract extracting the same bank in the same run (target: at most 1.5x
// its time). Peak memory of the process is reported as a counter.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qm_sf2_import_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const fs::path& big_bank() {
  static const fs::path bank = [] {
    const fs::path wavs = scratch() / "wavs";
    fs::create_directories(wavs);
    qm::Json regions = qm::Json::array();
    constexpr int FRAMES = 75000;  // 300 kB of 16-bit stereo per region
    std::vector<short> frames(FRAMES * 2);
    for (int r = 0; r < 500; ++r) {
      for (int i = 0; i < FRAMES; ++i) {
        frames[i * 2] = static_cast<short>(12000 * std::sin(0.01 * (r + 1) * i));
        frames[i * 2 + 1] = static_cast<short>(12000 * std::cos(0.013 * (r + 1) * i));
      }
      const fs::path p = wavs / ("tone" + std::to_string(r) + ".wav");
      SF_INFO info{};
      info.samplerate = 44100;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
      sf_writef_short(f, frames.data(), FRAMES);
      sf_close(f);
      const int key = r % 128;
      regions.push_back({{"absolute_path", p.string()}, {"pitch_keycenter", key}, {"lokey", key}, {"hikey", key},
                         {"lovel", (r / 128) * 32}, {"hivel", (r / 128) * 32 + 31}});
    }
    const fs::path out = scratch() / "big.sf2";
    if (!qm::formats::sf2::write_sf2(out, regions)) std::fprintf(stderr, "%s\n", qm::formats::sf2::get_last_sf2_write_error().c_str());
    fs::remove_all(wavs);
    return out;
  }();
  return bank;
}

void report_memory(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["bank_MB"] = static_cast<double>(fs::file_size(big_bank())) / 1e6;
}

void import_empty(benchmark::State& state) {
  const fs::path out = scratch() / "empty";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    auto result = qm::formats::sf2::read_sf2(big_bank(), out);
    if (!result) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(result);
  }
  report_memory(state);
}

void import_filled(benchmark::State& state) {
  const fs::path out = scratch() / "filled";
  qm::formats::sf2::read_sf2(big_bank(), out);
  for (auto _ : state) {
    auto result = qm::formats::sf2::read_sf2(big_bank(), out);
    if (!result) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(result);
  }
  report_memory(state);
}

void sf2extract_reference(benchmark::State& state) {
  const fs::path out = scratch() / "sf2extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execlp("sf2extract", "sf2extract", big_bank().c_str(), out.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sf2extract failed");
  }
}

}  // namespace

BENCHMARK(sf2extract_reference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(import_empty)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(import_filled)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
