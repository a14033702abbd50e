// The X7L, Medeli voice and Medeli kit export routes in process, on their
// real writers: the template check and the template-as-target case, names,
// the envelopes and wave names carried to the voice, zone names, the
// warnings in their order, the kit's layers flattened into drums, and the
// refusals in their order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "../in_process_export_folder.hpp"
#include "../../../http/sent_body.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"
#include "common/json_text.hpp"
#include "http/http_core.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "model/audio_convert.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  Json body;
};

struct Route {
  const char* model;
  const char* label;
  Json (*run)(const Json&);
};
const Route X7L{"ExportX7LPayload", "X7L", export_project_x7l};
const Route VOI{"ExportMedeliVoiPayload", "MEDELI VOI", export_project_medeli_voi};
const Route KIT{"ExportMedeliKitPayload", "MEDELI KIT", export_project_medeli_kit};

class X7lMedeliExport : public InProcessExportFolder {
 protected:
  std::string prefix() const override { return "qm_x7l_medeli_"; }
  void SetUp() override {
    InProcessExportFolder::SetUp();
    tone("a.wav", 1, 44100, "PCM_16");
  }

  fs::path tone(const std::string& name, std::size_t channels, int rate, const char* subtype) {
    AudioBuffer<double> audio(channels, 4000);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t f = 0; f < audio.frames(); ++f) audio.at(c, f) = 0.25 * ((f / 50) % 2 ? 1.0 : -1.0);
    model::write_audio(dir_ / "src" / name, audio, rate, subtype);
    return dir_ / "src" / name;
  }

  // A saved-region record (the route binds it as the request model does).
  Json region(const std::string& file, int lo, int hi) const {
    return Json{{"absolute_path", (dir_ / "src" / file).string()},
                {"sample", file},
                {"pitch_keycenter", lo},
                {"lokey", lo},
                {"hikey", hi},
                {"lovel", 1},
                {"hivel", 127}};
  }
  Json missing(const std::string& name, int key) const {
    Json r = region(name, key, key);
    r["absolute_path"] = (dir_ / "src" / name).string();
    return r;
  }

  Json x7l_body(Json regions, Json project_name = "Keys") const {
    return Json{{"project_name", std::move(project_name)},
                {"output_dir", out_.string()},
                {"regions", std::move(regions)},
                {"template_path", template_.string()}};
  }
  Json voi_body(Json regions) const {
    return Json{{"project_name", "Lead"}, {"output_dir", out_.string()}, {"regions", std::move(regions)}};
  }
  Json kit_body(Json layers) const {
    return Json{{"project_name", "Drums"}, {"output_dir", out_.string()}, {"layers", std::move(layers)}};
  }

  // One request, validated, inside its export pass.
  Answer call(const Route& route, const Json& body) {
    const Json payload = app::bind_model(route.model, body);
    app::ExportPass pass(route.label, app::export_region_count(payload));
    try {
      return {200, route.run(payload)};
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail()};
    }
  }
  Json ok(const Route& route, const Json& body) {
    Answer a = call(route, body);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }

  bool temp_folders_gone() const { return fs::is_empty(dir_ / "tmp"); }
};

// ---------------------------------------------------------------------------
// X7L

TEST_F(X7lMedeliExport, X7lRefusesBeforeCreatingAnything) {
  fs::create_directories(dir_ / "lib" / "Folder.x7l");
  fs::create_symlink(dir_ / "src" / "a.wav", dir_ / "lib" / "Sample.x7l");
  fs::create_symlink(template_, dir_ / "lib" / "Library");
  const struct {
    std::string output_dir, template_path, detail;
  } cases[] = {
      {"   ", template_.string(), "No output folder chosen for the X7L export."},
      {out_.string(), "", "An X7L export needs"},
      {out_.string(), (dir_ / "lib" / "Missing.x7l").string(), "An X7L export needs"},
      {out_.string(), (dir_ / "src" / "a.wav").string(), "An X7L export needs"},
      {out_.string(), (dir_ / "lib" / "Folder.x7l").string(), "An X7L export needs"},
      {out_.string(), (dir_ / "lib" / "Sample.x7l").string(), "An X7L export needs"},
  };
  for (const auto& c : cases) {
    Json body = x7l_body(Json::array({region("a.wav", 0, 127)}));
    body["output_dir"] = c.output_dir;
    body["template_path"] = c.template_path;
    const Answer a = call(X7L, body);
    EXPECT_EQ(a.status, 400) << c.template_path;
    EXPECT_EQ(a.body.get<std::string>().rfind(c.detail, 0), 0u) << a.body;
    EXPECT_FALSE(fs::exists(out_)) << c.template_path;
  }
  // A link whose target is a library is one.
  Json body = x7l_body(Json::array({region("a.wav", 0, 127)}));
  body["template_path"] = (dir_ / "lib" / "Library").string();
  EXPECT_EQ(call(X7L, body).status, 200);
}

