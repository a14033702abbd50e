#include "api/readiness/hardware_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/readiness/hardware_plan.hpp"
#include "api/readiness/hardware_worker_lines.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "runtime/runtime_config.hpp"
#include "sampling/engine/plan_check.hpp"
#include "sampling/hardware/capture_postprocess.hpp"
#include "host_control/host_control.hpp"
#include "common/log.hpp"
#include "common/thread_guard.hpp"

namespace qm::api {

namespace {
// What the capture worker's control-line reader stops on.
constexpr const char* CANCEL_LINE = "{\"type\": \"cancel\"}";

// The failed write's own description; EPIPE when no write failed yet (the
// input was given up before any was tried).
std::string send_error_text(const WorkerProcess& proc) {
  const int code = proc.last_send_error();
  return os_error_text(code != 0 ? code : EPIPE);
}

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

void send_event(http::StreamWriter& out, const Json& event) {
  out.write("data: " + to_json_text(event, JsonStyle::Protocol) + "\n\n");
}
void send_error(http::StreamWriter& out, const std::string& error) {
  send_event(out, Json{{"type", "error"}, {"error", error}});
}

// The worker's standard output as lines, fed by the process monitor and
// ended once the worker was reaped and its standard error fully read.
struct LineQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool ended = false;

  void push(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ended || !lines.empty(); });
    if (lines.empty()) return std::nullopt;
    std::string line = std::move(lines.front());
    lines.pop_front();
    return line + "\n";
  }
};

struct StderrTail {
  std::mutex mutex;
  std::deque<std::string> lines;

  void add(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(strip(line));
    while (lines.size() > HARDWARE_STDERR_TAIL_LINES) lines.pop_front();
  }
  std::string last_joined() {
    std::lock_guard lock(mutex);
    std::string text;
    const std::size_t first =
        lines.size() > HARDWARE_STDERR_MESSAGE_LINES ? lines.size() - HARDWARE_STDERR_MESSAGE_LINES : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) text += '\n';
      text += lines[i];
    }
    return text;
  }
};

struct PlanWrite {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
};

Json progress_event(const Json& message) {
  const Json* clipped = find_key(message, "clipped");
  return Json{{"type", "progress"},
              {"current", model::entry(message, "current")},
              {"total", model::entry(message, "total")},
              {"note_name", model::entry(message, "note_name")},
              {"velocity", model::entry(message, "velocity")},
              {"peak_db", model::entry(message, "peak_db")},
              {"clipped", clipped == nullptr || clipped->is_null() ? Json(false) : *clipped}};
}

Json log_event(const Json& message) {
  const Json* text = find_key(message, "message");
  return Json{{"type", "log"}, {"message", text == nullptr || text->is_null() ? Json("") : *text}};
}

// One run of a started worker: plan, relay, clean-up. Whatever way it is
// left, the worker has ended (or was killed) and the slot no longer names it.
class Run {
 public:
  Run(std::shared_ptr<WorkerProcess> proc, std::shared_ptr<LineQueue> lines, std::shared_ptr<StderrTail> tail,
      const Json& payload, const HardwareStreamOptions& options)
      : proc_(std::move(proc)),
        lines_(std::move(lines)),
        tail_(std::move(tail)),
        payload_(payload),
        options_(options) {}

