/*
 * Turns the bytes of a GIG file into small records through bounds-checked little-endian reads.
 * Each parser is given the whole data and a range in it, finds its chunk by walking the chunks
 * that lie directly in that range, and reads fields at set offsets from the chunk's body. Ranges
 * are positions in the whole data, so the contents found for a list can serve as the range of the
 * next search. Nothing is kept between calls apart from a walker's own position. A chunk that is
 * absent or too short yields defaults, a fallback or nullopt, whereas a read past the data throws.
 */
#include "formats/gig/gig_helper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::formats::gig {

namespace reader {

// Answers null for a code outside the table, so test the pointer before making a string of it. The
// names are literals and need no freeing.
const char* dimension_name(int dimension) {
  switch (dimension) {
    case 0x01: return "Mod Wheel";
    case 0x02: return "Breath";
    case 0x04: return "Foot";
    case 0x05: return "Portamento Time";
    case 0x0C: return "Effect 1";
    case 0x0D: return "Effect 2";
    case 0x10: return "General Purpose 1";
    case 0x11: return "General Purpose 2";
    case 0x12: return "General Purpose 3";
    case 0x13: return "General Purpose 4";
    case 0x30: return "General Purpose 5";
    case 0x31: return "General Purpose 6";
    case 0x32: return "General Purpose 7";
    case 0x33: return "General Purpose 8";
    case 0x40: return "Sustain Pedal";
    case 0x41: return "Portamento";
    case 0x42: return "Sostenuto";
    case 0x43: return "Soft Pedal";
    case 0x5B: return "Effect 1 Depth";
    case 0x5C: return "Effect 2 Depth";
    case 0x5D: return "Effect 3 Depth";
    case 0x5E: return "Effect 4 Depth";
    case 0x5F: return "Effect 5 Depth";
    case 0x83: return "Aftertouch";
    case 0x85: return "Keyboard";
    case 0x88: return "Smart MIDI";
    default: return nullptr;
  }
}

}  // namespace reader

// ---- ByteView -------------------------------------------------------------------

void ByteView::check(std::size_t at, std::size_t count) const {
  // The first test must come first: it proves that the subtraction cannot wrap, where `at + count`
  // could overflow. With 10 bytes of data, 4 at position 8 fail because only 2 remain; 0 bytes at
  // position 10 pass.
  if (at > data_.size() || count > data_.size() - at)
    throw qm::RuntimeError("GIG read of " + std::to_string(count) + " bytes at " + std::to_string(at) + " outside " +
                           std::to_string(data_.size()) + " bytes");
}

std::uint8_t ByteView::u8(std::size_t at) const {
  check(at, 1);
  return static_cast<std::uint8_t>(data_[at]);
}

std::uint16_t ByteView::u16(std::size_t at) const {
  check(at, 2);
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the other
  // half. Bytes 34 12 read as 0x1234.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(data_[at]) |
                                    (static_cast<std::uint8_t>(data_[at + 1]) << 8));
}

std::uint32_t ByteView::u32(std::size_t at) const {
  check(at, 4);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(data_[at + static_cast<std::size_t>(i)]);
  return v;
}

// The view points into the data, so it must not outlive it.
std::string_view ByteView::bytes(std::size_t at, std::size_t count) const {
  check(at, count);
  return data_.substr(at, count);
}

// ---- Chunk walking ------------------------------------------------------------

namespace {

// An end before the start counts as empty; plain subtraction would wrap to a huge length and get
// past the callers' minimum-size tests.
std::size_t length_of(const ByteRange& r) { return r.second > r.first ? r.second - r.first : 0; }

}  // namespace

ChunkWalker::ChunkWalker(std::string_view data, std::size_t start, std::size_t end)
    : view_(data), pos_(start), end_(std::min(end, data.size())) {}

