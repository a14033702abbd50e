// The sampler-format exports bind their regions without the fields sent as
// null (or not sent at all), the hooked ones (choke group, key tracking,
// one-shot, second decay, envelope and MEDELI notes, drum flag) too. Every
// route, in process, on the same regions (loops, a crossfade to bake, a cut,
// round robins, key switches, tune, pan, envelopes, key tracking, a choked
// one-shot drum and one whose hooked values are unusable): sent with their
// null fields written out, sent without them, and handed over whole as a
// region that holds every field (null where it was not sent), each writes
// the same files, byte for byte, and answers the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../in_process_export_folder.hpp"
#include "../../../http/sent_body.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "api/export/kits/txprog_export.hpp"
#include "api/export/sample_sets/corvane_export_route.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sampler_formats/export_sf2_route.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"
#include "app/storage/http_export.hpp"
#include "common/audio_buffer.hpp"
#include "http/http_core.hpp"
#include "model/audio_convert.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `dir`, by its path inside it, with its bytes; the fresh
// ids a TX16Wx program gives its parts at every export masked.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  static const std::regex fresh_id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string bytes = slurp(e.path());
    if (e.path().extension() == ".txprog") bytes = std::regex_replace(bytes, fresh_id, "<id>");
    files[fs::relative(e.path(), dir).string()] = std::move(bytes);
  }
  return files;
}

// The Corvane writer, which ships apart: it writes what it is handed, each
// sample by its name and bytes (a baked one lies in a build folder of a
// fresh name).
class RecordingCorvaneWriter : public CorvaneWriter {
 public:
  CorvaneWriteResult write(const Json& samples, const Json& regions, const std::string& map_path,
                           const std::string& pack_path) override {
    std::ofstream(map_path, std::ios::binary) << regions.dump(1);
    std::ofstream pack(pack_path, std::ios::binary);
    for (Json sample : samples) {
      const fs::path path = sample["path"].get<std::string>();
      sample["path"] = path.filename().string();
      pack << sample.dump() << slurp(path);
    }
    return {static_cast<std::int64_t>(regions.size()), static_cast<std::int64_t>(samples.size())};
  }
};

class ExportRegionBinding : public InProcessExportFolder {
 protected:
  std::string prefix() const override { return "qm_export_region_binding_"; }
  void SetUp() override {
    InProcessExportFolder::SetUp();
    set_corvane_gate([] { return true; });
    set_corvane_writer_loader([] { return std::make_shared<RecordingCorvaneWriter>(); });
  }
  void TearDown() override {
    set_corvane_gate(nullptr);
    set_corvane_writer_loader(nullptr);
    InProcessExportFolder::TearDown();
  }

