/*
 * Turns a region into a JSON array text and decides whether a region still matches a text stored
 * earlier. Item order and rounding are part of the stored form: changing either makes earlier
 * texts stop matching. The envelope comes last, where the comparison picks it out without knowing
 * the other items. When the texts differ, default envelope values are undone on a copy and the
 * comparison is made once more.
 */
#include "formats/medeli/medeli_fingerprint.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "model/export_plan.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::medeli {

namespace {

// A missing key and a stored null read alike, as one shared static null. Otherwise the reference
// points into `region` and must not outlive it.
const qm::Json& value_of(const qm::Json& region, std::string_view key) {
  static const qm::Json null_value;
  const qm::Json* v = qm::find_key(region, key);
  return v == nullptr ? null_value : *v;
}

// A level as the fingerprint holds it: 0.0 for an empty value, else the real rounded.
double rounded_or_zero(const qm::Json& region, std::string_view key, int decimals) {
  const qm::Json& v = value_of(region, key);
  return qm::truthy(v) ? qm::round_to(qm::strict_real(v), decimals) : 0.0;
}

}  // namespace

bool loops(const qm::Json& region) {
  const qm::Json& mode = value_of(region, "loop_mode");
  const std::string text = qm::truthy(mode) ? qm::to_lower(qm::value_text(mode)) : std::string();
  // A missing mode becomes "", which is in the list, so such a region plays once; an unlisted mode
  // such as "loop_continuous" loops.
  return std::find(NOT_LOOPING.begin(), NOT_LOOPING.end(), text) == NOT_LOOPING.end();
}

std::string fingerprint(const qm::Json& region) {
  const bool looping = loops(region);
  // Only the trim's start enters the fingerprint; its end is dropped.
  const std::int64_t trim_start = qm::model::region_trim(region, std::int64_t{1} << 40).first;
  qm::Json envelope = qm::Json::array();
  for (const auto& [key, fallback] : APP_DEFAULT_ADSR) {
    (void)fallback;
    const qm::Json& v = value_of(region, key);
    // Null stays null instead of taking the default, so `unchanged` can later tell that the region
    // had no such value when the text was stored.
    envelope.push_back(v.is_null() ? qm::Json(nullptr) : qm::Json(qm::round_to(qm::strict_real(v), 3)));
  }
  qm::Json items = qm::Json::array();
  for (const char* key : {"lokey", "hikey", "lovel", "hivel", "pitch_keycenter"})
    items.push_back(value_of(region, key));
  items.push_back(qm::round_to(qm::model::tune_semitones(region), 4));
  items.push_back(rounded_or_zero(region, "volume", 3));
  items.push_back(rounded_or_zero(region, "pan", 3));
  items.push_back(looping);
  // Without a loop both points are written as null, so leftover loop points of a region that plays
  // once do not count as an edit.
  items.push_back(looping ? value_of(region, "loop_start") : qm::Json(nullptr));
  items.push_back(looping ? value_of(region, "loop_end") : qm::Json(nullptr));
  items.push_back(qm::model::export_articulation(region) == "release");
  items.push_back(trim_start);
  items.push_back(std::move(envelope));
  return qm::to_json_text(items, qm::JsonStyle::Protocol);
}

namespace {

// The region with each default envelope value set back to null where the
// stored envelope item is null; nullopt when a value does not convert.
std::optional<qm::Json> without_default_envelope(const qm::Json& region, const qm::Json& stored) {
  qm::Json copy = region;
  for (std::size_t i = 0; i < APP_DEFAULT_ADSR.size(); ++i) {
    const auto& [key, fallback] = APP_DEFAULT_ADSR[i];
    const qm::Json& v = value_of(region, key);
    // Only a value added since the text was stored is a candidate: null there, set here.
    if (!stored[i].is_null() || v.is_null()) continue;
    double value = 0.0;
    try {
      value = qm::strict_real(v);
    } catch (const qm::Error&) {
      return std::nullopt;
    }
    // Compared at the fingerprint's three decimals: a decay of 0.0801 rounds to 0.08 and is reset,
    // while 0.081 stays and counts as an edit.
    if (qm::round_to(value, 3) == fallback) copy[std::string(key)] = nullptr;
  }
  return copy;
}

}  // namespace

bool unchanged(const qm::Json& region, const qm::Json& kept, const FingerprintFn& fingerprint_of) {
  // The conditional yields a temporary function object, which the const reference keeps alive
  // until the return.
  const FingerprintFn& of = fingerprint_of ? fingerprint_of : FingerprintFn(fingerprint);
  if (!qm::truthy(kept)) return false;
  if (!kept.is_string()) return false;
  const std::string& text = kept.get_ref<const std::string&>();
  if (of(region) == text) return true;
  const std::optional<qm::Json> parsed = qm::try_parse_json(text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return false;
  const qm::Json& stored = parsed->back();
  // The envelope items are matched to APP_DEFAULT_ADSR by position, so the size must agree before
  // they are indexed.
  if (!stored.is_array() || stored.size() != APP_DEFAULT_ADSR.size()) return false;
  const std::optional<qm::Json> copy = without_default_envelope(region, stored);
  // The whole text has to match again, so forgiving the envelope cannot hide an edit to another
  // item.
  return copy && of(*copy) == text;
}

}  // namespace qm::formats::medeli
