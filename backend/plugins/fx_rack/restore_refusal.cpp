#include "plugins/fx_rack/restore_refusal.hpp"

#include "common/value.hpp"
#include "plugins/fx_rack/fx_rack_persist.hpp"

namespace qm::plugins {

std::optional<std::string> restore_refusal(const std::string& path, bool allow_audio_unit) {
  try {
    if (auto reason = restore_refusal(Json(path), allow_audio_unit)) return reason;
    // Not an installed bundle: as far as the user can tell, not one of the
    // plug-ins the scanned folders hold.
    if (app::installed_bundle_refusal(path)) return std::string(OUTSIDE_SEARCH_FOLDERS_REASON);
    return std::nullopt;
  } catch (const std::exception& e) {
    return "the plug-in folders could not be read (" + std::string(e.what()) + ")";
  }
}

}  // namespace qm::plugins
