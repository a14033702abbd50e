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
#include "sampling/sampling_batch.hpp"

namespace qm::sampling {

inline constexpr int WORKER_EXIT_OK = 0;
inline constexpr int WORKER_EXIT_FAILED = 1;
inline constexpr int WORKER_EXIT_BAD_INPUT = 2;

// Writes one record as one protocol line on standard output, flushed; lines
// of concurrent callers never mix.
void emit(const Json& message);

// The kind name of a failure ("ValueError", "PluginLoadError", ...).
std::string failure_kind(const std::exception& e);
// "<kind>: <message>" (the kind alone for an empty message), trimmed.
std::string failure_summary_line(const std::exception& e);
// The kind, the message and the chain of nested causes, one per line.
std::string failure_report(const std::exception& e);

// A worker outlives nothing: once the process that started it is gone, no
// one reads its lines or promotes its files. Starts a thread that ends the
// process (after clean_up_run) when the parent goes away.
void watch_parent();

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
