/*
 * Drives the sampler's window for the HTTP routes. The copy and loop-import handlers build an
 * argument list, run a script through run_automation_script() under a time limit, and turn its
 * exit status and captured text into a reply or an HttpError. The capture handler asks the
 * platform's screen query for the window and the pointer, and the save handler writes the points
 * it is given to the calibration file. Settings are passed in as a parameter; the bound routes
 * build them afresh for each request.
 */
#include "plugins/instrument_ui_routes.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace qm::plugins {

namespace {

using std::chrono::milliseconds;

// Given to stop() both after a timeout and after a normal exit.
constexpr auto GROUP_STOP_GRACE = std::chrono::seconds(2);
constexpr auto WINDOW_QUERY_LIMIT = std::chrono::seconds(5);
constexpr auto MOUSE_QUERY_LIMIT = std::chrono::seconds(10);
// A script's chatter is shown to the user; more than this is not chatter.
constexpr std::size_t MAX_CAPTURED_TEXT = std::size_t{8} << 20;
constexpr const char* DEFAULT_STEP_METHOD = "arrow-right";
constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Marked noreturn so that callers can use it as the end of a branch without returning a value.
[[noreturn]] void fail(int status, const std::string& detail) { throw http::HttpError(status, Json(detail)); }

// Only a JSON true counts: a missing key, 1 or "true" all read as false.
bool flag(const Json& payload, std::string_view key) {
  const Json* v = find_key(payload, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The error_code overload keeps a file system error from throwing; such a path counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Collects one stream's lines up to the cap.
class TextSink {
 public:
  // The stored text, newlines included, stays within the cap: a line that would pass it is cut,
  // and later lines are dropped.
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    if (text_.size() >= MAX_CAPTURED_TEXT) return;
    // Depends on any_ rather than on text_ being non-empty, so a blank first line is kept: "" then
    // "a" gives "\na".
    if (any_) text_ += '\n';
    any_ = true;
    text_.append(line, 0, MAX_CAPTURED_TEXT - std::min(text_.size(), MAX_CAPTURED_TEXT));
  }
  // Sanitizing the joined text also repairs a character that the cap cut in half.
  std::string text() {
    std::lock_guard lock(mu_);
    return utf8_sanitize(text_, REPLACEMENT_CHARACTER);
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool any_ = false;
};

// ^[a-z][a-z0-9-]{0,31}$: a word that can never pose as an option.
bool is_step_method_word(const std::string& s) {
  // The first character must be a letter, which is what refuses "--count"; the rest may hold
  // hyphens, as in "arrow-right".
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Splits at newlines and drops one trailing carriage return per line: "a\r\nb" gives "a" and "b".
// Empty text gives one empty line, and a final newline adds one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Empty parts are kept so that positions hold: "1,,2" gives three parts, and empty text gives one.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Throws on text that is not an integer. While the window is read this just leaves its fields
// null; while the pointer is read it ends in a 500.
std::int64_t int_of(const std::string& text) {
  const auto v = parse_int(text);
  if (!v) throw ValueError("invalid literal for int() with base 10: " + quoted(text));
  return *v;
}

// Copies four known keys and drops the rest. A missing one is written as null, so the file has the
// same keys for each point.
Json point_of(const Json& payload, const char* name) {
  const Json& point = payload.at(name);
  Json out = Json::object();
  for (const char* key : {"x", "y", "relative_x", "relative_y"}) {
    const Json* v = find_key(point, key);
    out[key] = v ? *v : Json(nullptr);
  }
  return out;
}

// The first truthy value of `key` over the three points, else the crossfade's.
Json window_dimension(const Json& payload, const char* key) {
  for (const char* name : {"loop_start", "loop_end", "crossfade"}) {
    const Json* v = find_key(payload.at(name), key);
    if (truthy(v)) return *v;
  }
  // With no truthy value at any point, the crossfade's own value is passed on as it is, or null
  // when the key is absent.
  const Json* last = find_key(payload.at("crossfade"), key);
  return last ? *last : Json(nullptr);
}

}  // namespace

InstrumentUiSettings InstrumentUiSettings::backend() {
  InstrumentUiSettings s;
  s.base_dir = app::storage_base_dir();
  s.screen = macos::screen_query();
  return s;
}

fs::path automation_folder(const fs::path& base_dir) { return base_dir / "tools" / "kontakt_group_isolator"; }

// Collects both outputs line by line while waiting for the child. A non-zero exit is returned in
// the result, not thrown; only passing the limit raises TimeoutError, and the output gathered so
// far is then dropped.
ScriptRun run_automation_script(const std::vector<std::string>& argv, const fs::path& cwd, milliseconds limit) {
  // Shared with the callbacks below, so a sink lives as long as either side still holds it.
  auto out = std::make_shared<TextSink>();
  auto err = std::make_shared<TextSink>();
  WorkerSpawn spec;
  spec.argv = argv;
  spec.env = environment_map();
  spec.cwd = cwd;
  spec.log_tag = "UI AUTOMATION";
  spec.parse_json = false;
  spec.keep_blank_lines = true;
  // The group is what lets stop() reach helpers the script started, not just the script itself.
  spec.own_process_group = true;
  spec.on_text = [out](const std::string& line) { out->add(line); };
  spec.on_stderr = [err](const std::string& line) { err->add(line); };
  WorkerProcess child(std::move(spec));
  // A script that reads its input meets the end at once instead of waiting until the limit.
  child.close_stdin();
  const auto status = child.wait(limit);
  if (!status) {
    (void)child.stop(GROUP_STOP_GRACE);
    throw TimeoutError("the script ran past its time limit");
  }
  // Helpers the script left behind go with it.
  (void)child.stop(GROUP_STOP_GRACE);
  return {*status, out->text(), err->text()};
}

// With the default settings, 5 loops need 15 s and get the 30 s floor, 20 loops get 60 s, and the
// maximum of 500 gets 25 minutes. The count is used unchecked here, so the range test in
// import_kontakt_loop_ui() has to come first.
milliseconds loop_import_time_limit(const Json& count, const InstrumentUiSettings& settings) {
  std::int64_t loops = count.is_number_integer() ? count.get<std::int64_t>() : 0;
  if (loops == 0) loops = 1;
  return std::max(settings.loop_limit_floor, settings.loop_limit_per_loop * loops);
}

// Success is judged by the exit status alone; the text only supplies the message. A missing script
// is a 404, a timeout a 504 and a non-zero exit a 400.
Json copy_selected_kontakt_group(const Json& payload, const InstrumentUiSettings& settings) {
  const fs::path script = automation_folder(settings.base_dir) / COPY_SCRIPT;
  if (!path_exists(script)) fail(404, "Kontakt UI automation script was not found.");
  std::vector<std::string> argv = {script.string()};
  if (flag(payload, "calibrate")) argv.emplace_back("--calibrate");
  if (flag(payload, "test_permission")) argv.emplace_back("--test-permission");

  ScriptRun run;
  try {
    run = run_automation_script(argv, settings.base_dir, settings.copy_limit);
  } catch (const TimeoutError&) {
    fail(504, "Kontakt copy/paste automation timed out.");
  }
  const std::string out = strip(run.out);
  const std::string err = strip(run.err);
  if (run.status != 0) {
    // The script's error output is preferred, then its normal output, and the fixed sentence
    // serves when both are blank.
    fail(400, !err.empty() ? err : !out.empty() ? out : "Kontakt copy/paste automation failed.");
  }
  std::string message = "Copy/Paste automation completed. Please play one note to confirm isolated instrument.";
  // The first line starting with "RESULT:" replaces the default message: "RESULT: Done" gives
  // "Done", as 7 is the length of the prefix. Without such a line the default stands.
  for (const auto& line : lines_of(out)) {
    if (line.rfind("RESULT:", 0) == 0) {
      message = strip(std::string_view(line).substr(7));
      break;
    }
  }
  Json reply = Json::object();
  reply["status"] = "success";
  reply["message"] = message;
  reply["output"] = out;
  return reply;
}

// Unlike the copy script, this one reports through JSON on its standard output, while its error
// output serves as a log. The request is checked in full before the script is started.
Json import_kontakt_loop_ui(const Json& payload, const InstrumentUiSettings& settings) {
  const fs::path script = automation_folder(settings.base_dir) / LOOP_IMPORT_SCRIPT;
  if (!path_exists(script)) fail(404, "Kontakt loop UI import script was not found.");
  const bool batch = flag(payload, "batch");
  // An absent count means 1. An explicit null gets past the check below and is turned into 1 where
  // it is used.
  const Json count = value_default(payload, "count", Json(1));
  // The limit grows with the count: an unbounded count would hold a request
  // thread for days.
  if (!count.is_null() && (!count.is_number_integer() || count.get<std::int64_t>() < 0 ||
                           count.get<std::int64_t>() > MAX_LOOP_IMPORT_COUNT))
    fail(400, "count must be between 0 and " + std::to_string(MAX_LOOP_IMPORT_COUNT) + ".");
  std::string step_method = DEFAULT_STEP_METHOD;
  if (const Json* v = find_key(payload, "step_method"); v && v->is_string() && !v->get<std::string>().empty())
    step_method = v->get<std::string>();
  // Passed as an argument: it must never pose as an option of the script.
  if (batch && !is_step_method_word(step_method))
    fail(400, "step_method must be a short lower-case word such as arrow-right.");

  std::vector<std::string> argv = {script.string()};
  if (flag(payload, "test_permission")) argv.emplace_back("--test-permission");
  if (batch) {
    // Count and step method are passed in batch mode only, which is why the step method is not
    // checked otherwise. A null count is sent as "1" and a 0 as "0", though the time limit treats
    // both as one loop.
    argv.insert(argv.end(), {"--batch", "--count", count.is_null() ? "1" : std::to_string(count.get<std::int64_t>()),
                             "--step-method", step_method});
  }

  ScriptRun run;
  try {
    run = run_automation_script(argv, settings.base_dir, loop_import_time_limit(count, settings));
  } catch (const TimeoutError&) {
    fail(504, "Kontakt loop UI import timed out.");
  }
  const std::string out = strip(run.out);
  const std::string err = strip(run.err);
  Json answer = Json::object();
  if (!out.empty()) {
    // Output that does not parse leaves the answer empty. It then lacks "success" and takes the
    // failure branch below, where the raw text can become the error detail.
    if (auto parsed = try_parse_json(out)) {
      if (!parsed->is_object()) throw RuntimeError("the loop import script answered JSON that is not an object");
      answer = std::move(*parsed);
    }
  }
  // Both signs are needed: an exit status of 0 and a truthy "success" in the answer.
  if (run.status != 0 || !truthy(find_key(answer, "success"))) {
    // Sent as the JSON value the script gave, so a structured error keeps its shape; the other
    // failures are plain strings.
    if (const Json* error = find_key(answer, "error"); truthy(error)) throw http::HttpError(400, *error);
    fail(400, !err.empty() ? err : !out.empty() ? out : "Kontakt loop UI import failed.");
  }
  if (!err.empty()) log_raw(err, LogStream::Out);

  // A key the script left out appears in the reply as null rather than going missing.
  const auto field = [&](const char* key) { return value_default(answer, key, Json(nullptr)); };
  Json reply = Json::object();
  reply["status"] = "success";
  if (batch) {
    reply["loops"] = field("loops");
  } else {
    reply["loopStart"] = field("loopStart");
    reply["loopEnd"] = field("loopEnd");
    reply["crossfade"] = field("crossfade");
  }
  reply["logs"] = err;
  return reply;
}

// Waits, reads the window, then reads the pointer. The window is optional and its failure only
// costs the relative fields; without the pointer the request fails.
Json capture_mouse_position(const InstrumentUiSettings& settings) {
  // Without a window server there is nothing to wait for.
  // A platform limit, not a failure: 501, as the API description says.
  if (!settings.screen || !settings.screen->available())
    fail(501, "Mouse position capture is not available on this platform.");
  // Blocks the calling thread for the whole wait, 3 s by default.
  std::this_thread::sleep_for(settings.capture_wait);

  Json win_x = nullptr, win_y = nullptr, win_w = nullptr, win_h = nullptr;
  try {
    const auto window = settings.screen->window_query("Kontakt", WINDOW_QUERY_LIMIT);
    if (window.exit_status == 0) {
      const auto parts = split_commas(strip(window.out));
      if (parts.size() >= 4) {
        // The four numbers are parsed before the first is stored, so one bad part leaves the whole
        // window null instead of half filled.
        const auto l = int_of(parts[0]), t = int_of(parts[1]), w = int_of(parts[2]), h = int_of(parts[3]);
        win_x = l, win_y = t, win_w = w, win_h = h;
      }
    }
  } catch (const std::exception&) {
    // The window query never fails the capture: the window fields stay null.
  }

  macos::ToolAnswer mouse;
  std::int64_t x = 0, y = 0;
  try {
    mouse = settings.screen->mouse_query(MOUSE_QUERY_LIMIT);
    if (mouse.exit_status == 0) {
      const auto parts = split_commas(strip(mouse.out));
      if (parts.size() < 2) fail(400, "Invalid coordinates format returned");
      x = int_of(strip(parts[0]));
      y = int_of(strip(parts[1]));
    }
  } catch (const http::HttpError&) {
    // Lets the 400 raised inside the block keep its status; the handler below would turn it into a
    // 500.
    throw;
  } catch (const std::exception& e) {
    fail(500, e.what());
  }
  // Must come before the reply is built: after a failed query x and y still hold their initial 0,
  // which would look like a real position.
  if (mouse.exit_status != 0) fail(400, !mouse.err.empty() ? mouse.err : "Failed to get mouse position");

  Json reply = Json::object();
  reply["x"] = x;
  reply["y"] = y;
  // Measured from the window's left edge: a pointer at 640 with the window at 100 gives 540, and a
  // pointer left of the window gives a negative number.
  reply["relative_x"] = win_x.is_null() ? Json(nullptr) : Json(x - win_x.get<std::int64_t>());
  reply["relative_y"] = win_y.is_null() ? Json(nullptr) : Json(y - win_y.get<std::int64_t>());
  reply["win_w"] = win_w;
  reply["win_h"] = win_h;
  return reply;
}

// Checks that the scripts' folder exists, then gathers the three points and the window size into
// one object and replaces the calibration file with it.
Json save_kontakt_calibration(const Json& payload, const InstrumentUiSettings& settings) {
  const fs::path folder = automation_folder(settings.base_dir);
  const fs::path file = folder / CALIBRATION_FILE;
  // The file belongs to the automation scripts' folder, which is never made
  // here: without it there is nothing the calibration could serve.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    // Tells apart a platform that cannot run the automation (501) from one where it is just not
    // installed (404).
    if (!settings.screen || !settings.screen->available())
      fail(501, "Kontakt UI automation is not available on this platform, so there is no calibration to save.");
    fail(404, "Kontakt UI automation is not installed, so the calibration was not saved.");
  }
  try {
    Json data = Json::object();
    for (const char* name : {"loop_start", "loop_end", "crossfade"}) data[name] = point_of(payload, name);
    Json size = Json::object();
    // The size is stored once for the three points, under "window_size", instead of with each
    // point.
    size["w"] = window_dimension(payload, "win_w");
    size["h"] = window_dimension(payload, "win_h");
    data["window_size"] = std::move(size);
    // Never half-written: the scripts may read it at any moment.
    atomic_write(file, to_json_text(data, JsonStyle::File));
  } catch (const std::exception& e) {
    fail(500, std::string("Failed to save calibration: ") + e.what());
  }
  Json reply = Json::object();
  reply["status"] = "success";
  reply["message"] = "Calibration saved successfully.";
  return reply;
}

void install_instrument_ui_routes() {
  static std::once_flag once;
  // Runs once per process, so the availability test further down reflects the platform at that
  // first call.
  std::call_once(once, [] {
    using app::bind_json_route_handler;
    // Settings are built inside the handler, so the base folder is looked up on each request.
    bind_json_route_handler("copy_selected_kontakt_group", [](const Json& p, http::Request&) {
      return copy_selected_kontakt_group(p, InstrumentUiSettings::backend());
    });
    bind_json_route_handler("import_kontakt_loop_ui", [](const Json& p, http::Request&) {
      return import_kontakt_loop_ui(p, InstrumentUiSettings::backend());
    });
    bind_json_route_handler("capture_mouse_position", [](const Json&, http::Request&) {
      return capture_mouse_position(InstrumentUiSettings::backend());
    });
    bind_json_route_handler("save_kontakt_calibration", [](const Json& p, http::Request&) {
      return save_kontakt_calibration(p, InstrumentUiSettings::backend());
    });
    // Without a window server these two can only answer 501.
    const InstrumentUiSettings here = InstrumentUiSettings::backend();
    if (!here.screen || !here.screen->available()) {
      app::mark_route_not_available("capture_mouse_position",
                                    "Mouse position capture is not available on this platform.");
      // The automation's folder may be installed while the backend runs;
      // the route saves the calibration from then on.
      const fs::path folder = automation_folder(here.base_dir);
      // The predicate repeats the handler's own folder test, so the mark and the answer agree. It
      // holds `folder` by value because the local is gone by the time it is called later.
      app::mark_route_not_available(
          "save_kontakt_calibration",
          "Kontakt UI automation is not available on this platform, so there is no calibration to save.", [folder] {
            std::error_code ec;
            return !fs::is_directory(folder, ec);
          });
    }
  });
}

}  // namespace qm::plugins
