#pragma once
// Autosave snapshots on disk: the autosave folder, each session's files, the
// snapshot reader with its validity rules, the recovery candidate and the
// disk generation. Nothing is kept in memory; every answer is read from the
// files at the moment of the call.
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

inline constexpr std::string_view AUTOSAVE_CURRENT_SUFFIX = ".qmp";
inline constexpr std::string_view AUTOSAVE_BACKUP_SUFFIX = ".bak.qmp";
inline constexpr std::string_view AUTOSAVE_TEMPORARY_SUFFIX = ".tmp.qmp";
inline constexpr std::string_view AUTOSAVE_TEMPORARY_BACKUP_SUFFIX = ".bak.tmp.qmp";

// The user-data root joined with "autosave", else the application-data root
// joined with "autosave"; created with its parents. OSError family when it
// cannot be.
std::string autosave_dir();

struct AutosavePaths {
  std::string current;
  std::string backup;
  std::string temporary;
  std::string temporary_backup;
};
// The files of the session (raw or cleaned id). The folder is created.
AutosavePaths autosave_paths(const Json& session_id);

// The summary of a valid snapshot (session_id, project_name, timestamp,
// revision, server_generation, schema_version, workspace_mode,
// sampler_map_mode, regions_count, output_dir), or nullopt for a missing,
// foreign, damaged or invalid file. Never throws.
std::optional<Json> autosave_read_meta(const std::string& path) noexcept;

// The summary the reader gives for a snapshot holding `document`, or
// nullopt when such a snapshot is not valid. Never throws.
std::optional<Json> autosave_summary(const Json& document) noexcept;
// The first rule of the snapshot reader that `document` breaks, in words;
// nullopt when the reader would accept it.
std::optional<std::string> autosave_rule_failure(const Json& document);
// Records `summary` as what the reader answers for the file now at `path`
// (its device, inode, size and modification time), so a file the writer
// has just checked is not parsed again while it stays unchanged.
void remember_autosave_meta(const std::string& path, const std::optional<Json>& summary);

// The session's newest valid snapshot of its current and backup files, as
// {"package_path", <summary fields>}: higher generation first, then the
// later time stamp, the current file on a tie. nullopt when neither is.
std::optional<Json> autosave_newest_valid(const Json& session_id);
// That candidate's server_generation, 0 without one.
std::int64_t autosave_disk_generation(const Json& session_id);

}  // namespace qm::api
