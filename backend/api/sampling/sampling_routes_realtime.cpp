// Real-time capture: the live instance plays and records each take through
// its audio stream; the plan names every take and the run-wide settings.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "app/storage/workspace.hpp"
#include "common/value.hpp"
#include "host_control/host_control.hpp"
#include "model/record_fields.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/live/live_capture.hpp"
#include "api/sampling/sampling_routes.hpp"

namespace qm::sampling {
namespace {

// The value, or `fallback` when it is null or zero.
Json nonzero_or(const Json& value, Json fallback) {
  // Only null and numeric zero fall back; a string or a false flag passes through unchanged.
  if (value.is_null() || (value.is_number() && value.get<double>() == 0.0)) return fallback;
  return value;
}

// A key every take must carry; the planner's records always do.
const Json& take_key(const Json& take, const char* key) {
  // The returned reference points into `take`, so it is valid only while that record lives and
  // stays unmodified.
  const Json* v = find_key(take, key);
  if (v == nullptr) throw ValueError(std::string("sampling job has no '") + key + "'");
  return *v;
}

// Builds the job that records `target` as reached from `source`, copying velocity range and round
// robin from the target's own take. The file name holds only the target, which is enough because
// each target has one source per direction and the prefix tells the directions apart. For velocity
// 100, round robin 2 of 3, the name ends in "_v-100_rr2.wav"; with a single round robin the suffix
// is left out.
Json legato_job(const Json& take, const char* direction, std::int64_t source, std::int64_t target) {
  const Json& velocity = take_key(take, "capture_velocity");
  const std::int64_t rr_count = strict_int(take_key(take, "rr_count"));
  const std::string rr_suffix = rr_count > 1 ? "_rr" + std::to_string(strict_int(take_key(take, "rr"))) : "";
  const std::string prefix = std::string(direction) == "up" ? "LegUp" : "LegDwn";
  return Json{{"kind", "legato"},
              {"direction", direction},
              {"source", source},
              {"target", target},
              {"velocity", velocity},
              {"lo_vel", take_key(take, "lo_vel")},
              {"hi_vel", take_key(take, "hi_vel")},
              {"rr", take_key(take, "rr")},
              {"rr_count", take_key(take, "rr_count")},
              {"output_filename", prefix + "_" + midi_note_to_name(target) + "_v-" +
                                      std::to_string(strict_int(velocity)) + rr_suffix + ".wav"},
              {"label", midi_note_to_name(source) + "->" + midi_note_to_name(target)}};
}

}  // namespace

// Turns the request into one flat job list plus run-wide settings. Normal takes come first, then
// upward legato, then downward legato. A take lacking a required key throws, and
// run_realtime_capture reports that on the stream.
Json build_realtime_plan(const Json& payload) {
  // Read where it lies: a conditional with a fresh object on one side would
  // copy the whole request, its sampling plan included.
  static const Json no_request = Json::object();
  const Json& request = payload.is_object() ? payload : no_request;
  const std::vector<Json> takes = build_sampling_jobs(request);

  Json jobs = Json::array();
  for (const Json& take : takes) {
    const Json& root = take_key(take, "root_key");
    jobs.push_back(Json{{"kind", "normal"},
                        {"note", root},
                        {"velocity", take_key(take, "capture_velocity")},
                        {"lo_key", take_key(take, "lo_key")},
                        {"hi_key", take_key(take, "hi_key")},
                        {"lo_vel", take_key(take, "lo_vel")},
                        {"hi_vel", take_key(take, "hi_vel")},
                        {"root_key", root},
                        {"rr", take_key(take, "rr")},
                        {"rr_count", take_key(take, "rr_count")},
                        {"output_filename", take_key(take, "output_filename")},
                        {"label", midi_note_to_name(root)},
                        {"replace_existing", truthy(find_key(take, "replace_existing"))}});
  }

  // The map holds pointers into `takes`, which must therefore neither change nor go out of scope
  // before the legato jobs are built. Sorting by root is what makes neighbours in `roots`
  // neighbours in pitch.
  std::map<std::int64_t, std::vector<const Json*>> by_root;  // ascending roots, planner order inside
  for (const Json& take : takes) by_root[strict_int(take_key(take, "root_key"))].push_back(&take);
  std::vector<std::int64_t> roots;
  for (const auto& [root, group] : by_root) roots.push_back(root);

  // Pairs each root with its nearest sampled neighbour. With roots 48, 60 and 72, "up" gives
  // 48->60 and 60->72, while "down" gives 60->48 and 72->60. Every take of the target root gets
  // its own job, so velocity layers and round robins carry over.
  const auto add_direction = [&](const char* direction, bool up) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      // The lowest root has nothing below it to rise from and the highest nothing above it to fall
      // from. Skipping them also keeps the index on the next line in range; a single root yields
      // no legato at all.
      if (up ? i == 0 : i + 1 == roots.size()) continue;
      const std::int64_t source = up ? roots[i - 1] : roots[i + 1];
      for (const Json* take : by_root[roots[i]]) jobs.push_back(legato_job(*take, direction, source, roots[i]));
    }
  };
  if (truthy(find_key(request, "capture_legato_up"))) add_direction("up", true);
  if (truthy(find_key(request, "capture_legato_down"))) add_direction("down", false);

  std::int64_t rate;
  {
    // The rate comes from the live worker, not from the request, and the lock is held just long
    // enough to copy it.
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    rate = live.current_sample_rate;
  }
  // For the settings passed through nonzero_or, a zero counts as unset: a pre-trigger of 0 becomes
  // 80 ms, an overlap of 0 becomes 60 ms and a source velocity of 0 becomes 1.
  return Json{{"output_dir", model::entry(request, "output_dir")},
              {"project_name", model::entry(request, "project_name")},
              {"sample_rate", rate},
              {"bit_depth", model::entry(request, "bit_depth")},
              {"channels", model::entry(request, "channels")},
              {"sustain_time", model::entry(request, "sustain_time")},
              {"release_time", model::entry(request, "release_time")},
              {"add_release", truthy(find_key(request, "add_release"))},
              {"trim_silence", truthy(find_key(request, "trim_silence"))},
              {"trim_threshold", model::entry(request, "trim_threshold")},
              {"use_zero", truthy(find_key(request, "use_zero"))},
              {"input_gain_db", nonzero_or(model::entry(request, "input_gain_db"), 0.0)},
              {"pre_trigger_ms", nonzero_or(model::entry(request, "legato_pre_trigger_ms"), 80)},
              {"overlap_ms", nonzero_or(model::entry(request, "legato_overlap_ms"), 60)},
              {"source_velocity", nonzero_or(model::entry(request, "legato_source_velocity"), 1)},
              {"jobs", std::move(jobs)}};
}

