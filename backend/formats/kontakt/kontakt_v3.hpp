#pragma once
// Kontakt v3 instruments: the program is one zlib-compressed XML document
// behind a binary header. Finding it, inflating it under a hard limit, and
// reading its zones into native regions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"

namespace qm::formats::kontakt {

inline constexpr std::size_t V3_XML_INPUT_CHUNK = 65536;
inline constexpr std::size_t V3_XML_PROBE_BYTES = 256;
inline constexpr std::size_t V3_XML_MAX_BYTES = 64u << 20;

// The first zlib stream in the first 4 KiB or the last 64 KiB of `data`
// that inflates to an XML document holding "<K2_Container"; nullopt when
// none does. Never throws for malformed data.
std::optional<std::string> find_kontakt_v3_xml(std::string_view data);
// The zones a program's XML holds ("<K2_Zone" elements), counted on its
// text before any region is built.
std::size_t kontakt_v3_zone_count(std::string_view xml_text);

// The inflated bytes of the zlib stream at the start of `view`, or nullopt
// (bad header or data, wrong check value, cut stream, invalid UTF-8 or no
// "<?xml" at the start, more than 64 MiB).
std::optional<std::string> inflate_kontakt_v3_candidate(std::string_view view);

// The import result of a program XML, or nullopt when no zone became a region.
std::optional<Json> read_kontakt_v3(const std::string& xml_text, const std::string& nki_path,
                                    const std::string& project_name, const Json& extract_dir = nullptr);

struct ZoneLevels {
  double volume_db = 0.0;
  double pan = 0.0;
  std::int64_t coarse_tune = 0;
  std::int64_t fine_tune = 0;
};
ZoneLevels kontakt_v3_zone_levels(std::string_view zone_text);

// (folder name, file name) of an encoded "file_ex2" reference (lengths in
// code points, after XML character references are decoded), or nullopt.
std::optional<std::pair<std::string, std::string>> decode_kontakt_v3_file_ex2(std::string_view value);

// An XML attribute value with the predefined entities and numeric character
// references decoded; anything else stays as written.
std::string xml_unescape(std::string_view value);

}  // namespace qm::formats::kontakt
