#pragma once
// The rules by which a plug-in path becomes a live instance of the hosting
// layer: VST2 files are refused before anything loads, the class is picked by
// the path, a bundle holding several plug-ins is retried with one chosen
// sub-plug-in, and an Audio Unit that could not be scanned falls back to the
// VST3 build installed beside it. Plain functions, no state.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plughost/plughost.hpp"

namespace qm::plugins {

using PluginPtr = std::unique_ptr<plughost::Plugin>;
// A loader: the path and, for a bundle with several plug-ins, one sub-plug-in's name.
using PluginLoader = std::function<PluginPtr(const std::string& path, const std::optional<std::string>& plugin_name)>;
using PluginLog = std::function<void(const std::string& message)>;

// One class of the hosting library: its constructor and, when it offers it,
// the query of a file's sub-plug-in names.
struct PluginClass {
  PluginLoader construct;
  std::function<std::vector<std::string>(const std::string& path)> get_plugin_names_for_file;  // may be empty
};

// The hosting library as the workers hand it on: the generic loader and the
// two classes, either of which may be absent.
struct HostingLibrary {
  PluginLoader load_plugin;
  std::optional<PluginClass> vst3_plugin;
  std::optional<PluginClass> audio_unit_plugin;
  // qm::plughost's load_plugin, VST3Plugin and AudioUnitPlugin.
  static HostingLibrary real();
};

// Raises ValueError for a VST2 file (".dll", ".vst", ".so" in any case, with
// "/" or "\" separators); every other path, absent or empty included, passes.
void refuse_unhostable_format(const std::optional<std::string>& path);

// Loads `plugin_path` by the rules above. `log`, when given, receives one
// finished text per message. Failures other than the handled ones reach the
// caller unchanged.
PluginPtr instantiate_plugin(const std::string& plugin_path, const HostingLibrary& library, const PluginLog& log = {});

// The sub-plug-in to load from `names` (not empty) for `plugin_path`.
std::string choose_sub_plugin_name(const std::string& plugin_path, const std::vector<std::string>& names);

// The existing VST3 twin "<...>/VST3/<stem>.vst3" of "<...>/Components/<stem>.component".
std::optional<std::string> vst3_twin_for_component(const std::optional<std::string>& plugin_path);

// Parts of the rules that the tests reach on their own.
bool is_fx_variant(std::string_view lname);
std::vector<std::string> parse_names_from_error(std::string_view exc_text);
std::vector<std::string> names_for_file(const PluginClass* cls, const std::string& plugin_path,
                                        std::string_view exc_text);
bool is_au_scan_failure(std::string_view exc_text);

}  // namespace qm::plugins
