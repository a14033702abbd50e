#pragma once
// The write gate: the one place that decides where the backend may create a
// folder or a file for a request (exports, preflight probes, packages,
// project workspaces, extraction folders) and which folders may become
// allowed roots at all. Refused for writing are the top of the file system
// and the folders directly under it, the home folder and its parents, the
// temporary folders themselves, the backend's data folder, the system trees
// and the user's key and settings folders; reading is refused in the key
// folders and the trees that hold system files. Links and /proc paths are
// resolved before the rule is applied.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// What a route wants with a place: to create something there, or to let
// the app read and serve what lies there (an allowed root). Reading is
// refused only where system or key files live; writing also in every
// system tree and at the top of the file system.
enum class PlaceUse { Write, Read };

// Why `path` may not be used so, or nullopt when it may. `path` is made
// absolute against the working folder and resolved through its links first;
// "~" is not expanded here. Writing is an allow-list: it passes below the
// home folder the user's account names, the documents tree and the
// program's own folders, a temporary folder, or a folder the user chose in
// the picker, as long as the place lies outside the key folders and the data
// folder; an allowed root never opens a system tree to writing.
std::optional<std::string> place_refusal(std::string_view path, PlaceUse use);

// The absolute place a route may write to for `path` ("~" expanded): a
// relative path is joined to `base` and must stay inside it; without a base
// it is refused (400), as is a NUL byte. HttpError 403 with the reason
// otherwise, before anything is created. An empty text is answered as it is (the routes answer a
// missing folder themselves).
std::string gated_write_path(std::string_view path, std::string_view base = {});

// The folder that holds `file`, for a route about to write beside the file
// or over it (a trimmed copy, a backup, the file rewritten): 403 as
// gated_write_path when the gate refuses it, whatever root the file was
// read through.
std::string gated_folder_beside(std::string_view file);

// gated_write_path for a folder a route is about to write into, where the
// route goes on using the path it was given.
void require_writable_folder(std::string_view folder);

// The one way code outside the storage layer and the format and audio
// writers opens a file for writing (as ::open with `flags` and `mode`):
// the file's folder must be one the write gate admits, or lie inside the
// backend's own data folder (its state, autosaves and private audio
// store). Otherwise nothing is opened: -1 with errno EACCES, the refusal
// logged, as a failed open answers, so every caller's failure path holds.
int open_for_writing(const std::string& path, int flags, mode_t mode = 0644);

// The same for a file the backend's own start-up configuration names (a
// lock beside a token file its launcher chose), never a request's path:
// opened where it is named.
int open_own_file(const std::string& path, int flags, mode_t mode = 0600);

// 400 "The output folder cannot be made: '<part>' is a file." when `folder`,
// or a folder it lies in, exists as something other than a folder.
void refuse_folder_under_file(const std::filesystem::path& folder);

// 400 when `path` holds a NUL byte: the kernel would cut the name there, so
// the file made would not be the one checked.
void refuse_nul_in_path(std::string_view path);

// 400 "Refusing to write to <folder>: an output folder is named by its full
// path; a relative one would be made inside the backend's working folder."
// when `folder` (trimmed) is neither empty nor a full path; a leading "~"
// counts as relative, since the routes use the text as it is named. The
// working folder is a build tree or the program's folder, never a place for
// a request's output.
void refuse_relative_output_folder(std::string_view folder);

}  // namespace qm::app