// Upper length of a take in seconds, used for the idle timeout. Sustain 2, release 1 and
// pre-trigger 80 ms give 3.08, or 2.08 when add_release is off. The pre-trigger is counted even if
// the plan has no legato jobs.
double realtime_take_length(const Json& plan) {
  const auto seconds = [&](const char* key) {
    const Json* v = find_key(plan, key);
    // Missing, non-numeric and negative values count as zero, so the sum can't drop below zero.
    return v != nullptr && v->is_number() ? std::max(0.0, v->get<double>()) : 0.0;
  };
  double longest = seconds("sustain_time");
  if (truthy(find_key(plan, "add_release"))) longest += seconds("release_time");
  longest += seconds("pre_trigger_ms") / 1000.0;
  return longest;
}

double realtime_idle_timeout(const Json& plan) { return idle_timeout_for(realtime_take_length(plan)); }

std::string write_capture_instrument(const Json& plan, std::vector<Json>& regions) {
  // The plan's rate is the one the takes were written at.
  const Json* rate = find_key(plan, "sample_rate");
  // Only an integer from 1 to 768000 is accepted, which also keeps the cast to int in range.
  // Anything else, a fractional number type included, falls back to 48000.
  const int engine_sr = rate != nullptr && rate->is_number_integer() && rate->get<std::int64_t>() > 0 &&
                                rate->get<std::int64_t>() <= 768000
                            ? static_cast<int>(rate->get<std::int64_t>())
                            : 48000;
  return write_capture_project_files(read_capture_settings(plan, engine_sr, 128), regions);
}

namespace {

// Joins the fields that tell one take from another into a text key. Null becomes an empty part, so
// a normal take has two colons in a row where the direction would be. Planned jobs and finished
// regions must both build their keys here, or they would not match.
std::string take_identity(const Json& kind, const Json& direction, const Json& note, const Json& velocity,
                          const Json& rr) {
  const auto text = [](const Json& v) { return v.is_null() ? std::string() : value_text(v); };
  return text(kind) + ":" + text(direction) + ":" + text(note) + ":" + text(velocity) + ":" + text(rr);
}

}  // namespace

