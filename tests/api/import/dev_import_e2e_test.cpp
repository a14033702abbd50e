// The development-only import routes in a build without their readers:
// each answers its refusal, writes nothing, and an upload leaves neither a
// staging folder nor an allowed-root entry behind.
#include <gmock/gmock.h>

#include <fstream>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
using ::testing::HasSubstr;

// The backend receives this value as QM_INTERNAL_TOKEN and each request repeats it as its bearer
// token, so the two must stay equal.
constexpr const char* kToken = "dev-import-token";

class DevImport : public ::testing::Test {
 protected:
  // The folders must exist before the backend starts, since its environment points into them. The
  // process id in the name keeps test processes running at the same time apart, while tests within
  // one process reuse the path, hence the removal first.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_dev_import_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"data", "tmp", "work"}) fs::create_directories(root_ / d);
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"QUILLMERE_ROLAND_UPLOAD_LIMIT", "1000"},
                                           // The switches cannot open a route without the readers.
                                           {"QUILLMERE_DEV_EXZ_IMPORT", "1"},
                                           {"QUILLMERE_DEV_NSMP3_IMPORT", "1"},
                                           {"QUILLMERE_DEV_CORVANE", "1"},
                                           {"TMPDIR", (root_ / "tmp").string()}},
        free_port());
    // A fatal failure here skips the test body, but TearDown still runs and removes the folders.
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    // The backend object goes first, so that its data and temporary folders are not deleted while
    // it is still held.
    backend_.reset();
    fs::remove_all(root_);
  }
  std::pair<int, Json> post(const std::string& route, const Json& body) {
    auto r = http_request(backend_->port(), "POST", route,
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          to_json_text(body, JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }
  // Sends the bytes as the raw request body and the name in a header. Percent-decoded, that name
  // is "../../my choir!.bin", so every upload also carries parent-folder steps, a space and a
  // punctuation mark.
  std::pair<int, Json> upload(const std::string& route, const std::string& bytes) {
    auto r = http_request(backend_->port(), "POST", route,
                          {{"Authorization", std::string("Bearer ") + kToken},
                           {"Content-Type", "application/octet-stream"},
                           {"X-Filename", "..%2F..%2Fmy%20choir!.bin"}},
                          bytes);
    return {r.status, Json::parse(r.body)};
  }
  // Every file and folder under `dir`.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir));
    // Directory iteration has no specified order; sorting lets two listings be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Joins the text of each .allowed_roots.json at any depth under the data folder, so callers need
  // not know where it is kept. The result is empty when there is none.
  std::string roots_text() const {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "data"))
      if (e.path().filename() == ".allowed_roots.json") text += qm::read_file(e.path());
    return text;
  }
  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(DevImport, EachRouteAnswersItsRefusalAndWritesNothing) {
  const fs::path dir = root_ / "work";
  for (const char* name : {"exp.exz", "exp.bin", "kit.nsmp3", "a.msamp"}) std::ofstream(dir / name) << "data";
  // Taken after the four inputs are written, so the comparison at the end sees only entries that
  // the requests added, removed or renamed.
  const std::vector<std::string> before = tree(dir);
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string detail;
  };
  // For /api/roland/load the answer depends on the path: an .exz gets the bare 404 although the
  // file exists, a missing .bin gets a 404 naming its path, and an existing .bin gets as far as
  // the 501. The other routes answer the same bare 404 with an empty body, an existing file or a
  // missing one.
  const std::vector<Case> cases{
      {"/api/corvane/load", Json::object(), 404, "Not found"},
      {"/api/corvane/load", Json{{"msamp_path", (dir / "a.msamp").string()}}, 404, "Not found"},
      {"/api/roland/tones", Json{{"roland_path", (dir / "exp.exz").string()}}, 404, "Not found"},
      {"/api/nsmp3/load", Json{{"nsmp3_path", (dir / "missing.nsmp3").string()}}, 404, "Not found"},
      {"/api/roland/load", Json{{"roland_path", (dir / "exp.exz").string()}}, 404, "Not found"},
      {"/api/roland/load", Json{{"roland_path", (dir / "missing.bin").string()}}, 404,
       "Roland file not found: " + (dir / "missing.bin").string()},
      {"/api/roland/load", Json{{"roland_path", (dir / "exp.bin").string()}}, 501,
       "Failed to parse Roland expansion: This format is development-only and is not part of this build."},
  };
  for (const Case& c : cases) {
    const auto [status, reply] = post(c.route, c.body);
    EXPECT_EQ(status, c.status) << c.route << " " << c.body.dump();
    EXPECT_EQ(reply["detail"], c.detail) << c.route << " " << c.body.dump();
  }
  EXPECT_EQ(tree(dir), before);
}

