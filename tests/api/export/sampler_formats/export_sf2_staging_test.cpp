// Staging of the SoundFont 2 export: one copy per source identity, numbered
// copies, crossfaded files tagged in place, the writer record's keys; and the
// route's refusals when the bank it wrote is missing or does not hold what
// the regions ask for.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "api/export/sampler_formats/export_sf2_route.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "common/files.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "../../../http/sent_body.hpp"

namespace qm::api {
namespace {

using qm::testing::sent_body;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Sf2Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_sf2_staging_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out" / "Samples");
    fs::create_directories(dir_ / "build");
    app::register_session_root((dir_ / "out").string());
    AudioBuffer<double> audio(1, 20000);
    for (std::size_t i = 0; i < audio.frames(); ++i) audio.at(0, i) = 0.4 * std::sin(0.05 * static_cast<double>(i));
    model::write_audio(dir_ / "out" / "Samples" / "a.wav", audio, 44100, "PCM_16");
  }
  void TearDown() override {
    set_fx_rack(nullptr);
    fs::remove_all(dir_);
  }
  static Json region(int root) {
    return Json{{"sample", "a.wav"}, {"pitch_keycenter", root},       {"lokey", 0}, {"hikey", 127}, {"lovel", 0},
                {"hivel", 127},      {"cutAfterLoopApplied", nullptr}};
  }
  // A region of its own key alone.
  static Json keyed(int root) {
    Json r = region(root);
    r["lokey"] = root;
    r["hikey"] = root;
    return r;
  }
  Json stage(const Json& regions) {
    const FxBakeResult fx = bake_fx_for_export(regions, dir_ / "build", "SF2 EXPORT", false, dir_ / "out" / "Samples");
    return stage_sf2_regions(regions, fx, dir_ / "build", (dir_ / "out").string());
  }
  // The same of regions the staging takes apart into their records.
  Json stage_taken(Json& regions) {
    const FxBakeResult fx = bake_fx_for_export(regions, dir_ / "build", "SF2 EXPORT", false, dir_ / "out" / "Samples");
    return stage_sf2_regions(regions, fx, dir_ / "build", (dir_ / "out").string(), {}, nullptr, &regions);
  }
  // The route's refusal of `payload` with `writer` in place of the bank
  // writer; none when it answered a bank.
  static std::optional<http::HttpError> refusal_of(const Json& payload, Sf2BankWriter writer) {
    set_sf2_bank_writer_for_testing(std::move(writer));
    std::optional<http::HttpError> refusal;
    {
      app::ExportPass pass("SF2", 2);
      try {
        export_project_sf2(payload);
      } catch (const http::HttpError& error) {
        refusal = error;
      }
    }
    set_sf2_bank_writer_for_testing(nullptr);
    return refusal;
  }
  fs::path dir_;
};

TEST_F(Sf2Staging, OneCopyPerIdentityAndNumberedCopiesForOthers) {
  const Json records = stage(Json::array({region(60), region(60), region(62), region(64)}));
  ASSERT_EQ(records.size(), 4u);
  const fs::path build = dir_ / "build";
  EXPECT_EQ(records[0]["absolute_path"], (build / "a.wav").string());
  EXPECT_EQ(records[1]["absolute_path"], (build / "a.wav").string()) << "an equal identity was copied twice";
  EXPECT_EQ(records[2]["absolute_path"], (build / "a__02.wav").string());
  EXPECT_EQ(records[3]["absolute_path"], (build / "a__03.wav").string());
  const auto tag = model::read_wav_sampler_metadata(build / "a__02.wav");
  ASSERT_TRUE(tag);
  EXPECT_EQ((*tag)["pitch_keycenter"], 62);
  EXPECT_FALSE(model::read_wav_sampler_metadata(dir_ / "out" / "Samples" / "a.wav").has_value())
      << "the user's sample was changed";

  // The writer record: absolute_path, then the region's writer keys that
  // hold a value, in the writer's order; cutAfterLoopApplied is held as
  // true when it is set and left out otherwise (every reader takes it as
  // set or not), and any field that is null (or not sent) is left out, the
  // loop points too (the bank's zones take such a record as their own).
  std::vector<std::string> keys;
  for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"absolute_path", "sample", "pitch_keycenter", "lokey", "hikey", "lovel",
                                            "hivel"}));
  const struct {
    Json sent;
    bool held;
  } cuts[] = {{nullptr, false}, {false, false}, {0, false}, {"", false}, {true, true}, {1, true}, {"yes", true}};
  for (const auto& cut : cuts) {
    Json sent = region(60);
    sent["cutAfterLoopApplied"] = cut.sent;
    Json taken = Json::array({sent});
    for (const Json& record : {stage(Json::array({sent}))[0], stage_taken(taken)[0]}) {
      EXPECT_EQ(record.contains("cutAfterLoopApplied"), cut.held) << cut.sent.dump();
      if (cut.held) {
        EXPECT_EQ(record["cutAfterLoopApplied"], true) << cut.sent.dump();
      }
    }
  }
  Json fuller = region(60);
  fuller["trimStart"] = nullptr;
  fuller["loop_mode"] = "loop_continuous";
  fuller["pan"] = -20;
  fuller["drum_kit"] = true;
  fuller["regionName"] = "not a writer key";
  fuller["cutAfterLoopApplied"] = true;
  keys.clear();
  const Json fuller_records = stage(Json::array({fuller}));
  for (auto it = fuller_records[0].begin(); it != fuller_records[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"absolute_path", "sample", "pitch_keycenter", "lokey", "hikey", "lovel",
                                            "hivel", "cutAfterLoopApplied", "loop_mode", "pan", "drum_kit"}));
  // Loop points that hold a value are held.
  Json looped = region(60);
  looped["loop_start"] = 5;
  looped["loop_end"] = nullptr;
  const Json looped_record = stage(Json::array({looped}))[0];
  EXPECT_EQ(looped_record["loop_start"], 5);
  EXPECT_FALSE(looped_record.contains("loop_end"));
}

