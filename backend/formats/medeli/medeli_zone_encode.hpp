#pragma once
// One region and channel as the three pieces of a Medeli zone: the zone
// record, the key-zone entry's range bytes and the zone block, with the
// name field, the tuning split and the report of clipped levels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/medeli/medeli_format.hpp"

namespace qm::formats::medeli {

// A zone ready for a Medeli file, computed from a region or copied from an
// imported one.
struct EncodedZone {
  std::string record;  // RECORD_SIZE bytes
  std::string entry;   // the entry's first four bytes; the builders append the block position
  std::string block;
  std::vector<std::int16_t> wave;                    // the zone's mono frames
  std::pair<std::int64_t, std::int64_t> loop{0, 0};  // frames from the start of `wave`
  std::optional<std::int64_t> order;                 // a copied zone: its wave's index in the imported file
  std::optional<std::int64_t> rate;
  qm::Json wave_id;                   // ["voi", <source>, <index>] for a copied zone, the builders' own otherwise
  std::optional<char> side;           // 'L', 'R' or none
  std::optional<bool> level_clipped;  // absent on copied zones
  bool silenced = false;              // a volume too quiet for level 1, written at 0
  qm::Json name;
};

// The warning for `count` zones written silent for a volume below the
// lowest level, none for 0.
std::optional<std::string> silenced_zones_warning(std::size_t count);

// The 128-byte name field: at most 127 printable ASCII bytes and NULs.
std::string name_bytes(const qm::Json& name);

// A tuning in semitones as (whole semitones, cents in -50..50).
std::pair<std::int64_t, std::int64_t> split_tune(const qm::Json& tune);

// One zone of `region` for the channel `side` ('L', 'R', or none for a mono
// zone) of its audio `wave`. `coarse` replaces the voice's pitch byte
// (64 - root + semitones) when given. VoiExportError for a tuning, layer,
// loop, volume or pan the format cannot hold.
EncodedZone computed_zone(const qm::Json& region, std::vector<std::int16_t> wave, std::int64_t loop_start,
                          std::int64_t loop_end, std::optional<char> side, std::int64_t layer,
                          std::string_view block_template = DEFAULT_BLOCK, std::optional<std::int64_t> coarse = {});

// The sorted, distinct names of the zones whose level had to be limited.
std::vector<std::string> level_clipped_names(const std::vector<EncodedZone>& zones);

}  // namespace qm::formats::medeli
