// write_ppf_drumkit of 61 drums x 8 velocity layers of 6 s stereo 24-bit
// audio on the shipped kit skeleton (about 500 MB of waves; set
// QM_BENCH_PPF_LAYERS for fewer layers per drum): time, MB/s of sample data,
// peak memory against the pack size (target at most 2.5x), and write_ppf on
// the same samples as one melodic voice (target: the kit at most 1.2x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_support.hpp"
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
    std::ifstream in(std::string(QM_SOURCE_RESOURCES) + "/genos_drumkit_skeleton.uvf", std::ios::binary);
    skeleton.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    qm::Json group = qm::Json::array();
    for (int key = 27; key <= 87; ++key) {
      qm::Json regions = qm::Json::array();
      for (int v = 0; v < layers(); ++v) {
        const int n = key * 16 + v;
        const std::string path = qm::bench::write_stereo_tone(dir.dir / "src" / ("d" + std::to_string(n) + ".wav"), RATE,
                                                              FRAMES, SF_FORMAT_WAV | SF_FORMAT_PCM_24, n);
        const int lo = 1 + v * 127 / layers();
        qm::Json r = {{"absolute_path", path}, {"lokey", key}, {"hikey", key}, {"pitch_keycenter", key},
                      {"lovel", lo}, {"hivel", 127}};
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

void BM_WriteDrumKit(benchmark::State& state) {
  Kit& k = kit();
  std::int64_t bytes = 0;
  for (auto _ : state) bytes = ppf::write_ppf_drumkit(k.drums, k.dir.dir / "kit.ppf", k.skeleton)["bytes"].get<std::int64_t>();
  qm::bench::report_memory(state);
  const auto start = std::chrono::steady_clock::now();
  ppf::write_ppf(k.melodic, k.dir.dir / "voice.ppf");
  const double melodic = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double sample_mb = static_cast<double>(k.files) * static_cast<double>(FRAMES) * 2 * 3 / 1e6;
  state.counters["MB_per_s"] = benchmark::Counter(sample_mb, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pack_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["write_ppf_s"] = melodic;
}
BENCHMARK(BM_WriteDrumKit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
