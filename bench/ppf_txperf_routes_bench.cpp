// The PPF voice-pack, PPF drum-kit and TX16Wx drum-kit export routes
// (request record in, answer out, inside their export passes) over 500
// regions of 0.25 s stereo, each against its writer alone on the same
// prepared input: the voice handed to the voice-pack writer, the drums and
// the template voice handed to the drum-kit writer, the built model handed
// to the bundle writer, the two taking turns in every round. Target: each
// route's "ratio" at most 1.1 (the median over the three repetitions).
// The drum kits are 50 keys of 10 velocity layers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "bench_support.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/export/kits/ppf_export_routes.hpp"
#include "api/export/kits/txperf_drumkit_route.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "formats/ppf/ppf_drum_templates.hpp"
#include "formats/ppf/ppf_drumkit_writer.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "formats/tx16wx/txperf_export.hpp"

namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;
namespace tx = qm::formats::tx16wx;
using qm::Json;

constexpr int kRegions = 500;
constexpr int kKeys = 50;
constexpr int kLayers = kRegions / kKeys;

struct Fixture {
  qm::bench::ScratchDir scratch{"qm_ppf_txperf_routes_bench_"};
  Json regions = Json::array();  // saved regions of the melodic voice
  Json layers = Json::array();   // the drum layers
  fs::path template_pack;
  Fixture() {
    // Allowed roots and caches of this run stay in the scratch folder.
    ::setenv("QUILLMERE_USER_DATA", (scratch.dir / "data").c_str(), 1);
    qm::app::register_session_root(scratch.dir.string());
    for (int i = 0; i < kRegions; ++i) {
      const fs::path path = scratch.dir / "src" / ("s" + std::to_string(i) + ".wav");
      qm::bench::write_stereo_tone(path, 44100, 11025, SF_FORMAT_WAV | SF_FORMAT_PCM_16, i);
      const int key = i % 128;
      regions.push_back(Json{{"sample", path.filename().string()},
                             {"absolute_path", path.string()},
                             {"pitch_keycenter", key},
                             {"lokey", key},
                             {"hikey", key},
                             {"lovel", 1 + (i / 128) * 32},
                             {"hivel", std::min(127, 32 + (i / 128) * 32)},
                             {"layerIndex", i / 128}});
    }
    for (int k = 0; k < kKeys; ++k) {
      Json hits = Json::array();
      for (int l = 0; l < kLayers; ++l) {
        const int i = k * kLayers + l;
        hits.push_back(Json{{"absolute_path", regions[static_cast<std::size_t>(i)]["absolute_path"]},
                            {"sample", "s" + std::to_string(i) + ".wav"},
                            {"lokey", 30 + k},
                            {"hikey", 30 + k},
                            {"lovel", 1 + l * 12},
                            {"hivel", l == kLayers - 1 ? 127 : 12 + l * 12}});
      }
      layers.push_back(Json{{"name", "Drum " + std::to_string(k)}, {"regions", hits}});
    }
    // The template pack, written by the drum-kit writer on the shipped skeleton.
    const std::string skeleton = ppf::read_pack_file(fs::path(QM_TEST_FIXTURES).parent_path().parent_path() /
                                                     "resources" / "genos_drumkit_skeleton.uvf");
    template_pack = scratch.dir / "src" / "Template.ppf";
    ppf::write_ppf_drumkit(
        Json::array({Json{{"key", 36}, {"name", "Kick"}, {"regions", Json::array({layers[0]["regions"][0]})}}}),
        template_pack, skeleton);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round runs the route and its writer once, taking turns at going
// first, so both meet the loaded machine alike. The iteration time is the
// route's; "ratio" is the median of the rounds' route-to-writer ratios (the
// figure held against 1.1), beside the medians of both sides in ms.
void in_rounds(benchmark::State& state, const std::function<void()>& route, const std::function<void()>& writer) {
  std::vector<double> ratios, route_ms, writer_ms;
  bool route_first = true;
  for (auto _ : state) {
    double t_route = 0, t_writer = 0;
    try {
      qm::bench::in_turn(
          route_first, [&] { t_route = seconds_of(route); }, [&] { t_writer = seconds_of(writer); });
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    route_first = !route_first;
    state.SetIterationTime(t_route);
    ratios.push_back(t_route / t_writer);
    route_ms.push_back(t_route * 1e3);
    writer_ms.push_back(t_writer * 1e3);
  }
  state.counters["ratio"] = qm::bench::percentile(ratios, 0.5);
  state.counters["route_ms"] = qm::bench::percentile(route_ms, 0.5);
  state.counters["writer_ms"] = qm::bench::percentile(writer_ms, 0.5);
}

// --- Voice pack

void BM_VoicePackRoute(benchmark::State& state) {
  Fixture& f = fixture();
  const Json payload = qm::app::bind_model("ExportPpfPayload", Json{{"project_name", "Bench"},
                                                                    {"output_dir", (f.scratch.dir / "route").string()},
                                                                    {"regions", f.regions},
                                                                    {"overwrite", true}});
  // The writer's input as the route hands it on: the bound saved regions.
  const Json bound = qm::app::bind_model("ExportPpfPayload", Json{{"regions", f.regions}});
  Json groups = Json::array();
  for (const Json& r : bound["regions"]) {
    const std::size_t layer = r["layerIndex"].get<std::size_t>();
    while (groups.size() <= layer) groups.push_back(Json::array());
    groups[layer].push_back(r);
  }
  const Json voice = {
      {"name", "Bench"}, {"uvf_key", nullptr}, {"source_path", nullptr}, {"voice_index", 0}, {"groups", groups}};
  ppf::PpfWriteOptions options;
  options.pack_title = "Bench";
  in_rounds(
      state,
      [&] {
        qm::app::ExportPass pass("PPF", kRegions);
        benchmark::DoNotOptimize(qm::api::export_project_ppf(payload));
      },
      [&] {
        benchmark::DoNotOptimize(ppf::write_ppf(Json::array({voice}), f.scratch.dir / "writer" / "Bench.ppf", options));
      });
}

// --- PPF drum kit

void BM_PpfDrumKitRoute(benchmark::State& state) {
  Fixture& f = fixture();
  const Json payload =
      qm::app::bind_model("ExportPpfDrumKitPayload", Json{{"project_name", "Bench Kit"},
                                                          {"output_dir", (f.scratch.dir / "route").string()},
                                                          {"layers", f.layers},
                                                          {"template_path", f.template_pack.string()},
                                                          {"overwrite", true}});
  // The writer's input: the drums and the template voice, prepared once.
  Json drums = Json::array();
  for (const Json& layer : f.layers) {
    drums.push_back(Json{{"key", layer["regions"][0]["lokey"]},
                         {"name", layer["name"]},
                         {"regions", layer["regions"]},
                         {"chokeGroup", nullptr}});
  }
  const ppf::DrumTemplate kit = ppf::drum_template_from(f.template_pack);
  ppf::PpfDrumKitOptions options;
  options.kit_name = "Bench Kit";
  options.pack_title = "Bench Kit";
  in_rounds(
      state,
      [&] {
        qm::app::ExportPass pass("PPF DRUM KIT", 0);
        benchmark::DoNotOptimize(qm::api::export_project_ppf_drumkit(payload));
      },
      [&] {
        benchmark::DoNotOptimize(
            ppf::write_ppf_drumkit(drums, f.scratch.dir / "writer" / "Bench Kit.ppf", kit.xml, options));
      });
}

// --- TX16Wx drum kit

void BM_TxperfDrumKitRoute(benchmark::State& state) {
  Fixture& f = fixture();
  const Json payload =
      qm::app::bind_model("ExportTxperfDrumKitPayload", Json{{"kit_name", "Bench Kit"},
                                                             {"output_dir", (f.scratch.dir / "route").string()},
                                                             {"layers", f.layers},
                                                             {"overwrite", true}});
  // The writer's input: the built model.
  const Json model = tx::build_txperf_drum_model(Json{{"kitName", "Bench Kit"}, {"layers", f.layers}});
  const std::string out = (f.scratch.dir / "writer").string();
  fs::create_directories(out);
  in_rounds(
      state,
      [&] {
        qm::app::ExportPass pass("TXPERF DRUM KIT", 0);
        benchmark::DoNotOptimize(qm::api::export_project_txperf_drumkit(payload));
      },
      [&] { benchmark::DoNotOptimize(tx::export_txperf_drum_kit(model, out, true, false, false, false)); });
}

BENCHMARK(BM_VoicePackRoute)->Unit(benchmark::kMillisecond)->Iterations(9)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_PpfDrumKitRoute)->Unit(benchmark::kMillisecond)->Iterations(9)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_TxperfDrumKitRoute)->Unit(benchmark::kMillisecond)->Iterations(9)->Repetitions(3)->UseManualTime();

}  // namespace
BENCHMARK_MAIN();
