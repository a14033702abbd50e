// The instrument UI automation and calibration routes: the handlers against
// stand-in scripts in a temporary base folder and a fake screen, and the
// real backend started from a copy of its executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "plugins/instrument_ui_routes.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The tests call the route handlers directly, with settings that point at a temporary base folder,
// and write small shell scripts where the handlers look for the automation ones. A handler's reply
// is compared as JSON, and its refusals are caught by http_failure as a status and detail. The
// scripts' exit codes, output streams and running times stand for the automation's outcomes, while
// FakeScreen supplies window and pointer answers. Each test gets its own base folder and settings,
// so it can shorten a time limit or swap the screen without affecting the others.
std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces an earlier script of the same name, which lets a test run one handler against many
// bodies.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Status and detail of the HttpError that `fn` throws.
template <typename Fn>
std::pair<int, Json> http_failure(Fn&& fn) {
  try {
    // Only HttpError is turned into a result. Other exceptions pass through, so an OSError or
    // RuntimeError is not mistaken for a refusal.
    fn();
  } catch (const http::HttpError& e) {
    return {e.status(), e.detail()};
  }
  // Status 0 means that nothing was thrown. It equals none of the statuses the tests expect, so a
  // call that wrongly succeeds fails the comparison.
  return {0, nullptr};
}

// Signal 0 sends nothing and only asks whether the process exists. ESRCH means it is gone; another
// error, such as a lack of permission, means it is still there.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  // A killed process that its parent has not yet collected still answers signal 0, so the state is
  // read as the third field: "123 (sleep) Z" counts as ended. Splitting at spaces works because
  // the names of the processes tested here contain none.
  stat >> pid_text >> comm >> state;
  return state == "Z";
}

class InstrumentUi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart, whether they run in one process
    // or side by side.
    base = fs::temp_directory_path() / ("qm_ui_auto_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(automation_folder(base));
    settings.base_dir = base;
    // Long enough for a slow machine to finish the short scripts. The time-out test sets its own,
    // much shorter limits.
    settings.copy_limit = milliseconds(10000);
    settings.loop_limit_floor = milliseconds(10000);
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path copy_script() const { return automation_folder(base) / COPY_SCRIPT; }
  fs::path loop_script() const { return automation_folder(base) / LOOP_IMPORT_SCRIPT; }

  fs::path base;
  InstrumentUiSettings settings;
};

// Prints its arguments (and its working folder) as the loop import's JSON.
const char* const ECHO_LOOP_SCRIPT = R"(printf '{"success": true, "loops": ['
sep=''
for a in "$@"; do printf '%s"%s"' "$sep" "$a"; sep=', '; done
printf '], "cwd": "%s"}\n' "$PWD"
)";

