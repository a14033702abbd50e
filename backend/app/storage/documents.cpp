/*
 * Works out where the user's projects, output and presets live: the development override, then the
 * platform's known folder, then Documents under the home folder, with the application-data root
 * when that place is not an existing folder. Between these functions an empty string means no
 * answer, and the caller goes on to its next choice or returns it.
 */
#include "app/storage/documents.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "runtime/runtime_config.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// The home folder as "~" expands, or "" when unusable.
std::string expanded_home() {
  std::string home = expand_user("~");
  // A relative home is refused, as paths built on it would change with the working directory.
  if (home.empty() || home == "~" || home.front() != '/') return {};
  return home;
}

}  // namespace

std::string documents_override(std::optional<bool> frozen) {
  if (frozen.value_or(runtime::is_frozen())) return {};
  const char* raw = std::getenv("QM_DOCUMENTS_ROOT");
  std::string value = expand_user(strip(raw != nullptr ? raw : ""));
  if (value.empty() || value.front() != '/') return {};
  return value;
}

std::string windows_known_documents() {
  // Only Windows has a known-folder service; everywhere else the answer is "".
  return {};
}

std::string documents_folder() {
  if (std::string over = documents_override(); !over.empty()) return over;
  if (std::string known = windows_known_documents(); !known.empty()) return known;
  std::string home = expanded_home();
  if (home.empty()) return {};
  return path_join(home, "Documents");
}

std::string documents_projects_root() {
  std::string documents = documents_folder();
  // documents_folder() does not test its answer, so the test is here; the product folder itself
  // may still be missing.
  if (documents.empty() || !is_directory_follow(documents)) return {};
  return path_join(documents, DEFAULT_DOCUMENTS_FOLDER_NAME);
}

std::string legacy_documents_root() {
  std::vector<std::string> candidates;
  if (std::string over = documents_override(); !over.empty()) {
    candidates.push_back(over);
  } else {
    if (std::string home = expanded_home(); !home.empty()) candidates.push_back(path_join(home, "Documents"));
    // Unlike in documents_folder(), the home folder's Documents is tried before the known folder.
    candidates.push_back(windows_known_documents());
  }
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string legacy = path_join(candidate, LEGACY_DOCUMENTS_FOLDER_NAME);
    if (is_directory_follow(legacy)) return legacy;
  }
  return {};
}

std::string documents_subfolder(std::string_view name) {
  bool known = false;
  for (auto sub : DOCUMENTS_SUBFOLDERS) known = known || sub == name;
  // The match is exact: "projects" or ".." ends here and is never joined to the root.
  if (!known) throw ValueError("unknown documents subfolder: " + qm::quoted(name));
  std::string documents = documents_projects_root();
  return path_join(documents.empty() ? runtime::app_data_root() : documents, name);
}

std::string default_projects_root() { return documents_subfolder("Projects"); }

std::string user_drum_template_path() {
  std::string root = parent_folder(documents_subfolder("Projects"));
  // From "/d/Quillmere Pro/Projects" the root is "/d/Quillmere Pro", so the template sits in
  // "/d/Quillmere Pro/Templates".
  return path_join({root, "Templates", DRUM_TEMPLATE_FILE_NAME});
}

Json ensure_documents_tree() {
  Json paths = Json::object();
  for (auto name : DOCUMENTS_SUBFOLDERS) paths[std::string(name)] = documents_subfolder(name);
  for (const auto& [name, value] : paths.items()) {
    std::string path = value.get<std::string>();
    std::error_code ec;
    fs::create_directories(path, ec);
    // An error with the folder in place is no failure. After a real one the loop goes on, and the
    // answer still names that path.
    if (ec && !is_directory_follow(path)) {
      log_line("PROJECT FILES",
               "could not create " + name + " folder " + path + ": " + os_error_message(ec.value(), path));
    }
  }
  return paths;
}

void ensure_documents_tree_on_startup() { (void)ensure_documents_tree(); }

}  // namespace qm::app