// A numbered copy and a source whose own name holds that number meet in
// the build folder: each keeps a name of its own, in the regions' order.
TEST_F(Sf2Staging, ANumberedCopyNeverTakesAnotherSourcesName) {
  fs::copy_file(dir_ / "out" / "Samples" / "a.wav", dir_ / "out" / "Samples" / "a__02.wav");
  Json numbered = region(60);
  numbered["sample"] = "a__02.wav";
  const Json records = stage(Json::array({region(60), region(62), numbered, region(64)}));
  ASSERT_EQ(records.size(), 4u);
  const fs::path build = dir_ / "build";
  EXPECT_EQ(records[0]["absolute_path"], (build / "a.wav").string());
  EXPECT_EQ(records[1]["absolute_path"], (build / "a__02.wav").string());
  EXPECT_EQ(records[2]["absolute_path"], (build / "a__02__02.wav").string());
  EXPECT_EQ(records[3]["absolute_path"], (build / "a__03.wav").string());
  const auto tag = model::read_wav_sampler_metadata(build / "a__02__02.wav");
  ASSERT_TRUE(tag);
  EXPECT_EQ((*tag)["pitch_keycenter"], 60);
}

// Staged for a caller that reads each copy's audio from its source, the
// copies of a fresh build folder are only named: the same names as made
// copies, and the bank written from them, and checked, is the bank the
// made copies give, byte for byte.
TEST_F(Sf2Staging, CopiesOnlyNamedGiveTheBankThatMadeCopiesGive) {
  Json looped = keyed(64);
  looped["loop_mode"] = "loop_continuous";
  looped["loop_start"] = 1000;
  looped["loop_end"] = 9000;
  Json other_loop = looped;
  other_loop["loop_end"] = 12000;
  other_loop["lokey"] = other_loop["hikey"] = 65;
  const Json regions = Json::array({keyed(60), keyed(62), looped, other_loop, keyed(60)});
  const Json made = stage(regions);

  const fs::path named_dir = dir_ / "named";
  fs::create_directories(named_dir);
  std::unordered_map<std::string, std::string> copies_of;
  const FxBakeResult fx = bake_fx_for_export(regions, named_dir, "SF2 EXPORT", false, dir_ / "out" / "Samples");
  const Json named = stage_sf2_regions(regions, fx, named_dir, (dir_ / "out").string(), {}, &copies_of);
  EXPECT_TRUE(fs::is_empty(named_dir)) << "a copy was made that nobody reads";
  ASSERT_EQ(named.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    const std::string made_name = fs::path(made[i]["absolute_path"].get<std::string>()).filename().string();
    const std::string path = named[i]["absolute_path"].get<std::string>();
    EXPECT_EQ(fs::path(path).filename().string(), made_name) << "region " << i;
    ASSERT_TRUE(copies_of.count(path)) << "region " << i;
    EXPECT_EQ(fs::canonical(copies_of.at(path)), fs::canonical(dir_ / "out" / "Samples" / "a.wav"));
  }
  EXPECT_EQ(copies_of.size(), 4u) << "one copy per root and loop";

  formats::sf2::Sf2WriteOptions options;
  options.project_name = "Named";
  const fs::path made_bank = dir_ / "made.sf2", named_bank = dir_ / "named.sf2";
  ASSERT_TRUE(formats::sf2::write_sf2(made_bank, made, options)) << formats::sf2::get_last_sf2_write_error();
  options.same_audio = std::make_shared<const std::unordered_map<std::string, std::string>>(copies_of);
  ASSERT_TRUE(formats::sf2::write_sf2(named_bank, named, options)) << formats::sf2::get_last_sf2_write_error();
  EXPECT_EQ(qm::read_file(named_bank), qm::read_file(made_bank));
  const Json checked = formats::sf2::verify_sf2_export_hard(named_bank, "Named", named, false, nullptr, &copies_of);
  EXPECT_EQ(checked["ok"], true) << checked["failed"];
  EXPECT_NE(formats::sf2::verify_sf2_export_hard(named_bank, "Named", named)["ok"], true)
      << "the check passed without reading the copies' audio";
}

