#include "app/storage/write_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/storage/allowed_roots.hpp"
#include "app/storage/documents.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/http_core.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::app {

namespace {

namespace fs = std::filesystem;

struct ClosedTree {
  const char* folder;
  bool closed_to_reading;  // holds system or key files nobody imports from
};

// The system trees. /lib* is matched by name prefix below.
constexpr ClosedTree kSystemTrees[] = {
    {"/proc", true}, {"/sys", true},  {"/dev", true},   {"/etc", true},  {"/boot", true}, {"/run", true},
    {"/usr", false}, {"/bin", false}, {"/sbin", false}, {"/opt", false}, {"/var", false}, {"/srv", false},
};

// Folders inside the closed trees that belong to the user: removable drives
// are mounted below /run/media (sample libraries live there), and /var/tmp
// is the system's other temporary folder.
constexpr const char* kOpenInsideClosed[] = {"/run/media", "/var/tmp"};

// Both the path as written and where its links lead, so that /bin matches
// whether or not it is a link to /usr/bin.
void add_both(std::vector<std::string>& out, const std::string& folder) {
  out.push_back(folder);
  if (std::string real = real_path(folder); real != folder) out.push_back(std::move(real));
}

bool within_any(const std::string& real, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (is_within(real, folder)) return true;
  }
  return false;
}

// The homes that count: the one the user's account names, and HOME when it
// lies inside that one (HOME alone is a variable anyone starting the
// backend sets; a home below a system tree or at a place nobody listed is
// not the user's for it).
std::vector<std::string> user_homes() {
  std::vector<std::string> out;
  const std::string account = account_home_folder();
  if (!account.empty() && account != "/") out.push_back(account);
  const std::string home = home_folder();
  if (!home.empty() && home != "/" && !account.empty() && is_within(home, account) && home != account)
    out.push_back(home);
  return out;
}

// HOME when the account names another home: let in only when the folder
// is the user's own (its owner is the user running the backend) and, being
// named by a variable alone, only outside the system trees (see
// place_refusal). "" when it is not so.
std::string owned_home() {
  const std::string home = home_folder();
  if (home.empty() || path_components(home).size() < 2) return {};
  struct stat info {};
  if (::stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return {};
  return home;
}

// The temporary folders, as named and where their links lead.
std::vector<std::string> temp_folders() {
  std::vector<std::string> temps;
  for (const std::string& temp : {std::string("/tmp"), std::string("/var/tmp"), system_temp_dir()}) {
    if (!temp.empty()) add_both(temps, temp);
  }
  return temps;
}

// The user's and the backend's own folders: they pass even when a system
// tree holds them (an account's home below /var, a program folder below
// /opt with its default folders).
// A folder fewer than two levels deep never counts, or it would open its
// tree; the account's home is the one exception (root's is /root).
std::vector<std::string> own_folders() {
  std::vector<std::string> out = user_homes();
  const auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    const std::string real = real_path(folder);
    if (path_components(real).size() >= 2) out.push_back(real);
  };
  add(documents_projects_root());
  // The user's documents folders, wherever they are kept.
  for (auto name : DOCUMENTS_SUBFOLDERS) add(documents_subfolder(name));
  // The program folder's own output folders, a project without an output
  // folder of its own among them.
  for (const char* name : {"output", "Samples", "Imports", "exports", "scratch", "Projects"})
    add(path_join(storage_base_dir(), name));
  return out;
}

std::string refusal_text(const std::string& real, const std::string& folder, PlaceUse use) {
  const std::string what = use == PlaceUse::Write ? "Refusing to write into " + real + ": "
                                                  : "Refusing to open " + real + " to the app: ";
  if (folder == "/") {
    return what + "the top of the file system holds the system's folders and is never used as a sample or output "
                  "folder.";
  }
  return what + "folders inside " + folder +
         " hold system or key files and are never used as sample or output folders.";
}

