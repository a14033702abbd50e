#pragma once
// Byte builders of the GIG writer: RIFF/LIST framing, the INFO name list and
// every fixed-layout chunk a written GIG file carries (version-2 layouts).
// They keep no state and do no I/O. A value that does not fit its field
// fails with a ValueError naming the field; nothing is ever wrapped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::formats::gig {

inline constexpr int DLS_VERSION_MAJOR = 2;
inline constexpr std::size_t LNK_TABLE_OFFSET_V2 = 44;
inline constexpr int WAVE_FORMAT_PCM = 1;
inline constexpr std::uint64_t RIFF_SIZE_LIMIT = 4294967295ULL;
inline constexpr int DIMENSION_VELOCITY = 130;
// The key-switch dimension: its zone is chosen by the last key played in the
// instrument's key-switch range (the "3ewg" chunk), that range split evenly
// over the zones.
inline constexpr int DIMENSION_KEYBOARD = 133;
inline constexpr std::int64_t MAX_DIMENSION_REGIONS = 256;
inline constexpr std::size_t MAX_DIMENSION_DEFINITIONS = 5;
inline constexpr std::int64_t LNK_MAX_DIMENSION_REGIONS_V2 = 32;
inline constexpr std::size_t EWA_SIZE = 140;
inline constexpr std::int32_t EWA_TIME_ZERO = INT32_MIN;
inline constexpr std::int32_t EWA_TIME_5MS = -601137333;
inline constexpr std::int32_t EWA_TIME_300MS = -136600538;
inline constexpr std::int32_t EWA_INFINITE_SUSTAIN = INT32_MAX;
inline constexpr std::size_t EWA_PAN_OFFSET = 109;
inline constexpr std::size_t EWA_VELOCITY_UPPER_LIMIT_OFFSET = 124;

// The writer's refusals (the export route answers them as 422).
class GIGExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

// Little-endian field writers; each checks that the value fits. `field`
// names the value in the error.
void put_u8(std::string& out, std::int64_t value, std::string_view field);
void put_u16(std::string& out, std::int64_t value, std::string_view field);
void put_u32(std::string& out, std::int64_t value, std::string_view field);
void put_i32(std::string& out, std::int64_t value, std::string_view field);

// `value` read as a number (decimal text accepted), rounded half to even and
// clamped to [low, high]; `fallback` unchanged when the value is absent, not
// a number, NaN or infinite.
std::int64_t clip(const qm::Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback = 0);

// id, u32 payload length, payload, one zero pad byte after an odd payload.
std::string chunk(std::string_view chunk_id, std::string_view payload);
// A "LIST" chunk whose payload is `list_type` followed by `payload`.
std::string list(std::string_view list_type, std::string_view payload);
// LIST "INFO" holding one "INAM": the name's UTF-8 cut to 255 bytes on a
// character boundary, then a zero byte (counted in the INAM size).
std::string info(const qm::Json& name);

std::string build_rgnh(std::int64_t lokey, std::int64_t hikey, std::int64_t lovel, std::int64_t hivel,
                       std::int64_t key_group = 0);
// `loop_type`: 0 forward, 1 bidirectional, 2 backward.
std::string build_wsmp(const qm::Json& unity_note, const qm::Json& fine_tune = 0, const qm::Json& gain = 0,
                       const qm::Json& loop_start = nullptr, const qm::Json& loop_end = nullptr,
                       std::int64_t loop_type = 0);
