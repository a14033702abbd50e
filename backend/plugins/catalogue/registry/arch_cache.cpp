/*
 * Decides whether a plug-in's worker starts as this executable or as the x86_64 worker under
 * translation. plugin_launch_cmd_on looks in the per-path command cache first, and only on an
 * arm64 Mac with an x86 worker does it ask plugin_binary_is_x86_only, which trusts a disk-cached
 * answer while the binary's path and modification time match and otherwise runs the file tool.
 * Both caches live in the plug-in registry under its lock, which is released while the tool runs.
 * Loading replaces the whole disk cache in memory, so it belongs before the first lookup.
 */
#include "plugins/catalogue/registry/arch_cache.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "app/app_state.hpp"
#include "app/storage/allowed_roots.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/value.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// A file tool that prints more than this is not describing one binary.
constexpr std::size_t FILE_TOOL_OUTPUT_LIMIT = 64 * 1024;

// Unreadable, malformed and non-object files all give nullopt, which lets the loader move on to
// the legacy file.
std::optional<Json> read_object(const std::string& path) {
  try {
    Json value = parse_json(read_file(path));
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// An empty suffix accepts every name that does not start with a dot. A missing directory gives an
// empty list, so callers can probe paths that may not exist.
std::vector<std::string> visible_entries(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!suffix.empty() &&
        (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)) {
      continue;
    }
    out.push_back(entry.path().string());
  }
  return out;
}

// Tries the bundle's Contents/MacOS first, then dylibs directly inside the folder, then the path
// itself for a plug-in that is a single file. Directories among the candidates are skipped.
std::optional<std::string> plugin_binary(const std::string& plugin_path) {
  std::vector<std::string> candidates = visible_entries(fs::path(plugin_path) / "Contents" / "MacOS", "");
  for (auto& dylib : visible_entries(plugin_path, ".dylib")) candidates.push_back(std::move(dylib));
  candidates.push_back(plugin_path);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<double> mtime_seconds(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

std::optional<std::string> describe_binary_with_file_tool(const std::string& binary, double timeout_s) {
  // The callback shares ownership of the buffer and its lock, so both stay valid for as long as
  // the callback exists.
  auto output = std::make_shared<std::string>();
  auto output_lock = std::make_shared<std::mutex>();
  WorkerSpawn spec;
  // "-b" leaves the file name out of the output; otherwise a path containing "arm64" would sway
  // the architecture test. "--" keeps a path that begins with a dash from being read as an option.
  spec.argv = {"/usr/bin/file", "-b", "--", binary};
  spec.env = environment_map();
  spec.log_tag = "ARCH";
  spec.parse_json = false;
  spec.on_text = [output, output_lock](const std::string& line) {
    std::lock_guard lock(*output_lock);
    if (output->size() < FILE_TOOL_OUTPUT_LIMIT) *output += line + "\n";
  };
  spec.on_stderr = [](const std::string&) {};
  try {
    WorkerProcess proc(std::move(spec));
    proc.close_stdin();
    const auto done = proc.wait(std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000)));
    if (!done) {
      // A tool that overruns is stopped, and its partial output is discarded: half a description
      // could name only one of two architectures.
      proc.stop(std::chrono::milliseconds(200));
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::lock_guard lock(*output_lock);
  return *output;
}

ArchPlatform default_arch_platform() {
  ArchPlatform p;
  struct utsname names {};
  if (::uname(&names) == 0) {
    p.system_name = names.sysname;
    p.machine = names.machine;
  }
  p.x86_worker = runtime::x86_worker_binary();
  p.describe_binary = [](const std::string& binary) { return describe_binary_with_file_tool(binary); };
  return p;
}

void load_arch_disk_cache() {
  auto [current, legacy] = app::state_file(ARCH_CACHE_FILE_NAME);
  Json loaded = Json::object();
  if (auto value = read_object(current)) {
    loaded = std::move(*value);
  } else if (auto old = read_object(legacy)) {
    loaded = std::move(*old);
  }
  auto& reg = app::plugin_registry();
  std::lock_guard lock(reg.lock);
  reg.arch_disk_cache = std::move(loaded);
}

void save_arch_disk_cache() {
  try {
    write_plugin_state_json(
        app::state_file(ARCH_CACHE_FILE_NAME).first,
        [] {
          // Returns a copy made under the lock, so the text is written from a stable snapshot.
          auto& reg = app::plugin_registry();
          std::lock_guard lock(reg.lock);
          return reg.arch_disk_cache;
        },
        1);
  } catch (const std::exception&) {
    // The entry stays in memory and goes out with the next save.
  }
}

// Unknown counts as false, which leads to the native launch: no binary found, no tool, or no
// answer in time. Without a modification time the cache is neither read nor written, since a later
// change could not be noticed.
bool plugin_binary_is_x86_only(const std::string& plugin_path, const ArchPlatform& platform) {
  const auto binary = plugin_binary(plugin_path);
  if (!binary) return false;
  const auto mtime = mtime_seconds(*binary);
  auto& reg = app::plugin_registry();
  if (mtime) {
    std::lock_guard lock(reg.lock);
    const Json* entry = find_key(reg.arch_disk_cache, plugin_path);
    // An entry of another shape is a stale one: the binary is asked again.
    if (entry != nullptr && entry->is_object() && truthy(*entry)) {
      const Json* bin = find_key(*entry, "bin");
      const Json* when = find_key(*entry, "mtime");
      if (bin != nullptr && bin->is_string() && bin->get<std::string>() == *binary && when != nullptr &&
          when->is_number() && when->get<double>() == *mtime) {
        return truthy(find_key(*entry, "x86"));
      }
    }
  }
  if (!platform.describe_binary) return false;
  const auto described = platform.describe_binary(*binary);
  if (!described) return false;
  // A universal binary lists both architectures and gives false; only x86_64 without arm64 gives
  // true.
  const bool x86 = described->find("x86_64") != std::string::npos && described->find("arm64") == std::string::npos;
  if (mtime) {
    {
      std::lock_guard lock(reg.lock);
      if (!reg.arch_disk_cache.is_object()) reg.arch_disk_cache = Json::object();
      reg.arch_disk_cache[plugin_path] = Json{{"bin", *binary}, {"mtime", *mtime}, {"x86", x86}};
    }
    // Called after the lock is released, because the save takes the registry lock itself.
    save_arch_disk_cache();
  }
  return x86;
}

std::vector<std::string> plugin_launch_cmd_on(const std::string& plugin_path, const ArchPlatform& platform) {
  auto& reg = app::plugin_registry();
  {
    std::lock_guard lock(reg.lock);
    if (const Json* cached = find_key(reg.arch_cmd_cache, plugin_path); cached != nullptr && cached->is_array()) {
      return cached->get<std::vector<std::string>>();
    }
  }
  std::vector<std::string> cmd{current_executable().string()};
  std::error_code ec;
  // The conditions run from cheap to costly, so the file tool is started only when translation is
  // possible at all.
  if (platform.system_name == "Darwin" && platform.machine == "arm64" && platform.x86_worker &&
      fs::is_regular_file(*platform.x86_worker, ec) && plugin_binary_is_x86_only(plugin_path, platform)) {
    cmd = {"/usr/bin/arch", "-x86_64", *platform.x86_worker};
  }
  std::lock_guard lock(reg.lock);
  // Stored whichever form was chosen, including the native one after an inconclusive check, so
  // later launches of this path skip the work. Threads that race here each store their own result
  // and the last one stays.
  reg.arch_cmd_cache[plugin_path] = cmd;
  return cmd;
}

}  // namespace qm::plugins
