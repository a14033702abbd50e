// Exporting 4 velocity layers x 125 stereo zones of 5 s at 44.1 kHz (500
// stereo samples, about 441 MB of 16-bit audio) as KMPs, against sox
// writing the same spans as raw big-endian 16-bit files (target: at most
// 1.5x), and the time korgdump takes to read the written files. Every span
// is held by design: target peak memory at most 1.3x the audio held + 64 MB.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "formats/korg/korg_export.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int LAYERS = 4, ZONES = 125;
constexpr std::size_t FRAMES = 5 * 44100;

// The scratch folder, removed at exit after every sample set that lives in it.
const fs::path& scratch() {
  static const qm::bench::ScratchDir s("qm_korg_export_bench_");
  return s.dir;
}

using qm::bench::report_memory;

const Json& regions() {
  static const Json out = [] {
    Json r = Json::array();
    qm::AudioBuffer<double> audio(2, FRAMES);
    for (int layer = 0; layer < LAYERS; ++layer) {
      for (int z = 0; z < ZONES; ++z) {
        const int i = layer * ZONES + z;
        for (std::size_t c = 0; c < 2; ++c)
          for (std::size_t f = 0; f < audio.frames(); ++f)
            audio.at(c, f) = 0.3 * std::sin(0.01 * (i % 50 + 1) * static_cast<double>(f) + static_cast<double>(c));
        const fs::path p = scratch() / "src" / ("s" + std::to_string(i) + ".wav");
        qm::model::write_audio(p, audio, 44100, "PCM_16");
        r.push_back(Json{{"absolute_path", p.string()},
                         {"pitch_keycenter", z},
                         {"lokey", z},
                         {"hikey", z},
                         {"lovel", layer * 32 + 1},
                         {"hivel", layer * 32 + 32}});
      }
    }
    return r;
  }();
  return out;
}

double megabytes() { return LAYERS * ZONES * FRAMES * 4 / 1e6; }

void BM_ExportKmp(benchmark::State& state) {
  const Json& r = regions();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(scratch() / "out");
    fs::create_directories(scratch() / "out");
    state.ResumeTiming();
    const Json report = qm::formats::korg::export_kmp(r, (scratch() / "out" / "BENCH.KMP").string());
    benchmark::DoNotOptimize(report);
  }
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["audio_held_MiB"] = megabytes() * 1e6 / (1024.0 * 1024.0);
  report_memory(state);
}
BENCHMARK(BM_ExportKmp)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_SoxRawBigEndian(benchmark::State& state) {
  const Json& r = regions();
  const fs::path dest = scratch() / "sox";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    for (std::size_t i = 0; i < r.size(); ++i) {
      const std::string src = r[i]["absolute_path"].get<std::string>();
      for (int channel : {1, 2}) {
        const std::string cmd = "sox '" + src + "' -t raw -e signed -b 16 -B '" +
                                (dest / (std::to_string(i) + "_" + std::to_string(channel) + ".raw")).string() +
                                "' remix " + std::to_string(channel);
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
      }
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SoxRawBigEndian)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_KorgdumpReadsTheExport(benchmark::State& state) {
  const fs::path out = scratch() / "out";
  if (!fs::exists(out / "BENCH_V1_L.KMP")) qm::formats::korg::export_kmp(regions(), (out / "BENCH.KMP").string());
  for (auto _ : state) {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() != ".KMP") continue;
      const std::string cmd = "cd '" + out.string() + "' && korgdump '" + e.path().filename().string() +
                              "' > /dev/null 2>&1";
      // korgdump stops at the first placeholder's "SKIPPEDSAMPL"; these
      // layers start at key 0 and hold none.
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("korgdump failed");
    }
  }
}
BENCHMARK(BM_KorgdumpReadsTheExport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
