// Legato sampling: the live instance's current state is captured through the
// live worker and handed, with the note pairs, to a legato worker process of
// its own, whose lines are relayed as Server-Sent Events.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "app/storage/workspace.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "runtime/runtime_config.hpp"
#include "host_control/host_control.hpp"
#include "api/sampling/sampling_routes.hpp"
#include "sampling/engine/worker_protocol.hpp"

namespace qm::sampling {
namespace {

using Clock = std::chrono::steady_clock;

// The worker's output as the relay sees it: JSON lines, other lines (which
// only count as activity), and the end of its output.
class WorkerLines {
 public:
  // Only a Message item carries JSON; Text and End items are pushed with a null `message`, so
  // `kind` has to be checked before the content is read.
  struct Item {
    enum class Kind { Message, Text, End } kind;
    Json message;
  };
  // Called from the worker's output callbacks while the relay loop waits in get(). The lock is
  // dropped before the wake-up, so the woken reader need not wait for it again.
  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    wake_.notify_all();
  }
  // Waits at most `timeout_s` for the oldest item and returns nullopt when none came. An item
  // queued before the call is returned at once, because the predicate is tested before sleeping.
  std::optional<Item> get(double timeout_s) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return !items_.empty(); }))
      return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
};

// The last standard-error lines of the worker.
class StderrTail {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(strip(line));
    while (lines_.size() > LEGATO_STDERR_TAIL_LINES) lines_.pop_front();
  }
  std::string last(std::size_t n) {
    std::lock_guard lock(mutex_);
    std::string out;
    const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) out += (i > from ? "\n" : "") + lines_[i];
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The size is in bytes, which is never less than the number of characters, so a text that passes
// this test is short enough whatever it holds.
std::string last_chars(const std::string& text, std::size_t n) { return text.size() <= n ? text : utf8_tail(text, n); }

// Every way out of the stream ends a worker that still runs.
struct WorkerGuard {
  // Null until the spawn has succeeded, which the destructor allows for.
  std::unique_ptr<WorkerProcess> proc;
  ~WorkerGuard() {
    if (proc && proc->running()) {
      proc->kill();
      (void)proc->wait();
    }
  }
};

// The status is read only after the relaunch attempt, so a refusal describes where that attempt
// ended. The attempt can hold the stream for up to RELAUNCH_READY_LIMIT_S before the first event.
std::optional<std::string> legato_readiness_refusal(const std::string& path) {
  if (live_host_ready_for(path) || relaunch_crashed_host(path)) return std::nullopt;
  const Json status = app::plugin_load_status().get();
  const auto text = [&status](const char* key, const std::string& fallback) {
    const Json* v = find_key(status, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
  };
  const std::string state = text("state", "idle");
  const std::string loaded = text("path", "");
  // Compared before the state, because the state belongs to the plug-in in the status: "loading"
  // or "error" of another plug-in would mislead here.
  if (loaded != path)
    return "Loaded plugin (" + (loaded.empty() ? std::string("none") : loaded) +
           ") does not match the sampling target.";
  if (state == "loading") return std::string("Plugin is still loading. Wait for it to become ready.");
  if (state == "error") {
    const Json* e = find_key(status, "error");
    const std::string error = e == nullptr ? "unknown error" : e->is_string() ? e->get<std::string>() : value_text(*e);
    return "Plugin failed to load: " + error + ".";
  }
  return std::string("No plugin is loaded. Load the plugin first so its state can be captured.");
}

}  // namespace

// Grows with the number of pairs between two bounds: 1 pair gives 55, raised to 60; 10 pairs give
// 145; 26 pairs give 305, cut to 300.
double legato_idle_timeout(std::size_t pairs) {
  return std::max(60.0, std::min(300.0, 10.0 * static_cast<double>(pairs) + 45.0));
}

Json build_legato_worker_payload(const Json& request, const std::string& raw_state) {
  Json payload = request.is_object() ? request : Json::object();
  std::int64_t rate = 0;
  std::int64_t blocksize = 0;
  {
    auto& live = app::live_worker();
    // Rate and block size are read under one lock so that they belong to the same stream setup;
    // the lock is released before the pairs are copied.
    std::lock_guard lock(live.lock);
    rate = live.current_sample_rate;
    blocksize = live.current_blocksize;
  }
  // These three assignments replace whatever the request held under the same keys, so the worker
  // gets the live instance's values and not the client's.
  payload["plugin_state"] = raw_state;
  payload["sample_rate"] = rate;
  payload["blocksize"] = blocksize;
  Json pairs = Json::array();
  if (const Json* given = find_key(request, "pairs"); given != nullptr && given->is_array()) {
    for (const Json& pair : *given) {
      // Every reduced pair has all five keys: one missing from the request becomes null, and other
      // keys are dropped.
      Json p = Json::object();
      for (const char* key : {"source", "target", "velocity", "lo_vel", "hi_vel"})
        p[key] = value_default(pair, key, nullptr);
      pairs.push_back(std::move(p));
    }
  }
  payload["pairs"] = std::move(pairs);
  return payload;
}

