#pragma once
// What a parallel sampling run leaves while it works (the shards' staging
// folders in the output folder, the shards' state folder in the system
// temporary folder) carries the process id of its owner, so that a stopped
// run can clean up after itself and the next run can sweep what a killed one
// left: only entries whose owner is gone are touched, never those of a run
// still at work in the same folder.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::sampling {

// ".shard-<owner pid>-<shard index>-XXXXXX" in the output folder.
inline constexpr std::string_view STAGING_PREFIX = ".shard-";
// "brannock_state_<owner pid>_XXXXXX" in the system temporary folder.
inline constexpr std::string_view STATE_FOLDER_PREFIX = "brannock_state_";

// The owner recorded in a staging or state folder name; nullopt when the
// name is none of ours.
std::optional<pid_t> staging_owner(const std::string& name);
std::optional<pid_t> state_folder_owner(const std::string& name);
// The claimed file name and owner of a claim marker name.
std::optional<std::pair<std::string, pid_t>> claim_marker_owner(const std::string& name);

// Removes the staging folders in `output_dir` whose owner is gone (or is
// `also_owner`, for a run cleaning up after itself), and, in its "Samples"
// folder, the claims such an owner left: the marker, the placeholder while it
// is still empty, the take's ".part" file and its metadata rewrite's ".tmp". Never throws; returns how many
// entries it removed.
std::size_t sweep_output_debris(const std::filesystem::path& output_dir, std::optional<pid_t> also_owner = {});
// The same for this user's state folders in `temp_dir`.
// True once a stop has begun cleaning up this run: nothing new may be staged.
bool run_is_stopping();
std::size_t sweep_state_folders(const std::filesystem::path& temp_dir, std::optional<pid_t> also_owner = {});

// The output folders and shard processes of the runs in this process, for a
// clean stop. Thread-safe.
void register_run_output(const std::filesystem::path& output_dir);
void register_run_child(pid_t pid);
void unregister_run_child(pid_t pid);

// Kills the registered shard processes (waiting until they stopped, so none
// writes on), then removes this process's staging and state folders. Never
// throws.
void clean_up_run() noexcept;

// SIGTERM and SIGINT end the process through clean_up_run() with status
// 128 + signal; SIGPIPE is ignored (a write to a gone reader fails instead).
// Call once, before the run starts.
void install_stop_cleanup();

}  // namespace qm::sampling