TEST_F(InstrumentUi, CopyScriptRepliesAndOptions) {
  // No script has been written yet, so the lookup itself fails.
  EXPECT_EQ(http_failure([&] { copy_selected_kontakt_group(Json::object(), settings); }),
            (std::pair<int, Json>{404, "Kontakt UI automation script was not found."}));

  // Three lines mention RESULT:, and the first one supplies the message, trimmed to "Group
  // copied". The output keeps the blank line and inner spaces and drops only the final newline.
  write_script(copy_script(), "echo 'step 1: selecting group'\necho\necho 'RESULT:   Group copied  '\n"
                              "echo ' RESULT: later'\necho 'RESULT: also later'\n");
  Json reply = copy_selected_kontakt_group(Json::object(), settings);
  EXPECT_EQ(reply, (Json{{"status", "success"},
                         {"message", "Group copied"},
                         {"output", "step 1: selecting group\n\nRESULT:   Group copied  \n RESULT: later\n"
                                    "RESULT: also later"}}));

  // Output without a RESULT: line still counts as success, but the reply then carries a fixed
  // message.
  write_script(copy_script(), "echo '  done'\n");
  EXPECT_EQ(copy_selected_kontakt_group(Json::object(), settings)["message"],
            "Copy/Paste automation completed. Please play one note to confirm isolated instrument.");

  struct Case {
    Json payload;
    std::string args;
  };
  // The script reports its own arguments and working folder as the message. With calibrate set it
  // reads "[--calibrate] in" followed by the base folder, and the brackets make an empty argument
  // list visible. A null option counts as not set.
  write_script(copy_script(), "echo \"RESULT: [$*] in $PWD\"\n");
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {{{"calibrate", true}}, "--calibrate"},
      {{{"test_permission", true}}, "--test-permission"},
      {{{"calibrate", true}, {"test_permission", true}}, "--calibrate --test-permission"},
      {{{"calibrate", nullptr}, {"test_permission", false}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(copy_selected_kontakt_group(c.payload, settings)["message"], "[" + c.args + "] in " + base.string())
        << c.payload;
}

TEST_F(InstrumentUi, CopyScriptFailures) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // The detail is chosen in order: trimmed standard error, then standard output, then a fixed
  // text. The second row prints to both streams, and the error stream wins. The exit codes 1, 3
  // and 2 all give 400.
  const std::vector<Case> cases = {
      {"echo 'only on stdout'\nexit 1\n", "only on stdout"},
      {"echo out\necho '  Accessibility denied ' >&2\nexit 3\n", "Accessibility denied"},
      {"exit 2\n", "Kontakt copy/paste automation failed."},
  };
  for (const auto& c : cases) {
    write_script(copy_script(), c.body);
    EXPECT_EQ(http_failure([&] { copy_selected_kontakt_group(Json::object(), settings); }),
              (std::pair<int, Json>{400, c.detail}))
        << c.body;
  }
  // Not executable: it cannot be started at all.
  fs::permissions(copy_script(), fs::perms::owner_read | fs::perms::owner_write);
  // A script that cannot start raises OSError, not the HttpError that a failing script gives.
  EXPECT_THROW(copy_selected_kontakt_group(Json::object(), settings), OSError);
}

TEST_F(InstrumentUi, ATimeOutEndsTheScriptAndItsHelpers) {
  // The script writes its helper's process id first and its own second, and the test reads them
  // back in that order. Both then sleep for 30 seconds, so neither ends by itself within the test.
  const fs::path pids = base / "pids";
  write_script(copy_script(),
               "sleep 30 &\necho $! > '" + pids.string() + "'\necho $$ >> '" + pids.string() + "'\nsleep 30\n");
  settings.copy_limit = milliseconds(500);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_failure([&] { copy_selected_kontakt_group(Json::object(), settings); }),
            (std::pair<int, Json>{504, "Kontakt copy/paste automation timed out."}));
  // Well below the 30 second sleeps, so the handler cannot have waited for the script or its
  // helper to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::ifstream in(pids);
  // Starting from zero makes a missing id visible. The checks below must stop the test then,
  // because kill with process id 0 addresses the test's own process group.
  pid_t helper = 0, script = 0;
  in >> helper >> script;
  ASSERT_GT(helper, 0);
  ASSERT_GT(script, 0);
  // A killed process may take a moment to disappear, so its end is polled for up to five seconds
  // and not checked just once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(process_ended(helper) && process_ended(script)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(process_ended(helper));
  EXPECT_TRUE(process_ended(script));

  write_script(loop_script(), "sleep 30\n");
  // The payload asks for no batch, so the floor of 300 ms decides here, not the 10 ms per loop.
  settings.loop_limit_floor = milliseconds(300);
  settings.loop_limit_per_loop = milliseconds(10);
  EXPECT_EQ(http_failure([&] { import_kontakt_loop_ui(Json::object(), settings); }),
            (std::pair<int, Json>{504, "Kontakt loop UI import timed out."}));
}

