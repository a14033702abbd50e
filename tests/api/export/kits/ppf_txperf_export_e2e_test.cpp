// The PPF voice-pack, drum-template and drum-kit routes and the TX16Wx
// drum-kit route against the real backend, with sox-made sources in an
// allowed folder and template packs written by the project's own drum-kit
// writer. Packs are read back by the project's PPF import, bundles by its
// TX16Wx reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "ppf_route_packs.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;
namespace pt = qm::api::ppf_test;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same token goes into the backend's environment and into the bearer header below, so both
// sides have to take it from here.
constexpr const char* kToken = "ppf-txperf-route-token";
const std::string kBearer = std::string("Bearer ") + kToken;

// Gives each test a folder tree, four sox samples and a backend process of its own. A test posts
// JSON through post(), then checks the reply, the backend's captured output and the written files,
// reading packs back in this process. Nothing carries over between tests, so a template installed
// in one is not there for the next.
class PpfTxperfRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, which is why it is emptied before use.
    root_ = fs::temp_directory_path() / ("qm_ppf_txperf_routes_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    src_ = root_ / "allowed" / "src";
    out_ = root_ / "allowed" / "out";
    // Creating src_ also creates the allowed folder above it. out_ is only named, not created, so
    // the export routes start without an output folder.
    fs::create_directories(src_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "reader");
    // canonical() needs an existing path, so this has to follow the creation of src_. The file is
    // a JSON array with one folder, and the temporary stream closes at the end of the statement,
    // so the text is on disk before the backend starts.
    std::ofstream(root_ / "data" / ".allowed_roots.json")
        << "[\"" << fs::canonical(root_ / "allowed").string() << "\"]";
    // The read-back below keeps its samples in a store of its own.
    ::setenv("QUILLMERE_USER_DATA", (root_ / "reader").c_str(), 1);
    kick_ = pt::sox_wav(src_ / "kick.wav", 60, "0.1");
    snare_ = pt::sox_wav(src_ / "snare.wav", 200, "0.1");
    // The two pads differ in bit depth, 24 against 16, and have a space in their names, so the
    // voice-pack export meets mixed formats and paths that need quoting.
    pad_low_ = pt::sox_wav(src_ / "pad low.wav", 110, "0.2", "-b 24");
    pad_high_ = pt::sox_wav(src_ / "pad high.wav", 440, "0.2");
    // The backend is given the data folder as its user data while this process points the same
    // variable at the reader folder, so samples unpacked by a read-back do not mix with the
    // backend's own files.
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"HOME", (root_ / "home").string()},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    // A fatal failure here skips the test body, but TearDown still runs and removes the tree.
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    // The backend goes before the tree is deleted, since its home and data folders lie inside it.
    backend_.reset();
    ::unsetenv("QUILLMERE_USER_DATA");
    fs::remove_all(root_);
  }

  // The body is parsed whatever the status is, so refusals have to answer with JSON as well.
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto r = http_request(backend_->port(), "POST", path,
                          {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }
  Json read_back(const std::string& pack) { return ppf::read_ppf_instrument(pack, root_ / "reader" / "import"); }

  // Builds one drum layer with a single region over velocities 1 to 127. A key of 36 becomes both
  // lokey and hikey, a one-note zone; a null key leaves both fields out, which is how the tests
  // make a layer that cannot be placed.
  static Json drum_layer(const std::string& name, const Json& key, const std::string& sample) {
    Json region = {
        {"absolute_path", sample}, {"sample", fs::path(sample).filename().string()}, {"lovel", 1}, {"hivel", 127}};
    if (!key.is_null()) region["lokey"] = region["hikey"] = key;
    return {{"name", name}, {"regions", Json::array({region})}};
  }

  fs::path root_, src_, out_;
  std::string kick_, snare_, pad_low_, pad_high_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(PpfTxperfRoutes, VoicePackReadsBackAsOneVoiceOfTwoElements) {
  // The first two regions split the keyboard at 59/60 and sit on layers 0 and 1. The third names a
  // file that was never made, so it must be dropped without failing the export.
  const Json regions = Json::array({Json{{"sample", "pad low.wav"},
                                         {"absolute_path", pad_low_},
                                         {"lokey", 0},
                                         {"hikey", 59},
                                         {"pitch_keycenter", 45},
                                         {"lovel", 0},
                                         {"hivel", 127},
                                         {"layerIndex", 0}},
                                    Json{{"sample", "pad high.wav"},
                                         {"absolute_path", pad_high_},
                                         {"lokey", 60},
                                         {"hikey", 127},
                                         {"pitch_keycenter", 69},
                                         {"lovel", 0},
                                         {"hivel", 127},
                                         {"layerIndex", 1}},
                                    Json{{"sample", "lost.wav"},
                                         {"waveName", "Lost"},
                                         {"absolute_path", (src_ / "lost.wav").string()},
                                         {"pitch_keycenter", 60},
                                         {"lokey", 0},
                                         {"hikey", 127},
                                         {"lovel", 0},
                                         {"hivel", 127}}});
  const auto [status, reply] = post(
      "/api/project/export-ppf", {{"project_name", "Warm Pad"}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(status, 200) << reply.dump();
  const std::string pack = (out_ / "Warm Pad.ppf").string();
  EXPECT_EQ(reply["path"], pack);
  const Json& report = reply["report"];
  EXPECT_EQ(report["voices"], 1);
  // Three regions went in and one has no file, which leaves 2 waves and 2 regions. The two layers
  // stay inside one voice.
  EXPECT_EQ(report["waves"], 2);
  EXPECT_EQ(report["regions"], 2);
  EXPECT_EQ(report["bytes"], static_cast<std::int64_t>(fs::file_size(pack)));
  // The dropped region is reported by its waveName, "Lost", not by its file name "lost.wav".
  EXPECT_EQ(report["dropped_regions"], Json::array({"Lost"}));
  EXPECT_THAT(report["warnings"], Contains("1 region(s) had no readable audio file and were left out: Lost"));
  // The byte count is taken from the reply, so the log line and the answer have to agree on it.
  EXPECT_THAT(backend_->out(), HasSubstr("[PPF EXPORT] " + pack + " \u2014 1 voice(s), 2 wave(s), 2 region(s), " +
                                         report["bytes"].dump() + " bytes\n"));
  // The answer holds the warnings; the default log counts them.
  EXPECT_THAT(backend_->out(), HasSubstr("[PPF EXPORT] 3 warning(s); each at the debug level\n"));

  const Json voice = ppf::parse_uvf_xml(pt::first_voice_xml(pack));
  EXPECT_EQ(voice["voiceType"], "UNIVERSAL");
  EXPECT_EQ(voice["name"], "Warm Pad");
  const Json imported = read_back(pack);
  EXPECT_EQ(imported["mode"], "melodic") << imported["mode"];
  ASSERT_EQ(imported["regions"].size(), 2u);
  // Keyed by low note, so the order in which the importer lists regions does not matter. Two
  // regions with the same low note would collapse into one entry and fail the comparison. Expected
  // are 0 to 59 on layer 0 and 60 to 127 on layer 1.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> by_low;
  for (const Json& r : imported["regions"]) {
    by_low[r["lokey"].get<std::int64_t>()] = {r["hikey"].get<std::int64_t>(), r["layerIndex"].get<std::int64_t>()};
  }
  EXPECT_EQ(by_low, (std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>{{0, {59, 0}}, {60, {127, 1}}}));

  // Once more without overwrite: refused, the pack as it was.
  const auto bytes = pt::slurp(pack);
  const auto [again_status, again] = post(
      "/api/project/export-ppf", {{"project_name", "Warm Pad"}, {"output_dir", out_.string()}, {"regions", regions}});
  EXPECT_EQ(again_status, 409);
  EXPECT_EQ(again["detail"]["code"], "file_exists");
  EXPECT_EQ(pt::slurp(pack), bytes);
}

TEST_F(PpfTxperfRoutes, DrumKitOnTheSkeletonThenOnTheInstalledTemplate) {
  // Ghost uses the readable kick sample, so its missing key is the only reason for it to be
  // skipped.
  const Json layers = Json::array(
      {drum_layer("Kick", 36, kick_), drum_layer("Snare", 38, snare_), drum_layer("Ghost", nullptr, kick_)});
  // The same body is posted twice to the same pack path, so overwrite has to be set or the second
  // build would meet the first one's file.
  const Json body = {
      {"project_name", "Route Kit"}, {"output_dir", out_.string()}, {"layers", layers}, {"overwrite", true}};

  // No template installed: the shipped skeleton, without the donor notice.
  const auto [status, reply] = post("/api/project/export-ppf-drumkit", body);
  ASSERT_EQ(status, 200) << reply.dump();
  const std::string pack = (out_ / "Route Kit.ppf").string();
  EXPECT_EQ(reply["path"], pack);
  EXPECT_EQ(reply["report"]["drums"], 2);
  // Comparing the whole list, not just one entry, also proves that no donor notice was added.
  EXPECT_EQ(reply["report"]["warnings"], Json::array({"Ghost: no key \u2014 skipped"}));
  const Json kit = read_back(pack);
  EXPECT_EQ(kit["mode"], "drums");
  // The importer names layers by note, with key 36 as C1 and key 38 as D1.
  EXPECT_EQ(kit["layers"], Json::array({"C1", "D1"}));
  EXPECT_EQ(ppf::parse_uvf_xml(pt::first_voice_xml(pack))["voiceType"], "DRUM_KIT");
  EXPECT_THAT(backend_->out(), HasSubstr("[PPF DRUMS] " + pack + " \u2014 2 drum(s), 2 wave(s), 2 region(s), "));
  // The answer holds the warning; the default log counts it.
  EXPECT_THAT(backend_->out(), HasSubstr("[PPF DRUMS] 1 warning(s); each at the debug level\n"));

  // A template pack of our own writer, installed and then built on.
  const fs::path donor = pt::kit_pack(root_ / "allowed" / "packs" / "Studio.ppf", "Studio Kit", snare_);
  const auto [installed_status, installed] = post("/api/export/ppf-drum-template", {{"path", donor.string()}});
  ASSERT_EQ(installed_status, 200) << installed.dump();
  EXPECT_EQ(installed["donor"], "Studio Kit");
  const std::string stored = installed["path"].get<std::string>();
  // rfind with position 0 matches only at the start, so this checks that the template was stored
  // under this test's own tree.
  EXPECT_EQ(stored.rfind(root_.string(), 0), 0u) << stored;
  EXPECT_EQ(pt::slurp(stored), pt::slurp(donor));

  const auto [built_status, built] = post("/api/project/export-ppf-drumkit", body);
  ASSERT_EQ(built_status, 200) << built.dump();
  const Json& warnings = built["report"]["warnings"];
  // Asserted before the entries are indexed. The donor notice comes first, then the skipped layer.
  ASSERT_EQ(warnings.size(), 2u) << warnings.dump();
  EXPECT_EQ(warnings[0],
            "Built on the donor voice \"Studio Kit\" from your Yamaha pack: this kit carries that voice's parameter "
            "data as well as your samples. Fine to keep and use; do not pass it on unless you may redistribute the "
            "pack it came from.");
  EXPECT_EQ(warnings[1], "Ghost: no key \u2014 skipped");
  // The donor has only C1, so finding C1 and D1 shows that the drums come from the request. The
  // voice name is likewise the project's, not the donor's.
  EXPECT_EQ(read_back(pack)["layers"], Json::array({"C1", "D1"}));
  EXPECT_EQ(ppf::parse_uvf_xml(pt::first_voice_xml(pack))["name"], "Route Kit");

  // The reader's refusal of a file that is no pack.
  std::ofstream(root_ / "allowed" / "packs" / "x.ppf") << "nothing";
  const auto [bad_status, bad] =
      post("/api/export/ppf-drum-template", {{"path", (root_ / "allowed" / "packs" / "x.ppf").string()}});
  EXPECT_EQ(bad_status, 422);
  EXPECT_EQ(bad["detail"], "x.ppf is not a readable Genos PPF: not a PPF: missing XPFH header");
  // A refused file must leave the template installed earlier in place, byte for byte.
  EXPECT_EQ(pt::slurp(stored), pt::slurp(donor));
}

TEST_F(PpfTxperfRoutes, TxperfDrumKitValidatesThenWritesABundle) {
  const Json layers = Json::array({drum_layer("Kick", 36, kick_), drum_layer("Snare", 38, snare_)});
  // Validation is asked for without an output_dir, and the reply still counts the keys.
  const auto [check_status, check] = post("/api/project/export-txperf-drumkit",
                                          {{"kit_name", "Route Kit"}, {"layers", layers}, {"validate_only", true}});
  ASSERT_EQ(check_status, 200) << check.dump();
  EXPECT_EQ(check["status"], "ok");
  EXPECT_EQ(check["key_count"], 2);

  const auto [status, reply] = post("/api/project/export-txperf-drumkit", {{"kit_name", "Route Kit"},
                                                                           {"layers", layers},
                                                                           {"output_dir", out_.string()},
                                                                           {"matrices_subdir", true},
                                                                           {"write_manifest", true}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["key_count"], 2);
  EXPECT_EQ(reply["sample_count"], 2);
  // The number of matrices is not fixed here; the count only has to match the list of paths.
  EXPECT_EQ(reply["matrix_count"], reply["matrix_paths"].size());
  const fs::path bundle = reply["bundle_dir"].get<std::string>();
  EXPECT_EQ(bundle, out_ / "Route Kit");
  for (const char* key : {"txperf_path", "txprog_path", "manifest_path"}) {
    EXPECT_TRUE(fs::is_regular_file(reply[key].get<std::string>())) << key;
  }
  for (const Json& matrix : reply["matrix_paths"]) {
    EXPECT_EQ(fs::path(matrix.get<std::string>()).parent_path(), bundle / "Matrices");
  }
  std::size_t samples = 0;
  for (const auto& e : fs::directory_iterator(bundle / "Samples")) samples += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(samples, 2u);
  EXPECT_THAT(backend_->out(), HasSubstr("[TXPERF DRUM EXPORT] bundle=" + bundle.string() + " keys=2 matrices="));

  const std::optional<Json> read = qm::formats::tx16wx::read_txperf(reply["txperf_path"].get<std::string>());
  ASSERT_TRUE(read.has_value());
  // Sorted before comparing, so the test does not depend on the order in which the reader returns
  // regions.
  std::vector<std::int64_t> keys;
  for (const Json& r : (*read)["regions"]) keys.push_back(r["lokey"].get<std::int64_t>());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::int64_t>{36, 38})) << read->dump();

  // Without overwrite the existing bundle folder is refused, and the detail names that folder.
  // Leaving out the matrices and manifest options does not avoid the conflict.
  const auto [again_status, again] =
      post("/api/project/export-txperf-drumkit",
           {{"kit_name", "Route Kit"}, {"layers", layers}, {"output_dir", out_.string()}});
  EXPECT_EQ(again_status, 409);
  EXPECT_EQ(again["detail"]["path"], bundle.string());
}

}  // namespace
}  // namespace qm::api
