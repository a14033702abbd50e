#include "sampling/batch/sampling_parallel.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/batch/shard_plan.hpp"
#include "sampling/batch/sampling_parallel_rounds.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

double shard_deadline_seconds(std::size_t largest_shard_jobs, double per_note_audio) {
  return SHARD_DEADLINE_BASE_S + static_cast<double>(largest_shard_jobs) *
                                     (per_note_audio * SHARD_DEADLINE_AUDIO_FACTOR + SHARD_DEADLINE_PER_JOB_S);
}

using namespace shard_detail;

namespace {

// The state every shard of a batch restores: the bytes the batch read, the
// payload's saved state, or a fresh read of the instance. None when there is
// none to give (the caller then renders in this process).
std::optional<std::string> shard_state(const ParallelSustainCall& call, const std::string& what) {
  std::optional<std::string> state;
  if (call.render_state_bytes != nullptr && *call.render_state_bytes) state = **call.render_state_bytes;
  if (!state) {
    const Json& text = call.settings->plugin_state;
    if (text.is_string() && !text.get<std::string>().empty()) {
      try {
        state = base64_decode(text.get<std::string>());
      } catch (const std::exception&) {
        state.reset();
      }
    }
  }
  if (!state) {
    double start = now_s();
    try {
      LiveStateAccess access(call.plugin_state_lock);
      if (call.plugin == nullptr || !call.plugin->read_raw_state) {
        throw RuntimeError("the instrument offers no raw state");
      }
      state = call.plugin->read_raw_state();
    } catch (const std::exception& e) {
      call.perf_log(what + " disabled: live state capture failed (" + error_text(e) + ")");
      return std::nullopt;
    }
    call.perf_log(what + " live state capture ms " +
                  std::to_string(static_cast<std::int64_t>((now_s() - start) * 1000.0)));
  }
  if (state->empty()) {
    call.perf_log(what + " disabled: plugin state is empty");
    return std::nullopt;
  }
  return state;
}

// What a shard reads of the batch's own record, less what only the batch
// needs.
Json shard_base(const SamplingSettings& settings) {
  Json base = Json::object();
  const Json& record = settings.record;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& key = it.key();
    if (key == "plugin_state" || key == "sampling_plan" || key == "zones" || key == "precomputed_jobs" ||
        key == "capture_legato_up" || key == "capture_legato_down") {
      continue;
    }
    base[key] = it.value();
  }
  // Shards run in another working folder: a relative plug-in path would fail
  // every one of them.
  if (!settings.plugin_path.empty()) base["path"] = fs::absolute(settings.plugin_path).string();
  return base;
}

Json job_failed_record(const Json& job, const std::string& error) {
  Json record = Json::object();
  record["note"] = value_default(job, "note", nullptr);
  record["label"] = failure_label(job);
  record["velocity"] = value_default(job, "velocity", nullptr);
  record["error"] = error;
  return record;
}

// The shards the first round asks for (1: a serial run isolated in a shard
// process); nullopt when the layer is not rendered in shards.
std::optional<std::size_t> first_round_workers(const SamplingSettings& settings, std::size_t job_count,
                                               bool isolate_serial) {
  const std::size_t workers = parallel_worker_count(settings.parallel, job_count);
  if (workers >= 2) return workers;
  if (!isolate_serial || job_count == 0) return std::nullopt;
  return 1;
}

// Whether a split into `shard_count` shares for `workers` is rendered in
// shards: a split asked for is one into two shares at least.
bool plan_is_sharded(std::size_t shard_count, std::size_t workers) {
  return shard_count > 0 && (workers < 2 || shard_count >= 2);
}

}  // namespace

std::size_t first_round_shard_count(const SamplingSettings& settings, const std::vector<Json>& jobs,
                                    bool isolate_serial) {
  const std::optional<std::size_t> workers = first_round_workers(settings, jobs.size(), isolate_serial);
  if (!workers) return 0;
  const std::size_t count = shard_count_for(jobs, *workers);
  return plan_is_sharded(count, *workers) ? count : 0;
}

std::optional<ParallelSustainResult> maybe_render_sustain_parallel(const ParallelSustainCall& call) {
  const SamplingSettings& settings = *call.settings;
  const std::vector<Json>& jobs = *call.jobs;
  const std::optional<std::size_t> workers = first_round_workers(settings, jobs.size(), call.isolate_serial);
  if (!workers) return std::nullopt;
  const bool isolated = *workers < 2;

  std::optional<std::string> state = shard_state(call, "parallel");
  if (!state) return std::nullopt;
  std::vector<std::vector<Json>> plan = split_jobs_for_shards(jobs, *workers);
  if (!plan_is_sharded(plan.size(), *workers)) return std::nullopt;

  ShardFiles files(*state);
  Json base = shard_base(settings);
  {
    std::string counts;
    for (std::size_t i = 0; i < plan.size(); ++i) counts += (i ? ", " : "") + std::to_string(plan[i].size());
    Json log = Json::object();
    log["type"] = "log";
    log["message"] =
        isolated
            ? fmt::format("[ISOLATED] Rendering sustain layer ({} job(s)) on a plugin instance in its own process; "
                          "state captured from the render instance.",
                          counts)
            : fmt::format("[PARALLEL] Rendering sustain layer on {} plugin instances ({} job(s) each); state "
                          "captured from the render instance; serial fallback covers any shard failure.",
                          plan.size(), counts);
    call.emit_fn(log);
  }

  ShardWork work;
  work.plan = std::move(plan);
  work.payload = [&](const std::vector<Json>& share, const std::string& staging) {
    Json payload = base;
    payload["output_dir"] = staging;
    payload["plugin_state_file"] = files.state_path().string();
    payload["precomputed_jobs"] = Json(share);
    // The staging folder is new and the shard's alone: its takes need no
    // claims there, they are claimed as they move into the output folder.
    payload["private_output"] = true;
    if (call.cancel != nullptr) payload["cancel_file"] = files.cancel_path().string();
    return payload;
  };
  work.started_key = [](const Json& job) { return job_key(job); };
  work.is_item = [](const Json& job, const JobKey& key) { return job_key(job) == key; };
  work.failed_record = job_failed_record;
  work.replace_existing = settings.replace_existing;
  work.per_item_audio = settings.per_take_seconds();
  work.share_groups = true;
  return run_shard_rounds(call, work, files);
}