// The folders that are never written into as a whole, though what lies
// below some of them is: the top of the file system and the folders directly
// under it, the home folder and its parents, the temporary folders
// themselves, and the backend's own data folder with everything in it (the
// allowed roots, the autosaves, the private audio store).
std::optional<std::string> whole_folder_refusal(const std::string& real, const std::string& home) {
  const std::string what = "Refusing to write into " + real + ": ";
  if (real == "/") return refusal_text(real, "/", PlaceUse::Write);
  if (path_components(real).size() < 2) {
    return what + "a folder directly at the top of the file system is never used as an output folder; choose one "
                  "inside it.";
  }
  if (!home.empty() && is_same_or_ancestor(real, home)) {
    return what + "the home folder and the folders that hold it are never used as output folders as a whole; "
                  "choose a folder inside the home folder.";
  }
  const std::vector<std::string> temps = temp_folders();
  if (std::find(temps.begin(), temps.end(), real) != temps.end()) {
    return what + "a temporary folder is shared by every program and is never used as an output folder as a "
                  "whole; choose a folder inside it.";
  }
  if (const std::string data = runtime::app_data_root(); !data.empty()) {
    std::vector<std::string> folders;
    add_both(folders, data);
    // Without a documents folder the user's project and sample folders are
    // kept inside the data folder; those are the user's, the rest is not.
    std::vector<std::string> documents;
    for (auto name : DOCUMENTS_SUBFOLDERS) add_both(documents, documents_subfolder(name));
    if (within_any(real, folders) && !within_any(real, documents)) {
      return what + "the app's own data folder (" + data +
             ") holds its settings, allowed folders and autosaves and is never used as an output folder.";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> place_refusal(std::string_view path, PlaceUse use) {
  try {
    // A NUL would cut the name where the kernel reads it: the folder made
    // would not be the folder checked.
    if (path.find('\0') != std::string_view::npos) return std::string("Refusing a place whose name holds a NUL byte.");
    const std::string real = real_path(abs_path(path));
    if (real.empty()) return std::string("Refusing a place that cannot be checked.");
    const bool write = use == PlaceUse::Write;
    // The key folders of every home the user may be known by: HOME's and
    // the account's.
    std::vector<std::string> homes = user_homes();
    if (const std::string home = home_folder(); !home.empty() && home != "/") homes.push_back(home);
    for (const std::string& home : homes) {
      for (const char* keys : {".ssh", ".gnupg", ".config"}) {
        // The settings folder holds other programs' keys and tokens; it is
        // written into only by the backend itself, never for a request.
        if (!write && std::string_view(keys) == ".config") continue;
        std::vector<std::string> folders;
        add_both(folders, path_join(home, keys));
        for (const auto& folder : folders) {
          if (is_within(real, folder)) return refusal_text(real, folder, use);
        }
      }
    }
    if (write) {
      if (homes.empty()) homes.push_back({});
      for (const std::string& home : homes) {
        if (auto refusal = whole_folder_refusal(real, home)) return refusal;
      }
    }
    std::vector<std::string> open;
    for (const char* folder : kOpenInsideClosed) add_both(open, folder);
    const bool opened = within_any(real, open);
    if (write && within_any(real, own_folders())) return std::nullopt;
    if (!opened) {
      // No allowed root overrides this: a root may lie in a system tree to
      // be read from (the system's sound banks), never to be written into.
      for (const ClosedTree& tree : kSystemTrees) {
        if (!write && !tree.closed_to_reading) continue;
        std::vector<std::string> folders;
        add_both(folders, tree.folder);
        for (const auto& folder : folders) {
          if (is_within(real, folder)) return refusal_text(real, folder, use);
        }
      }
      if (write) {
        // /lib, /lib32, /lib64, /libx32 and whatever else a system puts there.
        const std::vector<std::string> parts = path_components(real);
        if (!parts.empty() && parts.front().rfind("lib", 0) == 0) return refusal_text(real, "/" + parts.front(), use);
      }
    }
    if (!write) return std::nullopt;
    // Writing is let in only where the user's own places are; a place
    // nobody listed (another user's home, a mount point, a top-level folder
    // of its own) is refused.
    if (within_any(real, temp_folders()) || inside_chosen_root(real)) return std::nullopt;
    if (const std::string home = owned_home(); !home.empty() && is_within(real, home)) return std::nullopt;
    std::string listed;
    for (const std::string& home : user_homes()) listed += (listed.empty() ? "" : ", ") + home;
    return "Refusing to write into " + real +
           ": output is written only inside the user's own folders (the home folder" +
           (listed.empty() ? std::string() : " " + listed) +
           ", the temporary folder or a folder chosen in the app's folder picker); choose an output folder there.";
  } catch (...) {
    return std::string("Refusing a place that cannot be checked.");
  }
}

std::string gated_write_path(std::string_view path, std::string_view base) {
  const std::string text = strip(path);
  if (text.empty()) return text;
  refuse_nul_in_path(text);
  std::string place = expand_user(text);
  // Without a base of its own a relative path would be taken inside the
  // backend's working folder, which is no place for a request's output.
  if (place.front() != '/' && base.empty()) refuse_relative_output_folder(place);
  if (place.front() != '/') {
    std::error_code ec;
    const std::string from = base.empty() ? fs::current_path(ec).string() : abs_path(base);
    const std::string joined = posix_normpath(path_join(from, place));
    if (!is_within(joined, posix_normpath(from))) {
      throw http::HttpError(403, "Refusing to write to " + text + ": a relative path is taken inside " + from +
                                     " and may not lead out of it.");
    }
    place = joined;
  }
  if (auto refusal = place_refusal(place, PlaceUse::Write)) throw http::HttpError(403, *refusal);
  return place;
}

std::string gated_folder_beside(std::string_view file) {
  const std::string text = strip(file);
  const std::size_t slash = text.rfind('/');
  // A bare name lies in the working folder, which is refused as any
  // relative output place is.
  if (slash == std::string::npos) return gated_write_path(text);
  return gated_write_path(slash == 0 ? std::string("/") : text.substr(0, slash));
}

void require_writable_folder(std::string_view folder) { (void)gated_write_path(folder); }

int open_for_writing(const std::string& path, int flags, mode_t mode) {
  const std::string parent = parent_folder(abs_path(path));
  const std::string folder = parent.empty() ? std::string("/") : parent;
  std::optional<std::string> refusal = place_refusal(folder, PlaceUse::Write);
  if (refusal) {
    // The backend's own stores lie in its data folder, which no request may
    // name as an output folder but the backend itself writes into.
    const std::string data = runtime::app_data_root();
    std::vector<std::string> own;
    if (!data.empty()) add_both(own, data);
    if (within_any(real_path(folder), own)) refusal.reset();
  }
  if (refusal) {
    log_line("WRITE GATE", "not opened " + path + ": " + *refusal, LogStream::Err);
    errno = EACCES;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

int open_own_file(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }

void refuse_folder_under_file(const fs::path& folder) {
  fs::path part;
  for (const fs::path& piece : fs::absolute(folder).lexically_normal()) {
    part /= piece;
    std::error_code ec;
    const fs::file_status status = fs::status(part, ec);
    if (ec || !fs::exists(status)) return;  // the rest is made
    if (!fs::is_directory(status))
      throw http::HttpError(400, "The output folder cannot be made: " + quoted(part.string()) + " is a file.");
  }
}

void refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return;
  throw http::HttpError(400, "Refusing a path that holds a NUL byte: no file or folder name can hold one.");
}

void refuse_relative_output_folder(std::string_view folder) {
  const std::string text = strip(folder);
  refuse_nul_in_path(text);
  if (text.empty() || text.front() == '/') return;
  throw http::HttpError(400, "Refusing to write to " + text +
                                 ": an output folder is named by its full path; a relative one would be made "
                                 "inside the backend's working folder.");
}

}  // namespace qm::app