TEST_F(X7lMedeliExport, X7lNamesTheFileAndTheWaveformAfterTheProject) {
  const struct {
    Json project_name, waveform_name;
    std::string file, waveform;
  } cases[] = {
      {nullptr, nullptr, "Quillmere_Export.x7l", "Grand Piano"},
      {"", nullptr, "Quillmere_Export.x7l", "Grand Piano"},
      {"Keys", nullptr, "Keys.x7l", "Keys"},
      {"Keys", "", "Keys.x7l", "Keys"},
      {"Keys", "Soft Pad", "Keys.x7l", "Soft Pad"},
  };
  for (const auto& c : cases) {
    Json body = x7l_body(Json::array({region("a.wav", 0, 127)}), c.project_name);
    body["waveform_name"] = c.waveform_name;
    const Json answer = ok(X7L, body);
    EXPECT_EQ(answer["path"], (out_ / c.file).string());
    EXPECT_EQ(answer["waveform_name"], c.waveform) << c.project_name;
    fs::remove_all(out_);
  }
  // The route adds nothing to the writer's record when every region played.
  ::testing::internal::CaptureStdout();
  const Json answer = ok(X7L, x7l_body(Json::array({region("a.wav", 0, 127)})));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.size(), 16u) << answer.dump();
  EXPECT_NE(
      log.find("[X7L EXPORT] path=" + (out_ / "Keys.x7l").string() + " regions=1 keybanks=1 replaced='Grand Piano'"),
      std::string::npos)
      << log;
  EXPECT_TRUE(temp_folders_gone());
}

TEST_F(X7lMedeliExport, X7lWritingOverTheTemplateIsTheWritersRefusalNotAConflict) {
  fs::create_directories(out_);
  fs::copy_file(template_, out_ / "Keys.x7l");
  fs::create_symlink(template_, out_ / "Linked.x7l");
  const struct {
    std::string project;
    fs::path template_path;
  } cases[] = {{"Keys", out_ / "Keys.x7l"}, {"Linked", template_}};
  for (const auto& c : cases) {
    for (bool overwrite : {false, true}) {
      Json body = x7l_body(Json::array({region("a.wav", 0, 127)}), c.project);
      body["template_path"] = c.template_path.string();
      body["overwrite"] = overwrite;
      const Answer a = call(X7L, body);
      EXPECT_EQ(a.status, 422) << c.project << " " << overwrite;
      EXPECT_NE(a.body.get<std::string>().find("' is the template library itself; choose another project name or "
                                               "folder."),
                std::string::npos)
          << a.body;
    }
  }
  // Another file of that name is an ordinary conflict.
  std::ofstream(out_ / "Other.x7l") << "earlier";
  Json body = x7l_body(Json::array({region("a.wav", 0, 127)}), "Other");
  EXPECT_EQ(call(X7L, body).status, 409);
  body["overwrite"] = true;
  ok(X7L, body);
  EXPECT_TRUE(formats::x7l::read_x7l((out_ / "Other.x7l").string(), (dir_ / "extract").string()).has_value());
}

TEST_F(X7lMedeliExport, X7lReportsRegionsLeftOutAndRefusesAnEmptyExport) {
  const Json answer =
      ok(X7L, x7l_body(Json::array({region("a.wav", 0, 59), missing("gone.wav", 60), missing("lost.wav", 70)})));
  EXPECT_EQ(answer["regions_exported"], 1);
  EXPECT_EQ(answer["dropped_regions"], Json::array({"gone.wav", "lost.wav"}));
  EXPECT_EQ(answer["warnings"].back(), "2 region(s) had no readable audio file and were left out: gone.wav, lost.wav");

  for (const Json& regions : {Json::array({missing("gone.wav", 60)}), Json::array()}) {
    fs::remove_all(out_);
    const Answer a = call(X7L, x7l_body(regions));
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, "No region has a resolved audio file, so there is nothing to export.");
    EXPECT_TRUE(temp_folders_gone());
  }
}

