/*
 * Shows a file dialog by running osascript, PowerShell or zenity as a child process and turns its
 * exit status and printed text into a JSON reply. mac_picker, windows_picker and zenity_picker
 * share one path: they build a DialogCommand, run it through run_or_start_error, and sort the
 * outcome into a choice, a cancel or an error. ProcessDialogRunner does the real spawning and
 * lists its child in g_live, which stop_all_dialogs walks under the same mutex. The socket probes
 * behind linux_desktop_present stand apart from this path and only tell whether a display server
 * accepts connections.
 */
#include "platform/pickers/pickers.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace qm::pickers {

namespace {

// The round trip through code points is what swaps undecodable bytes for the replacement
// character; valid UTF-8 comes back unchanged.
std::string decoded(const std::string& bytes) { return utf8_encode(utf8_decode(bytes)); }

// Every line gets a line end, the last one too, so callers trim trailing line ends before they
// read a path.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The dialogs a runner waits for; shutdown ends them rather than leave them
// open behind a backend that is gone.
std::mutex g_live_mu;
// The pointers are not owned. Each one points at a WorkerProcess local to a run() call and is
// listed only while a LiveDialog for it exists.
std::set<WorkerProcess*> g_live;

// Lists a child for as long as this guard lives. It must be declared after the WorkerProcess it
// points to, so that it is destroyed first and no dead pointer stays in g_live.
struct LiveDialog {
  WorkerProcess* child;
  explicit LiveDialog(WorkerProcess* c) : child(c) {
    std::lock_guard lock(g_live_mu);
    g_live.insert(child);
  }
  ~LiveDialog() {
    // Blocks while stop_all_dialogs holds the lock, which keeps the process object alive until
    // that loop has finished with it.
    std::lock_guard lock(g_live_mu);
    g_live.erase(child);
  }
};

class ProcessDialogRunner : public DialogRunner {
 public:
  std::optional<DialogRun> run(const DialogCommand& command, std::chrono::seconds limit) override {
    struct Capture {
      std::mutex mu;
      std::vector<std::string> out, err;
    };
    // Shared with the two output callbacks, which hold their own references, so the buffers stay
    // valid for as long as either callback exists.
    auto capture = std::make_shared<Capture>();
    WorkerSpawn spec;
    spec.argv = command.argv;
    spec.env = environment_map();
    // Laid over the inherited environment: a command's value wins over an inherited variable of
    // the same name.
    for (const auto& [k, v] : command.env) spec.env[k] = v;
    spec.log_tag = "PICKER";
    spec.parse_json = false;
    spec.on_text = [capture](const std::string& line) {
      std::lock_guard lock(capture->mu);
      capture->out.push_back(line);
    };
    spec.on_stderr = [capture](const std::string& line) {
      std::lock_guard lock(capture->mu);
      capture->err.push_back(line);
    };
    std::optional<int> status;
    {
      // The process object stops and reaps the child on every way out of
      // this block, an exception included.
      WorkerProcess child(std::move(spec));
      LiveDialog live(&child);
      // The dialogs take no input, so the child sees end of file at once if it reads stdin.
      child.close_stdin();
      status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
      // No status means the limit passed. Text captured so far is dropped, and the pickers report
      // nullopt as a time-out.
      if (!status) {
        child.stop(std::chrono::milliseconds(200));
        return std::nullopt;
      }
    }
    // Taken after the inner block has destroyed the process object. The lock is still needed
    // because the callbacks write these vectors under it.
    std::lock_guard lock(capture->mu);
    return DialogRun{*status, decoded(join_lines(capture->out)), decoded(join_lines(capture->err))};
  }
};

// Copies the empty form, so the reply keeps its "path" or "paths" key beside the outcome. Without
// an error text the "error" key is absent rather than null.
Json with_keys(const Json& empty, bool cancelled, std::optional<std::string> error) {
  Json out = empty;
  out["cancelled"] = cancelled;
  if (error) out["error"] = *error;
  return out;
}

// Prefers the program's own message. With blank stderr and status 3 the text is "The file picker
// failed (exit code 3)."
std::string failed_exit_text(const DialogRun& run) {
  std::string err = strip(run.err);
  if (!err.empty()) return err;
  return "The file picker failed (exit code " + std::to_string(run.exit_status) + ").";
}

std::string apostrophes_for_quotes(std::string text) {
  for (char& c : text)
    if (c == '"') c = '\'';
  return text;
}

// Lower case, every leading dot removed.
std::string normalised_extension(std::string_view text) {
  // Only leading dots go: "..WAV" becomes "wav", "tar.gz" keeps its inner dot, and a text of dots
  // alone becomes empty.
  std::string out = to_lower(text);
  std::size_t dots = out.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : out.substr(dots);
}

// An entry that is no string is written as its JSON text, so the number 5 reads as "5" instead of
// making the string conversion fail.
std::string entry_text(const Json& entry) { return entry.is_string() ? entry.get<std::string>() : entry.dump(); }

// Nullopt has two meanings here: the limit passed, or the program did not start. Only the second
// fills start_error, so callers must test that text before they treat a missing run as a time-out.
// Exceptions other than OSError pass through.
std::optional<DialogRun> run_or_start_error(DialogRunner& runner, const DialogCommand& command,
                                            std::chrono::seconds limit, std::string& start_error) {
  try {
    return runner.run(command, limit);
  } catch (const OSError& e) {
    start_error = e.what();
    return std::nullopt;
  }
}

Json start_failure(const Json& empty, const std::string& reason) {
  // Trailing blanks and full stops are cut because the sentence adds its own: "not found." ends as
  // "not found." and not "not found..".
  std::string text = rstrip(reason);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return with_keys(empty, false, "The file picker could not be started: " + text + ".");
}

}  // namespace

