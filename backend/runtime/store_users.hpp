#pragma once
// Folders that live for one run of the backend (the extracted voice-pack
// audio, the voice-XML cache) are emptied when a backend starts and when it
// ends. Several processes of one account may use the same folder at once: a
// second backend on another port, a test program, a developer's backend
// beside a CI run. Each of them says so by holding a shared lock on the
// folder's lock file for as long as it lives; a backend empties the folder
// only when it can take that lock exclusively, that is when nobody else uses
// it. The lock files are never removed: a lock on a file that was unlinked
// and made again would guard nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime_config.hpp"

namespace qm::runtime {

// The lock file's name inside the materialised-audio store; the purge
// removes tag folders only, so it survives every purge.
inline constexpr std::string_view STORE_LOCK_FILE_NAME = ".users.lock";
// How long a new user waits while another process empties the folder.
inline constexpr double STORE_USE_WAIT_S = 30.0;

// The materialised-audio store's lock file.
std::string materialized_audio_lock_file(const OptEnv& env = std::nullopt);

// Marks this process as a user of the folder `lock_file` guards, for the rest
// of its life (repeated calls cost a stat). Creates the lock file, not its
// folder. Waits while another process empties the folder; qm::RuntimeError
// when that takes over STORE_USE_WAIT_S. A lock file that cannot be opened,
// or a file system without locks, leaves the use unmarked.
void hold_store_use(const std::filesystem::path& lock_file);

// Runs `empty` only when no other process uses the folder: this process's
// own use does not count. Answers what `empty` answered; 0 without running it
// when the lock file's folder does not exist (there is nothing to empty);
// nullopt, without running it, when another process holds the lock or the
// lock file cannot be opened. On a file system without locks it runs. While
// `empty` runs, new users wait.
std::optional<std::int64_t> empty_store_if_unused(const std::filesystem::path& lock_file,
                                                  const std::function<std::int64_t()>& empty);

}  // namespace qm::runtime
