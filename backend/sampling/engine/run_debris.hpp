#pragma once
// What a parallel sampling run leaves while it works (the shards' staging
// folders in the output folder, the shards' state folder in the system
// temporary folder) carries its owner's process stamp, so that a stopped
// run can clean up after itself and the next run can sweep what a killed one
// left: only entries whose owner is gone are touched, never those of a run
// still at work in the same folder.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.hpp"

namespace qm::sampling {

// ".shard-<owner stamp tag>_<shard index>-XXXXXX" in the output folder
// (older builds: ".shard-<owner pid>-<shard index>-XXXXXX").
inline constexpr std::string_view STAGING_PREFIX = ".shard-";
// "brannock_state_<owner stamp tag>_XXXXXX" in the system temporary folder
// (older builds: the owner's pid alone).
inline constexpr std::string_view STATE_FOLDER_PREFIX = "brannock_state_";

// The name prefix of this process's shard `index` staging folder and of its
// state folder.
std::string staging_prefix_of_this_process(std::size_t index);
std::string state_folder_prefix_of_this_process();

// The owner recorded in a staging or state folder name (a name of an older
// build gives the pid alone, start 0); nullopt when the name is none of ours.
std::optional<ProcessStamp> staging_owner(const std::string& name);
std::optional<ProcessStamp> state_folder_owner(const std::string& name);
// The claimed file name and owner of a claim marker name.
std::optional<std::pair<std::string, ProcessStamp>> claim_marker_owner(const std::string& name);

// Removes the staging folders in `output_dir` whose owner is gone (or is
// `also_owner`, for a run cleaning up after itself), and, in its "Samples"
// folder, the claims such an owner left: the marker, the placeholder while it
// is still empty, the take's ".part" file and its metadata rewrite's ".tmp". Never throws; returns how many
// entries it removed.
std::size_t sweep_output_debris(const std::filesystem::path& output_dir, std::optional<pid_t> also_owner = {});
// A take a worker had written whole and handed to its sync thread when it
// died: its ".part" is synced and named `target` (over the empty claim), as
// that thread would have done, and its claim marker goes. Only for a take
// the dead worker reported written; true when `target` then holds it (or
// held it already). Never throws.
bool name_whole_take_of_dead_writer(const std::filesystem::path& target) noexcept;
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
