/*
 * Turns a voice file into a JSON description of its regions, with their audio put into a
 * SampleStore. The file is parsed and its sample rates checked, its zones are grouped into sounds,
 * each sound becomes a region, and the header's differences from the default are added to every
 * region.
 */
#include "formats/medeli/medeli_voi_reader.hpp"

#include <fmt/format.h>

#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_sound_region.hpp"
#include "formats/medeli/medeli_zones.hpp"
#include "formats/medeli/voi_parser.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

namespace {

// Maps the decimal offset of each differing byte to its value: 0x10 at offset 5, where the default
// differs, gives {"5": 16}. Bytes 32 to 35 are never reported. `header` must hold at least
// HEADER_SIZE bytes.
qm::Json header_diff(std::string_view header) {
  qm::Json diff = qm::Json::object();
  for (std::size_t i = 0; i < static_cast<std::size_t>(HEADER_SIZE); ++i) {
    if (i >= 32 && i <= 35) continue;
    if (header[i] != DEFAULT_HEADER[i]) diff[std::to_string(i)] = static_cast<std::int64_t>(u8_at(header, i));
  }
  return diff;
}

}  // namespace

qm::Json read_voi(const fs::path& voi_path, std::optional<fs::path> extract_dir) {
  const FileSource file(voi_path);
  const ParsedVoice voice = parse_voi(file);
  // Checked before a store is opened, so a refused file creates no folder and no WAV files.
  for (const auto& z : voice.zones)
    if (z.sample_rate < MIN_SAMPLE_RATE || z.sample_rate > MAX_SAMPLE_RATE)
      throw VoiError(fmt::format("zone {}: sample rate {} is outside {}-{} Hz", z.index, z.sample_rate, MIN_SAMPLE_RATE,
                                 MAX_SAMPLE_RATE));
  const auto store = extract_dir && !extract_dir->empty() ? SampleStore::open(*extract_dir) : default_store();
  const std::string source = voi_path.filename().string() + ":" + std::to_string(file.size());
  const PcmView pcm{file, voice.pcm0, voice.pcm_size, voice.waves, voice.rates};
  qm::Json regions = qm::Json::array();
  for (const auto& sound : group_sounds(voice.zones)) regions.push_back(sound_region(sound, pcm, *store, source));
  // Saved once, after all the sounds. A failed index write is only reported, so the result is
  // still returned.
  store->save();
  const qm::Json diff = header_diff(voice.header);
  for (auto& region : regions) region["medeli"]["header_diff"] = diff;
  qm::Json result = qm::Json::object();
  result["name"] = file_title(voi_path);
  result["format"] = "medeli_voi";
  result["regions"] = std::move(regions);
  result["sample_dir"] = store->wav_dir().string();
  result["medeli_header"] = hex_text(voice.header);
  result["zone_count"] = voice.count;
  return result;
}

}  // namespace qm::formats::medeli
