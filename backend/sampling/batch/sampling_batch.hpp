#pragma once
// The batch renderer of a Create-Samples run: one whole sampling payload on
// one instrument instance. It checks the instance, writes the state-check
// report, synchronises and settles the live instance, plans and filters the
// takes, counts progress over all layers, renders the sustain layer (on
// parallel shard processes when allowed, else serially), turns release parts
// into the Note Off layer, renders the legato layers, organises the regions
// by layer and round robin, writes "autosampler.json" and the SFZ instrument,
// reports its timing, and ends with one "complete" record.
//
// The batch never writes protocol lines itself: every record goes to the
// caller's receiver, which may be called from several threads at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "sampling/engine/engine_load.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/engine/take_writer.hpp"
#include "sampling/engine/worker_protocol.hpp"
#include "sampling/legato/legato_run.hpp"

namespace qm::sampling {

class StartedShards;

// Prefix of the batch's status lines.
inline constexpr std::string_view PERF_PREFIX = "[KONTAKT AUTOSAMPLE PERF] ";

// Wraps a caller's cancel test and latches the first cancel it sees.
class BatchCancel {
 public:
  explicit BatchCancel(std::function<bool()> should_cancel = {}) : test_(std::move(should_cancel)) {}
  BatchCancel(const BatchCancel&) = delete;
  BatchCancel& operator=(const BatchCancel&) = delete;

  // Asks the test now; never latches. False without a test.
  bool requested() const { return test_ ? static_cast<bool>(test_()) : false; }
  // Latching ask: once true, always true without asking again.
  bool operator()() {
    if (!hit_.load() && requested()) hit_.store(true);
    return hit_.load();
  }
  bool hit() const { return hit_.load(); }
  void set_hit() { hit_.store(true); }

 private:
  std::function<bool()> test_;
  std::atomic<bool> hit_{false};
};

// The live instance's state lock as the batch sees it: a mutex, or the live
// worker's binary semaphore (released by another thread than the one that
// took it), or none.
class StateLockRef {
 public:
  StateLockRef() = default;
  StateLockRef(std::nullptr_t) {}
  StateLockRef(std::mutex* lock) : mutex_(lock) {}
  StateLockRef(std::binary_semaphore* lock) : semaphore_(lock) {}
  void lock() const {
    if (mutex_ != nullptr) mutex_->lock();
    if (semaphore_ != nullptr) semaphore_->acquire();
  }
  void unlock() const {
    if (mutex_ != nullptr) mutex_->unlock();
    if (semaphore_ != nullptr) semaphore_->release();
  }

 private:
  std::mutex* mutex_ = nullptr;
  std::binary_semaphore* semaphore_ = nullptr;
};

// The scope of one raw-state access: the live instance's state lock when the
// caller has one, else nothing.
class LiveStateAccess {
 public:
  explicit LiveStateAccess(StateLockRef lock) : lock_(lock) { lock_.lock(); }
  ~LiveStateAccess() { lock_.unlock(); }
  LiveStateAccess(const LiveStateAccess&) = delete;
  LiveStateAccess& operator=(const LiveStateAccess&) = delete;

 private:
  StateLockRef lock_;
};

// The instrument a batch renders on: the render target every sampling call
// uses, and the raw-state operations the batch itself needs. A missing
// operation fails when it is used.
struct BatchInstrument {
  RenderTarget* target = nullptr;  // none: the batch refuses to start
  std::function<std::string()> read_raw_state;
  std::function<void(std::string_view)> write_raw_state;

