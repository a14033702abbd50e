#pragma once
// The routes that drive an outside sampler's window through automation
// scripts shipped beside the backend (copy the selected group, read loop
// points) and calibrate them (capture the pointer relative to the sampler's
// window, save the calibration file the scripts read). The scripts and the
// calibration file live in <BASE_DIR>/tools/kontakt_group_isolator.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "platform/macos/screen_query.hpp"

namespace qm::plugins {

inline constexpr const char* COPY_SCRIPT = "kontakt_ui_copy_paste";
inline constexpr const char* LOOP_IMPORT_SCRIPT = "kontakt_ui_loop_import";
inline constexpr const char* CALIBRATION_FILE = "kontakt_loop_ui_calibration.json";
inline constexpr int MAX_LOOP_IMPORT_COUNT = 500;

struct InstrumentUiSettings {
  std::filesystem::path base_dir;  // BASE_DIR: the working folder of the scripts
  std::chrono::milliseconds copy_limit{45000};
  // The loop import may run max(floor, per_loop x count) (count 0 or null: 1).
  std::chrono::milliseconds loop_limit_floor{30000};
  std::chrono::milliseconds loop_limit_per_loop{3000};
  // The user's time to place the pointer before it is read.
  std::chrono::milliseconds capture_wait{3000};
  std::shared_ptr<macos::ScreenQuery> screen;
  // From storage_base_dir() and this platform's screen query.
  static InstrumentUiSettings backend();
};

// <base_dir>/tools/kontakt_group_isolator
std::filesystem::path automation_folder(const std::filesystem::path& base_dir);

// What a script run left: exit status (128 + signal when one ended it) and
// both outputs decoded as UTF-8 with U+FFFD for bad bytes.
struct ScriptRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the executable `argv[0]` directly (no shell) in `cwd` with the null
// input, in a process group of its own. When `limit` passes the whole group
// is ended (terminated, killed after 2 s, reaped) and TimeoutError is thrown.
ScriptRun run_automation_script(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                std::chrono::milliseconds limit);

// The loop import's time limit for the request's `count` (null or 0 count as 1).
std::chrono::milliseconds loop_import_time_limit(const Json& count, const InstrumentUiSettings& settings);

// The handlers; failures are HttpErrors with the route's status and detail.
Json copy_selected_kontakt_group(const Json& payload, const InstrumentUiSettings& settings);
Json import_kontakt_loop_ui(const Json& payload, const InstrumentUiSettings& settings);
Json capture_mouse_position(const InstrumentUiSettings& settings);
Json save_kontakt_calibration(const Json& payload, const InstrumentUiSettings& settings);

// Binds the four routes by name.
void install_instrument_ui_routes();

}  // namespace qm::plugins
