// The PPF voice-pack export, the drum-template installation and the PPF
// drum-kit export in-process, on bound requests, with sox-made samples and
// packs written by the project's own writers; what they write is read back
// by the project's own PPF reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../app/storage/storage_support.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/documents.hpp"
#include "http/http_core.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "common/real_path.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "ppf_route_packs.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;
namespace pt = qm::api::ppf_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDonorNoticeHead = "Built on the donor voice \"";

class PpfRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = sandbox_.work() / "src";
    out_ = sandbox_.work() / "out";
    packs_ = sandbox_.work() / "packs";
    fs::create_directories(src_);
    fs::create_directories(packs_);
    sandbox_.roots().register_root(src_.string());
    sandbox_.roots().register_root(packs_.string());
    fs::create_directories(sandbox_.work() / "outside");
  }

  std::string wav(const std::string& name, double freq = 220) { return pt::sox_wav(src_ / name, freq); }

  static Json bound(const char* model, const Json& body) { return app::bind_model(model, body); }

  Json voice_export(const Json& body) {
    const Json request = bound("ExportPpfPayload", body);
    app::ExportPass pass("PPF", app::export_region_count(request));
    return export_project_ppf(request);
  }
  Json drum_export(const Json& body) {
    const Json request = bound("ExportPpfDrumKitPayload", body);
    app::ExportPass pass("PPF DRUM KIT", app::export_region_count(request));
    return export_project_ppf_drumkit(request);
  }
  Json install(const std::string& path) {
    return install_ppf_drum_template(bound("InstallDrumTemplatePayload", {{"path", path}}));
  }

  template <class Fn>
  std::pair<int, Json> refusal(Fn&& fn) {
    try {
      fn();
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail()};
    }
    ADD_FAILURE() << "accepted";
    return {0, nullptr};
  }

  // The pack's single voice as the reader sees it.
  static Json voice_of(const fs::path& pack) { return ppf::parse_uvf_xml(pt::first_voice_xml(pack)); }
  Json read_back(const fs::path& pack) { return ppf::read_ppf_instrument(pack, sandbox_.work() / "import"); }
  static std::vector<std::string> temp_dirs_left(const fs::path& tmp) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    return left;
  }
  bool is_root(const fs::path& folder) { return app::inside_allowed_root(qm::real_path(folder.string())); }

  Json region(const std::string& path, int lokey = 0, int hikey = 127) {
    return {{"sample", fs::path(path).filename().string()},
            {"absolute_path", path},
            {"lokey", lokey},
            {"hikey", hikey},
            {"pitch_keycenter", 60},
            {"lovel", 0},
            {"hivel", 127}};
  }

  ::qm::test::StorageSandbox sandbox_;
  fs::path src_, out_, packs_;
};

// ---------------------------------------------------------------------------
// Voice pack

TEST_F(PpfRoutes, VoicePackRefusalsComeBeforeAnythingIsWritten) {
  const std::string a = wav("a.wav");
  EXPECT_EQ(refusal([&] {
              voice_export({{"output_dir", "   "}, {"regions", {region(a)}}});
            }),
            std::make_pair(400, Json("No output folder chosen for the PPF export.")));
  EXPECT_EQ(refusal([&] {
              voice_export({{"output_dir", out_.string()}, {"regions", Json::array()}});
            }),
            std::make_pair(400, Json("This instrument has no regions to export.")));
  EXPECT_FALSE(fs::exists(out_));

  Json gone = region((src_ / "gone.wav").string());
  EXPECT_EQ(refusal([&] {
              voice_export({{"output_dir", out_.string()}, {"regions", {gone}}});
            }),
            std::make_pair(422, Json("None of this instrument's samples could be found on disk.")));
  EXPECT_FALSE(fs::exists(out_ / "Quillmere Pack.ppf"));

  const std::string outside = pt::sox_wav(sandbox_.work() / "outside" / "x.wav", 300);
  EXPECT_EQ(refusal([&] {
              voice_export({{"output_dir", out_.string()}, {"regions", {region(a), region(outside)}}});
            }),
            std::make_pair(400, Json("Path is outside allowed directories.")));
  EXPECT_FALSE(fs::exists(out_ / "Quillmere Pack.ppf"));
  EXPECT_THAT(temp_dirs_left(sandbox_.tmp()), Not(Contains(::testing::StartsWith("quillmere_sf2_export_"))));
}

