#pragma once
// Instrument / effect classification of a fresh scan: known name fragments,
// bundle metadata, name and vendor rules, the VST3 binary, the factory
// probes, and propagation between plug-ins that share a name.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/catalogue/scanner/category_sources.hpp"
#include "plugins/catalogue/scanner/records.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

// (fragment of the lower-cased name, category), tested in this order.
const std::vector<std::pair<std::string_view, std::string_view>>& known_name_substrings();

Role category_from_name_rules(const std::string& name, const std::string& manufacturer);
// The lower-cased name without its variant suffixes, one per round.
std::string base_name(const std::string& name);
Role classify_plugin(const PluginRecord& p, const ScannerSettings& s = scanner_settings());

// Writes `category` into every record, runs the factory probes and ends
// with the host-support marks. KeyError for a record without a key a rule reads.
void classify_plugins(PluginList& plugins, const ScannerSettings& s = scanner_settings());

}  // namespace qm::plugins
