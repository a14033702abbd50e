#pragma once
// Waves mixed into a preview or a committed merge result of a project, merge
// outputs deleted when no longer wanted, and committed results levelled
// together by one gain.
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

struct MergeWavesRequest {
  std::string output_dir;
  std::optional<std::string> project_name;
  Json target;                // MergeWaveInput record, defaults filled in
  std::vector<Json> sources;  // `source`, then `sources`
  std::string clip_policy = "prevent";
  bool commit = true;
  bool loop_merge = false;

  static MergeWavesRequest from_json(const Json& payload);
  // The same, taking the wave records over: each is let go once its own
  // record is made, so a body naming many waves is held once, not twice.
  static MergeWavesRequest from_json(Json&& payload);
};

struct MergeFilesRequest {
  std::string output_dir;
  std::optional<std::string> project_name;
  std::vector<std::string> paths;
  double gain_db = 0.0;

  static MergeFilesRequest from_json(const Json& payload);
};

// The mix written as a 32-bit float WAV: a preview in "processed" (one per
// target) or a new numbered result in "Samples"; the 16-key success record.
Json process_merge_waves(MergeWavesRequest request);

// Deletes the listed merge outputs (results and previews) that lie in the
// workspace's "Samples" or "processed" folder; anything else is skipped.
Json process_merge_cleanup(const MergeFilesRequest& request);

// One gain on every listed committed merge result, all or none refused.
Json process_merge_scale(const MergeFilesRequest& request);

// Binds the three merge handlers to their rows of the route table.
void install_merge_routes();

}  // namespace qm::api
