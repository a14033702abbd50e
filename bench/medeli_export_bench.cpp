// The Medeli builders over many regions: build_kit over 127 keys of 4
// layers of 1 s mono 48 kHz sources and build_voi over stereo 3 s 48 kHz
// sources, each timed against preparing the same regions alone (what the
// builder adds is encoding, sharing and laying the image), with the peak
// memory the build adds against 1.3 times the written file plus 64 MiB. The
// kit runs first: its file is the smaller, so its peak is its own. The voice
// is built in memory and exported to its file, each in rounds that take
// turns with the preparation on the builder's helper threads (median, least
// and most of the rounds); the export is shown beside the time its image's
// bytes take to reach a file alone.
//
// QM_MEDELI_BENCH_REGIONS sets the number of voice sources (default 1000),
// QM_MEDELI_BENCH_ROUNDS the rounds of each voice benchmark (default 6).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/medeli/medeli_export_file.hpp"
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

// The regions prepared on the builder's helper threads and dropped: the
// work the build cannot avoid, what it is held against.
void prepare_on_helpers(const Json& regions) {
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      regions.size(), threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t i) {
        const Json& r = regions[i];
        return qm::formats::medeli::prepare(r, r["absolute_path"].get<std::string>()).channels.size();
      },
      [&](std::size_t, std::size_t n) { benchmark::DoNotOptimize(n); });
}

// The median, least and most of a side's times or ratios as counters.
void spread(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  state.counters[name] = qm::bench::percentile(values, 0.5);
  state.counters[name + "_min"] = qm::bench::percentile(values, 0.0);
  state.counters[name + "_max"] = qm::bench::percentile(values, 1.0);
}

// The voice built in memory, in rounds against the preparation alone (the
// order alternating, as the machine's load drifts). QM_MEDELI_BENCH_VOI_OUT
// names a file the built voice is written to once, and "<it>.exported" gets
// the exported one, to compare the bytes of two builds and of both ways.
void build_voi_vs_prepare(benchmark::State& state) {
  VoiceSources s;
  if (const char* out = std::getenv("QM_MEDELI_BENCH_VOI_OUT"); out != nullptr && *out != '\0') {
    const std::string image = qm::formats::medeli::build_voi(s.regions).first;
    std::ofstream(out, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  double file_mib = 0.0;
  const qm::bench::PairedTimes t = qm::bench::time_in_turn(
      state,
      [&] {
        auto [image, report] = qm::formats::medeli::build_voi(s.regions);
        file_mib = static_cast<double>(image.size()) / (1 << 20);
        benchmark::DoNotOptimize(image.data());
        state.counters["zones"] = report["zones"].get<double>();
      },
      [&] { prepare_on_helpers(s.regions); });
  spread(state, "build_s", t.mine_s);
  spread(state, "prepare_on_helpers_s", t.other_s);
  spread(state, "build_to_prepare_on_helpers_ratio", t.ratios);
  state.counters["MB_written_per_s"] = file_mib * (1 << 20) / 1e6 / qm::bench::percentile(t.mine_s, 0.5);
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_growth_MiB"] = t.mine_peak_mib;
  state.counters["peak_bound_MiB"] = 1.3 * file_mib + 64.0;
}

// The voice exported to its file (each wave written into the temporary as
// it is made, then synced and renamed), in rounds against the preparation
// alone; and the floor under it: the built image's bytes written to a file
// of their own the same way, alone, as often.
void export_voi_vs_prepare(benchmark::State& state) {
  VoiceSources s;
  const fs::path out = s.scratch.dir / "voice.voi";
  double file_mib = 0.0;
  const qm::bench::PairedTimes t = qm::bench::time_in_turn(
      state,
      [&] {
        const Json report = qm::formats::medeli::export_voi(s.regions, out);
        file_mib = report["bytes"].get<double>() / (1 << 20);
      },
      [&] { prepare_on_helpers(s.regions); });
  if (const char* copy = std::getenv("QM_MEDELI_BENCH_VOI_OUT"); copy != nullptr && *copy != '\0')
    fs::copy_file(out, std::string(copy) + ".exported", fs::copy_options::overwrite_existing);
  std::vector<double> write_alone;
  {
    const std::string image = qm::formats::medeli::build_voi(s.regions).first;
    for (std::size_t i = 0; i < t.mine_s.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      qm::formats::medeli::write_export_image(s.scratch.dir / "alone.voi", image);
      write_alone.push_back(seconds_since(t0));
    }
  }
  spread(state, "export_s", t.mine_s);
  spread(state, "prepare_on_helpers_s", t.other_s);
  spread(state, "export_to_prepare_on_helpers_ratio", t.ratios);
  spread(state, "image_write_alone_s", write_alone);
  state.counters["image_write_alone_to_prepare_on_helpers_ratio"] = qm::bench::percentile(write_alone, 0.5) /
                                                                    qm::bench::percentile(t.other_s, 0.5);
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_growth_MiB"] = t.mine_peak_mib;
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
BENCHMARK(build_voi_vs_prepare)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(count_from_env("QM_MEDELI_BENCH_ROUNDS", 6));
BENCHMARK(export_voi_vs_prepare)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(count_from_env("QM_MEDELI_BENCH_ROUNDS", 6));

BENCHMARK_MAIN();
