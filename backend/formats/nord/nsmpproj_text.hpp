#pragma once
// The text of a Nord Sample Editor project (.nsmpproj): a tree of named
// blocks of "key = value" entries, indented two blanks per depth. One
// instrument with one key map: per region an audio file, a common zone, an
// instrument zone and a map zone, and one note entry per key between the
// lowest and the highest mapped key.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::formats::nord {

// The Nord writer's refusals.
class NsmpprojExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

inline constexpr std::int64_t FILE_FORMAT_VERSION = 54;
inline constexpr std::string_view PRODUCT_NAME = "Quillmere";
inline constexpr std::string_view PRODUCT_VERSION = "v2";
inline constexpr std::int64_t FIRST_ZONE_ID = 129;
inline constexpr std::int64_t DEFAULT_MODIFY_DATE = 1787931217;

// The whole document for staged regions, ending in exactly one "\n".
// NsmpprojExportError for no regions or for a text value holding a control
// character; the conversion error of a value that is no number passes on.
std::string build_nsmpproj_text(const qm::Json& regions, std::string_view instrument_name,
                                std::int64_t modify_date = DEFAULT_MODIFY_DATE);

// What the text says of one zone: a bank's document holds one per region
// until its text is written, so it keeps only these values.
struct NsmpprojZone {
  std::int64_t zone_id = 0;
  std::int64_t file_id = 0;
  std::int64_t root_key = 0;
  std::int64_t lokey = 0;
  std::int64_t hikey = 0;
  std::string filename;
  std::int64_t sample_rate = 0;
  double end = 0.0;
  bool loop_enabled = false;
  double loop_start = 0.0;
  double loop_length = 0.0;
};
// The zone of the staged region at 0-based `index`; the conversion error
// of a value that is no number passes on.
NsmpprojZone nsmpproj_zone(const qm::Json& region, std::int64_t index);

// The document's zones, checked as build_nsmpproj_text checks them (and
// failing as it fails), before any of its text is made.
struct NsmpprojDocument {
  std::vector<NsmpprojZone> zones;
  std::string name;
  std::int64_t modify_date = DEFAULT_MODIFY_DATE;
};
NsmpprojDocument nsmpproj_document(const qm::Json& regions, std::string_view instrument_name,
                                   std::int64_t modify_date = DEFAULT_MODIFY_DATE);
// The checks nsmpproj_document makes once its zones are made (by a caller
// that makes them one region at a time): NsmpprojExportError for no zones,
// then for a name or a file name holding a control character. Sets the
// document's name.
void check_nsmpproj_document(NsmpprojDocument& doc, std::string_view instrument_name);
// The text build_nsmpproj_text makes of the same regions, handed to `sink`
// a piece at a time.
void write_nsmpproj_text(const NsmpprojDocument& doc, const std::function<void(std::string_view)>& sink);

// The zone record of the region at 0-based `index`: zone_id, file_id,
// root_key, lokey, hikey, filename, sample_rate, end, loop_enabled,
// loop_start, loop_length.
qm::Json zone_from_region(const qm::Json& region, std::int64_t index);

// A real in fixed notation with six decimals, correctly rounded ("200.000000").
std::string fmt_real(const qm::Json& value);

}  // namespace qm::formats::nord
