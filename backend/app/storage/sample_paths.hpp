#pragma once
// The search that finds a sample a processing request names even when the
// path it gives has gone stale.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::app {

struct SampleResolution {
  std::optional<std::string> path;  // the file found, or nullopt
  std::vector<std::string> tried;   // every candidate tested, as built
  // The path as given names something that is no regular file (a folder,
  // a named pipe, a device): nothing else was looked for, since a file of
  // the same name elsewhere is not the one the caller named.
  bool names_no_file = false;
};

// What the caller does with the sample: reads it (a stale path may be found
// again by its base name); makes a file from it elsewhere (only the file it
// was named counts); or writes beside or over it (the file named, inside a
// folder the write gate admits).
enum class SampleUse { Read, Source, Beside };

// The path as given (absolute) or below the program folder (relative), then
// its base name in the project folder, the program folder's "Samples",
// "Samples/Slices" and "Imports", then in every allowed root (the root,
// "Samples", "Samples/Slices"): found only when exactly one file answers.
// A path as given that exists as no regular file is searched no further.
SampleResolution resolve_processing_sample_path(std::optional<std::string_view> sample_path,
                                                std::optional<std::string_view> project_root = std::nullopt);
// The checked real path of the sample. HttpError 400 for a path that names
// something other than a regular file, 404 "Audio file not found: <path>
// (tried: <first six candidates>)", or the answers of safe_resolve_path.
// Except for SampleUse::Read only the path as given counts; for
// SampleUse::Beside its folder must pass the write gate too (403 otherwise).
std::string require_processing_sample_path(std::optional<std::string_view> sample_path,
                                           SampleUse use = SampleUse::Read);

// A reading route's answer names the file it used when the search found it
// somewhere other than the path it was given: "resolved_path" is then that
// file's real path, so nobody takes another folder's sound for the named one.
void name_sample_used(Json& reply, std::optional<std::string_view> sample_path, const std::string& used);

}  // namespace qm::app
