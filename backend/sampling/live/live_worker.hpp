#pragma once
// The live plug-in worker process (`--qm-worker plugin_host <path> [rate]
// [block] [latency] [device]`, or `--standby`): loads one plug-in, warms it
// up, plays it live through the output stream and obeys JSON commands on
// standard input, with JSON events on standard output. Exit status 0 for an
// orderly end, 1 when the audio library, the plug-in or the stream cannot be
// started, 2 for a missing path or a VST2 bundle.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plughost/plughost.hpp"
#include "sampling/engine/engine_load.hpp"

namespace qm::sampling {

// How a plug-in is instantiated: the three loaders, the VST3 loader with a
// class name (bundles holding several plug-ins), and the query of a
// bundle's class names.
struct InstantiateServices {
  PluginLoaders loaders = PluginLoaders::hosting_library();
  std::function<std::unique_ptr<plughost::Plugin>(const std::string& path, const std::string& name)> vst3_named;
  std::function<std::vector<std::string>(const std::string& path)> vst3_names;
  static InstantiateServices hosting_library();
};

// Loads `path` by its kind (VST2 files refused, ".vst3" and ".component"
// bundles by their loaders, the rest generically), falls back from an Audio
// Unit that could not be scanned to its VST3 twin, and picks the first class
// of a bundle holding several. `log` receives the diagnostics.
std::unique_ptr<plughost::Plugin> instantiate_plugin(const std::string& path, const InstantiateServices& services,
                                                     const std::function<void(const std::string&)>& log = {});

// The 13-line load timing report.
struct LoadTiming {
  std::string plugin_name;
  double t_import = 0, t_load = 0, t_warmup = 0, t_first_block = 0, t_stream = 0, t_total_load = 0;
  int warmup_blocks = 0;
  double rss_before_mb = 0, rss_after_mb = 0, cpu_seconds = 0;
  int sample_rate = 0, blocksize = 0;
  std::string text() const;
};

// What the entry takes from outside the sampling layer.
struct LiveWorkerServices {
  // Loads and initialises the audio-device library once per process.
  std::function<void()> load_audio_library;
  // Answers whether the backend that started the worker is gone.
  std::function<bool(int initial_ppid)> parent_is_gone;
  InstantiateServices instantiate = InstantiateServices::hosting_library();
};

// The worker's entry: argv is the module name, then the worker's arguments.
int plugin_host_main(const std::vector<std::string>& argv, const LiveWorkerServices& services);

}  // namespace qm::sampling
