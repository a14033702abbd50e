#pragma once
// What the Medeli voice and kit builders share beside the layout: where a
// region's audio lies, the reduction records of the export report, header
// difference maps, and the table that stores each wave once and puts the
// waves in their file order.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/medeli/medeli_layout.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"

namespace qm::formats::medeli {

// The region's name as messages show it ("None" when it has none).
std::string region_label(const qm::Json& region);

// The region's audio file: `absolute_path`, else `sample`, only when it is
// an absolute path naming a regular file; VoiExportError "<name>: audio file
// not found" otherwise (a relative path is never resolved against the
// backend's working folder).
std::filesystem::path region_audio(const qm::Json& region);
// The same file and its size in bytes, from one look at the file system;
// nothing where region_audio refuses.
std::optional<std::pair<std::filesystem::path, std::uintmax_t>> region_audio_sized(const qm::Json& region);

// Every channel of a 16-bit file of `frames` frames as its own array, for
// the unchanged-zone copy; nullopt when one channel would not fit the
// format's 32-bit sizes (nothing is read then).
std::optional<std::vector<std::vector<std::int16_t>>> all_channels16(const std::filesystem::path& path,
                                                                     std::int64_t frames);

// The region's name under "region", then the sample report's keys.
qm::Json reduction_record(const qm::Json& region, const qm::Json& report);
// Whether the report belongs in the export's conversions: resampled, or a
// source that was not 16-bit PCM.
bool is_conversion(const qm::Json& report);

// The entries of a header difference map written over `header`: positions
// below the header's size given as integers or their decimal text, values
// 0 to 255; entries at 32 to 35 (the offset written last) are skipped.
// qm::ValueError "header difference entry <pos>: out of range" otherwise.
void apply_header_diff(std::string& header, const qm::Json& diff);

// Where a wave goes in the table: copied waves (group 0) first, by their
// index in the imported file, then new ones (group 1) by where they were
// first used; equal keys keep the order the waves were met.
struct WaveOrderKey {
  int group = 1;
  std::int64_t a = 0, b = 0, c = 0;
  auto operator<=>(const WaveOrderKey&) const = default;
};

// Each wave stored once: a zone whose identity and samples match a wave
// already held shares it; equal identities with other samples (two imported
// files of one name and size) are stored apart.
class WaveShare {
 public:
  // The number of the zone's wave; a new wave takes the zone's samples, a
  // shared one releases them.
  std::size_t add(EncodedZone& zone, WaveOrderKey key);
  std::size_t count() const { return waves_.size(); }
  // The table index of every wave number, and the waves in table order.
  std::pair<std::vector<std::int64_t>, std::vector<LaidWave>> take_ordered();

 private:
  std::vector<LaidWave> waves_;
  std::vector<WaveOrderKey> keys_;
  std::map<std::string, std::vector<std::size_t>> by_identity_;
};

}  // namespace qm::formats::medeli
