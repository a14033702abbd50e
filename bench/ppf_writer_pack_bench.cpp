// write_ppf for 8 instruments x 60 regions of 5 s stereo 24-bit audio
// (QM_BENCH_PPF_REGIONS for fewer per instrument): time, MB/s of sample data,
// the export's peak memory against the pack size (target at most 2.5x),
// whether a second export is byte-identical (and the pack's SHA-256 on
// stderr, to compare builds), and write_sf2 on the same regions in turn
// (target: PPF at most 1.5x its time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "common/hash.hpp"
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
        const std::string path = qm::bench::write_stereo_tone(dir.dir / "src" / ("s" + std::to_string(n) + ".wav"),
                                                              RATE, FRAMES, SF_FORMAT_WAV | SF_FORMAT_PCM_24, n);
        const int key = r % 128;
        qm::Json region = {{"absolute_path", path},  {"sample", path},
                           {"lokey", key},           {"hikey", key},
                           {"pitch_keycenter", key}, {"lovel", 1},
                           {"hivel", 127},           {"instrument", "I" + std::to_string(i)}};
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

// Each round writes the pack and the SoundFont 2 bank in turn (the order
// alternating); the counters are medians, the peak memory the pack's alone.
void BM_WritePpf(benchmark::State& state) {
  Input& in = input();
  const auto out = in.dir.dir / "pack.ppf";
  std::int64_t bytes = 0;
  const qm::bench::PairedTimes t = qm::bench::time_in_turn(
      state, [&] { bytes = ppf::write_ppf(in.instruments, out)["bytes"].get<std::int64_t>(); },
      [&] { qm::formats::sf2::write_sf2(in.dir.dir / "bank.sf2", in.flat); });
  const std::string first = qm::bench::read_bytes(out);
  ppf::write_ppf(in.instruments, in.dir.dir / "again.ppf");
  std::fprintf(stderr, "pack sha256 %s\n", qm::sha256_hex(first).c_str());
  const double sample_mb = static_cast<double>(in.flat.size()) * static_cast<double>(FRAMES) * 2 * 3 / 1e6;
  const double pack_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double peak = t.mine_peak_mib;
  state.counters["MB_per_s"] = sample_mb / qm::bench::percentile(t.mine_s, 0.5);
  state.counters["ppf_s"] = qm::bench::percentile(t.mine_s, 0.5);
  state.counters["sf2_s"] = qm::bench::percentile(t.other_s, 0.5);
  state.counters["ratio_to_sf2"] = qm::bench::percentile(t.ratios, 0.5);
  state.counters["pack_MiB"] = pack_mib;
  state.counters["export_peak_MiB"] = peak;
  state.counters["peak_over_pack"] = peak / pack_mib;
  state.counters["second_identical"] = qm::bench::read_bytes(in.dir.dir / "again.ppf") == first ? 1 : 0;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_WritePpf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