  void relay(const Json& plan, http::StreamWriter& out) {
    auto write = std::make_shared<PlanWrite>();
    plan_write_ = write;
    std::thread([proc = proc_, write, text = to_json_text(plan, JsonStyle::Protocol)] {
      // A failed allocation here (the reason's text) ends the write alone:
      // it is then answered as one that went wrong.
      bool ok = false;
      std::optional<std::string> error;
      qm::run_guarded("the hardware plan's write", [&] {
        ok = proc->send_line(text);
        if (!ok) error = send_error_text(*proc);
      });
      std::lock_guard lock(write->mutex);
      if (!ok) write->error = error ? std::move(error) : std::optional<std::string>("out of memory");
      write->done = true;
      write->cv.notify_all();
    }).detach();
    {
      std::unique_lock lock(write->mutex);
      write->cv.wait_for(lock, ms(HARDWARE_PLAN_WRITE_TIMEOUT_S), [&] { return write->done; });
      if (write->done && write->error) {
        const std::string error = *write->error;
        lock.unlock();
        send_error(out, "Could not start the hardware worker: " + error);
        return;
      }
    }

    bool emitted_terminal = false;
    bool stalled = false;
    // A take sends nothing while it records: the departed client is looked
    // for between lines too, so the capture stops within a poll instead of
    // at the next event it writes.
    HardwareWorkerLines source([lines = lines_] { return lines->pop(); }, options_.startup_timeout_s,
                               std::min(options_.poll_s, HARDWARE_CLIENT_CHECK_S));
    source.on_idle([&out] {
      if (out.peer_gone()) throw http::ClientDisconnected();
    });
    try {
      while (auto line = source.next()) {
        const auto message = try_parse_json(*line);
        if (!message || !message->is_object()) continue;
        const Json* type = find_key(*message, "type");
        if (type == nullptr || !type->is_string()) continue;
        const std::string& kind = type->get_ref<const std::string&>();
        if (kind == "capture_progress") {
          send_event(out, progress_event(*message));
        } else if (kind == "log") {
          send_event(out, log_event(*message));
        } else if (kind == "capture_complete") {
          emitted_terminal = true;
          Json event = *message;
          event["type"] = "complete";
          send_event(out, event);
          break;
        } else if (kind == "capture_error") {
          emitted_terminal = true;
          const Json* error = find_key(*message, "error");
          send_error(out, truthy(error) ? (error->is_string() ? error->get<std::string>() : value_text(*error))
                                        : std::string("Hardware capture failed."));
          break;
        }
      }
    } catch (const app::HardwareWorkerStalled& e) {
      emitted_terminal = true;
      stalled = true;
      std::string text = "The hardware capture did not start: no answer for " +
                         std::to_string(static_cast<long long>(app::HARDWARE_WORKER_STARTUP_TIMEOUT_S)) +
                         " s. Last step: " + e.what();
      const std::string tail = tail_->last_joined();
      if (!tail.empty()) text += "\n" + utf8_tail(tail, HARDWARE_STALL_TAIL_CHARS);
      send_error(out, text);
    }
    if (stalled) return;

    const auto status = proc_->wait(ms(HARDWARE_EXIT_WAIT_S));
    if (!emitted_terminal) {
      std::string text = tail_->last_joined();
      if (text.empty())
        text = "Hardware worker exited (code " + (status ? std::to_string(*status) : std::string("None")) + ").";
      send_error(out, utf8_tail(text, HARDWARE_EXIT_TAIL_CHARS));
    }
  }

  void clean_up() {
    bool killed = false;
    if (proc_->running()) {
      bool plan_written = true;
      if (plan_write_) {
        std::lock_guard lock(plan_write_->mutex);
        plan_written = plan_write_->done;
      }
      // A plan still being written must not get a cancel line in its middle.
      if (plan_written) (void)proc_->send_line(CANCEL_LINE);
      if (!proc_->wait(plan_written ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(100))) {
        proc_->terminate();
        if (!proc_->wait(std::chrono::milliseconds(2000))) {
          proc_->kill();
          killed = true;
        }
      }
    }
    // A killed worker is reaped here too: it is the likeliest to have left
    // notes sounding, so it gets the panic as well.
    const auto status = proc_->wait(killed ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0));
    if (killed || (status && *status != 0)) {
      try {
        Json options = hardware_options_record(find_key(payload_, "hardware") ? payload_["hardware"] : Json::object());
        options["all_channels"] = true;
        (void)run_hardware_worker("panic", options, HARDWARE_PANIC_RUN_TIMEOUT_S, options_.panic);
      } catch (...) {
      }
    }
    auto& state = app::hardware_capture();
    std::lock_guard lock(state.lock);
    // A stream admitted during this clean-up keeps its own record.
    if (state.proc == proc_) state.proc.reset();
  }

 private:
  std::shared_ptr<WorkerProcess> proc_;
  std::shared_ptr<LineQueue> lines_;
  std::shared_ptr<StderrTail> tail_;
  const Json& payload_;
  const HardwareStreamOptions& options_;
  std::shared_ptr<PlanWrite> plan_write_;
};

}  // namespace

HardwareStreamOptions& hardware_stream_options() {
  static HardwareStreamOptions options;
  return options;
}

