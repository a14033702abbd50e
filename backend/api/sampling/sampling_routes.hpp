#pragma once
// The sampling routes that render on the live plug-in worker and stream its
// capture events to the front-end as Server-Sent Events.
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "app/app_state.hpp"
#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::sampling {

inline constexpr const char* LIVE_RENDER_PATH_LABEL = "plugin_host_worker live instance";
inline constexpr const char* HOST_NOT_AVAILABLE = "Plugin host is not available.";
inline constexpr const char* HOST_STOPPED = "Plugin host stopped during render.";

// How long a live render may go without a worker message before its take
// counts as stuck and the worker is restarted: max(30, 3 x expected take
// length + 20) seconds. No upper cap: a long take that renders slowly is
// not a hang.
double live_render_idle_timeout(const Json& plan);

// The refusal text when the live worker is not ready to render `path`, or
// nullopt when it is.
std::optional<std::string> live_readiness_refusal(const std::string& path);

// The routes of native sampling sessions and their run stream.
void install_native_sampling_routes();

// Relays a native run's engine messages as data events until its end mark
// (a null entry), with a ": keepalive" comment after each `keepalive_s` in
// which nothing arrived. Throws http::ClientDisconnected once the client is
// gone.
void relay_native_events(app::EventQueue& events, http::StreamWriter& out, double keepalive_s);

// Fails with SamplingSessionError naming the first six failed jobs of a
// complete message (and how many more there are); returns when it has none.
void refuse_native_failed_jobs(const Json* complete);

// 422 for a project name that would leave its folder.
void require_plain_project_name(const Json& payload);
// 422 with the refusal of the plan check every sampling road runs
// (sampling_plan_refusal): a plan that would sample nothing, or a value a
// run would clamp, replace or ignore.
void require_playable_plan(const Json& payload);
// 422 when `payload` asks for a sample rate other than the one the live
// instrument's audio stream runs at, naming both.
void require_stream_rate(const Json& payload);

// The plan handed to the live worker: the request with the engine settings
// and the render report keys; `workspace` is the project folder.
Json build_live_render_plan(const Json& payload, const std::string& workspace);

// Pacing of a stream; tests shorten it.
struct StreamTiming {
  double poll_s = 1.0;
  double waiting_every_s = 5.0;
  std::optional<double> idle_timeout_s;  // the computed limit when unset
};

// The framing every sampling stream shares: "data: " + one JSON object with
// ", " / ": " separators and ASCII escapes + a blank line; no comments.
void send_event(http::StreamWriter& out, const Json& event);
void send_error(http::StreamWriter& out, const std::string& text);
void send_log(http::StreamWriter& out, const Json& message);
// A worker's "log" line as the stream shows it; nullopt when it is not sent
// (a diagnostic line below the debug level, or one of another format).
std::optional<std::string> streamed_log_line(const std::string& text);

// max(30, min(90, 3 x `expected_take_s` + 20)) seconds.
double idle_timeout_for(double expected_take_s);

// What a live run answers once no take finished within `limit_s` (during
// `phase`) and its plug-in host was stopped: `restarted` when a new host was
// started on the plug-in, `reload` the load status it reached (ready, error
// or still loading). A reload that finds no audio output means the audio
// server went away during the run, which the answer names with what to do;
// one that failed otherwise is named as failed, never as reloaded. `error`
// is the run's answer, `take_reason` what each take it cost failed of.
struct StuckRunAnswer {
  std::string error;
  std::string take_reason;
};
StuckRunAnswer stuck_run_answer(double limit_s, const std::string& phase, bool restarted, const Json& reload);

// What differs between the run kinds that relay a capture of the live
// worker.
struct CaptureRun {
  std::string command_type;   // the command that carries the plan
  std::string start_message;  // the first log event
  double idle_timeout_s = 30.0;
  double take_length_s = 0.0;  // the longest take, for runs silent while a take records
  std::string host_stopped;
  std::string error_fallback;  // a capture error without text
  Json default_total = 0;      // "total" of a progress message without one
  bool waiting_reports = false;
  bool live_render_log = false;  // the live render's server log lines
  // A take past the idle limit means the plug-in hangs inside the render:
  // the worker is restarted instead of being asked to cancel.
  bool restart_when_stuck = false;
  // Writes the instrument files of a run whose worker died for the records
  // of its finished takes and returns the instrument's path; throws when
  // they cannot be written. None: such a run ends with an error only.
  std::function<std::string(const Json& plan, std::vector<Json>& regions)> write_instrument;
  // What the "complete" of such a run says of its plan: {"layers": the
  // plan's layer list, "failed_jobs": a record for every asked take not
  // among `finished`, each with `reason`}. None: no failed jobs, the
  // capture's fixed layer list.
  std::function<Json(const Json& plan, const std::vector<Json>& finished, const std::string& reason)> account_for_plan;
  // Called once the worker has the run's command, or the run is refused,
  // before any event of the run: what the run's start need not wait for.
  std::function<void()> command_sent;
};

