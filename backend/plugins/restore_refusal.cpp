/*
 * Decides whether one plug-in path may be loaded and, if not, gives the wording for the user. The
 * checks run from specific to general: Audio Unit suffix, forbidden folders, then the search
 * folders, and the first that fails supplies the answer. A failure while collecting the folders
 * also becomes a refusal, so an unreadable configuration never lets a plug-in through.
 */
#include "plugins/restore_refusal.hpp"

#include <filesystem>
#include <vector>

#include "app/plugin_path_policy.hpp"
#include "common/text.hpp"
#include "plugins/scanner/search_paths.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

std::optional<std::string> restore_refusal(const std::string& path, bool allow_audio_unit) {
  try {
    std::string bare = path;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    const std::string lower = to_lower(bare);
    // Trailing slashes are gone by now, so "Foo.component///" matches too. The length test keeps
    // size() - 10 from wrapping on short paths.
    if (!allow_audio_unit && lower.size() >= 10 && lower.compare(lower.size() - 10, 10, ".component") == 0) {
      return std::string(AUDIO_UNIT_EFFECT_REASON);
    }
    app::PluginPathPolicy policy;
    try {
      for (const auto& folder : get_custom_search_paths()) policy.search_paths.emplace_back(folder);
    } catch (const std::exception& e) {
      return "the plug-in folders could not be read (" + std::string(e.what()) + ")";
    }
    try {
      policy.forbidden_roots = app::default_forbidden_plugin_roots();
    } catch (const std::exception& e) {
      return "the Quillmere data folder could not be resolved (" + std::string(e.what()) + ")";
    }
    // Inside a forbidden folder wins over everything else: code that came
    // with a project or an upload is never loaded, wherever the user's
    // search folders point.
    app::PluginPathPolicy forbidden_only{{}, policy.forbidden_roots};
    // This policy has no search folders, so a refusal alone proves nothing; only the opening words
    // of the reason identify a forbidden folder.
    if (auto reason = app::plugin_path_refusal(path, forbidden_only);
        reason && reason->rfind("Plug-ins are not loaded from this folder", 0) == 0) {
      return std::string(INSIDE_DATA_FOLDER_REASON);
    }
    if (app::plugin_path_refusal(path, policy)) return std::string(OUTSIDE_SEARCH_FOLDERS_REASON);
    return std::nullopt;
  } catch (const std::exception& e) {
    return "the plug-in folders could not be read (" + std::string(e.what()) + ")";
  }
}

}  // namespace qm::plugins
