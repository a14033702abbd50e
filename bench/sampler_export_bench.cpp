// The EXS24, GIG, KMP, Kontakt v3 and Nord project routes (request record in,
// report out, inside their export pass) against each writer alone on the
// same 200 stereo 5 s regions without effects or loops: what the shared
// frame (source checks, FX and loop bakes, temporary folder, warnings) costs
// on top of the writer (target: at most 1.2 times the writer alone). The
// SoundFont 2 bank writer on the same regions gives the scale. Peak memory
// is reported as the process's maximum resident size.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cmath>
#include <functional>
#include <string>

#include "api/export/sampler_export_routes.hpp"
#include "app/allowed_roots.hpp"
#include "app/http_export.hpp"
#include "app/request_model.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int kRegions = 200;

struct Fixture {
  fs::path dir;
  Json raw = Json::array();
  Fixture() {
    dir = fs::temp_directory_path() / ("qm_sampler_export_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "src");
    qm::app::register_session_root(dir.string());
    qm::AudioBuffer<double> audio(2, 5 * 44100);
    for (int i = 0; i < kRegions; ++i) {
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin(0.01 * (i + 1) * static_cast<double>(f) + static_cast<double>(c));
      const std::string name = "s" + std::to_string(i) + ".wav";
      qm::model::write_audio(dir / "src" / name, audio, 44100, "PCM_16");
      const int key = 20 + i % 100;
      raw.push_back(Json{{"sample", name}, {"absolute_path", (dir / "src" / name).string()},
                         {"pitch_keycenter", key}, {"lokey", key}, {"hikey", key},
                         {"lovel", i < 100 ? 1 : 64}, {"hivel", i < 100 ? 63 : 127}});
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Member {
  const char* label;
  const char* model;
  Json (*route)(const Json&);
  // The writer alone, on the route's regions, into `out`.
  std::function<void(const Json& regions, const fs::path& out)> writer;
};

const Member& member(int index) {
  static const Member members[] = {
      {"EXS24", "ExportEXS24Payload", qm::api::export_project_exs24,
       [](const Json& r, const fs::path& out) {
         qm::formats::exs24::ExportOptions options;
         options.instrument_name = "Bench";
         qm::formats::exs24::export_exs24(r, (out / "Bench.exs").string(), options);
       }},
      {"GIG", "ExportGIGPayload", qm::api::export_project_gig,
       [](const Json& r, const fs::path& out) { qm::formats::gig::export_gig(r, out / "Bench.gig", "Bench"); }},
      {"KMP", "ExportKmpPayload", qm::api::export_project_kmp,
       [](const Json& r, const fs::path& out) {
         qm::formats::korg::export_kmp(r, (out / "Bench.kmp").string(), std::string("Bench"));
       }},
      {"KONTAKT V3", "ExportKontaktV3Payload", qm::api::export_project_kontakt_v3,
       [](const Json& r, const fs::path& out) {
         qm::formats::kontakt::export_kontakt_v3(r, (out / "Bench.nki").string(), "Bench");
       }},
      {"NSMPPROJ", "ExportNsmpprojPayload", qm::api::export_project_nsmpproj,
       [](const Json& r, const fs::path& out) { qm::formats::nord::write_nsmpproj(r, out.string(), "Bench"); }},
  };
  return members[index];
}

fs::path out_dir(const std::string& side, int index) {
  const fs::path out = fixture().dir / (side + std::to_string(index));
  fs::create_directories(out);
  return out;
}

void BM_Route(benchmark::State& state) {
  Fixture& f = fixture();
  const Member& m = member(static_cast<int>(state.range(0)));
  const fs::path out = out_dir("route", static_cast<int>(state.range(0)));
  const Json payload = qm::app::bind_model(
      m.model, Json{{"project_name", "Bench"}, {"output_dir", out.string()}, {"regions", f.raw}, {"overwrite", true}});
  state.SetLabel(m.label);
  for (auto _ : state) {
    qm::app::ExportPass pass(m.label, kRegions);
    try {
      benchmark::DoNotOptimize(m.route(payload));
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
  qm::bench::report_memory(state);
}

void BM_WriterAlone(benchmark::State& state) {
  Fixture& f = fixture();
  const Member& m = member(static_cast<int>(state.range(0)));
  const fs::path out = out_dir("alone", static_cast<int>(state.range(0)));
  const Json regions = qm::app::bind_model(m.model, Json{{"regions", f.raw}})["regions"];
  state.SetLabel(m.label);
  for (auto _ : state) {
    try {
      m.writer(regions, out);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
  qm::bench::report_memory(state);
}

void BM_WriteSf2ForScale(benchmark::State& state) {
  Fixture& f = fixture();
  qm::formats::sf2::Sf2WriteOptions options;
  options.project_name = "Bench";
  for (auto _ : state) {
    if (!qm::formats::sf2::write_sf2(f.dir / "scale.sf2", f.raw, options)) {
      state.SkipWithError(qm::formats::sf2::get_last_sf2_write_error().c_str());
      break;
    }
  }
  qm::bench::report_memory(state);
}

BENCHMARK(BM_Route)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriterAlone)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteSf2ForScale)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
