#pragma once
// Copying a region's audio into an export folder: cutting a span of frames
// out of a source file (integer sources bit for bit), fading the cut edges,
// writing it atomically, and never landing on one of the export's own
// source files, whatever path, link, letter case or Unicode composition
// names it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/files.hpp"
#include "common/value.hpp"
#include "model/cut_fade.hpp"

namespace qm::model {

// Region fields that may name a region's source audio file.
inline constexpr std::array<std::string_view, 7> SOURCE_PATH_KEYS = {
    "absolute_path", "resolved_path", "resolvedAudioPath", "filePath", "samplePath", "sample", "export_source_path"};

// A WAV-compatible subtype for a source's subtype (any letter case).
std::string wav_subtype(std::optional<std::string_view> subtype);
// `subtype` itself where libsndfile writes it into a WAV (mu-law, ADPCM
// kept as they were), else wav_subtype's choice.
std::string wav_storable_subtype(std::string_view subtype);

// A path made comparable: real path, NFC, case-folded.
std::string path_key(std::string_view path);
// The text form of a file name, NFC and case-folded.
std::string name_key(std::string_view filename);

// (device, inode) of the file a path names after symbolic links, its path
// key where the file system reports inode 0, or nothing when the query fails.
using DeviceInode = std::pair<std::uint64_t, std::uint64_t>;
using FileKey = std::variant<std::string, DeviceInode>;
// ValueError for a path holding a NUL character.
std::optional<FileKey> file_identity(std::string_view path);
// A path that does not exist is never the same file as anything.
bool same_file(std::string_view a, std::string_view b);

using FileKeys = std::set<FileKey>;
// The path key, and the identity when there is one.
FileKeys file_keys(std::string_view path);
// The keys of every existing regular file that the regions name.
FileKeys source_keys(const Json& regions);

// The first name from `pick` whose path in `directory` clashes with none of
// `sources`; ValueError "no free export name beside the source <name>" when
// pick proposes a clashing name a second time.
std::string name_clear_of_sources(const std::function<std::string()>& pick, std::string_view directory,
                                  const FileKeys& sources);

// Writes frames [start, end) of `source` (slice rules: negative bounds count
// from the end, both clamped) to `dest` through a hidden temporary in dest's
// folder, moved into place at the end. `fmt` and `subtype` are libsndfile
// names ("WAV", "PCM_24"). Refuses (ValueError) a dest that is the source
// and a span without frames; the reader's SoundFileError, the creation's
// OSError and the writer's errors reach the caller with nothing left behind.
// Returns the number of frames written. With `batch`, the file is written
// through it and may still be pending under its name when this returns.
std::int64_t write_span(std::string_view source, std::string_view dest, std::int64_t start, std::int64_t end,
                        std::string_view fmt, std::string_view subtype, FadeLengths fades = {0, 0},
                        AtomicBatch* batch = nullptr);

}  // namespace qm::model
