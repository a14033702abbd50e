// The TX16Wx drum-kit export in-process, on bound requests, with sox-made
// samples: validation only, the refusals in their order, the bundle name of
// the conflict test, the strict matrix flag, sources outside the allowed
// folders, and the bundle read back by the project's own TX16Wx reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "../../../app/storage/storage_support.hpp"
#include "api/export/frame/kit_stereo_drums.hpp"
#include "api/export/kits/txperf_drumkit_route.hpp"
#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "model/audio_convert.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "ppf_route_packs.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace pt = qm::api::ppf_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TxperfDrumKitRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = sandbox_.work() / "src";
    out_ = sandbox_.work() / "out";
    sandbox_.roots().register_root(src_.string());
    kick_ = pt::sox_wav(src_ / "kick.wav", 60);
    snare_ = pt::sox_wav(src_ / "snare.wav", 200);
    snare2_ = pt::sox_wav(src_ / "snare2.wav", 210);
  }

  static Json hit(const std::string& path, int key, int lovel = 1, int hivel = 127, int rr = 1) {
    return {{"absolute_path", path}, {"sample", fs::path(path).filename().string()},
            {"lokey", key},          {"hikey", key},
            {"lovel", lovel},        {"hivel", hivel},
            {"roundRobinIndex", rr}};
  }
  Json layers() const {
    return Json::array({Json{{"name", "Kick"}, {"regions", Json::array({hit(kick_, 36)})}},
                        Json{{"name", "Snare"}, {"regions", Json::array({hit(snare_, 38)})}}});
  }
  // Two round robins in the soft layer, one in the loud one.
  Json ragged() const {
    return Json::array({Json{{"name", "Snare"},
                             {"regions", Json::array({hit(snare_, 38, 1, 64, 1), hit(snare2_, 38, 1, 64, 2),
                                                      hit(snare_, 38, 65, 127, 1)})}}});
  }
  Json body(Json extra = Json::object()) const {
    Json b = {{"kit_name", "Route Kit"}, {"output_dir", out_.string()}, {"layers", layers()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
    return b;
  }

  Json run(const Json& raw) {
    const Json request = app::bind_model("ExportTxperfDrumKitPayload", raw);
    app::ExportPass pass("TXPERF DRUM KIT", app::export_region_count(request));
    return export_project_txperf_drumkit(request);
  }
  std::pair<int, Json> refusal(const Json& raw) {
    try {
      run(raw);
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail()};
    }
    ADD_FAILURE() << "accepted";
    return {0, nullptr};
  }
  bool tmp_is_empty() const { return fs::is_empty(sandbox_.tmp()); }

  ::qm::test::StorageSandbox sandbox_;
  fs::path src_, out_;
  std::string kick_, snare_, snare2_;
};

// The kit is judged with each range drum on each of its keys, made one key
// at a time, and written from the layers spread onto their keys: both must
// be one kit, warnings and all, or the bundle is not the kit that was judged.
TEST_F(TxperfDrumKitRoute, TheJudgedKitIsTheKitOfTheSpreadLayers) {
  const auto ranged = [](Json r, int lo, int hi) {
    r["lokey"] = lo;
    r["hikey"] = hi;
    r["pitch_keycenter"] = lo;
    return r;
  };
  const std::vector<Json> layer_sets = {
      // A range drum over one-key drums of another layer: stacked drums on the shared keys.
      Json::array({Json{{"name", "Toms"}, {"regions", Json::array({ranged(hit(kick_, 0), 40, 43)})}},
                   Json{{"name", "Snare"}, {"regions", Json::array({hit(snare_, 41), hit(snare2_, 42, 1, 64)})}}}),
      // Ranges that overlap in one layer, one past the keyboard, a layer's own choke group.
      Json::array({Json{{"name", "Hats"},
                        {"chokeGroup", 2},
                        {"regions", Json::array({ranged(hit(kick_, 0, 1, 64), 120, 200),
                                                 ranged(hit(snare_, 0, 65, 127), 122, 127), hit(snare2_, 124)})}}}),
  };
  for (const Json& layers : layer_sets) {
    const Json state = {{"kitName", "K"}, {"keyNames", Json::object()}, {"layers", layers}};
    Json spread_state = state;
    spread_state["layers"] = drums_on_each_key(layers);
    EXPECT_EQ(formats::tx16wx::build_txperf_drum_model(state, true),
              formats::tx16wx::build_txperf_drum_model(spread_state))
        << layers.dump();
  }
}

