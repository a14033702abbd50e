#include "app/storage/workspace.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "app/storage/allowed_roots.hpp"
#include "app/storage/documents.hpp"
#include "app/storage/file_names.hpp"
#include "runtime/runtime_config.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/write_gate.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/staged_set.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_bundle.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TAG = "PROJECT FILES";

bool is_forbidden_name_char(char c) {
  switch (c) {
    case '\\':
    case '/':
    case '*':
    case '?':
    case ':':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return false;
  }
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string make_unique_folder(const std::string& parent, const std::string& prefix) {
  std::string pattern = path_join(parent, prefix + "XXXXXX");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw_os_error(errno, pattern);  // mkdtemp makes it 0700
  return std::string(buf.data());
}

// The "cache" folders this process made for build folders: one is removed
// again when its last build folder goes, so an export into a user's folder
// leaves there only what it wrote. A "cache" folder that was there first
// stays. The lock also keeps a removal from taking the folder another export
// is making its build folder in.
std::mutex g_made_cache_mutex;
std::set<std::string>& made_cache_folders() {
  static std::set<std::string> folders;
  return folders;
}

void remove_made_cache_folder_when_empty(const std::string& cache) {
  std::lock_guard lock(g_made_cache_mutex);
  auto& made = made_cache_folders();
  const auto it = made.find(cache);
  if (it == made.end()) return;
  std::error_code ec;
  if (fs::is_empty(cache, ec) && !ec && fs::remove(cache, ec)) made.erase(it);
}

// A build folder an export of this process made: its name carries this
// process's stamp, which tells it apart from a folder of another program or
// of another run of this one.
bool made_by_this_process(const std::string& real) {
  const std::string name = last_component(real);
  const std::string tag = "_" + process_stamp_tag(current_process_stamp()) + "_";
  for (std::string_view prefix : {TEMP_EXPORT_PREFIX, CACHE_EXPORT_PREFIX}) {
    if (name.rfind(prefix, 0) == 0 && name.find(tag, prefix.size()) != std::string::npos) return true;
  }
  return false;
}

// The guarded removal shared by both entry points; `real` is resolved.
bool guarded_remove(const std::string& real, bool require_registered) {
  std::vector<std::string> protected_dirs{"/", real_path(storage_base_dir())};
  // The backend's own files live beside the running program.
  if (std::string exe = real_path("/proc/self/exe"); exe != "/proc/self/exe")
    protected_dirs.push_back(parent_folder(exe));
  if (std::string home = home_folder(); !home.empty()) protected_dirs.push_back(home);
  if (std::find(protected_dirs.begin(), protected_dirs.end(), real) != protected_dirs.end()) {
    log_line(TAG, "cleanup REFUSED (protected dir): " + real);
    return false;
  }
  bool in_cache = last_component(parent_folder(real)) == "cache";
  std::string temp_root = system_temp_dir();
  bool in_tmp = real != temp_root && is_within(real, temp_root);
  if (!in_cache && !in_tmp) {
    log_line(TAG, "cleanup REFUSED (not a temp/cache dir): " + real);
    return false;
  }
  if (require_registered && !made_by_this_process(real)) {
    log_line(TAG, "cleanup REFUSED (not made by an export of this run): " + real);
    return false;
  }
  std::error_code ec;
  fs::remove_all(real, ec);  // does not follow links inside the tree
  if (in_cache) remove_made_cache_folder_when_empty(parent_folder(real));
  return true;
}

}  // namespace

bool in_private_audio_store(std::string_view path) {
  std::string real = real_path(path);
  return is_within(real, real_path(runtime::materialized_audio_root()));
}

std::string project_folder_name(std::optional<std::string_view> project_name) {
  std::string trimmed = strip(project_name ? *project_name : std::string_view());
  std::string replaced;
  bool in_run = false;
  for (char c : trimmed) {
    if (is_forbidden_name_char(c)) {
      if (!in_run) replaced.push_back('_');
      in_run = true;
    } else {
      replaced.push_back(c);
      in_run = false;
    }
  }
  std::size_t first = replaced.find_first_not_of(" ._");
  std::string name;
  if (first != std::string::npos) name = replaced.substr(first, replaced.find_last_not_of(" ._") - first + 1);
  name = cut_name_text(name);
  return name.empty() ? std::string(DEFAULT_PROJECT_FOLDER_NAME) : name;
}

