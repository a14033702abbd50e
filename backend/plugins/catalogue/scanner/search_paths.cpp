#include "plugins/catalogue/scanner/search_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/storage/storage_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"

namespace qm::plugins {

namespace {

std::string env_home(const runtime::OptEnv& env) {
  if (env) {
    auto it = env->find("HOME");
    if (it != env->end() && !it->second.empty()) return it->second;
  }
  return app::home_folder();
}

// "~" alone or "~/..." against `home`; other texts unchanged.
std::string expand_home(std::string_view path, const std::string& home) {
  if (path == "~") return home;
  if (path.substr(0, 2) == "~/") return home + std::string(path.substr(1));
  return std::string(path);
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// One source's list as it is stored; nullopt when it holds none. Throws for
// a source that cannot be read or holds an element that is not text.
std::optional<std::vector<std::string>> read_stored_source(const fs::path& file) {
  Json value = parse_json(read_file(file));
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<std::string> stored;
  for (const auto& element : value) {
    if (!element.is_string()) throw TypeError("a search folder must be text, not " + value_repr(element));
    stored.push_back(element.get<std::string>());
  }
  return stored;
}

// One source of the configured list: its expanded elements that name
// existing folders, nullopt when none does.
std::optional<std::vector<std::string>> read_paths_source(const fs::path& file) {
  auto stored = read_stored_source(file);
  if (!stored) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& p : *stored) {
    std::string expanded = app::expand_user(p);
    if (is_folder(expanded)) kept.push_back(std::move(expanded));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The first source (the user's file, then the shipped one) whose `read`
// gives a list; one that cannot be read is logged and passed over.
template <typename Read>
std::optional<std::vector<std::string>> first_source(const ScannerSettings& s, Read read) {
  for (const fs::path& source : {s.paths_config_file, s.paths_defaults_file}) {
    std::error_code ec;
    if (source.empty() || !fs::exists(fs::symlink_status(source, ec))) continue;
    try {
      if (auto paths = read(source)) return paths;
    } catch (const std::exception& e) {
      log_raw("Error loading custom search paths from " + source.string() + ": " + e.what());
    }
  }
  return std::nullopt;
}

bool inside_or_equal(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

std::vector<std::string> builtin_search_dirs(std::string_view platform, std::string_view kind,
                                             const std::string& home) {
  auto pair = [&](const char* system, const char* user) {
    return std::vector<std::string>{system, expand_home(user, home)};
  };
  if (platform == "darwin") {
    if (kind == "vst3") return pair("/Library/Audio/Plug-Ins/VST3", "~/Library/Audio/Plug-Ins/VST3");
    if (kind == "vst2") return pair("/Library/Audio/Plug-Ins/VST", "~/Library/Audio/Plug-Ins/VST");
    return pair("/Library/Audio/Plug-Ins/Components", "~/Library/Audio/Plug-Ins/Components");
  }
  if (platform == "win32") {
    if (kind == "vst3") return {"C:\\Program Files\\Common Files\\VST3"};
    if (kind == "vst2") return {"C:\\Program Files\\VSTPlugins", "C:\\Program Files\\Steinberg\\VSTPlugins"};
    return {};
  }
  if (kind == "vst3") return {"/usr/lib/vst3", "/usr/local/lib/vst3", expand_home("~/.vst3", home)};
  if (kind == "vst2") return {"/usr/lib/vst", "/usr/local/lib/vst", expand_home("~/.vst", home)};
  return {};
}

ScannerSettings make_scanner_settings(const runtime::OptEnv& env) {
  ScannerSettings s;
  const std::string home = env_home(env);
  s.search_dirs_vst3 = builtin_search_dirs(s.platform, "vst3", home);
  s.search_dirs_vst2 = builtin_search_dirs(s.platform, "vst2", home);
  s.search_dirs_au = builtin_search_dirs(s.platform, "au", home);
  s.app_data_dir = runtime::app_data_root(env);
  std::error_code ec;
  fs::create_directories(s.app_data_dir, ec);  // reads then find no file; saves report the error
  s.paths_config_file = s.app_data_dir / PATHS_FILE_NAME;
  s.paths_defaults_file = fs::path(app::storage_base_dir()) / PATHS_FILE_NAME;
  s.cache_file = s.app_data_dir / CACHE_FILE_NAME;
  s.engine = runtime::native_fx_binary(env);
  s.child_env = runtime::worker_env(env);
  s.processors = std::thread::hardware_concurrency();
  return s;
}

const ScannerSettings& scanner_settings() {
  static const ScannerSettings settings = make_scanner_settings();
  return settings;
}

std::vector<std::string> all_kinds(std::string_view platform) {
  if (platform == "darwin") return {"vst3", "vst2", "au"};
  return {"vst3", "vst2"};
}

std::optional<std::vector<std::string>> configured_search_paths(const ScannerSettings& s) {
  return first_source(s, read_paths_source);
}

std::vector<StoredSearchFolder> stored_search_paths(const ScannerSettings& s) {
  std::vector<std::string> paths;
  if (auto stored = first_source(s, read_stored_source)) {
    paths = std::move(*stored);
  } else {
    paths = default_search_dirs(s);
  }
  std::vector<StoredSearchFolder> folders;
  for (auto& p : paths) {
    const bool exists = is_folder(app::expand_user(p));
    folders.push_back({std::move(p), exists});
  }
  return folders;
}

std::vector<std::string> listed_search_paths(const ScannerSettings& s) {
  std::optional<std::vector<std::string>> listed = first_source(s, read_stored_source);
  if (!listed) return {};
  for (std::string& p : *listed) p = app::expand_user(p);
  return *listed;
}

std::vector<std::string> default_search_dirs(const ScannerSettings& s) {
  std::vector<std::string> dirs = s.search_dirs_vst3;
  dirs.insert(dirs.end(), s.search_dirs_vst2.begin(), s.search_dirs_vst2.end());
  if (s.platform == "darwin") dirs.insert(dirs.end(), s.search_dirs_au.begin(), s.search_dirs_au.end());
  return dirs;
}

std::vector<std::string> get_custom_search_paths(const ScannerSettings& s) {
  if (auto configured = configured_search_paths(s)) return *configured;
  return default_search_dirs(s);
}

void save_custom_search_paths(const std::vector<std::string>& paths, const ScannerSettings& s) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  const std::string text = to_json_text(list, JsonStyle::File);
  atomic_write(s.paths_config_file, text, static_cast<mode_t>(0600));
}

namespace {

// What `real` is when it is a system tree a scan would crawl whole (its
// libraries, programs, settings or the kernel's files) rather than a folder
// of plug-ins: those trees themselves, the system's library folders and
// anything below the trees that hold no files at all.
std::optional<std::string> system_tree_of(const std::string& real) {
  for (const char* tree : {"/proc", "/sys", "/dev", "/etc", "/boot", "/run"}) {
    if (inside_or_equal(real, tree)) return std::string("inside ") + tree;
  }
  for (const char* tree : {"/usr",           "/usr/lib",   "/usr/lib32", "/usr/lib64", "/usr/libx32",  "/usr/local",
                           "/usr/local/lib", "/usr/share", "/usr/bin",   "/usr/sbin",  "/usr/include", "/lib",
                           "/lib32",         "/lib64",     "/libx32",    "/bin",       "/sbin",        "/var",
                           "/var/lib",       "/opt",       "/srv",       "/home"}) {
    if (real == tree) return std::string("a system tree");
  }
  // The multiarch library folders (/usr/lib/x86_64-linux-gnu): every
  // library of the system, none of them a plug-in.
  const std::vector<std::string> parts = path_components(real);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find("-linux-gnu") != std::string::npos && i >= 1 && parts[i - 1].rfind("lib", 0) == 0)
      return std::string("a folder of the system's libraries");
  }
  return std::nullopt;
}

// Whether a user other than this one (or root) can write the folder `st`
// describes: its owner is another, or its group (other than ours) or everyone
// may write it.
std::optional<std::string> foreign_writer(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & S_IWOTH) != 0) return std::string("is writable by every user");
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid())
    return "is writable by the group " + std::to_string(st.st_gid);
  return std::nullopt;
}

// Why another user could change what a scan of `real` (a resolved path)
// loads, or nullopt: the folder, or where it does not exist yet its nearest
// existing parent (where another could make it), must be writable by this
// user and root only; each folder above must be too, or be sticky (as /tmp
// is), where another can neither rename nor remove what is ours.
std::optional<std::string> writable_by_another(const std::string& real) {
  // "/" and each existing folder below it on the way to `real`.
  std::vector<std::pair<std::string, struct stat>> chain;
  auto add = [&chain](const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    chain.emplace_back(folder, st);
    return true;
  };
  std::string at = "/";
  bool whole = add(at);
  for (const std::string& part : path_components(real)) {
    if (!whole) break;
    at = at == "/" ? at + part : at + "/" + part;
    whole = add(at);
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto& [folder, st] = chain[i];
    const bool last = i + 1 == chain.size();
    auto writer = foreign_writer(st);
    if (!writer) continue;
    if (!last && (st.st_mode & S_ISVTX) != 0 && (st.st_uid == ::geteuid() || st.st_uid == 0)) continue;
    return folder + " " + *writer;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> search_path_refusal(const std::string& path, const ScannerSettings& s) {
  const std::string refusal =
      "Plug-in folders must be absolute and may not be '/', the data folder or a folder around it: " + path;
  const std::string expanded = app::expand_user(path);
  if (expanded.empty() || expanded.front() != '/') return refusal;
  const std::string real = real_path(expanded);
  if (real == "/") return refusal;
  const std::string data = real_path(s.app_data_dir.string());
  if (inside_or_equal(real, data) || inside_or_equal(data, real)) return refusal;
  if (auto tree = system_tree_of(real)) {
    return "Plug-in folders are the folders that hold plug-ins, not a system tree: " + path + " is " + *tree +
           "; choose the plug-in folder itself, such as /usr/lib/vst3 or ~/.vst3.";
  }
  if (auto writer = writable_by_another(real)) {
    return "Plug-in folders hold code the backend loads, so no other user may write them: " + path + ": " + *writer +
           ".";
  }
  return std::nullopt;
}

}  // namespace qm::plugins
