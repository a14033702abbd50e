/*
 * Builds synthetic instruments and picks evidence out of detection results. Builders take vectors
 * by value and return them, so calls nest: spans makes a layout, with sets a field on part of it,
 * and map_of wraps it for the detector.
 */
#pragma once
// Small map builders and result readers shared by the classification tests.
#include <string>
#include <string_view>
#include <vector>

#include "analysis/map_mode.hpp"

namespace qm::analysis::map_mode_testing {

// The warning and reason texts are compared whole, so a change of wording in the detector has to
// be repeated here.
inline const char* const AMBIGUOUS = "הזיהוי אינו חד-משמעי. מומלץ לאפשר למשתמש לשנות ידנית בין Drums ל-Instrument.";
inline const char* const LITTLE_INFO = "הפורמט סיפק מעט מידע על One Shot, Pitch Tracking, Loops ו-Release Triggers.";
inline const char* const FEW_ZONES = "מספר ה-Zones קטן ולכן הזיהוי המבני פחות אמין.";
inline const char* const LOW_DRUM_CONFIDENCE = "המפה נראית כמו תופים, אך רמת הביטחון נמוכה.";
inline const char* const NO_EVIDENCE = "לא נמצאה הוכחה מספקת לתופים ולכן נבחר Instrument כברירת מחדל.";

inline DetectionZone span(int low, int high) {
  DetectionZone z;
  z.key_low = low;
  z.key_high = high;
  return z;
}

// `count` zones of `width` keys side by side from `first`.
inline std::vector<DetectionZone> spans(int count, int width, int first = 0) {
  std::vector<DetectionZone> zones;
  // The end key is inclusive, hence the minus one: spans(2, 4, 48) gives 48 to 51 and 52 to 55.
  for (int i = 0; i < count; ++i) zones.push_back(span(first + i * width, first + i * width + width - 1));
  return zones;
}

// Argument-dependent lookup does not search this namespace for vectors, so callers need the using
// directive.
inline std::vector<DetectionZone> operator+(std::vector<DetectionZone> a, const std::vector<DetectionZone>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sets `field` to `value` on zones [from, from + count).
inline std::vector<DetectionZone> with(std::vector<DetectionZone> zones, Json DetectionZone::*field, const Json& value,
                                       int count, int from = 0) {
  // Unchecked: from + count must not exceed the zone count.
  for (int i = from; i < from + count; ++i) zones[static_cast<std::size_t>(i)].*field = value;
  return zones;
}

inline DetectionInstrument map_of(std::vector<DetectionZone> zones, std::vector<DetectionGroup> groups = {}) {
  DetectionInstrument inst;
  inst.name = "Map";
  inst.zones = std::move(zones);
  inst.groups = std::move(groups);
  return inst;
}

// The result points into r, so it must not outlive r.
inline const DetectionEvidence* find_code(const MapModeDetectionResult& r, std::string_view code) {
  for (const auto& e : r.evidence) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

inline std::vector<std::string> codes(const MapModeDetectionResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.evidence) out.push_back(e.code);
  return out;
}

}  // namespace qm::analysis::map_mode_testing
