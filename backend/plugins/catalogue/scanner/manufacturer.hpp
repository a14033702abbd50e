#pragma once
// The manufacturer display name of an installed plug-in: from its
// "moduleinfo.json", its "Info.plist" (macOS), the maker folder that holds
// it or its file name, folded through the table of known makers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

// Lower-case spelling -> display name, walked in this order.
const std::vector<std::pair<std::string_view, std::string_view>>& common_manufacturers();
// Folder names that never name a maker (compared lower-cased).
bool is_noise_dir(std::string_view text);

// Never empty: a known maker, a name found on disk (trimmed) or "Other / Unknown".
std::string get_plugin_manufacturer(const std::string& plugin_path, std::string_view platform = PLATFORM);
// The table's display name for `raw`, else `raw` trimmed; a blank text is
// "Other / Unknown".
std::string normalise_manufacturer(const std::string& raw);

std::optional<std::string> mfg_from_moduleinfo(const std::string& plugin_path);
// Only when `platform` is "darwin".
std::optional<std::string> mfg_from_plist(const std::string& plugin_path, std::string_view platform = PLATFORM);
std::optional<std::string> mfg_from_directory_structure(const std::string& plugin_path);

}  // namespace qm::plugins
