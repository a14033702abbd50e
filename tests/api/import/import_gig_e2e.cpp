// POST /api/gig/load against the real backend: a GIG written by our writer,
// the same bytes under another name, and the three refusals.
#include <gtest/gtest.h>

#include <set>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../../formats/gig/gig_fixture.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/sf2/sf2_writer.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using namespace qm::formats::gig::testing;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "gig-import-token";

// Both tests get a backend process of their own over an empty scratch tree, with helpers for path
// imports and raw uploads. The tree is named by process id alone, so tests in one process use the
// same path in turn: SetUp clears it and TearDown removes it.
class GigLoadRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_gig_load_route_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "data");
    // The backend stages uploads in a temporary folder of its own, so that
    // the tests counting what it left there see no other test's uploads.
    fs::create_directories(root_ / "tmp");
    // The token has to match the Bearer header the helpers send, and TMPDIR has to be the folder
    // staged_files() counts. The folders are made before the process that is given them.
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"TMPDIR", (root_ / "tmp").string()}},
        free_port());
    // A backend that isn't ready ends the test here, with its own error text as the message,
    // before a request goes out.
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    // The backend goes first, so that its folders aren't deleted while the fixture still holds it.
    backend_.reset();
    fs::remove_all(root_);
  }
  // The body is parsed whatever the status, so a refusal has to answer JSON too; the tests read
  // its detail from there.
  std::pair<int, Json> load(const fs::path& gig) {
    auto r = http_request(backend_->port(), "POST", "/api/gig/load",
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          qm::to_json_text(Json{{"gig_path", gig.string()}}, qm::JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }

  // The name goes into X-Filename as it stands, so the caller percent-encodes it. Without a value
  // the header is left out, which is a different case from an empty name.
  std::pair<int, Json> upload(const std::string& bytes, const std::optional<std::string>& name,
                              const std::string& route = "/api/gig/load-upload") {
    qm::testing::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken},
                                    {"Content-Type", "application/octet-stream"}};
    if (name) headers.emplace_back("X-Filename", *name);
    auto r = http_request(backend_->port(), "POST", route, headers, bytes);
    return {r.status, Json::parse(r.body)};
  }
  // Staged uploads left in the temporary folder by this backend.
  std::size_t staged_files(const std::string& extension = ".gig") const {
    // Counts the folder's direct entries by extension, dot included, so uploads of another format
    // need their own argument.
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "tmp"))
      if (e.path().extension() == extension) ++n;
    return n;
  }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(GigLoadRoute, LoadsRefusesAndReusesItsFolder) {
  const std::string a = sox_tone(root_ / "src", "a.wav", "-b 16 -e signed-integer", 2, 0.05);
  const std::string b = sox_tone(root_ / "src", "b.wav", "-b 24 -e signed-integer", 1, 0.05);
  const fs::path gig = root_ / "Keys.gig";
  // The two zones split the keyboard at 63/64 without overlap, so each source should come back as
  // one region, in this order.
  formats::gig::export_gig(Json::array({Json{{"absolute_path", a}, {"lokey", 0}, {"hikey", 63}},
                                        Json{{"absolute_path", b}, {"lokey", 64}, {"hikey", 127}}}),
                           gig);
  const auto [status, reply] = load(gig);
  ASSERT_EQ(status, 200) << reply.dump();
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // Compared as a list, so an extra, missing or moved key fails as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "format", "project_name", "layer_group_name", "gig_path",
                                            "regions", "layers", "instruments", "activeInstrumentId",
                                            "extracted_samples_dir", "import_report", "map_mode_detection"}));
  EXPECT_EQ(reply["format"], "gig");
  EXPECT_EQ(reply["project_name"], "Keys");
  EXPECT_EQ(reply["gig_path"], gig.string());
  ASSERT_EQ(reply["regions"].size(), 2u);
  EXPECT_EQ(reply["layers"], Json::array({"Main"}));
  EXPECT_EQ(reply["activeInstrumentId"], "gig_instrument_0");
  const fs::path folder = reply["extracted_samples_dir"].get<std::string>();
  for (const Json& r : reply["regions"]) {
    const fs::path wav = r["absolute_path"].get<std::string>();
    // Three steps up from the wave: two folder levels lie between it and the reported folder.
    EXPECT_EQ(wav.parent_path().parent_path().parent_path(), folder);
    EXPECT_TRUE(fs::is_regular_file(wav));
  }
  EXPECT_EQ(wav_data(reply["regions"][0]["absolute_path"].get<std::string>()), wav_data(a));

  // A copy under another name must land in the first import's folder: the folder follows the
  // bytes, not the file name.
  fs::copy_file(gig, root_ / "Other.gig");
  const auto [again_status, again] = load(root_ / "Other.gig");
  ASSERT_EQ(again_status, 200);
  EXPECT_EQ(again["extracted_samples_dir"], reply["extracted_samples_dir"]);
  EXPECT_EQ(again["regions"][1]["absolute_path"], reply["regions"][1]["absolute_path"]);

  // The same bytes uploaded: the same regions in the same folder, named by
  // X-Filename, and no staged file left.
  const std::size_t staged_before = staged_files();
  const auto [up_status, up] = upload(read_bytes(gig), "My%20Kit%21.gig");
  ASSERT_EQ(up_status, 200) << up.dump();
  // Traced from the header: %20 becomes a space, %21 is an exclamation mark that comes back as an
  // underscore, and the extension is dropped.
  EXPECT_EQ(up["project_name"], "My Kit_");
  EXPECT_EQ(up["layer_group_name"], "My Kit_");
  EXPECT_EQ(up["gig_path"], "");
  EXPECT_EQ(up["format"], "gig");
  EXPECT_EQ(up["extracted_samples_dir"], reply["extracted_samples_dir"]);
  // Whole regions are compared, absolute paths included, so the upload has to point at the same
  // waves as the path import.
  EXPECT_EQ(up["regions"], reply["regions"]);
  const auto [plain_status, plain] = upload(read_bytes(gig), std::nullopt);
  ASSERT_EQ(plain_status, 200);
  // With no X-Filename to take a name from, the project gets this fixed one.
  EXPECT_EQ(plain["project_name"], "upload");
  const auto [empty_status, empty] = upload("", "x.gig");
  EXPECT_EQ(empty_status, 400) << empty.dump();
  const auto [junk_upload_status, junk_upload] = upload("RIFF\x04\0\0\0WAVE", "junk.gig");
  EXPECT_EQ(junk_upload_status, 400);
  // The two roads word this refusal differently: an upload says the parser returned no data, the
  // path import below says the file failed to parse.
  EXPECT_EQ(junk_upload["detail"], "GIG parser returned no data: the file is not a GigaSampler (.gig) file.");
  // By now two uploads were accepted and two refused, so the count covers the cleanup after
  // success and after failure.
  EXPECT_EQ(staged_files(), staged_before);

  const auto [missing_status, missing] = load(root_ / "none.gig");
  EXPECT_EQ(missing_status, 404);
  EXPECT_EQ(missing["detail"], "GIG file not found: " + (root_ / "none.gig").string());

  write_bytes(root_ / "wave.gig", "RIFF\x04\0\0\0WAVE");
  const auto [junk_status, junk] = load(root_ / "wave.gig");
  EXPECT_EQ(junk_status, 400);
  EXPECT_EQ(junk["detail"], "Failed to parse GIG file: the file is not a GigaSampler (.gig) file.");

  // The file is a readable GIG whose one zone plays a wave marked compressed. Parsing succeeds but
  // leaves nothing to play, hence 422 here where junk gets 400, and the message counts one
  // instrument, one zone seen and one skipped.
  FixtureWave packed{pcm16({1, 2, 3, 4}), 1, 44100, 16, "Packed"};
  packed.compressed = true;
  write_bytes(root_ / "packed.gig", gig_file({{"P", 0, {{60, 60, 0, 127, 0, {{0}}}}}}, {packed}));
  const auto [packed_status, refused] = load(root_ / "packed.gig");
  EXPECT_EQ(packed_status, 422);
  const auto [packed_up_status, packed_up] = upload(read_bytes(root_ / "packed.gig"), "packed.gig");
  EXPECT_EQ(packed_up_status, 422);
  EXPECT_EQ(packed_up["detail"],
            "GIG parsed but no playable regions found. Instruments: 1, Zones seen: 1, Zones skipped: 1. This can "
            "happen if every sample in the file uses GigaStudio's proprietary compression, which isn't supported.");
  // The path import's message ends with advice to re-save the file, which the upload's lacks. The
  // three escaped bytes are a UTF-8 em dash.
  EXPECT_EQ(refused["detail"],
            "GIG loaded but no playable regions were found. Instruments: 1, Zones seen: 1, Zones skipped: 1. This can "
            "happen if every sample in the file uses GigaStudio's proprietary compression, which isn't supported "
            "\xE2\x80\x94 re-save the file as uncompressed if your GIG editor supports that.");

  // The waves wait for their folder's name beside the private folders; the
  // refused files left neither a private folder nor a wave there.
  std::set<fs::path> beside;
  for (const auto& e : fs::directory_iterator(folder.parent_path())) beside.insert(e.path());
  const fs::path staging = folder.parent_path() / ".staging";
  // An exact set, so a folder left by the junk or packed files fails, and so does a second folder
  // for the renamed copy or the uploads.
  EXPECT_EQ(beside, (std::set<fs::path>{folder, staging}));
  EXPECT_TRUE(fs::is_empty(staging));
}