std::string get_project_workspace_path(std::optional<std::string_view> output_dir,
                                       std::optional<std::string_view> project_name) {
  std::string workspace = unregistered_project_workspace_path(output_dir, project_name);
  register_allowed_root(workspace);
  return workspace;
}

std::string streamed_run_workspace_path(const Json& payload, bool write_root_now) {
  const auto text_of = [&payload](std::string_view key) -> std::optional<std::string_view> {
    const Json* v = find_key(payload, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  };
  std::string workspace = unregistered_project_workspace_path(text_of("output_dir"), text_of("project_name"));
  register_allowed_root(workspace, write_root_now);
  refuse_folder_under_file(workspace);
  return workspace;
}

std::string unregistered_project_workspace_path(std::optional<std::string_view> output_dir,
                                                std::optional<std::string_view> project_name) {
  const std::string name = project_folder_name(project_name);
  const std::string raw = strip(output_dir ? *output_dir : std::string_view());
  // "~" is the home folder here; any other relative name would put the
  // workspace in the backend's working folder.
  if (!raw.empty()) refuse_relative_output_folder(expand_user(raw));
  // The private audio store is refused by the gate; a request naming it is
  // given the default workspace below instead.
  const std::string base = raw.empty()                   ? std::string()
                           : in_private_audio_store(raw) ? real_path(raw)
                                                         : real_path(gated_write_path(raw));
  const std::string base_dir = storage_base_dir();

  bool legacy = base.empty();
  if (!legacy) {
    for (const char* sub : {"", "output", "exports", "Samples", "Projects"}) {
      std::string shared = real_path(*sub ? path_join(base_dir, sub) : base_dir);
      if (base == shared) {
        legacy = true;
        break;
      }
    }
  }
  std::string workspace;
  if (legacy) {
    // Never beside the program: that is a build tree or an installed
    // program's folder. The documents root holds every export's folder.
    workspace = path_join(default_projects_root(), name);
    if (!raw.empty()) log_line(TAG, "legacy shared folder remapped: " + raw + " -> " + workspace);
  } else if (in_private_audio_store(base)) {
    workspace = path_join(default_projects_root(), name);
    log_line(TAG, "private app storage remapped: " + raw + " -> " + workspace);
  } else {
    workspace = base;
  }
  require_registrable_root(workspace);
  log_line(TAG, "projectWorkspace=" + workspace);
  return workspace;
}

std::string user_output_dir(std::optional<std::string_view> output_dir, std::optional<std::string_view> project_name) {
  if (output_dir && !output_dir->empty() && in_private_audio_store(*output_dir)) {
    return get_project_workspace_path(output_dir, project_name);
  }
  if (output_dir) {
    // The folder is used as named: a relative one (or "~") would be made in
    // the backend's working folder.
    refuse_relative_output_folder(*output_dir);
    require_writable_folder(*output_dir);
  }
  return output_dir ? std::string(*output_dir) : std::string();
}

std::string get_project_samples_dir(std::string_view workspace) {
  std::string path = path_join(workspace, "Samples");
  log_line(TAG, "samplesDir=" + path);
  return path;
}

std::string get_project_processed_dir(std::string_view workspace) {
  std::string path = path_join(workspace, "processed");
  log_line(TAG, "processedDir=" + path);
  return path;
}

std::string get_project_exports_dir(std::string_view workspace, std::string_view export_type) {
  std::string path = path_join(workspace, "exports");
  if (!export_type.empty()) path = path_join(path, export_type);
  log_line(TAG, "exportsDir=" + path);
  return path;
}

std::size_t sweep_stale_export_build_folders(const std::string& parent, std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<stamp date>_<stamp time>_<pid>-<start ticks>_XXXXXX": the owner is
    // the one part of the name in the stamp form.
    std::optional<ProcessStamp> owner;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    while (!rest.empty() && !owner) {
      const std::size_t cut = rest.find('_');
      owner = parse_process_stamp_tag(rest.substr(0, cut), false);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    // A folder of an older build names no owner: it cannot be told from a
    // live one's, so it stays.
    if (!owner || process_stamp_alive(*owner)) continue;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (!remove_ec) ++removed;
  }
  return removed;
}

void sweep_export_build_debris(const std::vector<std::string>& roots) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  sweep_stale_export_build_folders(ec ? std::string("/tmp") : temp.string(), TEMP_EXPORT_PREFIX);
  for (const std::string& root : roots) {
    // A cache folder that held nothing but killed exports' build folders
    // was made by an export: it goes with them, as the next export into
    // the place would remove it.
    const std::string cache = path_join(root, "cache");
    if (sweep_stale_export_build_folders(cache, CACHE_EXPORT_PREFIX) > 0) {
      std::error_code ec;
      if (fs::is_empty(cache, ec) && !ec) fs::remove(cache, ec);
    }
    // Sample sets staged by exports killed in an earlier run (roots are
    // where exports were made into).
    sweep_staged_sets(root);
    // And the SFZ drum kit's staging and backup folders: its next export
    // into the same folder would settle them, but a user may never make one.
    formats::sfz::sweep_abandoned_export_folders(root);
    // Files half-written by a killed run, however young: their writer's
    // lock went with it (a live writer holds it from the file's creation).
    remove_abandoned_files(root, [](std::string_view name) { return is_atomic_temporary_name(name); });
  }
}

