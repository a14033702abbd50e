#pragma once
// Whether a plug-in named by a request or a saved project may be loaded,
// with the reason in the words the user sees after "The plug-in was not
// loaded: ".
#include <optional>
#include <string>

namespace qm::plugins {

inline constexpr const char* OUTSIDE_SEARCH_FOLDERS_REASON =
    "it is outside the plug-in folders Quillmere scans. Add its folder in Settings > VST Manager > Plug-in Search "
    "Paths and reopen the project";
inline constexpr const char* INSIDE_DATA_FOLDER_REASON =
    "it is inside Quillmere' own data folder, where opened projects and libraries are unpacked. Plug-ins are never "
    "loaded from there";
inline constexpr const char* AUDIO_UNIT_EFFECT_REASON =
    "it is an Audio Unit, and Audio Unit effects are hosted only by the native FX host";

// Nothing when the plug-in at `path` may be loaded: an installed ".vst3" or
// ".component" bundle inside one of the scanned plug-in folders and outside
// the application-data and temporary folders. Never throws.
std::optional<std::string> restore_refusal(const std::string& path, bool allow_audio_unit);

}  // namespace qm::plugins