std::shared_ptr<DialogRunner> process_dialog_runner() { return std::make_shared<ProcessDialogRunner>(); }

int stop_all_dialogs() {
  // Held over the whole loop: a run that ends meanwhile waits in ~LiveDialog, so every pointer
  // visited still has its object. New dialogs cannot register until the loop is done either.
  std::lock_guard lock(g_live_mu);
  for (WorkerProcess* child : g_live) child->stop(std::chrono::milliseconds(200));
  return static_cast<int>(g_live.size());
}

Json picker_empty_form(PickerKind kind) {
  Json out = Json::object();
  if (kind == PickerKind::AudioFiles) out["paths"] = Json::array();
  else out["path"] = nullptr;
  return out;
}

Json picker_unavailable(PickerKind kind) { return with_keys(picker_empty_form(kind), false, PICKER_UNAVAILABLE_ERROR); }

// Fills in defaults only for empty texts, and a suggested name only for the save dialog; initial
// passes through as given. The folder dialogs use fixed titles of their own, so the prompt chosen
// here for a folder does not reach them.
PickerValues picker_values(PickerKind kind, std::string initial, std::string prompt, std::string suggested) {
  if (prompt.empty()) {
    switch (kind) {
      case PickerKind::Folder: prompt = ON_WINDOWS ? "Select folder" : "Select output folder"; break;
      case PickerKind::File: prompt = "Select a file"; break;
      case PickerKind::AudioFiles: prompt = "Select audio files to link"; break;
      case PickerKind::Save: prompt = "Save file as"; break;
    }
  }
  if (kind == PickerKind::Save && suggested.empty()) suggested = "instrument.sfz";
  return {std::move(initial), std::move(prompt), std::move(suggested)};
}

// The item numbers must match the order in which mac_picker appends its arguments: 1 is the start
// folder, 2 the prompt, 3 the suggested name. Several chosen files are joined with character 1,
// which keeps paths containing commas or spaces apart; mac_picker splits on the same character.
std::string mac_script(PickerKind kind) {
  switch (kind) {
    case PickerKind::Folder:
      return "on run argv\n"
             "POSIX path of (choose folder with prompt \"Select output folder\" default location POSIX file (item 1 of argv))\n"
             "end run";
    case PickerKind::File:
      return "on run argv\n"
             "POSIX path of (choose file with prompt (item 2 of argv) default location POSIX file (item 1 of argv))\n"
             "end run";
    case PickerKind::Save:
      return "on run argv\n"
             "POSIX path of (choose file name with prompt (item 2 of argv) default name (item 3 of argv) "
             "default location POSIX file (item 1 of argv))\n"
             "end run";
    case PickerKind::AudioFiles:
      return "on run argv\n"
             "set theFiles to (choose file with prompt (item 2 of argv) default location POSIX file (item 1 of argv) "
             "with multiple selections allowed)\n"
             "set thePaths to {}\n"
             "repeat with f in theFiles\n"
             "  set end of thePaths to POSIX path of f\n"
             "end repeat\n"
             "set AppleScript's text item delimiters to (ASCII character 1)\n"
             "thePaths as text\n"
             "end run";
  }
  return {};
}

