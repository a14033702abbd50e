#pragma once
// The byte layer of the EXS24 writer: little-endian blocks of fixed layout
// for new instruments, their value rules and the audio facts of a sample
// file. Every byte a builder does not name is zero.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/value.hpp"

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
std::string encode_block(std::int64_t block_type, std::int64_t index, std::string_view name,
                         std::string_view payload);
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

}  // namespace qm::formats::exs24
