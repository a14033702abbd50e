#pragma once
// Which worker hosts a plug-in. On Apple silicon a plug-in built only for
// x86_64 needs the x86_64 worker under translation; whether a binary is
// x86-only is asked of the system's file tool once and kept in the
// architecture cache file, checked against the binary's path and time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::plugins {

inline constexpr std::string_view ARCH_CACHE_FILE_NAME = "plugin_arch_cache.json";

// The machine facts the decision rests on; tests set them.
struct ArchPlatform {
  std::string system_name;                // "Linux", "Darwin"
  std::string machine;                    // "x86_64", "arm64"
  std::optional<std::string> x86_worker;  // the x86_64 worker executable
  // Output of the file tool for `binary`; nullopt when it failed or hung.
  std::function<std::optional<std::string>(const std::string& binary)> describe_binary;
};
ArchPlatform default_arch_platform();

// Runs "/usr/bin/file -b -- <binary>" from an argument vector, at most
// `timeout_s`; the output, or nullopt.
std::optional<std::string> describe_binary_with_file_tool(const std::string& binary, double timeout_s = 5.0);

// Start-up load of the cache (application-data file, else the legacy one);
// never fails.
void load_arch_disk_cache();
// Writes the cache; a failure is not reported.
void save_arch_disk_cache();

// Whether the plug-in's binary holds x86_64 code and no arm64 code.
bool plugin_binary_is_x86_only(const std::string& plugin_path, const ArchPlatform& platform);
// The launch command of the worker that hosts `plugin_path`, decided once
// per path until a forced rescan.
std::vector<std::string> plugin_launch_cmd_on(const std::string& plugin_path, const ArchPlatform& platform);

}  // namespace qm::plugins
