#pragma once
// The VOI voice parser: checks a voice file's structure in a fixed order,
// stops at the first fault with a VoiError naming it, and returns the zones
// with their raw record, entry and block bytes, their sample pointers and
// every wave's extent. It reads only the zone tables and the wave table,
// never the PCM area.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/medeli/medeli_bytes.hpp"
#include "formats/medeli/medeli_format.hpp"

namespace qm::formats::medeli {

// One zone of a voice or kit file. The sample pointers are byte positions.
struct ParsedZone {
  std::int64_t index = 0;
  std::string name;    // UTF-8 of the Latin-1 name field
  std::string record;  // RECORD_SIZE bytes
  std::string entry;   // ENTRY_SIZE bytes
  std::string block;   // at least BLOCK_SIZE bytes, to the next block's start
  std::int64_t wave = 0;
  std::int64_t start = 0;
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  std::int64_t sample_rate = 0;
  friend bool operator==(const ParsedZone&, const ParsedZone&) = default;
};

struct ParsedVoice {
  std::string header;  // HEADER_SIZE bytes
  std::int64_t count = 0;
  std::vector<ParsedZone> zones;
  std::int64_t base = 0;
  std::int64_t pcm0 = 0;
  std::int64_t pcm_size = 0;
  // Indexed by wave number: (offset from pcm0, size in bytes) and the rate in Hz.
  std::vector<std::pair<std::int64_t, std::int64_t>> waves;
  std::vector<std::int64_t> rates;
  friend bool operator==(const ParsedVoice&, const ParsedVoice&) = default;
};

// The text of a fixed name field: the bytes before the first zero byte, each
// a Latin-1 character, as UTF-8. Nothing else is removed.
std::string cstr(std::string_view raw);

// VoiError for a malformed voice; a failure of the source itself (an I/O
// error, a file that shrank) is the source's own error.
ParsedVoice parse_voi(const ByteSource& file);
ParsedVoice parse_voi(std::string_view data);

}  // namespace qm::formats::medeli
