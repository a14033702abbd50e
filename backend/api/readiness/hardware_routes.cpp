#include "api/readiness/hardware_routes.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "api/readiness/hardware_plan.hpp"
#include "app/app_routes.hpp"
#include "app/devices_listing.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "http/http_core.hpp"
#include "model/record_fields.hpp"
#include "runtime/runtime_config.hpp"
#include "host_control/host_control.hpp"

namespace qm::api {
namespace {

std::string whole_seconds(double seconds) { return std::to_string(static_cast<long long>(std::trunc(seconds))); }

// The worker's exit status as the user reads it: a signal as its negative
// number, like a crashed child is reported elsewhere.
std::string exit_code_text(const OneShotResult& run) {
  if (run.exit_signal) return std::to_string(-*run.exit_signal);
  return std::to_string(run.exit_status);
}

// The error text of a record, "" when it has none.
std::string error_text(const Json& result) {
  const Json* e = find_key(result, "error");
  if (e == nullptr || !truthy(*e)) return "";
  return e->is_string() ? e->get<std::string>() : value_text(*e);
}

// The status of a hardware worker's refusal, read from its reason: a port
// or input device the request names (or leaves empty) that is not there,
// no MIDI output port at all among them, is 404, as a missing input device
// is; one that is there but cannot be opened is a missing service (503); a
// payload the worker refused 422; a worker that hung 504. Anything else is
// not a refusal the worker names.
std::optional<int> refusal_status(std::string_view error) {
  const auto starts = [&](std::string_view head) { return error.substr(0, head.size()) == head; };
  if (starts("Could not open MIDI output port") || starts("Could not start the audio input stream")) return 503;
  if (starts("No MIDI output ports found")) return 404;
  if ((starts("MIDI output port ") || starts("Audio input device ")) &&
      error.find(" not found") != std::string_view::npos)
    return 404;
  if (starts("Invalid payload: ") || starts("input_channels lists ")) return 422;
  if (starts("The hardware worker timed out")) return 504;
  return std::nullopt;
}

// The worker's standard error in the log: what the audio and MIDI libraries
// print about servers and devices they cannot reach (ALSA's sequencer, JACK)
// only at the debug level, the rest as the end of one block.
void log_worker_stderr(const std::string& err) {
  std::string kept;
  for (const std::string& line : splitlines(err)) {
    if (is_audio_library_chatter(line)) {
      log_detail("HARDWARE WORKER", line);
      continue;
    }
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  kept = strip(kept);
  if (!kept.empty()) log_raw("[HARDWARE WORKER] " + utf8_tail(kept, HARDWARE_STDERR_LOG_CHARS));
}

}  // namespace

Json run_hardware_worker(const std::string& mode, const Json& payload, double timeout_s,
                         const HardwareRunOptions& options) {
  OneShotSpec spec;
  spec.argv = options.command.empty()
                  ? runtime::worker_cmd("hardware_capture", {"--mode", mode, sampling::worker_runtime_marker()})
                  : options.command;
  spec.env = runtime::worker_env();
  spec.cwd = current_executable().parent_path();
  spec.input = to_json_text(payload, JsonStyle::Protocol);
  spec.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0));
  spec.term_grace = std::chrono::milliseconds(static_cast<long long>(options.term_grace_s * 1000.0));
  const OneShotResult run = run_one_shot(spec);

  if (run.timed_out) return Json{{"error", "The hardware worker timed out after " + whole_seconds(timeout_s) + "s."}};

  const std::string err = strip(run.err);
  log_worker_stderr(err);

  const std::vector<std::string> out_lines = splitlines(strip(run.out));
  for (auto it = out_lines.rbegin(); it != out_lines.rend(); ++it) {
    // The answer is a record; a line that parses as some other JSON value
    // is a stray print, not an answer.
    if (auto value = try_parse_json(*it); value && value->is_object()) return *value;
  }

  const std::vector<std::string> err_lines = splitlines(err);
  std::string tail;
  const std::size_t first = err_lines.size() > HARDWARE_STDERR_LINES ? err_lines.size() - HARDWARE_STDERR_LINES : 0;
  for (std::size_t i = first; i < err_lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += err_lines[i];
  }
  if (tail.empty()) tail = "Hardware worker exited with code " + exit_code_text(run) + ".";
  return Json{{"error", tail}};
}

