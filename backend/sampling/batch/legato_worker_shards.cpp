/*
 * Runs a legato capture through render_legato_in_shard and shapes the outcome into the
 * LegatoRunResult that sample_legato would give. The call is rebuilt as sampling settings plus an
 * empty list of sustain jobs, so only the legato parameters bring work. Pairs handed back are
 * rendered in this process and merged into the same result before it is judged, so the failure
 * check and the project files see both sources together. isolated_legato_worker_main plugs this
 * run into the ordinary worker entry as its isolated runner.
 */
#include "sampling/batch/legato_worker_shards.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/legato/legato_worker.hpp"

namespace qm::sampling {

namespace {

void perf_line(const std::string& message) { log_raw("[LEGATO CAPTURE] " + message, LogStream::Err); }

// The pairs a shard handed back, rendered in this process; a failure of the
// whole call names each of their takes.
void render_here(const SampleLegatoParams& p, const std::vector<Json>& pairs, LegatoRunResult& result) {
  perf_line("legato fallback: rendering " + std::to_string(pairs.size()) + " pair(s) in the worker's own process");
  // A copy, because the caller still needs p whole for its own project files and final progress
  // call. Those files are left off here, since they are written once from the merged regions.
  SampleLegatoParams rest = p;
  rest.pairs = Json(pairs);
  rest.write_project_files = false;
  rest.return_regions = true;
  rest.progress_callback = nullptr;
  std::vector<Json> failed;
  // Points at the local list, which outlives the call and stays readable after a throw.
  rest.failed_jobs_out = &failed;
  try {
    LegatoRunResult more = sample_legato(std::move(rest));
    for (Json& r : more.regions) result.regions.push_back(std::move(r));
  } catch (const std::exception& e) {
    // Its own failed takes are in the list already when every one failed.
    if (failed.empty()) {
      // Nothing was recorded before the throw, so the takes are planned again from these pairs
      // alone and each gets the exception's text.
      for (const LegatoJob& job : plan_legato_jobs(Json(pairs), p.velocities, p.direction, p.round_robins))
        failed.push_back(Json{{"label", job.label()}, {"velocity", job.velocity}, {"error", e.what()}});
    }
  }
  for (Json& f : failed) result.failed_jobs.push_back(std::move(f));
}

}  // namespace

LegatoRunResult sample_legato_on_shards(SampleLegatoParams p, const Json& payload, const EmitFn& out) {
  // Without a state or any pairs there is nothing to hand a shard, so sample_legato takes the call
  // unchanged.
  if (!p.plugin_state || p.plugin_state->empty() || !p.pairs.is_array() || p.pairs.empty())
    return sample_legato(std::move(p));
  // What the shard needs of a batch's own settings: the instrument, its
  // state, the folder and the rate; the legato settings travel whole.
  Json base = Json::object();
  base["path"] = p.plugin_path;
  base["output_dir"] = p.output_dir.string();
  base["project_name"] = p.project_name;
  base["sample_rate"] = p.sample_rate;
  base["plugin_state"] = *p.plugin_state;
  // Copied only when present and not null; otherwise from_payload sees no such key.
  if (const Json* watchdog = find_key(payload, "take_watchdog_s"); watchdog != nullptr && !watchdog->is_null())
    base["take_watchdog_s"] = *watchdog;
  const SamplingSettings settings = SamplingSettings::from_payload(base);
  const std::size_t total = plan_legato_jobs(p.pairs, p.velocities, p.direction, p.round_robins).size();

  const std::vector<Json> no_jobs;
  BatchProgress progress;
  ParallelSustainCall call;
  call.settings = &settings;
  call.jobs = &no_jobs;
  call.emit_fn = out;
  call.perf_log = perf_line;
  call.prog = &progress;
  call.grand_total = static_cast<std::int64_t>(total);
  std::optional<ParallelSustainResult> shards = render_legato_in_shard(call, p);
  // No result at all, unlike a result with leftovers, sends the whole run to sample_legato; p has
  // not been moved from before this point.
  if (!shards) return sample_legato(std::move(p));

  LegatoRunResult result;
  result.regions = std::move(shards->regions);
  result.failed_jobs = std::move(shards->failed_jobs);
  if (!shards->leftover_jobs.empty()) render_here(p, shards->leftover_jobs, result);
  // Tested after the leftovers are merged, so one region from either source is enough to return
  // normally with the failures listed. The throw comes before the "Complete" call and before any
  // project file is written here.
  if (result.regions.empty() && !result.failed_jobs.empty()) {
    throw RuntimeError("All " + std::to_string(result.failed_jobs.size()) + " legato jobs failed. First error: " +
                       value_text(value_default(result.failed_jobs.front(), "error", nullptr)));
  }
  // The planned total, failed takes included, so progress ends at its full count.
  const auto count = static_cast<std::int64_t>(total);
  if (p.progress_callback) p.progress_callback(count, count, "Complete", 0, 0.0);
  result.return_regions = p.return_regions;
  result.write_project_files = p.write_project_files;
  result.sfz_path = (p.output_dir / legato_sfz_file_name(p.project_name, p.direction)).string();
  if (p.write_project_files) write_legato_project_files(p, result.regions, result);
  return result;
}

int isolated_legato_worker_main(const std::vector<std::string>& argv) {
  LegatoWorkerServices services;
  services.run_isolated = sample_legato_on_shards;
  return legato_worker_main(argv, services);
}

}  // namespace qm::sampling
