// POST /api/project/export against the real backend, on regions of the
// TimGM6mb bank as its import answers them (cuts, loops, round robins, key
// switches, tunings): a region sent with its empty fields written out as
// null and the same region sent without them export the same files and the
// same answer, in every format of the route.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::http_request;

constexpr const char* kToken = "sfz-project-e2e-token";
const std::string kBearer = std::string("Bearer ") + kToken;
const fs::path kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class SfzProjectE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_sfz_project_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    backend_ = qm::testing::backend_with_allowed_root(kToken, root_ / "data", root_ / "allowed");
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  qm::testing::ClientResponse post(const std::string& route, const Json& body) {
    return http_request(backend_->port(), "POST", route,
                        {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }

  // Every file below `dir` by its path there, with its bytes.
  static std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[fs::relative(e.path(), dir).string()] =
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
  }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
};

// The saved region's fields that are empty unless given: what a client may
// send as null or leave out.
std::vector<std::string> null_default_fields() {
  std::vector<std::string> names;
  for (const app::FieldSpec& f : app::ModelCatalog::instance().get("SaveSFZRegion").fields())
    if (f.default_value && f.default_value->is_null()) names.push_back(f.name);
  return names;
}

TEST_F(SfzProjectE2e, ARegionSentWithItsNullsExportsAsOneSentWithout) {
  if (!fs::exists(kBank)) GTEST_SKIP() << "TimGM6mb.sf2 is not installed";
  const auto imported = post("/api/sf2/load", Json{{"sf2_path", kBank.string()}});
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 500);
  const Json bank = Json::parse(imported.body);
  ASSERT_GE(bank["regions"].size(), 10u);
  const Json& sent = bank["regions"];

  // A few of the bank's regions as they came, and the kinds a user makes of
  // them: a cut (its loop re-based), round robins numbered by their place
  // alone and by seq_position (the document fills in the round's length),
  // key switches, a tune in semitones.
  Json regions = Json::array();
  for (std::size_t i = 0; i < 3; ++i) regions.push_back(sent[i]);
  Json cut = sent[3];
  cut["cutAfterLoopApplied"] = true;
  cut["sampleStart"] = 10;
  for (int place = 1; place <= 2; ++place) {
    Json take = sent[4];
    take["roundRobinIndex"] = place;
    take["seq_position"] = nullptr;
    regions.push_back(take);
    take = sent[5];
    take["roundRobinIndex"] = nullptr;
    take["seq_position"] = place;
    take["seq_length"] = nullptr;
    regions.push_back(take);
  }
  Json switched = sent[6];
  switched["sw_lokey"] = 24;
  switched["sw_hikey"] = 26;
  switched["sw_last"] = 25;
  switched["sw_default"] = "c1";
  Json tuned = sent[7];
  tuned["tune"] = 0.37;
  // A drum's extras, one of them a value the request reads as none.
  Json drum = sent[8];
  drum["drum_one_shot"] = true;
  drum["loop_mode"] = "one_shot";
  drum["chokeGroup"] = 2;
  drum["pitch_keytrack"] = 0;
  Json odd = sent[9];
  odd["chokeGroup"] = "loud";
  odd["drum_kit"] = "maybe";
  for (Json* r : {&cut, &switched, &tuned, &drum, &odd}) regions.push_back(*r);

  const std::vector<std::string> nullable = null_default_fields();
  Json with_nulls = Json::array(), without = Json::array();
  std::size_t nulls_written = 0;
  for (const Json& region : regions) {
    Json full = region, bare = region;
    for (const std::string& key : nullable) {
      if (!full.contains(key)) full[key] = nullptr;
      if (full[key].is_null()) ++nulls_written;
      if (bare.contains(key) && bare[key].is_null()) bare.erase(key);
    }
    with_nulls.push_back(std::move(full));
    without.push_back(std::move(bare));
  }
  // Most of a region's fields are empty: the two requests differ in most.
  EXPECT_GT(nulls_written, 50 * regions.size());

  const struct {
    const char* format;
    Json extra;
  } formats[] = {
      {"sfz", Json::object()},
      {"full_package", Json{{"export_sf2_in_package", true}}},
      {"wav_folder", Json::object()},
      {"sf2", Json::object()},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.format);
    std::map<std::string, std::string> written[2];
    std::string answers[2];
    for (int bare = 0; bare < 2; ++bare) {
      const fs::path out = root_ / "allowed" / f.format / (bare ? "bare" : "nulls");
      Json body = f.extra;
      body["project_name"] = "Bank";
      body["output_dir"] = out.string();
      body["regions"] = bare ? without : with_nulls;
      body["format"] = f.format;
      body["bit_depth"] = "24";
      const auto answer = post("/api/project/export", body);
      ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 500);
      answers[bare] = answer.body;
      // The answer names the folder it was given.
      for (std::size_t at; (at = answers[bare].find(out.string())) != std::string::npos;)
        answers[bare].replace(at, out.string().size(), "<out>");
      written[bare] = files_below(out);
    }
    EXPECT_EQ(answers[1], answers[0]);
    ASSERT_FALSE(written[0].empty());
    EXPECT_EQ(written[1].size(), written[0].size());
    for (const auto& [name, bytes] : written[0]) {
      const auto other = written[1].find(name);
      ASSERT_NE(other, written[1].end()) << name;
      EXPECT_TRUE(other->second == bytes) << name << " differs";
    }
    if (const auto doc = written[0].find("Bank.sfz"); doc != written[0].end()) {
      // What the regions asked for is in the document.
      for (const char* opcode : {"seq_length=2", "seq_position=2", "sw_last=25", "sw_default=c1", "loop_start=",
                                 "tune=37", "pitch_keycenter=", "off_by=2", "loop_mode=one_shot", "pitch_keytrack=0"})
        EXPECT_NE(doc->second.find(opcode), std::string::npos) << opcode;
    }
  }
}

}  // namespace
}  // namespace qm::api
