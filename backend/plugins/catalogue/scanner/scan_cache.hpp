#pragma once
// The last scan's catalogue, kept until a plug-in folder changes. Validity
// rests on a fingerprint: the modification times of the search folders and
// of their entries two levels deep (bundles are recorded, never entered).
#include <map>
#include <optional>
#include <string>

#include "plugins/catalogue/scanner/records.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

inline constexpr int CACHE_VERSION = 9;

// Path -> modification time in seconds (0 where it could not be read).
using Fingerprint = std::map<std::string, double>;

Fingerprint scan_dir_mtimes(const ScannerSettings& s = scanner_settings());
void add_entry_mtimes(const std::string& directory, Fingerprint& result, int depth);

// The cached catalogue when the file is of this version and its fingerprint
// equals the current one; nullopt otherwise, never an error.
std::optional<PluginList> load_cache(const ScannerSettings& s = scanner_settings());
// Replaces the cache file atomically; a failure is swallowed.
void save_cache(const PluginList& plugins, const ScannerSettings& s = scanner_settings());
// Deletes the cache file; a failure is ignored.
void invalidate_cache(const ScannerSettings& s = scanner_settings());

}  // namespace qm::plugins