Json hardware_not_ready(const std::string& check, const std::string& message) {
  return Json{{"status", "Not Ready"},
              {"checks", Json{{check, Json{{"status", "Failed"}, {"message", message}, {"details", Json::object()}}}}}};
}

Json hardware_test_note(const Json& payload, const HardwareRunOptions& options) {
  Json result = run_hardware_worker("test-note", payload, HARDWARE_TEST_NOTE_TIMEOUT_S, options);
  // A note that was played but not heard is the measurement's own answer; a
  // port or device that is not there is a refusal.
  if (!truthy(find_key(result, "success"))) {
    const std::string error = error_text(result);
    if (auto status = refusal_status(error)) throw http::HttpError(*status, error);
  }
  return result;
}

Json hardware_panic(const Json& payload, const HardwareRunOptions& options) {
  Json result = run_hardware_worker("panic", hardware_options_record(payload), HARDWARE_PANIC_TIMEOUT_S, options);
  if (truthy(find_key(result, "ok"))) return result;
  const std::string error = error_text(result);
  if (error.empty()) throw http::HttpError(500, "MIDI panic failed.");
  throw http::HttpError(refusal_status(error).value_or(500), error);
}

Json hardware_preflight_config(const Json& payload, const Json& plan) {
  Json config = hardware_options_record(find_key(payload, "hardware") ? payload["hardware"] : Json::object());
  const Json& jobs = plan.at("jobs");
  Json velocities = Json::array();
  for (const Json& job : jobs) {
    const Json* v = find_key(job, "velocity");
    velocities.push_back(truthy(v) ? strict_int(*v) : std::int64_t{0});
  }
  if (jobs.empty()) velocities.push_back(127);
  config["sample_rate"] = plan.at("sample_rate");
  config["output_dir"] = plan.at("output_dir");
  config["sustain_time"] = model::entry(payload, "sustain_time");
  config["release_time"] = model::entry(payload, "release_time");
  config["velocities"] = std::move(velocities);
  config["round_robins"] = model::entry(payload, "round_robins");
  config["total_jobs"] = jobs.size();
  config["test_note"] = jobs.empty() ? Json(60) : jobs[jobs.size() / 2].at("note");
  config["test_repeats"] = 3;
  return config;
}

Json hardware_preflight(const Json& payload, const HardwareRunOptions& options) {
  Json plan;
  try {
    plan = build_hardware_plan(payload);
  } catch (const ValueError& e) {
    return hardware_not_ready("config", e.what());
  }
  Json result =
      run_hardware_worker("preflight", hardware_preflight_config(payload, plan), HARDWARE_PREFLIGHT_TIMEOUT_S, options);
  if (find_key(result, "checks") != nullptr) return result;
  const std::string error = error_text(result);
  return hardware_not_ready("midi_out", error.empty() ? "Hardware check failed." : error);
}

Json midi_ports_from_worker(const HardwareRunOptions& options) {
  Json result = run_hardware_worker("list-ports", Json::object(), HARDWARE_LIST_PORTS_TIMEOUT_S, options);
  const Json* outputs = find_key(result, "outputs");
  const Json* inputs = find_key(result, "inputs");
  if (find_key(result, "available") != nullptr && outputs != nullptr && outputs->is_array() && inputs != nullptr &&
      inputs->is_array()) {
    return result;
  }
  const std::string error = error_text(result);
  return Json{{"available", false},
              {"reason",
               "MIDI system error: " + (error.empty() ? std::string("the port list could not be read") : error)},
              {"outputs", Json::array()},
              {"inputs", Json::array()}};
}

void install_hardware_routes() {
  app::set_midi_port_reader([] { return midi_ports_from_worker(); });
  app::bind_json_route_handler("hardware_test_note",
                               [](const Json& payload, http::Request&) { return hardware_test_note(payload); });
  app::bind_json_route_handler("hardware_panic",
                               [](const Json& payload, http::Request&) { return hardware_panic(payload); });
  app::bind_json_route_handler("hardware_preflight",
                               [](const Json& payload, http::Request&) { return hardware_preflight(payload); });
}

}  // namespace qm::api
