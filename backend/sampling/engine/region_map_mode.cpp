/*
 * Feeds region records to the drum-or-instrument classification and packs the verdict as JSON.
 * Each record becomes a zone, the zones and the set's name go to analysis::detect_map_mode, and a
 * failure along that path is turned into a low-confidence record rather than an exception. The two
 * entry points for instruments share one loop and differ only in how a layer's entry leads to its
 * region record: the entry itself, or a position in a separate list. Regions are passed as
 * pointers into the caller's JSON, which must stay in place until the verdict is built.
 */
#include "sampling/engine/region_map_mode.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "analysis/map_mode_scoring.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

using analysis::DetectionZone;

// The text of a value; empty for a missing or empty one.
std::string text_or_empty(const Json* value) {
  if (!truthy(value)) return std::string();
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

// The value as the region holds it; `fallback` when missing or null.
Json value_or_fallback(const Json& region, std::string_view key, const Json& fallback) {
  const Json* value = find_key(region, key);
  return value == nullptr || value->is_null() ? fallback : *value;
}

// Lower case makes later comparisons with fixed words ignore case: "Release" matches "release".
std::string lower_text(const Json& value) {
  return to_lower(value.is_string() ? value.get<std::string>() : value_text(value));
}

// An integer above 0, or null.
Json positive_int(const Json* value) {
  // Group 0 and negative numbers mean no group here, so a region with chokeGroup 0 chokes nothing.
  if (value == nullptr || value->is_null()) return nullptr;
  const auto converted = analysis::map_mode_detail::to_int(*value);
  if (!converted || *converted <= 0) return nullptr;
  return *converted;
}

// Pitch tracking as a number cut toward zero: any non-zero amount tracks.
Json pitch_tracking_flag(const Json* value) {
  if (value == nullptr || value->is_null()) return nullptr;
  double amount = 0.0;
  try {
    amount = strict_real(*value);
  } catch (const Error&) {
    return nullptr;
  }
  if (!std::isfinite(amount)) return nullptr;
  // The cut comes before the test, so 0.9 becomes 0 and gives false, while -1.5 becomes -1 and
  // gives true. A missing or unreadable amount has already left as null, which stays distinct from
  // false.
  return std::trunc(amount) != 0.0;
}

// Expects lower-case text and matches whole words only. A mode not listed here, an unknown one
// included, counts as looping.
bool is_non_looping(const std::string& mode) {
  static const std::array<std::string_view, 5> OFF = {"no_loop", "loop_off", "off", "none", "one_shot"};
  for (const auto off : OFF) {
    if (mode == off) return true;
  }
  return false;
}

// Has no drum_score or instrument_score, unlike a real verdict, so readers must not rely on those
// keys. With auto_apply false, classify_instruments leaves the instrument's mode alone.
Json fallback_record(const std::string& error) {
  Json r = Json::object();
  r["mode"] = analysis::MODE_INSTRUMENT;
  r["source"] = analysis::SOURCE_DEFAULT;
  r["confidence"] = 0.2;
  r["auto_apply"] = false;
  r["reasons"] = Json::array();
  r["warnings"] = Json::array({"detection failed: " + error});
  return r;
}

Json detection_record(const Json& name, const std::vector<const Json*>& regions) {
  analysis::DetectionInstrument instrument;
  instrument.name = text_or_empty(&name);
  instrument.zones.reserve(regions.size());
  for (const Json* region : regions) {
    // Null pointers come from positions that lead to no record. They are dropped here, so the
    // classification may run on fewer zones than entries, or on the name alone.
    if (region != nullptr && region->is_object()) instrument.zones.push_back(detection_zone_from_region(*region));
  }
  const auto result = analysis::detect_map_mode(instrument);
  Json r = Json::object();
  r["mode"] = result.mode;
  r["source"] = result.source;
  r["confidence"] = result.confidence;
  r["drum_score"] = result.drum_score;
  r["instrument_score"] = result.instrument_score;
  r["auto_apply"] = analysis::should_auto_apply_detection(result);
  r["reasons"] = result.reasons;
  r["warnings"] = result.warnings;
  return r;
}

// Null, a record or a text gives an empty region list, and the name is still classified. The error
// for other kinds is meant for detect_or_fallback, which turns it into the fallback record.
Json detect_or_throw(const Json& name, const Json& regions) {
  std::vector<const Json*> records;
  if (regions.is_array()) {
    records.reserve(regions.size());
    for (const auto& region : regions) records.push_back(&region);
  } else if (!regions.is_null() && !regions.is_object() && !regions.is_string()) {
    // Records and texts hold no region records; a number or a flag is no list at all.
    throw TypeError("regions must be a list, not " + value_repr(regions));
  }
  return detection_record(name, records);
}

// Never throws, as detect_regions_map_mode.
template <typename Detect>
Json detect_or_fallback(Detect&& detect) {
  // Kept outside the try so the text outlives the handler: logging and building the record happen
  // in a second try, where a failure of their own is caught too.
  std::string error;
  try {
    return detect();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  try {
    log_line("MAP MODE DETECT", "failed: " + error);
    return fallback_record(error);
  } catch (...) {
    // Out of memory while reporting: the smallest honest answer.
    return Json();
  }
}

// with_instrument_map_modes over instruments whose layers' region entries
// `resolve` turns into the records they stand for (nullptr: none).
template <typename Resolve>
void classify_instruments(Json& instruments, Resolve&& resolve) {
  if (!instruments.is_array()) return;
  for (auto& instrument : instruments) {
    // Instruments with a voiceType, and below those that already carry a valid mode, keep what
    // they have; an unrecognised mode is classified anew and may be replaced.
    if (!instrument.is_object() || truthy(find_key(instrument, "voiceType"))) continue;
    if (const Json* mode = find_key(instrument, "mode"); mode != nullptr && analysis::is_map_mode(*mode)) continue;
    // The layers' records are looked at where they are: a bank's instruments
    // hold tens of thousands of them.
    std::vector<const Json*> collected;
    if (const Json* layers = find_key(instrument, "layers"); layers != nullptr && layers->is_array()) {
      for (const auto& layer : *layers) {
        const Json* layer_regions = layer.is_object() ? find_key(layer, "regions") : nullptr;
        if (layer_regions == nullptr || !layer_regions->is_array()) continue;
        for (const auto& region : *layer_regions) collected.push_back(resolve(region));
      }
    }
    // Without a single region entry the name alone is not judged. Entries that resolved to nullptr
    // still count as entries here.
    if (collected.empty()) continue;
    const Json* name = find_key(instrument, "name");
    const Json answer = detect_or_fallback([&] { return detection_record(name ? *name : Json(), collected); });
    const Json* auto_apply = find_key(answer, "auto_apply");
    const Json* mode = find_key(answer, "mode");
    if (auto_apply != nullptr && auto_apply->is_boolean() && auto_apply->get<bool>() && mode != nullptr &&
        analysis::is_map_mode(*mode)) {
      // Written only after the detection has finished, because the collected pointers may lead
      // into this very instrument.
      instrument["mode"] = *mode;
    }
  }
}

}  // namespace

DetectionZone detection_zone_from_region(const Json& region) {
  DetectionZone zone;
  zone.id = text_or_empty(find_key(region, "id"));
  zone.name = text_or_empty(find_key(region, "name"));
  zone.sample_name = text_or_empty(find_key(region, "sample"));
  zone.sample_path = text_or_empty(find_key(region, "absolute_path"));
  // A region without key or velocity limits covers the whole range, keys 0 to 127 and velocities 1
  // to 127. The root has no such default and stays null.
  zone.key_low = value_or_fallback(region, "lokey", 0);
  zone.key_high = value_or_fallback(region, "hikey", 127);
  zone.root_key = value_or_fallback(region, "pitch_keycenter", nullptr);
  zone.velocity_low = value_or_fallback(region, "lovel", 1);
  zone.velocity_high = value_or_fallback(region, "hivel", 127);
  zone.pitch_tracking = pitch_tracking_flag(find_key(region, "pitch_keytrack"));

  const Json* loop_mode = first_non_null(region, {"loop_mode", "loopMode"});
  // No loop mode at all is kept apart from an empty text: only without one does loop_enabled stay
  // unset further down.
  const std::optional<std::string> loop_text =
      loop_mode == nullptr ? std::nullopt : std::optional<std::string>(lower_text(*loop_mode));
  const Json* one_shot = find_key(region, "oneShot");
  // Only a real boolean true counts for oneShot, not 1 or "true". The flag is never set to false
  // here; a zone without either sign keeps its default. A loop mode of "one_shot" sets one_shot
  // and also turns loop_enabled off below.
  if ((one_shot != nullptr && one_shot->is_boolean() && one_shot->get<bool>()) || loop_text == "one_shot") {
    zone.one_shot = true;
  }
  if (const Json* trigger = find_key(region, "trigger"); trigger != nullptr && !trigger->is_null()) {
    zone.release_trigger = lower_text(*trigger) == "release";
  }
  if (loop_text) zone.loop_enabled = !is_non_looping(*loop_text);
  zone.choke_group = positive_int(find_key(region, "chokeGroup"));
  zone.exclusive_group = positive_int(find_key(region, "off_by"));
  return zone;
}

Json detect_regions_map_mode(const Json& name, const Json& regions) {
  return detect_or_fallback([&] { return detect_or_throw(name, regions); });
}

Json& with_instrument_map_modes(Json& result) {
  if (!result.is_object()) return result;
  const Json* regions = find_key(result, "regions");
  // An empty region list gets no record, and one already present is kept, so a second call does
  // not classify the regions again.
  if (truthy(regions) && find_key(result, "map_mode_detection") == nullptr) {
    const Json* project_name = find_key(result, "project_name");
    result["map_mode_detection"] = detect_regions_map_mode(project_name ? *project_name : Json(), *regions);
  }
  // Asking contains first keeps operator[] from adding a null "instruments" key. The pointer is
  // taken after the record was added above, so that insertion cannot disturb it.
  Json* instruments = result.contains("instruments") ? &result["instruments"] : nullptr;
  if (instruments == nullptr) return result;
  classify_instruments(*instruments, [](const Json& region) { return &region; });
  return result;
}

void with_instrument_map_modes_by_position(Json& instruments, const Json& regions) {
  classify_instruments(instruments, [&regions](const Json& entry) -> const Json* {
    // Positions must be stored as unsigned numbers. A negative, fractional, textual or too large
    // entry resolves to nullptr and adds no zone.
    if (!entry.is_number_unsigned() || !regions.is_array() || entry.get<std::size_t>() >= regions.size())
      return nullptr;
    return &regions[entry.get<std::size_t>()];
  });
}

}  // namespace qm::sampling
