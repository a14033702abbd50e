// The Medeli builders over many regions: build_kit over 127 keys of 4
// layers of 1 s mono 48 kHz sources and build_voi over stereo 3 s 48 kHz
// sources, each timed against preparing the same regions alone (what the
// builder adds is encoding, sharing and laying the image), with the peak
// memory the build adds against 1.3 times the written file plus 64 MiB. The
// kit runs first: its file is the smaller, so its peak is its own.
//
// QM_MEDELI_BENCH_REGIONS sets the number of voice sources (default 1000).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/medeli/medeli_kit_writer.hpp"
#include "formats/medeli/medeli_prepare.hpp"
#include "formats/medeli/medeli_voi_writer.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

int count_from_env(const char* name, int fallback) {
  const char* n = std::getenv(name);
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

// "<prefix><i><suffix>", built by appending: GCC 12 at -O3 warns falsely
// (-Wrestrict) on a literal added in front of a temporary string.
std::string numbered(std::string_view prefix, int i, std::string_view suffix = {}) {
  std::string out(prefix);
  out += std::to_string(i);
  out += suffix;
  return out;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct VoiceSources {
  qm::bench::ScratchDir scratch{"qm-medeli-export-bench-voi-"};
  Json regions = Json::array();
  VoiceSources() {
    const int n = count_from_env("QM_MEDELI_BENCH_REGIONS", 1000);
    for (int i = 0; i < n; ++i) {
      const std::string path = qm::bench::write_stereo_tone(scratch.dir / "src" / numbered("v", i, ".wav"), 48000,
                                                            3 * 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, i);
      // One key each, so that every region is kept and every wave differs.
      regions.push_back(Json{{"name", numbered("v", i)},
                             {"absolute_path", path},
                             {"lokey", i % 128},
                             {"hikey", i % 128},
                             {"pitch_keycenter", i % 128},
                             {"lovel", 1 + i / 128},
                             {"hivel", 1 + i / 128}});
    }
  }
};

void build_voi_vs_prepare(benchmark::State& state) {
  VoiceSources s;
  const double baseline = peak_rss_mib();
  double build = 0.0, prepare = 0.0, prepare_parallel = 0.0, file_mib = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [image, report] = qm::formats::medeli::build_voi(s.regions);
    build += seconds_since(t0);
    file_mib = static_cast<double>(image.size()) / (1 << 20);
    benchmark::DoNotOptimize(image.data());
    state.counters["zones"] = report["zones"].get<double>();
    std::string().swap(image);
    t0 = std::chrono::steady_clock::now();
    for (const Json& r : s.regions) {
      const auto p = qm::formats::medeli::prepare(r, r["absolute_path"].get<std::string>());
      benchmark::DoNotOptimize(p.channels.data());
    }
    prepare += seconds_since(t0);
    // The same preparation on the builder's helper threads: what the
    // build adds over the work it cannot avoid.
    t0 = std::chrono::steady_clock::now();
    const unsigned threads = qm::helper_threads();
    qm::ordered_parallel(
        s.regions.size(), threads, 2 * static_cast<std::size_t>(threads),
        [&](std::size_t i) {
          const Json& r = s.regions[i];
          return qm::formats::medeli::prepare(r, r["absolute_path"].get<std::string>()).channels.size();
        },
        [&](std::size_t, std::size_t n) { benchmark::DoNotOptimize(n); });
    prepare_parallel += seconds_since(t0);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["build_s"] = build / iterations;
  state.counters["prepare_s"] = prepare / iterations;
  state.counters["build_to_prepare_ratio"] = build / prepare;
  state.counters["prepare_on_helpers_s"] = prepare_parallel / iterations;
  state.counters["build_to_prepare_on_helpers_ratio"] = build / prepare_parallel;
  state.counters["MB_written_per_s"] = file_mib * (1 << 20) / 1e6 * iterations / build;
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_growth_MiB"] = peak_rss_mib() - baseline;
  state.counters["peak_bound_MiB"] = 1.3 * file_mib + 64.0;
}

// 127 keys of 4 velocity layers, 1 s mono 48 kHz 16-bit each (kept at
// their rate, as a kit keeps 48 kHz).
struct KitSources {
  qm::bench::ScratchDir scratch{"qm-medeli-export-bench-kit-"};
  Json regions = Json::array();
  KitSources() {
    for (int key = 1; key <= 127; ++key)
      for (int layer = 0; layer < 4; ++layer) {
        const int i = key * 4 + layer;
        const fs::path wav = scratch.dir / "src" / numbered("k", i, ".wav");
        std::vector<short> samples(48000);
        for (std::size_t f = 0; f < samples.size(); ++f)
          samples[f] = static_cast<short>(12000.0 * std::sin(0.0005 * (i + 1) * static_cast<double>(f)));
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
        if (f == nullptr) continue;
        sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(f);
        regions.push_back(Json{{"name", numbered("k", i)},
                               {"absolute_path", wav.string()},
                               {"drum_key", key},
                               {"lovel", 1 + 32 * layer},
                               {"hivel", 32 * layer + 32 - (layer == 3 ? 1 : 0)}});
      }
  }
};

void build_kit_vs_prepare(benchmark::State& state) {
  KitSources s;
  const double baseline = peak_rss_mib();
  double build = 0.0, prepare = 0.0, fresh = 0.0, file_mib = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [image, report] = qm::formats::medeli::build_kit(s.regions);
    build += seconds_since(t0);
    file_mib = static_cast<double>(image.size()) / (1 << 20);
    benchmark::DoNotOptimize(image.data());
    state.counters["zones"] = report["zones"].get<double>();
    const std::size_t size = image.size();
    std::string().swap(image);
    // What any builder that returns the image pays at the least: fresh
    // memory of the file's size, its pages faulted in once.
    t0 = std::chrono::steady_clock::now();
    {
      std::vector<char> blank(size);
      benchmark::DoNotOptimize(blank.data());
    }
    fresh += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const Json& r : s.regions) {
      const auto p = qm::formats::medeli::prepare(r, r["absolute_path"].get<std::string>(), true, true);
      benchmark::DoNotOptimize(p.channels.data());
    }
    prepare += seconds_since(t0);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["build_s"] = build / iterations;
  state.counters["prepare_s"] = prepare / iterations;
  state.counters["build_to_prepare_ratio"] = build / prepare;
  state.counters["fresh_image_s"] = fresh / iterations;
  state.counters["prepare_plus_fresh_image_to_prepare_ratio"] = (prepare + fresh) / prepare;
  state.counters["MB_written_per_s"] = file_mib * (1 << 20) / 1e6 * iterations / build;
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_growth_MiB"] = peak_rss_mib() - baseline;
  state.counters["peak_bound_MiB"] = 1.3 * file_mib + 64.0;
}

}  // namespace

BENCHMARK(build_kit_vs_prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(build_voi_vs_prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
