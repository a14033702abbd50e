/*
 * Turns a one-key region's own tracking into root and tune, so its pitch holds once the tracking
 * reads 100. `key_to_fold` decides without changing the region, and both the look-ahead over a
 * const list and the fold itself ask it, so the two agree. Regions that track otherwise and cannot
 * fold are counted in `spanning`, the number `key_tracking_loss_warning` words.
 */
#include "model/key_tracking.hpp"

#include <algorithm>
#include <cmath>

#include "common/numeric.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::model {

namespace {

std::optional<std::int64_t> whole_key(const Json& region, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& v = entry(region, key);
    // Rounds to the nearest key, 59.6 giving 60; a value that is no finite number passes the turn
    // to the next name.
    if (v.is_number() && std::isfinite(v.get<double>()))
      return static_cast<std::int64_t>(std::llround(v.get<double>()));
  }
  return std::nullopt;
}

}  // namespace

bool tracks_other_than_semitones(const Json& region) { return std::fabs(key_tracking_cents(region) - 100.0) > 1e-9; }

namespace {

// The one key of a region that fold_key_tracking folds.
std::optional<std::int64_t> key_to_fold(const Json& region) {
  if (!region.is_object() || !tracks_other_than_semitones(region)) return std::nullopt;
  const auto lokey = whole_key(region, {"lokey", "low_key"});
  const auto hikey = whole_key(region, {"hikey", "high_key"});
  if (!lokey || !hikey || *lokey != *hikey) return std::nullopt;
  return lokey;
}

}  // namespace

bool fold_key_tracking(Json& region) {
  const std::optional<std::int64_t> lokey = key_to_fold(region);
  if (!lokey) return false;
  // Must be read before the writes below: with the root already moved to the key, the shift would
  // come out as 0. Root 60, key 64, 50 cents a key and a tune of 10 cents give 4 * 50 + 10 = 210.
  const double cents = key_shift_cents(region, *lokey) + tune_cents(region);
  const double rounded = qm::round_half_even(cents * 100.0) / 100.0;
  region["pitch_keycenter"] = *lokey;
  region["tune"] = rounded / 100.0;
  // Truncation gives both parts the same sign: 210 cents become 2 and 10, -130 become -1 and -30.
  const double coarse = std::trunc(rounded / 100.0);
  region["coarse_tune"] = static_cast<std::int64_t>(coarse);
  region["fine_tune"] = rounded - coarse * 100.0;
  region["pitch_keytrack"] = 100;
  // `key_tracking_cents` asks this name before `pitch_keytrack`, so left in place it would
  // override the 100 just written.
  region.erase("pitchTracking");
  region.erase("fixed_pitch");
  return true;
}

std::int64_t fold_key_tracking_all(Json& regions) {
  std::int64_t spanning = 0;
  if (!regions.is_array()) return 0;
  for (Json& region : regions)
    if (!fold_key_tracking(region) && region.is_object() && tracks_other_than_semitones(region)) ++spanning;
  return spanning;
}

const Json& key_tracking_folded(const Json& regions, std::optional<Json>& store, std::int64_t& spanning) {
  spanning = 0;
  if (!regions.is_array()) return regions;
  // Only a region that folds needs the copy; regions folded already (the
  // export's own copies) go on as they are, the spanning ones counted.
  const bool folds =
      std::any_of(regions.begin(), regions.end(), [](const Json& r) { return key_to_fold(r).has_value(); });
  if (!folds) {
    for (const Json& r : regions) spanning += r.is_object() && tracks_other_than_semitones(r) ? 1 : 0;
    return regions;
  }
  // The result refers into `store`, which has to outlive its use.
  store = regions;
  spanning = fold_key_tracking_all(*store);
  return *store;
}

const Json& key_tracking_folded(const Json& regions, Json* owned, std::optional<Json>& store, std::int64_t& spanning) {
  if (owned == nullptr) return key_tracking_folded(regions, store, spanning);
  spanning = fold_key_tracking_all(*owned);
  return *owned;
}

std::optional<std::string> key_tracking_loss_warning(std::string_view format, std::int64_t count) {
  if (count <= 0) return std::nullopt;
  return std::to_string(count) + " region(s) over several keys track the keyboard at other than 100 cents a key; " +
         std::string(format) + " tracks 100 cents a key, so they play at that tracking.";
}

}  // namespace qm::model
