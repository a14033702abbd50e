#pragma once
// The sampling worker process: `--qm-worker sampling` runs one whole batch
// from a sampling payload on standard input; `--qm-worker sampling --shard`
// renders one share of a parallel sustain layer. Both answer JSON lines on
// standard output ("progress", "log", "complete" / "shard_complete",
// "error") and end with status 0 (done), 1 (a failure after the input was
// read) or 2 (standard input is not valid JSON).
#include <exception>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/engine/worker_protocol.hpp"

namespace qm::sampling {

// What the entries call outside themselves (tests replace them).
struct WorkerServices {
  std::function<PreparedPlugin(const std::string& path, const std::optional<std::string>& state, double sample_rate)>
      load_plugin;  // empty: load_and_prepare_plugin
  BatchServices batch;
  EmitFn emit;  // empty: emit
  // Set by the worker's own entry: once its last record is out and its
  // plug-in released, the process ends without freeing what it holds.
  bool end_process_when_done = false;
};

// The batch entry over `input`.
int run_batch(std::istream& input, const WorkerServices& services = {});
// The shard entry over `input`.
int run_shard(std::istream& input, const WorkerServices& services = {});

// The worker's entry: argv is the module name, then the arguments after the
// worker name; "--shard" among them runs the shard entry.
int sampling_worker_main(const std::vector<std::string>& argv);

}  // namespace qm::sampling
