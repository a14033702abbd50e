#pragma once
// VST3 factory probes and shell listings through the engine program's
// one-shot modes: plug-in code never runs inside the backend.
#include <string_view>

#include "plugins/scanner/records.hpp"
#include "plugins/scanner/search_paths.hpp"

namespace qm::plugins {

inline constexpr std::string_view SHELL_UNLISTED_REASON =
    "This Waves shell could not be listed (the scan timed out or the shell crashed). Press Rescan in Settings > "
    "VST Manager to list it again.";

// Sets `category` of the VST3 records that no static source decides from
// their factory, and `probe_failed` where a probe failed.
void probe_vst3_factories(PluginList& plugins, const ScannerSettings& s = scanner_settings());
// Replaces listed shells by one record per stereo class.
PluginList expand_vst3_shells(PluginList& plugins, const ScannerSettings& s = scanner_settings());

}  // namespace qm::plugins
