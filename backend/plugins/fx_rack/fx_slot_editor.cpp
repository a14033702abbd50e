// A slot's editor runs in a worker process of its own; a monitor thread
// follows the worker's event lines, tells a crash from a normal close and
// hands the final state to the caller. Also the slot's native state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "platform/macos/gui_session.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "plugins/native_host_client.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

// The monitor of a worker outlives neither its state nor the process: both
// are shared, so a slot may go while a worker still runs.
struct FXSlot::EditorState {
  // Guards the four fields below, which the slot's caller, the worker's message handler and the
  // monitor thread all touch. Mutable so that the const getters can lock it.
  mutable std::mutex mutex;
  bool open = false;
  // Set while a worker is the slot's current one. It also serves as identity: the handler and the
  // monitor compare their own worker with it before they write here.
  std::shared_ptr<WorkerProcess> proc;
  std::optional<int> window_pid;
  // The failure of the last current worker that ended. Starting a new worker leaves it in place,
  // and a clean close clears it.
  std::optional<std::string> error;
};

// The editor state is created here and not replaced afterwards, so the accessors use editor_
// without a null check.
FXSlot::FXSlot(int index_)
    : index(index_), routing(normalize_routing(nullptr)), editor_(std::make_shared<EditorState>()) {}

// Does not end a running editor worker, because the monitor thread holds its own references to it.
// An owner that wants the worker gone calls close_editor first.
FXSlot::~FXSlot() = default;

bool FXSlot::editor_open() const {
  std::lock_guard lock(editor_->mutex);
  return editor_->open;
}
// Changes the flag only; the worker process and its entry in the state stay as they are.
void FXSlot::set_editor_open(bool open) {
  std::lock_guard lock(editor_->mutex);
  editor_->open = open;
}
std::optional<std::string> FXSlot::editor_error() const {
  std::lock_guard lock(editor_->mutex);
  return editor_->error;
}
void FXSlot::set_editor_error(std::optional<std::string> error) {
  std::lock_guard lock(editor_->mutex);
  editor_->error = std::move(error);
}
std::optional<int> FXSlot::editor_window_pid() const {
  std::lock_guard lock(editor_->mutex);
  return editor_->window_pid;
}
// Stays true from the start of a worker until its monitor has seen it end or close_editor has let
// go of it, whether or not a window was announced.
bool FXSlot::has_editor_process() const {
  std::lock_guard lock(editor_->mutex);
  return static_cast<bool>(editor_->proc);
}

// --- FX state folder and the native state file -----------------------------

namespace {

// Checks one folder level and creates it if it is missing. lstat looks at the entry itself, so a
// symbolic link is seen as a link and not as the folder it points to.
void check_level(const fs::path& level) {
  struct stat st {};
  if (::lstat(level.c_str(), &st) != 0) {
    if (errno != ENOENT)
      throw qm::RuntimeError("cannot use the FX state folder " + level.string() + ": " + std::strerror(errno));
    // EEXIST is no failure: another process may have created the level since the first lstat. The
    // second lstat then fills st, so the checks below judge whatever really stands there, whoever
    // made it.
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
      throw qm::RuntimeError("cannot create the FX state folder " + level.string() + ": " + std::strerror(errno));
    if (::lstat(level.c_str(), &st) != 0)
      throw qm::RuntimeError("cannot use the FX state folder " + level.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode))
    throw qm::RuntimeError("refusing the FX state folder " + level.string() + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode))
    throw qm::RuntimeError("refusing the FX state folder " + level.string() + ": it is not a folder");
  if (st.st_uid != ::geteuid())
    throw qm::RuntimeError("refusing the FX state folder " + level.string() + ": it belongs to another user");
}

}  // namespace

// Throws when a level is refused. The parent comes first because mkdir creates a single level and
// would fail with ENOENT for a folder whose parent is missing.
std::string ensure_fx_state_dir() {
  const fs::path dir = runtime::fx_state_dir();
  // The levels below the system's temporary folder are ours to create.
  check_level(dir.parent_path());
  check_level(dir);
  // State writes that a killed backend left half-done are swept once per
  // folder and process, before the folder is first written.
  static std::mutex swept_mutex;
  static std::set<std::string> swept;
  // Held through the sweep, so a second thread asking for the same folder cannot return and start
  // writing while the first is still removing leftovers.
  std::lock_guard lock(swept_mutex);
  // insert reports true only for a path not yet in the set, which limits the sweep to the first
  // call for each folder.
  if (swept.insert(dir.string()).second) (void)qm::sweep_stale_temporaries(dir);
  return dir.string();
}

