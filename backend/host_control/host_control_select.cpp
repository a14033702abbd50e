// Plug-in selection: brings the backend to exactly one live worker holding
// the selected plug-in with the requested audio settings, the cheapest way:
// nothing to do, a stream settings change, a parked worker, a standby
// worker, or a new process.
#include <chrono>
#include <cstdio>
#include <thread>

#include "http/http_core.hpp"
#include "app/storage/plugin_path_policy.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/paths.hpp"
#include "plugins/fx_rack/fx_rack_persist.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/fx_rack/restore_refusal.hpp"
#include "plugins/catalogue/scanner/driver.hpp"
#include "plugins/catalogue/scanner/probes.hpp"
#include "host_control/host_control.hpp"

namespace qm::sampling {

namespace {

using namespace std::chrono_literals;

// One request with its defaults filled in. The path drives the hand-off, while requested keeps the
// text as it came in. A raw_state implies forced, and kontakt switches on extra log lines without
// changing how the plug-in is loaded.
struct Selection {
  std::string requested;
  std::string path;
  std::int64_t sample_rate = 48000;
  std::int64_t blocksize = 128;
  std::string latency = "low";
  std::string output_device;
  bool forced = false;
  std::optional<std::string> raw_state;
  bool kontakt = false;
};

// For log lines: "/p/A.vst3" gives "A.vst3", and a path without a slash is returned whole.
std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Failures after the checks come back as an ordinary reply of this shape, while refuse_unloadable
// throws an HttpError with a status code.
Json error_reply(const std::string& message) {
  return Json{{"status", "error"}, {"state", "error"}, {"error", message}};
}

// A record without a state reads as "", which matches none of the states tested here.
std::string load_state() { return app::plugin_load_status().get().value("state", ""); }

Selection read_selection(const Json& payload) {
  Selection s;
  s.requested = payload.at("path").get<std::string>();
  // Missing, null and zero all mean the fallback: a "blocksize" of 0 becomes 128, while 256 is
  // kept.
  auto positive = [&](std::string_view key, std::int64_t fallback) {
    const Json* v = find_key(payload, key);
    if (v == nullptr || v->is_null()) return fallback;
    const std::int64_t n = strict_int(*v);
    return n == 0 ? fallback : n;
  };
  s.sample_rate = positive("sample_rate", 48000);
  s.blocksize = positive("blocksize", 128);
  if (const Json* v = find_key(payload, "latency"); v != nullptr && v->is_string() && !v->get<std::string>().empty()) {
    s.latency = v->get<std::string>();
  }
  if (const Json* v = find_key(payload, "output_device"); v != nullptr && v->is_string()) {
    s.output_device = v->get<std::string>();
  } else {
    // Without a device in the request the current one is kept, so choosing another plug-in does
    // not move the sound to another output. It is read under the lock because a hand-off writes
    // it.
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    s.output_device = live.current_output_device;
  }
  if (const Json* v = find_key(payload, "raw_state"); v != nullptr && v->is_string())
    s.raw_state = v->get<std::string>();
  // A state to restore needs a fresh load, so it forces one: reuse_current declines a forced
  // selection, and hand_off_locked drops the parked worker instead of resuming it.
  s.forced = truthy(find_key(payload, "force_restart")) || s.raw_state.has_value();
  // A Kontakt Audio Unit is replaced by its VST3 bundle only where that
  // bundle's macOS location exists; the path stays as it is here.
  s.path = s.requested;
  s.kontakt = to_lower(s.path.empty() ? s.requested : s.path).find("kontakt") != std::string::npos;
  return s;
}

bool is_vst2(const std::string& path) {
  // Bundles are directories and may arrive with a trailing slash: "/p/Foo.VST/" becomes
  // "/p/foo.vst" and matches, while "/p/foo.vst3" ends in "vst3" and does not. The length test
  // keeps the unsigned subtraction from wrapping on short paths.
  std::string p = to_lower(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.size() >= 4 && p.compare(p.size() - 4, 4, ".vst") == 0;
}

// Shared by the "load", "change_settings" and "resume_stream" commands. The plug-in path is passed
// for "load" alone, since in the other two cases the worker already holds its plug-in.
Json settings_command(const char* type, const Selection& s,
                      const std::optional<std::string>& plugin_path = std::nullopt) {
  Json c{{"type", type}};
  if (plugin_path) c["plugin_path"] = *plugin_path;
  c["sample_rate"] = s.sample_rate;
  c["blocksize"] = s.blocksize;
  c["latency"] = s.latency;
  c["output_device"] = s.output_device;
  return c;
}

// Nothing to do, or a stream settings change, for the plug-in the current
// worker already holds; nullopt when a hand-off is needed.
std::optional<Json> reuse_current(const Selection& s) {
  // Taken out of the locked block so that the write and the wait of up to five seconds run without
  // live.lock, which other routes need.
  LiveProc settings_proc;
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    const bool same = !s.forced && live.proc && live.proc->running() && live.path == s.path;
    if (!same) return std::nullopt;
    const std::string state = load_state();
    if (state == "loading") return Json{{"status", "loading"}, {"state", "loading"}};
    // A worker whose last load or settings change failed is not reused: choosing the same plug-in
    // again goes on to a full hand-off.
    if (state != "ready") return std::nullopt;
    if (live.current_sample_rate == s.sample_rate && live.current_blocksize == s.blocksize &&
        live.current_latency == s.latency && live.current_output_device == s.output_device) {
      return Json{{"status", "success"}, {"state", "ready"}};
    }
    // Recorded together with the "loading" status under one lock, so a second request sees the new
    // settings and the pending state as a pair.
    live.current_sample_rate = s.sample_rate;
    live.current_blocksize = s.blocksize;
    live.current_latency = s.latency;
    live.current_output_device = s.output_device;
    app::plugin_engine_status().update([&](Json& record) {
      record["sample_rate"] = s.sample_rate;
      record["blocksize"] = s.blocksize;
    });
    settings_proc = live.proc;
    // Not ready until the worker has reopened its stream with the new
    // settings: a device that refuses them must not be answered "ready".
    app::set_plugin_status("loading", s.path);
  }
  // When the worker does not take the command, nullopt sends the selection on to hand_off_locked.
  // The path is unchanged there, so this worker is replaced and not parked.
  if (!plugins::write_plugin_host_stdin(settings_proc, settings_command("change_settings", s))) return std::nullopt;
  // The worker answers a reopened stream or the device's refusal within
  // moments; a slower answer is left to the status the client polls.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string state = load_state();
  while (state == "loading" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    state = load_state();
  }
  // "settings_changed" sets this apart from the reply above, where nothing had to be done.
  if (state == "ready") return Json{{"status", "success"}, {"state", "ready"}, {"settings_changed", true}};
  if (state == "error") {
    std::string detail = app::plugin_load_status().get().value("error", std::string());
    if (detail.empty()) detail = "the audio device refused the settings.";
    // For example "The audio stream could not open at 96000 Hz with 64-frame blocks: " followed by
    // the worker's own reason, or by the stock sentence when it gave none.
    return error_reply("The audio stream could not open at " + std::to_string(s.sample_rate) + " Hz with " +
                       std::to_string(s.blocksize) + "-frame blocks: " + detail);
  }
  return Json{{"status", "loading"}, {"state", "loading"}, {"settings_changed", true}};
}

std::string one_decimal(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

// Wall clock seconds since the epoch. They are used to log how long a worker was parked, so a
// clock that is set back spoils that figure and no decision; the deadlines use steady_clock.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The hand-off with live_worker().lock held; answers this request's
// generation, or throws with the failure of the hand-off itself.
std::int64_t hand_off_locked(const Selection& s, const LaunchCmd& launch_cmd) {
  auto& live = app::live_worker();
  // Raised before anything else, so an earlier selection that is still waiting finds its number
  // outdated. The readers, the watchdog and the final check in select_plugin_api all work with
  // this value.
  const std::int64_t generation = ++live.generation;
  if (s.kontakt) {
    log_raw("[KONTAKT LOAD] host spawn enter");
    log_raw("[KONTAKT LOAD] host state " + to_json_text(app::plugin_load_status().get(), JsonStyle::Protocol));
  }
  std::shared_ptr<app::ParkedHost> candidate;
  if (s.forced) {
    // A parked worker of the same plug-in would bring back the instance that the forced restart is
    // meant to replace.
    drop_parked_locked(park_key(s.path, launch_cmd), "forced restart");
  } else {
    candidate = take_parked_host_locked(
        s.path, launch_cmd, app::ParkedHost::Settings{s.sample_rate, s.blocksize, s.latency, s.output_device});
  }

  LiveProc outgoing = live.proc;
  const std::string outgoing_path = live.path.value_or("");
  bool parked = false;
  // Parking is for a change to another plug-in. A forced restart or a reload of the same path
  // retires the old worker instead. The settings passed are those the outgoing worker runs with,
  // so this must come before the live.current_ fields are overwritten below.
  if (outgoing && !s.forced && !outgoing_path.empty() && outgoing_path != s.path) {
    parked = park_plugin_host_locked(outgoing, outgoing_path, outgoing->launch_cmd, live.current_sample_rate,
                                     live.current_blocksize, live.current_latency, live.current_output_device);
  }
  // A parked worker stays alive for a later selection, so the live record merely lets go of it and
  // the meter and engine records are reset. Otherwise it is detached under the lock and its end is
  // left to the asynchronous reaper.
  if (parked) {
    live.proc.reset();
    live.path.reset();
    app::set_plugin_meter();
    app::set_plugin_engine();
  } else {
    reap_plugin_host_async(detach_plugin_host_locked());
  }
  live.stderr_tail.clear();
  // Set before any worker gets a command, so a worker that answers at once does not have its
  // "ready" or "error" overwritten by "loading".
  app::set_plugin_status("loading", s.path);
  live.current_sample_rate = s.sample_rate;
  live.current_blocksize = s.blocksize;
  live.current_latency = s.latency;
  live.current_output_device = s.output_device;

  if (candidate) {
    // The resumed worker takes over this request's generation, in place of the one it was started
    // under.
    candidate->proc->generation = generation;
    candidate->proc->launch_cmd = launch_cmd;
    live.proc = candidate->proc;
    live.path = s.path;
    // The plug-in is still loaded in a parked worker, so resuming its stream is enough, and the
    // standby, spawn and watchdog steps below are skipped. A failed write is thrown and becomes
    // the error reply of select_plugin_api.
    if (!plugins::write_plugin_host_stdin(candidate->proc, settings_command("resume_stream", s))) {
      throw RuntimeError("the parked plug-in host did not take the resume command");
    }
    log_raw("[PLUGIN CACHE] hit: " + name_of(s.path) + " (parked " + one_decimal(now_seconds() - candidate->parked_at) +
            "s)");
    return generation;
  }

  LiveProc proc = take_standby(launch_cmd);
  if (proc) {
    proc->generation = generation;
    proc->launch_cmd = launch_cmd;
    live.proc = proc;
    live.path = s.path;
    // The readers start before the load command is written, so the worker's first answer has
    // someone to read it.
    start_live_readers(proc, s.path, generation);
    if (plugins::write_plugin_host_stdin(proc, settings_command("load", s, s.path))) {
      log_raw("[STANDBY HOST] plugin load dispatched to prewarmed worker (imports already paid)");
    } else {
      // A standby that does not take the command is killed, and clearing proc makes the block
      // below start a new process, so the request still goes through.
      proc->process->kill();
      live.proc.reset();
      proc.reset();
    }
  }
  if (!proc) {
    // A new process gets the path and settings as arguments, in place of the "load" command a
    // standby receives over stdin.
    proc = spawn_live_worker(plugin_host_cmd(launch_cmd,
                                             {s.path, std::to_string(s.sample_rate), std::to_string(s.blocksize),
                                              s.latency, s.output_device, worker_runtime_marker()}),
                             LiveReaderSpec{s.path, generation});
    proc->generation = generation;
    proc->launch_cmd = launch_cmd;
    live.proc = proc;
  }
  live.path = s.path;
  if (s.kontakt) log_raw("[KONTAKT LOAD] host spawn done");
  const auto [budget, label] = plugin_load_budget(s.path.empty() ? s.requested : s.path);
  // Covers a standby and a new process alike. It is given the generation along with the path,
  // which identify the load it was started for.
  start_plugin_load_watchdog(s.path, generation, budget, label);
  return generation;
}

// " Use the VST3 version of "Name" instead." for a VST2 plug-in whose
// hostable twin the catalogue knows; "" otherwise (also when the catalogue
// cannot be read).
std::string vst2_twin_hint(const std::string& path) {
  try {
    for (const auto& entry : plugins::get_installed_plugins()) {
      const Json* p = find_key(entry, "path");
      const Json* alt = find_key(entry, "alternative_path");
      // Skips other plug-ins, and entries of this one that name no alternative; the first entry
      // left supplies the hint. An entry without a type is taken as VST3.
      if (p == nullptr || !p->is_string() || p->get<std::string>() != path || !truthy(alt)) continue;
      const Json* type = find_key(entry, "alternative_type");
      const std::string alt_type = type != nullptr && type->is_string() ? type->get<std::string>() : "VST3";
      return " Use the " + alt_type + " version of \"" + entry.value("name", std::string()) + "\" instead.";
    }
  } catch (const std::exception&) {
  }
  return "";
}

// Throws the refusal of a path that may not be loaded, with the rule that
// failed: 404 for a missing file, 400 for the others. Called before anything
// changes, so the instrument that is loaded stays loaded and ready.
void refuse_unloadable(const Selection& s) {
  const std::string prefix = "The plug-in was not loaded: ";
  // Checked first because the path alone decides it, so the file need not exist. This refusal is
  // also recorded against the plug-in; the ones below are just thrown.
  if (is_vst2(s.path)) {
    std::string message = "This is a VST2 plug-in. The audio engine supports VST3 and AudioUnit only.";
    message += vst2_twin_hint(s.path);
    plugins::record_plugin_failure(s.path, message, "unsupported");
    throw http::HttpError(400, message);
  }
  if (auto reason = plugins::restore_refusal(Json(s.path), true)) throw http::HttpError(400, prefix + *reason);
  // A path may name one class inside a bundle; that part is split off, since it does not exist on
  // disk. The bundle and effect checks come after this, when the file is known to be there.
  if (!qm::exists_follow(app::split_plugin_class(s.path).first))
    throw http::HttpError(404, prefix + "there is no file at " + s.path);
  if (auto reason = app::installed_bundle_refusal(s.path)) throw http::HttpError(400, prefix + *reason);
  // An effect takes no notes: every take of it would fail as a note that
  // never reached the instrument.
  if (auto effect = plugins::effect_taken_as_instrument(s.path))
    throw http::HttpError(400, prefix + "\"" + effect->name + "\" is an effect (" + effect->subcategories +
                                   "), not an instrument. Load it in an FX slot instead.");
}

}  // namespace

Json select_plugin_api(const Json& payload) {
  const Selection s = read_selection(payload);
  auto& live = app::live_worker();
  // A hand-off under a running capture would silence its note and leave a
  // broken take reported as complete.
  reject_if_capture_busy();
  if (!(s.path.empty() || s.path == "None")) refuse_unloadable(s);

  // A state held for an earlier load must not end up in this one. It is kept when the same plug-in
  // is still loading, because that load may be the one it was held for. A request with its own
  // raw_state skips this and stores the new state further down.
  if (!s.raw_state) {
    bool same_loading;
    {
      std::lock_guard lock(live.lock);
      same_loading = !s.forced && live.proc && live.proc->running() && live.path == s.path && load_state() == "loading";
    }
    if (!same_loading) app::discard_pending_plugin_state();
  }
  if (s.kontakt) {
    std::optional<std::string> previous;
    {
      std::lock_guard lock(live.lock);
      previous = live.path;
    }
    log_raw("[KONTAKT LOAD] request enter");
    log_raw("[KONTAKT LOAD] requested path " + s.requested);
    log_raw("[KONTAKT LOAD] normalized path " + s.path);
    log_raw("[KONTAKT LOAD] previous host path " + previous.value_or("None"));
    log_raw(std::string("[KONTAKT LOAD] path mismatch ") +
            (previous && !previous->empty() && *previous != s.path ? "yes" : "no"));
  }

  // An empty path or "None" unloads. The raised generation tells a selection that is still waiting
  // that it has been overtaken, and the live tempo is forgotten along with the worker.
  if (s.path.empty() || s.path == "None") {
    std::lock_guard lock(live.lock);
    live.tempo.reset();
    ++live.generation;
    stop_plugin_host_locked();
    app::set_plugin_status("idle");
    return Json{{"status", "success"}};
  }

  if (!plugins::plugin_host_library_available()) {
    const std::string message = "\"" + plugins::plugin_failure_name(s.path) +
                                "\" must be played on the native audio engine: this build has no in-process plug-in "
                                "host to fall back to. Nothing was recorded against the plug-in.";
    app::set_plugin_status("error", s.path, message);
    Json reply = error_reply(message);
    reply["native_only"] = true;
    return reply;
  }

  if (s.raw_state) {
    // Held before the hand-off starts, so the state is already in place however soon the new
    // worker finishes loading. Each failure below that ends the request discards it again, so it
    // cannot reach a later load.
    app::hold_plugin_state_for_restore(s.path, *s.raw_state);
  } else if (s.forced) {
    // A forced restart without a given state carries over the present one, but just when this very
    // plug-in is loaded and ready. The lock is released before the state is asked for.
    bool ready_here;
    {
      std::lock_guard lock(live.lock);
      ready_here = live.path == s.path && load_state() == "ready";
    }
    if (ready_here) plugins::remember_state_for_restart(s.path);
  }

  if (auto reply = reuse_current(s)) return *reply;

  LaunchCmd launch_cmd;
  try {
    // Resolved before the hand-off, so a failure here ends the request while the worker that was
    // running is still in place.
    launch_cmd = plugins::plugin_launch_cmd(s.path);
  } catch (const std::exception& e) {
    app::discard_pending_plugin_state(s.path);
    if (s.kontakt) log_raw(std::string("[KONTAKT LOAD] failed reason host spawn failed: ") + e.what());
    app::set_plugin_status("error", s.path, e.what());
    return error_reply(e.what());
  }

  std::int64_t generation;
  {
    // The catch sits inside the lock, so the "error" status is written before another selection
    // can start its own hand-off and have its "loading" overwritten.
    std::lock_guard lock(live.lock);
    try {
      generation = hand_off_locked(s, launch_cmd);
    } catch (const std::exception& e) {
      app::discard_pending_plugin_state(s.path);
      if (s.kontakt) log_raw(std::string("[KONTAKT LOAD] failed reason host spawn failed: ") + e.what());
      app::set_plugin_status("error", s.path, e.what());
      return error_reply(e.what());
    }
  }

  // A short wait lets a resumed worker or a quick failure be answered directly. It looks every 20
  // ms for at most 300 ms; after that the client follows the status itself.
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string state = load_state();
    if (state == "ready" || state == "error") break;
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lock(live.lock);
    const Json status = app::plugin_load_status().get();
    // The state counts for this request if no later selection or restart has raised the
    // generation. For example, if this hand-off got 7 and another has since made it 8, a "ready"
    // belongs to that one, and this request answers "loading".
    if (live.generation == generation && status.value("path", "") == s.path) {
      if (status.value("state", "") == "ready") return Json{{"status", "success"}, {"state", "ready"}};
      // A worker that could not load or open its stream said so already.
      if (status.value("state", "") == "error") {
        const std::string detail = status.value("error", std::string());
        return error_reply(detail.empty() ? "The plug-in host failed to start." : detail);
      }
    }
  }
  return Json{{"status", "loading"}, {"state", "loading"}};
}

}  // namespace qm::sampling
