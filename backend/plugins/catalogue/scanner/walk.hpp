#pragma once
// Finding plug-ins below one search folder: bundle folders (".vst3",
// ".vst", ".component") and single plug-in files. Depth-first, folder links
// followed, each real folder searched once, bundles never entered.
#include <string>
#include <string_view>

#include "plugins/catalogue/scanner/records.hpp"

namespace qm::plugins {

inline constexpr std::string_view BUNDLE_SUFFIXES[] = {".vst3", ".vst", ".component"};

// Whether a lower-cased name ends with one of BUNDLE_SUFFIXES.
bool has_bundle_suffix(std::string_view lower_name);

// One record per bundle folder whose lower-cased name ends with `ext`.
PluginList scan_bundle_dirs(const std::string& root, std::string_view ext, const std::string& plugin_type);
// One record per file whose lower-cased name ends with `ext`.
PluginList scan_plugin_files(const std::string& root, std::string_view ext, const std::string& plugin_type);
// VST2 libraries: ".dll" files on "win32", ".so" files elsewhere.
PluginList scan_dll_files(const std::string& root, std::string_view platform);

}  // namespace qm::plugins
