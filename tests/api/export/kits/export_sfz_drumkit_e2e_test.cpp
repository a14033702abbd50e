// POST /api/project/export-sfz-drumkit against the real backend: validation
// only, an export, the same export again, and a source outside the allowed
// folders.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "sfz-drum-token";
const std::string kBearer = std::string("Bearer ") + kToken;

class SfzDrumKitRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_sfz_drum_route_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    src_ = root_ / "allowed" / "src";
    out_ = root_ / "allowed" / "out";
    fs::create_directories(src_);
    fs::create_directories(out_);
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / ".allowed_roots.json")
        << "[\"" << fs::canonical(root_ / "allowed").string() << "\"]";
    for (const auto& [dir, name] : {std::pair{src_, "kick.wav"}, {src_, "snare.aif"}, {root_ / "outside", "x.wav"}}) {
      const std::string cmd = "sox -n -r 44100 -c 1 -b 24 '" + (dir / name).string() +
                              "' synth 0.1 sine 100 >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  std::pair<int, Json> post(const Json& body) {
    auto r = http_request(backend_->port(), "POST", "/api/project/export-sfz-drumkit",
                          {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }

  static Json layer(const std::string& name, int key, const fs::path& sample, int lovel = 1) {
    return {{"name", name},
            {"regions",
             {{{"lokey", key},
               {"hikey", key},
               {"lovel", lovel},
               {"hivel", 127},
               {"samplePath", sample.string()},
               {"samplePoolItemId", sample.filename().string()}}}}};
  }

  fs::path root_, src_, out_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(SfzDrumKitRoute, ValidateExportReplaceAndRefuse) {
  const Json layers = Json::array({layer("Kick", 36, src_ / "kick.wav"), layer("Snare", 38, src_ / "snare.aif")});
  auto [ok_status, ok] = post({{"kit_name", "Route Kit"}, {"layers", layers}, {"validate_only", true}});
  EXPECT_EQ(ok_status, 200);
  EXPECT_EQ(ok["status"], "ok") << ok.dump();
  EXPECT_EQ(ok["assignment_count"], 2);

  // A velocity gap: invalid, reported without writing anything.
  const Json gap = Json::array({layer("Kick", 36, src_ / "kick.wav", 20)});
  auto [invalid_status, invalid] = post({{"kit_name", "Gap"}, {"layers", gap}, {"validate_only", true}});
  EXPECT_EQ(invalid_status, 200);
  EXPECT_EQ(invalid["status"], "invalid");
  EXPECT_FALSE(invalid["errors"].empty());

  const Json body = {{"kit_name", "Route Kit"},
                     {"layers", layers},
                     {"output_dir", out_.string()},
                     {"profile", " sfz_v2"},
                     {"write_manifest", nullptr}};
  auto [status, reply] = post(body);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["profile"], "SFZ_V2");
  EXPECT_TRUE(reply["manifest_path"].is_null()) << "a null write_manifest writes none";
  const fs::path bundle = reply["bundle_dir"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(bundle / "Route Kit.sfz"));
  std::ofstream(bundle / "stale.txt") << "x";

  auto [again_status, again] = post(body);
  EXPECT_EQ(again_status, 200) << again.dump();
  EXPECT_FALSE(fs::exists(bundle / "stale.txt")) << "the bundle is replaced whole";
  for (const auto& e : fs::directory_iterator(out_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".sfz-", 0), std::string::npos) << e.path();
  }

  Json outside = body;
  outside["layers"] = Json::array({layer("Kick", 36, root_ / "outside" / "x.wav")});
  outside["kit_name"] = "Other";
  auto [refused_status, refused] = post(outside);
  EXPECT_EQ(refused_status, 400);
  // The sentence every export gives a source outside the roots.
  EXPECT_EQ(refused["detail"], "Path is outside allowed directories.");
  EXPECT_FALSE(fs::exists(out_ / "Other"));

  auto [blank_status, blank] = post({{"kit_name", "K"}, {"layers", layers}, {"output_dir", "  "}});
  EXPECT_EQ(blank_status, 400);
  EXPECT_EQ(blank["detail"], "No output folder chosen for the SFZ export.");
  auto [missing_status, missing] =
      post({{"kit_name", "K"}, {"layers", layers}, {"output_dir", (out_ / "nope").string()}});
  EXPECT_EQ(missing_status, 400);
  EXPECT_EQ(missing["detail"],
            "SFZ drum kit export failed:\nExport folder does not exist: \"" + (out_ / "nope").string() + "\".");
}

// A General MIDI kit sent as its bank's import gives it, one layer: zones
// from velocity 0, two stacked on key 34 without take numbers, hi-hats whose
// exclusive class only their regions carry. The kit is written with the
// hi-hats choking each other, and the answer names the drum left out and the
// velocity it moved.
TEST_F(SfzDrumKitRoute, AGeneralMidiLayerIsWrittenWithItsChokesAndSaysWhatItChanged) {
  const auto gm = [](int key, const std::string& name, const fs::path& sample, Json extra = Json::object()) {
    Json r = {{"lokey", key},
              {"hikey", key},
              {"pitch_keycenter", key},
              {"lovel", 0},
              {"hivel", 127},
              {"regionName", name},
              {"samplePath", sample.string()},
              {"samplePoolItemId", sample.filename().string()}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  const Json standard = {{"name", "Standard"},
                         {"regions",
                          {gm(34, "Met Click", src_ / "kick.wav"), gm(34, "Carillon C6", src_ / "snare.aif"),
                           gm(42, "Closed Hat", src_ / "kick.wav", {{"chokeGroup", 1}}),
                           gm(46, "Open Hat", src_ / "snare.aif", {{"chokeGroup", 1}})}}};
  auto [status, reply] = post({{"kit_name", "GM"}, {"layers", Json::array({standard})}, {"output_dir", out_.string()}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["assignment_count"], 3);
  EXPECT_EQ(reply["choke_groups"].size(), 1u) << reply.dump();
  const std::string warnings = reply["warnings"].dump();
  EXPECT_NE(warnings.find("'Carillon C6' was left out"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("3 region(s) start at velocity 0 and were written from velocity 1"), std::string::npos)
      << warnings;
  std::ifstream in(reply["sfz_path"].get<std::string>());
  const std::string sfz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(sfz.find("off_by="), std::string::npos) << sfz;
  EXPECT_EQ(sfz.find("lovel=0"), std::string::npos) << sfz;
}

}  // namespace
}  // namespace qm::api
