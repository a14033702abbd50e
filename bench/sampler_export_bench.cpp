// The EXS24, GIG, KMP, Kontakt v3, Nord, X7L, Medeli voice and Medeli kit
// project routes (request record in, report out, inside their export pass)
// against each writer alone on the same 200 stereo 5 s regions without
// effects or loops (the kit's as one drum-kit layer, the X7L's on a template
// of the X7L test builder): what the shared frame (source checks, FX and
// loop bakes, temporary folder, warnings) costs on top of the writer
// (target: at most 1.2 times the writer alone). The
// SoundFont 2 bank writer on the same regions gives the scale. Peak memory
// is reported as the process's maximum resident size.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "../tests/formats/x7l/x7l_builder.hpp"

#include <cmath>
#include <functional>
#include <string>

#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/medeli/medeli_kit_writer.hpp"
#include "formats/medeli/medeli_voi_writer.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "formats/x7l/x7l_export.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int kRegions = 200;

struct Fixture {
  fs::path dir;
  fs::path x7l_template;
  Json raw = Json::array();
  Fixture() {
    dir = qm::bench::swept_temp_path("qm_sampler_export_bench_");
    fs::create_directories(dir / "src");
    qm::app::register_session_root(dir.string());
    x7l_template = dir / "Template.X7L";
    x7ltest::write_library(x7l_template.string(), x7ltest::sample_library());
    qm::AudioBuffer<double> audio(2, 5 * 44100);
    for (int i = 0; i < kRegions; ++i) {
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin(0.01 * (i + 1) * static_cast<double>(f) + static_cast<double>(c));
      const std::string name = "s" + std::to_string(i) + ".wav";
      qm::model::write_audio(dir / "src" / name, audio, 44100, "PCM_16");
      const int key = 20 + i % 100;
      raw.push_back(Json{{"sample", name},
                         {"absolute_path", (dir / "src" / name).string()},
                         {"pitch_keycenter", key},
                         {"lokey", key},
                         {"hikey", key},
                         {"lovel", i < 100 ? 1 : 64},
                         {"hivel", i < 100 ? 63 : 127}});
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
  // The request's own fields beside the regions: the kit sends them as a
  // layer, the X7L export names its template.
  std::function<void(Json& body)> shape = nullptr;
};

void x7l_writer(const Json& r, const fs::path& out) {
  qm::formats::x7l::X7LExportOptions options;
  options.waveform_name = "Bench";
  qm::formats::x7l::export_x7l(fixture().x7l_template.string(), r, (out / "Bench.x7l").string(), options);
}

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
      {"X7L", "ExportX7LPayload", qm::api::export_project_x7l, x7l_writer,
       [](Json& body) { body["template_path"] = fixture().x7l_template.string(); }},
      {"MEDELI VOI", "ExportMedeliVoiPayload", qm::api::export_project_medeli_voi,
       [](const Json& r, const fs::path& out) { qm::formats::medeli::export_voi(r, out / "Bench.voi"); }},
      {"MEDELI KIT", "ExportMedeliKitPayload", qm::api::export_project_medeli_kit,
       [](const Json& r, const fs::path& out) { qm::formats::medeli::export_kit(r, out / "Bench.kit"); },
       [](Json& body) {
         body["layers"] = Json::array({Json{{"regions", body["regions"]}}});
         body.erase("regions");
       }},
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
  Json body{{"project_name", "Bench"}, {"output_dir", out.string()}, {"regions", f.raw}, {"overwrite", true}};
  if (m.shape) m.shape(body);
  const Json payload = qm::app::bind_model(m.model, body);
  state.SetLabel(m.label);
  for (auto _ : state) {
    qm::app::ExportPass pass(m.label, qm::app::export_region_count(payload));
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
  // The kit's drums reach its writer as sent; the others' regions as the
  // request model binds them.
  Json body{{"regions", f.raw}};
  if (m.shape) m.shape(body);
  const Json bound = qm::app::bind_model(m.model, body);
  const Json regions = bound.contains("layers") ? f.raw : bound["regions"];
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

BENCHMARK(BM_Route)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriterAlone)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteSf2ForScale)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