// ---------------------------------------------------------------------------
// Medeli voice

TEST_F(X7lMedeliExport, VoiceEnvelopesApplyOnlyWithOnePerRegion) {
  const Json regions = Json::array({region("a.wav", 0, 39), region("a.wav", 40, 79), region("a.wav", 80, 127)});
  // The reader gives an envelope back only for a zone that has one.
  const auto envelopes_back = [&](const Json& envelopes) {
    fs::remove_all(out_);
    Json body = voi_body(regions);
    body["envelopes"] = envelopes;
    const Answer a = call(VOI, body);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    std::map<int, Json> by_key;
    if (a.status != 200) return by_key;
    const Json back = formats::medeli::read_voi(out_ / "Lead.voi", dir_ / "extract");
    for (const Json& r : back["regions"]) by_key[r["lokey"].get<int>()] = r.value("ampeg_release", Json());
    return by_key;
  };
  // One short: nothing applies, not even the unreadable value.
  for (const auto& [key, release] : envelopes_back(Json::array({Json{{"ampeg_release", "slow"}}, Json::object()}))) {
    EXPECT_TRUE(release.is_null()) << key;
  }
  // One each: a text that reads as a number and zero apply, null does not.
  auto back = envelopes_back(
      Json::array({Json{{"ampeg_release", "0.5"}}, Json{{"ampeg_release", nullptr}}, Json{{"ampeg_release", 0}}}));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_NEAR(back[0].get<double>(), 0.5, 0.1);
  EXPECT_TRUE(back[40].is_null());
  EXPECT_FALSE(back[80].is_null());
  EXPECT_LT(back[80].get<double>(), 0.05);

  fs::remove_all(out_);
  Json body = voi_body(regions);
  body["envelopes"] = Json::array({Json{{"ampeg_attack", "slow"}}, Json::object(), Json::object()});
  // A value the envelope step cannot use is the request's mistake.
  const Answer bad = call(VOI, body);
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, "could not convert string to float: 'slow'");
  EXPECT_FALSE(fs::exists(out_ / "Lead.voi"));
}

TEST_F(X7lMedeliExport, VoiceZonesAreNamedFromWaveNamesAndFiles) {
  // Every region is louder than the format allows, so the clipping warning
  // names each zone as the writer got it.
  Json regions = Json::array();
  for (int i = 0; i < 4; ++i) {
    Json r = region("a.wav", 30 * i, 30 * i + 29);
    r["volume"] = 6;
    regions.push_back(r);
  }
  regions[1]["waveName"] = "a.b.wav";
  regions[2]["sample"] = "Samples/Piano_C4.wav";
  regions[3]["waveName"] = "Kept";
  Json body = voi_body(regions);
  body["wave_names"] = Json::array({" Lead ", "   ", nullptr, "Strings"});
  const Json answer = ok(VOI, body);
  EXPECT_EQ(answer["warnings"].back(),
            "4 region(s) are louder than the MEDELI level allows (+2.1 dB) and were written at +2.1 dB:  Lead , "
            "Piano_C4, Strings, a.b");

  // Wave names apply only with one per region.
  fs::remove_all(out_);
  body["wave_names"] = Json::array({"Only"});
  EXPECT_EQ(ok(VOI, body)["warnings"].back(),
            "4 region(s) are louder than the MEDELI level allows (+2.1 dB) and were written at +2.1 dB: Kept, "
            "Piano_C4, a, a.b");
}

