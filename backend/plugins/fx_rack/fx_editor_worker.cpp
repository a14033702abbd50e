/*
 * Runs one plug-in's editor as a one-shot process: start the parent watch, read the saved state
 * from standard input, prepare the GUI, load, restore, warm up, then show the editor. While the
 * main thread blocks in the editor, EngineDriver feeds the same instance silence from a second
 * thread. The main thread touches the state before that thread starts or after it has ended.
 * Failures in restoring, warming up or focusing are logged and the run goes on, while a failed
 * load or editor becomes an error line and exit status 1.
 */
#include "plugins/fx_rack/fx_editor_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "platform/macos/mac_background.hpp"
#include "runtime/parent_watch.hpp"

namespace qm::plugins {

namespace {

// A state line is a base64 plug-in state; larger ones are not plug-in states.
constexpr std::size_t MAX_STATE_LINE = std::size_t{512} << 20;
// A block of 512 frames at 48000 Hz lasts about 10.7 ms, so one block per 10 ms pause plus
// processing time runs near real time.
constexpr auto DRIVE_PAUSE = std::chrono::milliseconds(10);
// The "within 2 s" in the log text of fx_editor_main repeats this value by hand; change both
// together.
constexpr auto DRIVE_STOP_LIMIT = std::chrono::seconds(2);
constexpr auto PARENT_CHECK_INTERVAL = std::chrono::seconds(1);
// With the pause below, the event loop is pumped for at least 60 x 5 ms = 300 ms.
constexpr int GUI_PUMP_PASSES = 60;
constexpr auto GUI_PUMP_PAUSE = std::chrono::milliseconds(5);
constexpr auto FOCUS_TIME_LIMIT = std::chrono::seconds(2);
constexpr const char* HOSTING_LIBRARY_NAME = "plughost";

Json error_line(const std::string& text) {
  Json line = Json::object();
  line["type"] = "error";
  line["error"] = text;
  return line;
}

// Keeps the plug-in's engine running on silence while the editor is open.
// The thread's state is shared so that a thread that will not stop can be
// left behind without touching freed memory.
class EngineDriver {
 public:
  // The thread owns a share of Shared but only borrows `plugin`, so the instance must stay alive
  // until stop() returns true.
  explicit EngineDriver(EditorPlugin& plugin) : shared_(std::make_shared<Shared>()) {
    auto shared = shared_;
    thread_ = std::thread([shared, &plugin] {
      try {
        const AudioBuffer<float> block(2, FX_EDITOR_BLOCK);
        while (shared->keep_running.load()) {
          plugin.process(block, FX_EDITOR_SAMPLE_RATE);
          std::this_thread::sleep_for(DRIVE_PAUSE);
        }
      } catch (...) {
        // A plug-in that fails to process leaves its editor open all the same.
      }
      // Reached after a failure in process() too, so stop() sees the thread as finished instead of
      // waiting out its limit. The flag is set under the mutex so that the wait cannot miss the
      // wake-up.
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
      shared->cv.notify_all();
    });
  }
  ~EngineDriver() { (void)stop(); }

  // True when the thread ended within the limit; otherwise it is left running.
  bool stop() {
    // After the first call the thread is joined or detached, so later calls, the destructor's
    // included, return the stored result without waiting again.
    if (!thread_.joinable()) return stopped_;
    shared_->keep_running.store(false);
    std::unique_lock lock(shared_->mutex);
    stopped_ = shared_->cv.wait_for(lock, DRIVE_STOP_LIMIT, [&] { return shared_->finished; });
    lock.unlock();
    // Once `finished` is set the thread has no plug-in call left and the join is brief. A thread
    // stuck inside process() would block a join indefinitely, and destroying a joinable
    // std::thread would terminate the process, hence the detach.
    if (stopped_) thread_.join();
    else thread_.detach();
    return stopped_;
  }

