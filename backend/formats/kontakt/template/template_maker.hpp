#pragma once
// Builds the shipped Kontakt v3 template file from its XML source: a
// 64-byte header that is zero but for the stream length at offset 4 (the
// zone count at 32 and the sample total at 38 are 0 in an empty template),
// then the XML as one zlib stream at zlib's default level (78 9C).
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::formats::kontakt::template_maker {

inline constexpr std::size_t HEADER_BYTES = 64;

inline std::string make_template(std::string_view xml) {
  uLongf size = compressBound(static_cast<uLong>(xml.size()));
  std::string stream(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(xml.data()),
                static_cast<uLong>(xml.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib could not compress the template XML");
  }
  stream.resize(size);
  std::string header(HEADER_BYTES, '\0');
  const std::uint32_t length = static_cast<std::uint32_t>(stream.size());
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  // The writer splits the file at the first 78 9C: the header must not hold one.
  if (header.find("\x78\x9C") != std::string::npos) throw std::runtime_error("the header holds the zlib pair 78 9C");
  return header + stream;
}

}  // namespace qm::formats::kontakt::template_maker