// The instrument of the finished takes of a live render (the batch's
// files) or of a real-time capture (the capture's), for CaptureRun.
std::string write_render_instrument(const Json& plan, std::vector<Json>& regions);
std::string write_capture_instrument(const Json& plan, std::vector<Json>& regions);
// The account of a live render's plan (the batch's jobs, release takes and
// legato transitions) or of a real-time capture plan (its jobs), for
// CaptureRun.
Json account_for_render_plan(const Json& plan, const std::vector<Json>& finished, const std::string& reason);
Json account_for_capture_plan(const Json& plan, const std::vector<Json>& finished, const std::string& reason);

// Claims the relay, sends the tempo and the plan, relays the worker's
// messages until a terminal one, the worker's end or the idle limit, and
// releases the relay (cancelling the run when it was not terminal) on every
// way out. ClientDisconnected passes through after that clean-up.
void relay_capture_run(Json plan, std::optional<double> tempo, const CaptureRun& kind, http::StreamWriter& out,
                       const StreamTiming& timing = {});

// One live render run as the stream's producer: readiness, claim, command,
// relay, and the release (and, when abandoned, the cancel) on every way out.
// `command_sent` as CaptureRun's, also when the run is refused.
void run_live_current_state(Json plan, const std::string& endpoint_label, const std::string& plugin_path,
                            http::StreamWriter& out, const StreamTiming& timing = {},
                            const std::function<void()>& command_sent = {});

// The answer of POST /api/sample and /api/sample/offline-live: 409 while a
// capture runs, else the event stream.
http::Response stream_live_current_state_sampling(const Json& payload, const std::string& endpoint_label);

// The real-time capture plan of a request: one normal job per planner take,
// then the legato jobs up, then down; the engine rate of the live worker.
// Planner failures pass through.
Json build_realtime_plan(const Json& payload);
// The idle limit of a capture: the longest note (sustain, release when
// added, pre-trigger) under the live render's bounds.
double realtime_idle_timeout(const Json& plan);
// The longest planned take of a real-time capture plan, in seconds.
double realtime_take_length(const Json& plan);
// One real-time capture run as the stream's producer.
void run_realtime_capture(const Json& payload, http::StreamWriter& out, const StreamTiming& timing = {});
// The answer of POST /api/sample/realtime.
http::Response stream_realtime_sampling(const Json& payload);
void install_realtime_sampling_route();

// Whether the live worker runs, holds `path` and reports "ready".
bool live_host_ready_for(const std::string& path);
// How long a run waits for a plug-in host it starts again to be ready.
inline constexpr double RELAUNCH_READY_LIMIT_S = 60.0;
// When the live plug-in host of `path` died after loading it (a crash in an
// earlier run), starts it again on the same plug-in and waits for it to be
// ready: a run after a crash runs instead of asking the user to select the
// plug-in again. False when there is nothing to relaunch or it did not come
// up.
bool relaunch_crashed_host(const std::string& path);

// ---- Legato sampling stream ---------------------------------------------------------

inline constexpr std::size_t LEGATO_STDERR_TAIL_LINES = 20;
inline constexpr std::size_t LEGATO_STDERR_LINES_SHOWN = 8;
inline constexpr std::size_t LEGATO_ERROR_MAX_CHARS = 800;

// max(60, min(300, 10 x pairs + 45)) seconds.
double legato_idle_timeout(std::size_t pairs);

// The legato worker's payload: the request, then the captured state, the
// live worker's engine rate and block size, and the pairs reduced to
// source, target, velocity, lo_vel and hi_vel.
Json build_legato_worker_payload(const Json& request, const std::string& raw_state);

struct LegatoStreamOptions {
  double poll_s = 1.0;
  double exit_wait_s = 10.0;
  std::optional<double> idle_timeout_s;  // the computed limit when unset
  std::vector<std::string> command;      // empty: this executable as the "legato" worker
  std::function<void(int pid)> on_started;
};

// One legato run as the stream's producer: readiness, pairs, state capture,
// the worker, the relay of its lines, and its end. A worker still running
// is killed and reaped on every way out; ClientDisconnected passes through.
void run_legato_stream(const Json& request, http::StreamWriter& out, const LegatoStreamOptions& options = {});

// The answer of POST /api/sample/legato: 422 for a project name that would
// leave its folder, else the event stream into the project's workspace.
http::Response stream_legato_sampling(const Json& payload, const LegatoStreamOptions& options = {});
void install_legato_sampling_route();

// Binds the sampling routes.
void install_sampling_routes();

}  // namespace qm::sampling
