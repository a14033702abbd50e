#pragma once
// Left and right exchanged, for every stereo file of a list, into new files
// in the project's samples folder; all or nothing.
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

struct SwapStereoRequest {
  std::string output_dir;
  std::optional<std::string> project_name;
  std::vector<std::string> paths;

  static SwapStereoRequest from_json(const Json& payload);
};

// {"status": "success", "swapped": [...], "skipped": [...]}. Any failure
// removes every output this request wrote, then answers the path check's
// HttpError unchanged, 404 "Wave not found: <name>" for a non-file, or 500
// (507 on a full disk) "Swap L/R failed: <error>".
Json process_swap_stereo_sides(const SwapStereoRequest& request);

// The stem of an output name: runs of characters other than letters, digits
// (any script), "_" and "-" become "_", "_" is stripped from both ends, and
// an empty result is "wave".
std::string clean_swap_stem(std::string_view stem);

}  // namespace qm::api
