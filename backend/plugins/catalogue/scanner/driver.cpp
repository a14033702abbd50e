/*
 * Returns the catalogue from the saved cache when it loads, and otherwise walks the plan's
 * folders, sorts, classifies and expands the records, points VST2 builds at their twins and saves
 * a new cache. One mutex covers both routes, and the generation counter tells a caller that waited
 * for it that a newer cache exists. scan_locked and from_cache call each other; this ends because
 * a forced scan skips the cache.
 */
#include "plugins/catalogue/scanner/driver.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "plugins/catalogue/scanner/classify.hpp"
#include "plugins/catalogue/scanner/host_marks.hpp"
#include "plugins/catalogue/scanner/probes.hpp"
#include "plugins/catalogue/scanner/scan_cache.hpp"
#include "plugins/catalogue/scanner/walk.hpp"

namespace qm::plugins {

namespace {

// Set by the first cached load that holds a failed probe, so a load without failures leaves the
// retry available.
std::atomic<bool> g_reprobed{false};
std::mutex g_scan_mutex;
// Completed scans and re-probes; a caller that sees it move while waiting
// for the scan lock knows another caller just saved a fresh cache.
std::atomic<std::size_t> g_generation{0};
std::atomic<std::size_t> g_walks{0};

bool probe_failed(const PluginRecord& p) {
  const Json* v = find_key(p, "probe_failed");
  return v != nullptr && truthy(*v);
}

PluginList full_scan(const ScannerSettings& s) {
  ++g_walks;
  PluginList plugins;
  std::set<std::string> seen;
  for (const auto& [directory, kinds] : search_plan(s)) {
    for (const auto& kind : kinds) {
      for (auto& record : scan_kind(directory, kind, s)) {
        // Paths are compared as exact text, and the folder that comes earlier in the plan keeps
        // the record.
        if (!seen.insert(required_text(record, "path")).second) continue;
        plugins.push_back(std::move(record));
      }
    }
  }
  // Lower-cased names are sorted with their indices, so each record is moved once. The stable sort
  // leaves equal names in walk order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(plugins.size());
  for (std::size_t i = 0; i < plugins.size(); ++i) keys.emplace_back(to_lower(required_text(plugins[i], "name")), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PluginList sorted;
  sorted.reserve(plugins.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(plugins[i]));

  classify_plugins(sorted, s);
  PluginList classes = expand_multi_class_bundles(sorted, s);
  PluginList result = expand_vst3_shells(classes, s);
  // Listing the classes renames and splits bundles: a VST2 build's twin is
  // one of the records now listed.
  point_vst2_twins(result, s.platform);
  // Saved last, so that a cached answer already carries the expanded classes and their twins.
  save_cache(result, s);
  return result;
}

PluginList scan_locked(bool force_rescan, const ScannerSettings& s);

// The cached catalogue, with the once-per-process retry of failed probes.
std::optional<PluginList> from_cache(const ScannerSettings& s) {
  auto cached = load_cache(s);
  if (!cached) return std::nullopt;
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < cached->size(); ++i) {
    if (probe_failed((*cached)[i])) failed.push_back(i);
  }
  // The exchange runs only when something failed; whoever finds the flag already set returns the
  // cache unchanged.
  if (failed.empty() || g_reprobed.exchange(true)) return cached;
  // The retry below replaces records one for one and cannot add any, so an unlisted shell needs
  // the full scan.
  for (std::size_t i : failed) {
    if (text_or_empty((*cached)[i], "unsupported_reason") == SHELL_UNLISTED_REASON) {
      return scan_locked(true, s);
    }
  }
  PluginList retry;
  for (std::size_t i : failed) {
    (*cached)[i].erase("probe_failed");
    retry.push_back((*cached)[i]);
  }
  probe_vst3_factories(retry, s);
  // Depends on the probe keeping count and order: with failed = {2, 7}, retry[0] returns to record
  // 2 and retry[1] to record 7.
  for (std::size_t k = 0; k < failed.size(); ++k) (*cached)[failed[k]] = std::move(retry[k]);
  save_cache(*cached, s);
  ++g_generation;
  return cached;
}

// The caller must already hold g_scan_mutex, which is not recursive.
PluginList scan_locked(bool force_rescan, const ScannerSettings& s) {
  if (!force_rescan) {
    if (auto cached = from_cache(s)) return *cached;
  }
  PluginList result = full_scan(s);
  ++g_generation;
  return result;
}

}  // namespace

PluginList get_installed_plugins(bool force_rescan, const ScannerSettings& s) {
  // Must be read before the lock is taken: if it was 3 and is 4 afterwards, someone finished
  // meanwhile. Even a forced rescan then accepts that cache, and scans only if it fails to load.
  const std::size_t before = g_generation.load();
  std::lock_guard lock(g_scan_mutex);
  if (g_generation.load() != before) {
    // Another caller scanned while this one waited: its result is the answer.
    if (auto cached = load_cache(s)) return *cached;
  }
  return scan_locked(force_rescan, s);
}

SearchPlan search_plan(const ScannerSettings& s) {
  SearchPlan plan;
  // Configured folders replace the default ones entirely, and each is searched for all kinds.
  if (auto configured = configured_search_paths(s)) {
    for (const auto& folder : *configured) plan.emplace_back(folder, all_kinds(s.platform));
    return plan;
  }
  for (const auto& folder : s.search_dirs_vst3) plan.emplace_back(folder, std::vector<std::string>{"vst3"});
  for (const auto& folder : s.search_dirs_vst2) plan.emplace_back(folder, std::vector<std::string>{"vst2"});
  for (const auto& folder : s.search_dirs_au) plan.emplace_back(folder, std::vector<std::string>{"au"});
  return plan;
}

PluginList scan_kind(const std::string& directory, const std::string& kind, const ScannerSettings& s) {
  const bool mac = s.platform == "darwin";
  if (kind == "vst3") {
    PluginList records = scan_bundle_dirs(directory, ".vst3", "VST3");
    if (!mac) {
      for (auto& r : scan_plugin_files(directory, ".vst3", "VST3")) records.push_back(std::move(r));
    }
    return records;
  }
  if (kind == "au") return scan_bundle_dirs(directory, ".component", "AU");
  if (mac) return scan_bundle_dirs(directory, ".vst", "VST2");
  return scan_dll_files(directory, s.platform);
}

void reset_reprobe_for_tests() { g_reprobed = false; }
std::size_t scan_count_for_tests() { return g_walks.load(); }

}  // namespace qm::plugins
