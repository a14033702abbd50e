// write_ppf_drumkit of 61 drums x 8 velocity layers of 6 s stereo 24-bit
// audio on the shipped kit skeleton (about 500 MB of waves; set
// QM_BENCH_PPF_LAYERS for fewer layers per drum): time, MB/s of sample data,
// the export's peak memory against the pack size (target at most 2.5x), the
// kit's SHA-256 on stderr (to compare builds), and write_ppf on the same
// samples as one melodic voice in turn (target: the kit at most 1.2x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_drumkit_writer.hpp"
#include "formats/ppf/ppf_writer.hpp"

namespace {

namespace ppf = qm::formats::ppf;

constexpr int RATE = 44100;
constexpr sf_count_t FRAMES = 6 * RATE;

int layers() {
  const char* env = std::getenv("QM_BENCH_PPF_LAYERS");
  return env ? std::max(1, std::atoi(env)) : 8;
}

struct Kit {
  qm::bench::ScratchDir dir{"qm-ppf-kit-bench-"};
  qm::Json drums = qm::Json::array();
  qm::Json melodic = qm::Json::array();
  std::string skeleton;
  std::size_t files = 0;
  Kit() {
    skeleton = qm::bench::read_bytes(std::filesystem::path(QM_SOURCE_RESOURCES) / "genos_drumkit_skeleton.uvf");
    qm::Json group = qm::Json::array();
    for (int key = 27; key <= 87; ++key) {
      qm::Json regions = qm::Json::array();
      for (int v = 0; v < layers(); ++v) {
        const int n = key * 16 + v;
        const std::string path = qm::bench::write_stereo_tone(dir.dir / "src" / ("d" + std::to_string(n) + ".wav"),
                                                              RATE, FRAMES, SF_FORMAT_WAV | SF_FORMAT_PCM_24, n);
        const int lo = 1 + v * 127 / layers();
        qm::Json r = {{"absolute_path", path},  {"lokey", key}, {"hikey", key},
                      {"pitch_keycenter", key}, {"lovel", lo},  {"hivel", 127}};
        regions.push_back(r);
        group.push_back(r);
        ++files;
      }
      drums.push_back({{"key", key}, {"name", "d" + std::to_string(key)}, {"regions", regions}});
    }
    melodic.push_back({{"name", "Kit as a voice"}, {"groups", qm::Json::array({group})}});
  }
};

Kit& kit() {
  static Kit k;
  return k;
}

// Each round writes the kit and the melodic voice in turn (the order
// alternating); the counters are medians, the peak memory the kit's alone.
void BM_WriteDrumKit(benchmark::State& state) {
  Kit& k = kit();
  std::int64_t bytes = 0;
  const qm::bench::PairedTimes t = qm::bench::time_in_turn(
      state,
      [&] { bytes = ppf::write_ppf_drumkit(k.drums, k.dir.dir / "kit.ppf", k.skeleton)["bytes"].get<std::int64_t>(); },
      [&] { ppf::write_ppf(k.melodic, k.dir.dir / "voice.ppf"); });
  std::fprintf(stderr, "kit sha256 %s\n", qm::sha256_hex(qm::bench::read_bytes(k.dir.dir / "kit.ppf")).c_str());
  const double sample_mb = static_cast<double>(k.files) * static_cast<double>(FRAMES) * 2 * 3 / 1e6;
  const double pack_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double peak = t.mine_peak_mib;
  state.counters["MB_per_s"] = sample_mb / qm::bench::percentile(t.mine_s, 0.5);
  state.counters["kit_s"] = qm::bench::percentile(t.mine_s, 0.5);
  state.counters["write_ppf_s"] = qm::bench::percentile(t.other_s, 0.5);
  state.counters["ratio_to_write_ppf"] = qm::bench::percentile(t.ratios, 0.5);
  state.counters["pack_MiB"] = pack_mib;
  state.counters["export_peak_MiB"] = peak;
  state.counters["peak_over_pack"] = peak / pack_mib;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_WriteDrumKit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
