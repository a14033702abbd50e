// Showing an exported item and the development-only Corvane export, through
// the real backend program: the opener found on PATH is a recording script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../../common/fake_display.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "open-folder-e2e-token";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OpenFolderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_open_folder_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* dir : {"allowed/Kit", "outside", "data", "bin"}) fs::create_directories(root_ / dir);
    root_ = fs::canonical(root_);
    qm::testing::write_allowed_roots(root_ / "data", root_ / "allowed");
    record_ = root_ / "opened.txt";
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }
  // The xdg-open the backend finds first on its PATH.
  void opener(const std::string& body) {
    const fs::path script = root_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  void start(std::map<std::string, std::string> env = {}) {
    env["QM_INTERNAL_TOKEN"] = kToken;
    env["QUILLMERE_USER_DATA"] = (root_ / "data").string();
    // A desktop session to open folders in, unless the test takes it away.
    if (!env.count("DISPLAY")) env["DISPLAY"] = x_server_.display();
    const char* path = std::getenv("PATH");
    if (!env.count("PATH")) env["PATH"] = (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    backend_ = std::make_unique<BackendProcess>(env, free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  std::pair<int, Json> post(const std::string& target, const Json& body) {
    auto r = http_request(backend_->port(), "POST", target,
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, r.body.empty() ? Json() : Json::parse(r.body)};
  }
  std::pair<int, Json> open(const fs::path& path) {
    return post("/api/project/open-folder", {{"path", path.string()}});
  }

  fs::path root_, record_;
  qm::test::FakeDisplay x_server_;
  std::unique_ptr<BackendProcess> backend_;
};

// A DISPLAY left behind by a session that has ended (no server behind it):
// the answer is the one without a desktop, and the opener never runs (it
// would fail on the display and answer 500).
TEST_F(OpenFolderE2E, AStaleDisplayAnswers503WithoutRunningTheOpener) {
  opener("echo ran >> '" + record_.string() + "'\nexit 3");
  start({{"DISPLAY", x_server_.stale()}, {"WAYLAND_DISPLAY", ""}});
  auto [status, reply] = open(root_ / "allowed" / "Kit");
  EXPECT_EQ(status, 503) << reply;
  EXPECT_EQ(reply["detail"], "No desktop session to open the folder in");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenFolderE2E, OpensFoldersThroughTheOpenerOnPathAndRefusesTheRest) {
  opener("printf '%s|%s\\n' \"$#\" \"$1\" >> '" + record_.string() + "'");
  start();
  const fs::path kit = root_ / "allowed" / "Kit";
  std::ofstream(kit / "kit.sfz") << "<region>";

  auto [status, reply] = open(kit / "kit.sfz");
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply, (Json{{"status", "success"}, {"message", "Opened: " + kit.string()}}));
  // A file exported earlier and deleted since: its folder is shown.
  std::tie(status, reply) = open(kit / "gone.wav");
  EXPECT_EQ(status, 200) << reply;
  EXPECT_EQ(slurp(record_), "1|" + kit.string() + "\n1|" + kit.string() + "\n");

  // A link inside the root that points outside it, and a path whose folder is gone.
  fs::create_directory_symlink(root_ / "outside", kit / "escape");
  std::tie(status, reply) = open(kit / "escape");
  EXPECT_EQ(status, 400) << reply;
  EXPECT_EQ(reply["detail"], "Path is outside allowed directories.");
  const fs::path lost = root_ / "allowed" / "Lost" / "kit.sfz";
  std::tie(status, reply) = open(lost);
  EXPECT_EQ(status, 404) << reply;
  EXPECT_EQ(reply["detail"], "Path not found: " + lost.string());
  EXPECT_EQ(slurp(record_).size(), 2 * (kit.string().size() + 3)) << "refusals start no opener";

  opener("exit 3");
  std::tie(status, reply) = open(kit);
  EXPECT_EQ(status, 500) << reply;
  EXPECT_EQ(reply["detail"], "xdg-open exited with status 3");
}

TEST_F(OpenFolderE2E, WithoutAnOpenerTheReplySaysWhatToInstall) {
  // A PATH that holds no xdg-open at all.
  start({{"PATH", (root_ / "bin").string()}});
  auto [status, reply] = open(root_ / "allowed" / "Kit");
  EXPECT_EQ(status, 503) << reply;
  EXPECT_EQ(reply["detail"], "xdg-open is not installed, so folders cannot be shown; install the xdg-utils package.");
}

TEST_F(OpenFolderE2E, TheFolderAnExportJustWroteCanBeShown) {
  opener("printf '%s\\n' \"$1\" >> '" + record_.string() + "'");
  start();
  const fs::path out = root_ / "outside" / "Export";
  auto [export_status, exported] = post("/api/project/export", {{"project_name", "Kit"},
                                                                {"output_dir", out.string()},
                                                                {"regions", Json::array()},
                                                                {"format", "sfz"},
                                                                {"bit_depth", "24"}});
  ASSERT_EQ(export_status, 200) << exported;
  ASSERT_TRUE(fs::is_directory(out));
  auto [status, reply] = open(out);
  EXPECT_EQ(status, 200) << reply;
  EXPECT_EQ(slurp(record_), out.string() + "\n");
  // Its neighbours stay outside.
  std::tie(status, reply) = open(root_ / "outside");
  EXPECT_EQ(status, 400) << reply;
}

TEST_F(OpenFolderE2E, TheProductHasNoCorvaneRouteWhateverTheVariableSays) {
  for (const char* value : {"1", "0"}) {
    SCOPED_TRACE(value);
    start({{"QUILLMERE_DEV_CORVANE", value}});
    auto [status, reply] = post("/api/project/export-corvane", {{"regions", Json::array()}});
    EXPECT_EQ(status, 404) << reply;
    EXPECT_EQ(reply["detail"], "Not found");
    backend_.reset();
  }
}

}  // namespace
}  // namespace qm::api
