#include "app/storage/write_gate.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app/storage/documents.hpp"
#include "app/storage/storage_paths.hpp"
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

// The user's and the backend's own folders: they pass even when a system
// tree holds them (a home below /var, an application-data root below /opt,
// a program folder below /opt with its shared projects folder).
// A folder fewer than two levels deep never counts, or it would open its tree.
std::vector<std::string> own_folders() {
  std::vector<std::string> out;
  const auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    const std::string real = real_path(folder);
    if (path_components(real).size() >= 2) out.push_back(real);
  };
  add(home_folder());
  add(system_temp_dir());
  add(runtime::app_data_root());
  add(documents_projects_root());
  // Where a project without an output folder of its own is kept.
  add(path_join(storage_base_dir(), "Projects"));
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

}  // namespace

std::optional<std::string> place_refusal(std::string_view path, PlaceUse use) {
  try {
    const std::string real = real_path(abs_path(path));
    if (real.empty()) return std::string("Refusing a place that cannot be checked.");
    if (const std::string home = home_folder(); !home.empty()) {
      for (const char* keys : {".ssh", ".gnupg"}) {
        std::vector<std::string> folders;
        add_both(folders, path_join(home, keys));
        for (const auto& folder : folders) {
          if (is_within(real, folder)) return refusal_text(real, folder, use);
        }
      }
    }
    if (use == PlaceUse::Write && real == "/") return refusal_text(real, "/", use);
    std::vector<std::string> open;
    for (const char* folder : kOpenInsideClosed) add_both(open, folder);
    if (within_any(real, open)) return std::nullopt;
    if (use == PlaceUse::Write && within_any(real, own_folders())) return std::nullopt;
    for (const ClosedTree& tree : kSystemTrees) {
      if (use == PlaceUse::Read && !tree.closed_to_reading) continue;
      std::vector<std::string> folders;
      add_both(folders, tree.folder);
      for (const auto& folder : folders) {
        if (is_within(real, folder)) return refusal_text(real, folder, use);
      }
    }
    if (use == PlaceUse::Write) {
      // /lib, /lib32, /lib64, /libx32 and whatever else a system puts there.
      const std::vector<std::string> parts = path_components(real);
      if (!parts.empty() && parts.front().rfind("lib", 0) == 0) return refusal_text(real, "/" + parts.front(), use);
    }
    return std::nullopt;
  } catch (...) {
    return std::string("Refusing a place that cannot be checked.");
  }
}

std::string gated_write_path(std::string_view path, std::string_view base) {
  const std::string text = strip(path);
  if (text.empty()) return text;
  std::string place = expand_user(text);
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

void require_writable_folder(std::string_view folder) { (void)gated_write_path(folder); }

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

void refuse_relative_output_folder(std::string_view folder) {
  const std::string text = strip(folder);
  if (text.empty() || text.front() == '/') return;
  throw http::HttpError(400, "Refusing to write to " + text +
                                 ": an output folder is named by its full path; a relative one would be made "
                                 "inside the backend's working folder.");
}

}  // namespace qm::app
