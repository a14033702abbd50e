// write_ppf for 8 instruments x 60 regions of 5 s stereo 24-bit audio
// (QM_BENCH_PPF_REGIONS for fewer per instrument): time, MB/s of sample data,
// peak memory against the pack size (target at most 2.5x), whether a second
// export is byte-identical, and write_sf2 on the same regions (target: PPF at
// most 1.5x its time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "formats/sf2/sf2_writer.hpp"

namespace {

namespace ppf = qm::formats::ppf;

constexpr int INSTRUMENTS = 8;
constexpr int RATE = 44100;
constexpr sf_count_t FRAMES = 5 * RATE;

int per_instrument() {
  const char* env = std::getenv("QM_BENCH_PPF_REGIONS");
  return env ? std::max(1, std::atoi(env)) : 60;
}

struct Input {
  qm::bench::ScratchDir dir{"qm-ppf-pack-bench-"};
  qm::Json instruments = qm::Json::array();
  qm::Json flat = qm::Json::array();
  Input() {
    for (int i = 0; i < INSTRUMENTS; ++i) {
      qm::Json group = qm::Json::array();
      for (int r = 0; r < per_instrument(); ++r) {
        const int n = i * per_instrument() + r;
        const std::string path = qm::bench::write_stereo_tone(dir.dir / "src" / ("s" + std::to_string(n) + ".wav"), RATE,
                                                              FRAMES, SF_FORMAT_WAV | SF_FORMAT_PCM_24, n);
        const int key = r % 128;
        qm::Json region = {{"absolute_path", path}, {"sample", path}, {"lokey", key}, {"hikey", key},
                           {"pitch_keycenter", key}, {"lovel", 1}, {"hivel", 127},
                           {"instrument", "I" + std::to_string(i)}};
        group.push_back(region);
        flat.push_back(region);
      }
      instruments.push_back({{"name", "Instrument " + std::to_string(i)}, {"groups", qm::Json::array({group})}});
    }
  }
};

Input& input() {
  static Input in;
  return in;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void BM_WritePpf(benchmark::State& state) {
  Input& in = input();
  const auto out = in.dir.dir / "pack.ppf";
  std::int64_t bytes = 0;
  double sf2_seconds = 0;
  for (auto _ : state) bytes = ppf::write_ppf(in.instruments, out)["bytes"].get<std::int64_t>();
  qm::bench::report_memory(state);
  const std::string first = slurp(out);
  ppf::write_ppf(in.instruments, in.dir.dir / "again.ppf");
  const auto start = std::chrono::steady_clock::now();
  qm::formats::sf2::write_sf2(in.dir.dir / "bank.sf2", in.flat);
  sf2_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double sample_mb = static_cast<double>(in.flat.size()) * static_cast<double>(FRAMES) * 2 * 3 / 1e6;
  state.counters["MB_per_s"] = benchmark::Counter(sample_mb, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pack_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["second_identical"] = slurp(in.dir.dir / "again.ppf") == first ? 1 : 0;
  state.counters["sf2_s"] = sf2_seconds;
}
BENCHMARK(BM_WritePpf)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
