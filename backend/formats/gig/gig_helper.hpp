#pragma once
// The GIG reader's byte level: a GIG file held in memory as one byte string,
// searched range by range. Damaged framing gives fewer or shorter chunks and
// defaults, never a read past the data: every field goes through the
// bounds-checked reads of ByteView, and every range a search returns lies
// inside the range it searched.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace qm::formats::gig {

namespace reader {

inline constexpr std::array<std::string_view, 2> RIFF_TYPES_GIG = {"DLS ", "gig "};

inline constexpr std::string_view LIST_INFO = "INFO";
inline constexpr std::string_view LIST_LINS = "lins";
inline constexpr std::string_view LIST_INS = "ins ";
inline constexpr std::string_view LIST_LRGN = "lrgn";
inline constexpr std::string_view LIST_RGN2 = "rgn2";
inline constexpr std::string_view LIST_RGN = "rgn ";
inline constexpr std::string_view LIST_3PRG = "3prg";
inline constexpr std::string_view LIST_3EWL = "3ewl";
inline constexpr std::string_view LIST_WVPL = "wvpl";
inline constexpr std::string_view LIST_WAVE = "wave";

inline constexpr std::string_view CHUNK_INAM = "INAM";
inline constexpr std::string_view CHUNK_RGNH = "rgnh";
inline constexpr std::string_view CHUNK_3LNK = "3lnk";
inline constexpr std::string_view CHUNK_WSMP = "wsmp";
inline constexpr std::string_view CHUNK_3EWA = "3ewa";
inline constexpr std::string_view CHUNK_PTBL = "ptbl";
inline constexpr std::string_view CHUNK_FMT = "fmt ";
inline constexpr std::string_view CHUNK_DATA = "data";
inline constexpr std::string_view CHUNK_SMPL = "smpl";
inline constexpr std::string_view CHUNK_EWAV = "ewav";
inline constexpr std::string_view CHUNK_VERS = "vers";

inline constexpr int DIMENSION_SAMPLECHANNEL = 0x80;
inline constexpr int DIMENSION_LAYER = 0x81;
inline constexpr int DIMENSION_VELOCITY = 0x82;
inline constexpr int DIMENSION_RELEASETRIGGER = 0x84;
inline constexpr int DIMENSION_ROUNDROBIN = 0x86;
inline constexpr int DIMENSION_RANDOM = 0x87;
inline constexpr int DIMENSION_ROUNDROBIN_KEYBOARD = 0x89;

inline constexpr std::uint32_t MAX_DIMENSION_REGIONS = 256;

// Display names of controller dimensions; nullptr for numbers without one.
const char* dimension_name(int dimension);

}  // namespace reader

// Bounds-checked little-endian reads of the file image. A read outside the
// image is a fault of the caller's clamping and throws, never reads on.
class ByteView {
 public:
  explicit ByteView(std::string_view data) : data_(data) {}
  std::size_t size() const { return data_.size(); }
  std::uint8_t u8(std::size_t at) const;
  std::uint16_t u16(std::size_t at) const;
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::uint32_t u32(std::size_t at) const;
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
  std::string_view bytes(std::size_t at, std::size_t count) const;

 private:
  void check(std::size_t at, std::size_t count) const;
  std::string_view data_;
};

// [start, end) offsets into the file image.
using ByteRange = std::pair<std::size_t, std::size_t>;

// One direct child of a walked range: the identifier (a list's type for a
// list), and its contents (after the list type for a list), clamped to the
// walked range.
struct ChunkEntry {
  std::string_view id;
  bool is_list = false;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The direct children of [start, end), one at a time. The position moves by
// the declared size (plus pad), so a chunk running past `end` is the last.
class ChunkWalker {
 public:
  ChunkWalker(std::string_view data, std::size_t start, std::size_t end);
  std::optional<ChunkEntry> next();