TEST_F(X7lMedeliExport, VoiceWarningsComeInTheirOrder) {
  tone("hi.wav", 1, 48000, "PCM_24");
  Json regions = Json::array();
  for (int i = 0; i < 10; ++i) {
    Json r = region(i == 0 ? "hi.wav" : "a.wav", 10 * i, 10 * i + 9);
    r["volume"] = 6;
    r["waveName"] = std::string(1, static_cast<char>('a' + i));
    regions.push_back(r);
  }
  regions.push_back(missing("gone.wav", 120));
  Json body = voi_body(regions);
  body["project_name"] = "  ";
  const Json answer = ok(VOI, body);
  EXPECT_EQ(answer["path"], (out_ / "Quillmere_Export.voi").string());
  EXPECT_EQ(answer["regions_exported"], 10);
  const Json& w = answer["warnings"];
  ASSERT_GE(w.size(), 3u) << w.dump();
  EXPECT_EQ(w[w.size() - 3], "1 sample(s) converted to 44.1 kHz / 16-bit, the only format the reference MEDELI "
                             "voices use.");
  EXPECT_EQ(w[w.size() - 2], "10 region(s) are louder than the MEDELI level allows (+2.1 dB) and were written at "
                             "+2.1 dB: a, b, c, d, e, f");
  EXPECT_EQ(w[w.size() - 1], "1 region(s) had no readable audio file and were left out: gone.wav");
  EXPECT_EQ(answer["dropped_regions"], Json::array({"gone.wav"}));
  EXPECT_TRUE(temp_folders_gone());
}

// A loss the voice cannot hold is said once in the answer's warnings, where
// the route copies the writer's note-on texts; its own list of them stays
// beside, as the writer's report gives it.
TEST_F(X7lMedeliExport, VoiceNamesEachLossOnce) {
  Json regions = Json::array();
  for (int i = 0; i < 4; ++i) {
    Json r = region("a.wav", 40 + i, 40 + i);
    r["chokeGroup"] = 1 + i % 2;
    regions.push_back(r);
  }
  const Json answer = ok(VOI, voi_body(regions));
  std::map<std::string, int> said;
  for (const Json& line : answer["warnings"]) ++said[line.get<std::string>()];
  for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
  EXPECT_TRUE(said.count("4 region(s) with a choke group were written without it: a MEDELI voice has none; export the "
                         "kit as a MEDELI KIT to keep them."))
      << answer["warnings"].dump();
  EXPECT_EQ(answer["note_on_warnings"].size(), 1u) << answer["note_on_warnings"].dump();
}

TEST_F(X7lMedeliExport, VoiceBuildsDrumsImportedFromAKitFromTheirAudio) {
  const Json drums = Json::array({region("a.wav", 36, 36), region("a.wav", 38, 38)});
  ok(KIT, kit_body(Json::array({Json{{"regions", drums}}})));
  Json imported = formats::medeli::read_kit(out_ / "Drums.kit", dir_ / "src" / "kit")["regions"];
  ASSERT_EQ(imported.size(), 2u);
  for (const Json& r : imported) ASSERT_FALSE(r["medeli"]["kit_key"].is_null()) << r.dump();
  const Json answer = ok(VOI, voi_body(imported));
  EXPECT_EQ(answer["regions_exported"], 2);
  const Json back = formats::medeli::read_voi(out_ / "Lead.voi", dir_ / "extract");
  ASSERT_EQ(back["regions"].size(), 2u) << back.dump();
  // Copied as the kit stored them, the zones would play every key.
  std::set<std::pair<int, int>> keys;
  for (const Json& r : back["regions"]) keys.emplace(r["lokey"].get<int>(), r["hikey"].get<int>());
  EXPECT_EQ(keys, (std::set<std::pair<int, int>>{{36, 36}, {38, 38}}));
}

// ---------------------------------------------------------------------------
// Medeli kit

TEST_F(X7lMedeliExport, KitRefusalsComeInTheirOrder) {
  Json body = kit_body(nullptr);
  body["output_dir"] = "  ";
  Answer a = call(KIT, body);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "No output folder chosen for the MEDELI kit export.");
  EXPECT_FALSE(fs::exists(out_));

  for (const Json& layers : {Json(nullptr), Json::array(), Json::array({Json{{"regions", nullptr}}}),
                             Json::array({Json{{"regions", Json::array({missing("gone.wav", 36)})}}})}) {
    a = call(KIT, kit_body(layers));
    EXPECT_EQ(a.status, 422) << layers;
    EXPECT_EQ(a.body, "This kit has no drums with audio to export.");
    EXPECT_FALSE(fs::exists(out_)) << "a refused export leaves no folder it made";
    EXPECT_TRUE(temp_folders_gone());
  }

  // Regions sent as every other export takes them: told to send layers.
  body = kit_body(nullptr);
  body["regions"] = Json::array({region("a.wav", 36, 36)});
  a = call(KIT, body);
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "The MEDELI kit export takes the kit's drums in \"layers\", each layer with its \"regions\", "
                    "not in a \"regions\" list: send the kit's layers.");
  EXPECT_FALSE(fs::exists(out_));

  fs::create_directories(out_);
  std::ofstream(out_ / "Drums.kit") << "earlier";
  a = call(KIT, kit_body(nullptr));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["code"], "file_exists");
  fs::remove(out_ / "Drums.kit");

  // A region that is no record is the request's mistake, named.
  a = call(KIT, kit_body(Json::array({Json{{"regions", Json::array({region("a.wav", 36, 36), "snare.wav"})}}})));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "a drum-kit region is no record: 'snare.wav'");
}

