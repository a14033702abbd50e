// Live current-state sampling: the plug-in as it sounds in the live worker,
// rendered offline note by note, its capture events relayed as SSE.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_routes.hpp"
#include "app/app_assembly.hpp"
#include "app/app_state.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/workspace.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host_control/host_control.hpp"
#include "sampling/batch/plan_takes.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/engine/plan_check.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "api/sampling/sampling_routes.hpp"

namespace qm::sampling {
namespace {

// How long a run whose take hung waits for the plug-in host it restarted to
// load the plug-in again (or fail to), so that its answer says which.
constexpr std::chrono::seconds RELOAD_WAIT{20};

// The tag of the steps the worker reports (what it renders now), which the
// watchdog reads as the run's phase.
constexpr const char* PERF_TAG = "[KONTAKT AUTOSAMPLE PERF]";
// What this route itself says of a run, under the run's own name.
constexpr const char* RUN_TAG = "[CREATE SAMPLES]";
constexpr const char* WATCHDOG_FIRED =
    "[CREATE SAMPLES] watchdog fired: render cancelled, keeping the plug-in host alive";

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// A positive reading of `key`, or `fallback` when it is missing, null, zero
// or not a number.
double positive_or(const Json& plan, const char* key, double fallback) {
  const Json* v = find_key(plan, key);
  if (v == nullptr || !v->is_number()) return fallback;
  const double x = v->get<double>();
  return x == 0.0 ? fallback : x;
}

bool worker_alive(const LiveProc& worker) { return worker && worker->running(); }

// A take of a dead worker's run is finished when its file is under its name
// with audio after the header; the sweep has taken the claims and the empty
// placeholders by then.
bool take_is_finished(const Json& region) {
  const Json* path = find_key(region, "absolute_path");
  if (path == nullptr || !path->is_string()) path = find_key(region, "path");
  if (path == nullptr || !path->is_string()) return false;
  std::error_code ec;
  const std::filesystem::path file(path->get<std::string>());
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)) &&
         std::filesystem::file_size(file, ec) > 44 && !ec;
}

// The takes a dead worker reported written that its sync thread had not yet
// named (it names them in groups, after one sync for all) are named now,
// before the sweep takes their whole files for a killed run's debris.
void name_reported_takes(const std::vector<Json>& taken) {
  for (const Json& region : taken) {
    const Json* path = find_key(region, "absolute_path");
    if (path == nullptr || !path->is_string()) path = find_key(region, "path");
    if (path != nullptr && path->is_string()) (void)name_whole_take_of_dead_writer(path->get<std::string>());
  }
}

// The reason given to each asked take a run whose worker died did not write.
std::string missing_take_reason(const LiveProc& worker) {
  std::optional<int> sig;
  if (worker && worker->process) sig = worker->process->exit_signal();
  return sig ? "the plug-in host stopped during the run (signal " + std::to_string(*sig) +
                   ") before this take was finished"
             : std::string("the plug-in host stopped during the run before this take was finished");
}

// The "complete" of a run whose worker died: the instrument of its finished
// takes, partial, naming every asked take it lacks (each with `reason`);
// nullopt when none finished or the files cannot be written.
std::optional<Json> instrument_of_dead_run(const Json& plan, const CaptureRun& kind, std::vector<Json> taken,
                                           const std::string& why, const std::string& reason) {
  if (!kind.write_instrument) return std::nullopt;
  std::vector<Json> finished;
  for (Json& region : taken)
    if (take_is_finished(region)) finished.push_back(std::move(region));
  if (finished.empty()) return std::nullopt;
  std::string sfz_path;
  try {
    sfz_path = kind.write_instrument(plan, finished);
  } catch (const std::exception& e) {
    log_raw(std::string("[CAPTURE] could not write the instrument of a dead worker's takes: ") + e.what());
    return std::nullopt;
  }
  log_raw("[CAPTURE] wrote " + sfz_path + " for the " + std::to_string(finished.size()) +
          " finished takes of a dead worker");
  Json layers = Json::array();
  for (std::string_view name : LAYER_NAMES) layers.push_back(std::string(name));
  Json failed_jobs = Json::array();
  if (kind.account_for_plan) {
    try {
      Json account = kind.account_for_plan(plan, finished, reason);
      layers = std::move(account["layers"]);
      failed_jobs = std::move(account["failed_jobs"]);
    } catch (const std::exception& e) {
      // The plan was the worker's to read: it ran, so this is not expected.
      log_raw(std::string("[CAPTURE] could not account for the plan of a dead worker's run: ") + e.what());
    }
  }
  Json regions(std::move(finished));
  Json event{{"type", "complete"}, {"sfz_path", sfz_path}, {"regions", regions}, {"samples", regions}};
  event["layers"] = std::move(layers);
  event["success"] = true;
  event["failed_jobs"] = std::move(failed_jobs);
  event["partial"] = true;
  event["cancelled"] = false;
  event["warnings"] = Json::array({why});
  return event;
}

