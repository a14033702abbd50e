// The import routes of EXS24 (by path), Korg (a KSC naming the KMPs of the
// velocity layers) and Nord projects on one instrument of 500 regions (125
// keys by 4 velocity layers, 500 mono 16-bit sources of 0.25 s), each
// written by that format's own writer, against the SoundFont 2 import route
// of the same regions in a bank our SF2 writer made. Each round runs the
// format's route and the SF2 route in turn (the order alternates) and the
// figure of a format is "ratio_to_sf2", its median time over the SF2 one.
// No fixed target: the figures say where a format stands.
#include <benchmark/benchmark.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/import/exs24_routes.hpp"
#include "api/import/korg_routes.hpp"
#include "api/import/nord_routes.hpp"
#include "bench_support.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "import_against_sf2.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int KEYS = 125, LAYERS = 4, FRAMES = 11025;

qm::bench::ScratchDir& scratch() {
  static qm::bench::ScratchDir dir("qm_format_import_routes_bench_");
  return dir;
}

void mono_tone(const fs::path& path, double hz) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return;
  std::vector<float> samples(FRAMES);
  for (int i = 0; i < FRAMES; ++i) samples[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * hz * i / 44100.0));
  sf_writef_float(file, samples.data(), FRAMES);
  sf_close(file);
}

// The 500 regions over their sources, written once.
const Json& regions() {
  static const Json list = [] {
    Json out = Json::array();
    for (int layer = 0; layer < LAYERS; ++layer)
      for (int k = 0; k < KEYS; ++k) {
        const int key = k + 1;
        const fs::path wav = scratch().dir / "src" /
                             ("tone_" + std::to_string(layer) + "_" + std::to_string(key) + ".wav");
        mono_tone(wav, 440.0 * std::pow(2.0, (key - 69) / 12.0) * (1.0 + 0.001 * layer));
        out.push_back({{"absolute_path", wav.string()},
                       {"sample", wav.filename().string()},
                       {"lokey", key},
                       {"hikey", key},
                       {"pitch_keycenter", key},
                       {"lovel", layer * 32 + 1},
                       {"hivel", layer * 32 + 32},
                       {"layerIndex", layer}});
      }
    return out;
  }();
  return list;
}

const fs::path& sf2_bank() {
  static const fs::path bank = qm::bench::write_sf2_bank(scratch().dir, regions());
  return bank;
}

// The regions of a route's reply: all instruments' for the Korg route, the
// reply's own for the others.
std::size_t region_count(const Json& reply, const char* count_key) {
  if (std::string(count_key) != "instruments") return reply["regions"].size();
  std::size_t n = 0;
  for (const Json& instrument : reply["instruments"]) n += instrument["regions"].size();
  return n;
}

void against_sf2(benchmark::State& state, const std::function<Json()>& import, const char* count_key) {
  qm::bench::import_against_sf2(state, sf2_bank(), [&] { return region_count(import(), count_key); });
}

void BM_Exs24ByPath(benchmark::State& state) {
  const fs::path exs = scratch().dir / "exs" / "Bench.exs";
  fs::create_directories(exs.parent_path());
  qm::formats::exs24::export_exs24(regions(), exs.string());
  against_sf2(
      state,
      [&] {
        return qm::api::load_exs24_endpoint({exs.string(), std::nullopt, std::nullopt});
      },
      "regions");
}

void BM_KorgKsc(benchmark::State& state) {
  const fs::path folder = scratch().dir / "korg";
  fs::create_directories(folder);
  const Json report = qm::formats::korg::export_kmp(regions(), (folder / "Bench.KMP").string(), std::string("Bench"));
  std::string list;
  for (const Json& kmp : report["kmp_files"])
    list += fs::path(kmp["kmp_path"].get<std::string>()).filename().string() + "\n";
  std::ofstream(folder / "Bench.KSC") << list;
  const qm::api::KorgLoadRequest request{(folder / "Bench.KSC").string(), std::nullopt,
                                         (scratch().dir / "korg_out").string()};
  fs::create_directories(scratch().dir / "korg_out");
  against_sf2(
      state, [&] { return qm::api::load_korg_ksc_endpoint(request); }, "instruments");
}

void BM_NordProject(benchmark::State& state) {
  const Json report = qm::formats::nord::write_nsmpproj(regions(), (scratch().dir / "nord").string(), "Bench");
  const qm::api::NsmpprojLoadRequest request{report["project_path"].get<std::string>()};
  against_sf2(
      state, [&] { return qm::api::load_nsmpproj_endpoint(request); }, "regions");
}

BENCHMARK(BM_Exs24ByPath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_KorgKsc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NordProject)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_import_benchmarks(argc, argv, scratch().dir); }
