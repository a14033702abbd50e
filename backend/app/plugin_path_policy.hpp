#pragma once
// Which plug-in paths that come from a request or a project file may be
// loaded: an installed ".vst3" or ".component" bundle that lies inside one of
// the plug-in search folders, and never inside the application-data,
// autosave or temporary folders (where a project package or an upload could
// have placed code of its own).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime_config.hpp"

namespace qm::app {

struct PluginPathPolicy {
  std::vector<std::filesystem::path> search_paths;
  std::vector<std::filesystem::path> forbidden_roots;
};

// The folders a plug-in may never be loaded from: the application-data
// folder (autosaves and extracted packages live there) and the system
// temporary folder.
std::vector<std::filesystem::path> default_forbidden_plugin_roots(const runtime::OptEnv& env = std::nullopt);

// Why `path` may not be loaded (a sentence for a 400 answer), or nullopt
// when it may. Symbolic links are resolved before the folders are compared.
std::optional<std::string> plugin_path_refusal(const std::string& path, const PluginPathPolicy& policy);

// The resolved bundle path, or an http 400 error with the refusal.
std::string require_loadable_plugin_path(const std::string& path, const PluginPathPolicy& policy);

}  // namespace qm::app