void run_legato_stream(const Json& request, http::StreamWriter& out, const LegatoStreamOptions& options) {
  const Json* path_v = find_key(request, "path");
  const std::string path = path_v != nullptr && path_v->is_string() ? path_v->get<std::string>() : "";
  if (auto refusal = legato_readiness_refusal(path)) {
    send_error(out, *refusal);
    return;
  }
  const Json* pairs = find_key(request, "pairs");
  const std::size_t pair_count = pairs != nullptr && pairs->is_array() ? pairs->size() : 0;
  // Checked before the state capture, so a request with nothing to render does not disturb the
  // live worker.
  if (pair_count == 0) {
    send_error(out, "No legato pairs provided.");
    return;
  }

  send_log(out, "Capturing plugin state for legato\u2026");
  const Json captured = plugins::capture_plugin_state(10.0);
  const Json* raw_state = find_key(captured, "raw_state");
  // A reply without a text state is a failure. An empty or non-object reply reads "Capture
  // returned no data", one with an `error` gives that error, and any other gives "Unknown error".
  if (raw_state == nullptr || !raw_state->is_string()) {
    std::string reason = "Capture returned no data";
    if (captured.is_object() && !captured.empty()) {
      const Json* error = find_key(captured, "error");
      reason = error == nullptr || error->is_null() ? "Unknown error" : value_text(*error);
    }
    send_error(out, "Plugin state capture failed: " + reason + ".");
    return;
  }
  send_log(out, "Plugin state captured (" + value_text(value_default(captured, "state_size", 0)) +
                    " bytes). Starting legato sampler\u2026");
  Json payload = build_legato_worker_payload(request, raw_state->get<std::string>());
  // One limit serves both the relay loop and the worker's take watchdog, which gets half of it: 10
  // pairs give 145 s here and 72.5 s there. A limit set in the options moves both.
  const double idle_timeout_s = options.idle_timeout_s.value_or(legato_idle_timeout(pair_count));
  // The worker renders the takes in a process of its own whose take watchdog
  // stops a take that hangs and fails it alone; it must fire well before
  // this stream gives up on the whole run, which would take the finished
  // takes with it.
  payload["take_watchdog_s"] = std::max(1.0, idle_timeout_s / 2.0);

  // The callbacks hold shared ownership of the queue and the tail, so neither can disappear while
  // a callback may still use it. Both are also declared before the guard, which is therefore
  // destroyed first.
  auto lines = std::make_shared<WorkerLines>();
  auto tail = std::make_shared<StderrTail>();
  WorkerGuard worker;
  try {
    WorkerSpawn spec;
    spec.argv = options.command.empty()
                    ? host_worker_cmd("legato", plugins::plugin_launch_cmd(path), {worker_runtime_marker()})
                    : options.command;
    spec.env = runtime::worker_env();
    spec.cwd = current_executable().parent_path();
    spec.log_tag = "LEGATO WORKER";
    spec.on_stderr = [tail](const std::string& line) {
      log_raw("[LEGATO WORKER] " + line, LogStream::Err);
      tail->add(line);
    };
    spec.on_message = [lines](const Json& message) { lines->push({WorkerLines::Item::Kind::Message, message}); };
    spec.on_text = [lines](const std::string&) { lines->push({WorkerLines::Item::Kind::Text, nullptr}); };
    spec.on_exit = [lines](int) { lines->push({WorkerLines::Item::Kind::End, nullptr}); };
    // The failure text is built from the tail once the End item is read, so the exit must not be
    // reported before the last standard-error lines have been added.
    spec.exit_after_stderr = true;
    worker.proc = std::make_unique<WorkerProcess>(std::move(spec));
    // The whole request travels as a single line of JSON. A failed write throws into the catch
    // below, so it is answered like a failed spawn.
    if (!worker.proc->send_line(to_json_text(payload, JsonStyle::Protocol)))
      throw RuntimeError("the worker's input closed before the payload was written");
    worker.proc->close_stdin();
  } catch (const std::exception& e) {
    send_error(out, std::string("Could not start the legato worker: ") + e.what());
    return;  // the guard kills and reaps a started worker
  }
  if (options.on_started) options.on_started(worker.proc->pid());

  // Set once a "complete" or "error" event of the worker has been forwarded; the exit code is then
  // no longer turned into an error of its own.
  bool terminal = false;
  bool timed_out = false;
  // A steady clock, so a change of the system time can neither trigger nor delay the idle limit.
  auto last_event = Clock::now();
  for (;;) {
    auto item = lines->get(options.poll_s);
    if (!item) {
      if (out.peer_gone()) throw http::ClientDisconnected();
      // Tested only after a poll that brought nothing, so the stop can come up to about one
      // `poll_s` later than the limit.
      if (std::chrono::duration<double>(Clock::now() - last_event).count() > idle_timeout_s) {
        timed_out = true;
        break;
      }
      continue;
    }
    // The queue keeps its order, so every line pushed before the end has been relayed by now.
    if (item->kind == WorkerLines::Item::Kind::End) break;
    // Any output counts as progress, including plain text and log lines that the stream does not
    // show.
    last_event = Clock::now();
    if (item->kind == WorkerLines::Item::Kind::Text) continue;
    const Json* type = find_key(item->message, "type");
    if (const Json* message = find_key(item->message, "message");
        type != nullptr && *type == "log" && message != nullptr && message->is_string()) {
      if (const std::optional<std::string> shown = streamed_log_line(message->get<std::string>())) {
        // A copy with only the text replaced, so other members of the worker's log record reach
        // the client unchanged.
        Json event = item->message;
        event["message"] = *shown;
        send_event(out, event);
      }
      continue;
    }
    if (const Json* error = find_key(item->message, "error");
        type != nullptr && *type == "error" && error != nullptr && error->is_string()) {
      // The worker's line names the failure's kind for its log; the answer
      // carries the message alone.
      Json event = item->message;
      event["error"] = failure_message(error->get<std::string>());
      send_event(out, event);
      terminal = true;
      break;
    }
    // Progress and other records pass through as they are. An "error" whose text is not a string
    // skips the branch above and ends the loop here.
    send_event(out, item->message);
    if (type != nullptr && (*type == "complete" || *type == "error")) {
      terminal = true;
      break;
    }
  }

  if (timed_out) {
    send_error(out, "Legato capture stalled \u2014 the plugin sent nothing for " +
                        std::to_string(static_cast<std::int64_t>(idle_timeout_s)) + "s. The worker was stopped.");
    // The worker is still running at this point; leaving the function lets the guard kill and reap
    // it.
    return;
  }
  const auto status =
      worker.proc->wait(std::chrono::milliseconds(static_cast<std::int64_t>(options.exit_wait_s * 1000)));
  if (!status) {
    send_error(out, "Legato worker did not exit after finishing; it was stopped.");
    return;
  }
  // A death by a signal reads as minus the signal's number.
  const std::optional<int> signal = worker.proc->exit_signal();
  // A signal takes precedence over the exit status: a worker ended by signal 11 gives -11, which
  // is non-zero and so counts as a crash below.
  const int code = signal ? -*signal : *status;
  if (!terminal && code != 0) {
    // The worker's own last lines say more than a number, so the exit code is named only when
    // standard error stayed empty.
    std::string text = tail->last(LEGATO_STDERR_LINES_SHOWN);
    if (text.empty()) text = "Legato worker crashed (code " + std::to_string(code) + ").";
    send_error(out, last_chars(text, LEGATO_ERROR_MAX_CHARS));
  }
}

// The checks run before the stream is opened, so a refusal is a plain 422 answer instead of an
// event inside a started stream.
http::Response stream_legato_sampling(const Json& payload, const LegatoStreamOptions& options) {
  require_plain_project_name(payload);
  require_playable_plan(payload);
  // The pairs are rendered on the live instance at its stream's rate.
  require_stream_rate(payload);
  Json request = payload.is_object() ? payload : Json::object();
  // Replaces any `output_dir` the client sent, so the folder follows from the project and not from
  // the request's own path.
  request["output_dir"] = app::streamed_run_workspace_path(payload);
  // The producer owns its request and a copy of the options, since it may run after this function
  // has returned and its references are gone.
  return http::Response::streamed("text/event-stream",
                                  [request = std::move(request), options](http::StreamWriter& out) {
                                    run_legato_stream(request, out, options);
                                  });
}

void install_legato_sampling_route() {
  // Bound with default options: the worker is this executable and the idle limit is computed from
  // the pairs.
  app::bind_route_handler("run_legato_sampling",
                          [](const Json& payload, http::Request&) { return stream_legato_sampling(payload); });
}

}  // namespace qm::sampling
