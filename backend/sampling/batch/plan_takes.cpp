/*
 * Compares a plan with the takes already on disk and reports what is missing. Finished regions are
 * reduced to text keys, and each planned sustain or legato take is looked up under a key built the
 * same way; a miss becomes a failed-job record. Alongside, every planned take leaves a small probe
 * region, and organize_regions_by_round_robin turns these probes into the layer list. The keys
 * work only while both sides spell them alike.
 */
#include "sampling/batch/plan_takes.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/legato/legato_pairs.hpp"
#include "sampling/legato/legato_run.hpp"

namespace qm::sampling {

namespace {

std::string text_of(const Json* v) { return v == nullptr || v->is_null() ? std::string() : value_text(*v); }

// One take's identity, the same from its job and from its region record.
std::string sustain_key(const Json& note, const Json& velocity, const Json& rr) {
  // Note 60, velocity 100, round robin 2 gives "sustain:60:100:2".
  return "sustain:" + value_text(note) + ":" + value_text(velocity) + ":" + value_text(rr);
}

// A legato region's id already is its key. A release region answers with empty text, which equals
// no planned key, so it can't stand in for the sustain of the same note.
std::string finished_key(const Json& region) {
  const Json* id = find_key(region, "id");
  if (id != nullptr && id->is_string() && id->get<std::string>().rfind("legato_", 0) == 0)
    return id->get<std::string>();
  const Json* trigger = find_key(region, "trigger");
  if (trigger != nullptr && trigger->is_string() && trigger->get<std::string>() == "release") return "";
  const Json* velocity = find_key(region, "captureVelocity");
  if (velocity == nullptr) velocity = find_key(region, "capture_velocity");
  return "sustain:" + text_of(find_key(region, "pitch_keycenter")) + ":" + text_of(velocity) + ":" +
         text_of(find_key(region, "roundRobin"));
}

// The least a region needs for the organiser to place it. The layer indexes LAYER_NAMES directly,
// so it must be within that table; the callers here pass 0 to 3.
Json layer_entry(std::size_t layer, const Json& rr, const Json& note) {
  Json e = Json::object();
  e["layerIndex"] = layer;
  e["layerName"] = std::string(LAYER_NAMES[layer]);
  if (layer == 3) e["trigger"] = "release";
  e["roundRobin"] = rr;
  e["pitch_keycenter"] = note;
  e["lovel"] = 0;
  return e;
}

}  // namespace

PlanAccount account_for_plan(const SamplingSettings& s, const std::vector<Json>& finished, const std::string& reason) {
  std::set<std::string> on_disk;
  for (const Json& region : finished) on_disk.insert(finished_key(region));
  PlanAccount account;
  std::vector<Json> layer_probe;
  for (const Json& job : s.jobs) {
    const auto& skips = s.skip_job_keys;
    // A skipped job leaves neither a probe nor a failure.
    if (!skips.empty() && std::find(skips.begin(), skips.end(), job_key(job)) != skips.end()) continue;
    const Json note = value_default(job, "note", nullptr);
    const Json velocity = value_default(job, "velocity", nullptr);
    const Json rr = value_default(job, "rr", 1);
    // Probed before the lookup on disk, so the layers cover written and missing takes alike.
    layer_probe.push_back(layer_entry(0, rr, note));
    // The release adds a layer but no failure of its own: a missing take is reported once, by its
    // sustain.
    if (s.add_release) layer_probe.push_back(layer_entry(3, rr, note));
    if (on_disk.count(sustain_key(note, velocity, rr)) != 0) continue;
    account.failed_jobs.push_back(
        Json{{"note", note}, {"label", failure_label(job)}, {"velocity", velocity}, {"error", reason}});
  }
  for (const auto& [direction, wanted, layer] : {std::tuple{"up", s.capture_legato_up, std::size_t{1}},
                                                 std::tuple{"down", s.capture_legato_down, std::size_t{2}}}) {
    if (!wanted) continue;
    std::vector<Json> pairs;
    // Pairs come from all jobs, including those skipped above; only skip_legato_pairs removes a
    // transition.
    for (Json& pair : legato_pairs(s.jobs, direction)) {
      // The key holds no round robin, so one entry drops the pair at that velocity for all its
      // round robins.
      const JobKey key = {strict_int(value_default(pair, "source", nullptr)),
                          strict_int(value_default(pair, "target", nullptr)),
                          strict_int(value_default(pair, "velocity", nullptr))};
      const auto& skips = s.skip_legato_pairs;
      if (std::find(skips.begin(), skips.end(), key) == skips.end()) pairs.push_back(std::move(pair));
    }
    for (const LegatoJob& job : plan_legato_jobs(Json(pairs), s.velocities, direction, s.round_robins)) {
      layer_probe.push_back(layer_entry(layer, job.rr, job.target));
      // Must match the region id letter for letter: up to note 62 at velocity 100, round robin 1,
      // is "legato_up_62_100_rr1".
      const std::string key = std::string("legato_") + direction + "_" + std::to_string(job.target) + "_" +
                              value_text(job.velocity) + "_rr" + std::to_string(job.rr);
      if (on_disk.count(key) != 0) continue;
      account.failed_jobs.push_back(Json{{"label", job.label()}, {"velocity", job.velocity}, {"error", reason}});
    }
  }
  // The organiser rewrites and sorts the probes, but only the returned names are kept. With two
  // round robins of sustains alone, the split gives "Sustain_RR1" and "Sustain_RR2", while
  // one-shot gives a single "Sustain". No probes give no layers.
  account.layers = organize_regions_by_round_robin(layer_probe, Json(s.round_robins), !s.one_shot);
  return account;
}

}  // namespace qm::sampling