TEST_F(InstrumentUi, LoopImportOptionsAndTimeLimits) {
  EXPECT_EQ(http_failure([&] { import_kontakt_loop_ui(Json::object(), settings); }),
            (std::pair<int, Json>{404, "Kontakt loop UI import script was not found."}));
  write_script(loop_script(), ECHO_LOOP_SCRIPT);
  struct Case {
    Json payload;
    std::vector<std::string> args;
  };
  // Without batch, count and step_method add no arguments. With it, a null count becomes 1 but an
  // explicit 0 stays 0, while a null or empty step_method becomes arrow-right.
  const std::vector<Case> cases = {
      {Json::object(), {}},
      {{{"test_permission", true}}, {"--test-permission"}},
      {{{"count", 20}, {"step_method", "arrow-down"}}, {}},
      {{{"batch", true}, {"count", 20}, {"step_method", nullptr}},
       {"--batch", "--count", "20", "--step-method", "arrow-right"}},
      {{{"batch", true}, {"count", nullptr}}, {"--batch", "--count", "1", "--step-method", "arrow-right"}},
      {{{"batch", true}, {"count", 0}, {"step_method", ""}},
       {"--batch", "--count", "0", "--step-method", "arrow-right"}},
      {{{"test_permission", true}, {"batch", true}, {"count", 3}, {"step_method", "tab-2"}},
       {"--test-permission", "--batch", "--count", "3", "--step-method", "tab-2"}},
  };
  for (const auto& c : cases) {
    const Json reply = import_kontakt_loop_ui(c.payload, settings);
    ASSERT_EQ(reply["status"], "success") << c.payload;
    // Only a batch reply carries the loops list, where the script has put its arguments, so args
    // is compared for those rows.
    if (truthy(find_key(c.payload, "batch"))) {
      EXPECT_EQ(reply["loops"], Json(c.args)) << c.payload;
    } else {
      // A single run answers the loop fields, which the echo leaves out.
      EXPECT_EQ(reply, (Json{{"status", "success"},
                             {"loopStart", nullptr},
                             {"loopEnd", nullptr},
                             {"crossfade", nullptr},
                             {"logs", ""}}));
    }
  }

  // Default settings, not the fixture's, because the limits below come from the default floor and
  // time per loop.
  InstrumentUiSettings real;
  // The limit is the larger of 30 seconds and 3 seconds per loop. Ten loops need exactly 30,
  // eleven raise it to 33 and twenty to 60; a null count gets the floor.
  const std::vector<std::pair<Json, int>> limits = {{nullptr, 30}, {0, 30}, {1, 30}, {10, 30}, {11, 33}, {20, 60}};
  for (const auto& [count, seconds] : limits)
    EXPECT_EQ(loop_import_time_limit(count, real), std::chrono::seconds(seconds)) << count;
}

TEST_F(InstrumentUi, LoopImportRefusesCountsAndStepMethodsThatCouldMisleadTheScript) {
  // The script exists and would succeed, so a 400 can only come from the check on the payload.
  write_script(loop_script(), ECHO_LOOP_SCRIPT);
  const std::string count_detail = "count must be between 0 and 500.";
  const std::string step_detail = "step_method must be a short lower-case word such as arrow-right.";
  // The first two rows have no batch, so a bad count is refused even where it would not be passed
  // on. The last row is one character over the longest step_method allowed.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"count", 501}}, count_detail},
      {{{"count", -1}}, count_detail},
      {{{"batch", true}, {"count", 1000000}}, count_detail},
      {{{"batch", true}, {"step_method", "--count"}}, step_detail},
      {{{"batch", true}, {"step_method", "Arrow-Right"}}, step_detail},
      {{{"batch", true}, {"step_method", "arrow right"}}, step_detail},
      {{{"batch", true}, {"step_method", std::string(33, 'a')}}, step_detail},
  };
  for (const auto& [payload, detail] : cases)
    EXPECT_EQ(http_failure([&] { import_kontakt_loop_ui(payload, settings); }), (std::pair<int, Json>{400, detail}))
        << payload;
  // Both upper limits are still accepted: 500 loops and 32 letters. Index 4 is the step method,
  // after --batch, --count, 500 and --step-method.
  EXPECT_EQ(import_kontakt_loop_ui({{"batch", true}, {"count", 500}, {"step_method", std::string(32, 'a')}},
                                   settings)["loops"][4],
            std::string(32, 'a'));
}