// Opened by path through the project loader, a file of a closed development
// format is named with the reason it cannot be opened: not the bare 404 of
// the dedicated routes, which reads as a missing file.
TEST_F(DevImport, TheProjectLoaderNamesAClosedDevelopmentFormat) {
  const fs::path dir = root_ / "work";
  struct Case {
    const char* file;
    std::string detail;
  };
  // The upper-case extension in Tones.EXZ checks that the format is recognised whatever the case
  // of its letters.
  const std::vector<Case> cases{
      {"Tones.EXZ", "Roland EXZ expansion files cannot be opened in this build: "
                    "This format is development-only and is not part of this build."},
      {"kit.nsmp3", "NSMP3 files cannot be opened in this build: "
                    "This format is development-only and is not part of this build."},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the request names it.
    std::ofstream(dir / c.file) << "data";
    auto r = http_request(backend_->port(), "GET",
                          "/api/project/load?sfz_path=" + qm::testing::url_encode((dir / c.file).string()),
                          {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(r.status, 422) << c.file << " " << r.body;
    EXPECT_EQ(Json::parse(r.body)["detail"], c.detail) << c.file;
  }
}

TEST_F(DevImport, UploadsAreBoundedAndLeaveNothingBehind) {
  // One byte over the configured limit of 1000. The message gives that limit in megabytes, where
  // so small a value reads as 0.
  const auto [big_status, big] = upload("/api/roland/load-upload", std::string(1001, 'x'));
  EXPECT_EQ(big_status, 413);
  EXPECT_EQ(big["detail"], "Upload exceeds the 0 MB limit for a Roland expansion.");
  const auto [empty_status, empty] = upload("/api/roland/load-upload", "");
  EXPECT_EQ(empty_status, 400);
  EXPECT_EQ(empty["detail"],
            "No expansion data received \xE2\x80\x94 the file was empty or the upload was interrupted.");
  // Exactly 1000 bytes is still within the limit, so this upload passes the size check and meets
  // the reader's refusal instead of a 413.
  const auto [rd_status, rd] = upload("/api/roland/load-upload", std::string(1000, 'x'));
  EXPECT_EQ(rd_status, 501);  // a reader this build lacks
  EXPECT_THAT(rd["detail"].get<std::string>(), HasSubstr("development-only"));
  const auto [nsmp3_status, nsmp3] = upload("/api/nsmp3/load-upload", "bytes");
  EXPECT_EQ(nsmp3_status, 404);
  EXPECT_EQ(nsmp3["detail"], "Not found");
  // The same route answered 404 to five bytes, so an empty body is refused before the closed
  // format is.
  EXPECT_EQ(upload("/api/nsmp3/load-upload", "").first, 400);

  // TMPDIR points the backend here, so a staging folder left by any of the uploads above would
  // show up, and the failure message lists it.
  EXPECT_TRUE(tree(root_ / "tmp").empty()) << ::testing::PrintToString(tree(root_ / "tmp"));
  const std::string roots = roots_text();
  EXPECT_THAT(roots, ::testing::Not(HasSubstr("roland_upload_")));
  EXPECT_THAT(roots, ::testing::Not(HasSubstr("nsmp3_upload_")));
}

}  // namespace
}  // namespace qm::api
