#pragma once
// Which plug-ins the audio host can load, why not, and the loadable twin of
// one it cannot; on "win32" also the processor architecture of a VST3.
#include <map>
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

// The loadable records a VST2 build may be the twin of, found by the VST2's
// name (or its file's) as a record's class name or its bundle's file name,
// letter case and separators (white space, "-", "_", ".") aside. A class
// name goes before a bundle's file name; of several records under one key
// the last added is taken for a name, the first for a file name (the first
// class of a bundle). The records must outlive the index.
class TwinIndex {
 public:
  void add(const PluginRecord& loadable);
  const PluginRecord* find(const PluginRecord& vst2) const;

 private:
  std::map<std::string, const PluginRecord*> by_name_;
  std::map<std::string, const PluginRecord*> by_file_;
};

// Writes supported, unsupported_reason, alternative_path, alternative_type
// into every record. KeyError for a record without `name`.
void mark_host_support(PluginList& plugins, std::string_view platform = PLATFORM);

// Writes alternative_path and alternative_type again into every record: the
// loadable twin of a VST2 build (TwinIndex), for the records as they are now
// (the classes of bundles listed and named). KeyError for a record without
// `name`.
void point_vst2_twins(PluginList& plugins, std::string_view platform = PLATFORM);

// A Windows VST3 (bundle or single file) that the host cannot load: one of
// the three reasons, else "" (also for everything that cannot be judged).
std::string win_vst3_arch_reason(const std::string& path);

}  // namespace qm::plugins
