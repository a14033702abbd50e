#pragma once
// Kontakt files built byte for byte from their documented layouts: zlib
// streams made by zlib itself, v3 program XML with zones, and chunk frames.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::formats::kontakt::fixture {

// A complete zlib stream of `text` at compression `level` (0-9).
std::string zlib_stream(std::string_view text, int level = 6);
// A header of `header_bytes` bytes holding stray 0x78 bytes, the stream, and
// filler up to `total_size` bytes when that is larger.
std::string v3_file(const std::string& stream, std::size_t header_bytes = 48, std::size_t total_size = 0);

struct Zone {
  int low_vel = 1, high_vel = 127, low_key = 0, high_key = 127, root_key = 60;
  std::string file_ex2;
  std::optional<std::pair<long, long>> loop;  // start, length
  std::string levels;                         // extra <V .../> elements
  std::string between;                        // inserted after highKey, before rootKey
};
// "@d" + folder length + folder + "F-0001" + name length * 1000 + name,
// lengths in code points.
std::string file_ex2(std::string_view folder, std::string_view name);
std::string zone_xml(const Zone& zone);
std::string program_xml(std::string_view name, const std::vector<Zone>& zones, bool closed = true);

std::string le32(std::uint32_t v);
// A 16-byte frame ("hsin"/"4KIN"): size counts the header.
std::string frame16(std::string_view tag, std::uint32_t version, std::string_view payload);
// A 12-byte "DSIN" frame: size counts the payload only.
std::string dsin(std::uint32_t version, std::string_view payload);

// UTF-16LE bytes of a UTF-8 text.
std::string utf16le(std::string_view utf8);
// A minimal RIFF/WAVE blob of `total` bytes (at least 12) whose size field
// says `total` - 8, unless `riff_size` says otherwise.
std::string riff_blob(std::size_t total, std::optional<std::uint32_t> riff_size = std::nullopt);

struct MonoEntry {
  std::string name;                       // written as UTF-16LE
  std::string payload;                    // placed at the data base + rel
  std::optional<std::uint64_t> rel{};     // default: after the previous payload
  std::optional<std::string> raw_name{};  // the 512-byte name field as given
};
// A monolith: both signatures, the count, the payload-area size (default:
// the end of the last payload), the table, `extra` record-sized blocks after
// it (the data base), then the payloads. `filler` bytes lie between payloads.
std::string monolith(const std::vector<MonoEntry>& entries, int extra = 1,
                     std::optional<std::uint64_t> payload_size = std::nullopt, std::size_t filler = 0,
                     std::optional<std::uint64_t> count = std::nullopt);

}  // namespace qm::formats::kontakt::fixture
