#pragma once
// Which plug-in paths that come from a request or a project file may be
// loaded: an installed ".vst3" or ".component" bundle that lies inside one of
// the plug-in search folders, and never inside the application-data,
// autosave or temporary folders (where a project package or an upload could
// have placed code of its own).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::app {

struct PluginPathPolicy {
  // The plug-in folders a path must lie strictly inside.
  std::vector<std::filesystem::path> search_paths;
  // Folders nothing is ever loaded from, whatever the search folders say.
  std::vector<std::filesystem::path> forbidden_roots;
  // The application-data folder, refused with its own reason (empty: none).
  std::filesystem::path app_data_root;
};

// A plug-in reference may name one class of a bundle:
// "<bundle>|class=<32 upper-case hex digits>". Every rule below judges the
// bundle part.
inline constexpr const char* PLUGIN_CLASS_SELECTOR = "|class=";
// Splits at the last selector: (bundle path, class id); without one the id is
// empty and the whole text is the path.
std::pair<std::string, std::string> split_plugin_class(const std::string& path);
// Why the class id of a reference is malformed, or nullopt (also for none).
std::optional<std::string> plugin_class_refusal(const std::string& path);

// The folders a plug-in may never be loaded from: the application-data
// folder (autosaves and extracted packages live there) and the system
// temporary folder.
std::vector<std::filesystem::path> default_forbidden_plugin_roots(const runtime::OptEnv& env = std::nullopt);

// Why `path` may not be loaded (a sentence for a 400 answer), or nullopt
// when it may: an installed ".vst3" or ".component" bundle named by an
// absolute path, which the saved-path rule below accepts with the policy's
// folders (Audio Units allowed) and which resolves outside every forbidden
// folder.
std::optional<std::string> plugin_path_refusal(const std::string& path, const PluginPathPolicy& policy);
// The first part of that rule alone: why `path` names no installed bundle.
std::optional<std::string> installed_bundle_refusal(const std::string& path);

// The resolved bundle path, or an http 400 error with the refusal.
std::string require_loadable_plugin_path(const std::string& path, const PluginPathPolicy& policy);

// --- the rule for saved plug-in paths (projects, autosaves, the rack restore)

// Said to a selection and to a project's restore alike, by a client of the
// API or a front-end: it names the route first.
inline constexpr const char* _RESTORE_OUTSIDE_ROOTS =
    "it is outside the plug-in folders Quillmere scans. Add its folder to the plug-in search paths "
    "(POST /api/settings/plugin-paths; in a front-end, Settings > VST Manager > Plug-in Search Paths), then "
    "select the plug-in again or reopen the project";
inline constexpr const char* _RESTORE_INSIDE_APP_DATA =
    "it is inside Quillmere' own data folder, where opened projects and libraries are unpacked. "
    "Plug-ins are never loaded from there";
inline constexpr const char* _RESTORE_AUDIO_UNIT =
    "it is an Audio Unit, and Audio Unit effects are hosted only by the native FX host, never by the "
    "in-process rack";
inline constexpr const char* _RESTORE_INSIDE_TEMP =
    "it is inside the temporary folder, where uploads and extracted files are staged. Plug-ins are never "
    "loaded from there";

// Absolute, lexically normalised, NFC and case-folded: the form two paths
// are compared in.
std::string plugin_path_normal_form(const std::string& path);
// True when `path` lies strictly inside one of `roots` (by whole segments,
// each root in its lexical and its resolved form); a ".." segment anywhere
// makes it false.
bool _inside_plugin_root(const std::string& path, const std::vector<std::string>& roots);
// A ".component" bundle or a path inside one, in any letter case.
bool _is_audio_unit_path(const std::string& path);

// Where the rule gets the folders from; each may throw, and the failure's
// message becomes part of the reason.
struct SavedPluginPathSources {
  std::function<std::vector<std::string>()> plugin_roots;
  std::function<std::string()> app_data_root;
  std::function<std::string()> temp_root;
};

// Why a saved plug-in path may not be loaded, or nullopt. Besides the
// lexical test, the path with every link resolved must lie inside a resolved
// plug-in root and outside the resolved data and temporary folders.
std::optional<std::string> saved_plugin_path_refusal(const Json& path, bool allow_audio_unit,
                                                     const SavedPluginPathSources& sources);

}  // namespace qm::app
