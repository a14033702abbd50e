#pragma once
// Path rules shared by the storage policy and the format readers: lexical
// absolute form, "~" expansion, the home and temporary folders, joining,
// components, containment and file-system tests that never throw.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/real_path.hpp"

namespace qm {

// Absolute and lexically normalised; symbolic links are kept.
std::string abs_path(std::string_view path);
// A leading "~" or "~user" replaced by that home folder; anything else as it is.
std::string expand_user(std::string_view path);
// The real path of the user's home folder ("" when there is none).
std::string home_folder();
// The real path of the home folder the user's account names (the password
// database, whatever HOME says; "" when there is none).
std::string account_home_folder();
// The real path of the system temporary folder.
std::string system_temp_dir();

// `a` + "/" + `b` without doubling a separator; an absolute `b` replaces `a`
// (the platform's join).
std::string path_join(std::string_view a, std::string_view b);
std::string path_join(std::initializer_list<std::string_view> parts);
// The text after the last "/" / before it ("" when there is no "/").
std::string last_component(std::string_view path);
std::string parent_folder(std::string_view path);
// The "/"-separated names of `path` joined after `prefix`: empty names and
// "." dropped, ".." takes back the name before it; a ".." with nothing to
// take back is kept on a relative path and dropped under a root (a non-empty
// prefix), since nothing lies above the root. No file-system access.
std::string resolve_path_segments(std::string_view path, std::string_view prefix);
// POSIX lexical normalisation: "//" at the very start is kept, three or more
// leading slashes become one; "." dropped, ".." pops (dropped at the root);
// "." for a path that leaves nothing. No file-system access.
std::string posix_normpath(std::string_view path);
// The non-empty components of a "/"-separated path.
std::vector<std::string> path_components(std::string_view path);
// Whether `path` is `root` or lies below it, comparing whole components.
bool is_within(std::string_view path, std::string_view root);
// Whether `path` is `folder` itself or one of its ancestors (component-wise).
bool is_same_or_ancestor(std::string_view path, std::string_view folder);

// File-system tests that answer false for anything they cannot examine.
bool exists_follow(std::string_view path);  // anything, following links
bool is_regular_file_follow(std::string_view path);
bool is_directory_follow(std::string_view path);
bool is_symlink(std::string_view path);  // also a dangling one

// What `path` names when that is something other than a regular file (links
// followed): "a named pipe", "a folder", "a device", "a socket"; nullopt for
// a regular file and for a name that names nothing (the caller's "not
// found"). Opening a named pipe waits for a writer and reading a device may
// never end, so every reader of a user's file asks this before opening it.
std::optional<std::string> non_regular_file_kind(std::string_view path);
// The refusal text for such a path: "<path> is a named pipe, not a regular
// file", or nullopt when `path` may be opened (or names nothing).
std::optional<std::string> non_regular_file_refusal(std::string_view path);

}  // namespace qm
