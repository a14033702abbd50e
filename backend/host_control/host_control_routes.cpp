// The plug-in host routes besides selection: status, restart and
// architecture, the MIDI and transport routes, the cancel of a running
// sampling run, and the capture relay guard the sampling routes share.
#include <chrono>
#include <cmath>
#include <thread>

#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/arch_cache.hpp"
#include "host_control/host_control.hpp"

namespace qm::sampling {

namespace {

constexpr const char* NO_READY_HOST = "No ready plugin host is running.";
// How long the open-editor route waits for the worker to say its editor
// could not open.
constexpr int EDITOR_ANSWER_WAIT_MS = 1500;

// Never returns, and callers rely on that: open_editor goes on to use its worker after the refusal
// branch without another null check.
[[noreturn]] void refuse(const std::string& detail) { throw http::HttpError(409, detail); }

// A false from the send becomes the 409 of refuse. The "success" reply says that the command was
// handed over; no answer from the worker is awaited here.
Json send_or_refuse(const Json& command) {
  if (!plugins::send_to_plugin_host(command)) refuse(NO_READY_HOST);
  return Json{{"status", "success"}};
}

// A number of the request that must be finite: the worker and the status
// record cannot carry NaN or infinity.
double finite_number(const Json& payload, std::string_view key) {
  const Json* v = find_key(payload, key);
  // A missing key and a value that is not a number both become NaN, so the one isfinite test below
  // turns every bad case into the same 422. The callers clamp afterwards, and a clamp built from
  // min and max would let NaN through, because comparisons with NaN are false.
  const double value = v != nullptr && v->is_number() ? v->get<double>() : std::nan("");
  if (!std::isfinite(value)) {
    throw http::HttpError(422, std::string(key) + " must be a finite number");
  }
  return value;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

// ---------------------------------------------------------------------------
// Capture relay guard

void reject_if_capture_busy() {
  // The flag is copied out under the lock and the refusal is thrown after it is released. This
  // check claims nothing: a run that wants the relay must go through claim_capture_relay, which
  // tests and sets under one lock.
  bool claimed;
  {
    auto& relay = app::capture_relay();
    std::lock_guard lock(relay.lock);
    claimed = relay.queue != nullptr;
  }
  if (claimed) refuse(CAPTURE_BUSY);
}

// The queue pointer doubles as the busy flag, so it must not be null. Test and set share one lock,
// so of two runs that start together one gets true and the other false.
bool claim_capture_relay(const std::shared_ptr<app::EventQueue>& queue) {
  auto& relay = app::capture_relay();
  std::lock_guard lock(relay.lock);
  if (relay.queue) return false;
  relay.queue = queue;
  // Forgets the worker of the run before, so a cancel that comes before this run's first command
  // cannot be sent to that old worker.
  relay.worker.reset();
  return true;
}

void release_capture_relay(const std::shared_ptr<app::EventQueue>& queue) {
  LiveProc worker;  // dropped after the lock
  auto& relay = app::capture_relay();
  std::lock_guard lock(relay.lock);
  // The relay is given back by the queue that claimed it and by no other. A late or repeated
  // release finds a different pointer, or none, and leaves a newer run's claim alone.
  if (relay.queue != queue) return;
  relay.queue.reset();
  worker = std::move(relay.worker);
}

// Sends a command of a run to the current worker and notes that worker in the relay, so
// cancel_abandoned_capture can still reach it after a selection has made another one current. The
// two locks are taken one after the other and not nested, and neither is held during the write.
bool send_capture_command(const std::shared_ptr<app::EventQueue>& queue, const Json& command) {
  LiveProc proc;
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    proc = live.proc;
  }
  {
    auto& relay = app::capture_relay();
    std::lock_guard lock(relay.lock);
    // Noted before the write, so a cancel that arrives while the command is going out already
    // finds its target.
    if (relay.queue == queue) relay.worker = proc;
  }
  return plugins::write_plugin_host_stdin(proc, command);
}

// Aims at the worker that was noted for the capture, and at the current one when none was noted. A
// failure is logged and goes no further, so the caller can carry on with its own clean-up.
void cancel_abandoned_capture() {
  try {
    LiveProc target;
    {
      auto& relay = app::capture_relay();
      std::lock_guard lock(relay.lock);
      target = relay.worker;
    }
    if (!target) {
      auto& live = app::live_worker();
      std::lock_guard lock(live.lock);
      target = live.proc;
    }
    plugins::write_plugin_host_stdin(target, Json{{"type", "cancel_render"}});
  } catch (const std::exception& e) {
    log_raw(std::string("[CAPTURE] cancel of an abandoned run not sent: ") + e.what());
  }
}

// Limits a tempo to 30 to 300: 450 becomes 300, 12 becomes 30, and 120 stays as it is.
double clamp_tempo(double value) { return std::max(std::min(value, 300.0), 30.0); }

// The tempo argument wins over the plan's own "tempo". When both are missing or null the answer is
// nullopt, and neither the plan nor the live tempo is touched. With no argument and a plan tempo
// of 400, the plan is rewritten to 300, live.tempo becomes 300 and 300 is returned, so all three
// agree.
std::optional<double> take_capture_tempo(Json& plan, std::optional<double> tempo) {
  if (!tempo) {
    const Json* v = find_key(plan, "tempo");
    if (v != nullptr && !v->is_null()) tempo = strict_real(*v);
  }
  if (!tempo) return std::nullopt;
  const double clamped = clamp_tempo(*tempo);
  plan["tempo"] = clamped;
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  live.tempo = clamped;
  return clamped;
}

// ---------------------------------------------------------------------------
// Status, restart, architecture

Json get_plugin_status() {
  // The reply is a local copy, so the keys added below do not enter the shared load record. The
  // records are read one after another and may therefore stem from slightly different moments.
  Json reply = app::plugin_load_status().get();
  reply["meter"] = app::plugin_meter_status().get();
  reply["engine"] = app::plugin_engine_status().get();
  reply["python_host_available"] = plugins::plugin_host_library_available();
  return reply;
}

namespace {

// Restarts the current worker on its plug-in and settings. Under live.lock.
Json restart_current_locked() {
  auto& live = app::live_worker();
  // live.path must hold a value here; both callers check that first. Path and settings are copied
  // before the stop, so the restart does not depend on what the stop leaves in the live record. A
  // zero rate or block size and an empty latency fall back to 48000, 128 and "low", the same
  // defaults read_selection uses.
  const std::string path = *live.path;
  const std::int64_t sample_rate = live.current_sample_rate != 0 ? live.current_sample_rate : 48000;
  const std::int64_t blocksize = live.current_blocksize != 0 ? live.current_blocksize : 128;
  const std::string latency = live.current_latency.empty() ? "low" : live.current_latency;
  const std::string device = live.current_output_device;
  // The new number marks the start of another worker. A select_plugin_api call still waiting for
  // its own load sees that the number has moved on and does not report this worker's state as its
  // own.
  const std::int64_t generation = ++live.generation;
  stop_plugin_host_locked();
  try {
    // A failure to build the launch command is swallowed here because the same call is made again
    // below, where its error reaches the status and the reply.
    drop_parked_locked(park_key(path, plugins::plugin_launch_cmd(path)), "host restarted");
  } catch (const std::exception&) {
  }
  live.stderr_tail.clear();
  app::set_plugin_status("loading", path);
  try {
    auto cmd =
        plugin_host_cmd(plugins::plugin_launch_cmd(path), {path, std::to_string(sample_rate), std::to_string(blocksize),
                                                           latency, device, worker_runtime_marker()});
    live.proc = spawn_live_worker(cmd, LiveReaderSpec{path, generation});
    live.path = path;
  } catch (const std::exception& e) {
    // A failed start is answered as a reply and not thrown: restart_stuck_worker reads its
    // "status" to form a bool.
    app::set_plugin_status("error", path, e.what());
    return Json{{"status", "error"}, {"error", e.what()}};
  }
  return Json{{"status", "success"}, {"message", "Plugin host restarted"}};
}

}  // namespace

Json restart_plugin_host_api() {
  reject_if_capture_busy();
  auto& live = app::live_worker();
  // Held from the path check to the end of the restart, so no selection can swap the worker in
  // between.
  std::lock_guard lock(live.lock);
  if (!live.path || live.path->empty()) return Json{{"status", "success"}, {"message", "No active plugin to restart"}};
  return restart_current_locked();
}

bool restart_stuck_worker(const LiveProc& stuck) {
  auto& live = app::live_worker();
  // The stuck worker is compared by identity under the lock, so a caller with an outdated handle
  // gets false and the current worker is left running. A capture that holds the relay does not
  // block this restart, unlike restart_plugin_host_api.
  std::lock_guard lock(live.lock);
  // A selection since then made another worker current: that one is fine.
  if (!stuck || live.proc != stuck || !live.path || live.path->empty()) return false;
  log_raw("[PluginHost] restarting a worker stuck in a render: " + *live.path);
  return restart_current_locked().value("status", "") == "success";
}

// Looks every 50 ms until the state leaves "loading" or the limit runs out. The status returned at
// the limit can still say "loading", so callers must check it. With a limit of zero the status is
// read once and returned.
Json await_plugin_load(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Json status = app::plugin_load_status().get();
    if (status.value("state", "") != "loading" || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Json get_plugin_arch(const std::string& path) { return get_plugin_arch_on(path, plugins::default_arch_platform()); }

Json get_plugin_arch_on(const std::string& path, const plugins::ArchPlatform& platform) {
  // Translation to x86_64 exists only on Apple silicon.
  if (platform.system_name != "Darwin" || platform.machine != "arm64") return Json{{"x86_only", false}};
  try {
    // A class suffix is not part of the file name and is cut off: "/p/A.vst3|class=X" is looked up
    // as "/p/A.vst3". Without a suffix, find gives npos and substr keeps the whole path.
    return Json{{"x86_only", plugins::plugin_binary_is_x86_only(path.substr(0, path.find("|class=")), platform)}};
  } catch (const std::exception&) {
    return Json{{"x86_only", false}};
  }
}

// ---------------------------------------------------------------------------
// MIDI and transport

Json note_on_api(const Json& p) {
  return send_or_refuse(
      Json{{"type", "note_on"}, {"note", p.at("note")}, {"velocity", value_default(p, "velocity", 100)}});
}

Json note_off_api(const Json& p) { return send_or_refuse(Json{{"type", "note_off"}, {"note", p.at("note")}}); }

Json keyswitch_hold_api(const Json& p) {
  // The notes are written straight into the command's line as they were
  // bound (a long list packed, a byte a note): taken by value and then
  // braced into a command record, a list of millions of notes was held
  // three times over as records, and once more as the line.
  static const Json none = Json::array();
  // A request without "notes" sends an empty list. The static array gives the reference something
  // to bind to without copying the given list.
  const Json* given = find_key(p, "notes");
  const Json& notes = given != nullptr ? *given : none;
  constexpr std::string_view head = R"({"type": "keyswitch_hold", "notes": )";
  const std::string_view separator = json_format(JsonStyle::Protocol).item_separator;
  std::string line;
  // The size is worked out with the same separator that is written below, plus one for the closing
  // brace, so the line is allocated once even for a very long list.
  line.reserve(head.size() + integer_list_text_size(notes, separator) + 1);
  line += head;
  append_integer_list_text(line, notes, separator);
  line += '}';
  if (!plugins::send_line_to_plugin_host(line)) refuse(NO_READY_HOST);
  return Json{{"status", "success"}};
}

Json retrigger_api(const Json& p) {
  return send_or_refuse(Json{{"type", "note_retrigger"},
                             {"note", p.at("note")},
                             {"velocity", value_default(p, "velocity", 100)},
                             {"off_note", value_default(p, "off_note", nullptr)}});
}

Json control_change_api(const Json& p) {
  const Json control = p.at("control");
  const Json value = p.at("value");
  const Json channel = value_default(p, "channel", 0);
  // The result is kept and logged before the refusal, so a change that reached no worker still
  // leaves a line in the log.
  const bool sent = plugins::send_to_plugin_host(
      Json{{"type", "control_change"}, {"control", control}, {"value", value}, {"channel", channel}});
  log_raw("CONTROL CHANGE control=" + value_text(control) + " value=" + value_text(value) +
          " channel=" + value_text(channel) + " sent_to_plugin=" + py_bool(sent));
  if (!sent) refuse(NO_READY_HOST);
  return Json{{"status", "success"}};
}

Json panic_api() { return send_or_refuse(Json{{"type", "panic"}}); }

Json reset_underruns_api() {
  // The local counter is cleared first and whatever the worker does; without a worker the reply is
  // still a success, with a note that tells the two cases apart.
  app::plugin_engine_status().update([](Json& record) { record["underruns"] = 0; });
  if (plugins::send_to_plugin_host(Json{{"type", "reset_underruns"}})) return Json{{"status", "success"}};
  return Json{{"status", "success"}, {"note", "Local underruns counter reset, but host worker was not active."}};
}

Json set_plugin_gain(const Json& p) {
  // Held to -48 to 12 dB: 20 becomes 12 and -60 becomes -48.
  const double gain = std::max(std::min(finite_number(p, "gain_db"), 12.0), -48.0);
  const Json meter = app::plugin_meter_status().get();
  // The meter record is written as a whole, so the current levels are read and passed back to
  // change the gain alone. The gain is kept there even when no worker takes the command, and the
  // reply then says "queued" instead of refusing.
  app::set_plugin_meter(lenient_real(value_default(meter, "left", 0.0), 0.0),
                        lenient_real(value_default(meter, "right", 0.0), 0.0), gain);
  const bool sent = plugins::send_to_plugin_host(Json{{"type", "set_gain"}, {"gain_db", gain}});
  return Json{{"status", sent ? "success" : "queued"}, {"gain_db", gain}};
}

Json set_plugin_tempo(const Json& p) {
  const Json* given = find_key(p, "tempo");
  // A missing or null tempo means 120; anything else must be a finite number and is then clamped.
  const double tempo = clamp_tempo(given == nullptr || given->is_null() ? 120.0 : finite_number(p, "tempo"));
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    live.tempo = tempo;
  }
  const bool sent = plugins::send_to_plugin_host(Json{{"type", "set_tempo"}, {"tempo", tempo}});
  return Json{{"status", sent ? "success" : "queued"}, {"tempo", tempo}};
}

Json set_monitor_enabled_api(const Json& p) {
  const bool enabled = p.at("enabled").get<bool>();
  const bool sent = plugins::send_to_plugin_host(Json{{"type", "set_monitor_enabled"}, {"enabled", enabled}});
  log_raw(std::string("[BUG LOG][BACKEND] PLUGIN MONITOR enabled=") + py_bool(enabled) +
          " sent_to_plugin=" + py_bool(sent));
  if (!sent) refuse(NO_READY_HOST);
  return Json{{"status", "success"}, {"monitor_enabled", enabled}};
}

Json set_host_stream_suspended(const Json& p) {
  const bool suspended = p.at("suspended").get<bool>();
  // A missing worker is no refusal here: the reply stays a success and "sent_to_host" tells
  // whether the command went out.
  const bool sent = plugins::send_to_plugin_host(Json{{"type", suspended ? "suspend_stream" : "resume_stream"}});
  return Json{{"status", "success"}, {"suspended", suspended}, {"sent_to_host", sent}};
}

Json open_editor(const Json& p) {
  const std::string path = p.at("path").get<std::string>();
  const Json status = app::plugin_load_status().get();
  // The path must match as well as the state, so a request for a plug-in that has since been
  // replaced does not open the editor of its successor.
  if (status.value("state", "") != "ready" || status.value("path", "") != path) {
    refuse("Load the plugin successfully before opening its editor.");
  }
  auto& live = app::live_worker();
  LiveProc proc;
  {
    // Tagged before the command goes out, so a quick failure cannot
    // arrive before the route looks for it.
    std::lock_guard lock(live.lock);
    // The wait below runs on this copy, so a selection that swaps live.proc meanwhile does not
    // change which worker's flags are read.
    proc = live.proc;
    if (proc) {
      proc->editor_open = true;
      proc->editor_error.reset();
    }
  }
  if (!proc || !plugins::write_plugin_host_stdin(proc, Json{{"type", "open_editor"}})) {
    if (proc) proc->editor_open = false;
    refuse("Plugin host is not available.");
  }
  // An editor that cannot open (none, or no display) fails at once; one
  // that opens keeps the tag until its window closes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(EDITOR_ANSWER_WAIT_MS);
  // The lock is not held while waiting, so selections and the worker's answer can go on. The loop
  // ends early when the tag is cleared; a tag still set after 1500 ms counts as an opened editor.
  while (proc->editor_open.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<std::string> failure;
  {
    std::lock_guard lock(live.lock);
    // A cleared tag alone is no failure, since closing the window clears it too; what decides is
    // whether an error text was left.
    failure = proc->editor_error;
  }
  if (failure) refuse(*failure);
  return Json{{"status", "success"}};
}

Json cancel_create_samples() {
  // Both cancels are attempted before either result is looked at, so a native run and one in the
  // worker are both told to stop. The refusal comes when there was no native run to cancel and no
  // worker took the command.
  const std::size_t native = app::native_sampling_cancels().cancel_all();
  const bool sent = plugins::send_to_plugin_host(Json{{"type", "cancel_render"}});
  if (native == 0 && !sent) refuse("No plug-in host is running.");
  return Json{{"ok", true}};
}

}  // namespace qm::sampling
