#pragma once
// Whether a plug-in named by a request or a saved project may be loaded,
// with the reason in the words the user sees after "The plug-in was not
// loaded: ".
#include <optional>
#include <string>

#include "app/storage/plugin_path_policy.hpp"

namespace qm::plugins {

inline constexpr const char* OUTSIDE_SEARCH_FOLDERS_REASON = app::_RESTORE_OUTSIDE_ROOTS;
inline constexpr const char* INSIDE_DATA_FOLDER_REASON = app::_RESTORE_INSIDE_APP_DATA;
inline constexpr const char* AUDIO_UNIT_EFFECT_REASON = app::_RESTORE_AUDIO_UNIT;
inline constexpr const char* MISSING_BUNDLE_REASON =
    "its bundle is missing from its folder, which is still searched: it was moved or removed";

// Nothing when the plug-in at `path` may be loaded now: the rack's rule for
// saved paths (the scanner's folders, outside the data and temporary
// folders) and, since the bundle is loaded at once, an installed ".vst3" or
// ".component" bundle. Never throws.
std::optional<std::string> restore_refusal(const std::string& path, bool allow_audio_unit);

}  // namespace qm::plugins