  static BatchInstrument of(PreparedPlugin& prepared);
};

// What a legato call is handed: the legato run's settings, laid out once from
// the batch's own (those of every sampling call of the batch and the legato
// layer's), and the batch's callbacks, cancel test and failure list.
struct LegatoCall {
  SampleLegatoParams params;
  RenderTarget* plugin = nullptr;
  ProgressCallback progress_callback;
  PerfCallback perf_callback;
  std::function<bool()> should_cancel;
  std::vector<Json>* failed_jobs_out = nullptr;
};
using SampleLegatoFn = std::function<std::vector<Json>(const LegatoCall&)>;

// The legato run of this build on the batch's instance: no project files,
// the regions returned, the batch's callbacks, cancel test and failure list.
std::vector<Json> sample_legato_in_batch(const LegatoCall& call);

using SamplePluginFn = std::function<SampleRunResult(SamplePluginParams)>;

// Shared progress count of one batch.
struct BatchProgress {
  std::mutex lock;
  std::int64_t done = 0;
  // Takes a shard reported and then lost (it crashed, hung or failed before
  // its files moved in), by progress key: their next render is no progress.
  std::map<std::string, std::int64_t> credits;
};

// The key that tells the progress of one take from another's: its label
// and velocity.
std::string progress_key(const Json& note_name, const Json& velocity);
// Counts one take's progress and returns the count, or nullopt when the
// take renders again one that was counted already (a credit is used up).
// Takes prog.lock.
std::optional<std::int64_t> count_progress(BatchProgress& prog, const std::string& key);
// Gives back the progress of takes whose files were thrown away, so that
// rendering them again counts nothing. Takes prog.lock.
void credit_progress(BatchProgress& prog, const std::vector<std::string>& keys);

struct ParallelSustainResult {
  std::vector<Json> regions;         // regions of the shards that completed
  std::vector<Json> leftover_jobs;   // jobs of shards that did not: the serial fallback renders them
  std::vector<Json> failed_jobs;     // failures the completed shards reported
  std::vector<Json> ambience_files;  // ambience takes the completed shards wrote
  // Set while the folders the takes moved into are still being synced: wait
  // for it before anything that names the takes is written.
  std::shared_future<void> folders_synced;
};

struct ParallelSustainCall {
  BatchInstrument* plugin = nullptr;
  const SamplingSettings* settings = nullptr;
  const std::vector<Json>* jobs = nullptr;
  const std::optional<std::string>* render_state_bytes = nullptr;
  EmitFn emit_fn;
  PerfCallback perf_log;
  BatchProgress* prog = nullptr;
  std::int64_t grand_total = 0;
  BatchCancel* cancel = nullptr;
  StateLockRef plugin_state_lock;
  // The shard command line; empty: this executable as the "sampling" worker.
  std::vector<std::string> shard_command;
  // Told the index and process id of every shard started (observers, tests).
  std::function<void(std::size_t index, int pid)> on_shard_started;
  // A run that is not split still renders in one shard process of its own,
  // so a plug-in that crashes fails its take instead of the whole batch.
  bool isolate_serial = false;
  // Shard processes started already, waiting for their payloads (none:
  // every shard is started when its payload is ready).
  StartedShards* started_shards = nullptr;
  // Told the region record of each take once its file moved into the output
  // folder (from the thread that moves it).
  std::function<void(const Json& region)> on_take_written;
  // Told instead, when set, the region records of each take and its release
  // part together: with their files' sizes before they move under the names
  // the records give, when on_takes_not_moved is set to be told the mark
  // this returned if they do not; else as soon as they are in the output
  // folder.
  std::function<std::optional<std::int64_t>(const std::vector<Json>& regions, const std::vector<std::int64_t>& sizes)>
      on_takes_moved;
  std::function<void(std::int64_t mark)> on_takes_not_moved;
};
// nullopt: the sustain layer is not rendered in parallel.
using ParallelSustainFn = std::function<std::optional<ParallelSustainResult>(const ParallelSustainCall&)>;

struct BatchServices {
  SamplePluginFn sample_plugin;        // empty: the sampling run of this build
  SampleLegatoFn sample_legato;        // empty: sample_legato_in_batch
  ParallelSustainFn parallel_sustain;  // empty: maybe_render_sustain_parallel
  // Render an unsplit sustain layer and the legato layers out of process too
  // (the worker process only: in-process callers have no worker executable
  // to start).
  bool isolate_serial_render = false;
  std::vector<std::string> shard_command;  // empty: this executable as the "sampling" worker
  // Shard processes the caller started ahead of the batch (see StartedShards).
  StartedShards* started_shards = nullptr;
};

struct BatchOptions {
  std::optional<double> t_worker_start;  // seconds since the epoch; none: now
  double state_capture_time = 0.0;
  bool reloaded = true;
  std::function<bool()> should_cancel;
  StateLockRef plugin_state_lock;
  BatchServices services;
  // Takes the "complete" record as its protocol text line instead of the
  // receiver (a worker's protocol output): the regions are then written
  // once for both keys that carry them, while the project files are written.
  std::function<void(std::string_view line)> emit_record_text;
  // Told the region record of each sustain-layer take once its WAV is under
  // its name: written in this process (from the writer threads) or moved in
  // from a shard; a legato transition rendered on this instance, in its
  // layer, once its file is whole. Whoever relays the run can map the
  // finished takes of a run that dies before its end.
  std::function<void(const Json& region)> on_take_written;
  // Milliseconds of the instance's own output, up to the moment the batch
  // took the instance over, that were silent with no note, message or state
  // written in between (the live worker's stream watches its output). The
  // instrument has then already settled for that long: the live instance's
  // settle is not waited again when this covers it, and is waited whole
  // otherwise. Asked when the settle comes; empty: nothing was heard.
  std::function<double()> silent_before_ms;
};

// Runs one batch inside one offline MIDI clock at the payload's "tempo" and
// returns {"sfz_path", "regions", "layers"} (plus "warnings" when the project
// files could not be written). Errors before the project files propagate.
Json render_sampling_batch(BatchInstrument plugin, const SamplingSettings& settings, std::int64_t latency,
                           bool restored, const EmitFn& emit_fn, BatchOptions options = {});
// The door of in-process callers: reads the payload's settings, then runs
// the batch as above.
Json render_sampling_batch(BatchInstrument plugin, const Json& payload, std::int64_t latency, bool restored,
                           const EmitFn& emit_fn, BatchOptions options = {});

// ---- Pieces of the batch, public for their callers and tests ----------------

// Seconds since the epoch on the wall clock.
double wall_seconds();

// The label a failed job is reported under: its label, else its note's name
// ("D#4", with "_RR<n>" for a take of several round robins), else a legato
// pair's target as text.
Json failure_label(const Json& job);

// The state-check report lines of the batch set-up.
struct StateCheck {
  std::string active_plugin_name;
  std::string live_instance_id;
  std::string render_instance_id;
  bool same_instance = false;
  bool plugin_reloaded_before_render = false;
  bool plugin_reset_before_render = false;
  bool using_initial_state = false;
  std::string render_path;
  bool current_gui_edited_instance_used = false;
  std::string captured_current_state;  // "live object", "true" or "false"
  std::int64_t state_size = 0;
  std::string current_hash;
  std::string render_hash;
  std::string initial_hash;
  std::string state_applied;
  std::string differs;
  std::string text() const;
};

// The timing summary text of the batch's end.
struct BatchTiming {
  std::int64_t samples_written = 0;
  double audio_seconds = 0, t_capture = 0, t_load = 0, t_apply = 0, t_warmup = 0, t_render = 0, t_write = 0, t_map = 0,
         t_total = 0;
  bool reloaded = true;
  std::string summary() const;
};

// The instrument line of a region; in an instrument that also holds legato
// transitions (`with_legato`) the line carries the trigger that keeps the
// transitions and the sustain takes apart (legato_instrument_trigger).
std::string instrument_region_line(const Json& region, bool with_legato);

// Writes "autosampler.json" and "<project_name>.sfz" into `output_dir`
// (each through a temporary and a rename) from `regions`, an array of region
// records read where they lie; returns the SFZ path. Throws on any failure.
std::string write_batch_project_files(const std::string& output_dir, const std::string& project_name,
                                      const std::vector<std::string>& layers, const Json& regions,
                                      std::int64_t sample_rate);

// A sustain-layer take's record in the batch's layers: its release take
// (the take's layerIndex 1) in "Note Off", any other in "Sustain".
void place_in_sustain_layers(Json& region);

// What a batch's "complete" record says beside its regions.
struct BatchEnd {
  std::string sfz_path;
  std::vector<std::string> layers;
  std::vector<Json> failed_jobs;
  bool partial = false;
  bool cancelled = false;
  std::vector<Json> ambience_files;
  std::vector<std::string> warnings;  // the key is left out when there are none
};
// The "complete" record, its regions (an array) under "regions" and again
// under "samples": the front-end reads both.
Json complete_record(Json regions, const BatchEnd& end);
// The protocol text of that record, byte for byte, from the regions'
// protocol text (to_json_text at level 1), which it carries twice.
std::string complete_record_text(std::string_view regions_text, const BatchEnd& end);

}  // namespace qm::sampling