TEST_F(PpfRoutes, VoicePackNamesFollowTheRequest) {
  const std::string a = wav("a.wav");
  struct Case {
    Json names;  // project_name / voice_name as sent (a missing key is absent)
    std::string file, voice, title;
  };
  const std::vector<Case> cases = {
      {Json::object(), "Quillmere Pack.ppf", "Quillmere Pack", "Quillmere Pack"},
      {{{"project_name", nullptr}, {"voice_name", "  Pad  "}}, "Pad.ppf", "Pad", "Pad"},
      {{{"project_name", ""}, {"voice_name", nullptr}}, "Quillmere Voice.ppf", "Quillmere Voice", "Quillmere Voice"},
      // Blanks are a voice name until they are stripped: the writer names the voice.
      {{{"project_name", ""}, {"voice_name", "   "}}, "Quillmere_Export.ppf", "Voice 1", "Quillmere_Export"},
      {{{"project_name", "Strings.AUDIO"}}, "Strings.ppf", "Strings.AUDIO", "Strings.AUDIO"},
      {{{"project_name", "a/b/Lead"}, {"voice_name", "Lead voice"}}, "Lead.ppf", "Lead voice", "a/b/Lead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.dump());
    Json body = c.names;
    body["output_dir"] = out_.string();
    body["regions"] = {region(a)};
    const Json reply = voice_export(body);
    const fs::path pack = out_ / c.file;
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["path"], pack.string());
    ASSERT_TRUE(fs::is_regular_file(pack));
    EXPECT_EQ(voice_of(pack)["name"], c.voice);
    // An empty title is the writer's: the file stem stands in for it.
    if (c.title != "Quillmere_Export") {
      EXPECT_EQ(ppf::parse_ppf(pt::slurp(pack)).title.value_or(""), c.title);
    }
    fs::remove(pack);
  }
}

TEST_F(PpfRoutes, VoicePackLeavesOutRegionsWithoutAudioAndGroupsLayers) {
  const std::string low = wav("low.wav", 110), mid = wav("mid.wav", 220), high = wav("high.wav", 440);
  for (const int missing : {6, 7}) {
    SCOPED_TRACE(missing);
    Json regions = Json::array();
    std::vector<std::string> labels;
    for (int i = 0; i < missing; ++i) {
      Json r = region((src_ / ("gone" + std::to_string(i) + ".wav")).string());
      r["sample"] = "gone" + std::to_string(i) + ".wav";
      labels.push_back(r["sample"]);
      if (i == 0) {
        r["waveName"] = "Wave zero";
        labels[0] = "Wave zero";
      }
      regions.push_back(r);
    }
    // Third region: no wave name, sample name or path to label it by.
    regions[2] = region("");
    regions[2]["sample"] = "";
    labels[2] = "region 3";
    Json l3 = region(high, 81, 127), lnull = region(low, 0, 40), l1 = region((src_ / "nope.wav").string(), 41, 80);
    l3["layerIndex"] = 3;
    lnull["layerIndex"] = nullptr;
    l1["layerIndex"] = 1;
    l1["filePath"] = mid;  // absolute_path names nothing; filePath does
    regions.push_back(l3);
    regions.push_back(lnull);
    regions.push_back(l1);

    const Json reply = voice_export(
        {{"project_name", "Layers"}, {"output_dir", out_.string()}, {"regions", regions}, {"overwrite", true}});
    const Json& report = reply["report"];
    EXPECT_EQ(report["dropped_regions"], Json(labels));
    std::string shown;
    for (int i = 0; i < 6; ++i) shown += (i ? ", " : "") + labels[static_cast<std::size_t>(i)];
    if (missing > 6) shown += "\u2026";
    EXPECT_THAT(report["warnings"], Contains(std::to_string(missing) +
                                             " region(s) had no readable audio file and were left out: " + shown));
    EXPECT_EQ(report["regions"], 3);
    EXPECT_FALSE(report.contains("fx_dry_samples"));

    // Three elements in layer order 0, 1, 3: no empty one for layer 2.
    const Json imported = read_back(out_ / "Layers.ppf");
    ASSERT_EQ(imported["regions"].size(), 3u) << imported.dump();
    std::map<std::int64_t, std::int64_t> layer_of_lokey;
    for (const Json& r : imported["regions"])
      layer_of_lokey[r["lokey"].get<std::int64_t>()] = r["layerIndex"].get<std::int64_t>();
    EXPECT_EQ(layer_of_lokey, (std::map<std::int64_t, std::int64_t>{{0, 0}, {41, 1}, {81, 2}}));
  }
}