// A stereo drum of two hard-panned halves over a key range is one stereo
// sample on each of its keys, and a looped drum over a range is said once
// for each key it plays on.
TEST_F(TxperfDrumKitRoute, AStereoPairOverAKeyRangeIsOneStereoSampleOnEachKey) {
  const auto over = [](Json r, int lo, int hi, Json extra) {
    r["lokey"] = lo;
    r["hikey"] = hi;
    r["pitch_keycenter"] = lo;
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    // A bank's halves carry no take of their own.
    r.erase("roundRobinIndex");
    return r;
  };
  const std::string left = pt::sox_wav(src_ / "crash-l.wav", 300), right = pt::sox_wav(src_ / "crash-r.wav", 310);
  const Json layers = Json::array(
      {Json{{"name", "Kit"},
            {"regions",
             Json::array({over(hit(left, 0), 40, 41, {{"pan", -100.0}}), over(hit(right, 0), 40, 41, {{"pan", 100.0}}),
                          over(hit(kick_, 0), 43, 45,
                               {{"loop_mode", "loop_continuous"}, {"loop_start", 10}, {"loop_end", 100}})})}}});
  const Json reply = run(body({{"layers", layers}, {"kit_name", "Stereo"}}));
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["key_count"], 5);
  const std::string said = reply["warnings"].dump();
  EXPECT_THAT(said, HasSubstr("3 region(s) were written without their loop")) << said;
  EXPECT_THAT(said, ::testing::Not(HasSubstr("right half"))) << said;
  EXPECT_THAT(said, ::testing::Not(HasSubstr("stays two hard-panned halves"))) << said;

  const std::optional<Json> read = qm::formats::tx16wx::read_txperf(reply["txperf_path"].get<std::string>());
  ASSERT_TRUE(read.has_value());
  std::map<int, int> channels_by_key;
  for (const Json& r : (*read)["regions"])
    channels_by_key[r["lokey"].get<int>()] = model::sound_file_info(r["absolute_path"].get<std::string>()).channels;
  EXPECT_EQ(channels_by_key, (std::map<int, int>{{40, 2}, {41, 2}, {43, 1}, {44, 1}, {45, 1}})) << read->dump();
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(TxperfDrumKitRoute, ValidationOnlyNeedsNoFolder) {
  const std::size_t roots = app::allowed_roots_snapshot().size();
  const Json ok = run({{"kit_name", "Route Kit"}, {"layers", layers()}, {"validate_only", true}});
  EXPECT_EQ(ok["status"], "ok") << ok.dump();
  EXPECT_EQ(ok["errors"], Json::array());
  EXPECT_EQ(ok["key_count"], 2);
  EXPECT_FALSE(ok.contains("bundle_dir"));

  const Json invalid = run({{"layers", ragged()}, {"validate_only", true}, {"output_dir", "  "}});
  EXPECT_EQ(invalid["status"], "invalid");
  ASSERT_EQ(invalid["errors"].size(), 1u);
  EXPECT_THAT(invalid["errors"][0].get<std::string>(), HasSubstr("requires a rectangular matrix"));
  EXPECT_EQ(app::allowed_roots_snapshot().size(), roots);
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(TxperfDrumKitRoute, RefusalsInTheirOrder) {
  // Validation first: a blocked kit never reaches the folder check.
  const auto [blocked_status, blocked] = refusal(body({{"layers", ragged()}, {"output_dir", " "}}));
  EXPECT_EQ(blocked_status, 400);
  EXPECT_THAT(blocked.get<std::string>(), StartsWith("TXPERF export blocked:\nKey 38 / Snare contains 2 round robins"));
  EXPECT_EQ(refusal(body({{"output_dir", " "}})),
            std::make_pair(400, Json("No output folder chosen for the TXPERF export.")));

  // The bundle folder is named as the writer will name it.
  struct Case {
    Json names;
    std::string folder;
  };
  for (const Case& c : std::vector<Case>{{{{"kit_name", ""}}, "Quillmere_Export"},
                                         {{{"kit_name", " .. . "}}, "Drum Kit"},
                                         {{{"kit_name", nullptr}, {"project_name", "My:Kit"}}, "My_Kit"}}) {
    SCOPED_TRACE(c.folder);
    fs::create_directories(out_ / c.folder);
    const auto [status, detail] = refusal(body(c.names));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(detail, (Json{{"code", "file_exists"},
                            {"path", (out_ / c.folder).string()},
                            {"message", c.folder + " already exists in the export folder."}}));
  }
  EXPECT_TRUE(tmp_is_empty());

  // A source the backend may not read is refused before anything is written.
  const std::string outside = pt::sox_wav(sandbox_.work() / "outside" / "x.wav", 300);
  Json foreign = layers();
  foreign[1]["regions"][0] = hit(outside, 38);
  EXPECT_EQ(refusal(body({{"layers", foreign}, {"kit_name", "Foreign"}})),
            std::make_pair(400, Json("Path is outside allowed directories.")));
  EXPECT_FALSE(fs::exists(out_ / "Foreign"));
  EXPECT_TRUE(tmp_is_empty());

  // A source the bundle cannot take as it is: the writer's refusal.
  pt::sox_wav(src_ / "hat.wav", 5000, "0.05", "-b 16 -r 22050");
  Json slow = layers();
  slow[0]["regions"][0] = hit((src_ / "hat.wav").string(), 36);
  const auto [rate_status, rate] =
      refusal(body({{"layers", slow}, {"kit_name", "Slow"}, {"strict_rectangular", nullptr}}));
  EXPECT_EQ(rate_status, 400);
  EXPECT_THAT(rate.get<std::string>(), StartsWith("TXPERF export blocked:\n"));
}

TEST_F(TxperfDrumKitRoute, WritesTheBundleAndReadsBack) {
  fs::create_directories(out_ / "Route Kit");
  const Json reply = run(body({{"overwrite", true}, {"write_manifest", true}}));
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["errors"], Json::array());
  EXPECT_EQ(reply["key_count"], 2);
  EXPECT_EQ(reply["sample_count"], 2);
  EXPECT_FALSE(reply.contains("fx_dry_samples"));
  const fs::path bundle = reply["bundle_dir"].get<std::string>();
  EXPECT_EQ(bundle, out_ / "Route Kit");
  EXPECT_TRUE(fs::is_regular_file(reply["txperf_path"].get<std::string>()));
  EXPECT_TRUE(fs::is_regular_file(reply["manifest_path"].get<std::string>()));
  EXPECT_FALSE(fs::exists(bundle / "Matrices")) << "matrices sit at the bundle's top level by default";
  EXPECT_TRUE(app::inside_allowed_root(fs::canonical(out_).string()));
  EXPECT_TRUE(tmp_is_empty());

  const std::optional<Json> read = qm::formats::tx16wx::read_txperf(reply["txperf_path"].get<std::string>());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["regions"].size(), 2u) << read->dump();

  // A null strict flag turns the matrix check off; an absent one keeps it.
  EXPECT_EQ(refusal(body({{"layers", ragged()}, {"kit_name", "Ragged"}})).first, 400);
  const Json loose = run(
      body({{"layers", ragged()}, {"kit_name", "Ragged"}, {"strict_rectangular", nullptr}, {"matrices_subdir", true}}));
  EXPECT_EQ(loose["status"], "success");
  EXPECT_EQ(loose["sample_count"], 2);
  EXPECT_TRUE(fs::is_directory(out_ / "Ragged" / "Matrices"));
}

