#include "nki_fixture.hpp"

#include <zlib.h>

#include <stdexcept>

#include "common/text.hpp"

namespace qm::formats::kontakt::fixture {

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
    return std::string(static_cast<std::size_t>(width) - std::min<std::size_t>(s.size(), width), '0') + s;
  };
  return "@d" + pad(utf8_decode(folder).size(), 3) + std::string(folder) + "F-0001" +
         pad(utf8_decode(name).size() * 1000, 6) + std::string(name);
}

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
  return le32(static_cast<std::uint32_t>(16 + payload.size())) + le32(0) + le32(version) + std::string(tag) +
         std::string(payload);
}

std::string dsin(std::uint32_t version, std::string_view payload) {
  return le32(static_cast<std::uint32_t>(payload.size())) + le32(version) + "DSIN" + std::string(payload);
}

}  // namespace qm::formats::kontakt::fixture
