// Medeli export audio preparation over many regions, one at a time:
// 3 s stereo 24-bit 48 kHz sources through resampling, the guard and the
// dither, timed against sox's own "rate -v dither" on the same files, and
// 16-bit 44.1 kHz sources through the pass-through, timed against a plain
// libsndfile read of them. Peak memory is reported against the bound of ten
// times the largest source's 16-bit size plus 64 MiB: regions are prepared
// one at a time, so it never grows with their number. The pass-through also
// reports the page faults each side takes per region: memory the allocator
// handed back between regions costs a fault per page when the next region
// takes it again, which on its own can make a read several times slower.
//
// QM_MEDELI_BENCH_REGIONS sets the number of sources (default 1000).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/medeli/medeli_prepare.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

int region_count() {
  const char* n = std::getenv("QM_MEDELI_BENCH_REGIONS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

struct Sources {
  qm::bench::ScratchDir scratch{"qm-medeli-prepare-bench-"};
  std::vector<fs::path> converting, passing;
  std::int64_t converting_bytes16 = 0, passing_bytes16 = 0;
  Sources() {
    const int n = region_count();
    for (int i = 0; i < n; ++i) {
      converting.emplace_back(qm::bench::write_stereo_tone(scratch.dir / "src" / ("c" + std::to_string(i) + ".wav"),
                                                           48000, 3 * 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, i));
      passing.emplace_back(qm::bench::write_stereo_tone(scratch.dir / "src" / ("p" + std::to_string(i) + ".wav"), 44100,
                                                        3 * 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, i));
    }
    converting_bytes16 = std::int64_t{3} * 48000 * 2 * 2;
    passing_bytes16 = std::int64_t{3} * 44100 * 2 * 2;
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void report(benchmark::State& state, double ours, double peer, std::int64_t bytes16, std::size_t count,
            const char* peer_name, double baseline_mib) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / iterations;
  state.counters[std::string(peer_name) + "_s"] = peer / iterations;
  state.counters["ours_to_peer_ratio"] = ours / peer;
  state.counters["MB_per_s"] = static_cast<double>(bytes16) * static_cast<double>(count) * iterations / ours / 1e6;
  const double peak = peak_rss_mib();
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_growth_MiB"] = peak - baseline_mib;
  state.counters["peak_bound_MiB"] = 10.0 * static_cast<double>(bytes16) / (1 << 20) + 64.0;
}

void converting_path(benchmark::State& state) {
  const Sources& s = sources();
  const double baseline = peak_rss_mib();
  const Json region{{"name", "bench"}, {"lokey", 48}, {"hikey", 72}, {"pitch_keycenter", 60}};
  double ours = 0.0, sox = 0.0;
  bool ours_first = true;
  for (auto _ : state) {
    qm::bench::in_turn(
        ours_first,
        [&] {
          const auto t0 = std::chrono::steady_clock::now();
          for (const auto& path : s.converting) {
            const auto p = qm::formats::medeli::prepare(region, path);
            benchmark::DoNotOptimize(p.channels.data());
          }
          ours += seconds_since(t0);
        },
        [&] {
          const auto t0 = std::chrono::steady_clock::now();
          const fs::path out = s.scratch.dir / "sox.wav";
          for (const auto& path : s.converting) {
            const std::string cmd = "sox -q '" + path.string() + "' -b 16 -r 44100 '" + out.string() +
                                    "' rate -v dither";
            if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
          }
          sox += seconds_since(t0);
        });
    ours_first = !ours_first;
  }
  report(state, ours, sox, s.converting_bytes16, s.converting.size(), "sox", baseline);
}

void pass_through(benchmark::State& state) {
  const Sources& s = sources();
  const double baseline = peak_rss_mib();
  const Json region{{"name", "bench"}};
  double ours = 0.0, plain = 0.0;
  long ours_faults = 0, plain_faults = 0;
  bool ours_first = true;
  for (auto _ : state) {
    qm::bench::in_turn(
        ours_first,
        [&] {
          const long f0 = minor_faults();
          const auto t0 = std::chrono::steady_clock::now();
          for (const auto& path : s.passing) {
            const auto p = qm::formats::medeli::prepare(region, path);
            benchmark::DoNotOptimize(p.channels.data());
          }
          ours += seconds_since(t0);
          ours_faults += minor_faults() - f0;
        },
        [&] {
          const long f0 = minor_faults();
          const auto t0 = std::chrono::steady_clock::now();
          for (const auto& path : s.passing) {
            SF_INFO info{};
            SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
            if (f == nullptr) continue;
            // Each file's samples in memory of their own, as a reader that
            // hands them on must have them.
            std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
            sf_readf_short(f, samples.data(), info.frames);
            sf_close(f);
            benchmark::DoNotOptimize(samples.data());
          }
          plain += seconds_since(t0);
          plain_faults += minor_faults() - f0;
        });
    ours_first = !ours_first;
  }
  const double regions = static_cast<double>(state.iterations()) * static_cast<double>(s.passing.size());
  state.counters["ours_faults_per_region"] = static_cast<double>(ours_faults) / regions;
  state.counters["libsndfile_faults_per_region"] = static_cast<double>(plain_faults) / regions;
  report(state, ours, plain, s.passing_bytes16, s.passing.size(), "libsndfile", baseline);
}

}  // namespace

BENCHMARK(converting_path)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(pass_through)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
