#pragma once
// Reading written Kontakt v3 files back independently: zlib inflation of the
// stream, the header's little-endian fields, and xmllint on the XML text.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../scratch_support.hpp"

namespace qm::formats::kontakt::testing {

namespace fs = std::filesystem;

inline fs::path shipped_template() {
  return fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "resources" / "kontakt_v3_template.nki";
}
inline fs::path template_xml_source() {
  return fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "backend" / "formats" / "kontakt" / "template" /
         "kontakt_v3_template.xml";
}

// The text of the one zlib stream at `data` (trailing bytes ignored).
inline std::string inflate_all(const std::string& data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("stream did not end");
  return out;
}

inline std::uint64_t le_field(const std::string& bytes, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
  return v;
}

// xmllint's verdict ("" when well-formed, else its complaint).
inline std::string xmllint_errors(const std::string& xml) {
  scratch::ScratchDir dir("kontakt-xml");
  const fs::path file = dir / "doc.xml";
  scratch::spit(file, xml);
  int rc = 0;
  std::string out = scratch::sh("xmllint --noout " + scratch::q(file), &rc);
  return rc == 0 ? std::string() : (out.empty() ? std::string("xmllint failed") : out);
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace qm::formats::kontakt::testing