 private:
  struct Shared {
    std::atomic<bool> keep_running{true};
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace

// Refusing null here lets the other methods dereference plugin_ unchecked; the throw surfaces in
// fx_editor_main as a load failure.
HostedEditorPlugin::HostedEditorPlugin(PluginPtr plugin) : plugin_(std::move(plugin)) {
  if (!plugin_) throw RuntimeError("the hosting library returned no plug-in instance");
}

std::string HostedEditorPlugin::raw_state() { return plugin_->raw_state(); }

void HostedEditorPlugin::set_raw_state(std::string_view bytes) { plugin_->set_raw_state(bytes); }

void HostedEditorPlugin::process(const AudioBuffer<float>& audio, double sample_rate) {
  (void)plugin_->process(audio, sample_rate, FX_EDITOR_BLOCK, false);
}

void HostedEditorPlugin::show_editor() { plugin_->show_editor(); }

FxEditorServices FxEditorServices::real() {
  FxEditorServices s;
  s.load = [](const std::string& path, const PluginLog& log) -> std::unique_ptr<EditorPlugin> {
    return std::make_unique<HostedEditorPlugin>(instantiate_plugin(path, HostingLibrary::real(), log));
  };
  s.parent_is_gone = [](pid_t ppid) { return runtime::parent_is_gone(ppid); };
  return s;
}

// 0.15 x 48000 / 512 = 14.06, which rounds to 14 blocks; the minimum of 6 would matter only with a
// larger block or a lower rate.
int fx_editor_warmup_blocks() {
  return std::max(6, static_cast<int>(round_to_int(0.15 * FX_EDITOR_SAMPLE_RATE / FX_EDITOR_BLOCK)));
}

void fx_editor_emit(const Json& payload) { (void)protocol_stdout().write(payload); }

void fx_editor_log(std::string_view message) { log_raw("[FX EDITOR] " + std::string(message), LogStream::Err); }

// Blocks until a newline, the end of input or a read error. A last line without a newline is still
// parsed.
std::optional<Json> read_initial_state(int fd) {
  std::string line;
  char buf[65536];
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto nl = chunk.find('\n');
    // Without a newline `nl` is npos and substr takes the whole chunk; with one, whatever follows
    // it in the chunk is dropped.
    line.append(chunk.substr(0, nl));
    ended = nl != std::string_view::npos;
    if (line.size() > MAX_STATE_LINE) {
      fx_editor_log("initial settings line over " + std::to_string(MAX_STATE_LINE >> 20) + " MB ignored");
      return std::nullopt;
    }
  }
  if (strip(line).empty()) return std::nullopt;
  const auto parsed = try_parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* state = find_key(*parsed, "state");
  // Null and other empty values count as no state. The type is not checked here, so a number can
  // get through; fx_editor_main rejects non-text.
  if (!truthy(state)) return std::nullopt;
  return *state;
}

// The parent's id is taken on the calling thread, before the new thread runs, as the reference for
// each later check.
void start_parent_watchdog(std::function<bool(pid_t initial_ppid)> parent_is_gone) {
  const pid_t initial_ppid = ::getppid();
  std::thread([initial_ppid, parent_is_gone = std::move(parent_is_gone)] {
    for (;;) {
      // With an empty function the thread just keeps sleeping and the process is not ended.
      if (parent_is_gone && parent_is_gone(initial_ppid)) {
        fx_editor_log("parent gone — exiting");
        // At once and without clean-up: the editor window goes with the process.
        std::_Exit(0);
      }
      std::this_thread::sleep_for(PARENT_CHECK_INTERVAL);
    }
  }).detach();
}

// Returns null when the window cannot be made, and the worker carries on without it. The caller
// keeps the result in a local declared before the plug-in, so the window is destroyed after it.
std::unique_ptr<macos::HiddenRootWindow> init_macos_gui() {
  try {
    (void)macos::suppress_state_restoration();
  } catch (...) {
  }
  std::unique_ptr<macos::HiddenRootWindow> root;
  try {
    root = std::make_unique<macos::HiddenRootWindow>();
    for (int i = 0; i < GUI_PUMP_PASSES; ++i) {
      root->update();
      std::this_thread::sleep_for(GUI_PUMP_PAUSE);
    }
    fx_editor_log("macOS GUI context initialised (event loop pumped)");
  } catch (const std::exception& e) {
    fx_editor_log(std::string("could not initialise GUI context: ") + e.what());
    return nullptr;
  }
  try {
    (void)macos::hide_from_dock();
  } catch (...) {
  }
  return root;
}

void init_windows_gui(const std::string& /*plugin_path*/) {
  // Nothing to prepare on this platform.
}

void focus_this_process() {
  try {
    macos::make_process_frontmost(static_cast<long>(::getpid()), FOCUS_TIME_LIMIT);
  } catch (const std::exception& e) {
    fx_editor_log(std::string("focus failed (non-fatal): ") + e.what());
  }
}

int fx_editor_main(const std::vector<std::string>& argv) { return fx_editor_main(argv, FxEditorServices::real()); }

int fx_editor_main(const std::vector<std::string>& argv, const FxEditorServices& services) {
  (void)protocol_stdout();
  if (argv.size() < 2) {
    fx_editor_emit(error_line("no plugin path given"));
    return 2;
  }
  const std::string plugin_path = argv[1];
  // Started before the read below, which can block for as long as the input stays open and silent.
  start_parent_watchdog(services.parent_is_gone);
  const std::optional<Json> initial_state = read_initial_state(0);
  const auto root_window = init_macos_gui();
  init_windows_gui(plugin_path);

  if (!services.load) {
    fx_editor_emit(error_line(std::string(HOSTING_LIBRARY_NAME) + " unavailable: no plug-in loader"));
    return 1;
  }
  std::unique_ptr<EditorPlugin> plugin;
  try {
    plugin = services.load(plugin_path, [](const std::string& message) { fx_editor_log(message); });
    if (!plugin) throw RuntimeError("the hosting library returned no plug-in instance");
  } catch (const std::exception& e) {
    fx_editor_emit(error_line(std::string("Plugin load failed: ") + e.what()));
    return 1;
  }

  if (initial_state) {
    try {
      // For example {"state": 5} ends here: the error is logged and the editor opens on defaults.
      if (!initial_state->is_string()) throw TypeError("the state must be base64 text");
      plugin->set_raw_state(base64_decode(initial_state->get<std::string>()));
      fx_editor_log("restored existing settings");
    } catch (const std::exception& e) {
      fx_editor_log(std::string("could not restore settings (opening on defaults): ") + e.what());
    }
  }

  // HostedEditorPlugin answers true unconditionally, so this branch serves other EditorPlugin
  // implementations supplied through `services`.
  if (!plugin->has_editor()) {
    fx_editor_emit(error_line("This plugin does not expose an editor window."));
    return 1;
  }

  try {
    // Runs to completion before EngineDriver exists, so two threads do not call process() at once.
    const int blocks = fx_editor_warmup_blocks();
    const AudioBuffer<float> silence(2, FX_EDITOR_BLOCK);
    for (int i = 0; i < blocks; ++i) plugin->process(silence, FX_EDITOR_SAMPLE_RATE);
    fx_editor_log("engine warmed (" + std::to_string(blocks) + " blocks @ " +
                  std::to_string(static_cast<int>(FX_EDITOR_SAMPLE_RATE)) + "Hz)");
  } catch (const std::exception& e) {
    fx_editor_log(std::string("warmup failed (opening anyway): ") + e.what());
  }

  EngineDriver driver(*plugin);
  Json ready = Json::object();
  ready["type"] = "ready";
  ready["pid"] = static_cast<std::int64_t>(::getpid());
  // Sent before show_editor(), which does not return until the window closes.
  fx_editor_emit(ready);
  focus_this_process();

  // The failure is kept rather than returned at once, so that the engine is stopped and the
  // instance's ownership settled on this path too.
  std::optional<std::string> editor_failure;
  try {
    plugin->show_editor();
  } catch (const std::exception& e) {
    editor_failure = e.what();
  }
  // The state is read only once the engine thread is out of the plug-in.
  const bool engine_stopped = driver.stop();
  if (!engine_stopped) {
    // The thread still holds the instance: it must outlive this function.
    (void)plugin.release();
  }
  if (editor_failure) {
    fx_editor_emit(error_line("Plugin editor failed: " + *editor_failure));
    return 1;
  }

  // Stays null when the engine did not stop, the plug-in gives no bytes or reading fails; the
  // closed line is still sent with exit status 0.
  Json state = nullptr;
  if (engine_stopped) {
    try {
      const std::string raw = plugin->raw_state();
      if (!raw.empty()) state = base64_encode(raw);
    } catch (const std::exception& e) {
      fx_editor_log(std::string("could not read back settings: ") + e.what());
    }
  } else {
    fx_editor_log("could not read back settings: the plug-in's engine did not stop within 2 s");
  }
  Json closed = Json::object();
  closed["type"] = "closed";
  closed["state"] = state;
  fx_editor_emit(closed);
  return 0;
}

}  // namespace qm::plugins
