// Writing one SoundFont 2 bank from 500 stereo 5 s regions (time, MB/s of
// sample data, peak memory) against the I/O floor of sox concatenating the
// same WAV files into one raw 16-bit file (target: at most 2x), and the hard
// verification of that bank.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int REGIONS = 500;
constexpr double SECONDS = 5.0;

// Returns the program's exit code, 126 when stdout can't be redirected, 127 when the exec fails
// and -1 when a signal ended the child. argv must hold at least the program name.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    // The pointers borrow argv's strings, which live until the exec replaces the child. execvp
    // needs the closing null.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // _exit, not exit: exit would run the static destructors in the child, and an already built
    // Fixture would delete the folder the parent still uses.
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Fixture {
  fs::path dir = qm::bench::swept_temp_path("qm_sf2_bench_");
  qm::Json regions = qm::Json::array();
  std::vector<std::string> files;
  Fixture() {
    fs::create_directories(dir);
    // One tone per key, copied so that every region reads its own file.
    for (int i = 0; i < REGIONS; ++i) {
      const fs::path p = dir / ("r" + std::to_string(i) + ".wav");
      // The sources r0 to r11 come first, so each later copy finds its own: r12 copies r0, r499
      // copies r7. Frequencies rise in equal steps from 220 Hz, with i = 6 giving 330 Hz.
      if (i < 12) {
        run({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", p.string(), "synth", std::to_string(SECONDS), "sine",
             std::to_string(220.0 * (1 + i / 12.0)), "gain", "-6"});
      } else {
        fs::copy_file(dir / ("r" + std::to_string(i % 12) + ".wav"), p);
      }
      files.push_back(p.string());
      // Keys run from 24 to 111, then start over one layer up: region 88 is key 24 again with
      // layerIndex 1 and roundRobinIndex 2, and region 499 is key 83 in layer 5.
      const int key = 24 + i % 88;
      regions.push_back({{"absolute_path", p.string()},
                         {"pitch_keycenter", key},
                         {"lokey", key},
                         {"hikey", key},
                         {"lovel", 0},
                         {"hivel", 127},
                         {"roundRobinIndex", 1 + i / 88},
                         {"layerIndex", i / 88},
                         {"loop_start", 44100},
                         {"loop_end", 200000}});
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// normal process exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Decimal megabytes: 500 regions x 2 channels x 220,500 frames x 2 bytes = 441 MB.
double sample_mb() { return REGIONS * 2.0 * SECONDS * 44100 * 2 / 1e6; }

// Calls come in pairs: true keeps a duplicate of descriptor 1, false puts it back.
void quiet(bool on) {
  static int saved = -1;
  // Flushed before either switch, so buffered text reaches the destination it was printed for.
  std::fflush(stdout);
  if (on) {
    saved = ::dup(1);
    if (!std::freopen("/dev/null", "w", stdout)) return;
  } else if (saved >= 0) {
    ::dup2(saved, 1);
    ::close(saved);
    // With nothing saved, a further quiet(false) only flushes.
    saved = -1;
  }
}

void BM_SoxConcatFloor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<std::string> argv = {"sox"};
    argv.insert(argv.end(), f.files.begin(), f.files.end());
    argv.insert(argv.end(), {"-t", "raw", "-b", "16", (f.dir / "all.raw").string()});
    if (run(argv) != 0) state.SkipWithError("sox failed");
  }
  // The value counts once per iteration: two iterations of 2 s each give 882 MB / 4 s = 220.5
  // MB/s.
  state.counters["MB_per_s"] = benchmark::Counter(sample_mb(), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteSf2(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    quiet(true);
    const bool ok = qm::formats::sf2::write_sf2(f.dir / "bank.sf2", f.regions);
    quiet(false);
    if (!ok) state.SkipWithError(qm::formats::sf2::get_last_sf2_write_error().c_str());
  }
  // The high-water mark of this process since its start, in KiB on Linux; the sox children are not
  // in it.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["MB_per_s"] = benchmark::Counter(sample_mb(), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Writes its own bank before the timed loop, so it also works when a filter selects it alone.
void BM_VerifyHard(benchmark::State& state) {
  auto& f = fixture();
  quiet(true);
  const bool ok = qm::formats::sf2::write_sf2(f.dir / "bank.sf2", f.regions);
  quiet(false);
  if (!ok) {
    state.SkipWithError("bank not written");
    return;
  }
  for (auto _ : state) {
    quiet(true);
    const auto result = qm::formats::sf2::verify_sf2_export_hard(f.dir / "bank.sf2", "SoundFont", f.regions);
    quiet(false);
    if (!result["ok"].get<bool>()) state.SkipWithError("verification failed");
  }
}

// Real time matters here: sox works in a child, whose CPU time the default clock would miss.
BENCHMARK(BM_SoxConcatFloor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WriteSf2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_VerifyHard)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