TEST_F(X7lMedeliExport, KitFlattensTheLayersIntoDrums) {
  tone("kick.wav", 1, 44100, "PCM_16");
  tone("snare.top.wav", 1, 44100, "PCM_16");
  Json kick = region("kick.wav", 36, 36);
  kick["absolute_path"] = (dir_ / "src" / "nowhere.wav").string();  // found through filePath
  kick["filePath"] = (dir_ / "src" / "kick.wav").string();
  kick["waveName"] = "Big Kick.wav";
  Json snare = region("snare.top.wav", 38, 38);
  snare["chokeGroup"] = nullptr;  // its own: no group, whatever the layer says
  Json hat = region("a.wav", 42, 42);
  Json lost = missing("lost.wav", 44);
  Json unnamed = missing("x.wav", 46);
  unnamed.erase("sample");
  const Json layers = Json::array({Json{{"chokeGroup", 3}, {"regions", Json::array({kick, snare, lost})}},
                                   Json{{"regions", Json::array({hat, unnamed})}}});
  ::testing::internal::CaptureStdout();
  const Json answer = ok(KIT, kit_body(layers));
  const std::string log = ::testing::internal::GetCapturedStdout();
  const fs::path kit = out_ / "Drums.kit";
  EXPECT_EQ(answer["regions_exported"], 3);
  EXPECT_EQ(answer["dropped_regions"], Json::array({"lost.wav", "?"}));
  EXPECT_EQ(answer["warnings"].back(), "2 region(s) had no readable audio file and were left out.");
  EXPECT_NE(log.find("[MEDELI KIT EXPORT] path=" + kit.string() + " keys=3 zones=3 waves="), std::string::npos) << log;

  const Json back = formats::medeli::read_kit(kit, dir_ / "extract");
  std::map<int, Json> by_key;
  for (const Json& r : back["regions"]) by_key[r["lokey"].get<int>()] = r;
  ASSERT_EQ(by_key.size(), 3u) << back.dump();
  EXPECT_EQ(by_key[36]["name"], "Big Kick");
  EXPECT_EQ(by_key[38]["name"], "snare.top");
  EXPECT_EQ(by_key[42]["name"], "a");
  EXPECT_EQ(by_key[36]["chokeGroup"], 3);
  EXPECT_TRUE(by_key[38]["chokeGroup"].is_null());
  EXPECT_TRUE(by_key[42]["chokeGroup"].is_null());
  EXPECT_TRUE(temp_folders_gone());
}

TEST_F(X7lMedeliExport, KitWarningsComeInTheirOrder) {
  tone("low.wav", 1, 22050, "PCM_24");
  Json drums = Json::array();
  // Nine groups above the kit's eight: 9..16 take the numbers 1..8, and 17
  // shares the last.
  for (int g = 9; g <= 17; ++g) {
    Json r = region("a.wav", 30 + g, 30 + g);
    r["chokeGroup"] = g;
    drums.push_back(r);
  }
  Json loud = region("low.wav", 60, 60);
  loud["volume"] = 6;
  drums.push_back(loud);
  Json take2 = region("a.wav", 60, 60);
  take2["roundRobinIndex"] = 2;
  drums.push_back(take2);
  drums.push_back(region("a.wav", 0, 0));
  drums.push_back(missing("gone.wav", 70));
  const Json answer = ok(KIT, kit_body(Json::array({Json{{"regions", drums}}})));
  const Json& w = answer["warnings"];
  ASSERT_GE(w.size(), 7u) << w.dump();
  const std::vector<std::string> tail(w.end() - 7, w.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "1 sample(s) converted: 1 to 44.1 kHz, 1 to 16-bit - the MEDELI kit holds 16-bit waves at "
                      "44.1 or 48 kHz only.",
                      "1 round-robin take(s) left out: the MEDELI kit has velocity layers only.",
                      "1 drum(s) are louder than the MEDELI level allows (+2.1 dB) and were written at +2.1 dB.",
                      "The MEDELI kit has Exclusive Groups 1-8 only; choke group(s) 9 -> 1, 10 -> 2, 11 -> 3, "
                      "12 -> 4, 13 -> 5, 14 -> 6, 15 -> 7, 16 -> 8, 17 -> 8 were renumbered.",
                      "More than 8 choke groups: group(s) 17 share Exclusive Group 8 and choke each other on the "
                      "keyboard.",
                      "1 drum(s) on MIDI key 0 left out: the MEDELI range starts at C#-1 (key 1).",
                      "1 region(s) had no readable audio file and were left out.",
                  }));
}

