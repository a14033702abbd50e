/*
 * Parses a drum kit in a fixed order: header and key table, wave table, one section per key, and
 * last the check that the wave sizes fill the PCM area. A Kit carries the source, the offsets
 * found so far and the growing result from step to step. read_wave_table needs the header that
 * read_key_table stored, and read_section needs both the section origin and the waves, so the
 * steps can't be swapped. The result leaves only after the last check has passed.
 */
#include "formats/medeli/kit_parser.hpp"

#include <fmt/format.h>

#include "formats/medeli/zone_tables.hpp"

namespace qm::formats::medeli {

namespace {

// Ranges are tested before the source is asked for them, so a short kit ends as a VoiError naming
// the field and not as the RuntimeError of ByteSource::read.
[[noreturn]] void truncated(std::string_view field) {
  throw VoiError(fmt::format("kit file is truncated ({})", field));
}

// The offset counts from Kit::first to the section's zone count, which lies just after the
// section's prefix.
struct KeyEntry {
  std::int64_t key = 0, offset = 0;
};

// `first` is the file position that key offsets count from, and `base` is where the wave table's
// count lies, which is also where the last section ends.
struct Kit {
  const ByteSource& file;
  std::int64_t size = 0, first = 0, base = 0, wave_count = 0;
  ParsedKit out;
};

std::vector<KeyEntry> read_key_table(Kit& kit) {
  if (kit.size < KEYS_OFFSET) throw VoiError("not a MEDELI .kit file (missing 'DST V01' header)");
  kit.out.header = kit.file.read(0, KEYS_OFFSET);
  if (std::string_view(kit.out.header).substr(0, KIT_MAGIC.size()) != KIT_MAGIC)
    throw VoiError("not a MEDELI .kit file (missing 'DST V01' header)");
  if (kit.size < KEYS_OFFSET + 1) truncated("key count");
  const std::int64_t c = u8_at(kit.file.read(KEYS_OFFSET, 1), 0);
  // The count is one byte, so the table holds at most 255 entries of five bytes: the key, then a
  // 32-bit offset.
  if (KEYS_OFFSET + 1 + 5 * c > kit.size) truncated("key table");
  const std::string table = kit.file.read(KEYS_OFFSET + 1, 5 * c);
  std::vector<KeyEntry> keys;
  for (std::int64_t k = 0; k < c; ++k)
    keys.push_back({u8_at(table, static_cast<std::size_t>(5 * k)), u32_at(table, static_cast<std::size_t>(5 * k + 1))});
  // The origin lies past the first prefix, so a key with offset 0 has its prefix directly after
  // the key table and its zone count at `first`.
  kit.first = KEYS_OFFSET + 1 + 5 * c + static_cast<std::int64_t>(SECTION_PREFIX.size());
  return keys;
}

void read_wave_table(Kit& kit) {
  kit.base = u32_at(kit.out.header, 32);
  if (kit.base + 4 > kit.size) throw VoiError("wave table offset out of range");
  kit.wave_count = u32_at(kit.file.read(kit.base, 4), 0);
  // Base and count are 32-bit values held in 64 bits, so this sum can't wrap. It is checked
  // against the file size before the table is read and space reserved, which keeps a huge count
  // from asking for more memory than the file justifies.
  kit.out.pcm0 = kit.base + 4 + WAVE_ENTRY * kit.wave_count;
  if (kit.out.pcm0 > kit.size) throw VoiError("wave table runs past the end of the file");
  const std::string table = kit.file.read(kit.base + 4, WAVE_ENTRY * kit.wave_count);
  kit.out.waves.reserve(static_cast<std::size_t>(kit.wave_count));
  for (std::int64_t w = 0; w < kit.wave_count; ++w) {
    const auto at = static_cast<std::size_t>(WAVE_ENTRY * w);
    kit.out.waves.push_back({u32_at(table, at), u32_at(table, at + 4), u32_at(table, at + 8), u32_at(table, at + 12)});
  }
  kit.out.pcm_size = kit.size - kit.out.pcm0;
}

// Whether `count` bytes at `at` lie wholly inside the file.
bool inside(const Kit& kit, std::int64_t at, std::int64_t count) {
  return at >= 0 && count >= 0 && at + count <= kit.size;
}

// The clamped length the block has in the file: nothing past its end is there.
std::int64_t block_length(const Kit& kit, std::int64_t from, std::int64_t to) {
  // With a file of 150 bytes, a block from 100 to 160 has 50 bytes; one that starts at 150 or
  // later, or ends before it starts, has 0.
  const std::int64_t end = std::min(to, kit.size);
  return from >= kit.size ? 0 : std::max<std::int64_t>(0, end - from);
}

// Ties a zone's pointers to the wave its index names. For a wave at 1000 with size 400, start must
// be 1000 and loop_end may reach 1400 but not 1402. The index was read unsigned, so only its upper
// bound needs a test, and that test must come before the lookup.
void check_zone(const Kit& kit, std::int64_t key, std::size_t j, std::int64_t wave, const BlockPointers& p) {
  const auto fail = [&] { throw VoiError(fmt::format("key {}: zone {} does not match its wave", key, j)); };
  if (wave >= kit.wave_count) fail();
  const auto& entry = kit.out.waves[static_cast<std::size_t>(wave)];
  if (entry[0] != p.start || p.loop_end - p.start > entry[1]) fail();
  // A loop before its wave's start, or odd pointers, would reach the regions
  // as negative or half frames: refused as the voice parser refuses them.
  if (p.start % 2 != 0 || p.loop_start % 2 != 0 || p.loop_end % 2 != 0) fail();
  if (!(p.start <= p.loop_start && p.loop_start <= p.loop_end)) fail();
}

// A section is laid out as prefix, zone count, records, tag, entries, blocks, wave index and key
// byte. The front is found by walking on from the key's offset, the wave index and key byte by
// counting back from `end`, which is exclusive.
ParsedSection read_section(const Kit& kit, const KeyEntry& entry, std::int64_t end) {
  const std::int64_t key = entry.key;
  const std::int64_t prefix = static_cast<std::int64_t>(SECTION_PREFIX.size());
  const std::int64_t o = kit.first + entry.offset;
  if (!inside(kit, o - prefix, prefix) || kit.file.read(o - prefix, prefix) != SECTION_PREFIX)
    throw VoiError(fmt::format("key {}: section prefix missing", key));
  if (!inside(kit, o, 2)) truncated("zone count");
  const std::int64_t n = u16_at(kit.file.read(o, 2), 0);
  const std::int64_t tag = o + 2 + RECORD_SIZE * n;
  if (!inside(kit, tag, 4) || kit.file.read(tag, 4) != MAP_TAG)
    throw VoiError(fmt::format("key {}: zone table tag missing", key));
  const std::int64_t entries_off = tag + 4;
  // With 3 zones and `end` at 5000 the index starts at 4987, four bytes per zone, and the key byte
  // is at 4999.
  const std::int64_t index_off = end - 1 - 4 * n;
  if (!inside(kit, entries_off, ENTRY_SIZE * n)) truncated("block position");
  const std::string entries = kit.file.read(entries_off, ENTRY_SIZE * n);
  // The zone loop reads offsets[j + 1] for the last zone too, so the list needs n + 1 positions;
  // offsets[0] is read even when n is 0.
  const std::vector<std::int64_t> offsets = block_offsets(entries, entries_off, n, index_off);
  if (offsets[0] != entries_off + ENTRY_SIZE * n)
    throw VoiError(fmt::format("key {}: first block does not follow the entries", key));
  if (!inside(kit, index_off, 4 * n)) truncated("zone wave index");
  const std::string index = kit.file.read(index_off, 4 * n);
  const std::string records = kit.file.read(o + 2, RECORD_SIZE * n);
  const BlockArea area(kit.file, offsets);
  ParsedSection section;
  section.key = key;
  for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
    if (block_length(kit, offsets[j], offsets[j + 1]) < BLOCK_SIZE)
      throw VoiError(fmt::format("key {}: zone {} block too short", key, j));
    const auto p = area.pointers(j);
    if (!p) truncated("zone block");
    const std::int64_t w = u32_at(index, 4 * j);
    check_zone(kit, key, j, w, *p);
    ParsedZone z;
    z.index = static_cast<std::int64_t>(j);
    z.record = records.substr(j * RECORD_SIZE, RECORD_SIZE);
    z.name = cstr(std::string_view(z.record).substr(0, 128));
    z.entry = entries.substr(j * ENTRY_SIZE, ENTRY_SIZE);
    z.wave = w;
    z.start = p->start;
    z.loop_start = p->loop_start;
    z.loop_end = p->loop_end;
    // The lookup relies on check_zone having refused any w outside the wave table.
    z.sample_rate = kit.out.waves[static_cast<std::size_t>(w)][2];
    section.zones.push_back(std::move(z));
  }
  // Every block passed: their positions rise by at least BLOCK_SIZE up to the
  // zone wave index, so each lies inside the area read.
  for (std::size_t j = 0; j < section.zones.size(); ++j) section.zones[j].block = area.block(j);
  // The index check above proves only that `end` - 1 is not past the file's end, so the byte at
  // that position needs its own test.
  if (!inside(kit, end - 1, 1)) truncated("key byte");
  section.key_byte = u8_at(kit.file.read(end - 1, 1), 0);
  return section;
}

void check_wave_sizes(const Kit& kit) {
  std::int64_t total = 0;
  // Sizes of 400 and 600 need a PCM area of exactly 1000. Leaving the loop early still fails
  // below, since the total is then already too large.
  for (const auto& w : kit.out.waves) {
    total += w[1];
    if (total > kit.out.pcm_size) break;  // also keeps the sum far from overflowing
  }
  if (total != kit.out.pcm_size) throw VoiError("wave table sizes do not add up to the PCM area");
  // A matching total says nothing about the offsets: a wave at 800 with size 400 still runs past
  // an area of 1000.
  for (const auto& w : kit.out.waves)
    if (w[0] + w[1] > kit.out.pcm_size) throw VoiError("a wave table entry runs past the PCM area");
}

}  // namespace

ParsedKit parse_kit(const ByteSource& file) {
  Kit kit{file, file.size(), 0, 0, 0, {}};
  const std::vector<KeyEntry> keys = read_key_table(kit);
  read_wave_table(kit);
  const std::int64_t prefix = static_cast<std::int64_t>(SECTION_PREFIX.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // A section ends where the next one's prefix begins, and the last one ends at the wave table.
    const std::int64_t end = k + 1 < keys.size() ? kit.first + keys[k + 1].offset - prefix : kit.base;
    kit.out.sections.push_back(read_section(kit, keys[k], end));
  }
  check_wave_sizes(kit);
  // The move is needed to avoid a copy, as a member of a local object is not moved by a plain
  // return.
  return std::move(kit.out);
}

// The temporary source lives until the call returns, which covers the reference Kit holds to it.
ParsedKit parse_kit(std::string_view data) { return parse_kit(ViewSource(data)); }

}  // namespace qm::formats::medeli