  // A tone that changes every 50 frames, so a cut or a loop shows in the bytes.
  fs::path tone(const std::string& name, std::size_t channels, std::size_t frames, const char* subtype) {
    AudioBuffer<double> audio(channels, frames);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t f = 0; f < frames; ++f)
        audio.at(c, f) = (0.2 + 0.05 * static_cast<double>(c)) * ((f / 50) % 2 ? 1.0 : -1.0) *
                         (1.0 - static_cast<double>(f) / static_cast<double>(frames));
    model::write_audio(dir_ / "src" / name, audio, 44100, subtype);
    return dir_ / "src" / name;
  }

  Json region(const fs::path& file, int root, int lo, int hi) const {
    return Json{{"absolute_path", file.string()},
                {"sample", file.filename().string()},
                {"pitch_keycenter", root},
                {"lokey", lo},
                {"hikey", hi},
                {"lovel", 1},
                {"hivel", 127}};
  }

  // Regions of the kinds a SoundFont import hands over.
  Json instrument() {
    const fs::path low = tone("low.wav", 1, 30000, "PCM_16");
    const fs::path mid = tone("mid.wav", 2, 24000, "PCM_24");
    const fs::path high = tone("high.wav", 1, 20000, "PCM_16");
    Json looped = region(low, 45, 36, 59);
    looped.update(Json{{"loop_mode", "loop_continuous"},
                       {"loop_start", 4000},
                       {"loop_end", 26000},
                       {"pan", -30},
                       {"tune", 12},
                       {"ampeg_attack", 0.01},
                       {"ampeg_decay", 0.2},
                       {"ampeg_sustain", 80},
                       {"ampeg_release", 0.4},
                       {"waveName", "Low"}});
    Json first = region(mid, 64, 60, 71);
    first.update(Json{{"sampleStart", 200},
                      {"sampleEnd", 20000},
                      {"roundRobinIndex", 1},
                      {"seq_length", 2},
                      {"seq_position", 1},
                      {"sw_lokey", 24},
                      {"sw_hikey", 25},
                      {"sw_last", 24},
                      {"volume", -3}});
    Json second = first;
    second.update(Json{{"roundRobinIndex", 2}, {"seq_position", 2}, {"sampleStart", 400}, {"pan", 25}});
    Json faded = region(high, 76, 72, 84);
    faded.update(Json{{"loop_mode", "loop_continuous"},
                      {"loop_start", 3000},
                      {"loop_end", 18000},
                      {"loop_crossfade_ms", 20},
                      {"fine_tune", 10},
                      {"coarse_tune", -1},
                      {"ampeg_release", 1.5}});
    // A drum on one key that does not track, and a span that tracks half:
    // the formats that play a semitone a key fold the one and name the other.
    Json drum = region(high, 60, 38, 38);
    drum["pitch_keytrack"] = 0;
    Json half = region(low, 48, 24, 35);
    half["pitch_keytrack"] = 50;
    // A drum that chokes its group and plays through, with a second decay
    // and the envelope a PPF import noted; and one whose hooked values no
    // hook can use, which hold null (so are left out) as if never sent.
    Json choked = region(mid, 40, 40, 40);
    choked.update(Json{{"chokeGroup", 2},
                       {"drum_one_shot", true},
                       {"drum_decay2", 0.5},
                       {"drum_decay2_level", 40},
                       {"ampeg_decay", 0.1},
                       {"ampeg_sustain", 60},
                       {"ppf_eg_fields", {{"ampeg_decay", 0.1}}},
                       {"drum_kit", true}});
    Json unusable = region(low, 42, 42, 42);
    unusable.update(Json{{"chokeGroup", "loud"},
                         {"pitch_keytrack", "some"},
                         {"drum_decay2", "slow"},
                         {"ppf_eg_fields", "none"},
                         {"drum_kit", "perhaps"}});
    return Json::array({looped, first, second, faded, drum, half, choked, unusable});
  }
};

struct Written {
  std::map<std::string, std::string> files;
  std::string answer;
};

using qm::testing::sent_body;

// The SoundFont 2 export answers its bank: written beside the other files,
// and its warnings as the answer.
Json sf2_answered(const http::Response& response, const fs::path& out) {
  fs::create_directories(out);
  std::ofstream(out / "answered.sf2", std::ios::binary) << sent_body(response);
  return Json{{"status", response.status}, {"warnings", response.header(EXPORT_WARNINGS_HEADER).value_or("")}};
}

