#pragma once
// The scan driver: the catalogue from the scan cache while it is valid,
// else a walk of the search plan, de-duplication, a sort by name,
// classification, shell expansion and a new cache.
#include <string>
#include <utility>
#include <vector>

#include "plugins/catalogue/scanner/records.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

using SearchPlan = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One scan at a time: a caller that waited for a running scan answers from
// the cache that scan saved. Records of the cache whose probe failed get one
// more chance per process.
PluginList get_installed_plugins(bool force_rescan = false, const ScannerSettings& s = scanner_settings());

SearchPlan search_plan(const ScannerSettings& s = scanner_settings());
PluginList scan_kind(const std::string& directory, const std::string& kind,
                     const ScannerSettings& s = scanner_settings());

// Forgets that the once-per-process retry was made (tests).
void reset_reprobe_for_tests();
// How many folder walks this process made (tests tell cache answers apart).
std::size_t scan_count_for_tests();

}  // namespace qm::plugins
