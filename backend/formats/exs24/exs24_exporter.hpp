#pragma once
// The byte layer of the EXS24 writer: little-endian blocks of fixed layout
// for new instruments, their value rules and the audio facts of a sample
// file. Every byte a builder does not name is zero.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::exs24 {

inline constexpr std::string_view MAGIC_LE = "TBOS";
inline constexpr std::uint8_t ENDIAN_MARKER_LE = 1;
inline constexpr std::uint8_t VERSION_MAJOR = 1;
inline constexpr std::uint8_t VERSION_MINOR = 0;
inline constexpr std::int64_t ZONE_PAYLOAD = 108;
inline constexpr std::int64_t GROUP_PAYLOAD = 76;
inline constexpr std::int64_t GROUP_PAYLOAD_EXTENDED = 96;
inline constexpr std::int64_t RR_LINK_NONE = 4294967295;
inline constexpr std::int64_t SAMPLE_PAYLOAD = 1624;
inline constexpr std::int64_t SAMPLE_FILE_NAME_AT = 336;
inline constexpr std::int64_t SAMPLE_FILE_NAME_SIZE = 256;
inline constexpr std::int64_t SAMPLE_LONG_FOLDER_AT = 600;
inline constexpr std::int64_t SAMPLE_LONG_FOLDER_SIZE = 1024;
inline constexpr std::int64_t INSTRUMENT_PAYLOAD = 44;
inline constexpr std::array<std::string_view, 4> AUDIO_EXTS = {".wav", ".aif", ".aiff", ".flac"};

class EXS24ExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

// Read as a real, rounded half to even and limited to low..high; `fallback`
// unlimited for a value that is no number or NaN. An infinite value throws.
std::int64_t clip_value(const qm::Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback = 0);
// The two's-complement byte of the value limited to -128..127.
std::uint8_t i8_value(const qm::Json& value);

// NFC UTF-8 cut after the last whole character that fits, NUL-padded to
// exactly `size` bytes (no terminator at an exact fit).
std::string encode_text(const qm::Json& value, std::int64_t size);
// The 84-byte little-endian header followed by the payload.
std::string encode_block(std::int64_t block_type, std::int64_t index, std::string_view name, std::string_view payload);
std::string build_instrument_payload(std::int64_t zone_count, std::int64_t group_count, std::int64_t sample_count);
std::string build_group_payload(const qm::Json& group, bool extended = false);
// `loop_dropped` is set when the region asked for a loop that does not fit
// the file (its points limited to the file leave nothing to loop).
std::string build_zone_payload(const qm::Json& region, std::int64_t group_index, std::int64_t sample_index,
                               std::int64_t frames, bool* loop_dropped = nullptr);

struct SampleFacts {
  std::string path;
  std::int64_t frames = 0;
  std::int64_t sample_rate = 44100;
  std::int64_t bit_depth = 16;
  std::int64_t channels = 1;
  std::int64_t byte_size = 0;
};
std::string build_sample_payload(const SampleFacts& facts);

// frames, sample_rate, channels, bit_depth from the file's header; the
// defaults (0, 44100, 1, 16) when it cannot be read, with `readable` false.
qm::Json audio_info(const std::string& path, bool* readable = nullptr);

// ---------------------------------------------------------------------------
// Instrument export

struct ExportOptions {
  qm::Json instrument_name = nullptr;
  bool copy_samples = true;
  std::string samples_dir_name = "Samples";
  // A region's audio path (text), or null for none; empty: absolute_path,
  // else sample.
  std::function<qm::Json(const qm::Json& region)> resolve_path;
  // A source inside this folder is always copied (baked crossfades that the
  // caller deletes after the export).
  std::optional<std::string> must_copy_under;
  // The folder the instrument is published in when it is written into a
  // staging folder first: the sample paths it records name the copies
  // there, where they will be, not where they are written.
  std::optional<std::string> published_dir;
};

// Writes a new instrument at `out_path` (replaced atomically) and, unless
// samples are linked in place, copies each distinct source file once into
// the samples folder beside it, taking over the export's own earlier copies.
// Answers the result record (path, instrument_name, samples_dir, size_bytes,
// zones, groups, samples, regions_exported, regions_skipped, samples_copied,
// samples_reused, link_only, release_groups, round_robin_groups,
// legato_regions_skipped, warnings, hardware_verified). Refusals and failed
// copies throw EXS24ExportError. `owned`, when not null, is `regions`
// itself, records the caller reads no more: they are folded where they lie
// instead of copied.
qm::Json export_exs24(const qm::Json& regions, const std::string& out_path, const ExportOptions& options = {},
                      qm::Json* owned = nullptr);

// ---- Naming ----

// The layerName of the first region whose layerIndex equals `key` (absent:
// no layerIndex) and whose layerName is not empty, cut to 63 characters;
// else "Group <position + 1>".
std::string group_name(const std::vector<const qm::Json*>& regions, const std::optional<qm::Json>& key,
                       std::int64_t position);
// The first chokeGroup among the regions that reads as an integer 1..255; 0.
std::int64_t group_choke(const std::vector<const qm::Json*>& regions);
// Both files readable and byte-identical, compared `chunk` bytes at a time.
bool same_bytes(const std::string& a, const std::string& b, std::size_t chunk = 1 << 20);
// Name keys of the samples an instrument file references; nullopt when it
// cannot be parsed.
std::optional<std::set<std::string>> referenced_sample_names(const std::string& exs_path);

struct SampleClaims {
  std::set<std::string> own;                    // the instrument being replaced
  std::optional<std::set<std::string>> others;  // nullopt: some other instrument unreadable
};
SampleClaims sample_claims(const std::string& out_dir, const std::string& out_path);

// (file name in `samples_dir`, whether the file already there is used as it is).
std::pair<std::string, bool> pick_sample_name(const std::string& samples_dir, const std::string& base,
                                              const std::string& source, const std::set<std::string>& taken,
                                              const std::set<std::string>& own,
                                              const std::optional<std::set<std::string>>& others,
                                              const model::FileKeys& sources);

}  // namespace qm::formats::exs24
