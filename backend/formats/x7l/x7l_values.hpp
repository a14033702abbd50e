#pragma once
// The constants of the X7L library format and the small conversions from its
// raw values to region-model values and file-safe names. The X7L writer uses
// safe_name and level_to_db as they are, so both are pinned digit for digit.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::x7l {

inline constexpr std::string_view MAGIC = "YAMAHA-YSFC";
inline constexpr std::array<std::string_view, 3> EXTRA_FIELD_TAGS = {"EWFM", "EWIM", "ECRV"};
inline constexpr std::string_view EXTRA_FIELD_MARKER = "\xFF\xFF\xFF\xFF";

inline constexpr std::int64_t LOOP_NORMAL = 0;
inline constexpr std::int64_t LOOP_ONE_SHOT = 1;
inline constexpr std::int64_t LOOP_REVERSE = 2;
inline constexpr std::array<std::string_view, 3> LOOP_MODES = {"Normal", "One-Shot", "Reverse"};

inline constexpr std::int64_t PART_TYPE_AWM = 0;
inline constexpr std::int64_t PART_TYPE_DRUM = 1;
inline constexpr std::int64_t PART_TYPE_FM_X = 2;

inline constexpr std::int64_t XA_KEY_OFF = 2;
inline constexpr std::array<std::string_view, 8> XA_MODES = {"Normal", "Legato", "Key Off", "Cycle",
                                                             "Random", "AF1 On", "AF2 On",  "All AF Off"};

inline constexpr std::string_view DWFM_LAYOUT_MONTAGE = "montage";
inline constexpr std::string_view DWFM_LAYOUT_MOTIF = "motif";
inline constexpr std::string_view DWFM_LAYOUT_MOXF = "moxf";

inline constexpr std::array<std::string_view, 12> NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                "F#", "G",  "G#", "A",  "A#", "B"};
inline constexpr std::int64_t MIDDLE_C_OCTAVE = 3;
inline constexpr double MIN_VOLUME_DB = -96.0;

// No entry, metadata or performance record of a real library comes near
// this; a longer one is refused instead of copied.
inline constexpr std::uint64_t MAX_RECORD_BYTES = 16777216;

// The name of a loop mode or XA mode code, "Unknown(<n>)" past the table.
std::string loop_mode_name(std::int64_t mode);
std::string xa_mode_name(std::int64_t mode);

// "0012:Grand Piano" -> "Grand Piano": a run of digits and the first colon
// dropped; anything else unchanged.
std::string strip_numeric_prefix(std::string_view name);
// The last path component with the characters that file systems refuse
// replaced by "_", spaces and dots trimmed; "sample" when nothing is left.
std::string safe_name(const qm::Json& name);
// MIDI note name with C3 = 60; "C3" for a value without an integer reading.
std::string note_name(const qm::Json& note);
// The integer reading of `value` held within low..high, or `fallback` itself
// when the value has none.
qm::Json clip(const qm::Json& value, std::int64_t low, std::int64_t high, const qm::Json& fallback = 0);
// An element level 0..127 as decibels (3 decimals); 0 gives MIN_VOLUME_DB.
double level_to_db(const qm::Json& level);
// A pan byte (64 = centre) on the region model's scale (3 decimals).
double pan_to_scale(const qm::Json& raw);

}  // namespace qm::formats::x7l
