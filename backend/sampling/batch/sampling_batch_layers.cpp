/*
 * Plans and renders the takes of one batch, from the list of jobs to regions that carry their
 * final layer. Planning drops skipped jobs and pairs, lets the record of a stopped run take out
 * those it already holds, and fixes the total that progress is counted against; both render steps
 * read the lists it leaves, so it has to come first. Sustain takes go to shard processes where
 * that is possible and to the batch's own instance otherwise, and legato takes follow a similar
 * path one direction at a time. Finished regions gather in all_regions_, with failures, warnings
 * and ambience entries in members beside it.
 */
#include "sampling/batch/sampling_batch_run.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/engine/envelope.hpp"
#include "sampling/legato/legato_pairs.hpp"
#include "sampling/legato/legato_run.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;
using namespace batch_detail;

// The default way to render one legato direction. It works on a copy of the parameters, so the
// caller can narrow the pairs in its own call and use it again. Whatever the caller set, project
// files are switched off and regions are returned, because the batch collects the regions itself.
std::vector<Json> sample_legato_in_batch(const LegatoCall& call) {
  SampleLegatoParams params = call.params;
  params.plugin = call.plugin;
  params.write_project_files = false;
  params.return_regions = true;
  params.progress_callback = call.progress_callback;
  params.perf_callback = call.perf_callback;
  params.should_cancel = call.should_cancel;
  params.failed_jobs_out = call.failed_jobs_out;
  return sample_legato(std::move(params)).regions;
}

// The separator keeps note and velocity from running together: without it, "C1" at 27 and "C12" at
// 7 would both give "C127". Reports and credits have to build their keys the same way to meet in
// the map.
std::string progress_key(const Json& note_name, const Json& velocity) {
  return value_text(note_name) + '\x1f' + value_text(velocity);
}

// Returns the new count of finished takes, or nothing when the report only uses up a credit. With
// a key credited twice, its next two reports return nothing and the third raises the count.
std::optional<std::int64_t> count_progress(BatchProgress& prog, const std::string& key) {
  std::lock_guard<std::mutex> lock(prog.lock);
  if (auto it = prog.credits.find(key); it != prog.credits.end()) {
    // A used-up credit has to leave the map: an entry left at zero would go negative on the next
    // report and swallow that one and those after it.
    if (--it->second == 0) prog.credits.erase(it);
    return std::nullopt;
  }
  return ++prog.done;
}

// A key that appears several times in the list earns as many credits, and a key not seen before
// starts from zero. The lock is held over the whole list, so no report is counted halfway through
// it.
void credit_progress(BatchProgress& prog, const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(prog.lock);
  for (const std::string& key : keys) ++prog.credits[key];
}

// Moves a region from the sustain run's own numbering to the batch's: 1 becomes 3, since 1 and 2
// are the legato layers here, and everything else becomes 0. Call it once for each region; a
// second call would find 3 and turn a note-off region into a sustain one.
void place_in_sustain_layers(Json& region) {
  const Json* li = find_key(region, "layerIndex");
  // A missing, null or zero index counts as layer 0, and only a truthy value is converted.
  std::int64_t layer = li != nullptr && truthy(*li) ? strict_int(*li) : 0;
  if (layer == 1) {
    region["layerIndex"] = 3;
    region["layerName"] = "Note Off";
  } else {
    region["layerIndex"] = 0;
    region["layerName"] = "Sustain";
  }
}

