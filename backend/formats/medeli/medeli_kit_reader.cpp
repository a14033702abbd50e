/*
 * Reads a kit file into a JSON result with one region per sound. The file is parsed and its sample
 * rates checked first; then each section's zones are grouped into sounds, a shared builder makes a
 * region of each, and a second step turns that region into a drum on the section's key. This step
 * also leaves notes under `medeli` (key byte, rates, header differences, fingerprints) from which
 * the kit writer can tell an unedited drum and copy its zones back. The sample store is saved once
 * all regions are made.
 */
#include "formats/medeli/medeli_kit_reader.hpp"

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "formats/medeli/kit_parser.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_fingerprint.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_sound_region.hpp"
#include "formats/medeli/medeli_zones.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

// Works on a copy with the root key and loop neutralised, so editing either leaves this text the
// same. "loop_off" is one of NOT_LOOPING, which makes `fingerprint` write false and two null loop
// points.
std::string kit_fingerprint(const qm::Json& region) {
  qm::Json copy = region;
  copy["pitch_keycenter"] = nullptr;
  copy["loop_mode"] = "loop_off";
  return fingerprint(copy);
}

namespace {

qm::Json kit_header_diff(std::string_view header) {
  qm::Json diff = qm::Json::object();
  for (std::size_t i = 0; i < static_cast<std::size_t>(KEYS_OFFSET); ++i) {
    // Bytes 32 to 35 are never listed as a difference, whatever the file holds there.
    if (i >= 32 && i <= 35) continue;
    // Keyed by decimal position with the file's own byte as the value: 80 at position 40 is stored
    // as "40": 80.
    if (header[i] != DEFAULT_KIT_HEADER[i]) diff[std::to_string(i)] = static_cast<std::int64_t>(u8_at(header, i));
  }
  return diff;
}

// The kit's own envelope is in force when switched on, or when its ten
// bytes differ from the template's at the same place (past the template's
// end they always do).
bool has_kit_envelope(std::string_view block) {
  if (u8_at(block, AEG_SWITCH_OFFSET) & AEG_SWITCH_ON) return true;
  const std::size_t o = aeg_offset(block);
  const std::string_view ours = block.substr(o, 10);
  // substr throws for a start beyond the end, so an envelope lying past the template is compared
  // with an empty view, which never equals ten bytes.
  const std::string_view templ = o < DEFAULT_KIT_BLOCK.size() ? DEFAULT_KIT_BLOCK.substr(o, 10) : std::string_view();
  return ours != templ;
}

void check_rates(const ParsedKit& kit) {
  for (const auto& section : kit.sections)
    for (const auto& z : section.zones)
      if (z.sample_rate < MIN_SAMPLE_RATE || z.sample_rate > MAX_SAMPLE_RATE)
        throw VoiError(fmt::format("key {}: zone {}: sample rate {} is outside {}-{} Hz", section.key, z.index,
                                   z.sample_rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE));
}

void make_drum(qm::Json& region, const std::vector<const ParsedZone*>& sound, const ParsedSection& section,
               const qm::Json& header_diff) {
  // The sound's first zone speaks for all of them in tuning and envelope, so `sound` must not be
  // empty.
  const std::string_view block = sound.front()->block;
  const int coarse = s8_at(block, 53);
  // The shared builder's envelope is dropped first. Without a kit envelope the four fields stay
  // missing, and the fingerprint then holds nulls that `unchanged` can match against the default
  // envelope.
  for (const char* key : {"ampeg_attack", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) region.erase(key);
  if (has_kit_envelope(block)) {
    const qm::Json envelope = kit_adsr_from_block(block);
    for (const auto& [k, v] : envelope.items()) region[k] = v;
  }
  const int fine = s8_at(block, FINE_TUNE);
  region["lokey"] = section.key;
  region["hikey"] = section.key;
  region["pitch_keycenter"] = section.key;
  region["coarse_tune"] = coarse;
  region["fine_tune"] = fine;
  // Coarse tune counts semitones and fine tune hundredths, both signed: 2 and -25 give 1.75.
  region["tune"] = qm::round_to(coarse + fine / 100.0, 4);
  region["drum_key"] = section.key;
  qm::Json& meta = region["medeli"];
  meta["kit_key"] = section.key;
  meta["kit_key_byte"] = section.key_byte;
  // A key byte of 0 means no choke group and is stored as null.
  region["chokeGroup"] = section.key_byte != 0 ? qm::Json(section.key_byte) : qm::Json(nullptr);
  qm::Json rates = qm::Json::array();
  for (const auto* z : sound) rates.push_back(z->sample_rate);
  meta["rates"] = std::move(rates);
  meta["kit_header_diff"] = header_diff;
  // Both fingerprints come after key, tuning and envelope are set: changing one of those later
  // would make an untouched drum look edited at export.
  meta["fingerprint"] = fingerprint(region);
  meta["kit_fingerprint"] = kit_fingerprint(region);
}

}  // namespace

qm::Json read_kit(const fs::path& kit_path, std::optional<fs::path> extract_dir) {
  const FileSource file(kit_path);
  const ParsedKit kit = parse_kit(file);
  // Checked before the store is opened, so a kit refused for its rate adds no samples to it.
  check_rates(kit);
  // An empty path counts as no path and selects the default store.
  const auto store = extract_dir && !extract_dir->empty() ? SampleStore::open(*extract_dir) : default_store();
  const std::string source = kit_path.filename().string() + ":" + std::to_string(file.size());
  PcmView pcm{file, kit.pcm0, kit.pcm_size, {}, std::nullopt};
  for (const auto& w : kit.waves) pcm.waves.emplace_back(w[0], w[1]);
  const qm::Json diff = kit_header_diff(kit.header);
  qm::Json regions = qm::Json::array();
  for (const auto& section : kit.sections) {
    // Three digits with leading zeros: key 36 gives "036".
    const std::string fallback = fmt::format("{:03d}", section.key);
    for (const auto& sound : group_sounds(section.zones)) {
      qm::Json region = sound_region(sound, pcm, *store, source, fallback);
      make_drum(region, sound, section, diff);
      regions.push_back(std::move(region));
    }
  }
  store->save();
  qm::Json result = qm::Json::object();
  result["name"] = file_title(kit_path);
  result["format"] = "medeli_kit";
  result["regions"] = std::move(regions);
  result["sample_dir"] = store->wav_dir().string();
  // Counts the kit's sections, not its regions: a key with three sounds adds one.
  result["key_count"] = static_cast<std::int64_t>(kit.sections.size());
  return result;
}

}  // namespace qm::formats::medeli
