#pragma once
// Instrument / effect classification of a fresh scan.
#include "plugins/scanner/records.hpp"
#include "plugins/scanner/search_paths.hpp"

namespace qm::plugins {

// Writes `category` into every record, runs the factory probes and ends
// with the host-support marks.
void classify_plugins(PluginList& plugins, const ScannerSettings& s = scanner_settings());

}  // namespace qm::plugins
