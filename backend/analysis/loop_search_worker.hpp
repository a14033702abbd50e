#pragma once
// The loop search worker process: JSON-line requests {"id", "payload"} on
// standard input, one reply line per request on standard output, answered
// strictly in order. Nothing but reply lines ever reaches the reply channel.
#include <istream>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::analysis {

// The reply to one request line (blank lines get none: nullopt). Failures of
// the job become {"id", "ok": false, "status", "detail"}; failures other than
// AutoLoopError are also described on standard error.
std::optional<Json> answer_loop_search_line(std::string_view line);

// Entry of `--qm-worker loop_search`: serves standard input to its end and
// answers 0. A reply that cannot be written ends the worker with an error.
int loop_search_worker_main(const std::vector<std::string>& argv);

}  // namespace qm::analysis
