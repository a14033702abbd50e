#pragma once
// Envelopes of PPF voices: the voice format's rates, times and decibels
// against the 0..100 UI scale, the envelope record of an element, and the
// region model's envelope keys made from it.
#include <cstdint>
#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "common/value.hpp"

namespace qm::formats::ppf {

// The level that stands for silence: at or below it a level is 0 on the UI
// scale, and 0 on the scale is exactly this.
inline constexpr double ADSR_SILENCE_DB = -96.0;

// (envelope key, voice-format element name, "time" or "level").
struct AdsrField {
  std::string_view key, element, kind;
};
// The rate-named scheme and the time-named scheme of UNIVERSAL voices.
inline constexpr AdsrField ADSR_FIELDS[6] = {
    {"attack", "attackRate", "time"},        {"decay1Time", "decay1Rate", "time"},
    {"decay1Level", "decay1Level", "level"}, {"decay2Time", "decay2Rate", "time"},
    {"decay2Level", "decay2Level", "level"}, {"release", "releaseRate", "time"}};
inline constexpr AdsrField _UNIVERSAL_FIELDS[6] = {
    {"attack", "attackTime", "time"},        {"decay1Time", "decay1Time", "time"},
    {"decay1Level", "decay1Level", "level"}, {"decay2Time", "decay2Time", "time"},
    {"decay2Level", "decay2Level", "level"}, {"release", "releaseTime", "time"}};

// The conversions take a number or a text that reads as one. ValueError for
// anything else and for values that are not finite (or overflow when scaled).
std::int64_t _clamp_ui(const qm::Json& value);
std::int64_t rate_to_ui(const qm::Json& rate);
double ui_to_rate(const qm::Json& ui);
std::int64_t level_db_to_ui(const qm::Json& db);
double ui_to_level_db(const qm::Json& ui);

// The envelope record (all six keys) of an element's amplitude block (its
// namespaces stripped); absent for no block, a missing, empty or unreadable
// element, or a value that is not finite.
std::optional<qm::Json> adsr_from_uvf(pugi::xml_node block);
// ampeg_attack, ampeg_decay, ampeg_sustain, ampeg_release, drum_decay2 and
// drum_decay2_level of an envelope record (keys may be missing).
qm::Json region_envelope_fields(const qm::Json& adsr);
// Rate-scheme element names to their texts with six decimals, for the keys
// present and not null.
qm::Json adsr_to_uvf(const qm::Json& adsr);

}  // namespace qm::formats::ppf
