// The readers of a live plug-in worker's pipes: the event monitor, which
// turns the worker's events into the load status, meters and engine figures
// and relays capture events, and the standard-error reader, which keeps the
// current worker's last lines to explain a crash.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "host_control/host_control.hpp"

namespace qm::sampling {

namespace {

// What the callbacks of one worker share. The worker is held weakly because the callbacks are
// attached to that same worker: a strong reference here could keep it alive through its own
// readers.
struct Monitor {
  std::weak_ptr<app::LiveHostProc> proc;
  std::string path;
  // Used only while the worker carries no generation of its own, see generation_of.
  std::int64_t generation = 0;
  // Set when the worker turned out to be neither current nor parked: from
  // then on its output is still drained (so it never blocks on a full pipe)
  // but nothing of it is used.
  std::atomic<bool> events_ended{false};
  // Separate from events_ended because on_stderr makes its own, looser check; one stream can be
  // given up while the other is still followed.
  std::atomic<bool> stderr_ended{false};
};

// Ignores case and matches anywhere in the text, folder names of a path included. The result only
// decides on extra log lines.
bool mentions_kontakt(const std::string& text) { return to_lower(text).find("kontakt") != std::string::npos; }

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A field as text: a text as it is, another value in its plain form, the
// fallback when absent or null.
std::string text_field(const Json& message, std::string_view key, const std::string& fallback) {
  const Json* v = find_key(message, key);
  if (v == nullptr || v->is_null()) return fallback;
  return v->is_string() ? v->get<std::string>() : value_text(*v);
}

// An absent field gives the fallback; a present one goes through lenient_real, which is handed the
// same fallback.
double number_field(const Json& message, std::string_view key, double fallback) {
  const Json* v = find_key(message, key);
  if (v == nullptr) return fallback;
  return lenient_real(*v, fallback);
}

// The worker's own number wins over the one its monitor was created with, so a worker that is
// given a new generation later is still recognised by its existing readers.
std::int64_t generation_of(const app::LiveHostProc& proc, std::int64_t fallback) {
  return proc.generation.value_or(fallback);
}

// Copies the queue pointer under the relay's lock and puts the message after releasing it; the
// copy keeps the queue alive if the claim is released meanwhile. Without a claimed relay the
// message is dropped. Must not be called with the host lock held, as the two locks are never held
// together.
void relay(Json message) {
  std::shared_ptr<app::EventQueue> queue;
  {
    auto& relay_state = app::capture_relay();
    std::lock_guard lock(relay_state.lock);
    queue = relay_state.queue;
  }
  if (queue) queue->put(std::move(message));
}

void log_plugin_init(const Json& m) {
  auto v = [&](std::string_view key) { return value_text(model::entry(m, key)); };
  log_raw("[PluginHost] INIT name=" + v("plugin_name") + " sample_rate=" + v("sample_rate") +
          " buffer_size=" + v("buffer_size") + " input_buses=" + v("input_bus_count") +
          " main_output_channels=" + v("main_output_channels") + " prepared=" + v("plugin_prepared") +
          " activated=" + v("plugin_activated") + " callback_running=" + v("audio_callback_running") +
          " output_device=" + value_repr(model::entry(m, "host_output_device")) + " processblock_called=" +
          v("processblock_called") + " warmup_silent_block_peak=" + v("warmup_silent_block_peak") +
          " load_plugin=" + v("load_plugin_time") + "s warmup=" + v("warmup_time") +
          "s total_load=" + v("total_load_time") + "s rss=" + v("rss_after_mb") + "MB");
}

// Work that react_locked decides on but on_event carries out after releasing the host lock, so
// that writing to the worker does not hold up others who need the lock.
struct AfterLock {
  std::optional<std::string> restore_blob;
  std::optional<double> reapply_tempo;
};

// The reaction to one event of the current worker; the host lock is held.
void react_locked(Monitor& mon, const LiveProc& proc, const std::string& type, const Json& m, AfterLock& after) {
  // Runs only after on_event has confirmed the worker and its generation, so everything here may
  // change the shared status for `path`. An event type not listed has no effect.
  auto& live = app::live_worker();
  const std::string& path = mon.path;
  if (type == "stream_resumed") {
    // Only an explicit false counts as a failure; a missing or non-boolean "ok" is taken as
    // success.
    const Json* ok = find_key(m, "ok");
    if (ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
      app::set_plugin_status("error", path, "The audio device could not be reopened.");
      log_raw("[PLUGIN CACHE] resume FAILED for " + path);
    } else {
      app::set_plugin_status("ready", path);
      after.reapply_tempo = live.tempo;
      log_raw("[PLUGIN CACHE] resumed " + name_of(path) + " rate=" + value_text(model::entry(m, "sample_rate")) +
              " block=" + value_text(model::entry(m, "blocksize")));
    }
  } else if (type == "stream_restarted") {
    // The stream reopened with a selection's new settings.
    app::set_plugin_status("ready", path);
  } else if (type == "plugin_init") {
    log_plugin_init(m);
    std::string name = text_field(m, "plugin_name", "");
    if (mentions_kontakt(name.empty() ? path : name)) log_raw("[KONTAKT LOAD] prepared/activated True");
  } else if (type == "ready") {
    // A held state delays "ready": the status is left alone here and on_event sets it once the
    // state has been handed to the worker. Reporting it now would show the plug-in as ready with
    // its default sound. Without a held state, ready is set at once.
    Json held = app::take_pending_state(path);
    if (held.is_string()) {
      after.restore_blob = held.get<std::string>();
    } else {
      app::set_plugin_status("ready", path);
    }
    // A freshly loaded worker does not know the tempo the user set earlier. When none is stored,
    // nothing is sent.
    after.reapply_tempo = live.tempo;
    app::set_plugin_engine(model::entry(m, "engine"));
    log_raw("[PluginHost] Ready: " + path);
    if (mentions_kontakt(path)) {
      log_raw("[KONTAKT LOAD] host state " + to_json_text(app::plugin_load_status().get(), JsonStyle::Protocol));
    }
  } else if (type == "error") {
    // The load failed, so the state waiting for this path is dropped and cannot be picked up by a
    // later "ready".
    app::discard_pending_plugin_state(path);
    const std::string error = text_field(m, "error", "Plugin host error.");
    app::set_plugin_status("error", path, error);
    log_raw("[PluginHost] Error: " + path + ": " + text_field(m, "error", ""));
    // The worker's own message decides, without the fallback wording, whether the plug-in is to
    // blame. Other errors appear in the status but leave the plug-in's failure record alone.
    if (plugins::worker_error_is_plugin_fault(text_field(m, "error", ""))) {
      plugins::record_plugin_failure(path, error, "error");
    }
    if (mentions_kontakt(path)) log_raw("[KONTAKT LOAD] failed reason " + error);
  } else if (type == "engine_warning") {
    const std::string warning = text_field(m, "warning", "");
    // Adds the warning to the existing record and keeps its state: a plug-in that is ready stays
    // ready.
    app::plugin_load_status().update([&](Json& record) { record["warning"] = warning; });
    log_raw("[PluginHost] Engine warning: " + warning);
  } else if (type == "state_restored") {
    log_raw(rstrip("[PluginHost] state restored=" + value_text(model::entry(m, "restored")) +
                   " size=" + value_text(value_default(m, "state_size", 0)) + " " + text_field(m, "reason", "")));
  } else if (type == "state_restore_error") {
    const std::string warning = text_field(m, "error", "Failed to restore the saved plug-in state.");
    app::plugin_load_status().update([&](Json& record) { record["warning"] = warning; });
    log_raw("[PluginHost] " + warning);
  } else if (type == "editor_closed") {
    proc->editor_open = false;
    log_raw("[PluginHost] Editor closed: " + path);
  } else if (type == "editor_error") {
    // The error first: the open-editor route reads it once the tag falls.
    proc->editor_error = text_field(m, "error", "The plug-in editor could not be opened.");
    proc->editor_open = false;
    log_raw("[PluginHost] Editor failed: " + path + ": " + *proc->editor_error);
  } else if (type == "gain") {
    // This event carries just the gain, so the last left and right levels are read back and stored
    // again with it; otherwise the meter would drop to zero on every gain change.
    const Json meter = app::plugin_meter_status().get();
    app::set_plugin_meter(number_field(meter, "left", 0.0), number_field(meter, "right", 0.0),
                          number_field(m, "gain_db", 0.0));
  } else if (type == "state") {
    // The request id ties the answer to the capture that asked for it. Failures, below, go the
    // same way with an "error" field in place of the state, so that the one waiting gets an answer
    // either way.
    plugins::deliver_state_capture(proc, model::entry(m, "request_id"),
                                   Json{{"raw_state", model::entry(m, "raw_state")},
                                        {"state_size", value_default(m, "state_size", 0)},
                                        {"plugin_name", model::entry(m, "plugin_name")},
                                        {"instance_id", model::entry(m, "instance_id")},
                                        {"initial_state_hash", model::entry(m, "initial_state_hash")},
                                        {"current_state_hash", model::entry(m, "current_state_hash")}});
  } else if (type == "state_error") {
    plugins::deliver_state_capture(proc, model::entry(m, "request_id"),
                                   Json{{"error", text_field(m, "error", "Unknown state capture error")}});
  }
}

// Sorts events into three paths. Meters need only the current worker, capture and log events are
// relayed whatever worker sent them, and everything else must come from the current worker under
// the current generation before react_locked sees it.
void on_event(Monitor& mon, const Json& message) {
  if (mon.events_ended || !message.is_object()) return;
  LiveProc proc = mon.proc.lock();
  if (!proc) return;
  const Json* type_value = find_key(message, "type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
  auto& live = app::live_worker();

  if (type == "meter") {
    bool current;
    {
      std::lock_guard lock(live.lock);
      current = live.proc == proc;
    }
    if (current) {
      // A meter event without a gain keeps the last one: with -6 dB stored and only left and right
      // in the message, -6 stays.
      const double gain = number_field(app::plugin_meter_status().get(), "gain_db", 0.0);
      app::set_plugin_meter(number_field(message, "left", 0.0), number_field(message, "right", 0.0),
                            number_field(message, "gain_db", gain));
      app::set_plugin_engine(model::entry(message, "engine"));
    }
    return;
  }
  if (type == "capture_progress" || type == "capture_take" || type == "capture_complete" || type == "capture_error" ||
      type == "log") {
    // Whichever worker they come from: a parked worker may still finish a
    // capture that a sampling route claimed.
    relay(message);
    return;
  }

  AfterLock after;
  {
    std::lock_guard lock(live.lock);
    if (live.proc != proc) {
      // A parked worker may be made current again, so its events are skipped one by one and the
      // monitor stays usable. A worker that is neither current nor parked is given up for good.
      if (!is_parked_proc_locked(proc)) mon.events_ended = true;
      return;
    }
    // The same worker under an outdated generation belongs to a load that has been superseded; its
    // late "ready" or "error" must not overwrite the newer status.
    if (generation_of(*proc, mon.generation) != live.generation) {
      mon.events_ended = true;
      return;
    }
    react_locked(mon, proc, type, message, after);
  }
  // The lock is released here; `proc` keeps the worker object alive during the writes even if
  // another thread replaces it.
  if (after.reapply_tempo) {
    plugins::write_plugin_host_stdin(proc, Json{{"type", "set_tempo"}, {"tempo", *after.reapply_tempo}});
  }
  if (after.restore_blob && !after.restore_blob->empty()) {
    plugins::restore_pending_state(mon.path, proc, after.restore_blob);
    // The lock was free during the restore, so everything is checked again: the worker may have
    // been replaced, or the load marked as failed. Only a status still "loading" for this path
    // moves on to "ready", which keeps an error reported meanwhile from being hidden.
    std::lock_guard lock(live.lock);
    const Json status = app::plugin_load_status().get();
    if (live.proc == proc && generation_of(*proc, mon.generation) == live.generation &&
        status.value("state", "") == "loading" && status.value("path", "") == mon.path) {
      app::set_plugin_status("ready", mon.path);
    }
  }
}

// At least eight upper-case hex digits: 139 becomes "0000008B".
std::string hex_code(std::int64_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(code));
  return buf;
}

// How the worker ended, in words: its signal or its exit status.
std::string death_of(int return_code, const char* when) {
  // A negative code is the negated signal number: on Linux -11 reads "signal 11, SIGSEGV".
  // sigabbrev_np gives null for an unknown signal, and then the number stands alone.
  if (return_code < 0) {
    const int signal = -return_code;
    const char* name = sigabbrev_np(signal);
    const std::string named = "signal " + std::to_string(signal) + (name ? ", SIG" + std::string(name) : "");
    // A signal that does not count as a crash is worded as an end from outside, so the user does
    // not blame the plug-in for it.
    if (!plugins::exit_code_is_crash(return_code)) {
      return "The plug-in host was ended from outside " + std::string(when) + " (" + named + ").";
    }
    return "The plug-in crashed " + std::string(when) + " (" + named + ").";
  }
  if (plugins::exit_code_is_crash(return_code)) {
    return "The plug-in crashed " + std::string(when) + " (code 0x" + hex_code(return_code) + ").";
  }
  return "The plug-in host exited with status " + std::to_string(return_code) + " " + when + ".";
}

// The named death, then as much of the worker's last lines as fits.
std::string death_detail(int return_code, const char* when, const std::string& tail) {
  constexpr std::size_t LIMIT = 500;
  std::string detail = death_of(return_code, when);
  // The lead-in text is 18 characters long. With a sentence of 80, the tail gets 500 - 80 - 18 =
  // 402. The margin of 20 leaves at least 3 for the tail and keeps the unsigned subtraction from
  // wrapping round.
  if (!tail.empty() && detail.size() + 20 < LIMIT) {
    detail += " Its last output: " + utf8_tail(tail, LIMIT - detail.size() - 18);
  }
  return detail;
}

// Turns the end of the current worker into an error status where one is due, then clears it as
// current. The host lock is held throughout, so no other worker can become current between the
// check and the reset.
void on_exit(Monitor& mon, int return_code) {
  if (mon.events_ended) return;
  LiveProc proc = mon.proc.lock();
  if (!proc) return;
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  // A worker that was parked, detached or replaced ends silently: the status now describes
  // something else.
  if (generation_of(*proc, mon.generation) != live.generation || live.proc != proc) return;
  std::string tail;
  // At most the last eight lines are quoted: with 12 stored, the loop runs from index 4 to 11. The
  // comparison before the subtraction avoids an unsigned wrap when there are fewer.
  const std::size_t n = live.stderr_tail.size();
  for (std::size_t i = n > 8 ? n - 8 : 0; i < n; ++i) {
    tail += live.stderr_tail[i];
    if (i + 1 < n) tail += "\n";
  }
  const std::string& path = mon.path;
  const std::string state = app::plugin_load_status().get().value("state", "");
  const bool lib = plugins::plugin_host_library_available();
  // While loading, any exit is a failure, even with status 0, because the worker never got as far
  // as "ready".
  if (state == "loading") {
    app::discard_pending_plugin_state(path);
    const bool crashed = plugins::exit_code_is_crash(return_code);
    const std::string detail = death_detail(return_code, "while loading", tail);
    // The failure record first: whoever sees the "error" status finds it.
    // A worker ended from outside (a kill by the backend or the user) says
    // nothing against the plug-in.
    const bool ended_outside = return_code < 0 && !crashed;
    if (lib && !ended_outside) plugins::record_plugin_failure(path, detail, crashed ? "crash" : "error");
    app::set_plugin_status("error", path, detail);
  } else if (state == "ready" && return_code != 0) {
    const std::string detail = death_detail(return_code, "after loading", tail);
    if (lib && plugins::exit_code_is_crash(return_code)) plugins::record_plugin_failure(path, detail, "crash");
    app::set_plugin_status("error", path, detail);
  }
  // The handle outlives the lock: `proc` still holds it.
  live.proc.reset();
  live.path.reset();
}

void on_stderr(Monitor& mon, const std::string& line) {
  if (mon.stderr_ended) return;
  const std::string stripped = strip(line);
  // Logged before the checks, so lines of a parked worker still reach the log although they are
  // kept out of the current worker's tail.
  log_worker_stderr_line("WORKER-STDERR", stripped);
  LiveProc proc = mon.proc.lock();
  if (!proc) return;
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  if (generation_of(*proc, mon.generation) != live.generation) {
    // As with events, a parked worker may come back, so its reader goes on; for any other worker
    // with an outdated generation the lines are ignored from here on.
    if (!is_parked_proc_locked(proc)) mon.stderr_ended = true;
    return;
  }
  // Known system noise is logged but not stored, so it cannot push out the lines that on_exit
  // quotes to explain a crash.
  if (stripped.find(app::APPKIT_NOISE_PATTERN) != std::string::npos) return;
  live.add_stderr_line_locked(stripped);
}

}  // namespace

void start_live_readers(const LiveProc& proc, const std::string& path, std::int64_t generation) {
  proc->attach_readers(make_live_readers(proc, path, generation));
}

std::shared_ptr<const app::LiveHostReaders> make_live_readers(const LiveProc& proc, const std::string& path,
                                                              std::int64_t generation) {
  // One record shared by all four callbacks, so that events_ended, once set by on_event, also
  // silences on_exit and the text relay. It lives as long as the last callback that holds it.
  auto mon = std::make_shared<Monitor>();
  mon->proc = proc;
  mon->path = path;
  mon->generation = generation;
  auto readers = std::make_shared<app::LiveHostReaders>();
  readers->on_event = [mon](const Json& message) { on_event(*mon, message); };
  readers->on_stderr = [mon](const std::string& line) { on_stderr(*mon, line); };
  readers->on_exit = [mon](int return_code) { on_exit(*mon, return_code); };
  // Relayed as on_event relays it, as a text: the relay's only value that
  // is not an object.
  readers->on_complete_text = [mon](std::string& text) {
    if (!mon->events_ended && mon->proc.lock()) relay(Json(std::move(text)));
    return true;
  };
  return readers;
}

}  // namespace qm::sampling
