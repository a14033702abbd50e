#pragma once
// Project workspaces (the folder a project's routes write into) and the
// temporary build folders exports own, with their guarded removal.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::app {

inline constexpr std::string_view DEFAULT_PROJECT_FOLDER_NAME = "Quillmere_Project";

// True when `path` resolves to the materialised-audio root or below it.
bool in_private_audio_store(std::string_view path);
// The cleaned project folder name: surrounding white space removed, runs of
// \/*?:"<>| turned into "_", blanks, dots and underscores trimmed;
// "Quillmere_Project" when nothing is left.
std::string project_folder_name(std::optional<std::string_view> project_name);
// The workspace for an output folder: the folder itself (real path), or
// <default projects root>/<name> for no folder, a legacy shared folder of
// the program's or a folder in the private audio store. A folder named by a
// relative path ("~" aside) is refused (refuse_relative_output_folder).
// Logged, registered as an allowed root; nothing is created.
std::string get_project_workspace_path(std::optional<std::string_view> output_dir,
                                       std::optional<std::string_view> project_name);
// The workspace of a request's "output_dir" and "project_name" (texts;
// anything else counts as none) for a route about to stream its run:
// get_project_workspace_path, then 400 when the workspace or a folder it
// lies in is a file (refuse_folder_under_file). Asked before the stream
// opens, since a refusal after that could only break it. With
// `write_root_now` false the workspace is a root at once and the roots'
// file is rewritten by the caller's persist_allowed_roots().
std::string streamed_run_workspace_path(const Json& payload, bool write_root_now = true);
// The same folder, not yet an allowed root: for an import that registers it
// only once it has taken its file.
std::string unregistered_project_workspace_path(std::optional<std::string_view> output_dir,
                                                std::optional<std::string_view> project_name);
// The workspace when `output_dir` lies in the private audio store, else
// `output_dir` unchanged ("" for none); HttpError 403 for a folder no route
// may write into (require_writable_folder), 400 for one named by a relative
// path (refuse_relative_output_folder).
std::string user_output_dir(std::optional<std::string_view> output_dir, std::optional<std::string_view> project_name);
std::string get_project_samples_dir(std::string_view workspace);
std::string get_project_processed_dir(std::string_view workspace);
std::string get_project_exports_dir(std::string_view workspace, std::string_view export_type = "");

inline constexpr std::string_view CACHE_EXPORT_PREFIX = "sf2_export_";
inline constexpr std::string_view TEMP_EXPORT_PREFIX = "quillmere_sf2_export_";

// A build folder one export makes for its bakes and staging, and owns:
// owner-only, <workspace>/cache/sf2_export_<stamp>_<owner>_XXXXXX when the
// workspace is an existing folder, else
// <temp>/quillmere_sf2_export_<stamp>_<owner>_XXXXXX, <owner> being this
// process's stamp tag (so the sweeps below tell a killed export's folder
// from a live one's). Stale build folders of killed exports in the same
// place go first. The folder goes with its owner, or at remove(), whichever
// thread that runs on and however the export ends: an export's folders are
// its own objects, never entries of a list kept per thread or per pass.
// qm::OSError family when it cannot be made.
class ExportBuildFolder {
 public:
  explicit ExportBuildFolder(std::optional<std::string_view> workspace = std::nullopt);
  ~ExportBuildFolder();
  ExportBuildFolder(const ExportBuildFolder&) = delete;
  ExportBuildFolder& operator=(const ExportBuildFolder&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder now, links inside removed and never followed (see
  // remove_owned_build_folder); true when it went. Later calls do nothing
  // and answer false. Never fails.
  bool remove() noexcept;

 private:
  std::string path_;
  bool held_ = true;
};
// Called with the path of every build folder made, on the thread that made
// it; tests note an export's folders with it. Empty for everything else.
void set_build_folder_made_hook_for_testing(std::function<void(const std::string& path)> hook);
// Removes the folders in `parent` named `prefix`... whose owner process is
// gone; folders of live owners, and names without an owner, stay. The count
// removed.
std::size_t sweep_stale_export_build_folders(const std::string& parent, std::string_view prefix);
// The start-up sweep: the temporary folder, the "cache" folder of each of
// `roots` (the folders exports were made into) and the staged sets that
// killed exports left in each root.
void sweep_export_build_debris(const std::vector<std::string>& roots);

// Removes a temporary build folder named by its path, when an export of
// this process made it (its name carries this process's stamp). Refused
// (false, logged) for the program folder, the home folder and "/", for
// folders neither strictly inside the system temporary folder nor directly
// inside a folder named "cache", and for folders no export of this process
// made. Links inside are removed, never followed. Never fails.
bool safe_cleanup_temp_dir(std::optional<std::string_view> path);
// The removal an owner applies to the build folder it made: the same guards
// without asking who made it (the owner knows). Never fails.
bool remove_owned_build_folder(std::string_view path);

}  // namespace qm::app
