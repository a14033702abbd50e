#pragma once
// Can a sample file be decoded, and what does it hold (the decode probe); and
// which file should the browser front-end be given to play it (the playable
// path: the file itself, or a cached WAV copy of it).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"

namespace qm::model {

inline constexpr std::string_view DECODE_NOT_TESTED = "not_tested";
inline constexpr std::string_view DECODE_OK = "decoded";
inline constexpr std::string_view DECODE_UNSUPPORTED_CODEC = "unsupported_codec";
inline constexpr std::string_view DECODE_FAILED = "decode_failed";

inline constexpr std::string_view RESOLUTION_RESOLVED = "resolved";
inline constexpr std::string_view RESOLUTION_MISSING = "missing";
inline constexpr std::string_view RESOLUTION_UNSUPPORTED_CONTAINER = "unsupported_container";
// A region that plays a sound generator (an SFZ "*sine", "*noise", ...):
// it names no file, and this build renders no generator.
inline constexpr std::string_view RESOLUTION_GENERATOR = "generator";

inline constexpr std::array<std::string_view, 7> BROWSER_NATIVE_EXTS = {".wav",  ".wave", ".mp3", ".m4a",
                                                                        ".flac", ".ogg",  ".oga"};
inline constexpr std::array<std::string_view, 1> UNSUPPORTED_CONTAINER_EXTS = {".ncw"};

// The lower-cased extension of the final path component from its last dot
// on; leading dots of the component do not start one ("" for ".ncw").
std::string path_extension(std::string_view path);
// The final component without that extension (".wav" stays ".wav").
std::string path_stem(std::string_view path);

bool is_unsupported_container(std::optional<std::string_view> path);
bool needs_transcode(std::optional<std::string_view> path);

// The seven-key probe record: decode_status, decode_error, sample_rate,
// channels, frames, format, subtype. Every problem of the file is a value.
Json probe_audio(std::optional<std::string_view> path);

// (path to serve, converted): the file itself, or the path of a WAV copy made
// by transcode_to_wav when the browser cannot play the file.
std::pair<std::optional<std::string>, bool> playable_audio_path(std::optional<std::string_view> path,
                                                                bool convert = true);

}  // namespace qm::model