// Whether every byte of `text` is ASCII, eight at a time.
bool all_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    high |= word;
  }
  for (; at < text.size(); ++at) high |= static_cast<unsigned char>(text[at]);
  return (high & 0x8080808080808080ULL) == 0;
}

// The "complete" event of a worker's complete record, from the record's
// text: the members the event takes, in its order, each as the record has
// it. The worker writes its records in the style the events are written in
// (ASCII only, the standard separators), so a member's text is what
// writing the member read from it gives, and the event is the one written
// from the record read, without its megabytes of takes being read, copied
// and written again. The pieces of the event's text, in order, lie in the
// record and in constant texts: the record must outlive them. nullopt for a
// record this cannot vouch for: not ASCII, not one well-formed object, a
// member that repeats, or a flag that is not a plain true, false or null.
std::optional<std::vector<std::string_view>> complete_event_pieces(std::string_view record) {
  if (!all_ascii(record)) return std::nullopt;
  const auto members = json_object_member_texts(record);
  if (!members) return std::nullopt;
  auto member = [&members](std::string_view key, std::string_view fallback) {
    for (const auto& [name, text] : *members)
      if (name == key) return text;
    return fallback;
  };
  auto flag = [&member](std::string_view key) -> std::optional<std::string_view> {
    const std::string_view text = member(key, "false");
    if (text == "true") return text;
    if (text == "false" || text == "null") return std::string_view("false");
    return std::nullopt;
  };
  const std::optional<std::string_view> partial = flag("partial");
  const std::optional<std::string_view> cancelled = flag("cancelled");
  if (!partial || !cancelled) return std::nullopt;
  const std::string_view regions = member("regions", "[]");
  // Written as send_event writes the event (the names need no escapes): the
  // names with their quotes and separators are constant texts.
  return std::vector<std::string_view>{"data: {\"type\": \"complete\"",
                                       ", \"sfz_path\": ",
                                       member("sfz_path", "null"),
                                       ", \"regions\": ",
                                       regions,
                                       ", \"samples\": ",
                                       regions,
                                       ", \"layers\": ",
                                       member("layers", "null"),
                                       ", \"success\": true, \"failed_jobs\": ",
                                       member("failed_jobs", "[]"),
                                       ", \"partial\": ",
                                       *partial,
                                       ", \"cancelled\": ",
                                       *cancelled,
                                       ", \"warnings\": ",
                                       member("warnings", "[]"),
                                       "}\n\n"};
}

// Writes the allowed roots' file once: when asked, else when it goes.
struct RootsFileWrite {
  bool done = false;
  void now() {
    if (done) return;
    done = true;
    app::persist_allowed_roots();
  }
  ~RootsFileWrite() { now(); }
};

// Frees the claimed relay on every way out and cancels a render that was
// sent but never reached a terminal message.
struct RunCleanup {
  std::shared_ptr<app::EventQueue> relay;
  bool render_sent = false;
  bool terminal = false;
  ~RunCleanup() {
    if (render_sent && !terminal) cancel_abandoned_capture();
    release_capture_relay(relay);
  }
};

}  // namespace