// Answers nullopt once fewer than 8 bytes, one chunk header, are left. A list is reported under
// its type with its contents starting after that type, so a caller has to look at `is_list` as
// well as `id`.
std::optional<ChunkEntry> ChunkWalker::next() {
  if (pos_ + 8 > end_) return std::nullopt;
  const auto at = static_cast<std::size_t>(pos_);
  const std::string_view id = view_.bytes(at, 4);
  const std::uint64_t size = view_.u32(at + 4);
  const std::uint64_t body = pos_ + 8;
  // A declared size that runs past the range is cut to it, so the entry's contents stay inside the
  // parent.
  const auto contents_end = static_cast<std::size_t>(std::min<std::uint64_t>(end_, body + size));
  // Odd sizes carry a pad byte: a chunk at 0 with size 5 puts the next header at 8 + 5 + 1 = 14.
  // The step takes the declared size, not the cut one, so an oversized chunk ends the walk instead
  // of having its insides read as headers.
  pos_ = body + size + (size % 2);
  if (id == "LIST" && body + 4 <= end_) {
    const auto start = static_cast<std::size_t>(body + 4);
    // A list shorter than its type has empty contents.
    return ChunkEntry{view_.bytes(static_cast<std::size_t>(body), 4), true, start, std::max(start, contents_end)};
  }
  // A LIST with no room left for its type also ends up here, as an ordinary chunk, so the list
  // searches pass over it.
  return ChunkEntry{id, false, static_cast<std::size_t>(body), contents_end};
}

ChunkWalker iter_chunks(std::string_view data, std::size_t start, std::size_t end) {
  return ChunkWalker(data, start, end);
}

// The first match wins, and nested lists are not entered: to reach a deeper chunk, find its list
// first and search that range.
std::optional<ByteRange> find_chunk(std::string_view data, std::size_t start, std::size_t end,
                                    std::string_view target_id) {
  ChunkWalker walk(data, start, end);
  while (auto e = walk.next())
    if (!e->is_list && e->id == target_id) return ByteRange{e->start, e->end};
  return std::nullopt;
}

std::optional<ByteRange> find_list(std::string_view data, std::size_t start, std::size_t end,
                                   std::string_view target_type) {
  ChunkWalker walk(data, start, end);
  while (auto e = walk.next())
    if (e->is_list && e->id == target_type) return ByteRange{e->start, e->end};
  return std::nullopt;
}

// Keeps file order, which matters if the result goes to velocity_bounds, where a list's position
// is its dimension region index.
std::vector<ByteRange> find_all_lists(std::string_view data, std::size_t start, std::size_t end,
                                      std::string_view target_type) {
  std::vector<ByteRange> out;
  ChunkWalker walk(data, start, end);
  while (auto e = walk.next())
    if (e->is_list && e->id == target_type) out.emplace_back(e->start, e->end);
  return out;
}

// The major number is the upper half of the first 32-bit word: bytes 00 00 03 00 give 3. Without a
// usable chunk the answer is 2, which selects the older layout wherever the code tests for `> 2`.
int parse_version_major(std::string_view data, std::size_t start, std::size_t end) {
  const auto vers = find_chunk(data, start, end, reader::CHUNK_VERS);
  if (!vers || length_of(*vers) < 4) return 2;
  return ByteView(data).u16(vers->first + 2);
}

// ---- Names ------------------------------------------------------------------------

namespace {

struct Utf8Check {
  std::size_t valid_prefix = 0;  // bytes before the first ill-formed sequence
  bool valid = true;
  bool cut_by_end = false;  // that sequence is valid as far as it goes
};

// The lead byte decides how many bytes follow and may narrow the range of the second one. That
// narrowing rejects overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4), which
// a plain 80..BF test would let through.
Utf8Check check_utf8(std::string_view raw) {
  Utf8Check r;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      r.valid = false;
      r.valid_prefix = i;
      return r;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // Reached only if the bytes present so far fit the sequence, since an unfit one returns
      // below. A final C3 is thus cut by the end, while E2 41 is simply ill-formed.
      if (i + k >= raw.size()) {
        r.valid = false;
        r.valid_prefix = i;
        r.cut_by_end = true;
        return r;
      }
      const auto c = static_cast<unsigned char>(raw[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        r.valid = false;
        r.valid_prefix = i;
        return r;
      }
    }
    i += need + 1;
  }
  r.valid_prefix = raw.size();
  return r;
}

