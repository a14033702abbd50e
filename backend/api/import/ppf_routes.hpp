#pragma once
// Yamaha PPF expansion packs by path (POST /api/ppf/load): one voice by its
// index, or, with no index, a pack of several voices whole (one layered
// instrument per voice) and a pack of one as that voice.
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The validated PpfLoadPayload, read once.
struct PpfLoadRequest {
  std::string ppf_path;  // used exactly as sent
  std::optional<std::int64_t> voice_index;
  std::optional<std::string> session_id;  // names the workspace
  std::optional<std::string> output_dir;
  static PpfLoadRequest from_json(const Json& payload);
};

// 404 "PPF file not found: <path>"; the pack's folder allowed; 422 with the
// reader's text for its refusals, 500 "Failed to parse PPF file: <error>"
// for any other failure; 422 "PPF voice produced no regions." when the
// result holds neither regions nor instruments; else the reader's record
// with its map_mode_detection.
Json load_ppf_endpoint(const PpfLoadRequest& request);

void install_ppf_routes();

}  // namespace qm::api
