#include "app/storage/sample_paths.hpp"

#include <algorithm>

#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/text.hpp"

namespace qm::app {

SampleResolution resolve_processing_sample_path(std::optional<std::string_view> sample_path,
                                                std::optional<std::string_view> project_root) {
  SampleResolution out;
  std::string raw = sample_path ? strip(*sample_path) : std::string();
  if (raw.empty()) return out;

  auto test = [&out](const std::string& candidate) {
    out.tried.push_back(candidate);
    return is_regular_file_follow(candidate);
  };

  const std::string base_dir = storage_base_dir();
  if (raw.front() == '/') {
    if (test(raw)) {
      out.path = raw;
      return out;
    }
  } else {
    std::string candidate = path_join(base_dir, raw);
    if (test(candidate)) {
      out.path = abs_path(candidate);
      return out;
    }
  }

  const std::string base = last_component(raw);
  if (base.empty()) return out;

  std::vector<std::string> scoped;
  if (project_root && !project_root->empty()) {
    scoped.push_back(path_join(*project_root, base));
    scoped.push_back(path_join({*project_root, "Samples", base}));
    scoped.push_back(path_join({*project_root, "Samples", "Slices", base}));
  }
  scoped.push_back(path_join({base_dir, "Samples", base}));
  scoped.push_back(path_join({base_dir, "Samples", "Slices", base}));
  scoped.push_back(path_join({base_dir, "Imports", base}));
  for (const auto& candidate : scoped) {
    if (test(candidate)) {
      out.path = abs_path(candidate);
      return out;
    }
  }

  std::vector<std::string> matches;
  for (const auto& root : allowed_roots_snapshot()) {
    for (const auto& candidate :
         {path_join(root, base), path_join({root, "Samples", base}), path_join({root, "Samples", "Slices", base})}) {
      if (!test(candidate)) continue;
      std::string real = real_path(candidate);
      if (std::find(matches.begin(), matches.end(), real) == matches.end()) matches.push_back(real);
    }
  }
  if (matches.size() == 1) out.path = matches.front();
  return out;
}

std::string require_processing_sample_path(std::optional<std::string_view> sample_path) {
  // A blank path names no file: the request is incomplete, not the file missing.
  if (sample_path && strip(*sample_path).empty())
    throw http::HttpError(422, "sample_path is empty: name the sample file to process.");
  SampleResolution found = resolve_processing_sample_path(sample_path);
  if (!found.path) {
    std::string shown;
    for (std::size_t i = 0; i < found.tried.size() && i < 6; ++i) {
      if (i) shown += ", ";
      shown += found.tried[i];
    }
    std::string given = sample_path ? std::string(*sample_path) : std::string("None");
    throw http::HttpError(404, "Audio file not found: " + given + " (tried: " + shown + ")");
  }
  return safe_resolve_path(*found.path);
}

}  // namespace qm::app
