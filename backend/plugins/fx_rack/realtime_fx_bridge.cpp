/*
 * Hosts one VST3 effect in a child process, sending it commands as single text lines and reading
 * its answers as JSON objects matched by type and, where given, request id. Audio travels apart
 * from those lines: a render writes its block to a WAV file in a temporary folder, names it in a
 * command and reads the child's output file back. start() launches the child, loads the plug-in
 * and restores a saved state, and the other exchanges need that child alive. One recursive mutex
 * is held from command to reply, so callers take turns. stop() ends the child and removes the
 * folder.
 */
#include "plugins/fx_rack/realtime_fx_bridge.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "plugins/native_child.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
// Read and written under seam_mutex(). An empty value means the path comes from the runtime
// configuration.
std::optional<fs::path>& binary_override() {
  static std::optional<fs::path> p;
  return p;
}

// A fractional duration does not convert to the clock's integer ticks by itself, hence the cast:
// 0.5 becomes 500 ms. The steady clock keeps waits unaffected by changes to the system time.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A missing reply and one without usable text both read "no reply", so a time-out and a silent
// refusal look alike in error messages.
std::string detail_of(const std::optional<Json>& reply) {
  if (reply && reply->contains("detail") && (*reply)["detail"].is_string()) {
    std::string d = (*reply)["detail"].get<std::string>();
    if (!d.empty()) return d;
  }
  return "no reply";
}

// A reply without a type compares as null and so matches no name. value() needs a JSON object,
// which read_until() guarantees.
bool is_type(const std::optional<Json>& reply, const char* type) {
  return reply && reply->value("type", Json()) == Json(type);
}

// Two rows for the engine: mono doubled, more than two cut to the first two.
AudioBuffer<float> as_stereo(const AudioBuffer<float>& audio) {
  if (audio.channels() == 2) return audio;
  AudioBuffer<float> out(2, audio.frames());
  if (audio.channels() == 0) return out;
  for (std::size_t c = 0; c < 2; ++c) {
    // Mono reads channel 0 twice; with six channels, 0 and 1 are kept and 2 to 5 dropped.
    auto src = audio.channel(audio.channels() == 1 ? 0 : c);
    std::copy(src.begin(), src.end(), out.channel(c).begin());
  }
  return out;
}

}  // namespace

fs::path bridge_host_binary() {
  std::lock_guard lock(seam_mutex());
  if (binary_override()) return *binary_override();
  return runtime::native_fx_binary();
}

void set_bridge_host_binary_for_testing(std::optional<fs::path> path) {
  std::lock_guard lock(seam_mutex());
  binary_override() = std::move(path);
}

bool bridge_available() {
  const fs::path binary = bridge_host_binary();
  std::error_code ec;
  return fs::is_regular_file(binary, ec) && ::access(binary.c_str(), X_OK) == 0;
}

struct RealtimeFxBridge::Impl {
  std::string vst3_path;
  // load_state() replaces this, so a later start() restores the most recently requested file.
  std::optional<std::string> state_path;
  fs::path temp_dir;
  std::unique_ptr<NativeChild> proc;
  bool plugin_loaded = false;
  // Rises across restarts too, so an id names one command for the life of the bridge.
  std::uint64_t next_id = 1;
  // Covers the waits for "ready" and for the load; state exchanges use the constant directly.
  double startup_timeout = STARTUP_TIMEOUT_S;
  // Recursive because start() calls stop() while already holding it.
  std::recursive_mutex lock;

  bool alive() const { return proc && proc->alive(); }
  std::uint64_t take_id() { return next_id++; }
  std::string name() const { return fs::path(vst3_path).filename().string(); }

  // The first reply of a wanted type (and request id, when given) by the
  // deadline; lines that are not JSON objects and other replies are skipped.
  std::optional<Json> read_until(const std::vector<std::string>& wanted, double timeout,
                                 std::optional<std::uint64_t> request_id = std::nullopt) {
    if (!proc) return std::nullopt;
    // Fixed once before the loop, so skipped lines do not extend the wait: with a limit of 15 s,
    // ten unrelated replies still leave 15 s in total.
    const auto deadline = deadline_after(timeout);
    for (;;) {
      bool ended = false;
      auto line = proc->next_line(deadline, ended);
      // The child's end and the deadline both give an empty result; a caller that must tell them
      // apart asks alive().
      if (!line) return std::nullopt;
      auto parsed = try_parse_json(lenient_utf8(*line));
      if (!parsed || !parsed->is_object()) continue;
      auto type = parsed->value("type", Json());
      if (!type.is_string() || std::find(wanted.begin(), wanted.end(), type.get<std::string>()) == wanted.end())
        continue;
      if (request_id) {
        auto rid = parsed->value("requestId", Json());
        if (!rid.is_number_integer() || rid.get<std::uint64_t>() != *request_id) continue;
      }
      return parsed;
    }
  }