TEST_F(PpfRoutes, VoicePackConflictOverwriteAndTheVoiceCache) {
  const std::string a = wav("a.wav");
  fs::create_directories(out_);
  ::qm::test::write_bytes(out_ / "Taken.ppf", "old");
  const Json base = {{"project_name", "Taken"}, {"output_dir", (out_ / "." / "").string()}, {"regions", {region(a)}}};
  const auto [status, detail] = refusal([&] { voice_export(base); });
  EXPECT_EQ(status, 409);
  EXPECT_EQ(detail["code"], "file_exists");
  EXPECT_EQ(detail["message"], "Taken.ppf already exists in the export folder.");
  EXPECT_TRUE(is_root(out_));
  EXPECT_EQ(pt::slurp(out_ / "Taken.ppf"), "old");

  // The imported voice is patched from the cache, which loses it only once
  // the pack is written.
  const std::string imported_xml = pt::first_voice_xml(pt::melodic_pack(packs_ / "Imported.ppf", "Imported", a));
  const std::string key = ppf::uvf_cache::store(imported_xml);
  Json cached = base;
  cached["overwrite"] = true;
  cached["ppf_uvf_key"] = key;
  cached["regions"] = {region((src_ / "gone.wav").string())};
  EXPECT_EQ(refusal([&] { voice_export(cached); }).first, 422);
  EXPECT_TRUE(ppf::uvf_cache::load(key).has_value());
  cached["regions"] = {region(a)};
  const Json first = voice_export(cached);
  EXPECT_THAT(first["report"]["warnings"], Not(Contains(HasSubstr("built-in UNIVERSAL"))));
  EXPECT_NE(pt::slurp(out_ / "Taken.ppf"), "old");
  EXPECT_FALSE(ppf::uvf_cache::load(key).has_value());

  // Again, the entry gone: the source pack gives the voice (a null index
  // is voice 0), else the skeleton does.
  Json again = cached;
  again["ppf_source_path"] = (packs_ / "Imported.ppf").string();
  again["ppf_voice_index"] = nullptr;
  EXPECT_THAT(voice_export(again)["report"]["warnings"], Not(Contains(HasSubstr("built-in UNIVERSAL"))));
  EXPECT_THAT(voice_export(cached)["report"]["warnings"],
              Contains("Taken: used the built-in UNIVERSAL Genos voice skeleton"));
  // A source pack outside the allowed folders is not read.
  fs::copy_file(packs_ / "Imported.ppf", sandbox_.work() / "outside" / "Imported.ppf");
  again["ppf_source_path"] = (sandbox_.work() / "outside" / "Imported.ppf").string();
  EXPECT_THAT(voice_export(again)["report"]["warnings"],
              Contains("Taken: used the built-in UNIVERSAL Genos voice skeleton"));
}

