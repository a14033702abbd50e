#include "sampling/legato/legato_worker.hpp"

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "sampling/engine/worker_input.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/worker_protocol.hpp"

namespace qm::sampling {

namespace {

Json error_record(const std::string& text) {
  Json r = Json::object();
  r["type"] = "error";
  r["error"] = text;
  return r;
}

// The payload value of `key`, or the default when the key is absent (a
// present null stays null).
std::int64_t as_int(const Json& value, const char* key) {
  try {
    return strict_int(value);
  } catch (const Error& e) {
    throw ValueError(std::string(key) + " must be a whole number, got " + value_repr(value));
  }
}

double as_real(const Json& value, const char* key) {
  try {
    return strict_real(value);
  } catch (const Error& e) {
    throw ValueError(std::string(key) + " must be a number, got " + value_repr(value));
  }
}

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

ProgressCallback progress_lines(const EmitFn& out) {
  return [out](std::int64_t current, std::int64_t total, const std::string& label_name, std::int64_t velocity,
               double peak_db) {
    Json r = Json::object();
    r["type"] = "progress";
    r["current"] = current;
    r["total"] = total;
    r["note_name"] = label_name;
    r["velocity"] = velocity;
    r["peak_db"] = peak_db;
    out(r);
  };
}

// The reader's description of a fault, without the library's own prefix.
std::string parse_fault(const std::exception& e) {
  std::string what = e.what();
  const auto bracket = what.find("] ");
  if (what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) what = what.substr(bracket + 2);
  return what;
}

}  // namespace

SampleLegatoParams legato_worker_params(const Json& payload, ProgressCallback progress) {
  if (!payload.is_object()) throw TypeError("legato payload must be a JSON object, got " + value_repr(payload));
  if (!truthy(find_key(payload, "path")) || !truthy(find_key(payload, "output_dir")) ||
      !truthy(find_key(payload, "project_name")))
    throw ValueError("Missing required fields: path, output_dir, or project_name");
  SampleLegatoParams p;
  p.plugin_path = as_text(payload.at("path"));
  p.output_dir = as_text(payload.at("output_dir"));
  p.project_name = as_text(payload.at("project_name"));
  p.direction = as_text(value_default(payload, "direction", "up"));
  const Json pairs = value_default(payload, "pairs", Json::array());
  p.pairs = truthy(pairs) ? pairs : Json::array();
  const Json velocities = value_default(payload, "velocities", Json::array({127}));
  p.velocities = truthy(velocities) ? velocities : Json::array({127});
  p.source_velocity = as_int(value_default(payload, "source_velocity", 1), "source_velocity");
  p.pre_trigger_ms = as_int(value_default(payload, "pre_trigger_ms", 80), "pre_trigger_ms");
  p.overlap_ms = as_int(value_default(payload, "overlap_ms", 60), "overlap_ms");
  p.sustain_time = as_real(value_default(payload, "sustain_time", 3.0), "sustain_time");
  p.release_time = as_real(value_default(payload, "release_time", 1.5), "release_time");
  p.sample_rate = as_int(value_default(payload, "sample_rate", 48000), "sample_rate");
  p.bit_depth = as_text(value_default(payload, "bit_depth", "24"));
  p.channels = normalize_channel_mode(value_default(payload, "channels", "Auto"));
  p.trim_silence = truthy(value_default(payload, "trim_silence", false));
  p.trim_threshold = as_real(value_default(payload, "trim_threshold", -60.0), "trim_threshold");
  p.input_gain_db = as_real(value_default(payload, "input_gain_db", 0.0), "input_gain_db");
  p.auto_tail_detect = truthy(value_default(payload, "auto_tail_detect", true));
  p.add_release = truthy(value_default(payload, "add_release", false));
  p.round_robins = as_int(value_default(payload, "round_robins", 1), "round_robins");
  const Json state = value_default(payload, "plugin_state", nullptr);
  if (!state.is_null()) p.plugin_state = as_text(state);
  p.progress_callback = std::move(progress);
  // An absent key is null, which the run reads as its own default; the
  // worker's run holds no notes.
  Json midi = Json::object();
  for (const char* key : {"keyswitch_note", "keyswitch_velocity", "articulation_cc", "articulation_cc_value",
                          "articulation_program", "midi_channel", "pre_roll_ms", "tempo"})
    midi[key] = value_default(payload, key, nullptr);
  p.midi = MidiPerformanceSettings::from_payload(midi);
  return p;
}

int run_legato_worker(std::istream& input, const LegatoWorkerServices& services) {
  const EmitFn out = services.emit ? services.emit : EmitFn(emit);
  Json payload;
  try {
    payload = parse_worker_input(std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()));
  } catch (const std::exception& e) {
    out(error_record("Invalid legato payload: " + parse_fault(e)));
    return WORKER_EXIT_BAD_INPUT;
  }
  try {
    SampleLegatoParams params = legato_worker_params(payload, progress_lines(out));
    // What a killed run left in this folder (empty claims, partial takes) goes first.
    (void)sweep_output_debris(params.output_dir);
    register_run_output(params.output_dir);
    const LegatoRunResult result = services.run_isolated ? services.run_isolated(std::move(params), payload, out)
                                   : services.run        ? services.run(std::move(params))
                                                         : sample_legato(std::move(params));
    // The regions this run made, in instrument order: a sidecar left by an
    // earlier run, or one this run failed to write, is never reported as its own.
    Json regions = Json::array();
    for (const auto& r : result.regions) regions.push_back(r);
    Json done = Json::object();
    done["type"] = "complete";
    done["sfz_path"] = result.sfz_path;
    done["success"] = true;
    done["regions"] = regions;
    done["samples"] = regions;
    // A take that crashed or hung the plug-in, or failed otherwise, is named
    // with its reason: the run holds the others and says it is short.
    done["failed_jobs"] = Json(result.failed_jobs);
    done["partial"] = !result.failed_jobs.empty();
    // What a take's file holds that it should not (full-scale DC) is named
    // with the run as well as with its take.
    std::vector<std::string> warnings;
    collect_take_warnings(result.regions, warnings);
    if (result.sidecar_error) warnings.push_back("Failed to write metadata JSON: " + *result.sidecar_error);
    if (!warnings.empty()) done["warnings"] = Json(warnings);
    out(done);
    return WORKER_EXIT_OK;
  } catch (const std::exception& e) {
    std::cerr << failure_report(e);
    std::cerr.flush();
    out(error_record(failure_summary_line(e)));
    return WORKER_EXIT_FAILED;
  }
}

int legato_worker_main(const std::vector<std::string>&, const LegatoWorkerServices& services) {
  // The backend stops a run with SIGTERM: the run's claims (and the
  // processes it started) go with it.
  install_stop_cleanup();
  watch_parent();
  return run_legato_worker(std::cin, services);
}

}  // namespace qm::sampling