TEST_F(InstrumentUi, LoopImportAnswers) {
  write_script(loop_script(),
               "echo 'reading loop 1' >&2\necho 'reading loop 2' >&2\n"
               "echo '{\"success\": true, \"loops\": [{\"loopStart\": 10, \"loopEnd\": 90, \"crossfade\": 5}]}'\n");
  ::testing::internal::CaptureStdout();
  const Json batch = import_kontakt_loop_ui({{"batch", true}, {"count", 1}}, settings);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(batch, (Json{{"status", "success"},
                         {"loops", Json::array({{{"loopStart", 10}, {"loopEnd", 90}, {"crossfade", 5}}})},
                         {"logs", "reading loop 1\nreading loop 2"}}));
  // The script's error lines are both returned as logs and printed to the test process's standard
  // output, where each line ends with a newline.
  EXPECT_EQ(printed, "reading loop 1\nreading loop 2\n");

  // A success of 1 is as good as true, and a loop field that the script leaves out is answered as
  // null.
  write_script(loop_script(), "echo '{\"success\": 1, \"loopStart\": 100, \"loopEnd\": 2000}'\n");
  EXPECT_EQ(import_kontakt_loop_ui(Json::object(), settings),
            (Json{{"status", "success"}, {"loopStart", 100}, {"loopEnd", 2000}, {"crossfade", nullptr}, {"logs", ""}}));

  struct Case {
    std::string body;
    Json detail;
  };
  // Output that is not JSON is explained by standard error, or failing that by the output itself.
  // For a reported failure, the script's own error text comes first, and an empty one is passed
  // over. A non-zero exit fails the import even when the JSON says success, as the row with exit 4
  // shows.
  const std::vector<Case> cases = {
      {"echo 'not json'\necho 'window missing' >&2\n", "window missing"},
      {"echo 'not json'\n", "not json"},
      {"echo '{\"success\": false, \"error\": \"No loop selected\"}'\necho noise >&2\n", "No loop selected"},
      {"echo '{\"success\": false}'\necho '  noise ' >&2\n", "noise"},
      {"echo '{\"success\": null, \"error\": \"\"}'\n", "{\"success\": null, \"error\": \"\"}"},
      {"echo '{\"success\": true, \"loopStart\": 1}'\nexit 4\n", "{\"success\": true, \"loopStart\": 1}"},
      {"exit 1\n", "Kontakt loop UI import failed."},
  };
  for (const auto& c : cases) {
    write_script(loop_script(), c.body);
    EXPECT_EQ(http_failure([&] { import_kontakt_loop_ui(Json::object(), settings); }),
              (std::pair<int, Json>{400, c.detail}))
        << c.body;
  }
  // Valid JSON that is not an object is no normal script failure, so it raises RuntimeError and
  // not a 400.
  write_script(loop_script(), "echo '[1, 2]'\n");
  EXPECT_THROW(import_kontakt_loop_ui(Json::object(), settings), RuntimeError);
}

// A screen whose answers the test sets.
class FakeScreen : public macos::ScreenQuery {
 public:
  bool available() const override { return true; }
  macos::ToolAnswer window_query(std::string_view name, std::chrono::milliseconds) override {
    // Recorded before the answer is chosen, so the name is known even when the query times out.
    asked_for = std::string(name);
    // An empty optional plays the part of a query that runs out of time; the mouse query works the
    // same way.
    if (!window) throw TimeoutError("window query timed out");
    return *window;
  }
  macos::ToolAnswer mouse_query(std::chrono::milliseconds) override {
    if (!mouse) throw TimeoutError("mouse query timed out");
    return *mouse;
  }
  std::optional<macos::ToolAnswer> window;
  std::optional<macos::ToolAnswer> mouse;
  std::string asked_for;
};