// The SoundFont road shares the upload steps: a bank made by our writer,
// uploaded, gives the regions of the path import in the same private folder.
TEST_F(GigLoadRoute, SoundFontUploadMatchesThePathImport) {
  const std::string a = sox_tone(root_ / "src", "a.wav", "-b 16 -e signed-integer", 1, 0.05);
  const fs::path bank = root_ / "Keys.sf2";
  ASSERT_TRUE(formats::sf2::write_sf2(
      bank, Json::array({Json{{"absolute_path", a}, {"pitch_keycenter", 60}, {"lokey", 0}, {"hikey", 127}}})));
  // Sent by hand because load() is tied to the GIG route and its gig_path key.
  auto r = http_request(backend_->port(), "POST", "/api/sf2/load",
                        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                        qm::to_json_text(Json{{"sf2_path", bank.string()}}, qm::JsonStyle::Http));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json by_path = Json::parse(r.body);

  // The extension has to be given: the default counts .gig files and would miss a bank left
  // behind.
  const std::size_t staged_before = staged_files(".sf2");
  const auto [status, up] = upload(read_bytes(bank), "Grand%20Piano.sf2", "/api/sf2/load-upload");
  ASSERT_EQ(status, 200) << up.dump();
  EXPECT_EQ(up["project_name"], "Grand Piano");
  EXPECT_EQ(up["layer_group_name"], "Grand Piano");
  EXPECT_EQ(up["sf2_path"], "");
  EXPECT_EQ(up["extracted_samples_dir"], by_path["extracted_samples_dir"]);
  ASSERT_EQ(up["regions"].size(), by_path["regions"].size());
  // The same wave path shows that the upload reused the path import's extraction; the root key
  // shows that the mapping agrees too.
  EXPECT_EQ(up["regions"][0]["absolute_path"], by_path["regions"][0]["absolute_path"]);
  EXPECT_EQ(up["regions"][0]["pitch_keycenter"], by_path["regions"][0]["pitch_keycenter"]);

  const auto [junk_status, junk] = upload("RIFF\x04\0\0\0sfbk", "junk.sf2", "/api/sf2/load-upload");
  EXPECT_EQ(junk_status, 400) << junk.dump();
  EXPECT_EQ(junk["detail"], "SF2 parser returned no data: not a SoundFont 2 bank (no RIFF sfbk header).");
  EXPECT_EQ(upload("", "x.sf2", "/api/sf2/load-upload").first, 400);
  EXPECT_EQ(staged_files(".sf2"), staged_before);
}

}  // namespace
}  // namespace qm::api
