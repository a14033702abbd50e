#pragma once
// WAV copies of sample files the browser cannot play, kept in a cache folder
// under the materialised-audio root. A copy's name comes from the source's
// real path, size and modification time, so an unchanged source is converted
// once and a changed one gets a new copy.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::model {

inline constexpr std::string_view CONVERSION_CACHE_DIR_NAME = "_converted";

// Where the materialised-audio root comes from (the application-data root's
// "materialized-audio" folder). Installed once at start-up; asked anew on
// every call, so a change of the root takes effect at once.
void set_materialized_audio_root_provider(std::function<std::string()> provider);

// The cache folder (not created here). Throws RuntimeError while no root
// provider is installed.
std::string conversion_cache_dir();

// "<stem>__<digest>.wav" for a source path (stem cut to 60 characters, digest
// the first 20 hex digits of SHA-1 over "<real path>|<size>:<mtime>").
std::string conversion_cache_key(std::string_view path);

// The path of a WAV copy of `path` in `dest_dir` (the cache folder when
// absent or empty), converted now or found from before; nullopt when no copy
// could be made (logged as "[AUDIO COMPAT] transcode failed for ...").
std::optional<std::string> transcode_to_wav(std::string_view path,
                                            std::optional<std::string_view> dest_dir = std::nullopt);

// Empties the cache folder; returns the number of top-level files removed.
int clear_conversion_cache();

// The lock that serialises conversions into one output path.
std::mutex& conversion_output_lock(const std::string& out_path);

// Copies the root key and first loop of a WAV "smpl" source into the copy.
bool copy_conversion_loop_metadata(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qm::model
