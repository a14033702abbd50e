#include "formats/sf2/sf2_rules.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_region.hpp"

namespace qm::formats::sf2 {

bool sf2_is_release_region(const Json& region) { return model::sf2_region_articulation(region) == "release"; }

Json sf2_playable_regions(const Json& regions) {
  Json out = Json::array();
  if (!regions.is_array()) return out;
  for (const Json& region : regions)
    if (!sf2_is_release_region(region)) out.push_back(region);
  return out;
}

std::int64_t sf2_release_region_count(const Json& regions) {
  if (!regions.is_array()) return 0;
  return std::count_if(regions.begin(), regions.end(), [](const Json& r) { return sf2_is_release_region(r); });
}

Sf2RrVelocity sf2_rr_low_velocity(std::int64_t lovel, std::int64_t hivel, std::int64_t rr) {
  Sf2RrVelocity out;
  out.lovel = std::min<std::int64_t>(127, lovel + rr - 1);
  if (out.lovel > hivel && lovel <= hivel) {
    out.lovel = hivel;
    out.limited = true;
  }
  return out;
}

std::string sf2_zone_sound_key(const Json& normalised_region) {
  if (!normalised_region.is_object()) return to_json_text(normalised_region, JsonStyle::Canonical);
  Json sound = normalised_region;
  for (const char* key : {"id", "name", "layerName"}) sound.erase(key);
  return to_json_text(sound, JsonStyle::Canonical);
}

std::string sf2_bank_name(const std::string& project_name) {
  std::string text = strip(model::ascii_only(project_name));
  if (text.size() > SF2_BANK_NAME_MAX) text = rstrip(text.substr(0, SF2_BANK_NAME_MAX));
  return text.empty() ? std::string("Quillmere Bank") : text;
}

}  // namespace qm::formats::sf2