 private:
  ByteView view_;
  std::uint64_t pos_;
  std::size_t end_;
};

ChunkWalker iter_chunks(std::string_view data, std::size_t start, std::size_t end);
std::optional<ByteRange> find_chunk(std::string_view data, std::size_t start, std::size_t end,
                                    std::string_view target_id);
std::optional<ByteRange> find_list(std::string_view data, std::size_t start, std::size_t end,
                                   std::string_view target_type);
std::vector<ByteRange> find_all_lists(std::string_view data, std::size_t start, std::size_t end,
                                      std::string_view target_type);
// The u16 at "vers" + 2; 2 without a usable version chunk.
int parse_version_major(std::string_view data, std::size_t start, std::size_t end);
// The INAM of the first INFO list: strict UTF-8, else ISO-8859-1 (or the
// valid prefix when only a character cut by the end is wrong), trimmed;
// `fallback` when missing or empty.
std::string read_name(std::string_view data, std::size_t start, std::size_t end, std::string_view fallback = "");

// ---- Region header, sample info, volume and pan -------------------------------

struct RegionHeader {
  int lokey = 0, hikey = 127, lovel = 0, hivel = 127, key_group = 0;
};
RegionHeader parse_rgnh(std::string_view data, std::size_t start, std::size_t end);

struct SampleInfo {
  int unity_note = 60;
  int fine_tune = 0;
  std::optional<std::int64_t> loop_start;
  std::optional<std::int64_t> loop_end;
  bool looped = false;
  // The loop's type as the file marks it: 0 forward, 1 back and forth, 2
  // backward.
  std::uint32_t loop_type = 0;
};
SampleInfo parse_wsmp(std::string_view data, std::size_t start, std::size_t end);

// (volume in dB to 2 decimals, pan -100..100 to 1 decimal).
std::pair<double, double> parse_volume_pan(std::string_view data, std::size_t start, std::size_t end);
// The frames into its wave where a dimension region's playback starts (the
// 16-bit field at 104 of its "3ewa" block; 0 without one).
std::int64_t parse_sample_start_offset(std::string_view data, std::size_t start, std::size_t end);

// The amplitude envelope (EG1) of a dimension region's 3ewa block: attack,
// first decay and release in seconds, sustain in percent; nullopt without a
// block long enough to hold it.
struct AmpStages {
  double attack = 0.0, decay = 0.0, sustain = 100.0, release = 0.0;
};
std::optional<AmpStages> parse_amp_envelope(std::string_view data, std::size_t start, std::size_t end);
// A GIG time code (1200 x log2 of the seconds, in 1/65536 cents) in seconds;
// the lowest code means no time at all.
double gig_time_seconds(std::int32_t code);

// The bank and program of an instrument's header ("insh"): the bank as its
// select MSB times 128 plus its LSB, and whether it is marked a drum
// instrument; nullopt without a header.
struct InstrumentPatch {
  std::int64_t bank = 0, program = 0;
  bool drums = false;
};
std::optional<InstrumentPatch> parse_instrument_patch(std::string_view data, std::size_t start, std::size_t end);

// ---- Dimension regions ----------------------------------------------------------

struct DimensionDef {
  int dimension = 0, bits = 0, bit_position = 0, slot = 0;
  std::uint64_t zones = 0;  // the stored count, or 2^bits (capped) when it is 0
};

struct Link3 {
  std::uint32_t count = 0;
  std::vector<DimensionDef> dims;
  std::vector<std::int64_t> wave_indices;
};

// Zone counts are held capped here: far above any index below 256.
inline constexpr std::uint64_t ZONE_COUNT_CAP = 65536;

Link3 parse_3lnk(std::string_view data, std::size_t start, std::size_t end, int version_major);
std::uint64_t dimension_zone_index(std::uint64_t dimension_region_index, const DimensionDef* dimension);
std::optional<int> parse_dimension_upper_limit(std::string_view data, std::size_t start, std::size_t end,
                                               int version_major, int dimension_slot);
std::pair<std::int64_t, std::int64_t> velocity_bounds(std::string_view data,
                                                      const std::vector<ByteRange>& dim_region_lists,
                                                      std::int64_t dimension_region_index,
                                                      const DimensionDef* velocity_dimension, int version_major,
                                                      std::int64_t region_low, std::int64_t region_high);

// ---- Pool table, wave pool, wave decoding ------------------------------------------

std::vector<std::uint64_t> parse_ptbl(std::string_view data, std::size_t start, std::size_t end);

struct WaveEntry {
  bool compressed = false;
  std::optional<ByteRange> fmt;
  std::optional<ByteRange> data;
  std::string name;
  std::optional<std::int64_t> loop_start;
  std::optional<std::int64_t> loop_end;  // exclusive
};

// Pool offset (from the first byte after "wvpl") -> wave entry.
std::map<std::uint64_t, WaveEntry> walk_wave_pool(std::string_view data, std::size_t wvpl_start, std::size_t wvpl_end);

// One decoded wave, frame-major. Integer waves ("PCM_U8" .. "PCM_32") come
// as libsndfile's left-aligned 32-bit integers, so every sample is exact;
// every other wave as doubles (full scale 1.0).
struct DecodedWave {
  std::int64_t frames = 0;
  int channels = 0;
  int sample_rate = 0;
  std::optional<std::string> subtype;
  std::vector<std::int32_t> ints;
  std::vector<double> doubles;
  bool is_integer() const { return subtype && subtype->rfind("PCM_", 0) == 0; }
};

// libsndfile's refusal of a wave image, or a wave too large to decode.
class WaveDecodeError : public qm::RuntimeError, public qm::FileRefusal {
 public:
  using qm::RuntimeError::RuntimeError;
};

// A plain integer PCM wave (format tag 1, 8, 16, 24 or 32 bits, one or two
// channels, block align = channels x sample bytes) as its data bytes in the
// file, whole frames only: what extract_wave_pcm decodes, byte for byte
// (8-bit unsigned, the rest little-endian signed). nullopt for every other
// wave.
struct PlainPcm {
  std::string_view bytes;
  int channels = 0;
  int sample_rate = 0;
  int sample_bytes = 0;
  std::int64_t frames = 0;
  std::string subtype;
};
// `held`, when given, holds the data chunk's bytes (read elsewhere: the
// image may leave them out); otherwise they come from `data`.
std::optional<PlainPcm> plain_pcm(std::string_view data, const WaveEntry& wave_entry,
                                  std::optional<std::string_view> held = std::nullopt);

// The sample rate the wave's fmt chunk declares; nullopt without a fmt
// chunk long enough to hold one.
std::optional<std::uint32_t> declared_wave_rate(std::string_view data, const WaveEntry& wave_entry);

// nullopt when the entry lacks its fmt or data chunk. The image's header is
// built here; the data bytes are served from the file image in place.
std::optional<DecodedWave> extract_wave_pcm(std::string_view data, const WaveEntry& wave_entry,
                                            std::optional<std::string_view> held = std::nullopt);

}  // namespace qm::formats::gig
