#pragma once
// One loop search request, answered in the calling process: the sample is
// loaded, the search mode, range, minimum length and quality are resolved
// from the request, the best-loop search runs, and its record comes back
// completed with the settings that were used. Serves the single auto-loop
// route in the backend and every request of a loop search worker.
#include <string>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::analysis {

// A request the job rejects (400), a search that found no loop in the audio
// it was given (422), or one that failed itself (500).
class AutoLoopError : public qm::Error {
 public:
  AutoLoopError(int status_code, std::string detail)
      : qm::Error(detail), status_code(status_code), detail(std::move(detail)) {}
  int status_code;
  std::string detail;
};

// The request is a record with the 24 fields of the auto-loop request model,
// read by name; every field but max_loop_ms must be present (KeyError
// otherwise). Diagnostic lines go to standard output. Failures other than
// AutoLoopError (an unreadable file, a field that is no number) pass through.
Json run_auto_loop(const Json& request);

// Trimmed, lower-cased quality request -> "Fast", "Balanced" or "Deep".
std::string resolve_quality_mode(const Json& quality_mode, const Json& search_type);

}  // namespace qm::analysis