namespace {

std::function<void(const std::string&)>& made_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::string make_build_folder(std::optional<std::string_view> workspace) {
  // The owner's stamp in the name lets a later export (or the next start)
  // tell the folder of a killed export from one still in use.
  const std::string stamp = local_stamp() + "_" + process_stamp_tag(current_process_stamp());
  std::string folder;
  if (workspace && !workspace->empty() && is_directory_follow(*workspace)) {
    std::string parent = path_join(*workspace, "cache");
    std::lock_guard lock(g_made_cache_mutex);
    std::error_code ec;
    const bool made = fs::create_directories(parent, ec);
    if (ec) throw_os_error(ec.value(), parent);
    // Made now, or holding nothing but build folders of killed exports: ours.
    const std::size_t swept = sweep_stale_export_build_folders(parent, CACHE_EXPORT_PREFIX);
    if (made || (swept > 0 && fs::is_empty(parent, ec) && !ec)) made_cache_folders().insert(real_path(parent));
    folder = make_unique_folder(parent, std::string(CACHE_EXPORT_PREFIX) + stamp + "_");
  } else {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    const std::string base = ec ? std::string("/tmp") : temp.string();
    sweep_stale_export_build_folders(base, TEMP_EXPORT_PREFIX);
    folder = make_unique_folder(base, std::string(TEMP_EXPORT_PREFIX) + stamp + "_");
  }
  if (made_hook()) made_hook()(folder);
  return folder;
}

}  // namespace

ExportBuildFolder::ExportBuildFolder(std::optional<std::string_view> workspace) : path_(make_build_folder(workspace)) {}

ExportBuildFolder::~ExportBuildFolder() { remove(); }

bool ExportBuildFolder::remove() noexcept {
  if (!held_) return false;
  held_ = false;
  return remove_owned_build_folder(path_);
}

void set_build_folder_made_hook_for_testing(std::function<void(const std::string& path)> hook) {
  made_hook() = std::move(hook);
}

bool remove_owned_build_folder(std::string_view path) {
  try {
    if (path.empty()) return false;
    std::string real = real_path(path);
    if (!is_directory_follow(real)) return false;
    return guarded_remove(real, false);
  } catch (...) {
    return false;
  }
}

bool safe_cleanup_temp_dir(std::optional<std::string_view> path) {
  try {
    if (!path || path->empty()) return false;
    std::string real = real_path(*path);
    if (!is_directory_follow(real)) return false;
    return guarded_remove(real, true);
  } catch (...) {
    return false;
  }
}

}  // namespace qm::app
