/*
 * Builds whole VOI and KIT images in memory from plain structs and reports where each part landed,
 * so a test can patch a single byte. Both builders call wave_table first, although the table comes
 * late in the file, because zone_body needs the wave offsets for its sample pointers. zone_body
 * then lays the zones at a given file offset, and the header's field at byte 32 is filled in once
 * the table's position is known. Apart from the lists of offsets within the samples or from the
 * first section, the reported positions count from the start of the file.
 */
#pragma once
// Medeli VOI and KIT files assembled field by field from the format's
// tables, without the parsers: each test states its zones, waves and keys,
// then patches single fields to make the fault it is about.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/medeli/medeli_format.hpp"

namespace qm::formats::medeli::test {

// Writes in place, low byte first; the two bytes must already exist in the string, as nothing is
// grown or checked.
inline void put_u16(std::string& b, std::int64_t at, std::uint32_t v) {
  b[static_cast<std::size_t>(at)] = static_cast<char>(v & 0xFF);
  b[static_cast<std::size_t>(at + 1)] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put_u32(std::string& b, std::int64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(at + i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::string u32_bytes(std::uint32_t v) {
  std::string out(4, '\0');
  put_u32(out, 0, v);
  return out;
}

struct FixtureWave {
  std::vector<std::int16_t> pcm;
  std::uint32_t rate = 44100;
  // Only the number written to the table: the samples are stored as 16-bit whatever it says.
  std::uint32_t width = 16;
};

struct FixtureZone {
  std::string name = "zone";
  std::array<std::uint8_t, 4> keys{0, 0, 127, 127};  // key-zone entry bytes 0 to 3
  std::string block = std::string(DEFAULT_BLOCK);
  std::uint32_t wave = 0;
  std::uint32_t loop_start = 0, loop_end = 0;  // frames from the wave's first frame
  std::uint8_t layer = 0;
  std::uint8_t left = 64, right = 64;  // block bytes 45 and 44
};

// Where the builder put things, for patching.
struct Placed {
  std::int64_t map_off = 0, entries_off = 0, index_off = 0, base = 0, pcm0 = 0;
  std::vector<std::int64_t> records, entries, blocks;
  std::vector<std::int64_t> wave_offsets;  // from pcm0
};

inline std::string record_bytes(const FixtureZone& z) {
  std::string r(static_cast<std::size_t>(RECORD_SIZE), '\0');
  // The name is cut at 127 bytes, so byte 127 stays zero and ends it.
  r.replace(0, std::min<std::size_t>(z.name.size(), 127), z.name.substr(0, 127));
  r.replace(128, 4, std::string("wav\x02", 4));
  put_u32(r, 136, z.loop_start);
  put_u32(r, 140, z.loop_end);
  r[144] = r[145] = static_cast<char>(127);
  // Fixed at 44100: giving a FixtureWave another rate changes only its entry in the wave table.
  put_u32(r, 146, 44100);
  r[153] = static_cast<char>(z.layer);
  return r;
}

inline std::string wave_table(const std::vector<FixtureWave>& waves, std::vector<std::int64_t>& offsets,
                              std::string& pcm) {
  std::string table = u32_bytes(static_cast<std::uint32_t>(waves.size()));
  for (const auto& w : waves) {
    // The offset is taken before the samples are appended and counts bytes: after a first wave of
    // 4 frames the second starts at 8.
    offsets.push_back(static_cast<std::int64_t>(pcm.size()));
    const auto size = static_cast<std::uint32_t>(2 * w.pcm.size());
    table += u32_bytes(static_cast<std::uint32_t>(pcm.size())) + u32_bytes(size) + u32_bytes(w.rate) +
             u32_bytes(w.width);
    for (auto s : w.pcm) {
      pcm += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
      pcm += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
  }
  return table;
}

// The body shared by voices and kit sections: records, tag, entries, blocks.
// `origin` is the file offset of the zone count; `zero_based` writes the
// sample pointers from the wave's own first byte (voices only).
inline std::string zone_body(const std::vector<FixtureZone>& zones, const std::vector<std::int64_t>& wave_offsets,
                             std::int64_t origin, bool zero_based, Placed& at) {
  const auto n = static_cast<std::int64_t>(zones.size());
  std::string body(2, '\0');
  put_u16(body, 0, static_cast<std::uint32_t>(n));
  for (const auto& z : zones) {
    at.records.push_back(origin + static_cast<std::int64_t>(body.size()));
    body += record_bytes(z);
  }
  at.map_off = origin + static_cast<std::int64_t>(body.size());
  body += MAP_TAG;
  at.entries_off = origin + static_cast<std::int64_t>(body.size());
  std::string blocks;
  // Block positions are stored in 4-byte words from the first entry. The entries take 8 bytes, or
  // 2 words, each, so with two zones the first block is at word 4, and a 100-byte block moves the
  // next one on by 25.
  std::int64_t words = 2 * n;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const auto& z = zones[i];
    at.entries.push_back(origin + static_cast<std::int64_t>(body.size()));
    body += std::string(reinterpret_cast<const char*>(z.keys.data()), 4) + u32_bytes(static_cast<std::uint32_t>(words));
    std::string block = z.block;
    // A wave index outside the table gets start 0 instead of reading past the list, so a test can
    // build a file with a bad index; the index itself is still written below.
    const std::int64_t start = zero_based || z.wave >= wave_offsets.size() ? 0 : wave_offsets[z.wave];
    put_u32(block, 8, static_cast<std::uint32_t>(start));
    // Loop points are frames in the struct but bytes in the block: a wave starting at byte 8 with
    // loop start 3 gives 8 + 2 * 3 = 14.
    put_u32(block, 12, static_cast<std::uint32_t>(start + 2 * z.loop_start));
    put_u32(block, 16, static_cast<std::uint32_t>(start + 2 * z.loop_end));
    // Levels and pointers overwrite whatever `block` held there, so bytes 8 to 19, 44 and 45 have
    // to be set through the zone's fields or patched after building.
    block[RIGHT_LEVEL] = static_cast<char>(z.right);
    block[LEFT_LEVEL] = static_cast<char>(z.left);
    at.blocks.push_back(at.entries_off + 8 * n + static_cast<std::int64_t>(blocks.size()));
    words += static_cast<std::int64_t>(block.size()) / 4;
    blocks += block;
  }
  body += blocks;
  at.index_off = origin + static_cast<std::int64_t>(body.size());
  for (const auto& z : zones) body += u32_bytes(z.wave);
  return body;
}

struct VoiFixture {
  std::string header = std::string(DEFAULT_HEADER);
  std::vector<FixtureZone> zones{FixtureZone{}};
  std::vector<FixtureWave> waves{FixtureWave{{1, 2, 3, 4}}};
  bool zero_based = false;
};

inline std::string build_voi(const VoiFixture& f, Placed* placed = nullptr) {
  Placed at;
  std::string pcm;
  const std::string table = wave_table(f.waves, at.wave_offsets, pcm);
  std::string out = f.header.substr(0, 240);
  out += zone_body(f.zones, at.wave_offsets, HEADER_SIZE, f.zero_based, at);
  at.base = static_cast<std::int64_t>(out.size());
  // Known only now that the zones are laid, so a value a test put at byte 32 of `header` is
  // replaced.
  put_u32(out, 32, static_cast<std::uint32_t>(at.base));
  out += table;
  at.pcm0 = static_cast<std::int64_t>(out.size());
  out += pcm;
  if (placed) *placed = at;
  return out;
}

struct KitKey {
  std::uint8_t key = 36;
  std::vector<FixtureZone> zones{FixtureZone{}};
  std::uint8_t key_byte = 0;
};

struct KitPlaced {
  std::int64_t first = 0, base = 0, pcm0 = 0;
  std::vector<std::int64_t> section_offsets;  // R_k, from first - 138
  std::vector<Placed> sections;
};

struct KitFixture {
  std::string header = std::string(DEFAULT_KIT_HEADER);
  std::vector<KitKey> keys{KitKey{}};
  std::vector<FixtureWave> waves{FixtureWave{{1, 2, 3, 4}}};
};

inline std::string build_kit(const KitFixture& f, KitPlaced* placed = nullptr) {
  KitPlaced at;
  std::vector<std::int64_t> wave_offsets;
  std::string pcm;
  const std::string table = wave_table(f.waves, wave_offsets, pcm);
  std::string out = f.header.substr(0, 102);
  // The count is one byte, so 256 keys would be written as 0.
  out += static_cast<char>(f.keys.size());
  // File offset where the sections begin, after 5 bytes for each key: 103 + 5 = 108 with one key.
  // It has to be known before the first section is built, because zone_body records file offsets.
  const std::int64_t t = static_cast<std::int64_t>(out.size() + 5 * f.keys.size());
  std::string sections;
  for (const auto& k : f.keys) {
    at.section_offsets.push_back(static_cast<std::int64_t>(sections.size()));
    out += static_cast<char>(k.key);
    out += u32_bytes(static_cast<std::uint32_t>(sections.size()));
    // The prefix goes in before zone_body is called, so that the origin passed to it is the place
    // of the zone count.
    sections += SECTION_PREFIX;
    Placed p;
    p.wave_offsets = wave_offsets;
    sections += zone_body(k.zones, wave_offsets, t + static_cast<std::int64_t>(sections.size()), false, p);
    sections += static_cast<char>(k.key_byte);
    at.sections.push_back(p);
  }
  // The first section's zone count, just past its 138-byte prefix.
  at.first = t + 138;
  out += sections;
  at.base = static_cast<std::int64_t>(out.size());
  put_u32(out, 32, static_cast<std::uint32_t>(at.base));
  out += table;
  at.pcm0 = static_cast<std::int64_t>(out.size());
  out += pcm;
  if (placed) *placed = at;
  return out;
}

}  // namespace qm::formats::medeli::test