// What the voice and kit routes send, written a piece at a time, is the
// text of the whole answer, whether they converted samples (the kit's
// dithered waves too, their lists written from the records the writer
// handed over) or none.
TEST_F(X7lMedeliExport, AnswerWrittenInPiecesIsTheWholeAnswer) {
  tone("low.wav", 1, 22050, "PCM_24");
  tone("wide.wav", 2, 32000, "PCM_24");
  struct Case {
    const char* name;
    bool kit;
    std::vector<std::pair<std::string, int>> regions;  // file, key
    bool converts;
  };
  const std::vector<std::pair<std::string, int>> converted = {
      {"low.wav", 36}, {"wide.wav", 38}, {"a.wav", 40}, {"low.wav", 41}};
  const std::vector<std::pair<std::string, int>> as_they_are = {{"a.wav", 36}, {"a.wav", 38}};
  const Case cases[] = {
      {"kit, converted and dithered", true, converted, true},
      {"kit, nothing converted", true, as_they_are, false},
      {"voice, converted", false, converted, true},
      {"voice, nothing converted", false, as_they_are, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    Json regions = Json::array();
    for (const auto& [file, key] : c.regions) regions.push_back(region(file, key, key));
    regions.push_back(missing("gone.wav", 70));
    Json body = c.kit ? kit_body(Json::array({Json{{"regions", regions}}})) : voi_body(regions);
    body["overwrite"] = true;
    const Route& route = c.kit ? KIT : VOI;
    std::string whole;
    {
      const Json payload = app::bind_model(route.model, body);
      app::ExportPass pass(route.label, app::export_region_count(payload));
      const Json answer = route.run(payload);
      EXPECT_EQ(!answer["conversions"].empty(), c.converts);
      if (c.kit) {
        EXPECT_EQ(!answer["dither"]["waves"].empty(), c.converts);
      }
      whole = to_json_text(answer, JsonStyle::Http);
    }
    Json payload = app::bind_model(route.model, body);
    app::ExportPass pass(route.label, app::export_region_count(payload));
    http::Response response = c.kit ? export_project_medeli_kit_answer(std::move(payload))
                                    : export_project_medeli_voi_answer(std::move(payload));
    ASSERT_TRUE(response.stream);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(qm::testing::sent_body(response), whole);
  }
}

TEST_F(X7lMedeliExport, KitCountsItsDrumsInTheProgress) {
  Json drums = Json::array();
  for (int key = 36; key < 41; ++key) drums.push_back(region("a.wav", key, key));
  const Json payload = app::bind_model(KIT.model, kit_body(Json::array({Json{{"regions", drums}}})));
  {
    app::ExportPass pass(KIT.label, app::export_region_count(payload));
    EXPECT_EQ(app::export_progress::snapshot()["total"], 0);
    export_project_medeli_kit(payload);
    const Json snap = app::export_progress::snapshot();
    EXPECT_EQ(snap["total"], 5);
    EXPECT_EQ(snap["current"], 5);
  }
  // A cancel made before the drums are counted still stops the export.
  fs::remove_all(out_);
  app::ExportPass pass(KIT.label, 0);
  app::export_progress::request_cancel();
  try {
    export_project_medeli_kit(payload);
    ADD_FAILURE() << "the export was not cancelled";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.detail(), "Export cancelled.");
  }
  EXPECT_FALSE(fs::exists(out_ / "Drums.kit"));
}

}  // namespace
}  // namespace qm::api