TEST_F(InstrumentUi, CaptureReportsThePointerRelativeToTheWindow) {
  auto screen = std::make_shared<FakeScreen>();
  settings.screen = screen;
  // Removes the pause before the pointer is read, which a fake screen does not need.
  settings.capture_wait = milliseconds(0);
  const double height = 1080;
  screen->window = macos::ToolAnswer{0, " 100, 50, 800, 600\n", ""};
  // The vertical position is given from the bottom edge and turned round: 1080 - 990 = 90, while
  // 130.4 becomes 130. With the window's corner at 100, 50 the relative position is 30, 40. The
  // spaces and newline around the window text must not matter.
  screen->mouse = macos::ToolAnswer{0, macos::mouse_query_output({130.4, height - 90.0, height}) + "\n", ""};
  EXPECT_EQ(capture_mouse_position(settings),
            (Json{{"x", 130}, {"y", 90}, {"relative_x", 30}, {"relative_y", 40}, {"win_w", 800}, {"win_h", 600}}));
  EXPECT_EQ(screen->asked_for, "Kontakt");

  // The window query never fails the capture.
  const Json no_window = {{"x", 10},          {"y", 20},         {"relative_x", nullptr}, {"relative_y", nullptr},
                          {"win_w", nullptr}, {"win_h", nullptr}};
  // A third number is ignored, so the pointer is at 10, 20.
  screen->mouse = macos::ToolAnswer{0, "10,20,30", ""};
  // The four cases are a time-out, a failed query, three numbers in place of four, and text that
  // is not numeric. Each leaves the window fields null and still reports the pointer.
  for (const std::optional<macos::ToolAnswer>& window :
       {std::optional<macos::ToolAnswer>{}, std::optional<macos::ToolAnswer>{{1, "", "Kontakt is not running."}},
        std::optional<macos::ToolAnswer>{{0, "100,50,800", ""}},
        std::optional<macos::ToolAnswer>{{0, "a,b,c,d", ""}}}) {
    screen->window = window;
    EXPECT_EQ(capture_mouse_position(settings), no_window);
  }

  struct Case {
    std::optional<macos::ToolAnswer> mouse;
    int status;
    std::string detail;
  };
  // The pointer query, unlike the window query, can fail the capture. A failed tool or a single
  // number gives 400, with the tool's error text passed on untrimmed. A fraction or a time-out
  // gives 500.
  const std::vector<Case> cases = {
      {macos::ToolAnswer{0, "  42  ", ""}, 400, "Invalid coordinates format returned"},
      {macos::ToolAnswer{1, "", "not permitted\n"}, 400, "not permitted\n"},
      {macos::ToolAnswer{1, "", ""}, 400, "Failed to get mouse position"},
      {macos::ToolAnswer{0, "1.5,2", ""}, 500, "invalid literal for int() with base 10: '1.5'"},
      {std::nullopt, 500, "mouse query timed out"},
  };
  for (const auto& c : cases) {
    screen->mouse = c.mouse;
    EXPECT_EQ(http_failure([&] { capture_mouse_position(settings); }), (std::pair<int, Json>{c.status, c.detail}));
  }
  // The vertical value is 200 - 100.5 = 99.5, which goes to 100, while 10.5 goes down to 10.
  EXPECT_EQ(macos::mouse_query_output({10.5, 100.5, 200.0}), "10,100");  // halves to even
}

TEST_F(InstrumentUi, CaptureAnswersAtOnceWhereNoWindowServerExists) {
  // Uses the platform's own screen query and leaves capture_wait at its default. The short bound
  // below therefore shows that availability is checked before any waiting.
  settings.screen = macos::screen_query();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_failure([&] { capture_mouse_position(settings); }),
            (std::pair<int, Json>{501, "Mouse position capture is not available on this platform."}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(500));
}

