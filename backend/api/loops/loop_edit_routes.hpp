#pragma once
// Loop edits that write files: a chosen loop crossfade baked into a new
// sample beside the original, and a sample restored from its ".bak" backup.
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

struct ApplyXfadeRequest {
  std::string sample_path;
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  std::optional<std::int64_t> xfade_samples;
  std::optional<double> xfade_ms = 50.0;
  std::string curve_type = "Equal Power";
  bool auto_xfade = false;
  double curve_amount = 1.0;
  double filter_frequency = 20000.0;

  static ApplyXfadeRequest from_json(const Json& payload);
};

// The 19-key success record, or the no-op record when the automatic length
// adds no crossfade. The new file "<stem>_loopxfade_<epoch ms><ext>" is
// claimed exclusively ("_2", "_3", ... on a clash), written whole through a
// temporary, and removed again when a later step fails.
Json process_apply_xfade(const ApplyXfadeRequest& request);

// Copies "<sample>.bak" over the sample (its bytes, mode and times) and
// answers the restored loop, or "unavailable" with the current loop when no
// backup exists. A backup that is a link or no regular file is refused.
Json process_revert_loop(const std::string& sample_path);

void install_loop_edit_routes();

}  // namespace qm::api
