#pragma once
// The search that finds a sample a processing request names even when the
// path it gives has gone stale.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::app {

struct SampleResolution {
  std::optional<std::string> path;  // the file found, or nullopt
  std::vector<std::string> tried;   // every candidate tested, as built
};

// The path as given (absolute) or below the program folder (relative), then
// its base name in the project folder, the program folder's "Samples",
// "Samples/Slices" and "Imports", then in every allowed root (the root,
// "Samples", "Samples/Slices"): found only when exactly one file answers.
SampleResolution resolve_processing_sample_path(std::optional<std::string_view> sample_path,
                                                std::optional<std::string_view> project_root = std::nullopt);
// The checked real path of the sample. HttpError 404 "Audio file not found:
// <path> (tried: <first six candidates>)", or the answers of
// safe_resolve_path.
std::string require_processing_sample_path(std::optional<std::string_view> sample_path);

}  // namespace qm::app
