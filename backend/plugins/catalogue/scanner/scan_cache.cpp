/*
 * Stores the scanned records in a JSON file together with a fingerprint of the search folders, and
 * hands them back while that fingerprint still matches. Saving and loading both build it with
 * scan_dir_mtimes, so a change in what that function records turns existing caches into misses.
 * Errors end as a miss or an unsaved cache, and the caller then has to scan.
 */
#include "plugins/catalogue/scanner/scan_cache.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/scanner/walk.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// Seconds with the fraction the file system reports, links followed.
std::optional<double> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

Json fingerprint_json(const Fingerprint& fp) {
  Json out = Json::object();
  for (const auto& [path, t] : fp) {
    if (t == 0.0) {
      out[path] = 0;
    } else {
      out[path] = t;
    }
  }
  return out;
}

// One value that is not a number rejects the whole fingerprint, so a damaged cache is not compared
// in part.
std::optional<Fingerprint> fingerprint_of(const Json& mtimes) {
  if (!mtimes.is_object()) return std::nullopt;
  Fingerprint fp;
  for (const auto& [path, t] : mtimes.items()) {
    if (!t.is_number()) return std::nullopt;
    fp[path] = t.get<double>();
  }
  return fp;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// `depth` counts the levels still to record. From 2, a search folder's entry "Maker" is recorded
// and entered, and "Maker/Synth.vst3" is recorded at depth 1, where the descent ends.
void add_entry_mtimes(const std::string& directory, Fingerprint& result, int depth) {
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (links followed)
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    entries.emplace_back(it->path().filename().string(), false);
  }
  for (const auto& [name, unused] : entries) {
    if (!name.empty() && name.front() == '.') continue;
    const std::string lower = to_lower(name);
    // File browsers write these by themselves; recording them would void the cache with no plug-in
    // changed.
    if (lower == "desktop.ini" || lower == "thumbs.db") continue;
    const std::string path = join(directory, name);
    auto t = mtime_of(path);
    if (!t) {
      // A dangling link is still recorded, so repairing or removing it changes the fingerprint.
      result[path] = 0.0;
      continue;
    }
    result[path] = *t;
    std::error_code kind_ec;
    if (depth > 1 && fs::is_directory(path, kind_ec) && !has_bundle_suffix(lower)) {
      add_entry_mtimes(path, result, depth - 1);
    }
  }
}

Fingerprint scan_dir_mtimes(const ScannerSettings& s) {
  Fingerprint fp;
  for (const auto& folder : all_search_dirs(s)) {
    auto t = mtime_of(folder);
    if (!t) {
      // A missing search folder is kept as 0, so creating it later makes the cache stale.
      fp[folder] = 0.0;
      continue;
    }
    fp[folder] = *t;
    add_entry_mtimes(folder, fp, 2);
  }
  return fp;
}

std::optional<PluginList> load_cache(const ScannerSettings& s) {
  try {
    Json data = parse_json(read_file(s.cache_file));
    if (!data.is_object()) return std::nullopt;
    const Json* version = find_key(data, "version");
    if (version == nullptr || !version->is_number() || version->get<double>() != CACHE_VERSION) {
      return std::nullopt;
    }
    const Json* mtimes = find_key(data, "mtimes");
    if (mtimes == nullptr) return std::nullopt;
    auto stored = fingerprint_of(*mtimes);
    // The comparison is exact, in paths as in times: one entry added, removed or touched gives a
    // miss.
    if (!stored || *stored != scan_dir_mtimes(s)) return std::nullopt;
    const Json* plugins = find_key(data, "plugins");
    if (plugins == nullptr || !plugins->is_array()) return std::nullopt;
    return PluginList(plugins->begin(), plugins->end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_cache(const PluginList& plugins, const ScannerSettings& s) {
  try {
    Json data = Json::object();
    data["saved_at"] = now_seconds();
    data["version"] = CACHE_VERSION;
    data["mtimes"] = fingerprint_json(scan_dir_mtimes(s));
    data["plugins"] = Json(plugins);
    atomic_write(s.cache_file, to_json_text(data, JsonStyle::Protocol));
  } catch (const std::exception&) {
    // A cache that could not be written is a miss next time.
  }
}

void invalidate_cache(const ScannerSettings& s) {
  // With the error code, a cache file that does not exist or cannot be removed raises nothing.
  std::error_code ec;
  fs::remove(s.cache_file, ec);
}

}  // namespace qm::plugins
