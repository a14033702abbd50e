// Showing an exported item in the file manager: which paths are admitted,
// the fall-back to the folder of a deleted file, the argument each platform's
// command gets, and the real xdg-open run (found through PATH, its exit
// status, its time limit, the environment it sees).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../app/storage/storage_support.hpp"
#include "../../common/fake_display.hpp"
#include "api/desktop/open_folder_route.hpp"
#include "http/http_core.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::StorageEnv;
using test::write_bytes;

// Records every call; fails them all with `failure` when set.
class RecordingManager final : public FileManager {
 public:
  std::vector<std::pair<std::string, std::string>> calls;
  std::string failure;
  void reveal(const std::string& p) override { record("reveal", p); }
  void select_file(const std::string& p) override { record("select_file", p); }
  void start_file(const std::string& p) override { record("start_file", p); }
  void open_folder(const std::string& p) override { record("open_folder", p); }

 private:
  void record(const char* what, const std::string& p) {
    calls.emplace_back(what, p);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
};

class OpenFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.work() / "exports";
    fs::create_directories(root_ / "Kit");
    file_ = root_ / "Kit" / "kit.sfz";
    write_bytes(file_, "x");
    sandbox_.roots().register_root(root_.string());
  }

  // A desktop session the opener could show the folder in.
  test::FakeDisplay x_server_;
  StorageEnv display_{"DISPLAY", x_server_.display()};

  // The status and detail of a refused request.
  std::pair<int, std::string> refusal(const std::string& path, std::string_view platform = "linux") {
    try {
      open_project_folder(Json{{"path", path}}, manager_, platform);
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail().get<std::string>()};
    }
    ADD_FAILURE() << "accepted " << path;
    return {0, ""};
  }

  test::StorageSandbox sandbox_;
  RecordingManager manager_;
  fs::path root_;
  fs::path file_;
};

TEST_F(OpenFolderTest, EachPlatformGetsItsOwnCommandAndArgument) {
  const std::string folder = (root_ / "Kit").string();
  // A redundant separator and an up-level step: the real path folds them.
  const std::string messy = root_.string() + "//Kit/../Kit/kit.sfz";
  struct Case {
    std::string platform, path, call, argument;
  } cases[] = {
      {"darwin", messy, "reveal", file_.string()}, {"windows", messy, "select_file", file_.string()},
      {"windows", folder, "start_file", folder},   {"linux", messy, "open_folder", folder},
      {"linux", folder, "open_folder", folder},    {"freebsd", file_.string(), "open_folder", folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.path);
    manager_.calls.clear();
    const Json reply = open_project_folder(Json{{"path", c.path}}, manager_, c.platform);
    ASSERT_EQ(manager_.calls.size(), 1u);
    EXPECT_EQ(manager_.calls[0].first, c.call);
    EXPECT_EQ(manager_.calls[0].second, c.argument);
    EXPECT_EQ(reply, (Json{{"status", "success"}, {"message", "Opened: " + c.argument}}));
  }
}

TEST_F(OpenFolderTest, DeletedFileFallsBackToItsFolder) {
  fs::remove(file_);
  const Json reply = open_project_folder(Json{{"path", file_.string()}}, manager_, "linux");
  ASSERT_EQ(manager_.calls.size(), 1u);
  EXPECT_EQ(manager_.calls[0].second, (root_ / "Kit").string());
  EXPECT_EQ(reply["message"], "Opened: " + (root_ / "Kit").string());

  // macOS reveals the folder itself once the file is gone.
  manager_.calls.clear();
  open_project_folder(Json{{"path", file_.string()}}, manager_, "darwin");
  EXPECT_EQ(manager_.calls.at(0), std::make_pair(std::string("reveal"), (root_ / "Kit").string()));
}

TEST_F(OpenFolderTest, RefusalsRunNoCommand) {
  const fs::path outside = sandbox_.work() / "elsewhere";
  fs::create_directories(outside);
  write_bytes(outside / "secret.txt", "s");
  fs::create_symlink(outside / "secret.txt", root_ / "link.txt");
  fs::create_symlink(outside, root_ / "linked-folder");

  const std::string gone = (root_ / "Gone" / "kit.sfz").string();
  struct Case {
    std::string path;
    int status;
    std::string detail;
  } cases[] = {
      {"", 400, "Path parameter is empty."},
      {(outside / "secret.txt").string(), 400, "Path is outside allowed directories."},
      // A link inside a root whose target lies outside: refused although the target exists.
      {(root_ / "link.txt").string(), 400, "Path is outside allowed directories."},
      {(root_ / "linked-folder").string(), 400, "Path is outside allowed directories."},
      {root_.string() + "/../elsewhere", 400, "Path is outside allowed directories."},
      {gone, 404, "Path not found: " + gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal(c.path), std::make_pair(c.status, c.detail));
  }
  EXPECT_TRUE(manager_.calls.empty());
  EXPECT_EQ(read_bytes(outside / "secret.txt"), "s");
}