TEST_F(Sf2Staging, CrossfadedRegionsAreStagedAsTheirBakedFileAndFxFilesAreCopiedAgain) {
  Json looped = region(60);
  looped["loop_mode"] = "loop_continuous";
  looped["loop_start"] = 2000;
  looped["loop_end"] = 18000;
  looped["loop_crossfade_ms"] = 20;
  const Json records = stage(Json::array({looped}));
  const fs::path baked = dir_ / "build" / "Samples_xfade" / "a_1_xf.wav";
  EXPECT_EQ(records[0]["absolute_path"], baked.string());
  const auto tag = model::read_wav_sampler_metadata(baked);
  ASSERT_TRUE(tag) << "the crossfaded file was not tagged";

  class Quieter : public ExportFxRack {
    double output_gain_db() const override { return -3.0; }
  };
  set_fx_rack(std::make_shared<Quieter>());
  Json trimmed = region(60);
  trimmed["sampleStart"] = 1000;
  const Json fx_records = stage(Json::array({trimmed}));
  // The FX file lies in the build folder under its own name: the tagged
  // copy next to it carries the next number, and the trim is reset.
  EXPECT_EQ(fx_records[0]["absolute_path"], (dir_ / "build" / "a__fx0000__02.wav").string());
  EXPECT_EQ(fx_records[0]["sampleStart"], 0);
  EXPECT_EQ(model::sound_file_info(dir_ / "build" / "a__fx0000__02.wav").frames, 19000);
}

