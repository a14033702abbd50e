/*
 * Runs a plug-in in a child process and exchanges JSON text with it, so that offline renders, live
 * blocks, state and parameters are handled outside this process. The serving child starts on
 * demand, and the recursive lock keeps one request and its reply together. The editor is a second
 * child with its own mutex, watched by a detached thread that loads the saved settings into the
 * serving child once the window closes. The two mutexes are not held at the same time. Helpers
 * find the host binary and the component bundle that matches a plug-in path.
 */
#include "plugins/fx_rack/native_fx_host.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "platform/macos/window_raise.hpp"
#include "plugins/native_child.hpp"
#include "common/log.hpp"

namespace qm::plugins {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Guards both overrides below. Being local statics, all three are created on first use, so they
// work however early another translation unit calls in.
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& host_binary_override() {
  static std::optional<fs::path> p;
  return p;
}
std::optional<std::vector<fs::path>>& install_folders_override() {
  static std::optional<std::vector<fs::path>> p;
  return p;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

Clock::time_point deadline_after(double seconds) {
  // The cast is needed because fractional seconds do not convert implicitly to the clock's own
  // ticks.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string request_line(const Json& message) { return to_json_text(message, JsonStyle::Protocol); }

// Zero-filled to the input's shape, the first frames copied (a single output
// row goes into every row).
AudioBuffer<float> fit_length(AudioBuffer<float> out, const AudioBuffer<float>& input) {
  // With equal frame counts the output goes back as it came, channel count included. Otherwise a
  // mono output of 900 frames for a stereo input of 1000 fills both rows with the 900 and leaves
  // the last 100 at zero.
  if (out.frames() == input.frames()) return out;
  AudioBuffer<float> fitted(input.channels(), input.frames());
  const std::size_t n = std::min(out.frames(), input.frames());
  for (std::size_t c = 0; c < input.channels(); ++c) {
    if (out.channels() != 1 && c >= out.channels()) break;
    auto src = out.channel(out.channels() == 1 ? 0 : c);
    std::copy_n(src.begin(), n, fitted.channel(c).begin());
  }
  return fitted;
}

std::string seconds_text(double seconds, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
  return text;
}

}  // namespace

fs::path native_host_binary() {
  std::lock_guard lock(seam_mutex());
  if (host_binary_override()) return *host_binary_override();
  return current_executable().parent_path() / "native_host" / "quillmere-plugin-host";
}

void set_native_host_binary_for_testing(std::optional<fs::path> path) {
  std::lock_guard lock(seam_mutex());
  host_binary_override() = std::move(path);
}

std::vector<fs::path> audio_unit_install_folders() {
  std::lock_guard lock(seam_mutex());
  if (install_folders_override()) return *install_folders_override();
  const char* home = std::getenv("HOME");
  fs::path user = home && *home ? fs::path(home) : fs::path("~");
  // The order matters: audio_unit_for takes the first match, so a system-wide component wins over
  // the user's own.
  return {"/Library/Audio/Plug-Ins/Components", user / "Library/Audio/Plug-Ins/Components"};
}

void set_audio_unit_install_folders_for_testing(std::optional<std::vector<fs::path>> folders) {
  std::lock_guard lock(seam_mutex());
  install_folders_override() = std::move(folders);
}

bool host_available() {
  const fs::path binary = native_host_binary();
  std::error_code ec;
  // The file must exist and also be executable by this process; a lookup error counts as not
  // available.
  return fs::exists(binary, ec) && ::access(binary.c_str(), X_OK) == 0;
}

// A path that already names a component is returned if it exists, with no search for a substitute.
// Any other path is matched by file name alone.
std::optional<std::string> audio_unit_for(const std::optional<std::string>& plugin_path) {
  if (!plugin_path || plugin_path->empty()) return std::nullopt;
  const std::string& path = *plugin_path;
  static constexpr std::string_view SUFFIX = ".component";
  if (path.size() >= SUFFIX.size() && path.compare(path.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0)
    return file_exists(path) ? std::optional<std::string>(path) : std::nullopt;
  // "/x/Echo.vst3" has the stem "Echo", so each install folder is asked for "Echo.component".
  const std::string stem = fs::path(path).stem().string();
  for (const auto& folder : audio_unit_install_folders()) {
    const fs::path candidate = folder / (stem + ".component");
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

// Held by shared pointer, because the detached editor monitor may still need it after the
// NativeFXHost is gone.
struct NativeFXHost::Impl : std::enable_shared_from_this<Impl> {
  std::string au_path;
  std::optional<std::string> state_path;
  std::optional<std::string> plugin_name;
  std::unique_ptr<NativeChild> proc;
  // Recursive, since process_stream holds it while calling start_stream, which locks it again.
  std::recursive_mutex lock;
  // The format the running child last accepted for streaming; null means a prepareStream is needed
  // before the next block.
  std::optional<int> stream_channels;
  std::optional<int> stream_sample_rate;
  double startup_timeout = STARTUP_TIMEOUT_S;
  double reply_timeout = REPLY_TIMEOUT_S;
  double stream_timeout = STREAM_REPLY_TIMEOUT_S;

  // The editor run; guarded by editor_mutex.
  std::mutex editor_mutex;
  std::condition_variable editor_cv;
  std::shared_ptr<NativeChild> editor_proc;
  // True from the launch of the monitor until it has finished its work on the state; editor_cv is
  // signalled when it turns false.
  bool monitor_running = false;
  std::thread::id monitor_thread;
  // Lets the monitor tell a deliberate close from a crash, as both end the child's output.
  bool editor_killed = false;

  bool alive() const { return proc && proc->alive(); }

  // Forgets the child: a new one, a time-out or a stop leaves no stream format behind.
  void drop_child() {
    proc.reset();
    stream_channels.reset();
    stream_sample_rate.reset();
  }

  // Sends one request and blocks for its reply; the caller holds the lock. With expect_startup the
  // child is not checked first, so proc must be set, and the startup limit applies instead of the
  // reply limit.
  Json exchange(const Json& message, bool expect_startup) {
    if (!expect_startup && !alive()) throw RuntimeError("native host is not running");
    NativeChild& child = *proc;
    if (!child.send_line(request_line(message))) throw RuntimeError("native host stdin closed: Broken pipe");
    const double limit = expect_startup ? startup_timeout : reply_timeout;
    // One deadline covers the whole reply, so a child that keeps printing lines cannot extend it.
    const auto deadline = deadline_after(limit);
    std::string buffer;
    for (;;) {
      bool ended = false;
      auto line = child.next_line(deadline, ended);
      if (!line) {
        // A missing line has two causes: the child ended, or the time ran out. Only the second
        // needs the kill below, without which a late answer would be read as the reply to the next
        // request.
        if (ended) throw RuntimeError("native host exited unexpectedly");
        proc->kill();
        drop_child();
        throw RuntimeError("the plug-in did not answer within " + seconds_text(limit, 0) +
                           "s and the offline host was restarted. This plug-in cannot run in the offline rack while "
                           "another instance of the same maker is live; load it in Slot 1 (Native) instead.");
      }
      // A reply begins on a line that opens an object; stray text before it is dropped.
      if (buffer.empty() && (line->empty() || line->front() != '{')) continue;
      // A reply may span several lines: "{", then a member, then "}" parses only once the third
      // has been added, and until then the loop reads on.
      buffer += lenient_utf8(*line);
      buffer += '\n';
      if (auto parsed = try_parse_json(buffer)) return *parsed;
    }
  }

  // Does nothing while the child runs, so callers can use it freely before each request. The
  // caller must hold the lock.
  void start() {
    if (alive()) return;
    if (!host_available()) throw RuntimeError("native plugin host is not built (run native_host/build)");
    drop_child();
    proc = std::make_unique<NativeChild>(std::vector<std::string>{native_host_binary().string(), "serve"}, "NativeFX");
    Json config = Json::object();
    config["pluginPath"] = au_path;
    // The child would be pointed at nothing if the file is gone, so the key is left out and the
    // plug-in starts without a state.
    if (state_path && file_exists(*state_path)) config["statePath"] = *state_path;
    Json reply = exchange(config, true);
    // The object test has to come first, since value() throws on any other JSON type. The
    // comparison accepts only a boolean true.
    if (!(reply.is_object() && reply.value("ok", Json(false)) == Json(true))) {
      std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                              ? reply["error"].get<std::string>()
                              : std::string();
      throw RuntimeError("native host failed to load the plugin: " + error);
    }
    // Cleared first so that a child that reports no name does not keep the name of the previous
    // one.
    plugin_name.reset();
    auto it = reply.find("plugin");
    if (it != reply.end() && it->is_object() && it->contains("name") && (*it)["name"].is_string())
      plugin_name = (*it)["name"].get<std::string>();
  }

  // Asks the child to quit and gives it 3 s. If the pipe is already closed the wait is skipped and
  // the child is killed at once.
  void stop_serve() {
    std::lock_guard guard(lock);
    if (!alive()) {
      drop_child();
      return;
    }
    bool ended = proc->send_line(request_line(Json{{"command", "quit"}})) &&
                 proc->wait(std::chrono::milliseconds(3000)).has_value();
    if (!ended) proc->kill();
    drop_child();
  }

  // Unlike exchange, expects the reply to be exactly one line and has its own time limit, as it
  // serves a running stream.
  Json read_stream_reply() {
    const auto deadline = deadline_after(stream_timeout);
    if (!proc->readable_by(deadline)) {
      // A late reply would answer the next block: the tool goes.
      proc->kill();
      drop_child();
      throw RuntimeError("native host did not reply to streamRender within " + seconds_text(stream_timeout, 1) + "s");
    }
    bool ended = false;
    // The waiting was done by readable_by, so this read is given no further time.
    auto line = proc->next_line(Clock::now(), ended);
    if (!line) throw RuntimeError("native host exited unexpectedly during streamRender");
    return parse_json(lenient_utf8(*line));
  }
};

NativeFXHost::NativeFXHost(std::string au_path, std::optional<std::string> state_path)
    : impl_(std::make_shared<Impl>()) {
  impl_->au_path = std::move(au_path);
  impl_->state_path = std::move(state_path);
}

NativeFXHost::~NativeFXHost() {
  // An exception leaving a destructor would end the program.
  try {
    stop();
  } catch (...) {
  }
}

const std::string& NativeFXHost::au_path() const { return impl_->au_path; }
std::optional<std::string> NativeFXHost::state_path() const {
  std::lock_guard guard(impl_->lock);
  return impl_->state_path;
}
std::optional<std::string> NativeFXHost::plugin_name() const {
  std::lock_guard guard(impl_->lock);
  return impl_->plugin_name;
}
bool NativeFXHost::alive() const { return impl_->alive(); }

void NativeFXHost::set_timeouts_for_testing(double startup_s, double reply_s, double stream_s) {
  impl_->startup_timeout = startup_s;
  impl_->reply_timeout = reply_s;
  impl_->stream_timeout = stream_s;
}

void NativeFXHost::start() {
  std::lock_guard guard(impl_->lock);
  impl_->start();
}

// The editor goes first, because its monitor may load settings into the serving child; a monitor
// that finds the kill flag set does not.
void NativeFXHost::stop() {
  close_editor();
  impl_->stop_serve();
}

bool NativeFXHost::load_state(const std::string& state_path) {
  std::lock_guard guard(impl_->lock);
  // Stored before the check, so that with no child running the call returns false but the next
  // start still uses this state.
  impl_->state_path = state_path;
  if (!impl_->alive()) return false;
  Json reply = impl_->exchange({{"command", "loadState"}, {"statePath", state_path}}, false);
  return reply.is_object() && reply.value("ok", Json(false)) == Json(true);
}

bool NativeFXHost::save_state(const std::string& state_path) {
  std::lock_guard guard(impl_->lock);
  if (!impl_->alive()) return false;
  Json reply = impl_->exchange({{"command", "saveState"}, {"statePath", state_path}}, false);
  return reply.is_object() && reply.value("ok", Json(false)) == Json(true);
}

Json NativeFXHost::list_parameters() {
  std::lock_guard guard(impl_->lock);
  if (!impl_->alive()) return Json::array();
  Json reply = impl_->exchange({{"command", "listParams"}}, false);
  if (reply.is_object() && reply.contains("parameters") && reply["parameters"].is_array()) return reply["parameters"];
  return Json::array();
}

Json NativeFXHost::set_parameter(const std::string& name, const Json& value) {
  std::lock_guard guard(impl_->lock);
  // A stopped child is answered with a reply in the usual shape, not with an exception.
  if (!impl_->alive()) return Json{{"ok", false}, {"found", false}, {"error", "native host is not running"}};
  Json reply = impl_->exchange({{"command", "setParameter"}, {"name", name}, {"value", value}}, false);
  if (!reply.is_object()) reply = Json::object();
  Json result = Json::object();
  // The reply is rebuilt so that callers find the same four keys each time, with null where the
  // child sent no value or error.
  result["ok"] = reply.value("ok", Json(false)) == Json(true);
  result["found"] = reply.value("found", Json(false)) == Json(true);
  result["value"] = reply.contains("value") ? reply["value"] : Json(nullptr);
  result["error"] = reply.contains("error") ? reply["error"] : Json(nullptr);
  return result;
}

// Renders a whole buffer through temporary WAV files, starting the child if needed. The result has
// the input's number of frames, padded with zeros or cut.
AudioBuffer<float> NativeFXHost::process(const AudioBuffer<float>& audio, int sample_rate) {
  std::lock_guard guard(impl_->lock);
  impl_->start();
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "qmfx_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw OSError("cannot create a temporary folder", errno);
  const fs::path folder = pattern;
  const fs::path in = folder / "in.wav";
  const fs::path out = folder / "out.wav";
  // The files go before the folder, as remove() only deletes an empty one. The error_code forms do
  // not throw for a file that was not written, so the original exception survives the handler
  // below.
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
    fs::remove(folder, ec);
  };
  try {
    write_float_wav(in, audio, sample_rate);
    Json reply =
        impl_->exchange({{"command", "render"}, {"inputPath", in.string()}, {"outputPath", out.string()}}, false);
    // The tool re-prepared the unit for the file's format.
    impl_->stream_channels.reset();
    impl_->stream_sample_rate.reset();
    if (!(reply.is_object() && reply.value("ok", Json(false)) == Json(true))) {
      std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                              ? reply["error"].get<std::string>()
                              : std::string();
      throw RuntimeError(error.empty() ? "native render failed" : error);
    }
    AudioBuffer<float> result = fit_length(read_float_wav(out), audio);
    cleanup();
    return result;
  } catch (...) {
    cleanup();
    throw;
  }
}

void NativeFXHost::start_stream(int channels, int sample_rate) {
  std::lock_guard guard(impl_->lock);
  // Must precede the format test: replacing a dead child clears the recorded format, which would
  // otherwise match and leave the new child unprepared.
  impl_->start();
  if (impl_->stream_channels == channels && impl_->stream_sample_rate == sample_rate) return;
  Json reply =
      impl_->exchange({{"command", "prepareStream"}, {"channels", channels}, {"sampleRate", sample_rate}}, false);
  if (!(reply.is_object() && reply.value("ok", Json(false)) == Json(true))) {
    std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                            ? reply["error"].get<std::string>()
                            : "the plug-in refused " + std::to_string(channels) + " channel(s) at " +
                                  std::to_string(sample_rate) + " Hz";
    throw RuntimeError("native host could not prepare the stream: " + error);
  }
  // Recorded only after the child agreed, so a refused format is asked for again next time.
  impl_->stream_channels = channels;
  impl_->stream_sample_rate = sample_rate;
}

AudioBuffer<float> NativeFXHost::process_stream(const AudioBuffer<float>& pcm, int sample_rate) {
  std::lock_guard guard(impl_->lock);
  const int channels = static_cast<int>(pcm.channels());
  if (impl_->stream_channels != channels || impl_->stream_sample_rate != sample_rate)
    start_stream(channels, sample_rate);
  // A child that exited by itself leaves its stream format behind, so the comparison above can
  // match with nothing running.
  if (!impl_->alive()) throw RuntimeError("native host is not running");
  const std::vector<float> interleaved = pcm.interleaved();
  // The raw bytes of the floats go as base64, since JSON text cannot carry them directly. Two
  // channels of 512 frames are 4096 bytes and become 5464 characters.
  const std::string bytes(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float));
  Json command = Json::object();
  command["command"] = "streamRender";
  command["pcm"] = base64_encode(bytes);
  command["frames"] = pcm.frames();
  if (!impl_->proc->send_line(request_line(command))) throw RuntimeError("native host stdin closed: Broken pipe");
  Json reply = impl_->read_stream_reply();
  if (!(reply.is_object() && reply.value("ok", Json(false)) == Json(true))) {
    std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                            ? reply["error"].get<std::string>()
                            : std::string();
    throw RuntimeError(error.empty() ? "native streamRender failed" : error);
  }
  if (!reply.contains("pcm") || !reply["pcm"].is_string()) throw RuntimeError("native streamRender reply has no pcm");
  const std::string out = base64_decode(reply["pcm"].get<std::string>());
  // The size must match exactly, because the memcpy below copies out.size() bytes into a vector
  // sized from the input.
  if (out.size() != pcm.frames() * pcm.channels() * sizeof(float))
    throw RuntimeError("native streamRender reply holds " + std::to_string(out.size()) + " bytes, expected " +
                       std::to_string(pcm.frames() * pcm.channels() * sizeof(float)));
  std::vector<float> samples(pcm.frames() * pcm.channels());
  // Copied instead of reading the string's bytes as floats in place, which would ignore alignment
  // and aliasing rules.
  std::memcpy(samples.data(), out.data(), out.size());
  // With no channels there are no samples to tell the length from, so the frame count is carried
  // over directly.
  if (channels == 0) return AudioBuffer<float>(0, pcm.frames());
  return AudioBuffer<float>::from_interleaved(samples, pcm.channels());
}

// --- editor ------------------------------------------------------------------

void NativeFXHost::open_editor(const std::optional<std::string>& save_state_path, EditorClosedCallback on_closed) {
  if (!host_available()) throw RuntimeError("native plugin host is not built (run native_host/build)");
  const std::string save_path = save_state_path.value_or("");
  Json config = Json::object();
  config["pluginPath"] = impl_->au_path;
  config["saveStatePath"] = save_path;
  // state_path() takes the render lock, so it is called before editor_mutex is locked; the two are
  // then never nested here.
  if (auto sp = state_path(); sp && file_exists(*sp)) config["statePath"] = *sp;

  std::unique_lock elock(impl_->editor_mutex);
  if (impl_->editor_proc && impl_->editor_proc->alive())
    throw RuntimeError("This slot's editor window is already open.");
  // A previous run's monitor may still be finishing its report.
  impl_->editor_cv.wait_for(elock, std::chrono::seconds(2), [&] { return !impl_->monitor_running; });
  auto child =
      std::make_shared<NativeChild>(std::vector<std::string>{native_host_binary().string(), "edit"}, "NativeFX");
  // A failed write throws before editor_proc is set, so the slot does not count this editor as
  // open.
  if (!child->send_line(request_line(config))) throw OSError("cannot write to the editor host", EPIPE);
  impl_->editor_proc = child;
  impl_->editor_killed = false;
  impl_->monitor_running = true;
  // The thread gets its own reference to the shared state and none to this object, which may be
  // destroyed while the window is open.
  auto impl = impl_;
  std::thread monitor([impl, child, save_path, on_closed = std::move(on_closed)] {
    std::optional<std::string> failure;
    std::string output;
    std::optional<int> status;
    for (;;) {
      bool ended = false;
      // The far deadline only stands for "no limit": reaching it merely repeats the loop, and the
      // loop ends when the child's output does.
      auto line = child->next_line(Clock::now() + std::chrono::hours(24 * 365), ended);
      if (!line) {
        if (ended) break;
        continue;
      }
      output += *line + "\n";
    }
    // The end of the output does not prove that the process has exited, so the exit status is
    // waited for separately.
    status = child->wait(std::chrono::seconds(10));
    bool killed;
    {
      std::lock_guard elock(impl->editor_mutex);
      killed = impl->editor_killed;
    }
    // The order of the cases matters: status is dereferenced only after the first two have dealt
    // with a missing one. A deliberate close is not a failure, whatever the exit status.
    if (!status && !killed) {
      failure = "the editor host did not exit within 10 s";
    } else if (killed) {
      failure.reset();
    } else if (*status != 0) {
      failure = "editor host exited with " + std::to_string(*status);
    } else if (output.find("\"ok\" : false") != std::string::npos || output.find("\"ok\":false") != std::string::npos) {
      failure = "editor reported a failure";
    }
    {
      std::lock_guard elock(impl->editor_mutex);
      // Read again because close_editor may have run since the first look.
      killed = impl->editor_killed;
      // Only this run's child is forgotten; a newer editor stays registered.
      if (impl->editor_proc == child) impl->editor_proc.reset();
    }
    auto finish = [&] {
      std::lock_guard elock(impl->editor_mutex);
      impl->monitor_running = false;
      impl->editor_cv.notify_all();
    };
    // After a deliberate close the settings are not loaded and on_closed is not called.
    if (killed) {
      finish();
      return;
    }
    std::optional<std::string> applied;
    // If the editor left no file, both values stay empty and the callback learns of a close with
    // nothing to apply.
    if (!failure && file_exists(save_path)) {
      try {
        bool running;
        {
          std::lock_guard guard(impl->lock);
          running = impl->alive();
        }
        if (!running) {
          // With no child running there is nothing to load into, so the saved path itself is
          // reported as applied.
          applied = save_path;
        } else {
          NativeFXHost::Impl& host = *impl;
          std::lock_guard guard(host.lock);
          // Set before the request, so that a later restart begins with the edited settings even
          // if this load fails.
          host.state_path = save_path;
          // Checked once more because the lock was released after the first test and the child may
          // have ended in between.
          Json reply = host.alive() ? host.exchange({{"command", "loadState"}, {"statePath", save_path}}, false)
                                    : Json::object();
          if (reply.is_object() && reply.value("ok", Json(false)) == Json(true)) applied = save_path;
          else
            failure =
                "the editor window closed, but its settings could not be applied \u2014 the plugin's render host is no "
                "longer running";
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    // Comes before the callback, so that a callback which opens a new editor does not wait for
    // this run to end.
    finish();
    if (on_closed) {
      try {
        on_closed(failure, applied);
      } catch (const std::exception& e) {
        qm::log_raw(std::string("[NativeFX] editor callback failed: ") + e.what());
      }
    }
  });
  // Taken before detach(), after which the thread object no longer has the id. editor_mutex is
  // still held, so close_editor cannot read a half-set run.
  impl_->monitor_thread = monitor.get_id();
  monitor.detach();
}

bool NativeFXHost::raise_editor() {
  std::shared_ptr<NativeChild> child;
  {
    std::lock_guard elock(impl_->editor_mutex);
    // The copied pointer keeps the child object alive after the mutex is released, even if the
    // editor is closed meanwhile.
    child = impl_->editor_proc;
  }
  if (!child || !child->alive()) return false;
  return macos::raise_process_window(child->pid());
}

bool NativeFXHost::close_editor() {
  std::unique_lock elock(impl_->editor_mutex);
  if (!impl_->editor_proc) return false;
  // Set under the same lock as the kill, so the monitor sees a close that was asked for and not a
  // crash.
  impl_->editor_killed = true;
  impl_->editor_proc->kill();
  // The monitor must not wait for itself: a call from its own thread would only run out the 2 s.
  // Other threads release the mutex while waiting, which the monitor needs in order to finish.
  if (impl_->monitor_running && impl_->monitor_thread != std::this_thread::get_id())
    impl_->editor_cv.wait_for(elock, std::chrono::seconds(2), [&] { return !impl_->monitor_running; });
  impl_->editor_proc.reset();
  return true;
}

}  // namespace qm::plugins