Json mac_picker(DialogRunner& runner, PickerKind kind, const PickerValues& values, std::chrono::seconds limit) {
  const Json empty = picker_empty_form(kind);
  // What follows the script in argv becomes the script's own argv, so values.initial is item 1 and
  // the prompt item 2. The folder script ignores item 2.
  DialogCommand command;
  // The dialogs show double quotes of a prompt or name as apostrophes.
  command.argv = {"osascript", "-e", mac_script(kind), values.initial,
                  kind == PickerKind::Folder ? std::string("Select output folder")
                                             : apostrophes_for_quotes(values.prompt)};
  // Must come after the prompt, since the save script reads the name as item 3.
  if (kind == PickerKind::Save) command.argv.push_back(apostrophes_for_quotes(values.suggested));
  std::string start_error;
  auto run = run_or_start_error(runner, command, limit, start_error);
  if (!start_error.empty()) return start_failure(empty, start_error);
  // A cancelled dialog also ends with a non-zero status, so picker_failure has to tell it from a
  // real error by the text.
  if (!run || run->exit_status != 0) return picker_failure(run, empty);

  Json out = Json::object();
  if (kind == PickerKind::AudioFiles) {
    // osascript ends its output with a line end, which would otherwise stick to the last path. For
    // "/a.wav", character 1, "/b.wav" and a line end, the loop below yields the two paths; empty
    // pieces are skipped.
    std::string text = run->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    Json paths = Json::array();
    std::size_t start = 0;
    for (;;) {
      std::size_t cut = text.find('\x01', start);
      std::string piece = text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
      if (!piece.empty()) paths.push_back(piece);
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    out["paths"] = std::move(paths);
  } else {
    std::string path = strip(run->out);
    if (kind == PickerKind::Folder) {
      // The root folder stays "/": an empty path would read as no choice.
      while (path.size() > 1 && path.back() == '/') path.pop_back();
    }
    out["path"] = path;
  }
  out["cancelled"] = false;
  return out;
}

// Leading dots of an entry are dropped before "*." is added: the prompt "Pick" with [".sfz",
// "wav"] gives "Pick|*.sfz;*.wav|All files|*.*". Letter case is kept, unlike in zenity_command.
std::string windows_filter(std::string_view prompt, const Json& extensions) {
  if (!extensions.is_array() || extensions.empty()) return "All files|*.*";
  std::string patterns;
  for (const auto& entry : extensions) {
    std::string text = entry_text(entry);
    std::size_t dots = text.find_first_not_of('.');
    if (!patterns.empty()) patterns += ';';
    patterns += "*." + (dots == std::string::npos ? std::string() : text.substr(dots));
  }
  return std::string(prompt) + "|" + patterns + "|All files|*.*";
}

// Standard output is the answer, so the scripts print chosen paths and nothing else; Out-Null
// silences the assembly load. Closing the dialog prints nothing and still exits normally, which
// windows_picker_result reads as a cancel.
std::string windows_script(PickerKind kind) {
  // The UTF-8 encoding is made without a byte order mark, which would otherwise end up in front of
  // the first path. The try block lets the dialog open even where the console encoding cannot be
  // set.
  std::string script = "try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}; "
                       "Add-Type -AssemblyName System.Windows.Forms | Out-Null; ";
  switch (kind) {
    case PickerKind::Folder:
      script += "$d = New-Object System.Windows.Forms.FolderBrowserDialog; $d.Description = $env:QM_PICKER_PROMPT"
                "; $d.SelectedPath = $env:QM_PICKER_INITIAL"
                "; $d.ShowNewFolderButton = $true; if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) "
                "{ Write-Output $d.SelectedPath }";
      break;
    case PickerKind::File:
    case PickerKind::AudioFiles:
      script += "$d = New-Object System.Windows.Forms.OpenFileDialog; $d.Title = $env:QM_PICKER_PROMPT"
                "; $d.InitialDirectory = $env:QM_PICKER_INITIAL; $d.Filter = $env:QM_PICKER_FILTER"
                "; $d.Multiselect = $";
      script += kind == PickerKind::AudioFiles ? "true" : "false";
      script += "; if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) "
                "{ $d.FileNames | ForEach-Object { Write-Output $_ } }";
      break;
    case PickerKind::Save:
      script += "$d = New-Object System.Windows.Forms.SaveFileDialog; $d.Title = $env:QM_PICKER_PROMPT"
                "; $d.InitialDirectory = $env:QM_PICKER_INITIAL; $d.FileName = $env:QM_PICKER_NAME"
                "; $d.OverwritePrompt = $true; if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) "
                "{ Write-Output $d.FileName }";
      break;
  }
  return script;
}

Json windows_picker(DialogRunner& runner, PickerKind kind, const PickerValues& values, const Json& extensions,
                    std::chrono::seconds limit) {
  const bool multi = kind == PickerKind::AudioFiles;
  const Json empty = picker_empty_form(kind);
  DialogCommand command;
  // Windows Forms dialogs need a single-threaded apartment, hence -STA.
  command.argv = {"powershell", "-NoProfile", "-NonInteractive", "-STA", "-Command", windows_script(kind)};
  // These variable names must match the $env: names in windows_script.
  command.env["QM_PICKER_INITIAL"] = values.initial;
  command.env["QM_PICKER_PROMPT"] = kind == PickerKind::Folder ? std::string("Select folder") : values.prompt;
  // The audio dialog passes null instead of its extensions, which makes windows_filter return just
  // "All files|*.*".
  if (kind == PickerKind::File || kind == PickerKind::AudioFiles)
    command.env["QM_PICKER_FILTER"] = windows_filter(values.prompt, multi ? Json(nullptr) : extensions);
  if (kind == PickerKind::Save) command.env["QM_PICKER_NAME"] = values.suggested;
  std::string start_error;
  auto run = run_or_start_error(runner, command, limit, start_error);
  if (!start_error.empty()) return start_failure(empty, start_error);
  return windows_picker_result(run, empty, multi);
}

namespace {

// A connection to a local socket is accepted or refused at once.
bool unix_socket_answers(const std::string& path, bool abstract) {
  // Zeroed in full: this supplies the leading null byte that marks an abstract name and the
  // terminator of a file path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // Refuses a name that would not fit. The >= keeps one byte free for the terminator of a file
  // path.
  if (path.empty() || path.size() + offset >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // Every byte of an abstract name counts, so its length ends exactly at the last character. A
  // file path includes its terminating null: "/tmp/x" counts 6 + 1 bytes after the offset of
  // sun_path, while the same name as abstract counts 1 + 6.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // errno is read straight after this call, before close can change it.
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
  // A full backlog (EAGAIN) is a server that is there, only busy.
  const bool answers = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

// A display on another host: a TCP connection within a second.
bool tcp_answers(const std::string& host, int port) {
  // The address family stays unspecified, so IPv4 and IPv6 results are both tried in turn until
  // one answers.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool answers = false;
  for (addrinfo* a = found; a != nullptr && !answers; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      // A non-blocking connect can finish at once; otherwise EINPROGRESS leads to the wait below,
      // and any other errno moves on to the next address.
      answers = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      // The socket also turns writable when the connection fails, so SO_ERROR must be read to tell
      // success from refusal. The wait is up to 1000 ms for each address.
      answers = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return answers;
}

}  // namespace

bool x_display_answers(const std::string& display) {
  // The last colon is the one that counts, so a host part may contain colons itself.
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  // Drops the screen: "unix:1.0" leaves "1". Without a dot, find returns npos and the whole number
  // stays.
  number = number.substr(0, number.find('.'));
  // Digits only and at most five of them, so std::stoi below can neither throw nor overflow.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) return false;
  // A path before the colon is the server's socket itself.
  if (!host.empty() && host.front() == '/') return unix_socket_answers(host, false);
  if (host.empty() || host == "unix") {
    // Display 1 is the socket /tmp/.X11-unix/X1. It is tried as an abstract name first and then as
    // a file, since a server may listen on either.
    const std::string socket = "/tmp/.X11-unix/X" + number;
    return unix_socket_answers(socket, true) || unix_socket_answers(socket, false);
  }
  // X servers listen on TCP port 6000 plus the display number: "host:1.0" is tried on port 6001.
  return tcp_answers(host, 6000 + std::stoi(number));
}

bool wayland_display_answers(const std::string& name, const std::string& runtime_dir) {
  if (name.empty()) return false;
  // An absolute name stands for itself, so XDG_RUNTIME_DIR is not needed and may be empty.
  if (name.front() == '/') return unix_socket_answers(name, false);
  if (runtime_dir.empty()) return false;
  return unix_socket_answers(runtime_dir + "/" + name, false);
}

bool linux_desktop_present() {
  // An unset variable and an empty one read the same.
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value == nullptr ? "" : value);
  };
  const std::string x = variable("DISPLAY");
  // A DISPLAY that does not answer is no final no: the Wayland socket is still tried.
  if (!x.empty() && x_display_answers(x)) return true;
  const std::string wayland = variable("WAYLAND_DISPLAY");
  return !wayland.empty() && wayland_display_answers(wayland, variable("XDG_RUNTIME_DIR"));
}

DialogCommand zenity_command(PickerKind kind, const PickerValues& values, const Json& extensions) {
  DialogCommand command;
  // A trailing slash makes GTK open the folder itself rather than select it.
  std::string start = values.initial;
  // An empty start folder becomes "/". The added slash also joins the folder to the name in the
  // save dialog: "/home/a" and "x.sfz" give "/home/a/x.sfz".
  if (start.empty() || start.back() != '/') start += '/';
  command.argv = {"zenity", "--file-selection"};
  switch (kind) {
    case PickerKind::Folder:
      command.argv.insert(command.argv.end(), {"--directory", "--title=Select output folder", "--filename=" + start});
      break;
    case PickerKind::File: {
      command.argv.insert(command.argv.end(), {"--title=" + values.prompt, "--filename=" + start});
      if (extensions.is_array() && !extensions.empty()) {
        std::string patterns;
        for (const auto& entry : extensions) {
          // Entries left empty once their dots are removed are skipped, as they would give the
          // useless pattern "*.".
          const std::string ext = normalised_extension(entry_text(entry));
          if (ext.empty()) continue;
          // GTK's patterns match case-sensitively: both cases are offered.
          patterns += " *." + ext + " *." + to_upper(ext);
        }
        // Each pattern brings its own leading space: prompt "Pick" with [".sfz"] gives "Pick |
        // *.sfz *.SFZ". If no entry was usable, only the filter for all files is added.
        if (!patterns.empty()) command.argv.push_back("--file-filter=" + values.prompt + " |" + patterns);
        command.argv.push_back("--file-filter=All files | *");
      }
      break;
    }
    case PickerKind::AudioFiles:
      // The separator must be the character zenity_picker splits on.
      command.argv.insert(command.argv.end(),
                          {"--multiple", "--separator=\x01", "--title=" + values.prompt, "--filename=" + start});
      break;
    case PickerKind::Save:
      command.argv.insert(command.argv.end(),
                          {"--save", "--title=" + values.prompt, "--filename=" + start + values.suggested});
      break;
  }
  return command;
}

Json zenity_picker(DialogRunner& runner, PickerKind kind, const PickerValues& values, const Json& extensions,
                   std::chrono::seconds limit) {
  const Json empty = picker_empty_form(kind);
  std::string start_error;
  auto run = run_or_start_error(runner, zenity_command(kind, values, extensions), limit, start_error);
  if (!start_error.empty()) return start_failure(empty, start_error);
  // Reached only when the program did start, so a missing run here means the limit passed.
  if (!run) return with_keys(empty, false, PICKER_TIMEOUT_ERROR);
  // zenity's own meaning of 1: the dialog was closed without a choice.
  if (run->exit_status == 1) return with_keys(empty, true, std::nullopt);
  if (run->exit_status != 0) return with_keys(empty, false, failed_exit_text(*run));
  // Only line ends are cut, not blanks, because a file name may end in a space.
  std::string text = run->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Json out = Json::object();
  if (kind == PickerKind::AudioFiles) {
    Json paths = Json::array();
    std::size_t from = 0;
    for (;;) {
      const std::size_t cut = text.find('\x01', from);
      std::string piece = text.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
      if (!piece.empty()) paths.push_back(piece);
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
    // A normal exit without a path counts as a cancel, here and for a single path below.
    if (paths.empty()) return with_keys(empty, true, std::nullopt);
    out["paths"] = std::move(paths);
  } else {
    if (text.empty()) return with_keys(empty, true, std::nullopt);
    if (kind == PickerKind::Folder)
      while (text.size() > 1 && text.back() == '/') text.pop_back();
    out["path"] = text;
  }
  out["cancelled"] = false;
  return out;
}

// Used for osascript, which reports the Cancel button as an error with a non-zero status. Its
// text, such as "User canceled. (-128)", is lowered and searched for the markers; anything else
// becomes an error that carries the text from stderr.
Json picker_failure(const std::optional<DialogRun>& result, const Json& empty) {
  if (!result) return with_keys(empty, false, PICKER_TIMEOUT_ERROR);
  const std::string haystack = to_lower(result->err + " " + result->out);
  for (const char* marker : {"-128", "user canceled", "user cancelled"})
    if (haystack.find(marker) != std::string::npos) return with_keys(empty, true, std::nullopt);
  return with_keys(empty, false, failed_exit_text(*result));
}

Json windows_picker_result(const std::optional<DialogRun>& result, const Json& empty, bool multi) {
  if (!result) return with_keys(empty, false, PICKER_TIMEOUT_ERROR);
  if (result->exit_status != 0) return with_keys(empty, false, failed_exit_text(*result));
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::string& out = result->out;
  // start may equal the size, where substr still returns an empty string. So output ending in a
  // line break makes one last empty piece, which the blank test drops, and the loop then breaks.
  while (start <= out.size()) {
    std::size_t cut = out.find_first_of("\r\n", start);
    std::string line = out.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    if (!strip(line).empty()) lines.push_back(line);
    if (cut == std::string::npos) break;
    // A carriage return followed by a line feed is one break and skips 2 characters; either one
    // alone skips 1. The size test keeps the look-ahead inside the string.
    start = cut + ((out[cut] == '\r' && cut + 1 < out.size() && out[cut + 1] == '\n') ? 2 : 1);
  }
  if (lines.empty()) return with_keys(empty, true, std::nullopt);
  Json reply = Json::object();
  if (multi) reply["paths"] = lines;
  else reply["path"] = strip(lines.front());
  reply["cancelled"] = false;
  return reply;
}

// Checks the type after the choice because the dialogs also offer all files. A reply whose
// extension matches any entry, ignoring case, comes back unchanged; a mismatch becomes a null path
// with an error.
Json require_picked_extension(const Json& reply, const Json& extensions) {
  if (!extensions.is_array() || extensions.empty()) return reply;
  // Cancelled and failed replies have no path text and pass through, which keeps their own error.
  if (!reply.contains("path") || !reply["path"].is_string() || reply["path"].get<std::string>().empty()) return reply;
  const std::string path = reply["path"].get<std::string>();
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string picked;
  // Leading dots do not start an extension. For ".sfz", lead is 1 and the last dot is 0, so picked
  // stays empty; for "a.WAV", lead is 0 and the dot 1, so picked is "wav".
  const std::size_t lead = name.find_first_not_of('.');
  if (lead != std::string::npos) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > lead) picked = normalised_extension(name.substr(dot + 1));
  }
  std::string entries;
  for (const auto& entry : extensions) {
    if (normalised_extension(entry_text(entry)) == picked) return reply;
    if (!entries.empty()) entries += '/';
    // Collects the entries as the caller wrote them for the message: [".sfz", ".wav"] and a chosen
    // "a.mp3" give "Expected .sfz/.wav file, got .mp3".
    entries += entry_text(entry);
  }
  Json out = Json::object();
  out["path"] = nullptr;
  out["cancelled"] = false;
  out["error"] = "Expected " + entries + " file, got ." + picked;
  return out;
}

// Builds a single-quoted PowerShell literal, in which nothing is expanded and a quote is escaped
// by doubling it: it's becomes 'it''s'. Null, false, zero and the empty string all give ''; other
// values that are no strings are quoted as their JSON text.
std::string ps_quote(const Json& value) {
  std::string text;
  const bool falsy = value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
                     (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0);
  if (!falsy) text = value.is_string() ? value.get<std::string>() : value.dump();
  std::u32string out;
  out.push_back(U'\'');
  // Goes by code point because PowerShell also accepts the curly quotes U+2018 to U+201B as single
  // quotes. Left undoubled, one of them would end the literal early.
  for (char32_t cp : utf8_decode(text)) {
    out.push_back(cp);
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out.push_back(cp);
  }
  out.push_back(U'\'');
  return utf8_encode(out);
}

}  // namespace qm::pickers