namespace batch_detail {

// Lays the batch's instance and callbacks over what from_settings reads. The pointers must have
// been set before, as settings is dereferenced at once. Progress and take hooks are not set here;
// BatchRun::sustain_params adds them.
SamplePluginParams SharedSettings::sustain_params() const {
  const SamplingSettings& s = *settings;
  SamplePluginParams p = SamplePluginParams::from_settings(s);
  p.plugin = plugin;
  p.plugin_latency_samples = latency;
  p.plugin_state_restored = restored;
  p.plugin_path = s.plugin_path;
  // A state that is not a string, or is an empty one, leaves the parameter as from_settings made
  // it.
  if (s.plugin_state.is_string() && !s.plugin_state.get<std::string>().empty()) {
    p.plugin_state = s.plugin_state.get<std::string>();
  }
  p.sampling_plan = s.sampling_plan;
  p.perf_callback = perf_log;
  p.should_cancel = should_cancel;
  return p;
}

// Leaves out the plugin, the callbacks and the list of failures: those travel in the LegatoCall
// and are laid in by sample_legato_in_batch. Regions are asked for in place of project files, as
// the batch writes one instrument from all its layers.
SampleLegatoParams SharedSettings::legato_params(const std::string& direction, std::vector<Json> pairs) const {
  const SamplingSettings& s = *settings;
  SampleLegatoParams p;
  p.plugin_latency_samples = latency;
  p.plugin_state_restored = restored;
  p.output_dir = s.output_dir;
  p.project_name = s.project_name;
  p.sample_rate = s.sample_rate;
  p.bit_depth = s.bit_depth;
  p.channels = s.channels;
  p.trim_silence = s.trim_silence;
  p.trim_threshold = s.trim_threshold;
  p.use_zero = s.use_zero;
  p.input_gain_db = s.input_gain_db;
  if (s.plugin_state.is_string()) p.plugin_state = s.plugin_state.get<std::string>();
  p.preserve_plugin_state = true;
  p.write_project_files = false;
  p.return_regions = true;
  p.midi = s.midi;
  p.replace_existing = s.replace_existing;
  if (!s.path.is_null()) p.plugin_path = value_text(s.path);
  p.direction = direction;
  p.pairs = Json(std::move(pairs));
  p.velocities = s.velocities;
  p.source_velocity = s.legato_source_velocity;
  p.pre_trigger_ms = s.legato_pre_trigger_ms;
  p.overlap_ms = s.legato_overlap_ms;
  p.sustain_time = s.sustain_time;
  p.release_time = s.release_time;
  p.auto_tail_detect = s.auto_tail_detect;
  p.add_release = s.legato_add_release;
  p.round_robins = s.round_robins;
  return p;
}

// Builds the work lists in a fixed order: filter the jobs, derive and filter the legato pairs,
// take out what a stopped run left, and only then count.
void BatchRun::plan_layers() {
  for (const Json& job : s_.jobs) {
    const auto& skips = s_.skip_job_keys;
    if (!skips.empty() && std::find(skips.begin(), skips.end(), job_key(job)) != skips.end()) continue;
    jobs_to_render_.push_back(job);
  }
  auto keep_pairs = [this](std::vector<Json> pairs) {
    std::vector<Json> kept;
    for (Json& pair : pairs) {
      // The key holds source, target and velocity, so a pair skipped at one velocity is still
      // rendered at another. Entries of skip_legato_pairs must use the same order of fields.
      JobKey key = {strict_int(value_default(pair, "source", nullptr)),
                    strict_int(value_default(pair, "target", nullptr)),
                    strict_int(value_default(pair, "velocity", nullptr))};
      const auto& skips = s_.skip_legato_pairs;
      if (std::find(skips.begin(), skips.end(), key) == skips.end()) kept.push_back(std::move(pair));
    }
    return kept;
  };
  // Pairs are derived from the full job list, not from the filtered one, so skipping a sustain job
  // does not drop the transitions that touch its note.
  if (s_.capture_legato_up) up_pairs_ = keep_pairs(legato_pairs(s_.jobs, "up"));
  if (s_.capture_legato_down) down_pairs_ = keep_pairs(legato_pairs(s_.jobs, "down"));
  // This has to come before the total is worked out: kept takes are never reported as progress, so
  // counting them would leave the batch short of its total at the end.
  take_over_killed_run();

  // Round robins multiply the legato pairs but not the jobs. With 10 jobs, 4 pairs up, 3 down and
  // 2 round robins the total is 10 + 7 * 2 = 24. A round robin setting of zero or less counts as
  // one.
  grand_total_ = static_cast<std::int64_t>(jobs_to_render_.size()) +
                 static_cast<std::int64_t>(up_pairs_.size() + down_pairs_.size()) *
                     std::max<std::int64_t>(1, s_.round_robins);
  double per_take = s_.per_take_seconds();
  emit_fn_(log_record(fmt::format(
      "Rendering {} sample(s) \u2014 ~{:.1f}s each, ~{:.0f}s of audio total. Offline render on the live instance.",
      grand_total_, per_take, static_cast<double>(grand_total_) * per_take)));

  // Ignores the two counts it is handed and takes its number from prog_, which the shard render
  // shares, so the count runs on across layers and fallbacks instead of starting again with each
  // sampling call.
  progress_cb_ = [this](std::int64_t, std::int64_t, const std::string& note_name, std::int64_t velocity,
                        double peak_db) {
    // "Complete" arrives in place of a note name and stands for no take, so it must not raise the
    // count.
    if (note_name == "Complete") return;
    // A take a lost shard had reported already is no progress.
    const std::optional<std::int64_t> counted = count_progress(prog_, progress_key(Json(note_name), Json(velocity)));
    if (!counted) return;
    const std::int64_t now_done = *counted;
    if (now_done == 1) perf_log_("first progress emitted");
    Json r = Json::object();
    r["type"] = "progress";
    // Capped so that the number shown never passes the total: a 25th report against a total of 24
    // still shows 24.
    r["current"] = std::min(now_done, grand_total_);
    r["total"] = grand_total_;
    r["note_name"] = note_name;
    r["velocity"] = velocity;
    r["peak_db"] = peak_db;
    emit_fn_(r);
  };
  perf_log_("batch start done");
}

// Opens the run's record and swaps the work lists for what is still to be rendered. With no output
// folder, or when the record cannot be opened, the lists stay whole and record_ stays null, which
// the hooks below test for.
void BatchRun::take_over_killed_run() {
  if (s_.output_dir.empty()) return;
  ReusedTakes reused;
  // The order matters: the results are read back by position, with index 0 for up and index 1 for
  // down.
  const std::vector<LegatoLayerPlan> legato = {{"up", up_pairs_, s_.velocities, s_.round_robins},
                                               {"down", down_pairs_, s_.velocities, s_.round_robins}};
  try {
    record_ = std::make_unique<RunRecord>(fs::path(s_.output_dir), plan_identity(s_.record), jobs_to_render_,
                                          s_.add_release, reused, legato);
  } catch (const std::exception& e) {
    // Without a record the run renders every take, as it always could.
    perf_log_(std::string("no run record: ") + e.what());
    return;
  }
  const std::size_t kept_legato = reused.legato[0].regions.size() + reused.legato[1].regions.size();
  if (reused.regions.empty() && kept_legato == 0) return;
  perf_log_(fmt::format("keeping {} take file(s) of {} job(s) and {} legato take file(s) a stopped run of this plan "
                        "wrote",
                        reused.regions.size(), jobs_to_render_.size() - reused.jobs_to_render.size(), kept_legato));
  // The user's word for it, before any take renders: a rerun of a stopped
  // run says how much of it it did not have to do again.
  const std::size_t kept = jobs_to_render_.size() - reused.jobs_to_render.size() + kept_legato;
  // Sustain takes count here as jobs and legato takes as files: 10 jobs cut to 7, with 2 legato
  // regions kept, give 3 + 2 = 5 takes.
  const std::string kept_line = kept == 1 ? std::string("1 take of an earlier run kept")
                                          : fmt::format("{} takes of an earlier run kept", kept);
  stderr_line("[SAMPLING] " + kept_line);
  emit_fn_(log_record(kept_line));
  // Replaced only now, because the counts above compare the old list with the new one.
  jobs_to_render_ = std::move(reused.jobs_to_render);
  kept_regions_ = std::move(reused.regions);
  for (Json& a : reused.ambience_files) ambience_files_.push_back(std::move(a));
  up_pairs_ = std::move(reused.legato[0].pairs_to_render);
  down_pairs_ = std::move(reused.legato[1].pairs_to_render);
  kept_legato_up_ = std::move(reused.legato[0].regions);
  kept_legato_down_ = std::move(reused.legato[1].regions);
}

// The hook holds a plain pointer to the record, which record_ owns, so it must not be called after
// this batch is gone. Without a record the result is an empty function, and callers that call it
// themselves have to test it.
std::function<void(const Json& region)> BatchRun::record_hook() {
  if (!record_) return nullptr;
  return [record = record_.get()](const Json& region) { record->take_written(region); };
}

// Adds to the shared settings what belongs to this run: the progress count, the hooks and the list
// for ambience entries. Both the plain render and the leftover render start from here, so they
// report and record alike.
SamplePluginParams BatchRun::sustain_params() {
  SamplePluginParams p = shared_.sustain_params();
  p.progress_callback = progress_cb_;
  // The record hears of a take before it can have its name; the caller once
  // it has it.
  p.on_take_written = options_.on_take_written;
  p.on_take_complete = record_hook();
  p.ambience_files_out = &ambience_files_;
  if (record_) p.on_ambience_written = [record = record_.get()](const Json& entry) { record->ambience_written(entry); };
  return p;
}

// Runs the sampling function given in the services, or sample_plugin if none is given. Warnings
// are added to the batch's list on the way; an exception passes through to the caller, and the
// regions of that call are lost with it.
std::vector<Json> BatchRun::run_regions(SamplePluginParams p) {
  SamplePluginFn run = options_.services.sample_plugin ? options_.services.sample_plugin
                                                       : SamplePluginFn(sample_plugin);
  SampleRunResult result = run(std::move(p));
  for (auto& w : result.warnings) warnings_.push_back(w);
  return std::move(result.regions);
}

// Hands over mostly pointers to this batch's members, so the call is only good while the batch
// lives. The job list is the one left after planning, with kept takes already gone from it.
ParallelSustainCall BatchRun::shard_call() {
  ParallelSustainCall call;
  call.plugin = &instrument_;
  call.settings = &s_;
  call.jobs = &jobs_to_render_;
  call.render_state_bytes = &render_state_bytes_;
  call.emit_fn = emit_fn_;
  call.perf_log = perf_log_;
  call.prog = &prog_;
  call.grand_total = grand_total_;
  call.cancel = &cancel_;
  call.plugin_state_lock = options_.plugin_state_lock;
  call.shard_command = options_.services.shard_command;
  call.isolate_serial = options_.services.isolate_serial_render;
  call.started_shards = options_.services.started_shards;
  // The record hears of a take before it moves; the caller once it is in
  // place. Without a record the caller's hook is the only one.
  call.on_take_written = options_.on_take_written;
  record_before_move(call);
  return call;
}

// Does nothing without a record. Using it twice on one call only sets the same two hooks again, as
// happens for legato, where shard_call has been through it already.
void BatchRun::record_before_move(ParallelSustainCall& call) {
  if (!record_) return;
  // The record hears of a take before it moves, under the names it is about
  // to take, and gives the lines back if it cannot move under them.
  call.on_takes_moved = [record = record_.get()](const std::vector<Json>& regions,
                                                 const std::vector<std::int64_t>& sizes) {
    return record->takes_written(regions, sizes);
  };
  call.on_takes_not_moved = [record = record_.get()](std::int64_t mark) { record->take_back(mark); };
}

// An empty result means the shards did not take the work and the caller has to render all of it. A
// result with leftover jobs means that only those remain.
std::optional<ParallelSustainResult> BatchRun::try_parallel() {
  ParallelSustainFn parallel = options_.services.parallel_sustain ? options_.services.parallel_sustain
                                                                  : ParallelSustainFn(maybe_render_sustain_parallel);
  return parallel(shard_call());
}

// Renders directly when a legato function was supplied, when isolation is off, or when the shard
// render returns nothing. Otherwise the shard's regions and failures are taken over, and pairs it
// left are rendered here, unless the batch was cancelled, in which case they are dropped without a
// failure record.
std::vector<Json> BatchRun::run_legato_direction(const SampleLegatoFn& run_legato, LegatoCall& call) {
  if (options_.services.sample_legato || !options_.services.isolate_serial_render) return run_legato(call);
  // The legato takes reach no one but the run's record as they move in:
  // their layer is given only once the direction is done.
  ParallelSustainCall legato_call = shard_call();
  legato_call.on_take_written = nullptr;
  record_before_move(legato_call);
  std::optional<ParallelSustainResult> isolated = render_legato_in_shard(legato_call, call.params);
  if (!isolated) return run_legato(call);
  for (auto& f : isolated->failed_jobs) failed_jobs_.push_back(std::move(f));
  std::vector<Json> regions = std::move(isolated->regions);
  if (!isolated->leftover_jobs.empty() && !cancel_()) {
    perf_log_(
        fmt::format("legato fallback: rendering {} pair(s) on the render instance", isolated->leftover_jobs.size()));
    // The call is narrowed to the leftover pairs first; with its old list it would render the
    // whole direction a second time.
    call.params.pairs = Json(isolated->leftover_jobs);
    for (auto& r : run_legato(call)) regions.push_back(std::move(r));
  }
  return regions;
}

// Failures go to a local list first and join failed_jobs_ only if the run returns. If it throws,
// that list is dropped and each leftover job gets one record with the exception's text, so no job
// is listed twice.
void BatchRun::render_leftover(const std::vector<Json>& leftover, std::vector<Json>& sustain_regions) {
  perf_log_(fmt::format("parallel fallback: rendering {} job(s) serially on the render instance", leftover.size()));
  std::vector<Json> fallback_failures;
  try {
    SamplePluginParams p = sustain_params();
    p.precomputed_jobs = leftover;
    // Envelopes are left alone here because these regions are only part of the layer; the caller
    // unifies them together with the shards' regions.
    p.unify_adsr = false;
    p.failed_jobs_out = &fallback_failures;
    for (auto& r : run_regions(std::move(p))) sustain_regions.push_back(std::move(r));
    for (auto& f : fallback_failures) failed_jobs_.push_back(std::move(f));
  } catch (const std::exception& e) {
    stderr_line(fmt::format("[PARALLEL FALLBACK] all {} leftover job(s) failed: {}", leftover.size(), e.what()));
    perf_log_(std::string("parallel fallback failed entirely: ") + e.what());
    for (const Json& job : leftover) {
      Json record = Json::object();
      record["note"] = value_default(job, "note", nullptr);
      record["label"] = failure_label(job);
      record["velocity"] = value_default(job, "velocity", nullptr);
      record["error"] = e.what();
      failed_jobs_.push_back(std::move(record));
    }
    // Rethrown only if the shards delivered no region either. Kept takes join the list later, so
    // they do not count here.
    if (sustain_regions.empty()) throw;
  }
}

// Brings together up to three sources: shard regions with their leftovers, a render on this
// instance, and takes kept from a stopped run. If everything was kept there may be nothing to
// render, and the kept regions still go through the same steps below.
void BatchRun::render_sustain_layer() {
  std::vector<Json> sustain_regions;
  // Kept takes are recorded as written, before any unifying: the layer is
  // unified whole, as in a run that rendered every take.
  bool unify = !kept_regions_.empty();
  if (std::optional<ParallelSustainResult> parallel = try_parallel()) {
    sustain_regions = std::move(parallel->regions);
    for (auto& f : parallel->failed_jobs) failed_jobs_.push_back(std::move(f));
    for (auto& a : parallel->ambience_files) ambience_files_.push_back(std::move(a));
    sustain_folders_synced_ = std::move(parallel->folders_synced);
    if (!parallel->leftover_jobs.empty()) render_leftover(parallel->leftover_jobs, sustain_regions);
    // The regions come from separate renders, none of which saw the whole layer, so unifying has
    // to wait until they are together.
    unify = true;
  } else if (!jobs_to_render_.empty()) {
    // One planner decides: the run renders exactly the jobs counted in the
    // total, never a list it re-plans from converted settings.
    SamplePluginParams p = sustain_params();
    p.precomputed_jobs = jobs_to_render_;
    p.failed_jobs_out = &failed_jobs_;
    // With kept takes in play the render must not unify its own part, since the whole layer is
    // unified below.
    if (unify) p.unify_adsr = false;
    sustain_regions = run_regions(std::move(p));
  }
  for (Json& region : kept_regions_) sustain_regions.push_back(std::move(region));
  kept_regions_.clear();
  // Runs after the kept regions have joined and before the layer numbers change, so it sees the
  // regions as the renders gave them.
  if (unify) unify_adsr_across_regions(sustain_regions);
  for (Json& region : sustain_regions) {
    // Room for the keys given here and by the arranging after: the
    // record's map copies every entry it holds each time it grows.
    if (region.is_object()) region.get_ref<Json::object_t&>().reserve(region.size() + 12);
    place_in_sustain_layers(region);
    all_regions_.push_back(std::move(region));
  }
}

// Renders up as layer 1 and down as layer 2, the same numbers that index LAYER_NAMES. Kept regions
// are added to all_regions_ whatever happens to the rest of their direction, including on a cancel
// or a lost output folder.
void BatchRun::render_legato_layers() {
  SampleLegatoFn run_legato = options_.services.sample_legato ? options_.services.sample_legato
                                                              : SampleLegatoFn(sample_legato_in_batch);
  using Direction = std::tuple<std::string, std::vector<Json>*, std::vector<Json>*, int>;
  for (auto [direction, pairs, kept, layer] :
       {Direction{"up", &up_pairs_, &kept_legato_up_, 1}, Direction{"down", &down_pairs_, &kept_legato_down_, 2}}) {
    // The takes a stopped run of this plan left are the layer's as if
    // rendered now.
    std::vector<Json> regions = std::move(*kept);
    kept->clear();
    // A cancelled direction leaves only a log line: its pairs are not recorded as failed.
    if (!pairs->empty() && cancel_()) {
      perf_log_("[LEGATO BACKEND] cancelled: legato " + direction + " not rendered");
    } else if (!pairs->empty() && !is_directory_follow(s_.output_dir)) {
      // The output folder went away during the run: the transitions would
      // be played into nowhere.
      const std::string why = "not rendered: the output folder " + quoted(s_.output_dir) +
                              " is gone, so no take of this run can be written";
      // The pairs are expanded into single jobs so that each transition that was not rendered gets
      // its own failure record.
      for (const LegatoJob& job : plan_legato_jobs(Json(*pairs), s_.velocities, direction, s_.round_robins))
        failed_jobs_.push_back(Json{{"label", job.label()}, {"velocity", job.velocity}, {"error", why}});
    } else if (!pairs->empty()) {
      perf_log_(fmt::format("[LEGATO BACKEND] sample_legato entered direction={} number of legato jobs={}", direction,
                            pairs->size()));
      LegatoCall call;
      call.params = shared_.legato_params(direction, *pairs);
      // The caller hears of each transition as of a sustain take, in its
      // layer, so a run whose worker dies or hangs keeps the ones finished.
      call.params.on_take_written = [record = record_hook(), told = options_.on_take_written,
                                     layer = layer](const Json& region) {
        // The record comes first and gets the region as rendered; the caller then gets a copy
        // stamped with its layer, because the region itself is const.
        if (record) record(region);
        if (!told) return;
        Json placed = region;
        placed["layerIndex"] = layer;
        placed["layerName"] = std::string(LAYER_NAMES[static_cast<std::size_t>(layer)]);
        told(placed);
      };
      call.plugin = instrument_.target;
      call.progress_callback = progress_cb_;
      call.perf_callback = perf_log_;
      call.should_cancel = shared_.should_cancel;
      call.failed_jobs_out = &failed_jobs_;
      for (Json& r : run_legato_direction(run_legato, call)) regions.push_back(std::move(r));
      // The count logged here includes the kept regions, which were in the list before rendering
      // began.
      perf_log_(fmt::format("[LEGATO BACKEND] sample_legato returning region count={} direction={}", regions.size(),
                            direction));
    }
    for (Json& region : regions) {
      // Stamps the returned regions themselves, since the hook above marked only copies and kept
      // regions never went through it.
      region["layerIndex"] = layer;
      region["layerName"] = std::string(LAYER_NAMES[static_cast<std::size_t>(layer)]);
      all_regions_.push_back(std::move(region));
    }
  }
}

}  // namespace batch_detail

}  // namespace qm::sampling