TEST_F(ExportRegionBinding, RegionsSentWithNullsWithoutThemOrWholeExportAlike) {
  const auto& whole_spec = app::ModelCatalog::instance().get("SaveSFZRegion");

  const Json regions = instrument();
  // The same regions with every field that defaults to null written out.
  Json with_nulls = regions;
  for (Json& r : with_nulls) {
    for (const app::FieldSpec& f : whole_spec.fields())
      if (f.default_value && f.default_value->is_null() && !r.contains(f.name)) r[f.name] = nullptr;
  }

  // A route bound to be handed its request (the && form) takes the regions
  // over for its writer: it must write what the one that reads them writes.
  using Handler = std::function<Json(const Json&)>;
  using Handed = std::function<Json(Json &&)>;
  const struct {
    const char* route;
    const char* model;
    Handler handler;
    Handed handed;
    Json extra;
    const char* region_model = "ExportRegion";
  } routes[] = {
      {"SF2", "ExportSF2Payload", [this](const Json& p) { return sf2_answered(export_project_sf2(p), out_); },
       [this](Json&& p) { return sf2_answered(export_project_sf2(std::move(p)), out_); }, Json::object(),
       "ExportSF2Region"},
      {"export-exs24", "ExportEXS24Payload", [](const Json& p) { return export_project_exs24(p); },
       [](Json&& p) { return export_project_exs24(std::move(p)); }, Json::object()},
      {"export-gig", "ExportGIGPayload", [](const Json& p) { return export_project_gig(p); },
       [](Json&& p) { return export_project_gig(std::move(p)); }, Json::object()},
      {"export-kmp", "ExportKmpPayload", [](const Json& p) { return export_project_kmp(p); },
       [](Json&& p) { return export_project_kmp(std::move(p)); }, Json::object()},
      {"export-kontakt-v3", "ExportKontaktV3Payload", [](const Json& p) { return export_project_kontakt_v3(p); },
       [](Json&& p) { return export_project_kontakt_v3(std::move(p)); }, Json::object()},
      {"export-nsmpproj", "ExportNsmpprojPayload", [](const Json& p) { return export_project_nsmpproj(p); },
       [](Json&& p) { return export_project_nsmpproj(std::move(p)); }, Json::object()},
      {"export-medeli-voi", "ExportMedeliVoiPayload", [](const Json& p) { return export_project_medeli_voi(p); },
       [](Json&& p) { return export_project_medeli_voi(std::move(p)); }, Json::object()},
      {"export-x7l", "ExportX7LPayload", [](const Json& p) { return export_project_x7l(p); },
       [](Json&& p) { return export_project_x7l(std::move(p)); }, Json{{"template_path", template_.string()}}},
      {"export-ppf", "ExportPpfPayload", [](const Json& p) { return export_project_ppf(p); },
       [](Json&& p) { return export_project_ppf(std::move(p)); }, Json::object()},
      {"export-txprog", "ExportTxProgPayload", [](const Json& p) { return export_project_txprog(p); },
       [](Json&& p) { return export_project_txprog(std::move(p)); }, Json::object(), "ExportReadRegion"},
      {"export-corvane", "ExportCorvanePayload", export_project_corvane, nullptr, Json::object()},
      {"export-wave", "ExportWavePayload", [](const Json& p) { return export_wave(p); },
       [](Json&& p) { return export_wave(std::move(p)); }, Json::object(), "ExportReadRegion"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.route);
    const auto body = [&](const Json& list) {
      Json b = route.extra;
      b["project_name"] = "Keys";
      b["output_dir"] = out_.string();
      b["regions"] = list;
      return b;
    };
    const Json sent_nulls = app::bind_model(route.model, body(with_nulls));
    const Json sent_bare = app::bind_model(route.model, body(regions));
    const auto& bound_spec = app::ModelCatalog::instance().get(route.region_model);
    // The route's model leaves out what is null, the hooked fields too, and
    // what a hook could not use; the whole record holds it.
    for (const char* key : {"loop_crossfade_type", "chokeGroup", "drum_kit", "medeli", "ppf_eg_fields"})
      ASSERT_FALSE(sent_nulls["regions"][0].contains(key)) << key;
    for (const char* key : {"chokeGroup", "pitch_keytrack", "drum_decay2", "ppf_eg_fields", "drum_kit"})
      ASSERT_FALSE(sent_bare["regions"][7].contains(key)) << key;
    ASSERT_EQ(sent_bare["regions"][6].value("chokeGroup", 0), 2);
    ASSERT_LT(sent_nulls["regions"][0].size(), whole_spec.fields().size());
    Json whole = sent_bare;
    for (Json& r : whole["regions"]) r = app::complete_record(bound_spec, r);
    ASSERT_TRUE(whole["regions"][0].contains("loop_crossfade_type"));
    ASSERT_TRUE(whole["regions"][0]["loop_crossfade_type"].is_null());

    std::vector<Written> written;
    const auto run = [&](const Json& payload, bool handed) {
      fs::remove_all(out_);
      Written w;
      try {
        app::ExportPass pass(route.route, payload.at("regions").size());
        w.answer = handed ? route.handed(Json(payload)).dump() : route.handler(payload).dump();
      } catch (const http::HttpError& e) {
        w.answer = std::to_string(e.status()) + " " + e.what();
      }
      w.files = files_below(out_);
      written.push_back(std::move(w));
    };
    for (const Json* payload : std::vector<const Json*>{&sent_nulls, &sent_bare, &whole}) run(*payload, false);
    if (route.handed) {
      run(sent_nulls, true);
      run(whole, true);
    }
    EXPECT_NE(written[0].answer.substr(0, 1), "4") << written[0].answer;
    EXPECT_FALSE(written[0].files.empty()) << written[0].answer;
    const char* kinds[] = {"", "sent without nulls", "whole records", "handed over", "whole records handed over"};
    for (std::size_t v = 1; v < written.size(); ++v) {
      SCOPED_TRACE(kinds[v]);
      EXPECT_EQ(written[v].answer, written[0].answer);
      ASSERT_EQ(written[v].files.size(), written[0].files.size());
      for (const auto& [name, bytes] : written[0].files) {
        ASSERT_TRUE(written[v].files.count(name)) << name;
        EXPECT_TRUE(written[v].files.at(name) == bytes) << name << " differs";
      }
    }
  }
}

}  // namespace
}  // namespace qm::api