void send_event(http::StreamWriter& out, const Json& event) {
  out.write("data: " + to_json_text(event, JsonStyle::Protocol) + "\n\n");
}
void send_error(http::StreamWriter& out, const std::string& text) {
  send_event(out, Json{{"type", "error"}, {"error", text}});
}
void send_log(http::StreamWriter& out, const Json& message) {
  send_event(out, Json{{"type", "log"}, {"message", message}});
}

// A worker's diagnostic lines (its steps and times per take, the host's
// and the engine's lifecycle, the render check) as the stream may show them:
// at the debug level only, under this program's names for them. Lines
// tagged for another format's engine are never streamed: the client shows
// the stream to the user. Every other line goes as it is.
std::optional<std::string> streamed_log_line(const std::string& text) {
  static constexpr std::pair<std::string_view, std::string_view> DIAGNOSTICS[] = {
      {"[KONTAKT AUTOSAMPLE PERF]", "[CREATE SAMPLES STEP]"},
      {"[KONTAKT HOST]", "[PLUGIN HOST]"},
      {"[KONTAKT ENGINE LIFECYCLE]", "[PLUGIN ENGINE]"},
      {"[LIVE VST RENDER CHECK]", "[RENDER CHECK]"},
      {"LIVE VST RENDER CHECK", "RENDER CHECK"},
  };
  for (const auto& [tag, own] : DIAGNOSTICS) {
    if (text.rfind(tag, 0) != 0) continue;
    if (!log_detail_enabled()) return std::nullopt;
    return std::string(own) + text.substr(tag.size());
  }
  if (text.rfind("[KONTAKT", 0) == 0) return std::nullopt;
  return text;
}

double idle_timeout_for(double expected_take_s) {
  return std::max(app::LIVE_RENDER_IDLE_TIMEOUT_MIN_S,
                  std::min(app::LIVE_RENDER_IDLE_TIMEOUT_MAX_S, expected_take_s * 3.0 + 20.0));
}

std::string write_render_instrument(const Json& plan, std::vector<Json>& regions) {
  const SamplingSettings s = SamplingSettings::from_payload(plan);
  // A legato transition comes in its own layer already.
  for (Json& region : regions)
    if (region.is_object() && !region.contains("legatoDirection")) place_in_sustain_layers(region);
  const std::vector<std::string> layers = organize_regions_by_round_robin(regions, s.round_robins, !s.one_shot);
  return write_batch_project_files(s.output_dir, s.project_name, layers, Json(regions), s.sample_rate);
}

Json account_for_render_plan(const Json& plan, const std::vector<Json>& finished, const std::string& reason) {
  const PlanAccount account = account_for_plan(SamplingSettings::from_payload(plan), finished, reason);
  return Json{{"layers", Json(account.layers)}, {"failed_jobs", Json(account.failed_jobs)}};
}

double live_render_idle_timeout(const Json& plan) {
  double expected = positive_or(plan, "sustain_time", 1.0);
  const Json* add_release = find_key(plan, "add_release");
  if (add_release == nullptr || truthy(*add_release)) expected += positive_or(plan, "release_time", 0.0);
  return std::max(app::LIVE_RENDER_IDLE_TIMEOUT_MIN_S, expected * 3.0 + 20.0);
}

bool live_host_ready_for(const std::string& path) {
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  return live.proc && live.proc->running() && live.path && *live.path == path &&
         app::plugin_load_status().get().value("state", "") == "ready";
}

