#pragma once
// POST /api/session/discard-unsaved: removes the working folder of an
// editing session that was never saved, found only inside trusted
// "Sessions" folders, never through a link and never the shared default.
#include <optional>
#include <string>

#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::app {

struct SessionWipePayload {
  std::string session_id;
  std::optional<std::string> expected_folder_name;
  std::optional<std::string> output_dir;
};

// Request-model validation: an object with a string `session_id` and string
// or null `expected_folder_name` / `output_dir` (RequestValidationError).
SessionWipePayload parse_session_wipe_payload(const Json& body);

// {"deleted": true, "folder", "files", "bytes"} or {"deleted": false,
// "reason", "folder", "files": 0, "bytes": 0}; HttpError 400 / 409 for
// malformed or unsafe requests. A failed removal propagates (answered 500).
Json discard_unsaved_session_endpoint(const SessionWipePayload& payload);

}  // namespace qm::app
