#pragma once
// The FX render cache: a copy of every preview render that involved a loop
// crossfade or the FX chain, kept in "fx-render-cache" under the
// application-data root under a name that is stable for the same source file
// (and content), span, crossfade settings and rack state. The folder is held
// under a size cap by pruning the renders least recently written or served;
// renders of the last ten minutes and every render this process wrote or
// served are spared. The cache is only written: no request is answered from
// it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/playback/audio_serving.hpp"
#include "common/value.hpp"

namespace qm::api {

inline constexpr std::string_view RENDER_CACHE_FOLDER = "fx-render-cache";
// The most of a source's stem a render's file name keeps.
inline constexpr std::size_t RENDER_FILE_STEM_BYTES = 64;
// The most the rendered path's answer header carries, percent-encoded: a
// header within what the common proxies take.
inline constexpr std::size_t RENDERED_PATH_HEADER_BYTES = 4096;
inline constexpr std::string_view RENDER_PART_SUFFIX = ".part";

// The key record of one render: the request's raw values, the source (its
// real path, modification time in nanoseconds and size), the rack's record
// and editor generation.
Json render_cache_key(const std::string& source_path, const AudioRequest& request, bool use_fx, const Json& rack_record,
                      std::int64_t editor_generation);
// Sorted keys, ", " and ": ", ASCII escapes, the shared float form.
std::string render_cache_key_text(const Json& key);
// "<source stem>.<first 16 hex digits of the key text's SHA-1>.wav".
std::string render_file_name(const std::string& source_path, const Json& key);

// Stores `wav` for the request and answers the render's path, or nullopt
// after a "[FX RENDER CACHE]" line when it cannot. Never throws. An existing
// render of that name is only touched (served again), never rewritten.
std::optional<std::string> store_render_in_cache(const std::string& source_path, const AudioRequest& request,
                                                 bool use_fx, const std::function<Json()>& rack_record,
                                                 std::int64_t editor_generation, std::string_view wav);

// Writes `data` through "<name>.<random>.part" (created exclusively, owner
// only, then 0644) renamed over `rendered_path`. Throws OSError; the
// temporary is gone then.
void write_render_cache_file(const std::filesystem::path& rendered_path, std::string_view data);

// Deletes ".part" files older than an hour, then the oldest renders while
// the folder holds more than `max_bytes` (default 2 GiB), sparing renders of
// the last ten minutes, the served set and `keep`. Never throws.
void prune_render_cache(const std::filesystem::path& render_dir, std::optional<std::int64_t> max_bytes = std::nullopt,
                        const std::optional<std::string>& keep = std::nullopt);

// The folder of the cache under the application-data root.
std::filesystem::path render_cache_dir();

}  // namespace qm::api
