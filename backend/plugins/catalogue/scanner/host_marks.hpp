#pragma once
// Which plug-ins the audio host can load, why not, and the loadable twin of
// one it cannot; on "win32" also the processor architecture of a VST3.
#include <string>
#include <string_view>

#include "plugins/catalogue/scanner/records.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

inline constexpr std::string_view VST2_UNSUPPORTED_REASON =
    "VST2 is not supported by the audio engine (VST3 and AudioUnit only).";
inline constexpr std::string_view VST3_WIN_32BIT_REASON = "32-bit VST3 - Quillmere Pro loads 64-bit plug-ins only.";
inline constexpr std::string_view VST3_WIN_ARM64_REASON =
    "ARM64-only VST3 - Quillmere Pro on Windows loads x64 plug-ins only.";
inline constexpr std::string_view VST3_WIN_NO_X64_REASON =
    "This VST3 bundle has no 64-bit Windows (x86_64-win) binary.";

bool is_hostable_type(std::string_view type);

// Writes supported, unsupported_reason, alternative_path, alternative_type
// into every record. KeyError for a record without `name`.
void mark_host_support(PluginList& plugins, std::string_view platform = PLATFORM);

// A Windows VST3 (bundle or single file) that the host cannot load: one of
// the three reasons, else "" (also for everything that cannot be judged).
std::string win_vst3_arch_reason(const std::string& path);

}  // namespace qm::plugins