// ---------------------------------------------------------------------------
// Drum template installation

TEST_F(PpfRoutes, TemplateInstallationRefusesWhatIsNoDrumPack) {
  const std::string kick = wav("kick.wav", 60);
  const fs::path kit = pt::kit_pack(packs_ / "Kit.ppf", "First Kit", kick);
  fs::copy_file(kit, packs_ / "kit.ppf.zip");
  fs::create_directories(packs_ / "folder.ppf");
  fs::copy_file(kit, sandbox_.work() / "outside" / "Kit.ppf");
  ::qm::test::write_bytes(packs_ / "x.ppf", "not a pack at all");
  pt::melodic_pack(packs_ / "Tune.ppf", "Tune", kick);

  const Json choose = "Choose a Genos .ppf file.";
  for (const std::string& path : {(packs_ / "kit.ppf.zip").string(), (packs_ / "folder.ppf").string(), std::string()}) {
    EXPECT_EQ(refusal([&] { install(path); }), std::make_pair(400, choose)) << path;
  }
  EXPECT_EQ(refusal([&] { install((sandbox_.work() / "outside" / "Kit.ppf").string()); }),
            std::make_pair(400, Json("Path is outside allowed directories.")));
  EXPECT_EQ(refusal([&] { install((packs_ / "x.ppf").string()); }),
            std::make_pair(422, Json("x.ppf is not a readable Genos PPF: not a PPF: missing XPFH header")));
  EXPECT_FALSE(fs::exists(app::user_drum_template_path()));

  // Installed once; a melodic pack afterwards leaves it as it was.
  const Json reply = install((packs_ / "Kit.ppf").string());
  const fs::path stored = app::user_drum_template_path();
  EXPECT_EQ(reply, (Json{{"ok", true}, {"path", stored.string()}, {"donor", "First Kit"}}));
  EXPECT_EQ(refusal([&] { install((packs_ / "Tune.ppf").string()); }),
            std::make_pair(422, Json("Tune.ppf holds no DRUM_KIT voice to use as a kit template")));
  EXPECT_EQ(pt::slurp(stored), pt::slurp(kit));
}

TEST_F(PpfRoutes, TemplateInstallationStoresTheWholePackAndReplacesIt) {
  const std::string kick = wav("kick.wav", 60);
  const fs::path first = pt::kit_pack(packs_ / "a" / "One.ppf", "Kit One", kick);
  const fs::path second = pt::kit_pack(packs_ / "b" / "Two.ppf", "Kit Two", kick);
  const fs::path tune = pt::melodic_pack(packs_ / "c" / "Tune.ppf", "Tune", kick);
  const fs::path several = pt::combined_pack(packs_ / "SEVERAL.PPF", {tune, second, first});
  const fs::path stored = app::user_drum_template_path();
  EXPECT_FALSE(fs::exists(stored.parent_path()));

  EXPECT_EQ(install(several.string())["donor"], "Kit Two");
  EXPECT_EQ(pt::slurp(stored), pt::slurp(several));
  const Json again = install(first.string());
  EXPECT_EQ(again["path"], stored.string());
  EXPECT_EQ(again["donor"], "Kit One");
  EXPECT_EQ(pt::slurp(stored), pt::slurp(first));

  // The stored file itself, chosen again (it lies in an allowed folder here).
  sandbox_.roots().register_root(stored.parent_path().string());
  EXPECT_EQ(install(stored.string())["donor"], "Kit One");
  EXPECT_EQ(pt::slurp(stored), pt::slurp(first));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(stored.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(app::DRUM_TEMPLATE_FILE_NAME)});
}

// ---------------------------------------------------------------------------
// Drum kit

