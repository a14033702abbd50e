#pragma once
// The KIT drum-kit parser: the header, the key table, one section of zones
// per drum key, the shared wave table. Checks in a fixed order, stops at the
// first fault with a VoiError naming it, reads only the tables.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/medeli/medeli_bytes.hpp"
#include "formats/medeli/voi_parser.hpp"

namespace qm::formats::medeli {

struct ParsedSection {
  std::int64_t key = 0;
  std::vector<ParsedZone> zones;  // index counts within the section
  std::int64_t key_byte = 0;      // the section's last byte: its choke group, 0 for none
  friend bool operator==(const ParsedSection&, const ParsedSection&) = default;
};

struct ParsedKit {
  std::string header;  // KEYS_OFFSET bytes
  std::vector<ParsedSection> sections;
  // Every wave-table entry: offset from pcm0, size in bytes, rate in Hz, width word.
  std::vector<std::array<std::int64_t, 4>> waves;
  std::int64_t pcm0 = 0;
  std::int64_t pcm_size = 0;
  friend bool operator==(const ParsedKit&, const ParsedKit&) = default;
};

// VoiError for a malformed kit, also for one whose fault shows only as a
// field past the end of the file ("kit file is truncated (<field>)"); a
// failure of the source itself is the source's own error.
ParsedKit parse_kit(const ByteSource& file);
ParsedKit parse_kit(std::string_view data);

}  // namespace qm::formats::medeli