  void send(const std::string& command) {
    if (!alive()) throw RuntimeError("realtime FX host is not running");
    // The length of 3 keeps the NUL in the set, where a plain literal would stop before it. A line
    // break inside a path would otherwise reach the child as a second command.
    if (command.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
      throw RuntimeError("refusing a host command that spans lines");
    // The child can end between the check above and this write, so a failed write gives the same
    // error.
    if (!proc->send_line(command)) throw RuntimeError("realtime FX host is not running");
  }

  std::optional<Json> exchange(const std::string& command, const std::vector<std::string>& wanted, double timeout,
                               std::optional<std::uint64_t> request_id = std::nullopt) {
    // Throws when the command cannot be sent; an empty result means it was sent but no matching
    // reply came.
    send(command);
    return read_until(wanted, timeout, request_id);
  }

  // A second call finds no child and no folder, and changes nothing.
  void stop() {
    std::lock_guard guard(lock);
    std::unique_ptr<NativeChild> child = std::move(proc);
    plugin_loaded = false;
    if (child && child->alive()) {
      // True only if "quit" was written and the child exited within 2 s; otherwise it is killed.
      const bool ended = child->send_line("quit") && child->wait(std::chrono::milliseconds(2000)).has_value();
      if (!ended) child->kill();
    }
    child.reset();
    std::error_code ec;
    if (!temp_dir.empty()) fs::remove_all(temp_dir, ec);
  }

  // Sends a state file's bytes to the slot; nullopt on success, else the detail.
  std::optional<std::string> send_state(const std::string& path) {
    // Base64 makes the state text, since its raw bytes could hold the line breaks that send()
    // refuses.
    std::string bytes = read_file(path);
    const std::uint64_t id = take_id();
    auto reply = exchange("set-state " + std::to_string(id) + " 0 " + base64_encode(bytes),
                          {"state-set", "state-error"}, STARTUP_TIMEOUT_S, id);
    if (is_type(reply, "state-set")) return std::nullopt;
    return detail_of(reply);
  }

  AudioBuffer<float> render(const AudioBuffer<float>& audio, int sample_rate, bool hold) {
    AudioBuffer<float> stereo = as_stereo(audio);
    // An empty block returns at once, even with no child running.
    if (stereo.frames() == 0) return stereo;
    AudioBuffer<float> out;
    {
      std::lock_guard guard(lock);
      // A stopped bridge has no folder left to write into.
      if (!alive()) throw RuntimeError("realtime FX host is not running");
      // The id also keeps the file names apart: render 7 uses in7.wav and out7.wav.
      const std::uint64_t id = take_id();
      const fs::path in = temp_dir / ("in" + std::to_string(id) + ".wav");
      const fs::path outp = temp_dir / ("out" + std::to_string(id) + ".wav");
      // Runs on success and on failure; the error code keeps a file that was never written from
      // raising an error of its own.
      auto cleanup = [&] {
        std::error_code ec;
        fs::remove(in, ec);
        fs::remove(outp, ec);
      };
      try {
        write_float_wav(in, stereo, sample_rate);
        // Output first, then the input: the order the engine reads.
        const std::string command = "render-file " + std::to_string(id) + " 0 " + (hold ? "hold " : "") +
                                    outp.string() + "\t" + in.string();
        auto reply = exchange(command, {"render-done", "render-error"}, RENDER_TIMEOUT_S, id);
        // No reply from a living child means the render timed out. The reply stays empty after the
        // kill, so the check below still throws.
        if (!reply && alive()) {
          // A late reply must never answer the next render.
          stop_engine_only();
        }
        if (!is_type(reply, "render-done")) throw RuntimeError("realtime FX host render failed: " + detail_of(reply));
        out = read_float_wav(outp);
      } catch (...) {
        cleanup();
        throw;
      }
      cleanup();
    }
    AudioBuffer<float> fitted(out.channels(), stereo.frames());
    // The result has the input's length. For 512 frames in, a 500-frame output is copied whole and
    // a 600-frame one loses its last 88.
    const std::size_t n = std::min(out.frames(), stereo.frames());
    for (std::size_t c = 0; c < out.channels(); ++c) std::copy_n(out.channel(c).begin(), n, fitted.channel(c).begin());
    return fitted;
  }

  // Unlike stop(), this skips "quit" and keeps the temporary folder, so a new start() can render
  // again. The caller holds the lock.
  void stop_engine_only() {
    std::unique_ptr<NativeChild> child = std::move(proc);
    plugin_loaded = false;
    if (child) child->kill();
  }
};

RealtimeFxBridge::RealtimeFxBridge(std::string vst3_path, std::optional<std::string> state_path)
    : impl_(std::make_shared<Impl>()) {
  impl_->vst3_path = std::move(vst3_path);
  impl_->state_path = std::move(state_path);
  std::string pattern = (fs::temp_directory_path() / "qm_rtfx_XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw OSError("cannot create a temporary folder", errno);
  impl_->temp_dir = pattern;
}

RealtimeFxBridge::~RealtimeFxBridge() {
  // An exception leaving a destructor would end the process.
  try {
    impl_->stop();
  } catch (...) {
  }
}

const std::string& RealtimeFxBridge::vst3_path() const { return impl_->vst3_path; }
bool RealtimeFxBridge::plugin_loaded() const {
  std::lock_guard guard(impl_->lock);
  return impl_->plugin_loaded;
}
bool RealtimeFxBridge::alive() const {
  std::lock_guard guard(impl_->lock);
  return impl_->alive();
}
const fs::path& RealtimeFxBridge::temp_dir() const { return impl_->temp_dir; }
void RealtimeFxBridge::set_startup_timeout_for_testing(double seconds) { impl_->startup_timeout = seconds; }

// The order matters: the child must report ready before it is given the plug-in, and the plug-in
// must be loaded before its state is sent.
void RealtimeFxBridge::start() {
  std::lock_guard guard(impl_->lock);
  Impl& b = *impl_;
  if (!bridge_available()) throw RuntimeError("realtime FX host is not built: " + bridge_host_binary().string());
  std::error_code ec;
  if (!fs::exists(b.vst3_path, ec)) throw RuntimeError("no VST3 at: " + b.vst3_path);
  b.proc =
      std::make_unique<NativeChild>(std::vector<std::string>{bridge_host_binary().string(), "--service"}, "RealtimeFX");
  if (!b.read_until({"ready"}, b.startup_timeout)) {
    b.stop();
    throw RuntimeError("realtime FX host did not report ready");
  }
  const std::uint64_t id = b.take_id();
  std::optional<Json> reply;
  try {
    reply = b.exchange("load-plugin " + std::to_string(id) + " " + b.vst3_path, {"plugin-ready", "plugin-error"},
                       b.startup_timeout, id);
  } catch (const RuntimeError&) {
    // The send also fails for a path containing a line break, and then the child is still running
    // and has to be stopped.
    if (b.alive()) b.stop();
    throw;
  }
  if (!is_type(reply, "plugin-ready")) {
    const std::string detail = detail_of(reply);
    b.stop();
    throw RuntimeError("realtime FX host could not load '" + b.name() + "': " + detail);
  }
  b.plugin_loaded = true;
  // A missing or empty state file is no error; the plug-in keeps the state it loaded with.
  if (b.state_path && fs::is_regular_file(*b.state_path, ec) && fs::file_size(*b.state_path, ec) > 0) {
    if (auto failure = b.send_state(*b.state_path)) {
      b.stop();
      throw RuntimeError("realtime FX host could not restore the state of '" + b.name() + "': " + *failure);
    }
  }
}

void RealtimeFxBridge::stop() { impl_->stop(); }

AudioBuffer<float> RealtimeFxBridge::process(const AudioBuffer<float>& audio, int sample_rate) {
  return impl_->render(audio, sample_rate, false);
}

// Nothing to prepare: process_stream() passes the sample rate with each block and differs from
// process() only by the "hold" word in its command.
void RealtimeFxBridge::start_stream(int, int) {}

AudioBuffer<float> RealtimeFxBridge::process_stream(const AudioBuffer<float>& pcm, int sample_rate) {
  return impl_->render(pcm, sample_rate, true);
}

Json RealtimeFxBridge::list_parameters() { return Json::array(); }

Json RealtimeFxBridge::set_parameter(const std::string&, const Json&) {
  return Json{{"found", false}, {"ok", false}, {"error", "the realtime host has no parameter channel"}};
}

bool RealtimeFxBridge::load_state(const std::string& state_path) {
  std::lock_guard guard(impl_->lock);
  // Kept even when this call answers false, so that the next start() tries the file.
  impl_->state_path = state_path;
  if (!impl_->alive() || !impl_->plugin_loaded) return false;
  std::error_code ec;
  if (!fs::is_regular_file(state_path, ec)) return false;
  try {
    return !impl_->send_state(state_path).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool RealtimeFxBridge::save_state(const std::string& state_path) {
  std::lock_guard guard(impl_->lock);
  if (!impl_->alive() || !impl_->plugin_loaded) return false;
  try {
    const std::uint64_t id = impl_->take_id();
    auto reply =
        impl_->exchange("get-state " + std::to_string(id) + " 0", {"state", "state-error"}, STARTUP_TIMEOUT_S, id);
    // Anything but a textual state answers false before the target file is touched.
    if (!is_type(reply, "state") || !(*reply)["state"].is_string()) return false;
    atomic_write(state_path, base64_decode((*reply)["state"].get<std::string>()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void RealtimeFxBridge::open_editor(const std::optional<std::string>&, EditorClosedCallback) {
  std::lock_guard guard(impl_->lock);
  // This command carries no request id, so its reply is matched by type alone.
  auto reply = impl_->exchange("open-editor", {"editor-opened", "editor-error"}, EDITOR_TIMEOUT_S);
  if (!is_type(reply, "editor-opened")) {
    const bool has_detail = reply && reply->contains("detail") && (*reply)["detail"].is_string() &&
                            !(*reply)["detail"].get<std::string>().empty();
    throw RuntimeError(has_detail ? (*reply)["detail"].get<std::string>() : "the host did not open the editor");
  }
}

bool RealtimeFxBridge::raise_editor() {
  try {
    // Sends "open-editor" again, turning a failure into false.
    open_editor();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool RealtimeFxBridge::close_editor() { return false; }

}  // namespace qm::plugins
