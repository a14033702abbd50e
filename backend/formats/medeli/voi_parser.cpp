/*
 * Reads a voice from the outside in: header and table positions, then the wave table, then each
 * zone against both. check_tables fills a Layout that the later steps rely on, so it must run
 * first. Each step tests a count or position before using it to read or index, and a fault ends
 * the parse with VoiError. Block bytes are copied in a last pass, after the positions of all zones
 * have been checked.
 */
#include "formats/medeli/voi_parser.hpp"

#include <fmt/format.h>

#include "formats/medeli/zone_tables.hpp"

namespace qm::formats::medeli {

std::string cstr(std::string_view raw) {
  const auto end = raw.find('\0');
  if (end != std::string_view::npos) raw = raw.substr(0, end);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    // char may be signed, so the cast keeps the comparison and the shift below from working on
    // negative values.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Latin-1 codes from 0x80 up need two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

namespace {

// File positions and counts found on the way. They are signed 64-bit, so sums of 32-bit fields do
// not overflow and a subtraction may go below zero and still be compared.
struct Layout {
  std::int64_t size = 0, count = 0, map_off = 0, entries_off = 0, base = 0, index_off = 0;
  std::int64_t wave_count = 0, pcm0 = 0;
};

// Steps 1 to 5: the header, the zone count, the tag and the table positions.
Layout check_tables(const ByteSource& file, std::string& header, std::string& records) {
  Layout l;
  l.size = file.size();
  // The two extra bytes are the zone count, which is read together with the header and cut off
  // again below.
  if (l.size < HEADER_SIZE + 2) throw VoiError("not a MEDELI .voi file (missing 'VOI V01' header)");
  header = file.read(0, HEADER_SIZE + 2);
  if (std::string_view(header).substr(0, MAGIC.size()) != MAGIC)
    throw VoiError("not a MEDELI .voi file (missing 'VOI V01' header)");
  l.count = u16_at(header, HEADER_SIZE);
  header.resize(static_cast<std::size_t>(HEADER_SIZE));
  if (l.count == 0) throw VoiError("voice has no zones");
  l.map_off = HEADER_SIZE + 2 + RECORD_SIZE * l.count;
  // The size test comes first and short-circuits, so the tag is not read past the end. The records
  // are read after the tag has confirmed where the count says they end.
  if (l.map_off + 4 > l.size || file.read(l.map_off, 4) != MAP_TAG)
    throw VoiError(fmt::format("key-zone table tag missing at 0x{:x}", l.map_off));
  records = file.read(HEADER_SIZE + 2, RECORD_SIZE * l.count);
  l.entries_off = l.map_off + 4;
  l.base = u32_at(header, 32);
  // The zone wave index, four bytes a zone, ends exactly where the wave table begins.
  l.index_off = l.base - 4 * l.count;
  // The space before the index must hold all entries and a smallest block for each zone. More
  // space is accepted, because blocks may be longer than BLOCK_SIZE.
  if (l.base > l.size || l.index_off < l.entries_off + (ENTRY_SIZE + BLOCK_SIZE) * l.count)
    throw VoiError("PCM offset does not follow the zone tables");
  return l;
}

// Steps 7 to 9: the wave table.
void read_wave_table(const ByteSource& file, Layout& l, ParsedVoice& voice) {
  if (l.base + 4 > l.size) throw VoiError("wave table offset out of range");
  l.wave_count = u32_at(file.read(l.base, 4), 0);
  l.pcm0 = l.base + 4 + WAVE_ENTRY * l.wave_count;
  // This also bounds the wave count by the file size before the table is read and the vectors are
  // reserved.
  if (l.wave_count == 0 || l.pcm0 > l.size) throw VoiError("wave table missing or runs past the end of the file");
  const std::string table = file.read(l.base + 4, WAVE_ENTRY * l.wave_count);
  const std::int64_t pcm_size = l.size - l.pcm0;
  voice.waves.reserve(static_cast<std::size_t>(l.wave_count));
  voice.rates.reserve(static_cast<std::size_t>(l.wave_count));
  for (std::int64_t w = 0; w < l.wave_count; ++w) {
    const auto at = static_cast<std::size_t>(WAVE_ENTRY * w);
    const std::int64_t offset = u32_at(table, at), size = u32_at(table, at + 4);
    if (offset + size > pcm_size) throw VoiError("a wave table entry runs past the PCM area");
    voice.waves.emplace_back(offset, size);
    voice.rates.push_back(u32_at(table, at + 8));
  }
}

// Step 11.6 and 11.7 for one zone.
void check_pointers(const ParsedVoice& voice, std::size_t i, const BlockPointers& p, std::int64_t wave,
                    std::string_view record) {
  const auto [offset, size] = voice.waves[static_cast<std::size_t>(wave)];
  const bool even = p.start % 2 == 0 && p.loop_start % 2 == 0 && p.loop_end % 2 == 0;
  // A start of 0 is accepted as well as the wave's own offset. The pointers are byte positions of
  // 16-bit samples, hence the even test.
  if ((p.start != offset && p.start != 0) || !even || !(p.start <= p.loop_start && p.loop_start <= p.loop_end) ||
      p.loop_end - p.start > size)
    throw VoiError(fmt::format("zone {}: sample pointers do not fit wave {}", i, wave));
  // The record counts frames from the start and the block counts bytes: start 1000 with a loop
  // from 1200 to 1800 needs 100 and 400 in the record.
  if (u32_at(record, 136) != (p.loop_start - p.start) / 2 || u32_at(record, 140) != (p.loop_end - p.start) / 2)
    throw VoiError(fmt::format("zone {}: record and block loop points disagree", i));
}

}  // namespace

ParsedVoice parse_voi(const ByteSource& file) {
  ParsedVoice voice;
  std::string records;
  Layout l = check_tables(file, voice.header, records);
  const auto n = static_cast<std::size_t>(l.count);
  const std::string index = file.read(l.index_off, 4 * l.count);
  read_wave_table(file, l, voice);
  const std::string entries = file.read(l.entries_off, ENTRY_SIZE * l.count);
  // One position more than there are zones comes back, the last being the index, so offsets[i + 1]
  // also exists for the last zone.
  const std::vector<std::int64_t> offsets = block_offsets(entries, l.entries_off, l.count, l.index_off);
  if (offsets[0] != l.entries_off + ENTRY_SIZE * l.count)
    throw VoiError("first zone block does not follow the key-zone entries");
  // The area keeps references to `file` and `offsets`; both must outlive it.
  BlockArea area(file, offsets);
  voice.zones.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (offsets[i + 1] - offsets[i] < BLOCK_SIZE)
      throw VoiError(fmt::format("zone {}: block offset out of sequence", i));
    // A block whose pointers lie outside the file can only be followed by
    // positions that go backwards: the sequence is broken here already.
    const auto pointers = area.pointers(i);
    if (!pointers) throw VoiError(fmt::format("zone {}: block offset out of sequence", i));
    const BlockPointers& p = *pointers;
    const std::int64_t w = u32_at(index, 4 * i);
    // Must precede check_pointers, which indexes the wave list with this number.
    if (w >= l.wave_count) throw VoiError(fmt::format("zone {}: wave index {} not in the wave table", i, w));
    const std::string_view record = std::string_view(records).substr(i * RECORD_SIZE, RECORD_SIZE);
    check_pointers(voice, i, p, w, record);
    ParsedZone z;
    z.index = static_cast<std::int64_t>(i);
    z.name = cstr(record.substr(0, 128));
    z.record = std::string(record);
    z.entry = entries.substr(i * ENTRY_SIZE, ENTRY_SIZE);
    z.wave = w;
    z.start = p.start;
    z.loop_start = p.loop_start;
    z.loop_end = p.loop_end;
    z.sample_rate = voice.rates[static_cast<std::size_t>(w)];
    voice.zones.push_back(std::move(z));
  }
  // A block can be copied once the loop above has shown that the positions rise up to the index.
  // Copying inside that loop could meet a block that ends outside the area and raise RuntimeError
  // before the VoiError for the next zone.
  for (std::size_t i = 0; i < n; ++i) voice.zones[i].block = area.block(i);
  voice.count = l.count;
  voice.base = l.base;
  voice.pcm0 = l.pcm0;
  voice.pcm_size = l.size - l.pcm0;
  return voice;
}

// The temporary source lives until the call returns, and the result holds its own copies of the
// bytes.
ParsedVoice parse_voi(std::string_view data) { return parse_voi(ViewSource(data)); }

}  // namespace qm::formats::medeli