TEST_F(OpenFolderTest, MissingRootWhoseParentIsOutsideIsRefusedAtResolution) {
  // The requested path is itself a root that is gone; its parent exists but
  // lies outside every root.
  const fs::path lone = sandbox_.work() / "parent" / "lone";
  fs::create_directories(lone);
  sandbox_.roots().register_root(lone.string());
  fs::remove(lone);
  EXPECT_EQ(refusal(lone.string()), std::make_pair(400, std::string("Path is outside allowed directories.")));
  EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(OpenFolderTest, CommandFailureAnswers500WithItsText) {
  manager_.failure = "xdg-open exited with status 3";
  EXPECT_EQ(refusal(file_.string()), std::make_pair(500, manager_.failure));
  // The stand-in's other commands say they are not available here.
  auto real = make_xdg_file_manager();
  const auto [status, detail] = [&] {
    try {
      open_project_folder(Json{{"path", file_.string()}}, *real, "darwin");
    } catch (const http::HttpError& e) {
      return std::make_pair(e.status(), e.detail().get<std::string>());
    }
    return std::make_pair(0, std::string());
  }();
  EXPECT_EQ(status, 500);
  EXPECT_NE(detail.find("not available on this platform"), std::string::npos) << detail;
}

// Without a desktop session there is nothing to open the folder in: 503 in
// the words the pickers use, at once, and the opener is never started (it
// would fall back to a text browser or wait on the backend's terminal).
TEST_F(OpenFolderTest, NoDesktopSessionAnswers503WithoutStartingTheOpener) {
  StorageEnv no_display("DISPLAY", std::nullopt);
  StorageEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(refusal(file_.string()), std::make_pair(503, std::string("No desktop session to open the folder in")));
  // A session that has ended leaves its variables behind: a display or a
  // compositor nobody answers on is no session either.
  {
    StorageEnv stale("DISPLAY", x_server_.stale());
    EXPECT_EQ(refusal(file_.string()).first, 503);
  }
  {
    StorageEnv runtime_dir("XDG_RUNTIME_DIR", sandbox_.work().string());
    StorageEnv stale("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(refusal(file_.string()).first, 503);
  }
  EXPECT_TRUE(manager_.calls.empty());
  // With a session, a failed opener is ours to report.
  manager_.failure = "xdg-open exited with status 3";
  StorageEnv live("DISPLAY", x_server_.display());
  EXPECT_EQ(refusal(file_.string()), std::make_pair(500, manager_.failure));
  EXPECT_EQ(manager_.calls.size(), 1u);
}

// The real opener, with a stand-in xdg-open first on PATH.
class XdgOpenTest : public OpenFolderTest {
 protected:
  void SetUp() override {
    OpenFolderTest::SetUp();
    bin_ = sandbox_.work() / "bin";
    fs::create_directories(bin_);
    record_ = sandbox_.work() / "record.txt";
    const char* old = std::getenv("PATH");
    path_env_ = std::make_unique<StorageEnv>("PATH", bin_.string() + ":" + (old ? old : "/usr/bin:/bin"));
    token_env_ = std::make_unique<StorageEnv>("QM_INTERNAL_TOKEN", "s3cret-token");
  }

  void opener(const std::string& body) {
    const fs::path script = bin_ / "xdg-open";
    write_bytes(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }

  std::pair<int, std::string> run_real(std::chrono::milliseconds limit) {
    auto real = make_xdg_file_manager(limit);
    try {
      const Json reply = open_project_folder(Json{{"path", file_.string()}}, *real, "linux");
      return {200, reply["message"].get<std::string>()};
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail().get<std::string>()};
    }
  }

  fs::path bin_, record_;
  std::unique_ptr<StorageEnv> path_env_, token_env_;
};

TEST_F(XdgOpenTest, RunsTheOpenerOnTheFolderWithoutTheToken) {
  // A folder name a shell would act on: it must arrive as one argument.
  const fs::path odd = root_ / "a b;$(touch pwned)";
  fs::create_directories(odd);
  write_bytes(odd / "s.wav", "x");
  file_ = odd / "s.wav";
  opener("printf '%s|%s|%s\\n' \"$#\" \"$1\" \"${QM_INTERNAL_TOKEN:-none}\" > '" + record_.string() + "'");
  EXPECT_EQ(run_real(std::chrono::seconds(30)), std::make_pair(200, "Opened: " + odd.string()));
  EXPECT_EQ(read_bytes(record_), "1|" + odd.string() + "|none\n");
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(XdgOpenTest, FailuresOfTheOpener) {
  opener("exit 3");
  EXPECT_EQ(run_real(std::chrono::seconds(30)), std::make_pair(500, std::string("xdg-open exited with status 3")));

  // Overrunning: the opener and the helper it started are killed and reaped.
  const fs::path pid_file = sandbox_.work() / "helper.pid";
  opener("sleep 30 & echo $! > '" + pid_file.string() + "'\nsleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_real(std::chrono::milliseconds(300)),
            std::make_pair(500, std::string("xdg-open did not finish within 0.3 s")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string helper = read_bytes(pid_file);
  ASSERT_FALSE(helper.empty());
  // The helper was in the opener's group: it is gone (or a zombie of init).
  bool alive = false;
  for (int i = 0; i < 100; ++i) {
    std::string state = read_bytes("/proc/" + std::to_string(std::stoi(helper)) + "/stat");
    alive = !state.empty() && state.find(") Z") == std::string::npos;
    if (!alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive);

  // No opener on PATH at all.
  fs::remove(bin_ / "xdg-open");
  StorageEnv bare("PATH", bin_.string());
  const auto [status, detail] = run_real(std::chrono::seconds(30));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(detail, "xdg-open is not installed, so folders cannot be shown; install the xdg-utils package.");
}

// The real opener on a headless machine: the stand-in xdg-open would record
// that it ran and then hang; the answer is immediate and it never ran.
TEST_F(XdgOpenTest, NoDesktopSessionNeverRunsTheRealOpener) {
  opener("echo ran > '" + record_.string() + "'\nsleep 30");
  StorageEnv no_display("DISPLAY", std::nullopt);
  StorageEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_real(std::chrono::seconds(30)),
            std::make_pair(503, std::string("No desktop session to open the folder in")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace qm::api