// Slot 3 gives slot3.bin. Each call goes through the folder checks and so can throw, even when the
// folder was fine before.
std::string FXSlot::native_editor_state_path() {
  return (fs::path(ensure_fx_state_dir()) / ("slot" + std::to_string(index) + ".bin")).string();
}

std::optional<std::string> FXSlot::get_native_state_b64() {
  if (!native_state_path || native_state_path->empty()) return std::nullopt;
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as present and fails, with a log line,
  // at the open below. Only a path with nothing there, or one that cannot be examined, ends here
  // silently.
  if (!fs::exists(fs::symlink_status(*native_state_path, ec))) return std::nullopt;
  try {
    // O_NOFOLLOW makes the open fail if the last path component is a link, O_NONBLOCK keeps a FIFO
    // from blocking it until a writer appears, and O_CLOEXEC keeps the descriptor out of programs
    // executed meanwhile.
    const int fd = ::open(native_state_path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw qm::OSError(qm::os_error_message(errno, *native_state_path));
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before close, which may overwrite errno and with it the reason for the failed
        // read.
        const int err = errno;
        ::close(fd);
        throw qm::OSError(qm::os_error_message(err, *native_state_path));
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An empty file yields an empty string here, not nullopt. Passed back to set_native_state_b64,
    // that string writes nothing.
    return qm::base64_encode(bytes);
  } catch (const std::exception& e) {
    log(std::string("could not read native state: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> FXSlot::set_native_state_b64(const std::optional<std::string>& state_b64) {
  // No state means no change: an existing state file and native_state_path both stay as they were.
  if (!state_b64 || state_b64->empty()) return std::nullopt;
  (void)runtime::fx_state_dir();  // a folder that cannot be named is the caller's failure
  try {
    const fs::path path = fs::path(ensure_fx_state_dir()) / ("slot" + std::to_string(index) + ".bin");
    qm::atomic_write(path, qm::base64_decode(*state_b64), 0600);
    // Assigned only after the write went through, so a failed decode or write leaves the slot
    // pointing at its earlier file.
    native_state_path = path.string();
    return path.string();
  } catch (const std::exception& e) {
    log(std::string("could not restore native state: ") + e.what());
    return std::nullopt;
  }
}

// --- editor process ------------------------------------------------------------

namespace {

// What one worker run reported on its output.
struct EditorRun {
  // Guards the fields of this run. It is separate from the slot's editor mutex, so a caller
  // waiting on the run does not hold up the editor getters.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> final_state;
  std::optional<std::string> failure;
  // Set by a line that is not a JSON object. Later lines are then ignored, so that failure is not
  // overwritten and a later "closed" state is not taken.
  bool reading_ended = false;
  // When the worker announced its window, and whether it has ended (with
  // the failure the slot then holds).
  std::optional<std::chrono::steady_clock::time_point> ready_at;
  bool ended = false;
  std::optional<std::string> end_failure;
};

// How long after its "ready" line a worker may still say its window failed.
constexpr std::chrono::milliseconds EDITOR_READY_GRACE{700};

// Builds the worker's command line. The environment override counts only when it is non-empty and
// the program is not frozen; its path must exist, or this throws.
std::vector<std::string> editor_command(const std::string& plugin_path) {
  const char* raw = std::getenv("FX_EDITOR_WORKER");
  const std::string override_path = raw ? raw : "";
  // A development convenience only: the packaged program runs its own worker.
  if (!override_path.empty() && !runtime::is_frozen()) {
    std::error_code ec;
    if (!fs::exists(override_path, ec)) throw qm::RuntimeError("FX editor host is missing (fx_editor_worker).");
    return {override_path, plugin_path};
  }
  return runtime::worker_cmd("fx_editor", {plugin_path});
}

// The status is the exit code, or the negated signal number. So -11 reads "(segfault)", while 3
// reads "(exit 3)" and signal 6 reads "(exit -6)".
std::string crash_text(const std::string& name, int status) {
  std::string text = "'" + name + "' crashed when its editor was opened";
  text += status == -11 ? std::string(" (segfault)") : " (exit " + std::to_string(status) + ")";
  return text +
         ". This is the plugin, not the rack \xE2\x80\x94 it still loads and processes audio fine. Adjust it in its own "
         "standalone editor.";
}

}  // namespace

std::optional<std::string> FXSlot::spawn_editor(const std::optional<std::string>& state_b64,
                                                std::function<void(const std::optional<std::string>&)> on_closed,
                                                std::chrono::milliseconds wait) {
  const std::string path = plugin_path.value_or("");
  std::vector<std::string> argv;
  try {
    argv = editor_command(path);
  } catch (const qm::RuntimeError& e) {
    // This text must match the one thrown by editor_command character for character. It passes
    // through unchanged, while other failures get the prefix below.
    if (std::string_view(e.what()) == "FX editor host is missing (fx_editor_worker).") throw;
    throw qm::RuntimeError(std::string("Could not start the FX editor host: ") + e.what());
  }

  // Copies for the handler and the monitor thread, which may outlive the slot and therefore must
  // not capture `this`.
  const int slot_index = index;
  const std::string name = plugin_name.value_or("");
  auto state = editor_;
  auto run = std::make_shared<EditorRun>();
  // The worker's identity: the monitor acts for the slot only while its
  // worker is still the slot's current one.
  auto self = std::make_shared<std::weak_ptr<WorkerProcess>>();

  WorkerSpawn spec;
  spec.argv = argv;
  const runtime::EnvMap env = runtime::worker_env();
  spec.env = std::map<std::string, std::string>(env.begin(), env.end());
  spec.log_tag = "FX EDITOR";
  spec.on_stderr = [](const std::string& line) { qm::log_raw(line, qm::LogStream::Err); };
  spec.on_text = [](const std::string&) {};
  // Records what the worker reports; the monitor draws the conclusions once the worker has ended.
  // The handler is handed to the worker object, so it holds that object only through the weak
  // pointer in `self`; a strong one would form a cycle and keep it alive.
  spec.on_message = [run, state, self, slot_index, name](const Json& msg) {
    {
      std::lock_guard lock(run->mutex);
      if (run->reading_ended) return;
      if (!msg.is_object()) {
        run->failure = "the editor worker sent a line that is not a JSON object";
        run->reading_ended = true;
        return;
      }
    }
    const auto type = msg.find("type");
    if (type == msg.end() || !type->is_string()) return;
    const std::string t = type->get<std::string>();
    if (t == "ready") {
      {
        std::lock_guard lock(run->mutex);
        run->ready_at = std::chrono::steady_clock::now();
      }
      run->changed.notify_all();
      const auto pid = msg.find("pid");
      // The range is checked on 64 bits before narrowing: 4294967297 cast straight to a 32-bit int
      // would become 1, the id of an unrelated process.
      if (pid != msg.end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0 &&
          pid->get<std::int64_t>() <= std::numeric_limits<int>::max()) {
        std::lock_guard lock(state->mutex);
        if (state->proc && state->proc == self->lock()) state->window_pid = static_cast<int>(pid->get<std::int64_t>());
      }
      qm::log_raw("[FXRack] slot " + std::to_string(slot_index) + ": editor open for " + name);
    } else if (t == "closed") {
      std::lock_guard lock(run->mutex);
      const auto st = msg.find("state");
      // A "closed" line without a text state leaves no final state, so a non-zero exit after it
      // still counts as a crash.
      run->final_state = (st != msg.end() && st->is_string()) ? std::optional<std::string>(st->get<std::string>())
                                                              : std::nullopt;
    } else if (t == "error") {
      std::lock_guard lock(run->mutex);
      const auto err = msg.find("error");
      // A text error is kept as it is, and other non-null values are turned into text.
      run->failure = (err != msg.end() && !err->is_null())
                         ? std::optional<std::string>(err->is_string() ? err->get<std::string>() : qm::value_text(*err))
                         : std::nullopt;
    }
  };

  std::shared_ptr<WorkerProcess> proc;
  try {
    proc = std::make_shared<WorkerProcess>(std::move(spec));
  } catch (const std::exception& e) {
    throw qm::RuntimeError(std::string("Could not start the FX editor host: ") + e.what());
  }
  *self = proc;
  {
    std::lock_guard lock(state->mutex);
    // Open from the start, before the worker has announced a window, so the slot reads as open
    // while the plug-in is still loading.
    state->open = true;
    state->proc = proc;
    // Forgets the previous worker's window, or raise_editor would bring forward the wrong process
    // until the new one reports its own.
    state->window_pid.reset();
  }
  Json line = Json::object();
  line["state"] = state_b64 ? Json(*state_b64) : Json(nullptr);
  (void)proc->send_json(line);

  const std::string crash_path = path;
  // Follows the worker to its end. It is detached and owns all it uses through shared pointers, so
  // whatever on_closed refers to must also stay valid until the worker has ended, even if the slot
  // is gone.
  std::thread([proc, run, state, slot_index, name, crash_path, on_closed = std::move(on_closed)] {
    const int code = proc->wait().value_or(0);
    const std::optional<int> sig = proc->exit_signal();
    // A signal becomes a negative status, which keeps it apart from exit codes: signal 11 gives
    // -11. A missing exit code counts as 0, not as a crash.
    const int status = sig ? -*sig : code;
    proc->close_stdin();
    std::optional<std::string> failure, final_state;
    {
      std::lock_guard lock(run->mutex);
      failure = run->failure;
      final_state = run->final_state;
    }
    {
      std::lock_guard lock(state->mutex);
      const bool current = state->proc == proc;
      // A crash is a non-zero status from a worker that reported neither a failure nor a final
      // state and is still current. One stopped by close_editor or replaced by a newer worker is
      // not current, so its plug-in is not recorded as a crasher.
      if (!failure && !final_state && status != 0 && current) {
        if (!crash_path.empty()) add_editor_crasher(crash_path);
        failure = crash_text(name, status);
      }
      // A newer worker keeps its own fields.
      if (current) {
        state->open = false;
        state->proc.reset();
        state->error = failure;
      }
    }
    {
      std::lock_guard lock(run->mutex);
      // Set after the slot's fields, so a caller woken by it finds the error and the open flag
      // already up to date.
      run->ended = true;
      run->end_failure = failure;
    }
    run->changed.notify_all();
    const std::string prefix = "[FXRack] slot " + std::to_string(slot_index) + ": ";
    if (failure && !failure->empty()) qm::log_raw(prefix + "editor FAILED: " + *failure);
    else qm::log_raw(prefix + "editor closed for " + name);
    // Runs on this thread with neither mutex held, and after the waiting caller was notified.
    // Called earlier, a callback needing a lock that caller holds would stall both until the wait
    // ran out.
    if (on_closed) {
      try {
        on_closed(final_state);
      } catch (const std::exception& e) {
        qm::log_raw(prefix + "applying editor settings failed: " + e.what());
      }
    }
  }).detach();

  // An editor that cannot open (no editor, no display, a load failure)
  // ends its worker at once, most often right after "ready": the caller
  // hears of it here instead of being told the window opened. A worker
  // still running after its grace has its window open (or still loading).
  if (wait <= std::chrono::milliseconds(0)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(run->mutex);
  for (;;) {
    if (run->ended) return run->end_failure;
    auto until = deadline;
    // The earlier limit wins. With a wait of 5000 ms and "ready" at 1000 ms, the caller is
    // released at 1700 ms; with a wait of 1200 ms, at 1200 ms.
    if (run->ready_at) until = std::min(until, *run->ready_at + EDITOR_READY_GRACE);
    // Time is checked again on each pass, since a wake-up may be spurious or come from "ready",
    // which only moves the limit.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    run->changed.wait_until(lock, until);
  }
}

// Tries the worker, then the editor host, then the native host, and stops at the first that
// succeeds. An exception from one only moves on to the next.
bool FXSlot::raise_editor() {
  std::shared_ptr<WorkerProcess> proc;
  std::optional<int> window;
  {
    std::lock_guard lock(editor_->mutex);
    proc = editor_->proc;
    window = editor_->window_pid;
  }
  if (proc && proc->running()) {
    try {
      // Until the worker has reported a window process, its own process id stands in.
      qm::macos::make_process_frontmost(window ? *window : proc->pid(), std::chrono::milliseconds(2000));
      return true;
    } catch (...) {
    }
  }
  for (const auto& host : {editor_host, native_host}) {
    if (!host) continue;
    try {
      if (host->raise_editor()) return true;
    } catch (...) {
    }
  }
  return false;
}

bool FXSlot::close_editor() {
  std::shared_ptr<WorkerProcess> proc;
  {
    std::lock_guard lock(editor_->mutex);
    editor_->open = false;
    // Taken out of the state before the kill. In the other order the monitor could still find its
    // worker current, see status -9 and report a crash the user did not have.
    proc = std::move(editor_->proc);
    editor_->proc.reset();
  }
  bool closed = false;
  if (proc) {
    try {
      proc->kill();
    } catch (...) {
    }
    closed = true;
  }
  // The slot forgets its editor host here, while native_host stays attached and only has its
  // editor closed.
  std::shared_ptr<NativeHostClient> host = std::move(editor_host);
  editor_host.reset();
  // Unlike raising, closing does not stop at the first success: each host present is asked, and a
  // failure of one does not spare the other.
  for (const auto& h : {host, native_host}) {
    if (!h) continue;
    try {
      if (h->close_editor()) closed = true;
    } catch (...) {
    }
  }
  return closed;
}

}  // namespace qm::plugins