// Staging that takes the regions apart (the route's, which owns its payload)
// makes the records of staging that copies them, for regions it takes and
// regions it must leave whole (crossfaded, trimmed into an FX file); and the
// route answers the same bank and losses either way.
TEST_F(Sf2Staging, RegionsTakenApartGiveTheRecordsAndBankOfRegionsCopied) {
  class Quieter : public ExportFxRack {
    double output_gain_db() const override { return -3.0; }
  };
  Json looped = keyed(64);
  looped["loop_mode"] = "loop_pingpong";
  looped["loop_start"] = 1000;
  looped["loop_end"] = 9000;
  looped["regionName"] = "not a writer key";
  looped["pan"] = nullptr;
  Json crossfaded = keyed(66);
  crossfaded["loop_mode"] = "loop_continuous";
  crossfaded["loop_start"] = 2000;
  crossfaded["loop_end"] = 18000;
  crossfaded["loop_crossfade_ms"] = 20;
  Json trimmed = keyed(68);
  trimmed["sampleStart"] = 1000;
  // A region as an import gives it, with more fields than its record holds:
  // its record is made in the region's own room.
  Json imported = keyed(70);
  for (const char* key : {"id", "name", "sf2InstrumentName", "sf2LayerGroupName", "regionName"}) imported[key] = key;
  imported["channels"] = 1;
  imported["volume"] = -3.5;
  imported["cutAfterLoopApplied"] = true;
  imported["exportInstrumentName"] = "Lead";
  imported["layerName"] = "Pad";
  imported["ampeg_release"] = nullptr;
  struct Case {
    const char* name;
    Json regions;
    bool fx;
    std::vector<bool> left_whole;  // per region: not taken apart
  };
  const std::vector<Case> cases = {
      {"plain and looped", Json::array({keyed(60), keyed(62), looped, keyed(60)}), false, {false, false, false, false}},
      {"imported among plain", Json::array({imported, keyed(62), imported}), false, {false, false, false}},
      {"crossfaded among plain", Json::array({keyed(60), crossfaded, looped}), false, {false, true, false}},
      // An FX bake gives every region fields of its own.
      {"trimmed into an FX file", Json::array({trimmed, keyed(62)}), true, {true, true}},
  };
  const auto by_file_name = [](Json records) {
    for (Json& r : records) r["absolute_path"] = fs::path(r["absolute_path"].get<std::string>()).filename().string();
    return records;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_fx_rack(c.fx ? std::make_shared<Quieter>() : nullptr);
    const auto staged = [&](const Json& regions, Json* taken, const std::string& folder) {
      const fs::path build = dir_ / folder;
      fs::create_directories(build);
      const FxBakeResult fx = bake_fx_for_export(regions, build, "SF2 EXPORT", false, dir_ / "out" / "Samples");
      return stage_sf2_regions(regions, fx, build, (dir_ / "out").string(), {}, nullptr, taken);
    };
    const std::string folder = std::string("build_") + std::to_string(&c - cases.data());
    const Json copied = staged(c.regions, nullptr, folder + "_copied");
    Json regions = c.regions;
    const Json taken = staged(regions, &regions, folder + "_taken");
    EXPECT_EQ(by_file_name(taken), by_file_name(copied));
    ASSERT_EQ(regions.size(), c.regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      if (c.left_whole[i]) {
        EXPECT_EQ(regions[i], c.regions[i]) << "region " << i << " was changed";
      } else {
        EXPECT_TRUE(regions[i].is_null()) << "region " << i << " is held beside its record";
      }
    }
  }
  set_fx_rack(nullptr);

  // The route on a payload it owns and on one it only reads.
  const auto answered = [&](bool owned) {
    Json payload = app::bind_model("ExportSF2Payload", Json{{"project_name", "Taken"},
                                                            {"output_dir", (dir_ / "out").string()},
                                                            {"regions", Json::array({keyed(60), looped, crossfaded})}});
    app::ExportPass pass("SF2", 3);
    const http::Response answer = owned ? export_project_sf2(std::move(payload)) : export_project_sf2(payload);
    return std::make_pair(sent_body(answer), answer.header(EXPORT_WARNINGS_HEADER).value_or(""));
  };
  const auto read = answered(false);
  const auto owned = answered(true);
  EXPECT_EQ(read.first.substr(0, 4), "RIFF");
  EXPECT_NE(read.second.find("loop_kinds_played_forward"), std::string::npos) << read.second;
  EXPECT_EQ(owned.first, read.first) << "the bank differs";
  EXPECT_EQ(owned.second, read.second) << "the losses differ";
}