// A Latin-1 byte equals its code point and takes at most two bytes in UTF-8 (E9 becomes C3 A9), so
// twice the length is enough to reserve.
std::string latin1_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) out += qm::utf8_encode(static_cast<char32_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string read_name(std::string_view data, std::size_t start, std::size_t end, std::string_view fallback) {
  const auto info = find_list(data, start, end, reader::LIST_INFO);
  if (!info) return std::string(fallback);
  const auto inam = find_chunk(data, info->first, info->second, reader::CHUNK_INAM);
  if (!inam) return std::string(fallback);
  std::string_view raw = ByteView(data).bytes(inam->first, length_of(*inam));
  if (const std::size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  std::string text;
  const Utf8Check check = check_utf8(raw);
  if (check.valid) {
    text = std::string(raw);
  } else {
    const std::string_view prefix = raw.substr(0, check.valid_prefix);
    const bool high_byte = std::any_of(prefix.begin(), prefix.end(), [](char c) { return (c & 0x80) != 0; });
    // A name broken off inside a character is kept as UTF-8 up to the break only if something
    // speaks for UTF-8: an earlier multi-byte character, or a length of 255 or more. Otherwise the
    // last byte is taken as Latin-1: "Caf" plus E9 looks cut off too, but its prefix is plain
    // ASCII, so it becomes "Café" and not "Caf".
    text = check.cut_by_end && (high_byte || raw.size() >= 255) ? std::string(prefix) : latin1_to_utf8(raw);
  }
  text = qm::strip(text);
  return text.empty() ? std::string(fallback) : text;
}

// ---- Region header, sample info, volume and pan ----------------------------------

RegionHeader parse_rgnh(std::string_view data, std::size_t start, std::size_t end) {
  RegionHeader h;
  const auto rgnh = find_chunk(data, start, end, reader::CHUNK_RGNH);
  if (!rgnh || length_of(*rgnh) < 8) return h;
  const ByteView v(data);
  h.lokey = v.u16(rgnh->first);
  h.hikey = v.u16(rgnh->first + 2);
  h.lovel = v.u16(rgnh->first + 4);
  h.hivel = v.u16(rgnh->first + 6);
  // The key group ends at byte 12, so a chunk of 8 to 11 bytes still gives its key and velocity
  // ranges and leaves the group at its default.
  if (length_of(*rgnh) >= 12) h.key_group = v.u16(rgnh->first + 10);
  return h;
}

SampleInfo parse_wsmp(std::string_view data, std::size_t start, std::size_t end) {
  SampleInfo s;
  const auto wsmp = find_chunk(data, start, end, reader::CHUNK_WSMP);
  if (!wsmp || length_of(*wsmp) < 20) return s;
  const ByteView v(data);
  const std::uint64_t header_size = v.u32(wsmp->first);
  s.unity_note = v.u16(wsmp->first + 4);
  s.fine_tune = v.i16(wsmp->first + 6);
  const std::uint32_t loop_count = v.u32(wsmp->first + 16);
  // The loop record is placed by the header size stored in the chunk, not by a constant: with a
  // size of 20 it needs a chunk of at least 36 bytes. The 64-bit sum keeps a huge stored size from
  // wrapping past the check below. Only the first record is read, and without one `looped` keeps
  // its default while the note and tuning still hold.
  const std::uint64_t record = wsmp->first + header_size;
  if (loop_count == 0 || record + 16 > wsmp->second) return s;
  const auto at = static_cast<std::size_t>(record);
  s.loop_type = v.u32(at + 4);
  s.loop_start = v.u32(at + 8);
  // The file stores a length, so the end is one past the last looped frame: start 1000 and length
  // 500 give 1500.
  s.loop_end = *s.loop_start + static_cast<std::int64_t>(v.u32(at + 12));
  s.looped = true;
  return s;
}

std::pair<double, double> parse_volume_pan(std::string_view data, std::size_t start, std::size_t end) {
  const ByteView v(data);
  double volume = 0.0, pan = 0.0;
  if (const auto wsmp = find_chunk(data, start, end, reader::CHUNK_WSMP); wsmp && length_of(*wsmp) >= 12) {
    // The stored gain is divided by 655360 with its sign reversed: 3932160 becomes -6.0.
    volume = qm::round_to(-static_cast<double>(v.i32(wsmp->first + 8)) / 655360.0, 2);
    if (volume == 0.0) volume = 0.0;  // never -0.0
  }
  if (const auto ewa = find_chunk(data, start, end, reader::CHUNK_3EWA); ewa && length_of(*ewa) > 109) {
    const int raw = v.u8(ewa->first + 109);
    // Values from 64 up are the negative side, counting down from -1: 32 gives 50.8, 64 gives
    // -1.6. 127 gives -64, or -101.6 before the clamp, which is why the clamp is needed.
    const int signed_pan = raw < 64 ? raw : 63 - raw;
    pan = static_cast<double>(signed_pan) * 100.0 / 63.0;
    pan = std::max(std::min(pan, 100.0), -100.0);
    pan = qm::round_to(pan, 1);
    if (pan == 0.0) pan = 0.0;
  }
  return {volume, pan};
}

std::int64_t parse_sample_start_offset(std::string_view data, std::size_t start, std::size_t end) {
  const auto ewa = find_chunk(data, start, end, reader::CHUNK_3EWA);
  if (!ewa || length_of(*ewa) < 106) return 0;
  return ByteView(data).u16(ewa->first + 104);
}

// The code is a base-2 logarithm of seconds, scaled by 1200 * 65536: 0 is 1 s, 78643200 is 2 s,
// -78643200 is 0.5 s. The lowest code means no time at all, where the formula would give a tiny
// positive one.
double gig_time_seconds(std::int32_t code) {
  if (code == std::numeric_limits<std::int32_t>::min()) return 0.0;
  return std::exp2(static_cast<double>(code) / 65536.0 / 1200.0);
}

std::optional<AmpStages> parse_amp_envelope(std::string_view data, std::size_t start, std::size_t end) {
  const ByteView v(data);
  const auto ewa = find_chunk(data, start, end, reader::CHUNK_3EWA);
  if (!ewa || length_of(*ewa) < 44) return std::nullopt;
  // Beyond 100 s a stage is no envelope a player keeps: held there.
  const auto seconds = [&](std::size_t offset) {
    return qm::round_to(std::min(100.0, gig_time_seconds(v.i32(ewa->first + offset))), 4);
  };
  AmpStages stages;
  stages.attack = seconds(28);
  stages.decay = seconds(32);
  // Sustain is stored in tenths of a percent: 500 gives 50.0, and anything above 1000 is held at
  // 100.0.
  stages.sustain = qm::round_to(std::min(1000.0, static_cast<double>(v.u16(ewa->first + 38))) / 10.0, 1);
  stages.release = seconds(40);
  return stages;
}

std::optional<InstrumentPatch> parse_instrument_patch(std::string_view data, std::size_t start, std::size_t end) {
  const ByteView v(data);
  const auto insh = find_chunk(data, start, end, "insh");
  if (!insh || length_of(*insh) < 12) return std::nullopt;
  const std::uint32_t bank = v.u32(insh->first + 4);
  InstrumentPatch patch;
  // Two 7-bit halves, in bits 8 to 14 and 0 to 6, are packed into one 14-bit number: 0x0102 gives
  // 1 * 128 + 2 = 130. The drum flag in the top bit is masked out here and read separately.
  patch.bank = static_cast<std::int64_t>(((bank >> 8) & 0x7F) << 7 | (bank & 0x7F));
  patch.program = static_cast<std::int64_t>(v.u32(insh->first + 8) & 0x7F);
  patch.drums = (bank & 0x80000000U) != 0;
  return patch;
}

// ---- Dimension regions --------------------------------------------------------------

namespace {

// 2^bits - 1 as exact integer arithmetic allows below 64 bits.
std::uint64_t low_mask(int bits) {
  if (bits <= 0) return 0;
  // Shifting a 64-bit value by 64 or more is undefined, and the bit count comes from a file byte
  // that can reach 255.
  if (bits >= 64) return std::numeric_limits<std::uint64_t>::max();
  return (std::uint64_t{1} << bits) - 1;
}

}  // namespace

Link3 parse_3lnk(std::string_view data, std::size_t start, std::size_t end, int version_major) {
  Link3 link;
  const auto lnk = find_chunk(data, start, end, reader::CHUNK_3LNK);
  if (!lnk || length_of(*lnk) < 4) return link;
  const ByteView v(data);
  const std::uint64_t body = lnk->first, body_end = lnk->second;
  std::uint32_t count = v.u32(lnk->first);
  if (count > reader::MAX_DIMENSION_REGIONS) {
    qm::log_line("GIG", "3lnk declares " + std::to_string(count) + " dimension regions; the format allows " +
                            std::to_string(reader::MAX_DIMENSION_REGIONS) + ". Treating the rest as corrupt.");
    // The cap also bounds the reserve and the loop below, which would otherwise follow whatever
    // count the file declares.
    count = reader::MAX_DIMENSION_REGIONS;
  }
  link.count = count;
  const int slots = version_major > 2 ? 8 : 5;
  for (int slot = 0; slot < slots; ++slot) {
    const std::uint64_t at = body + 4 + 8 * static_cast<std::uint64_t>(slot);
    if (at + 8 > body_end) break;
    const auto p = static_cast<std::size_t>(at);
    const int dimension = v.u8(p);
    // Unused slots are left out, so a position in `dims` can differ from the slot. The slot is
    // stored because parse_dimension_upper_limit uses it to pick the limit byte.
    if (dimension == 0) continue;
    DimensionDef d;
    d.dimension = dimension;
    d.bits = v.u8(p + 1);
    d.bit_position = v.u8(p + 2);
    d.slot = slot;
    const int stored = v.u8(p + 4);
    // A stored zone count of 0 falls back to what the bits can hold, so 3 bits give 8 zones; from
    // 16 bits on the cap replaces a shift that could be too wide.
    d.zones = stored != 0 ? static_cast<std::uint64_t>(stored)
                          : (d.bits >= 16 ? ZONE_COUNT_CAP : std::uint64_t{1} << d.bits);
    link.dims.push_back(d);
  }
  // The wave table follows the count word and all 8-byte slots, used or not: 4 + 8 * 8 = 68 or 4 +
  // 5 * 8 = 44.
  const std::uint64_t table = body + (version_major > 2 ? 68 : 44);
  link.wave_indices.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + 4 * i;
    // Entries beyond the chunk's end become -1, so the list has exactly `count` entries and stays
    // aligned with the dimension regions. WaveExtraction::resolve_wave answers a negative index
    // with no wave.
    link.wave_indices.push_back(at + 4 > body_end ? -1 : v.i32(static_cast<std::size_t>(at)));
  }
  return link;
}

// Cuts the dimension's own bits out of the region index: index 13 (binary 1101) with 2 bits at
// position 1 gives 6 & 3 = zone 2. No dimension, or one without bits, is zone 0.
std::uint64_t dimension_zone_index(std::uint64_t dimension_region_index, const DimensionDef* dimension) {
  const int bits = dimension != nullptr ? dimension->bits : 0;
  if (bits <= 0) return 0;
  const int position = dimension->bit_position;
  const std::uint64_t shifted = position >= 64 ? 0 : dimension_region_index >> position;
  return shifted & low_mask(bits);
}

std::optional<int> parse_dimension_upper_limit(std::string_view data, std::size_t start, std::size_t end,
                                               int version_major, int dimension_slot) {
  const auto ewa = find_chunk(data, start, end, reader::CHUNK_3EWA);
  if (!ewa) return std::nullopt;
  // The newer layout has one limit byte per slot, so slot 2 reads offset 142; the older one has a
  // single byte whatever the slot.
  const std::uint64_t offset = version_major > 2 ? 140 + static_cast<std::uint64_t>(std::max(dimension_slot, 0)) : 124;
  if (ewa->first + offset >= ewa->second) return std::nullopt;
  return ByteView(data).u8(static_cast<std::size_t>(ewa->first + offset));
}

std::pair<std::int64_t, std::int64_t> velocity_bounds(std::string_view data,
                                                      const std::vector<ByteRange>& dim_region_lists,
                                                      std::int64_t dimension_region_index,
                                                      const DimensionDef* velocity_dimension, int version_major,
                                                      std::int64_t region_low, std::int64_t region_high) {
  // Without a velocity split the region's own range stands unchanged.
  if (velocity_dimension == nullptr || velocity_dimension->bits <= 0) return {region_low, region_high};
  const auto index = static_cast<std::uint64_t>(dimension_region_index);
  const std::uint64_t zone = dimension_zone_index(index, velocity_dimension);
  const std::uint64_t zones = std::max<std::uint64_t>(1, velocity_dimension->zones);
  const int position = velocity_dimension->bit_position;
  const std::uint64_t mask = position >= 64 ? 0 : low_mask(velocity_dimension->bits) << position;
  // Clearing the velocity bits leads to zone 0 of the same combination of other dimensions: index
  // 13 with 2 bits at position 1 has mask 6 and base 9.
  const std::uint64_t base = index & ~mask;
  const int slot = velocity_dimension->slot;
  auto upper = [&](std::uint64_t i) -> std::optional<int> {
    if (i >= dim_region_lists.size()) return std::nullopt;
    return parse_dimension_upper_limit(data, dim_region_lists[i].first, dim_region_lists[i].second, version_major,
                                       slot);
  };
  std::int64_t low = 0, high = 127;
  const std::optional<int> base_limit = upper(base);
  // A nonzero limit in zone 0 shows that this group stores its own split points; if it is zero or
  // missing, the velocities are divided evenly below.
  if (base < dim_region_lists.size() && base_limit && *base_limit != 0) {
    high = upper(index).value_or(127);
    if (zone != 0 && position < 63) {
      const std::uint64_t step = std::uint64_t{1} << position;
      if (index >= step) {
        const auto previous = upper(index - step);
        // The zone starts just above the limit of the one before it, whose index is one step lower
        // with the other dimensions unchanged: 13 - 2 = 11 in the case above. A limit of 63 there
        // gives a low of 64.
        low = previous ? *previous + 1 : 0;
      }
    }
  } else {
    // Integer division leaves neither gaps nor overlaps between neighbours: three zones give
    // 0..41, 42..84 and 85..127.
    low = static_cast<std::int64_t>(zone * 128 / zones);
    high = zone + 1 == zones ? 127 : static_cast<std::int64_t>((zone + 1) * 128 / zones) - 1;
  }
  // Zone and region need not overlap: zone 64..127 in a region of 0..50 comes back as 64..50, so a
  // low above the high means that no velocity fits.
  return {std::max(region_low, low), std::min(region_high, high)};
}

}  // namespace qm::formats::gig