namespace {

// A legato pair's key from a started legato take: its notes and velocity.
JobKey legato_take_key(const Json& take) {
  return {strict_int(value_default(take, "source", nullptr)), strict_int(value_default(take, "target", nullptr)),
          lenient_int(value_default(take, "velocity", nullptr), 0)};
}

// Whether a started take belongs to `pair`: same notes, and the pair's own
// velocity when it names one (without, it is sampled at every layer).
bool legato_pair_is(const Json& pair, const JobKey& key) {
  if (strict_int(value_default(pair, "source", nullptr)) != std::get<0>(key) ||
      strict_int(value_default(pair, "target", nullptr)) != std::get<1>(key)) {
    return false;
  }
  const Json* v = find_key(pair, "velocity");
  return v == nullptr || v->is_null() || lenient_int(*v, 0) == std::get<2>(key);
}

Json legato_failed_record(const Json& pair, const std::string& error) {
  Json record = Json::object();
  record["label"] = midi_note_to_name(strict_int(value_default(pair, "source", nullptr))) + "_to_" +
                    midi_note_to_name(strict_int(value_default(pair, "target", nullptr)));
  record["velocity"] = value_default(pair, "velocity", nullptr);
  record["error"] = error;
  return record;
}

}  // namespace

std::optional<ParallelSustainResult> render_legato_in_shard(const ParallelSustainCall& call,
                                                            const SampleLegatoParams& legato_settings) {
  const Json* pairs = &legato_settings.pairs;
  if (!pairs->is_array() || pairs->empty()) return std::nullopt;
  // Each velocity layer of a pair is an item of its own: a take that hangs
  // or crashes costs its own layer, not the pair's others, and its failed
  // job names the layer's velocity. A pair that names its velocity is one
  // layer already.
  std::vector<Json> items;
  const std::vector<LegatoLayer> layers = legato_velocity_layers(legato_settings.velocities);
  for (const Json& pair : *pairs) {
    const Json* own = find_key(pair, "velocity");
    if (own != nullptr && !own->is_null()) {
      items.push_back(pair);
      continue;
    }
    for (const LegatoLayer& layer : layers) {
      Json item = pair;
      item["velocity"] = layer.velocity;
      item["lo_vel"] = layer.lo_vel;
      item["hi_vel"] = layer.hi_vel;
      items.push_back(std::move(item));
    }
  }
  if (items.empty()) return std::nullopt;
  std::optional<std::string> state = shard_state(call, "isolated legato");
  if (!state) return std::nullopt;

  const SamplingSettings& settings = *call.settings;
  ShardFiles files(*state);
  Json base = shard_base(settings);
  Json legato = legato_params_record(legato_settings);
  legato.erase("plugin_state");
  if (!settings.plugin_path.empty()) legato["plugin_path"] = fs::absolute(settings.plugin_path).string();
  call.emit_fn(Json{{"type", "log"},
                    {"message", fmt::format("[ISOLATED] Rendering legato {} ({} pair(s)) on a plugin instance in its "
                                            "own process; state captured from the render instance.",
                                            legato_settings.direction, pairs->size())}});

  ShardWork work;
  work.plan = {std::move(items)};
  work.payload = [&](const std::vector<Json>& share, const std::string& staging) {
    Json payload = base;
    Json l = legato;
    l["output_dir"] = staging;
    l["pairs"] = Json(share);
    payload["output_dir"] = staging;
    payload["legato"] = std::move(l);
    payload["plugin_state_file"] = files.state_path().string();
    if (call.cancel != nullptr) payload["cancel_file"] = files.cancel_path().string();
    return payload;
  };
  work.started_key = legato_take_key;
  work.is_item = legato_pair_is;
  work.failed_record = legato_failed_record;
  // A legato take never replaces a file.
  work.replace_existing = false;
  const double sustain = legato_settings.sustain_time;
  const double release = legato_settings.release_time;
  const std::int64_t rr = std::max<std::int64_t>(1, legato_settings.round_robins);
  // Each item is taken at every round robin.
  work.per_item_audio = (sustain + release) * static_cast<double>(rr);
  return run_shard_rounds(call, work, files);
}

}  // namespace qm::sampling
