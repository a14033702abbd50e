/*
 * Builds the binary pieces of a GIG file as byte strings. Fixed-width little-endian writers append
 * checked fields to a payload, and `chunk` and `list` wrap payloads with an id, a size and
 * padding. Most builders return a bare payload for the caller to wrap, while the 3prg, INFO and
 * wave builders return framed lists. Musical values from a region are mostly clipped or replaced
 * by a fallback, whereas structural values that do not fit their field throw qm::ValueError. No
 * state is kept between calls.
 */
#include "formats/gig/gig_chunks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/region_schema.hpp"
#include "model/sf2_units.hpp"  // OverflowError

namespace qm::formats::gig {

namespace {

// Both limits are allowed. Throwing here keeps an oversized number from being cut silently to its
// low bytes by put_le.
void check_fits(std::int64_t value, std::int64_t low, std::int64_t high, std::string_view field,
                std::string_view width) {
  if (value < low || value > high)
    throw qm::ValueError(std::string(field) + " " + std::to_string(value) + " does not fit its " + std::string(width) +
                         " field");
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  // Lowest byte first: 0x1234 in two bytes becomes 34 12. Higher bits are dropped without notice,
  // so range checks belong before this call.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The loop points of a wsmp record or a wave entry, truncated toward zero;
// nullopt when either is absent or the loop is empty.
std::optional<std::pair<std::int64_t, std::int64_t>> loop_points(const qm::Json& loop_start, const qm::Json& loop_end) {
  if (loop_start.is_null() || loop_end.is_null()) return std::nullopt;
  // Points that are present but unreadable make strict_int throw, and that is not caught here,
  // unlike in mapped_number.
  const std::int64_t start = qm::strict_int(loop_start);
  const std::int64_t end = qm::strict_int(loop_end);
  // The end is exclusive, so 100 to 100 holds no samples and counts as no loop, as does a reversed
  // pair.
  if (end <= start) return std::nullopt;
  return std::make_pair(start, end);
}

// The Part-wide reading of a pan or volume: empty values are 0, text may hold
// a decimal number, anything unreadable or non-finite is nullopt.
std::optional<double> mapped_number(const qm::Json& value) {
  // Empty and unreadable values are kept apart: the first is a plain 0, the second leaves the
  // choice to the caller.
  if (!qm::truthy(value)) return 0.0;
  double v = 0.0;
  try {
    v = qm::strict_real(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string name_text(const qm::Json& name) {
  if (name.is_null()) return {};
  if (name.is_string()) return name.get<std::string>();
  return qm::value_text(name);
}

}  // namespace

void put_u8(std::string& out, std::int64_t value, std::string_view field) {
  check_fits(value, 0, 255, field, "unsigned 8-bit");
  put_le(out, static_cast<std::uint64_t>(value), 1);
}

void put_u16(std::string& out, std::int64_t value, std::string_view field) {
  check_fits(value, 0, 65535, field, "unsigned 16-bit");
  put_le(out, static_cast<std::uint64_t>(value), 2);
}

void put_u32(std::string& out, std::int64_t value, std::string_view field) {
  check_fits(value, 0, 4294967295LL, field, "unsigned 32-bit");
  put_le(out, static_cast<std::uint64_t>(value), 4);
}

void put_i32(std::string& out, std::int64_t value, std::string_view field) {
  check_fits(value, INT32_MIN, INT32_MAX, field, "signed 32-bit");
  // The narrowing casts keep the two's complement pattern: -1 is written as FF FF FF FF.
  put_le(out, static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value))), 4);
}

std::int64_t clip(const qm::Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback) {
  try {
    return model::clip_int(value, low, high, fallback);
  } catch (const model::OverflowError&) {
    return fallback;  // an infinite value is as unusable as NaN
  }
}

std::string chunk(std::string_view chunk_id, std::string_view payload) {
  if (chunk_id.size() != 4) throw qm::ValueError("chunk id must be four bytes: " + qm::quoted(chunk_id));
  std::string out;
  out.reserve(8 + payload.size() + 1);
  out.append(chunk_id);
  // The size counts the payload without the id, the size field or the padding. A payload of 5
  // bytes states 5 and takes 8 + 5 + 1 = 14 bytes.
  put_u32(out, static_cast<std::int64_t>(payload.size()), "chunk size");
  out.append(payload);
  // RIFF chunks start at even offsets, so an odd payload is followed by one zero byte.
  if (payload.size() % 2 == 1) out.push_back('\0');
  return out;
}

std::string list(std::string_view list_type, std::string_view payload) {
  if (list_type.size() != 4) throw qm::ValueError("list type must be four bytes: " + qm::quoted(list_type));
  std::string body;
  body.reserve(4 + payload.size());
  // The list type is part of the LIST payload and so of its size: 10 bytes of content state 14.
  body.append(list_type);
  body.append(payload);
  return chunk("LIST", body);
}

std::string info(const qm::Json& name) {
  std::string text = name_text(name);
  // At most 255 bytes of text are kept, which with the terminator makes 256. The byte at the cut
  // exists because the text is longer than that.
  if (text.size() > 255) {
    std::size_t cut = 255;
    // Back off to the first byte of the character the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  // The terminator belongs to the chunk and is counted: "Piano" states 6 bytes.
  text.push_back('\0');
  return list("INFO", chunk("INAM", text));
}

// Six 16-bit fields, 12 bytes. Ranges are written as given: neither their order nor a limit of 127
// is checked.
std::string build_rgnh(std::int64_t lokey, std::int64_t hikey, std::int64_t lovel, std::int64_t hivel,
                       std::int64_t key_group) {
  std::string out;
  put_u16(out, lokey, "lokey");
  put_u16(out, hikey, "hikey");
  put_u16(out, lovel, "lovel");
  put_u16(out, hivel, "hivel");
  put_u16(out, 0, "options");
  put_u16(out, key_group, "key_group");
  return out;
}

// Writes a 20-byte header and, for a usable loop, a 16-byte record after it. The loop count and
// the presence of the record follow from the same test, so they cannot disagree.
std::string build_wsmp(const qm::Json& unity_note, const qm::Json& fine_tune, const qm::Json& gain,
                       const qm::Json& loop_start, const qm::Json& loop_end, std::int64_t loop_type) {
  const auto loop = loop_points(loop_start, loop_end);
  std::string out;
  put_u32(out, 20, "wsmp header size");
  put_u16(out, clip(unity_note, 0, 127, 60), "unity_note");
  // Clipped to the signed 16-bit range first, then stored as its two's complement pattern, so -1
  // becomes FF FF.
  put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(clip(fine_tune, -32768, 32767, 0))), 2);
  put_i32(out, clip(gain, INT32_MIN, INT32_MAX, 0), "gain");
  put_u32(out, 0, "options");
  put_u32(out, loop ? 1 : 0, "loop count");
  if (loop) {
    // A start before the first sample is moved to 0 while the end stays: -5 to 100 becomes start 0
    // and length 100.
    const std::int64_t start = std::max<std::int64_t>(0, loop->first);
    put_u32(out, 16, "loop record size");
    put_u32(out, loop_type, "loop type");
    put_u32(out, start, "loop_start");
    // This record stores a length, where the smpl chunk of a wave entry stores the last sample:
    // 100 to 500 is written as 400 here.
    put_u32(out, loop->second - start, "loop length");
  }
  return out;
}

// The channel is written before the pool index, the reverse of the parameter order.
std::string build_wlnk(std::int64_t pool_index, std::int64_t channel) {
  std::string out;
  put_u16(out, 0, "options");
  put_u16(out, 0, "phase group");
  put_u32(out, channel, "channel");
  put_u32(out, pool_index, "pool_index");
  return out;
}

std::string build_3lnk(const std::vector<std::int64_t>& pool_indices, std::int64_t velocity_zones) {
  std::vector<DimensionSpec> dims;
  // A single velocity zone needs no dimension, and the table is then written with an empty list of
  // them.
  if (velocity_zones > 1) {
    const auto n = static_cast<std::int64_t>(pool_indices.size());
    // The bits must be able to number the last entry: 4 entries have the highest index 3 and need
    // 2 bits, 5 entries need 3.
    const std::uint64_t top = static_cast<std::uint64_t>(n > 0 ? n - 1 : 1);  // bit length of -1 is 1
    dims.push_back({DIMENSION_VELOCITY, static_cast<std::int64_t>(std::bit_width(top)), velocity_zones});
  }
  return build_3lnk(pool_indices, dims);
}

std::string build_3lnk(const std::vector<std::int64_t>& pool_indices, const std::vector<DimensionSpec>& dimensions) {
  if (dimensions.size() > MAX_DIMENSION_DEFINITIONS)
    throw qm::ValueError(std::to_string(dimensions.size()) + " dimensions do not fit the " +
                         std::to_string(MAX_DIMENSION_DEFINITIONS) + " definitions of a region");
  const auto n = static_cast<std::int64_t>(pool_indices.size());
  // The table has a fixed minimum number of slots and grows only when there are more entries than
  // that.
  const std::int64_t slots = std::max(n, LNK_MAX_DIMENSION_REGIONS_V2);
  std::string out;
  out.reserve(LNK_TABLE_OFFSET_V2 + 4 * static_cast<std::size_t>(slots));
  put_u32(out, n, "dimension region count");
  // Room for five definitions of 8 bytes; those not used stay zero.
  std::string defs(40, '\0');
  std::int64_t position = 0;
  for (std::size_t d = 0; d < dimensions.size(); ++d) {
    const DimensionSpec& dim = dimensions[d];
    // Dimensions share one 8-bit selector, so their bits together may not exceed 8. The position
    // is where the next dimension's bits begin.
    if (dim.bits < 0 || position + dim.bits > 8)
      throw qm::ValueError("dimension bits " + std::to_string(position + dim.bits) + " exceed the 8 of a region");
    std::string def;
    put_u8(def, dim.type, "dimension type");
    put_u8(def, dim.bits, "dimension bits");
    put_u8(def, position, "bit position");
    // The mask covers this dimension's bits at their place in the selector: 2 bits at position 3
    // give 3 << 3 = 24.
    put_u8(def, ((std::int64_t{1} << dim.bits) - 1) << position, "dimension bit mask");
    put_u8(def, dim.zones, "dimension zones");
    // The five bytes written replace five of the eight in the slot, so the total length stays 40
    // and the last three bytes stay zero.
    defs.replace(8 * d, def.size(), def);
    position += dim.bits;
  }
  out.append(defs);
  // Slots beyond the given entries hold -1 to mark them as unused.
  for (std::int64_t i = 0; i < slots; ++i)
    put_i32(out, i < n ? pool_indices[static_cast<std::size_t>(i)] : -1, "pool index");
  return out;
}

std::int64_t gig_instrument_index(const qm::Json& region) {
  const qm::Json* value = qm::find_key(region, "exportInstrumentIndex");
  if (value == nullptr) return 0;
  try {
    // A negative index is raised to 0, the same answer as for a missing one.
    return std::max<std::int64_t>(0, qm::strict_int(*value));
  } catch (const qm::Error&) {
    return 0;  // text that is no whole number, NaN, infinity, another kind
  }
}

std::int64_t gig_bank_word(std::int64_t bank) {
  const std::int64_t b = std::clamp<std::int64_t>(bank, 0, 16383);
  // The 14-bit bank is split into two halves of 7 bits, the upper one moved to the next byte: 300
  // is 2 * 128 + 44 and becomes 2 * 256 + 44 = 556.
  const std::int64_t word = ((b >> 7) << 8) | (b & 0x7F);
  // The comparison uses the clamped bank number, not the split word.
  return b == PERCUSSION_BANK ? word | static_cast<std::int64_t>(INSTRUMENT_DRUMS_FLAG) : word;
}

// The bank is written unchanged; splitting a plain bank number and adding the drum flag is the
// work of gig_bank_word.
std::string build_insh(std::int64_t region_count, std::int64_t bank, std::int64_t program) {
  std::string out;
  put_u32(out, region_count, "region_count");
  put_u32(out, bank, "bank");
  put_u32(out, program, "program");
  return out;
}

std::string build_3ewg(std::int64_t keyswitch_low, std::int64_t keyswitch_high) {
  // The low key is shifted left by one bit below, so it must fit 7 bits: 127 becomes 254, which
  // still fits the byte. The high key is not shifted and has just the limit of its byte.
  check_fits(keyswitch_low, 0, 127, "key-switch low key", "7-bit");
  std::string out;
  put_u16(out, 0, "effect send");
  put_i32(out, 0, "attenuation");
  put_u16(out, 0, "fine tune");
  put_u16(out, 2, "pitch-bend range");
  put_u8(out, keyswitch_low << 1, "key-switch low key");
  put_u8(out, keyswitch_high, "key-switch high key");
  return out;
}

std::int32_t gig_time_code(double seconds) {
  // Written as a negated comparison so that NaN, for which comparisons are false, is caught
  // together with zero and negative times.
  if (!(seconds > 0.0)) return EWA_TIME_ZERO;
  // Time is coded as 1200 steps per doubling, with 16 fractional bits: 1 s gives 0, 2 s gives
  // 78643200 and 0.5 s gives -78643200.
  const double code = std::nearbyint(1200.0 * std::log2(seconds) * 65536.0);
  // The smallest code is the one that means no time at all.
  const double low = static_cast<double>(EWA_TIME_ZERO) + 1.0;
  const double high = static_cast<double>(INT32_MAX) - 1.0;
  if (std::isnan(code)) return EWA_TIME_ZERO;
  // Clamped while still a double, because converting a value outside the 32-bit range, such as the
  // infinite code of an infinite time, would be undefined.
  return static_cast<std::int32_t>(std::clamp(code, low, high));
}

// Stages that are absent or unusable keep the defaults of AmpEnvelope, so a region may state any
// subset of them.
AmpEnvelope amp_envelope_of(const qm::Json& region) {
  AmpEnvelope eg1;
  const auto stated = [&](const char* key) -> std::optional<double> {
    // A stage the region leaves empty is not a stage of 0 s (nor a sustain
    // of silence).
    const qm::Json* v = qm::find_key(region, key);
    // Must come before mapped_number, which reads empty values as 0 and would turn a blank stage
    // into a stated one.
    if (v == nullptr || v->is_null() || v->is_boolean() || (v->is_string() && qm::strip(v->get<std::string>()).empty()))
      return std::nullopt;
    const auto x = mapped_number(*v);
    if (!x || !std::isfinite(*x)) return std::nullopt;
    return *x;
  };
  // A negative time is no stage; a sustain beyond either end is held there.
  const auto seconds = [&](const char* key) {
    const auto t = stated(key);
    return t && *t >= 0.0 ? t : std::nullopt;
  };
  if (const auto t = seconds("ampeg_attack")) eg1.attack = gig_time_code(*t);
  if (const auto t = seconds("ampeg_decay")) eg1.decay = gig_time_code(*t);
  if (const auto t = seconds("ampeg_release")) eg1.release = gig_time_code(*t);
  // The sustain is given in percent and stored in thousandths: 75.5 becomes 755.
  if (const auto level = stated("ampeg_sustain")) eg1.sustain_permille = clip(qm::Json(*level * 10.0), 0, 1000, 1000);
  return eg1;
}

std::string build_3ewa(const qm::Json& pan, const qm::Json& velocity_upper_limit, const AmpEnvelope& eg1,
                       std::int64_t sample_start_offset) {
  check_fits(sample_start_offset, 0, EWA_SAMPLE_START_MAX, "sample start offset", "16-bit");
  std::string out(EWA_SIZE, '\0');
  // Overwrites bytes in place with the same number of bytes, so the record keeps its size and
  // later offsets stay right. Offsets not written below remain zero.
  auto at = [&out](std::size_t offset, std::int64_t value, int bytes) {
    std::string field;
    put_le(field, static_cast<std::uint64_t>(value), bytes);
    out.replace(offset, field.size(), field);
  };
  // The record begins with its own size.
  at(0, static_cast<std::int64_t>(EWA_SIZE), 4);
  const std::pair<std::size_t, std::int32_t> times[] = {{8, EWA_TIME_ZERO},        {28, eg1.attack},
                                                        {32, eg1.decay},           {40, eg1.release},
                                                        {52, EWA_TIME_ZERO},       {56, EWA_TIME_5MS},
                                                        {64, EWA_TIME_300MS},      {80, EWA_INFINITE_SUSTAIN},
                                                        {88, EWA_INFINITE_SUSTAIN}};
  // The signed time codes are stored as their 32-bit patterns.
  for (const auto& [offset, code] : times) at(offset, static_cast<std::uint32_t>(code), 4);
  at(38, eg1.sustain_permille, 2);
  at(62, 1000, 2);
  at(96, 3, 1);
  at(97, 3, 1);
  at(98, 32, 1);
  at(110, 1, 1);
  const std::int64_t p = clip(pan, -64, 63, 0);
  // Values from 0 up are stored as they are, negative ones from 64 upwards: -1 becomes 64 and -64
  // becomes 127, so the result stays within 0..127.
  at(EWA_PAN_OFFSET, p >= 0 ? p : 63 - p, 1);
  at(EWA_VELOCITY_UPPER_LIMIT_OFFSET, clip(velocity_upper_limit, 0, 127, 0), 1);
  at(EWA_SAMPLE_START_OFFSET, sample_start_offset, 2);
  return out;
}

std::int64_t gig_pan(const qm::Json& pan) {
  const auto v = mapped_number(pan);
  if (!v) return 0;
  // Scales -100..100 to the signed range of the format: 100 gives 63 and -100 gives -63. An
  // unreadable pan has already been answered with the centre, 0.
  return clip(qm::Json(*v * 63.0 / 100.0), -64, 63, 0);
}

std::int64_t wsmp_gain(const qm::Json& volume_db) {
  const auto v = mapped_number(volume_db);
  if (!v) return 0;
  // The sign is turned and a decibel is 10 * 65536 steps: -6 dB gives 3932160.
  const double gain = qm::round_half_even(-*v * 655360.0);
  // Far beyond any field: build_wsmp clamps to 32 bits anyway.
  constexpr double LIMIT = 9.0e18;
  // Converting a double outside the 64-bit range is undefined, so the limit lies a little below
  // 2^63.
  if (gain >= LIMIT) return static_cast<std::int64_t>(LIMIT);
  if (gain <= -LIMIT) return -static_cast<std::int64_t>(LIMIT);
  return static_cast<std::int64_t>(gain);
}

std::string build_3prg(const std::vector<std::string>& wsmp, const std::optional<std::vector<std::string>>& ewa) {
  // Too few records throw; surplus ones are ignored, since the loop runs over the wsmp payloads.
  if (ewa && ewa->size() < wsmp.size())
    throw qm::ValueError("3ewa payloads: " + std::to_string(ewa->size()) + " for " + std::to_string(wsmp.size()) +
                         " dimension regions");
  // Built once for all dimension regions, and skipped when the caller brings its own records.
  const std::string default_ewa = ewa ? std::string() : build_3ewa();
  std::string body;
  for (std::size_t i = 0; i < wsmp.size(); ++i) {
    const std::string& block = ewa ? (*ewa)[i] : default_ewa;
    // Within a dimension region the 3ewa chunk comes before the wsmp chunk.
    body += list("3ewl", chunk("3ewa", block) + chunk("wsmp", wsmp[i]));
  }
  return list("3prg", body);
}

std::string build_3prg(std::string_view wsmp, std::int64_t dimension_regions, const std::optional<std::string>& ewa) {
  // A count of zero or less still gives one dimension region.
  const std::int64_t count = std::max<std::int64_t>(dimension_regions, 1);
  const std::string block = ewa ? *ewa : build_3ewa();
  // The regions are identical here, so one is framed and then repeated.
  const std::string one = list("3ewl", chunk("3ewa", block) + chunk("wsmp", wsmp));
  std::string body;
  body.reserve(one.size() * static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) body += one;
  return list("3prg", body);
}

// Returns the bytes before and after the audio, so the caller can write the samples between them
// without joining everything in memory. Exactly pcm_len bytes must go there, because the sizes in
// the head already count them.
std::pair<std::string, std::string> wave_entry_parts(std::int64_t pcm_len, std::int64_t channels,
                                                     std::int64_t sample_rate, std::int64_t bits, const qm::Json& name,
                                                     const qm::Json& loop_start, const qm::Json& loop_end,
                                                     std::int64_t unity_note, std::int64_t loop_type) {
  // Bytes of one frame: 2 channels of 24 bits give 6.
  const std::int64_t block_align = channels * (bits / 8);
  std::string fmt;
  put_u16(fmt, WAVE_FORMAT_PCM, "format tag");
  put_u16(fmt, channels, "channels");
  put_u32(fmt, sample_rate, "sample_rate");
  put_u32(fmt, sample_rate * block_align, "byte rate");
  put_u16(fmt, block_align, "block align");
  put_u16(fmt, bits, "bits");
  // The data chunk's header is written by hand, since `chunk` would need the audio itself as its
  // payload.
  std::string head_body = chunk("fmt ", fmt) + "data";
  put_u32(head_body, pcm_len, "pcm_len");

  std::string tail;
  // The padding byte of the data chunk follows the audio, so it has to open the tail.
  if (pcm_len % 2 == 1) tail.push_back('\0');
  if (const auto loop = loop_points(loop_start, loop_end)) {
    std::string smpl;
    // Nanoseconds per sample, cut to a whole number: 44100 Hz gives 22675. A rate of 0 is answered
    // apart to avoid the division.
    const std::int64_t period =
        sample_rate == 0 ? 0 : static_cast<std::int64_t>(1000000000.0 / static_cast<double>(sample_rate));
    // Nine 32-bit header fields; the 1 near the end is the number of loop records, and exactly one
    // follows.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{0}, period, std::clamp<std::int64_t>(unity_note, 0, 127),
                           std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{1}, std::int64_t{0}})
      put_u32(smpl, v, "smpl header");
    put_u32(smpl, 0, "cue point id");
    put_u32(smpl, loop_type, "loop type");
    put_u32(smpl, loop->first, "loop_start");
    // The smpl chunk names the last sample played, so the exclusive end is lowered by one: 500
    // becomes 499.
    put_u32(smpl, loop->second - 1, "loop_end");
    put_u32(smpl, 0, "loop fraction");
    put_u32(smpl, 0, "loop play count");
    tail += chunk("smpl", smpl);
  }
  if (!name_text(name).empty()) tail += info(name);

  std::string head = "LIST";
  // Counts the four bytes of "wave", the head body, the audio and the tail with its padding, but
  // not "LIST" or this field. The head body is 32 bytes, so 100 bytes of audio with an empty tail
  // state 32 + 4 + 100 = 136.
  put_u32(head, static_cast<std::int64_t>(head_body.size()) + 4 + pcm_len + static_cast<std::int64_t>(tail.size()),
          "wave entry size");
  head += "wave";
  head += head_body;
  return {std::move(head), std::move(tail)};
}

std::string build_wave_entry(std::string_view pcm, std::int64_t channels, std::int64_t sample_rate, std::int64_t bits,
                             const qm::Json& name, const qm::Json& loop_start, const qm::Json& loop_end,
                             std::int64_t unity_note) {
  // Takes the length from the audio itself, so the sizes in the head match what is joined below.
  auto [head, tail] = wave_entry_parts(static_cast<std::int64_t>(pcm.size()), channels, sample_rate, bits, name,
                                       loop_start, loop_end, unity_note);
  std::string out;
  out.reserve(head.size() + pcm.size() + tail.size());
  out += head;
  out.append(pcm);
  out += tail;
  return out;
}

}  // namespace qm::formats::gig
