#pragma once
// VST3 factory probes and shell listings through the engine program's
// one-shot modes ("--subcategories", "--list-classes"): plug-in code never
// runs inside the backend. Children run in small pools of threads, each
// with a hard time limit, and are always reaped.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "plugins/catalogue/scanner/category_sources.hpp"
#include "plugins/catalogue/scanner/records.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

inline constexpr std::string_view SHELL_UNLISTED_REASON =
    "This Waves shell could not be listed (the scan timed out or the shell crashed). Press Rescan in Settings > "
    "VST Manager to list it again.";

struct ProbeResult {
  Role category;
  bool failed = false;
};

// One line of a shell listing: class id, class name, subcategories.
struct ShellClass {
  std::string id;
  std::string name;
  std::string subcategories;
};
using ShellListing = std::optional<std::vector<ShellClass>>;

// Probe threads: one processor left free (2 assumed when none is reported),
// at most 8 (4 on "win32"), at least 1.
unsigned probe_worker_count(unsigned processors, std::string_view platform);
// Seconds one probe may run.
double probe_timeout_s(const ScannerSettings& s);

// Whether a source that needs no probe decides the record.
bool vst3_has_static_category(const PluginRecord& p);
ProbeResult probe_vst3_factory(const std::string& path, const ScannerSettings& s = scanner_settings());
// Sets `category` of the VST3 records that no static source decides from
// their factory, and `probe_failed` where a probe failed.
void probe_vst3_factories(PluginList& plugins, const ScannerSettings& s = scanner_settings());

// The classes of one shell; an empty list without an engine; nullopt when
// the listing failed.
ShellListing vst3_shell_classes(const std::string& path, const ScannerSettings& s = scanner_settings());
// The class an instrument host takes at `path` (a bundle, or
// "<bundle>|class=<id>": the class of that id; else the first class listed
// as an instrument, else the first class) when it is an effect and does not
// name Instrument at all: no note would ever reach it. From the bundle's
// moduleinfo, else from the engine's listing; nullopt when the class is no
// such effect or nothing lists it.
std::optional<ShellClass> effect_taken_as_instrument(const std::string& path,
                                                     const ScannerSettings& s = scanner_settings());

// Replaces each VST3 bundle of several audio module classes by one record
// per class: path "<bundle>|class=<id>", the class's name, its category from
// its subcategories and its own maker (else the bundle's), "bundle_path" the
// bundle. The classes come from the bundle's moduleinfo, else (for a bundle
// whose category needed the engine anyway) from the engine's listing.
// Shells are left to expand_vst3_shells. The result is sorted by name.
PluginList expand_multi_class_bundles(PluginList& plugins, const ScannerSettings& s = scanner_settings());
// (no "ara" in the name, version at the end of the name): higher ranks first.
std::pair<bool, std::vector<long long>> shell_rank(const std::string& name);
// Replaces listed shells by one record per stereo class, each from the
// highest-ranked shell that lists it; unlisted shells are marked.
PluginList expand_vst3_shells(PluginList& plugins, const ScannerSettings& s = scanner_settings());

}  // namespace qm::plugins
