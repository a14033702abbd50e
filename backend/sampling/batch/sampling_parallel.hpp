#pragma once
// Parallel sustain rendering: the sustain jobs of a batch shared out to
// shard processes ("--qm-worker sampling --shard"), each on an instrument
// instance of its own restored from one state file; a serial batch run as
// its own process renders on one such shard. Shards write into a staging
// folder of their own and report their takes in runs of groups of jobs; a
// run is moved into the output folder once it is reported (at the end, in
// group order, when another group's names could number against it), and
// what a failed or killed shard had not reported goes with its staging
// folder, so it leaves no file behind. A batch run as its own process
// renders its legato transitions on a shard too, whole. A shard that dies by a signal (a crashing
// plug-in) hands its jobs to a fresh shard, never to the calling process; a
// job that crashes two processes, or whose take outlives the take watchdog
// (the shard is then stopped), is a failed job. Other failures (a shard that
// cannot load, the deadline) hand their jobs back for the serial fallback.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "sampling/batch/sampling_batch.hpp"

namespace qm::sampling {

// Fixed part of the shards' deadline, and its share per job.
inline constexpr double SHARD_DEADLINE_BASE_S = 300.0;
inline constexpr double SHARD_DEADLINE_AUDIO_FACTOR = 4.0;
inline constexpr double SHARD_DEADLINE_PER_JOB_S = 20.0;
inline constexpr double SHARD_CANCEL_POLL_S = 0.25;
inline constexpr double SHARD_READER_JOIN_S = 30.0;

// Shard processes started before their work is known. A process start costs
// about 8 ms (the dynamic loader, static set-up) before the shard reads its
// payload; started first, that runs while this process loads its own
// instance, captures its state and writes the shards' files and payloads.
// Each starts from a thread of its own, as a spawn holds its caller until
// the child has replaced itself with the program. A started shard waits on
// standard input for its payload; it is registered as a child of the run
// from its start, so a stopped run stops it too, and one that no round
// takes is stopped and reaped when this ends, on every path.
class StartedShards {
 public:
  // `count` processes of `command` (empty: this executable as the shard
  // worker), started by the time the constructor returns or soon after.
  explicit StartedShards(std::size_t count, std::vector<std::string> command = {});
  ~StartedShards();
  StartedShards(const StartedShards&) = delete;
  StartedShards& operator=(const StartedShards&) = delete;

  // Shard `index`'s process, its output and exit handed from now on to the
  // handlers of `handlers` (on_message, on_text, on_exit); what it wrote or
  // how it ended before is handed to them first, in order. Null when no
  // process was started for `index` under `command`, it did not start, or
  // it was taken before: the caller then starts one itself.
  std::unique_ptr<WorkerProcess> take(std::size_t index, const std::vector<std::string>& command,
                                      const WorkerSpawn& handlers);
  // Shard `index`'s process, taken from here, given back once its complete
  // record is in: it only unloads its plug-in and exits, which need not
  // hold up the batch. Its handlers are dropped (none runs once this
  // returns); when this ends, it is waited for until `exit_by`, then
  // stopped, and reaped.
  void let_finish(std::size_t index, std::unique_ptr<WorkerProcess> process,
                  std::chrono::steady_clock::time_point exit_by);

 private:
  struct Start;
  std::vector<std::unique_ptr<Start>> starts_;
};

// How many shard processes the first round of a batch's sustain layer
// starts for `jobs` (0: the layer is not rendered in shards), given state to
// restore. `isolate_serial` as the call's.
std::size_t first_round_shard_count(const SamplingSettings& settings, const std::vector<Json>& jobs,
                                    bool isolate_serial);

// nullopt when the layer is not rendered in parallel (switched off, too few
// jobs, no instrument state, a plan of one shard). Otherwise the regions of
// the shards that completed, the failed jobs, and the jobs left over. Every shard
// started is ended and reaped before this returns, on every path.
std::optional<ParallelSustainResult> maybe_render_sustain_parallel(const ParallelSustainCall& call);

// The legato transitions of one direction (the legato call's settings)
// rendered in a shard process of their own, with the
// same crash and watchdog handling as the sustain shards. nullopt when there
// is no pair or no instrument state to give the shard; otherwise the regions,
// the failed jobs and the pairs left over (a shard that could not load).
std::optional<ParallelSustainResult> render_legato_in_shard(const ParallelSustainCall& call,
                                                            const SampleLegatoParams& legato_settings);

// The seconds the shards of a plan may take: SHARD_DEADLINE_BASE_S plus, for
// the largest shard, per job (per_note_audio * 4 + 20).
double shard_deadline_seconds(std::size_t largest_shard_jobs, double per_note_audio);

}  // namespace qm::sampling
