#pragma once
// The rack's persisted form and the rule that decides which saved plug-in
// paths may be loaded at all; the rule itself lives with the application's
// plug-in path policy, this side supplies the scanner's folders and the
// data folder.
#include <optional>
#include <string>
#include <vector>

#include "app/storage/plugin_path_policy.hpp"
#include "common/value.hpp"

namespace qm::plugins {

using app::_inside_plugin_root;
using app::_is_audio_unit_path;
using app::_RESTORE_INSIDE_APP_DATA;
using app::_RESTORE_OUTSIDE_ROOTS;

inline constexpr int RESTORE_TAIL_MS_MAX = 30000;

// The user's search folders, then the standard VST3, VST2 and Audio Unit
// folders; duplicates kept.
std::vector<std::string> _known_plugin_roots();
// Why a saved plug-in path may not be loaded, or nullopt when it may.
std::optional<std::string> restore_refusal(const Json& path, bool allow_audio_unit = false);

}  // namespace qm::plugins
