#pragma once
// Instrument or effect from what a plug-in declares without being loaded:
// its Audio Unit component list, its VST3 "moduleinfo.json", a VST3
// subcategory string, and the subcategory tokens inside its VST3 binary.
// Each answers "instrument", "effect" or nullopt (this source does not decide).
#include <optional>
#include <string>
#include <string_view>

#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

using Role = std::optional<std::string>;

inline constexpr std::string_view VST3_INSTRUMENT_TOKEN = "Instrument";
inline constexpr std::string_view VST3_FX_TOKEN = "Fx|";
inline constexpr std::string_view VST3_SDK_MARKER = "VST ";
inline constexpr std::size_t VST3_SDK_WINDOW = 64;

// Only when `platform` is "darwin".
Role category_from_plist(const std::string& plugin_path, std::string_view platform = PLATFORM);
Role category_from_moduleinfo(const std::string& plugin_path);
Role subcategory_role(const std::optional<std::string>& subcategories);

// Whether `content` holds an accepted occurrence of `token`.
bool has_vst3_subcategory(std::string_view content, std::string_view token);
Role category_from_vst3_binary(const std::string& plugin_path);

}  // namespace qm::plugins