// Finds the planned jobs that left no finished region and lists each as failed with the same
// `reason`. Matching goes by identity, not by file name or position, so the order of `finished`
// doesn't matter.
Json account_for_capture_plan(const Json& plan, const std::vector<Json>& finished, const std::string& reason) {
  std::set<std::string> on_disk;
  for (const Json& r : finished) {
    // A release region doesn't prove that its main take was recorded, so it is not counted.
    if (value_default(r, "trigger", nullptr) == "release") continue;
    const Json direction = value_default(r, "legatoDirection", nullptr);
    const bool legato = !direction.is_null();
    // Legato regions are keyed by target note and velocity, normal ones by key centre and capture
    // velocity, mirroring the job fields read below. The round robin defaults to 1 on both sides.
    on_disk.insert(take_identity(
        legato ? "legato" : "normal", direction,
        legato ? value_default(r, "targetNote", nullptr) : value_default(r, "pitch_keycenter", nullptr),
        legato ? value_default(r, "targetVelocity", nullptr) : value_default(r, "captureVelocity", nullptr),
        value_default(r, "roundRobin", 1)));
  }
  Json failed = Json::array();
  const Json* jobs = find_key(plan, "jobs");
  // The conditional produces a temporary array, empty when the plan has no job list, and the
  // range-for keeps it alive for the whole loop.
  for (const Json& job : jobs != nullptr && jobs->is_array() ? *jobs : Json::array()) {
    const bool legato = value_default(job, "kind", "normal") == "legato";
    const Json note = value_default(job, legato ? "target" : "note", nullptr);
    const Json velocity = value_default(job, "velocity", nullptr);
    if (on_disk.count(take_identity(legato ? "legato" : "normal",
                                    legato ? value_default(job, "direction", "up") : Json(nullptr), note, velocity,
                                    value_default(job, "rr", 1))) != 0)
      continue;
    failed.push_back(Json{
        {"note", note}, {"velocity", velocity}, {"label", value_default(job, "label", nullptr)}, {"error", reason}});
  }
  Json layers = Json::array();
  for (std::string_view name : LAYER_NAMES) layers.push_back(std::string(name));
  return Json{{"layers", std::move(layers)}, {"failed_jobs", std::move(failed)}};
}

// Runs inside the streamed response, so each refusal is sent as an error message on the stream,
// followed by a return.
void run_realtime_capture(const Json& payload, http::StreamWriter& out, const StreamTiming& timing) {
  const Json* path_v = find_key(payload, "path");
  const std::string path = path_v != nullptr && path_v->is_string() ? path_v->get<std::string>() : "";
  if (live_readiness_refusal(path)) {
    send_error(out, "Load the plugin first (live host must be ready for real-time capture).");
    return;
  }
  Json plan;
  try {
    plan = build_realtime_plan(payload);
  } catch (const std::exception& e) {
    send_error(out, std::string("Failed to build capture plan: ") + e.what());
    return;
  }
  // Counts legato jobs too: three roots with one take each and both directions on make 3 + 2 + 2 =
  // 7. It has to be read before the plan is moved away at the end.
  const std::size_t total_jobs = plan["jobs"].size();
  if (total_jobs == 0) {
    send_error(out, "No notes to capture. Add at least one zone to the sampling plan.");
    return;
  }
  std::optional<double> tempo;
  if (const Json* t = find_key(payload, "tempo"); t != nullptr && t->is_number()) tempo = t->get<double>();

  CaptureRun run;
  run.command_type = "start_capture";
  run.start_message = "Real-time capture: " + std::to_string(total_jobs) + " samples (live engine)\u2026";
  run.idle_timeout_s = realtime_idle_timeout(plan);
  run.take_length_s = realtime_take_length(plan);
  run.host_stopped = "Plugin host stopped during capture.";
  run.error_fallback = "Real-time capture failed.";
  run.default_total = total_jobs;
  run.write_instrument = write_capture_instrument;
  run.account_for_plan = account_for_capture_plan;
  // A take that never ends is an instance hung in its audio call: the
  // worker waits for it, sending nothing, and is restarted as on the
  // offline roads.
  run.restart_when_stuck = true;
  // The plan is moved here, so everything derived from it must already be stored in `run`.
  relay_capture_run(std::move(plan), tempo, run, out, timing);
}

// The checks run before the stream is opened, and their results are not used, so a refusal has to
// leave as an exception.
http::Response stream_realtime_sampling(const Json& payload) {
  reject_if_capture_busy();
  require_plain_project_name(payload);
  require_playable_plan(payload);
  // The takes are recorded from the stream at its rate.
  require_stream_rate(payload);
  // A copy is needed because the callback owns its request and may run after `payload` is gone.
  // The workspace path replaces output_dir in that copy, and the plan takes its folder from there.
  Json request = payload;
  request["output_dir"] = app::streamed_run_workspace_path(payload);
  return http::Response::streamed("text/event-stream", [request = std::move(request)](http::StreamWriter& out) {
    run_realtime_capture(request, out, StreamTiming{});
  });
}

void install_realtime_sampling_route() {
  app::bind_route_handler("run_realtime_sampling",
                          [](const Json& payload, http::Request&) { return stream_realtime_sampling(payload); });
}

}  // namespace qm::sampling
