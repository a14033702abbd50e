#pragma once
// Which folders the plug-in scan searches, and everything else the scanner
// fixes once per process: the platform, the built-in folder lists, the files
// it keeps in the application-data folder and the engine program it probes
// with. Tests build their own ScannerSettings; the backend uses
// scanner_settings().
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_config.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

// The platform the backend runs on, as the scanner's rules name it.
inline constexpr std::string_view PLATFORM = "linux";
inline constexpr std::string_view PATHS_FILE_NAME = "plugin_search_paths.json";
inline constexpr std::string_view CACHE_FILE_NAME = "plugin_scan_cache.json";

struct ScannerSettings {
  std::string platform{PLATFORM};
  std::vector<std::string> search_dirs_vst3;
  std::vector<std::string> search_dirs_vst2;
  std::vector<std::string> search_dirs_au;
  fs::path paths_config_file;    // the user's list, in the application-data folder
  fs::path paths_defaults_file;  // an optional list shipped beside the program
  fs::path cache_file;
  fs::path app_data_dir;
  // The engine program for factory probes and shell listings; it need not exist.
  std::string engine;
  // The environment of those one-shot children (no bearer token).
  std::map<std::string, std::string> child_env;
  // Processors the system reports (0: unknown).
  unsigned processors = 0;
  double probe_timeout_s = 10.0;
  double listing_timeout_s = 60.0;
};

// Built-in folders of a platform ("~" expanded against `home`).
std::vector<std::string> builtin_search_dirs(std::string_view platform, std::string_view kind, const std::string& home);
// Settings of this process from `env`: creates the application-data folder
// (a failure is ignored).
ScannerSettings make_scanner_settings(const runtime::OptEnv& env = std::nullopt);
// The settings of this process, made on first use.
const ScannerSettings& scanner_settings();

// The kinds searched in a configured folder.
std::vector<std::string> all_kinds(std::string_view platform);

// The user's list (or the shipped default list): the expanded elements that
// name existing folders; nullopt when no source gives one.
std::optional<std::vector<std::string>> configured_search_paths(const ScannerSettings& s = scanner_settings());
// Every folder the user's list (or the shipped default list) names,
// expanded, whether or not it exists now: a plug-in path inside one that was
// moved away is missing from a searched folder, not outside them. Empty when
// no source lists any; a source that cannot be read lists none.
std::vector<std::string> listed_search_paths(const ScannerSettings& s = scanner_settings());
// A folder of the stored list, as stored, and whether it is a folder now.
struct StoredSearchFolder {
  std::string path;
  bool exists = false;
};
// The list as stored in the first source that holds one (the user's file,
// then the shipped one), absent folders included, else the built-in folders:
// what a caller reads to change the list and send it back whole, so a folder
// on a drive that is not mounted now is kept.
std::vector<StoredSearchFolder> stored_search_paths(const ScannerSettings& s = scanner_settings());
// VST3, then VST2 folders, then (macOS only) the Audio Unit folders.
std::vector<std::string> default_search_dirs(const ScannerSettings& s = scanner_settings());
// The configured list when there is one, else the built-in folders.
std::vector<std::string> get_custom_search_paths(const ScannerSettings& s = scanner_settings());
// The folders whose times fingerprint the scan cache.
inline std::vector<std::string> all_search_dirs(const ScannerSettings& s = scanner_settings()) {
  return get_custom_search_paths(s);
}
// Stores `paths` as given (no expansion, no check) atomically, readable by
// the owner only. Throws OSError; the previous list stays then.
void save_custom_search_paths(const std::vector<std::string>& paths, const ScannerSettings& s = scanner_settings());

// Why `path` may not be a plug-in search folder, or nullopt: the list bounds
// where plug-ins are loaded from, so a relative path, "/", the
// application-data folder, a folder inside it or one around it is refused.
std::optional<std::string> search_path_refusal(const std::string& path, const ScannerSettings& s = scanner_settings());

}  // namespace qm::plugins
