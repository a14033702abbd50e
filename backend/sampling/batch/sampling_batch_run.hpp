#pragma once
// What the steps of one batch share: the helpers of their log records, the
// settings every sampling call of the batch shares, and the batch itself,
// whose steps are defined in sampling_batch*.cpp. Only the batch renderer
// uses them.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/value.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/batch/run_record.hpp"
#include "sampling/batch/sampling_parallel.hpp"

namespace qm::sampling::batch_detail {

// One write of the whole line under the log's lock: lines of the run's
// thread and its writer threads never run into each other.
inline void stderr_line(const std::string& line) { log_raw(line, LogStream::Err); }

inline Json log_record(const std::string& message) {
  Json r = Json::object();
  r["type"] = "log";
  r["message"] = message;
  return r;
}

inline std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

inline std::int64_t elapsed_ms(double start) { return static_cast<std::int64_t>((wall_seconds() - start) * 1000.0); }

inline std::string bool_text(bool b) { return b ? "true" : "false"; }

// The settings every sampling call of the batch shares, laid into the run's
// parameters.
struct SharedSettings {
  const SamplingSettings* settings = nullptr;
  RenderTarget* plugin = nullptr;
  std::int64_t latency = 0;
  bool restored = false;
  PerfCallback perf_log;
  std::function<bool()> should_cancel;

  // The sustain run's settings on the batch's instance: the payload's
  // state handed on as the record of what the instance was given.
  SamplePluginParams sustain_params() const;

  // The settings of a legato run of `direction` over `pairs`: those of every
  // sampling call and the batch's legato settings.
  SampleLegatoParams legato_params(const std::string& direction, std::vector<Json> pairs) const;
};

// One batch from its set-up to its "complete" record. Each step is a member
// so that what set-up leaves to the layers, and the layers to the project
// files, is named once. The steps live in a file each: the set-up and
// instance check (sampling_batch_setup.cpp), the layers
// (sampling_batch_layers.cpp), the project files and result
// (sampling_batch_finish.cpp).
class BatchRun {
 public:
  BatchRun(BatchInstrument& plugin, const SamplingSettings& settings, std::int64_t latency, bool restored,
           const EmitFn& emit_fn, BatchOptions& options)
      : instrument_(plugin),
        s_(settings),
        latency_(latency),
        restored_(restored),
        emit_fn_(emit_fn),
        options_(options),
        cancel_(options.should_cancel) {}

  Json run();

 private:
  // Set-up: the log function, the timing totals, the block size.
  void set_up();
  // What a killed run left in this output folder and in the temporary
  // folder goes before this run adds its own.
  void sweep_dead_runs();
  // Whether the batch renders on the live editor instance, and, on a
  // separate instance, the digest of the state it renders with.
  StateCheck check_instance();
  std::string compose_report(StateCheck& check) const;
  // Re-applies the live instance's own state when forced; a failure is a
  // warning and the batch goes on with the state the instance has.
  void sync_live_state(const std::string& render_instance_id);
  // A short silent wait on the live instance, never above 200 ms.
  void settle_live_instance();
  void prepare_renderer();
  // The takes to render, the legato pairs, the total over every layer and the
  // progress callback that counts against it.
  void plan_layers();
  SamplePluginParams sustain_params();
  // The run's record in its output folder, and the takes of a killed run of
  // the same plan it keeps (their jobs and legato pairs leave those to
  // render).
  void take_over_killed_run();
  // The run's record alone, told of a take's region (empty without one).
  std::function<void(const Json& region)> record_hook();
  std::vector<Json> run_regions(SamplePluginParams p);
  // What a render in shard processes is handed.
  ParallelSustainCall shard_call();
  // Lets the run's record hear of a shard's takes just before they move.
  void record_before_move(ParallelSustainCall& call);
  std::optional<ParallelSustainResult> try_parallel();
  // A batch run as its own process renders each legato direction in a shard
  // process too, so a plug-in that crashes or hangs on a transition fails
  // that transition instead of the batch and its instrument file. Pairs a
  // shard could not render (it did not load) are rendered here.
  std::vector<Json> run_legato_direction(const SampleLegatoFn& run_legato, LegatoCall& call);
  // Jobs the shards left over, rendered on this instance; when that fails
  // too, each becomes a failed job unless nothing at all was rendered.
  void render_leftover(const std::vector<Json>& leftover, std::vector<Json>& sustain_regions);
  void render_sustain_layer();
  void render_legato_layers();
  BatchTiming timing(double t_map) const;
  // The project files, the timing summary and the "complete" record.
  Json finish(const std::vector<std::string>& layers);

  BatchInstrument& instrument_;
  const SamplingSettings& s_;
  std::int64_t latency_;
  bool restored_;
  // The live instance's own state was written back before the settle.
  bool state_rewritten_ = false;
  const EmitFn& emit_fn_;
  BatchOptions& options_;

  // Left by set-up.
  double t_worker_start_ = 0.0;
  PerfCallback perf_log_;
  PluginProfile* profile_ = nullptr;
  std::optional<std::string> render_state_bytes_;
  BatchCancel cancel_;
  SharedSettings shared_;
  // Left by planning.
  std::vector<Json> jobs_to_render_;
  std::unique_ptr<RunRecord> record_;
  std::vector<Json> kept_regions_;
  std::vector<Json> up_pairs_, down_pairs_;
  std::vector<Json> kept_legato_up_, kept_legato_down_;
  std::int64_t grand_total_ = 0;
  BatchProgress prog_;
  ProgressCallback progress_cb_;
  // What the layers produce.
  std::shared_future<void> sustain_folders_synced_;
  std::vector<Json> all_regions_;
  std::vector<Json> failed_jobs_;
  std::vector<Json> ambience_files_;
  std::vector<std::string> warnings_;
};

}  // namespace qm::sampling::batch_detail
