#include "plugins/scanner/probes.hpp"

namespace qm::plugins {

// The engine one-shot probes come later; until then no record changes.
void probe_vst3_factories(PluginList&, const ScannerSettings&) {}

PluginList expand_vst3_shells(PluginList& plugins, const ScannerSettings&) { return plugins; }

}  // namespace qm::plugins
