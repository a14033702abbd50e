/*
 * Builds Kontakt-like files in memory for the importer tests, as byte strings that callers can
 * nest. Zones become program XML, which is compressed by zlib_stream and wrapped by v3_file;
 * frames and monoliths are put together from little-endian integers. Several builders accept
 * values that contradict the real content, such as a false count, size or offset, so that damaged
 * files can be made with the same code as sound ones.
 */
#include "nki_fixture.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "common/text.hpp"

namespace qm::formats::kontakt::fixture {

// compressBound gives the worst-case size for the buffer. compress2 then overwrites size with the
// bytes really used, so the final resize must come after it.
std::string zlib_stream(std::string_view text, int level) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

std::string v3_file(const std::string& stream, std::size_t header_bytes, std::size_t total_size) {
  // Stray 0x78 bytes land at 3, 14, 25 and so on. Followed by 0x01 they even pass zlib's two-byte
  // header check (0x7801 is 31 * 991), so looking for a header alone is not enough to find the
  // stream.
  std::string header(header_bytes, '\x01');
  // Stray candidates in the header: neither starts a valid stream.
  for (std::size_t i = 3; i < header_bytes; i += 11) header[i] = '\x78';
  std::string out = header + stream;
  if (total_size > out.size()) out += std::string(total_size - out.size(), '\x02');
  return out;
}

std::string file_ex2(std::string_view folder, std::string_view name) {
  const auto pad = [](std::size_t n, int width) {
    std::string s = std::to_string(n);
    // The min keeps the subtraction from wrapping below zero: a number wider than the field is
    // written whole, without padding.
    return std::string(static_cast<std::size_t>(width) - std::min<std::size_t>(s.size(), width), '0') + s;
  };
  return "@d" + pad(utf8_decode(folder).size(), 3) + std::string(folder) + "F-0001" +
         pad(utf8_decode(name).size() * 1000, 6) + std::string(name);
}

// Leaves out the closing K2_Zone tag, which program_xml adds or omits through its closed flag.
// Texts go in unescaped, so callers must pass valid XML content.
std::string zone_xml(const Zone& z) {
  std::string out = "<K2_Zone>\n <V name=\"lowVelocity\" value=\"" + std::to_string(z.low_vel) + "\"/>\n";
  out += " <V name=\"highVelocity\" value=\"" + std::to_string(z.high_vel) + "\"/>\n";
  out += " <V name=\"lowKey\" value=\"" + std::to_string(z.low_key) + "\"/>\n";
  out += " <V name=\"highKey\" value=\"" + std::to_string(z.high_key) + "\"/>\n";
  out += z.between;
  out += " <V name=\"rootKey\" value=\"" + std::to_string(z.root_key) + "\"/>\n";
  out += z.levels;
  out += " <V name=\"file_ex2\" value=\"" + z.file_ex2 + "\"/>\n";
  if (z.loop) {
    out += " <Loops>\n  <Loop index=\"0\">\n   <V name=\"loopStart\" value=\"" + std::to_string(z.loop->first) +
           "\"/>\n   <V name=\"loopLength\" value=\"" + std::to_string(z.loop->second) + "\"/>\n  </Loop>\n </Loops>\n";
  }
  return out;
}

std::string program_xml(std::string_view name, const std::vector<Zone>& zones, bool closed) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<K2_Container>\n<K2_Program index=\"0\" name=\"" +
                    std::string(name) + "\">\n<Zones>\n";
  for (const Zone& z : zones) out += zone_xml(z) + (closed ? "</K2_Zone>\n" : "");
  out += "</Zones>\n</K2_Program>\n</K2_Container>\n";
  return out;
}

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string frame16(std::string_view tag, std::uint32_t version, std::string_view payload) {
  // The 16 counts three 32-bit integers and the tag, so the tag must be four characters long.
  return le32(static_cast<std::uint32_t>(16 + payload.size())) + le32(0) + le32(version) + std::string(tag) +
         std::string(payload);
}

std::string dsin(std::uint32_t version, std::string_view payload) {
  return le32(static_cast<std::uint32_t>(payload.size())) + le32(version) + "DSIN" + std::string(payload);
}

std::string utf16le(std::string_view utf8) {
  std::string out;
  for (char32_t cp : utf8_decode(utf8)) {
    auto unit = [&](std::uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      // Code points past 0xFFFF become a surrogate pair. For U+1F600 the offset is 0xF600, which
      // gives 0xD83D and 0xDE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string riff_blob(std::size_t total, std::optional<std::uint32_t> riff_size) {
  std::string out = "RIFF" + le32(riff_size.value_or(static_cast<std::uint32_t>(total - 8))) + "WAVE";
  // Never shorter than 12 bytes, so the RIFF and WAVE header stays whole.
  out.resize(std::max<std::size_t>(total, 12), '\x07');
  return out;
}

std::string monolith(const std::vector<MonoEntry>& entries, int extra, std::optional<std::uint64_t> payload_size,
                     std::size_t filler, std::optional<std::uint64_t> count) {
  const auto le64 = [](std::uint64_t v) {
    return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
  };
  const std::size_t n = entries.size();
  std::string head(896, '\0');
  head.replace(0, 16, "/\\ NI FC MTD  /\\");
  head.replace(288, 16, "/\\ NI FC TOC  /\\");
  std::string table;
  std::string area;
  std::uint64_t end = 0;
  for (const MonoEntry& e : entries) {
    // Without a given offset, a payload follows the previous one after the filler. Payloads of 10
    // and 20 bytes with a filler of 4 land at 0 and 14, and end becomes 34.
    const std::uint64_t rel = e.rel.value_or(area.size() + (area.empty() ? 0 : filler));
    if (!e.rel && !area.empty()) area += std::string(filler, '\x09');
    // Offsets of 2^30 or more are written to the table only. The payload is not placed, so a test
    // can name an absurd offset without allocating that much memory.
    if (rel + e.payload.size() > area.size() && rel < (1u << 30)) area.resize(rel + e.payload.size(), '\x09');
    if (rel < (1u << 30)) area.replace(rel, e.payload.size(), e.payload);
    end = std::max<std::uint64_t>(end, rel < (1u << 30) ? rel + e.payload.size() : 0);
    // Each record is 640 bytes: 8 of offset, 24 of zeros, 512 of name and 96 of zeros. The extra
    // blocks after the table use the same size.
    std::string record = le64(rel) + std::string(24, '\0');
    std::string name = e.raw_name.value_or(utf16le(e.name));
    name.resize(512, '\0');
    record += name + std::string(96, '\0');
    table += record;
  }
  // The count and size go in last, because end is known only after every payload has been placed.
  head.replace(272, 8, le64(count.value_or(n)));
  head.replace(280, 8, le64(payload_size.value_or(end)));
  return head + table + std::string(640 * static_cast<std::size_t>(extra), '\x0B') + area;
}

}  // namespace qm::formats::kontakt::fixture
