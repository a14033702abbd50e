// The instrument UI routes through the real backend, started from a copy of
// its executable so that its program folder is a temporary one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../http/http_backend_process.hpp"
#include "../http/http_test_client.hpp"
#include "backend_http_support.hpp"
#include "common/json_text.hpp"
#include "plugins/instrument_ui_routes.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;

// One test walks the routes through three stages that must keep their order: no automation folder,
// then an empty folder, then a folder with shell scripts written by the test. The fixture places
// the backend executable directly in base, and the test looks for the automation folder under that
// same base. That way the test decides what the backend finds beside itself, and the replies
// change from refusals to successes as files appear.
class InstrumentUiHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("qm_ui_http_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "home");
    // The process is started from this path, so the copy must exist and be executable before
    // BackendProcess is built.
    exe = base / "quillmere-backend";
    fs::copy_file(QM_BACKEND_EXE, exe);
    fs::permissions(exe, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(base); }
  std::map<std::string, std::string> env() const {
    return {{"QM_DEV_NO_AUTH", "1"},
            {"QUILLMERE_USER_DATA", (base / "appdata").string()},
            {"HOME", (base / "home").string()}};
  }
  fs::path base;
  fs::path exe;
};

TEST_F(InstrumentUiHttp, RoutesAnswerForReal) {
  BackendProcess be(env(), free_port(), exe.string());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const auto port = be.port();
  const fs::path folder = automation_folder(base);

  // No scripts ship here, and no folder for the calibration either.
  Answer a = post_json(port, "/api/kontakt/copy-selected-group", Json::object());
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["detail"], "Kontakt UI automation script was not found.");
  a = post_json(port, "/api/kontakt/import-loop-ui", Json::object());
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["detail"], "Kontakt loop UI import script was not found.");
  // Only loop_start carries a window size and only crossfade carries relative positions, so the
  // saved file shows both where the size comes from and how absent values are written.
  const Json calibration = {{"loop_start", {{"x", 1}, {"y", 2}, {"win_w", 640}, {"win_h", 480}}},
                            {"loop_end", {{"x", 3}, {"y", 4}}},
                            {"crossfade", {{"x", 5}, {"y", 6}, {"relative_x", 7}, {"relative_y", 8}}}};
  a = post_json(port, "/api/kontakt/save-calibration", calibration);
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body["detail"],
            "Kontakt UI automation is not available on this platform, so there is no calibration to save.");

  const auto t0 = std::chrono::steady_clock::now();
  a = post_json(port, "/api/kontakt/capture-mouse-position", Json::object());
  // The refusal has to come straight back, without a pause for the user to place the pointer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body["detail"], "Mouse position capture is not available on this platform.");

  // From here on the folder exists, and the calibration that was just refused with 501 is saved.
  fs::create_directories(folder);
  a = post_json(port, "/api/kontakt/save-calibration", calibration);
  EXPECT_EQ(a.status, 200) << a.body;
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(a.body, (Json{{"status", "success"}, {"message", "Calibration saved successfully."}}));
  std::ifstream in(folder / CALIBRATION_FILE, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json expected = {{"loop_start", {{"x", 1}, {"y", 2}, {"relative_x", nullptr}, {"relative_y", nullptr}}},
                   {"loop_end", {{"x", 3}, {"y", 4}, {"relative_x", nullptr}, {"relative_y", nullptr}}},
                   {"crossfade", {{"x", 5}, {"y", 6}, {"relative_x", 7}, {"relative_y", 8}}},
                   {"window_size", {{"w", 640}, {"h", 480}}}};
  // Compares the text and not the parsed value, so key order and layout count too. Missing
  // relative positions are written as null, and 640 by 480 moves from loop_start to window_size.
  EXPECT_EQ(saved, to_json_text(expected, JsonStyle::File));
  // The crossfade point is missing altogether, and the other two have no coordinates.
  a = post_json(port, "/api/kontakt/save-calibration",
                Json{{"loop_start", Json::object()}, {"loop_end", Json::object()}});
  EXPECT_EQ(a.status, 422);

  // Writing the same name again replaces the script. The execute permission is needed because the
  // backend runs the file itself.
  const auto script = [&](const char* name, const std::string& body) {
    std::ofstream(folder / name, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(folder / name, fs::perms::owner_all);
  };
  // The message is the trimmed text after RESULT:, while output keeps the inner spaces and loses
  // only those at its end.
  script(COPY_SCRIPT, "echo working\necho 'RESULT:   Group copied  '\n");
  a = post_json(port, "/api/kontakt/copy-selected-group", Json{{"calibrate", true}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            (Json{{"status", "success"}, {"message", "Group copied"}, {"output", "working\nRESULT:   Group copied"}}));
  // The two streams have separate jobs: standard output must hold the JSON answer, and standard
  // error comes back as logs. Echoing the arguments there shows that a missing step_method becomes
  // arrow-right.
  script(LOOP_IMPORT_SCRIPT, "echo \"args $*\" >&2\necho '{\"success\": true, \"loops\": [1, 2]}'\n");
  a = post_json(port, "/api/kontakt/import-loop-ui", Json{{"batch", true}, {"count", 2}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.body,
      (Json{{"status", "success"}, {"loops", {1, 2}}, {"logs", "args --batch --count 2 --step-method arrow-right"}}));
  // A value that starts with a dash could be read by the script as an option, so it is refused.
  a = post_json(port, "/api/kontakt/import-loop-ui", Json{{"batch", true}, {"step_method", "-rf"}});
  EXPECT_EQ(a.status, 422) << a.body;
}

}  // namespace
}  // namespace qm::plugins
