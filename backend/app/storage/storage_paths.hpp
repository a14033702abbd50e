#pragma once
// Path rules that the storage policy shares: lexical absolute form,
// "~" expansion, the home and temporary folders, and the backend's program
// folder that the default allowed roots and legacy state files hang off.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.hpp"
#include "common/real_path.hpp"

namespace qm::app {

// The backend's program folder (BASE_DIR): set once while the application is
// assembled; until then the folder of the running executable.
std::string storage_base_dir();
void set_storage_base_dir(std::string folder);

// The shared resolution (links first, then "..", dangling links followed).
using qm::real_path;
// The shared path rules of common/paths.hpp.
using qm::abs_path;
using qm::expand_user;
using qm::home_folder;
using qm::system_temp_dir;
using qm::path_join;
using qm::last_component;
using qm::parent_folder;
using qm::path_components;
using qm::is_within;
using qm::is_same_or_ancestor;
using qm::exists_follow;
using qm::is_regular_file_follow;
using qm::is_directory_follow;
using qm::is_symlink;
using qm::non_regular_file_kind;

// HttpError 400 naming `path` and what it is when it exists but is no
// regular file; nothing for a regular file or a missing name (the route's
// own "not found" answers that). Called before a user's file is opened.
void require_openable_file(std::string_view path);

}  // namespace qm::app
