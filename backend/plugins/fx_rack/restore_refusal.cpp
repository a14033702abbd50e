#include "plugins/fx_rack/restore_refusal.hpp"

#include "common/paths.hpp"
#include "common/value.hpp"
#include "plugins/fx_rack/fx_rack_persist.hpp"

namespace qm::plugins {

std::optional<std::string> restore_refusal(const std::string& path, bool allow_audio_unit) {
  try {
    if (auto reason = restore_refusal(Json(path), allow_audio_unit)) return reason;
    // Gone from a folder that is still searched: said as it is.
    if (!qm::exists_follow(app::split_plugin_class(path).first)) return std::string(MISSING_BUNDLE_REASON);
    // Not an installed bundle: as far as the user can tell, not one of the
    // plug-ins the scanned folders hold.
    if (app::installed_bundle_refusal(path)) return std::string(OUTSIDE_SEARCH_FOLDERS_REASON);
    return std::nullopt;
  } catch (const std::exception& e) {
    return "the plug-in folders could not be read (" + std::string(e.what()) + ")";
  }
}

}  // namespace qm::plugins
