#pragma once
// The operating system's file dialogs: the macOS dialogs through osascript and
// the Windows ones through PowerShell, each a short-lived child process that
// prints the choice. No request value is ever spliced into script text: the
// AppleScript reads its values from its run arguments, the PowerShell scripts
// from their environment.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::pickers {

struct DialogRun {
  int exit_status = 0;
  std::string out, err;
};

struct DialogCommand {
  std::vector<std::string> argv;           // argv[0] is found on PATH
  std::map<std::string, std::string> env;  // added to the backend's own environment
};

class DialogRunner {
 public:
  virtual ~DialogRunner() = default;
  // The finished run whatever its exit status; nullopt once `limit` passed (the
  // child is then killed and reaped). Throws qm::OSError when the program
  // cannot be started.
  virtual std::optional<DialogRun> run(const DialogCommand& command, std::chrono::seconds limit) = 0;
};

// Runs the program from PATH with pipes on stdout and stderr, both decoded as
// UTF-8 with U+FFFD for undecodable bytes.
std::shared_ptr<DialogRunner> process_dialog_runner();
// Ends every dialog the process runners still wait for (backend shutdown);
// each such run answers as failed. Returns how many were stopped.
int stop_all_dialogs();

enum class PickerKind { Folder, File, AudioFiles, Save };

struct PickerValues {
  std::string initial, prompt, suggested;
};

inline constexpr std::chrono::seconds PICKER_LIMIT{600};
inline constexpr const char* PICKER_TIMEOUT_ERROR = "The file picker did not respond and was closed after 10 minutes.";
inline constexpr const char* PICKER_UNAVAILABLE_ERROR = "File pickers are not available on this platform.";
// Linux without a desktop session: the platform has pickers, this session
// has nowhere to show one.
inline constexpr const char* PICKER_NO_DESKTOP_ERROR =
    "File pickers need a desktop session: neither DISPLAY nor WAYLAND_DISPLAY names a display that answers. Name "
    "the path in the request instead.";

// The platform the backend is built for; a Linux build is neither.
inline constexpr bool ON_WINDOWS =
#ifdef _WIN32
    true;
#else
    false;
#endif
inline constexpr bool ON_MACOS =
#ifdef __APPLE__
    true;
#else
    false;
#endif

// The empty form of a kind's answer: {"path": null} or {"paths": []}.
Json picker_empty_form(PickerKind kind);
// The answer where no dialog exists: the empty form, not cancelled, and an error.
Json picker_unavailable(PickerKind kind);
// `prompt` and `suggested` with an empty text replaced by the request's default.
PickerValues picker_values(PickerKind kind, std::string initial, std::string prompt, std::string suggested = "");

// The fixed AppleScript of a kind; it reads initial, prompt and name from argv.
std::string mac_script(PickerKind kind);
Json mac_picker(DialogRunner& runner, PickerKind kind, const PickerValues& values, std::chrono::seconds limit);

// "<prompt>|*.a;*.b|All files|*.*", or "All files|*.*" without extensions.
std::string windows_filter(std::string_view prompt, const Json& extensions);
// The PowerShell prelude and the dialog script of a kind.
std::string windows_script(PickerKind kind);
Json windows_picker(DialogRunner& runner, PickerKind kind, const PickerValues& values, const Json& extensions,
                    std::chrono::seconds limit);

// Linux: whether a desktop session is there to show a dialog on: DISPLAY or
// WAYLAND_DISPLAY names a display server that accepts a connection. A
// variable left behind by a session that has ended (no server behind it)
// counts as none, so that no dialog or opener is started to fail.
bool linux_desktop_present();
// Whether the display server that `display` (a DISPLAY value: ":0",
// "unix:1.0", "host:0", "/path/to/socket:0") names accepts a connection.
bool x_display_answers(const std::string& display);
// Whether the compositor `name` (a WAYLAND_DISPLAY value: a socket name in
// `runtime_dir`, or an absolute path) accepts a connection.
bool wayland_display_answers(const std::string& name, const std::string& runtime_dir);
// The zenity command line of a kind: the GTK file chooser with the title,
// start folder (and for the save dialog the suggested name) and, for the
// file dialog, a filter of `extensions` beside "All files". Several chosen
// files are printed separated by the character with code 1.
DialogCommand zenity_command(PickerKind kind, const PickerValues& values, const Json& extensions);
// Runs zenity and reads its answer: exit 0 the choice, exit 1 (closed or
// Cancel) a cancelled result, anything else, a time-out or a start failure
// an error result.
Json zenity_picker(DialogRunner& runner, PickerKind kind, const PickerValues& values, const Json& extensions,
                   std::chrono::seconds limit);

Json picker_failure(const std::optional<DialogRun>& result, const Json& empty);
Json windows_picker_result(const std::optional<DialogRun>& result, const Json& empty, bool multi);
Json require_picked_extension(const Json& reply, const Json& extensions);
std::string ps_quote(const Json& value);

}  // namespace qm::pickers
