#pragma once
// The autosave routes: claim, renew and release of a session's lease, and
// the snapshot write, latest and discard.
#include <cstdint>
#include <string>

#include "api/project/autosave_leases.hpp"
#include "common/value.hpp"

namespace qm::api {

inline constexpr std::string_view AUTOSAVE_LOG_TAG = "AUTOSAVE";
inline constexpr std::string_view AUTOSAVE_VALIDATION_FAILED =
    "Autosave snapshot failed validation — previous autosave kept.";

struct AutosaveWriteRequest {
  std::string session_id;
  std::string project_name;
  std::int64_t revision = 0;
  double timestamp = 0.0;
  std::string workspace_mode = "auto-sample";
  std::string sampler_map_mode = "instrument";
  Json project = Json::object();
  std::string lease_token;
  std::int64_t expected_generation = -1;
  static AutosaveWriteRequest from_json(const Json& payload);
};

struct AutosaveDiscardRequest {
  std::string session_id;
  std::string lease_token;
  std::int64_t expected_generation = -1;
  static AutosaveDiscardRequest from_json(const Json& payload);
};

// {"status", "package_path", "revision", "server_generation"}. 409 conflicts,
// 500 with the validation text or the failure's own text.
Json autosave_write(AutosaveLeaseTable& table, AutosaveWriteRequest request);
// {"found": true, "package_path", <summary>} or {"found": false}; an empty
// id scans every session of the folder.
Json autosave_latest(const std::string& session_id);
// {"status", "removed", "lease_invalidated"}.
Json autosave_discard(AutosaveLeaseTable& table, const AutosaveDiscardRequest& request);

void install_autosave_routes();

}  // namespace qm::api
