#pragma once
// The legato worker process: `--qm-worker legato` reads one legato payload
// from standard input to its end, runs one legato run (in a process of its
// own when the entry is given one, else the plug-in loaded in this process),
// answers a "progress" line per take and after the last one, then one
// "complete" line, which names every take the run did not write in its
// "failed_jobs" (and is "partial" then), or one "error" line, and ends with
// status 0 (done), 1 (a failure after the payload was read) or 2 (the
// payload is not JSON).
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "sampling/legato/legato_run.hpp"
#include "sampling/engine/worker_protocol.hpp"

namespace qm::sampling {

// The run's parameters from a worker payload, by the worker's own reading:
// integers ("90" yes, "90.5" no, 80.9 -> 80, null fails), decimals, texts
// (16 -> "16"), truth values; a key present with null is converted like any
// value, never replaced by the default. ValueError "Missing required fields:
// path, output_dir, or project_name" when one of the three is empty.
SampleLegatoParams legato_worker_params(const Json& payload, ProgressCallback progress);

struct LegatoWorkerServices {
  std::function<LegatoRunResult(SampleLegatoParams)> run;  // empty: sample_legato
  // Used instead of `run` when set: the run told the whole payload too (its
  // take watchdog) and the worker's line sink, for a run that renders in
  // processes of its own and relays their lines.
  std::function<LegatoRunResult(SampleLegatoParams, const Json& payload, const EmitFn& out)> run_isolated;
  EmitFn emit;  // empty: one protocol line on stdout
};

// The worker over `input`.
int run_legato_worker(std::istream& input, const LegatoWorkerServices& services = {});

// The worker's entry (arguments are ignored: the runtime marker is all they hold).
int legato_worker_main(const std::vector<std::string>& argv, const LegatoWorkerServices& services = {});

}  // namespace qm::sampling