TEST_F(InstrumentUi, SavesTheCalibrationFile) {
  const fs::path file = automation_folder(base) / CALIBRATION_FILE;
  // Width and height are each taken from the first point with a non-zero value, in the order
  // loop_start, loop_end, crossfade. The width skips 0 and takes 800 before 640. The height finds
  // only a 0 and ends as null, because crossfade has none. The extra key is dropped.
  const Json payload = {{"loop_start",
                         {{"x", 1}, {"y", 2}, {"relative_x", 3}, {"relative_y", 4}, {"win_w", 0}, {"extra", 9}}},
                        {"loop_end", {{"x", 5}, {"y", 6}, {"relative_y", 8}, {"win_w", 800}, {"win_h", 0}}},
                        {"crossfade", {{"x", 9}, {"y", 10}, {"relative_x", 11}, {"relative_y", 12}, {"win_w", 640}}}};
  EXPECT_EQ(save_kontakt_calibration(payload, settings),
            (Json{{"status", "success"}, {"message", "Calibration saved successfully."}}));
  EXPECT_EQ(read_file_text(file), R"({
  "loop_start": {
    "x": 1,
    "y": 2,
    "relative_x": 3,
    "relative_y": 4
  },
  "loop_end": {
    "x": 5,
    "y": 6,
    "relative_x": null,
    "relative_y": 8
  },
  "crossfade": {
    "x": 9,
    "y": 10,
    "relative_x": 11,
    "relative_y": 12
  },
  "window_size": {
    "w": 800,
    "h": null
  }
})");

  struct Case {
    Json a, b, c;
    Json w;
  };
  // When no point has a usable width, the value from crossfade is kept as it is: 0 stays 0, a
  // missing one becomes null and false stays false. In the third row 1024 wins because loop_start
  // comes before loop_end.
  const std::vector<Case> sizes = {
      {{{"win_w", 0}}, {{"win_w", 0}}, {{"win_w", 0}}, 0},
      {Json::object(), Json::object(), Json::object(), nullptr},
      {{{"win_w", 1024}}, {{"win_w", 800}}, Json::object(), 1024},
      {{{"win_w", nullptr}}, Json::object(), {{"win_w", false}}, false},
  };
  for (const auto& s : sizes) {
    (void)save_kontakt_calibration({{"loop_start", s.a}, {"loop_end", s.b}, {"crossfade", s.c}}, settings);
    EXPECT_EQ(parse_json(read_file_text(file))["window_size"]["w"], s.w) << s.a << s.b << s.c;
  }

  // Without the scripts' folder: a missing install where a window server
  // exists, a platform limit where none does; never an OS error text.
  fs::remove_all(automation_folder(base));
  // FakeScreen says it is available, which selects the 404 for a missing install; the platform's
  // own query below selects the 501.
  settings.screen = std::make_shared<FakeScreen>();
  EXPECT_EQ(http_failure([&] { save_kontakt_calibration(payload, settings); }),
            (std::pair<int, Json>{404, "Kontakt UI automation is not installed, so the calibration was not saved."}));
  settings.screen = macos::screen_query();
  EXPECT_EQ(http_failure([&] { save_kontakt_calibration(payload, settings); }),
            (std::pair<int, Json>{501, "Kontakt UI automation is not available on this platform, so there is no "
                                       "calibration to save."}));
  EXPECT_FALSE(fs::exists(automation_folder(base))) << "the folder is not created";

  // A folder that refuses the file still says why.
  fs::create_directories(automation_folder(base) / CALIBRATION_FILE / "blocker");
  const auto [status, detail] = http_failure([&] { save_kontakt_calibration(payload, settings); });
  EXPECT_EQ(status, 500);
  // Only the start is compared, since the rest of the text depends on the system's error.
  EXPECT_EQ(detail.get<std::string>().rfind("Failed to save calibration: ", 0), 0u) << detail;
}

}  // namespace
}  // namespace qm::plugins
