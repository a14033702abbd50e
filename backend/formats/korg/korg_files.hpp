#pragma once
// The Korg KMP multisample and KSF sample files byte for byte: chunk
// framing, the 16-character name rule, the MSP1 header, the 18-byte RLP1
// record with its placeholder, and the KSF writer. Big-endian throughout,
// no padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace qm::formats::korg {

// The Korg writer's refusals.
class KorgKmpExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

inline constexpr std::int64_t RLP1_RECORD_BYTES = 18;
inline constexpr std::int64_t KSF_HEADER_BYTES = 12;
inline constexpr std::string_view SKIPPED_SAMPLE = "SKIPPEDSAMPL";
inline constexpr std::uint8_t KSF_ATTR_LOOP = 0;
inline constexpr std::uint8_t KSF_ATTR_ONE_SHOT = 0x20;
inline constexpr std::int64_t MAX_ZONES = 255;

// Tag, payload size as an unsigned 32-bit integer, payload.
std::string chunk(std::string_view tag, std::string_view payload);
// Exactly 16 bytes: the first 16 characters, space-padded, a non-ASCII
// character as one "?".
std::string name16(std::string_view name);
// The 18-byte MSP1 payload: name, the count's low 8 bits, 0.
std::string msp1(std::string_view name, std::int64_t zone_count);
// One 18-byte RLP1 record: keys' low 7 bits, tune limited to -99..99, the
// file name zero-padded or cut to 12 bytes.
std::string rlp1_record(std::int64_t original_key, std::int64_t top_key, std::int64_t tune_cents,
                        std::string_view filename);
// Writes a KSF of one channel (loop end exclusive; a loop that does not fit
// the sample is written as none) through a temporary renamed into place.
// ValueError for a rate or length that does not fit 32 bits, before
// anything is written.
void write_ksf(const std::string& path, std::span<const std::int16_t> pcm16, std::int64_t sample_rate,
               std::string_view sample_name, std::optional<std::int64_t> loop_start,
               std::optional<std::int64_t> loop_end);

}  // namespace qm::formats::korg
