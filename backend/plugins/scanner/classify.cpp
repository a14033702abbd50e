/*
 * Resets every category to "unknown" first, so that the factory probes and then the host-support
 * marks start from a defined value.
 */
#include "plugins/scanner/classify.hpp"

#include "plugins/scanner/host_marks.hpp"
#include "plugins/scanner/probes.hpp"

namespace qm::plugins {

void classify_plugins(PluginList& plugins, const ScannerSettings& s) {
  for (auto& p : plugins) p["category"] = "unknown";
  probe_vst3_factories(plugins, s);
  mark_host_support(plugins, s.platform);
}

}  // namespace qm::plugins