// Each writer below leaves a bank (or none) that differs from what the
// staged records ask for; the route must refuse it with 500, answer no bank
// and leave no build folder behind.
TEST_F(Sf2Staging, TheRouteRefusesABankThatFailsItsChecks) {
  using formats::sf2::Sf2WriteOptions;
  using formats::sf2::write_sf2;
  struct Case {
    const char* what;
    Sf2BankWriter writer;
    std::string detail_start;
    std::vector<std::string> named;  // checks the detail must name
  };
  const Case cases[] = {
      {"a zone left out",
       [](const fs::path& p, const Json& records, const Sf2WriteOptions& o) {
         Json fewer = records;
         fewer.erase(fewer.size() - 1);
         return write_sf2(p, fewer, o);
       },
       "SF2 export verification failed: ",
       {"zonesOk", "sampleLengthsOk"}},
      {"another project's names",
       [](const fs::path& p, const Json& records, const Sf2WriteOptions& o) {
         Sf2WriteOptions other = o;
         other.project_name = "Someone Else";
         return write_sf2(p, records, other);
       },
       "SF2 export verification failed: ",
       {"presetNameOk"}},
      {"key ranges moved",
       [](const fs::path& p, const Json& records, const Sf2WriteOptions& o) {
         Json moved = records;
         for (Json& r : moved) r["hikey"] = r["lokey"];
         return write_sf2(p, moved, o);
       },
       "SF2 export verification failed: ",
       {"zonesOk"}},
      {"a writer failure",
       [](const fs::path&, const Json&, const Sf2WriteOptions&) { return false; },
       "Failed to write SF2 SoundFont file: ",
       {}},
      // The route's check of the bank starts once the bank is whole, while
      // the writer still checks it too: a writer that then refuses its bank
      // fails the export with the check still reading it.
      {"a bank refused once it was whole",
       [](const fs::path& p, const Json& records, const Sf2WriteOptions& o) {
         EXPECT_TRUE(write_sf2(p, records, o));
         fs::remove(p);
         return false;
       },
       "Failed to write SF2 SoundFont file: ",
       {}},
      {"success claimed, nothing written",
       [](const fs::path&, const Json&, const Sf2WriteOptions&) { return true; },
       "Failed to create SF2 file.",
       {}},
  };
  Json a = region(60);
  a["lokey"] = 0;
  a["hikey"] = 63;
  Json b = region(72);
  b["lokey"] = 64;
  b["hikey"] = 127;
  const Json payload = app::bind_model("ExportSF2Payload", Json{{"project_name", "Checked"},
                                                                {"output_dir", (dir_ / "out").string()},
                                                                {"regions", Json::array({a, b})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<http::HttpError> refusal = refusal_of(payload, c.writer);
    ASSERT_TRUE(refusal.has_value()) << "the bank was answered";
    EXPECT_EQ(refusal->status(), 500);
    const std::string detail = refusal->detail().get<std::string>();
    EXPECT_EQ(detail.rfind(c.detail_start, 0), 0u) << detail;
    for (const std::string& check : c.named) EXPECT_NE(detail.find(check), std::string::npos) << detail;
    EXPECT_FALSE(fs::exists(dir_ / "out" / "cache")) << "the failed export left its build folder";
  }
  // The real writer again: the same request answers the bank.
  app::ExportPass pass("SF2", 2);
  const http::Response bank = export_project_sf2(payload);
  EXPECT_EQ(sent_body(bank).substr(0, 4), "RIFF");
}

// A cancel the progress accepted once every region was staged: while the
// bank is written, or once it is written and before it is checked. Either
// way the export stops as cancelled and leaves no build folder.
TEST_F(Sf2Staging, ACancelAfterTheLastRegionStillStopsTheExport) {
  using formats::sf2::Sf2WriteOptions;
  using formats::sf2::write_sf2;
  const std::vector<std::pair<std::string, Sf2BankWriter>> cases = {
      {"before the bank is written",
       [](const fs::path& p, const Json& records, const Sf2WriteOptions& o) {
         EXPECT_TRUE(app::export_progress::request_cancel());
         return write_sf2(p, records, o);
       }},
      {"after the bank is written",
       [](const fs::path& p, const Json& records, const Sf2WriteOptions& o) {
         const bool ok = write_sf2(p, records, o);
         EXPECT_TRUE(app::export_progress::request_cancel());
         return ok;
       }},
  };
  const Json payload = app::bind_model("ExportSF2Payload", Json{{"project_name", "Late Cancel"},
                                                                {"output_dir", (dir_ / "out").string()},
                                                                {"regions", Json::array({region(60), region(72)})}});
  for (const auto& [what, writer] : cases) {
    SCOPED_TRACE(what);
    const std::optional<http::HttpError> refusal = refusal_of(payload, writer);
    ASSERT_TRUE(refusal.has_value()) << "the bank was answered after a cancel";
    EXPECT_EQ(refusal->status(), 409);
    EXPECT_EQ(refusal->detail(), Json("Export cancelled."));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "cache")) << "the cancelled export left its build folder";
  }
}