void run_hardware_sampling(const Json& payload, http::StreamWriter& out, const HardwareStreamOptions& options) {
  Json plan;
  try {
    // The worker refuses such a name too, but only after it has started.
    if (const Json* name = find_key(payload, "project_name"); name != nullptr && name->is_string())
      sampling::check_capture_project_name(name->get<std::string>());
    plan = build_hardware_plan(payload);
  } catch (const ValueError& e) {
    send_error(out, e.what());
    return;
  }
  const Json* jobs = find_key(plan, "jobs");
  if (jobs == nullptr || jobs->empty()) {
    send_error(out, "The sampling plan is empty.");
    return;
  }

  auto lines = std::make_shared<LineQueue>();
  auto tail = std::make_shared<StderrTail>();
  std::shared_ptr<WorkerProcess> proc;
  bool running = false;
  std::string spawn_error;
  {
    auto& state = app::hardware_capture();
    std::lock_guard lock(state.lock);
    running = state.proc && state.proc->running();
    if (!running) {
      WorkerSpawn spec;
      spec.argv = options.command.empty() ? runtime::worker_cmd("hardware_capture", {"--mode", "capture",
                                                                                     sampling::worker_runtime_marker()})
                                          : options.command;
      spec.env = runtime::worker_env();
      spec.cwd = current_executable().parent_path();
      spec.log_tag = "HARDWARE WORKER";
      spec.parse_json = false;
      spec.on_text = [lines](const std::string& line) { lines->push(line); };
      spec.on_exit = [lines](int) { lines->end(); };
      spec.exit_after_stderr = true;
      spec.on_stderr = [tail](const std::string& line) {
        // What the audio and MIDI libraries print about servers they cannot
        // reach is for the debug level.
        if (qm::is_audio_library_chatter(line)) {
          qm::log_detail("HARDWARE WORKER", line);
        } else {
          qm::log_raw("[HARDWARE WORKER] " + line, qm::LogStream::Err);
        }
        tail->add(line);
      };
      try {
        proc = std::make_shared<WorkerProcess>(std::move(spec));
        state.proc = proc;
      } catch (const std::exception& e) {
        spawn_error = e.what();
      }
    }
  }
  if (running) {
    send_error(out, "A hardware capture is already running.");
    return;
  }
  if (!proc) {
    send_error(out, "Could not start the hardware worker: " + spawn_error);
    return;
  }

  Run run(proc, lines, tail, payload, options);
  try {
    run.relay(plan, out);
  } catch (...) {
    run.clean_up();
    throw;
  }
  run.clean_up();
}

Json cancel_hardware_capture() {
  std::shared_ptr<WorkerProcess> proc;
  {
    auto& state = app::hardware_capture();
    std::lock_guard lock(state.lock);
    proc = state.proc;
  }
  // Nothing to cancel is a refusal, as for the plug-in road's cancel: a
  // client must not read it as a run it stopped.
  if (!proc || !proc->running()) throw http::HttpError(409, "No hardware capture is running.");
  if (proc->send_line(CANCEL_LINE)) return {{"ok", true}};
  // The worker no longer reads its input (it is exiting, or closed it).
  proc->terminate();
  return {{"ok", true}, {"reason", "Cancelled by signal (" + send_error_text(*proc) + ")."}};
}

http::Response hardware_sampling_response(Json payload) {
  // The plan check every sampling road runs, before the worker starts.
  if (std::optional<std::string> refusal = sampling::sampling_plan_refusal(payload))
    throw http::HttpError(422, *refusal);
  // The output folder answers before the stream opens; the plan made in the
  // stream takes the same folder.
  (void)app::streamed_run_workspace_path(payload);
  http::Response r = http::Response::streamed("text/event-stream; charset=utf-8",
                                              [payload = std::move(payload)](http::StreamWriter& out) {
                                                run_hardware_sampling(payload, out, hardware_stream_options());
                                              });
  r.headers.emplace_back("cache-control", "no-cache");
  r.headers.emplace_back("x-accel-buffering", "no");
  return r;
}

void install_hardware_stream_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("cancel_hardware_capture",
                                 [](const Json&, http::Request&) { return cancel_hardware_capture(); });
    app::bind_route_handler("run_hardware_sampling",
                            [](const Json& payload, http::Request&) { return hardware_sampling_response(payload); });
  });
}

}  // namespace qm::api