std::string build_wlnk(std::int64_t pool_index, std::int64_t channel = 0);
// The dimension link: count, five 8-byte definitions (the first one a
// velocity dimension when `velocity_zones` > 1), max(N, 32) index slots with
// -1 in the unused ones.
std::string build_3lnk(const std::vector<std::int64_t>& pool_indices, std::int64_t velocity_zones = 0);
// One dimension of a region: its type, the bits of the dimension-region
// number it owns and its zone count.
struct DimensionSpec {
  int type = DIMENSION_VELOCITY;
  std::int64_t bits = 0;
  std::int64_t zones = 0;
};
// The dimension link with `dimensions` in definition order, each owning the
// bits above the one before it (the first from bit 0). Fails with a
// ValueError past five definitions or when the bits leave no place for a
// pool index.
std::string build_3lnk(const std::vector<std::int64_t>& pool_indices, const std::vector<DimensionSpec>& dimensions);
std::int64_t gig_instrument_index(const qm::Json& region);
// The bank field of an instrument header for a SoundFont-style bank number
// (0..16383, 128 the percussion bank): its high seven bits as the bank
// select MSB, its low seven as the LSB, so a player reads the same number
// back; bank 128 also carries the drum-instrument flag.
inline constexpr std::uint32_t INSTRUMENT_DRUMS_FLAG = 0x80000000U;
inline constexpr std::int64_t PERCUSSION_BANK = 128;
std::int64_t gig_bank_word(std::int64_t bank);
std::string build_insh(std::int64_t region_count, std::int64_t bank = 0, std::int64_t program = 0);
// The instrument's own parameters (12 bytes, the payload of "3ewg" inside
// LIST "lart"): effect send 0, attenuation 0, fine tune 0, a pitch-bend
// range of 2 semitones, then the key-switch range of the keyboard dimension,
// its low key in the upper seven bits of a byte whose lowest bit (piano
// release mode) stays off, and its high key.
std::string build_3ewg(std::int64_t keyswitch_low, std::int64_t keyswitch_high);
// The amplitude envelope (EG1) of a dimension region, as the 3ewa block
// stores it: times as GIG time codes, the sustain level in per mille. The
// defaults are the block's own (0 s attack, 5 ms decay, full sustain, 300 ms
// release).
struct AmpEnvelope {
  std::int32_t attack = EWA_TIME_ZERO;
  std::int32_t decay = EWA_TIME_5MS;
  std::int64_t sustain_permille = 1000;
  std::int32_t release = EWA_TIME_300MS;
};
// A time in seconds as a GIG time code (1200 × log2 of the seconds, in
// 1/65536 cents); EWA_TIME_ZERO for no time, clamped to the signed 32 bits.
std::int32_t gig_time_code(double seconds);
// A region's amplitude envelope (ampeg_attack, ampeg_decay, ampeg_release in
// seconds, ampeg_sustain in percent, held within 0 to 100); each stage the
// region does not give (absent, null, not a number, a negative time) keeps
// the block's default.
AmpEnvelope amp_envelope_of(const qm::Json& region);
// The frames a dimension region's playback starts into its wave: a 16-bit
// field of the block, so zones that start at offsets into one span share its
// wave.
inline constexpr std::size_t EWA_SAMPLE_START_OFFSET = 104;
inline constexpr std::int64_t EWA_SAMPLE_START_MAX = 65535;
std::string build_3ewa(const qm::Json& pan = 0, const qm::Json& velocity_upper_limit = 0, const AmpEnvelope& eg1 = {},
                       std::int64_t sample_start_offset = 0);

// A region's pan (-100..100) as the 3ewa pan value -64..63, and its volume in
// dB as the wsmp gain field (attenuation in 1/655360 dB).
std::int64_t gig_pan(const qm::Json& pan);
std::int64_t wsmp_gain(const qm::Json& volume_db);

// LIST "3prg" with one LIST "3ewl" ("3ewa" then "wsmp") per dimension region.
// Sequence form: one region per wsmp payload, `ewa` (when given) at least as
// long. Single form: `dimension_regions` copies (at least one).
std::string build_3prg(const std::vector<std::string>& wsmp,
                       const std::optional<std::vector<std::string>>& ewa = std::nullopt);
std::string build_3prg(std::string_view wsmp, std::int64_t dimension_regions = 1,
                       const std::optional<std::string>& ewa = std::nullopt);

// A wave-pool entry around `pcm_len` PCM bytes: the 44-byte head (LIST wave,
// fmt, data header) and the tail (pad byte, smpl loop, INFO name). The smpl
// chunk says `unity_note` (0..127), the root of the region the wave plays
// in, so a tool that reads the pool alone finds the wave's pitch.
std::pair<std::string, std::string> wave_entry_parts(std::int64_t pcm_len, std::int64_t channels,
                                                     std::int64_t sample_rate, std::int64_t bits, const qm::Json& name,
                                                     const qm::Json& loop_start = nullptr,
                                                     const qm::Json& loop_end = nullptr, std::int64_t unity_note = 60,
                                                     std::int64_t loop_type = 0);
std::string build_wave_entry(std::string_view pcm, std::int64_t channels, std::int64_t sample_rate, std::int64_t bits,
                             const qm::Json& name, const qm::Json& loop_start = nullptr,
                             const qm::Json& loop_end = nullptr, std::int64_t unity_note = 60);

}  // namespace qm::formats::gig