class PpfDrumKitRoute : public PpfRoutes {
 protected:
  void SetUp() override {
    PpfRoutes::SetUp();
    kick_ = wav("kick.wav", 60);
    snare_ = wav("snare.wav", 200);
    explicit_ = pt::kit_pack(packs_ / "Explicit.ppf", "Explicit Kit", kick_);
  }
  static Json drum_layer(const std::string& name, int key, const std::string& sample) {
    return {{"name", name},
            {"regions", Json::array({Json{{"absolute_path", sample}, {"lokey", key}, {"hikey", key}}})}};
  }
  Json kit_body(Json extra = Json::object()) {
    Json body = {{"project_name", "Drums"},
                 {"output_dir", out_.string()},
                 {"layers", Json::array({drum_layer("Kick", 36, kick_), drum_layer("Snare", 38, snare_)})},
                 {"overwrite", true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body;
  }
  static std::string donor_of(const Json& reply) {
    const Json& w = reply["report"]["warnings"];
    if (w.empty() || w[0].get<std::string>().rfind(kDonorNoticeHead, 0) != 0) return "(no notice)";
    const std::string text = w[0].get<std::string>().substr(kDonorNoticeHead.size());
    return text.substr(0, text.find('"'));
  }
  std::string kick_, snare_;
  fs::path explicit_;
};

TEST_F(PpfDrumKitRoute, RefusalsInTheirOrder) {
  EXPECT_EQ(refusal([&] {
              drum_export(kit_body({{"output_dir", " "}}));
            }),
            std::make_pair(400, Json("No output folder chosen for the PPF export.")));
  EXPECT_EQ(refusal([&] {
              drum_export(kit_body({{"layers", nullptr}, {"regions", Json::array()}}));
            }),
            std::make_pair(400, Json("This kit has no drums to export.")));
  EXPECT_FALSE(fs::exists(out_));

  // The conflict is answered before the template is looked for.
  fs::create_directories(out_);
  fs::create_symlink(out_ / "nowhere", out_ / "Drums.ppf");
  const auto [status, detail] = refusal([&] {
    drum_export(kit_body({{"overwrite", nullptr}, {"template_path", (packs_ / "none.ppf").string()}}));
  });
  EXPECT_EQ(status, 409);
  EXPECT_EQ(detail["code"], "file_exists");
  EXPECT_TRUE(is_root(out_));
  fs::remove(out_ / "Drums.ppf");

  EXPECT_EQ(refusal([&] {
              drum_export(kit_body({{"template_path", (packs_ / "none.ppf").string()}}));
            }),
            std::make_pair(400, Json("Template not found: " + (packs_ / "none.ppf").string())));
  fs::copy_file(explicit_, sandbox_.work() / "outside" / "Explicit.ppf");
  EXPECT_EQ(refusal([&] {
              drum_export(kit_body({{"template_path", (sandbox_.work() / "outside" / "Explicit.ppf").string()}}));
            }),
            std::make_pair(400, Json("Path is outside allowed directories.")));
  pt::melodic_pack(packs_ / "Tune.ppf", "Tune", kick_);
  EXPECT_EQ(refusal([&] {
              drum_export(kit_body({{"template_path", (packs_ / "Tune.ppf").string()}}));
            }),
            std::make_pair(422, Json("Tune.ppf holds no DRUM_KIT voice to use as a kit template")));

  // Nothing anywhere: no stored template, no shipped one beside this program.
  EXPECT_EQ(refusal([&] { drum_export(kit_body()); }),
            std::make_pair(422, Json{{"code", "drum_template_missing"},
                                     {"message", "No Genos DRUM_KIT template is installed. Choose a Genos PPF that "
                                                 "contains a drum kit once; it is kept for every later export."},
                                     {"install_path", app::user_drum_template_path()}}));

  const Json keyless = Json::array({Json{{"name", "Empty"}, {"regions", Json::array()}}, Json{{"name", "Bare"}}});
  EXPECT_EQ(refusal([&] {
              drum_export(kit_body({{"layers", keyless}, {"template_path", explicit_.string()}}));
            }),
            std::make_pair(422, Json("No drum in this kit carries a key to place it on.")));
  const Json gone = Json::array({drum_layer("Kick", 36, (src_ / "gone.wav").string())});
  EXPECT_THAT(refusal([&] {
                drum_export(kit_body({{"layers", gone}, {"template_path", explicit_.string()}}));
              }).second.get<std::string>(),
              ::testing::StartsWith("none of this kit's samples could be found on disk"));
  const std::string outside = pt::sox_wav(sandbox_.work() / "outside" / "x.wav", 300);
  EXPECT_EQ(refusal([&] {
              drum_export(kit_body(
                  {{"layers", Json::array({drum_layer("X", 36, outside)})}, {"template_path", explicit_.string()}}));
            }),
            std::make_pair(400, Json("Path is outside allowed directories.")));
  EXPECT_FALSE(fs::exists(out_ / "Drums.ppf"));
}

TEST_F(PpfDrumKitRoute, TemplateSearchOrderAndTheDonorNotice) {
  const fs::path tune = pt::melodic_pack(packs_ / "Tune.ppf", "Tune", kick_);
  const fs::path donor_kit = pt::kit_pack(packs_ / "DonorKit.ppf", "Donor Kit", kick_);
  const fs::path donor = pt::combined_pack(packs_ / "Donor.ppf", {tune, donor_kit});
  const std::string kit_xml = pt::first_voice_xml(donor_kit);
  const std::string missing_template = (packs_ / "none.ppf").string();
  const std::size_t roots_before = app::allowed_roots_snapshot().size();

  struct Case {
    const char* what;
    Json extra;
    std::string donor;
  };
  const std::string cached_kit = ppf::uvf_cache::store(kit_xml);
  const std::string cached_tune = ppf::uvf_cache::store(pt::first_voice_xml(tune));
  fs::copy_file(donor, sandbox_.work() / "outside" / "Donor.ppf");
  ::qm::test::write_bytes(packs_ / "junk.ppf", "junk");
  const std::vector<Case> cases = {
      // The cached kit wins; the template path is then never looked at.
      {"cached kit", {{"ppf_uvf_key", cached_kit}, {"template_path", missing_template}}, "Donor Kit"},
      // Nothing cached under the key: the donor pack's first kit (its voice 0 is melodic).
      {"donor pack",
       {{"ppf_uvf_key", "0123abcd"}, {"ppf_source_path", donor.string()}, {"ppf_voice_index", 0}},
       "Donor Kit"},
      // A cached melodic voice is dropped without trying the donor pack.
      {"cached melodic",
       {{"ppf_uvf_key", cached_tune}, {"ppf_source_path", donor.string()}, {"template_path", explicit_.string()}},
       "Explicit Kit"},
      // A donor pack without a kit, or outside the allowed folders, is passed over.
      {"melodic donor", {{"ppf_source_path", tune.string()}, {"template_path", explicit_.string()}}, "Explicit Kit"},
      {"outside donor",
       {{"ppf_source_path", (sandbox_.work() / "outside" / "Donor.ppf").string()},
        {"template_path", explicit_.string()}},
       "Explicit Kit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json reply = drum_export(kit_body(c.extra));
    EXPECT_EQ(donor_of(reply), c.donor) << reply.dump();
  }
  EXPECT_FALSE(ppf::uvf_cache::load(cached_kit).has_value());
  EXPECT_FALSE(ppf::uvf_cache::load(cached_tune).has_value()) << "removed whichever template was used";
  // The explicit template's folder is no new root (it had to be one already).
  EXPECT_EQ(app::allowed_roots_snapshot().size(), roots_before + 1);  // the output folder

  // A failed export keeps the cache entry.
  const std::string kept = ppf::uvf_cache::store(kit_xml);
  EXPECT_EQ(refusal([&] {
              drum_export(kit_body({{"ppf_uvf_key", kept}, {"layers", Json::array({Json{{"name", "Bare"}}})}}));
            }).first,
            422);
  EXPECT_TRUE(ppf::uvf_cache::load(kept).has_value());

  // A donor that is no pack at all ends the export with the reader's reason.
  const auto [status, detail] = refusal([&] {
    drum_export(kit_body({{"ppf_source_path", (packs_ / "junk.ppf").string()}}));
  });
  EXPECT_EQ(status, 422);
  EXPECT_EQ(detail, "not a PPF: missing XPFH header");

  // The installed template comes last.
  install(donor.string());
  EXPECT_EQ(donor_of(drum_export(kit_body())), "Donor Kit");
}

TEST_F(PpfDrumKitRoute, DrumsFromLayersOrTheLooseRegions) {
  Json layers = Json::array({drum_layer("Kick", 36, kick_),
                             Json{{"name", "Ghost"}, {"regions", Json::array({Json{{"absolute_path", snare_}}})}}});
  Json snare = {{"absolute_path", (src_ / "moved.wav").string()}, {"filePath", snare_}, {"lokey", 38}};
  layers.push_back({{"name", "Snare"}, {"regions", Json::array({snare})}, {"chokeGroup", 2}});
  // A layer's choke group is each of its drums'; a layer of a whole kit
  // that names none gives each drum its region's own.
  layers.push_back({{"name", "Hats"},
                    {"regions", Json::array({Json{{"absolute_path", kick_}, {"lokey", 42}},
                                             Json{{"absolute_path", kick_}, {"lokey", 46}}})},
                    {"chokeGroup", 3}});
  layers.push_back({{"name", "Kit"},
                    {"regions", Json::array({Json{{"absolute_path", snare_}, {"lokey", 49}, {"chokeGroup", 5}},
                                             Json{{"absolute_path", snare_}, {"lokey", 51}}})}});
  const Json body = kit_body(
      {{"project_name", ""}, {"kit_name", " Toms "}, {"layers", layers}, {"template_path", explicit_.string()}});
  const Json reply = drum_export(body);
  EXPECT_EQ(reply["path"], (out_ / "Toms.ppf").string());
  const Json& report = reply["report"];
  EXPECT_EQ(donor_of(reply), "Explicit Kit");
  EXPECT_EQ(report["warnings"].size(), 2u) << report.dump();
  EXPECT_THAT(report["warnings"], Contains("Ghost: no key \u2014 skipped"));
  EXPECT_EQ(report["drums"], 6);
  EXPECT_EQ(voice_of(out_ / "Toms.ppf")["name"], "Toms");
  const Json imported = read_back(out_ / "Toms.ppf");
  EXPECT_EQ(imported["mode"], "drums");
  EXPECT_EQ(imported["layers"], Json::array({"C1", "D1", "F#1", "A#1", "C#2", "D#2"}));
  EXPECT_EQ(imported["layer_choke"], Json::array({nullptr, 2, 3, 3, 5, nullptr})) << imported["layer_choke"].dump();
  EXPECT_EQ(body["layers"][2]["regions"][0]["absolute_path"], (src_ / "moved.wav").string())
      << "the request is unchanged";

  // No layers: the loose regions are one drum named "Kit".
  const Json loose = drum_export(kit_body({{"layers", Json::array()},
                                           {"template_path", explicit_.string()},
                                           {"regions", Json::array({Json{{"absolute_path", kick_}, {"lokey", 40}}})}}));
  EXPECT_EQ(loose["path"], (out_ / "Drums.ppf").string());
  EXPECT_EQ(loose["report"]["drums"], 1);
  EXPECT_EQ(read_back(out_ / "Drums.ppf")["layers"], Json::array({"E1"}));
}

}  // namespace
}  // namespace qm::api
