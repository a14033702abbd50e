#include "app/storage/sample_paths.hpp"

#include <algorithm>

#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/write_gate.hpp"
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
  const std::string given = raw.front() == '/' ? raw : path_join(base_dir, raw);
  if (test(given)) {
    out.path = raw.front() == '/' ? raw : abs_path(given);
    return out;
  }
  // A pipe, a device or a folder at the named place is what the caller
  // named: answering with a same-named file elsewhere would hand it
  // another file's sound.
  if (exists_follow(given)) {
    out.names_no_file = true;
    return out;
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

std::string require_processing_sample_path(std::optional<std::string_view> sample_path, SampleUse use) {
  // A blank path names no file: the request is incomplete, not the file missing.
  if (sample_path && strip(*sample_path).empty())
    throw http::HttpError(422, "sample_path is empty: name the sample file to process.");
  SampleResolution found = resolve_processing_sample_path(sample_path);
  const std::string given = sample_path ? std::string(*sample_path) : std::string("None");
  if (found.names_no_file) {
    throw http::HttpError(400, "Not a sample file: " + given +
                                   " names a folder, a pipe or a device, not a regular audio file.");
  }
  // A writing route works on the file it was named and on no other: a file
  // found by its base name elsewhere is left alone.
  if (use != SampleUse::Read && found.path && found.tried.size() > 1) found.path.reset();
  if (!found.path) {
    std::string shown;
    for (std::size_t i = 0; i < found.tried.size() && i < 6; ++i) {
      if (i) shown += ", ";
      shown += found.tried[i];
    }
    if (use != SampleUse::Read) {
      throw http::HttpError(404, "Audio file not found: " + given +
                                     " (a route that writes works only on the file it is named; tried: " + shown + ")");
    }
    throw http::HttpError(404, "Audio file not found: " + given + " (tried: " + shown + ")");
  }
  std::string real = safe_resolve_path(*found.path);
  // What is written beside the sample or over it is written where the write
  // gate lets the backend write, whatever root the sample was read through.
  if (use == SampleUse::Beside) (void)gated_folder_beside(real);
  return real;
}

void name_sample_used(Json& reply, std::optional<std::string_view> sample_path, const std::string& used) {
  if (!reply.is_object() || used.empty()) return;
  const std::string raw = sample_path ? strip(*sample_path) : std::string();
  const std::string named = raw.empty() ? std::string() : raw.front() == '/' ? raw : path_join(storage_base_dir(), raw);
  if (!named.empty() && is_regular_file_follow(named) && real_path(named) == real_path(used)) return;
  reply["resolved_path"] = used;
}

}  // namespace qm::app