// A General MIDI kit sent as one layer: layers from velocity 0, two zones
// stacked on one key without take numbers, hi-hats whose exclusive class
// only their regions carry. The export is made, says once that velocity 0
// was read as 1 and names the drum it left out, and the hi-hats choke.
TEST_F(TxperfDrumKitRoute, AGeneralMidiLayerIsWrittenWithItsChokesAndSaysWhatItChanged) {
  const auto gm = [](const std::string& path, int key, Json extra = Json::object()) {
    Json r = {{"absolute_path", path},
              {"sample", fs::path(path).filename().string()},
              {"lokey", key},
              {"hikey", key},
              {"pitch_keycenter", key},
              {"lovel", 0},
              {"hivel", 127}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  const Json standard = {
      {"name", "Standard"},
      {"regions",
       Json::array({gm(kick_, 34, {{"regionName", "Met Click"}}), gm(snare_, 34, {{"regionName", "Carillon C6"}}),
                    gm(snare_, 42, {{"chokeGroup", 1}}), gm(snare2_, 46, {{"chokeGroup", 1}})})}};
  const Json reply = run(body({{"kit_name", "GM"}, {"layers", Json::array({standard})}}));
  EXPECT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_EQ(reply["key_count"], 3);
  EXPECT_THAT(reply["warnings"].dump(), HasSubstr("'Carillon C6' was left out"));
  EXPECT_THAT(reply["warnings"].dump(),
              HasSubstr("3 region(s) start at velocity 0 and were written from velocity 1: velocity 0 is a note-off."));
  const std::optional<Json> read = qm::formats::tx16wx::read_txperf(reply["txperf_path"].get<std::string>());
  ASSERT_TRUE(read.has_value());
  std::map<int, int> choke_by_key;
  for (const Json& r : (*read)["regions"]) choke_by_key[r["lokey"].get<int>()] = r.value("chokeGroup", 0);
  EXPECT_EQ(choke_by_key, (std::map<int, int>{{34, 0}, {42, 1}, {46, 1}}));
}

}  // namespace
}  // namespace qm::api