bool relaunch_crashed_host(const std::string& path) {
  const Json status = app::plugin_load_status().get();
  const auto text = [&status](const char* key) {
    const Json* v = find_key(status, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  // Only a plug-in that loaded and later died (a crash in an earlier run):
  // one that fails to load would only fail again.
  if (path.empty() || text("state") != "error" || text("path") != path ||
      text("error").find("after loading") == std::string::npos)
    return false;
  log_raw("[PluginHost] the plug-in host died after loading " + path + "; starting it again for this run");
  try {
    (void)select_plugin_api(Json{{"path", path}});
  } catch (const std::exception& e) {
    log_raw(std::string("[PluginHost] the plug-in could not be started again: ") + e.what());
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(RELAUNCH_READY_LIMIT_S);
  while (std::chrono::steady_clock::now() < give_up) {
    if (live_host_ready_for(path)) return true;
    if (app::plugin_load_status().get().value("state", "") == "error") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return live_host_ready_for(path);
}

std::optional<std::string> live_readiness_refusal(const std::string& path) {
  if (live_host_ready_for(path) || relaunch_crashed_host(path)) return std::nullopt;
  const Json status = app::plugin_load_status().get();
  const std::string state = status.is_object() && status.contains("state") && status["state"].is_string()
                                ? status["state"].get<std::string>()
                                : "idle";
  const std::string loaded = status.is_object() && status.contains("path") && status["path"].is_string()
                                 ? status["path"].get<std::string>()
                                 : "";
  if (loaded != path) {
    return "Loaded plugin (" + (loaded.empty() ? std::string("none") : loaded) +
           ") does not match the sampling target. Select the correct plugin first.";
  }
  if (state == "loading") return std::string("Plugin is still loading. Wait for it to become ready before sampling.");
  if (state == "error") {
    std::string error = "unknown error";
    if (const Json* e = find_key(status, "error"); e != nullptr)
      error = e->is_string() ? e->get<std::string>() : e->dump();
    return "Plugin failed to load: " + error + ". Reload the plugin and try again.";
  }
  return std::string("No plugin is loaded. Load the plugin first so its current state can be captured for sampling.");
}

void require_plain_project_name(const Json& payload) {
  const Json* v = find_key(payload, "project_name");
  if (v == nullptr || !v->is_string()) return;
  const std::string name = v->get<std::string>();
  const bool bad = name.find_first_of(std::string("/\\\n\r\0", 5)) != std::string::npos || strip(name) == "..";
  if (bad) {
    throw http::HttpError(422, "project_name must be a plain folder name (no path separators, \"..\" or line breaks).");
  }
}

void require_playable_plan(const Json& payload) {
  if (std::optional<std::string> refusal = sampling_plan_refusal(payload)) throw http::HttpError(422, *refusal);
}

// The render runs on the live instance at its stream's rate; a different
// rate asked for would be written under the stream's own, so it is refused
// before any take, naming both.
void require_stream_rate(const Json& payload) {
  const Json* asked = find_key(payload, "sample_rate");
  if (asked == nullptr || asked->is_null()) return;
  const bool whole = asked->is_number_integer() || (asked->is_number_float() && std::isfinite(asked->get<double>()) &&
                                                    std::fabs(asked->get<double>()) < 1e9 &&
                                                    std::trunc(asked->get<double>()) == asked->get<double>());
  if (!whole) throw http::HttpError(422, "sample_rate must be a whole number of Hz.");
  std::int64_t rate;
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    rate = live.current_sample_rate;
  }
  const auto wanted = asked->is_number_integer() ? asked->get<std::int64_t>()
                                                 : static_cast<std::int64_t>(asked->get<double>());
  if (wanted == rate) return;
  throw http::HttpError(422, "sample_rate " + std::to_string(wanted) + " Hz differs from the " + std::to_string(rate) +
                                 " Hz the loaded instrument's audio stream runs at: select the instrument at " +
                                 std::to_string(wanted) + " Hz first, or sample at " + std::to_string(rate) + " Hz.");
}

Json build_live_render_plan(const Json& payload, const std::string& workspace) {
  Json plan = payload.is_object() ? payload : Json::object();
  std::int64_t rate;
  std::int64_t blocksize;
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    rate = live.current_sample_rate;
    blocksize = live.current_blocksize;
  }
  plan["output_dir"] = workspace;
  plan["sample_rate"] = rate;
  plan["blocksize"] = blocksize;
  plan["render_path"] = LIVE_RENDER_PATH_LABEL;
  plan["plugin_reloaded_before_render"] = false;
  plan["plugin_reset_before_render"] = false;
  plan["using_initial_state"] = false;
  plan["current_gui_edited_instance_used"] = true;
  return plan;
}

void run_live_current_state(Json plan, const std::string& endpoint_label, const std::string& plugin_path,
                            http::StreamWriter& out, const StreamTiming& timing,
                            const std::function<void()>& command_sent) {
  log_raw("[LIVE VST RENDER CHECK][BACKEND] endpoint=" + endpoint_label +
          " entered live-current-state render. Timestamp=" + fixed(now_s(), 6));
  if (auto refusal = live_readiness_refusal(plugin_path)) {
    if (command_sent) command_sent();
    send_error(out, *refusal);
    return;
  }
  CaptureRun run;
  run.command_type = "offline_render_live_current_state";
  run.idle_timeout_s = live_render_idle_timeout(plan);
  {
    // A shard whose take hangs is stopped by its take watchdog, which fails
    // that take alone; it must fire before this route gives up on the whole
    // run, which would take the other shards' finished takes with it.
    const double route_limit = timing.idle_timeout_s.value_or(run.idle_timeout_s);
    const double shard_limit = std::max(1.0, route_limit / 2.0);
    const Json* own = find_key(plan, "take_watchdog_s");
    if (own == nullptr || own->is_null() || (own->is_number() && own->get<double>() > shard_limit))
      plan["take_watchdog_s"] = shard_limit;
  }
  run.start_message =
      "Offline render on live plugin_host_worker instance (same object as editor; no reload, no reset)\u2026";
  run.host_stopped = HOST_STOPPED;
  run.error_fallback = "Offline live render failed.";
  run.waiting_reports = true;
  run.live_render_log = true;
  run.write_instrument = write_render_instrument;
  run.account_for_plan = account_for_render_plan;
  run.restart_when_stuck = true;
  run.command_sent = command_sent;
  relay_capture_run(std::move(plan), std::nullopt, run, out, timing);
}

StuckRunAnswer stuck_run_answer(double limit_s, const std::string& phase, bool restarted, const Json& reload) {
  const std::string state = reload.is_object() ? reload.value("state", "") : "";
  const std::string reason = reload.is_object() && reload.contains("error") && reload["error"].is_string()
                                 ? reload["error"].get<std::string>()
                                 : "";
  const std::string late = "No take finished within " + fixed(limit_s, 0) + " s (during " + phase + ")";
  if (restarted && state == "error" && reason.find("No audio output") != std::string::npos) {
    return {late + ": the audio output stopped during the run, and the plug-in host, started again, finds none now (" +
                reason +
                "). Start an audio server (the README's JACK line), select the plug-in again and send the run "
                "again; the takes finished before are kept.",
            "the audio output stopped during the run before this take was finished"};
  }
  const std::string hang = "The plug-in did not finish a take within " + fixed(limit_s, 0) + " s (during " + phase +
                           "): it appears to hang.";
  const std::string take_reason = "the plug-in hung during the run (" + hang + ") before this take was finished";
  if (!restarted) return {hang + " The run was stopped and the stuck plug-in host stopped.", take_reason};
  if (state == "ready")
    return {hang + " The run was stopped and the plug-in host restarted with the plug-in reloaded.", take_reason};
  if (state == "error") {
    return {hang + " The run was stopped; the plug-in host was restarted but could not load the plug-in again: " +
                (reason.empty() ? std::string("see GET /api/plugins/status and the log.") : reason),
            take_reason};
  }
  return {hang + " The run was stopped and the plug-in host restarted; it is still loading the plug-in (GET "
                 "/api/plugins/status says when it is ready).",
          take_reason};
}

void relay_capture_run(Json plan, std::optional<double> tempo_arg, const CaptureRun& kind, http::StreamWriter& out,
                       const StreamTiming& timing) {
  auto relay = std::make_shared<app::EventQueue>();
  if (!claim_capture_relay(relay)) {
    if (kind.command_sent) kind.command_sent();
    send_error(out, CAPTURE_BUSY);
    return;
  }
  RunCleanup run{relay};

  const Json* planned = find_key(plan, "tempo");
  const Json asked = tempo_arg ? Json(*tempo_arg) : planned != nullptr ? *planned : Json();
  const std::optional<double> tempo = take_capture_tempo(plan, tempo_arg);
  send_log(out, kind.start_message);
  // The live host's clock runs at 30 to 300 beats per minute whatever it is
  // sent: a tempo it cannot run (0, which the offline roads read as no
  // clock) is named with the one it runs at.
  if (tempo && asked.is_number() && asked.get<double>() != *tempo) {
    const double bpm = asked.get<double>();
    const std::string sent = bpm == std::trunc(bpm) && std::fabs(bpm) < 1e15
                                 ? std::to_string(static_cast<long long>(bpm))
                                 : value_text(asked);
    send_log(out, "Tempo " + sent + " runs the live clock at " + value_text(Json(*tempo)) +
                      " BPM: it runs at 30 to 300 beats per minute.");
  }
  if (tempo) send_capture_command(relay, Json{{"type", "set_tempo"}, {"tempo", *tempo}});

  const double t_before = now_s();
  if (kind.live_render_log) {
    log_raw_detail(
        "[LIVE VST RENDER CHECK][BACKEND] sending offline_render_live_current_state to plugin host. Timestamp=" +
        fixed(t_before, 6));
  }
  const bool success = send_capture_command(relay, Json{{"type", kind.command_type}, {"plan", plan}});
  if (kind.command_sent) kind.command_sent();
  const double t_after = now_s();
  if (kind.live_render_log) {
    log_raw_detail(std::string("[LIVE VST RENDER CHECK][BACKEND] command write finished. success=") +
                   (success ? "True" : "False") + " duration=" + fixed(t_after - t_before, 6) +
                   "s Timestamp=" + fixed(t_after, 6));
  }
  if (!success) {
    release_capture_relay(relay);  // the next request may claim it before this event is read
    send_error(out, HOST_NOT_AVAILABLE);
    return;
  }
  run.render_sent = true;

  // Liveness follows the worker the command went to, not whichever worker a
  // later selection made current.
  LiveProc worker;
  {
    auto& state = app::capture_relay();
    std::lock_guard lock(state.lock);
    if (state.queue == relay) worker = state.worker;
  }

  // The records of the takes written so far, for an instrument of them
  // should the worker die.
  std::vector<Json> taken;
  double last_event_time = now_s();
  double last_watchdog_log = 0.0;
  std::string last_phase = "starting";
  // A real-time take sends nothing while it records: the limit grows by the
  // longest planned take.
  const double idle_timeout_s = timing.idle_timeout_s.value_or(kind.idle_timeout_s) + kind.take_length_s;

  for (;;) {
    std::optional<Json> msg = relay->get(timing.poll_s);
    if (!msg) {
      if (out.peer_gone()) throw http::ClientDisconnected();
      if (!worker_alive(worker)) {
        run.terminal = true;
        // The dead worker's claims and still-empty takes go now, not when a
        // later run into the same folder happens to sweep them.
        name_reported_takes(taken);
        if (const Json* dir = find_key(plan, "output_dir"); dir != nullptr && dir->is_string()) {
          const std::size_t removed = sweep_output_debris(dir->get<std::string>());
          if (removed != 0)
            log_raw("[CAPTURE] removed " + std::to_string(removed) + " unfinished takes of a dead worker");
        }
        // The takes that were finished are kept and mapped, as a cancel
        // would have left them.
        if (std::optional<Json> done =
                instrument_of_dead_run(plan, kind, std::move(taken), kind.host_stopped, missing_take_reason(worker))) {
          send_event(out, *done);
          return;
        }
        send_error(out, kind.host_stopped);
        return;
      }
      const double now = now_s();
      const double idle_s = now - last_event_time;
      if (kind.restart_when_stuck && idle_s >= idle_timeout_s) {
        // A render that never comes back holds the instance: a cancel would
        // go unread. The worker is restarted on the same plug-in, and the
        // takes finished before are mapped.
        run.terminal = true;
        log_raw(std::string(RUN_TAG) + " take stuck for " + fixed(idle_s, 1) + "s during " + last_phase +
                "; restarting the plug-in host");
        const bool restarted = restart_stuck_worker(worker);
        // Not current any more (or its successor did not start): it is
        // ended here all the same, before its claims are swept.
        if (!restarted && worker && worker->process && worker->running()) {
          worker->process->kill();
          (void)worker->process->wait_for_exit(std::chrono::seconds(2));
        }
        name_reported_takes(taken);
        if (const Json* dir = find_key(plan, "output_dir"); dir != nullptr && dir->is_string()) {
          (void)sweep_output_debris(dir->get<std::string>());
        }
        // What the restart ended in says what stopped the take: a host that
        // finds no audio output now lost its audio server during the run,
        // and the answer never says a reload worked that did not.
        const Json reload = restarted ? await_plugin_load(RELOAD_WAIT) : Json::object();
        const StuckRunAnswer answer = stuck_run_answer(idle_timeout_s, last_phase, restarted, reload);
        // A hang costs takes as a crash does: the finished ones are the
        // run's partial instrument, every other asked take a failed job
        // that says why.
        if (std::optional<Json> done =
                instrument_of_dead_run(plan, kind, std::move(taken), answer.error, answer.take_reason)) {
          send_event(out, *done);
          return;
        }
        send_error(out, answer.error);
        return;
      }
      if (idle_s >= idle_timeout_s) {
        const std::string reason = std::string(RUN_TAG) + " timeout/retry reason no backend progress for " +
                                   fixed(idle_s, 1) + "s during " + last_phase + "; watchdog limit " +
                                   fixed(idle_timeout_s, 1) + "s";
        log_raw(reason);
        log_raw(WATCHDOG_FIRED);
        // The error is the stream's last event: a client stops reading at it.
        send_log(out, WATCHDOG_FIRED);
        send_error(out, reason);
        return;  // the worker's run was not terminal: the cleanup cancels it, the worker lives on
      }
      if (kind.waiting_reports && idle_s >= timing.waiting_every_s &&
          now - last_watchdog_log >= timing.waiting_every_s) {
        last_watchdog_log = now;
        send_log(out, std::string(RUN_TAG) + " waiting " + fixed(idle_s, 1) + "s phase=" + last_phase);
      }
      continue;
    }
    last_event_time = now_s();
    if (msg->is_string()) {
      // A complete record as the worker wrote it.
      if (std::optional<std::vector<std::string_view>> pieces =
              complete_event_pieces(msg->get_ref<const std::string&>())) {
        run.terminal = true;
        if (kind.live_render_log) {
          log_raw_detail(
              "[KONTAKT HOST][BACKEND] capture_complete received after worker release; forwarding SSE complete");
        }
        out.write_pieces(*pieces);
        return;
      }
      // One this cannot vouch for is read, as any other record; one that
      // is no JSON is skipped, as the monitor skips such a line.
      std::optional<Json> read = try_parse_json(msg->get_ref<const std::string&>());
      if (!read || !read->is_object()) continue;
      msg = std::move(read);
    }
    const Json* type_v = find_key(*msg, "type");
    const std::string type = type_v != nullptr && type_v->is_string() ? type_v->get<std::string>() : "";
    if (type == "capture_take") {
      const Json* region = find_key(*msg, "region");
      if (region != nullptr && region->is_object()) taken.push_back(*region);
    } else if (type == "capture_progress") {
      const Json current = value_default(*msg, "current", 0);
      const Json total = value_default(*msg, "total", kind.default_total);
      last_phase = "progress " + to_json_text(current, JsonStyle::Protocol) + "/" +
                   to_json_text(total, JsonStyle::Protocol);
      Json progress{{"type", "progress"},
                    {"current", current},
                    {"total", total},
                    {"note_name", value_default(*msg, "note_name", "")},
                    {"velocity", value_default(*msg, "velocity", 0)},
                    {"peak_db", value_default(*msg, "peak_db", nullptr)},
                    {"clipped", value_default(*msg, "clipped", nullptr)}};
      // A take that failed: its reason, where a client reads the take.
      if (const Json* error = find_key(*msg, "error"); error != nullptr && !error->is_null()) {
        progress["failed"] = true;
        progress["error"] = *error;
      }
      send_event(out, progress);
    } else if (type == "log") {
      const Json message = value_default(*msg, "message", "");
      if (message.is_string()) {
        std::string text = message.get<std::string>();
        const std::optional<std::string> shown = streamed_log_line(text);
        if (text.rfind(PERF_TAG, 0) == 0) {
          const std::string tag(PERF_TAG);
          for (std::size_t at; (at = text.find(tag)) != std::string::npos;) text.erase(at, tag.size());
          last_phase = strip(text);
        }
        if (shown) send_log(out, *shown);
      } else {
        send_log(out, message);
      }
    } else if (type == "capture_complete") {
      run.terminal = true;
      if (kind.live_render_log) {
        log_raw_detail(
            "[KONTAKT HOST][BACKEND] capture_complete received after worker release; forwarding SSE complete");
      }
      // The record is this loop's own: its regions move into the event (a
      // run's hundreds of records are copied once, for "samples").
      Json regions = Json::array();
      if (msg->is_object())
        if (const auto at = msg->find("regions"); at != msg->end()) regions = std::move(*at);
      Json event = Json::object();
      event["type"] = "complete";
      event["sfz_path"] = value_default(*msg, "sfz_path", nullptr);
      event["regions"] = regions;
      event["samples"] = std::move(regions);
      event["layers"] = value_default(*msg, "layers", nullptr);
      event["success"] = true;
      event["failed_jobs"] = value_default(*msg, "failed_jobs", Json::array());
      event["partial"] = truthy(find_key(*msg, "partial"));
      event["cancelled"] = truthy(find_key(*msg, "cancelled"));
      // What a take's file holds that it should not is named with the run.
      event["warnings"] = value_default(*msg, "warnings", Json::array());
      send_event(out, event);
      return;
    } else if (type == "capture_error") {
      run.terminal = true;
      if (kind.live_render_log) {
        log_raw("[KONTAKT HOST][BACKEND] capture_error received after worker release; forwarding SSE error");
      }
      const Json* error = find_key(*msg, "error");
      const bool has_text = error != nullptr && !error->is_null();
      send_error(out, has_text
                          ? (error->is_string() ? error->get<std::string>() : to_json_text(*error, JsonStyle::Protocol))
                          : kind.error_fallback);
      return;
    }
  }
}

http::Response stream_live_current_state_sampling(const Json& payload, const std::string& endpoint_label) {
  reject_if_capture_busy();
  require_plain_project_name(payload);
  require_playable_plan(payload);
  require_stream_rate(payload);
  // The workspace is a root from here; the roots' file is written once the
  // worker has the run's command, while it stops its stream, instead of
  // before it: at the latest before the run's first event, or when the
  // answer goes unsent.
  auto roots_file = std::make_shared<RootsFileWrite>();
  const std::string workspace = app::streamed_run_workspace_path(payload, false);
  const Json* path_v = find_key(payload, "path");
  const std::string plugin_path = path_v != nullptr && path_v->is_string() ? path_v->get<std::string>() : "";
  Json plan = build_live_render_plan(payload, workspace);
  return http::Response::streamed("text/event-stream", [plan = std::move(plan), endpoint_label, plugin_path,
                                                        roots_file](http::StreamWriter& out) {
    run_live_current_state(plan, endpoint_label, plugin_path, out, {}, [roots_file] { roots_file->now(); });
  });
}

void install_sampling_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // At start, before any run: the claims, placeholders and staging folders
    // that runs killed with an earlier backend left in the folders they
    // sampled into (every output folder is a root or lies below one).
    app::ModuleStartupServices services = app::module_startup_services();
    services.load_allowed_roots = [load = services.load_allowed_roots] {
      if (load) load();
      for (const std::string& folder : app::sweep_folders(app::allowed_roots_snapshot())) sweep_output_debris(folder);
    };
    app::set_module_startup_services(std::move(services));
  });
  app::bind_route_handler("run_sampling", [](const Json& payload, http::Request&) {
    return stream_live_current_state_sampling(payload, "/api/sample");
  });
  app::bind_route_handler("run_offline_live_sampling", [](const Json& payload, http::Request&) {
    return stream_live_current_state_sampling(payload, "/api/sample/offline-live");
  });
  install_realtime_sampling_route();
  install_legato_sampling_route();
  install_native_sampling_routes();
}

}  // namespace qm::sampling