// The progress counts the write pass: it moves while the bank is written,
// region by region, and reaches its total only once the written bank is
// checked, never while the file is still being made.
TEST_F(Sf2Staging, ProgressReachesItsTotalOnlyOnceTheBankIsInPlace) {
  using formats::sf2::Sf2WriteOptions;
  std::vector<Json> while_writing;
  Json before_write;
  Json after_write;
  set_sf2_bank_writer_for_testing([&](const fs::path& p, const Json& records, const Sf2WriteOptions& o) {
    before_write = app::export_progress::snapshot();
    Sf2WriteOptions watched = o;
    watched.on_region_written = [&, route = o.on_region_written](std::size_t written, std::size_t total) {
      if (route) route(written, total);
      while_writing.push_back(app::export_progress::snapshot());
    };
    const bool ok = formats::sf2::write_sf2(p, records, watched);
    after_write = app::export_progress::snapshot();
    return ok;
  });
  const Json payload =
      app::bind_model("ExportSF2Payload", Json{{"project_name", "Counted"},
                                               {"output_dir", (dir_ / "out").string()},
                                               {"regions", Json::array({keyed(60), keyed(62), keyed(64), keyed(67)})}});
  Json done;
  {
    app::ExportPass pass("SF2", 4);
    EXPECT_EQ(sent_body(export_project_sf2(payload)).substr(0, 4), "RIFF");
    done = app::export_progress::snapshot();
  }
  set_sf2_bank_writer_for_testing(nullptr);
  // 4 staged, 4 written, 1 checked.
  EXPECT_EQ(before_write["current"], 4);
  EXPECT_EQ(before_write["total"], 9);
  // The write pass moves the count up from the staged regions to all but the
  // last step, one region at a time.
  ASSERT_FALSE(while_writing.empty());
  int previous = 4;
  for (const Json& snap : while_writing) {
    EXPECT_GT(snap["current"].get<int>(), previous);
    EXPECT_LT(snap["current"].get<int>(), 9);
    EXPECT_EQ(snap["active"], true);
    previous = snap["current"].get<int>();
  }
  EXPECT_EQ(while_writing.back()["current"], 8);
  EXPECT_EQ(after_write["current"], 8) << "the bank is not checked yet";
  EXPECT_EQ(done["current"], 9);
  EXPECT_EQ(done["total"], 9);
}

TEST_F(Sf2Staging, TheAnswerCarriesTheVerifiedBankByteForByteAfterItsFolderIsGone) {
  // The writer's own output, kept aside before the route sends it.
  const fs::path kept = dir_ / "written.sf2";
  set_sf2_bank_writer_for_testing([&](const fs::path& p, const Json& records, const formats::sf2::Sf2WriteOptions& o) {
    const bool ok = formats::sf2::write_sf2(p, records, o);
    if (ok) fs::copy_file(p, kept, fs::copy_options::overwrite_existing);
    return ok;
  });
  Json a = region(60);
  a["hikey"] = 63;
  Json b = region(72);
  b["lokey"] = 64;
  b["loop_start"] = 1000;
  b["loop_end"] = 15000;
  b["loop_mode"] = "loop_continuous";
  const Json payload = app::bind_model("ExportSF2Payload", Json{{"project_name", "Held Open"},
                                                                {"output_dir", (dir_ / "out").string()},
                                                                {"regions", Json::array({a, b})}});
  const std::size_t fds_before = open_descriptors();
  std::optional<http::Response> answer;
  {
    app::ExportPass pass("SF2", 2);
    answer = export_project_sf2(payload);
  }
  set_sf2_bank_writer_for_testing(nullptr);
  EXPECT_EQ(answer->header("content-type"), "audio/soundfont");
  EXPECT_EQ(answer->header("content-disposition").value_or("").rfind("attachment", 0), 0u);
  // The folder goes beside the sending, which ends only once it is gone:
  // read once it has gone, the bank still comes whole from the descriptor
  // held open.
  const auto removed_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(dir_ / "out" / "cache") && std::chrono::steady_clock::now() < removed_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "cache")) << "the build folder outlived the export";
  const std::string body = sent_body(*answer);
  EXPECT_EQ(body, qm::read_file(kept));
  // The removed files' descriptors are closed off the request's thread, but
  // all of them, soon after the answer is gone.
  answer.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_descriptors() > fds_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(open_descriptors(), fds_before) << "the export left descriptors open";
}

// An answer dropped unsent (the client gone before it started) still takes
// its build folder with it, and nothing of it runs on afterwards.
TEST_F(Sf2Staging, AnAnswerDroppedUnsentStillRemovesItsBuildFolder) {
  const Json payload = app::bind_model("ExportSF2Payload", Json{{"project_name", "Dropped"},
                                                                {"output_dir", (dir_ / "out").string()},
                                                                {"regions", Json::array({keyed(60), keyed(72)})}});
  std::optional<http::Response> answer;
  {
    app::ExportPass pass("SF2", 2);
    answer = export_project_sf2(payload);
  }
  ASSERT_EQ(answer->status, 200);
  answer.reset();
  EXPECT_FALSE(fs::exists(dir_ / "out" / "cache")) << "the build folder outlived its dropped answer";
}

}  // namespace
}  // namespace qm::api
