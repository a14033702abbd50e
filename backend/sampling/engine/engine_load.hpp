#pragma once
// Loading and preparing the instrument of a sampling run: load by the path's
// extension, record the load time in the instance profile, restore a saved
// raw state when it differs from the fresh instance's, warm up with a silent
// render and settle, and read the latency the plug-in reports.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/plughost/plughost.hpp"
#include "sampling/engine/render_offline.hpp"

namespace qm::sampling {

// The hosting library's three loaders (replaceable in tests).
struct PluginLoaders {
  std::function<std::unique_ptr<plughost::Plugin>(const std::string&)> vst3;
  std::function<std::unique_ptr<plughost::Plugin>(const std::string&)> audio_unit;
  std::function<std::unique_ptr<plughost::Plugin>(const std::string&)> generic;
  static PluginLoaders hosting_library();
};

// A loaded instance and its render target (the target refers to the plug-in,
// so both live and move together).
struct PreparedPlugin {
  std::unique_ptr<plughost::Plugin> plugin;
  std::unique_ptr<PluginRenderer> renderer;
  std::int64_t latency_samples = 0;
  bool state_restored = false;
};

// "vst3" for a path ending in ".vst3" (any case), "component" for
// ".component", else "generic": the text after the last dot of the whole
// lower-cased path decides.
std::string loader_kind_for_path(const std::string& plugin_path);

// Loads `plugin_path`; with a non-empty `plugin_state` (base64 raw state)
// writes it unless the instance already holds those bytes, renders a silent
// warm-up and waits until BRANNOCK_STATE_SETTLE_MS (default 2000 ms) have
// passed since the warm-up began. Load failures pass through unchanged; any
// failure of the state steps is RuntimeError "Plugin state failed to restore:
// <cause>". Sets "_load_time", "_apply_time" and "_warmup_time" of the
// instance profile and logs "[PDC] Plugin latency: <n> samples" on stdout
// when the latency is above 0. For `share_of_run` (a shard's instance, one of
// several alike) the state steps' lines are the debug level's.
PreparedPlugin load_and_prepare_plugin(const std::string& plugin_path, const std::optional<std::string>& plugin_state,
                                       double sample_rate,
                                       const PluginLoaders& loaders = PluginLoaders::hosting_library(),
                                       bool share_of_run = false);

}  // namespace qm::sampling
