#pragma once
// The vocabulary of TX16Wx drum kits, shared by the drum-kit writer and the
// reader: the eight drum families, the drum icons and their families, the
// family prefix of matrix names, name cleaning and sample-file stems, the
// row values and column boundaries of wave matrices, note names, and the
// drum-kit writer's default envelope line with its test.
//
// Loosely typed arguments are project values (null, bool, number, text).
// All tables are constants; every function is pure except the default
// envelope map, built once per process.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/sfz/drum_values.hpp"

namespace qm::formats::tx16wx {

// The tolerant conversions of drum-kit project data are the SFZ kit's.
using qm::formats::sfz::as_float;
using qm::formats::sfz::as_int;

// Kick, snare, hi-hat, toms, cymbals, latin, ethnic, effects.
inline constexpr std::array<std::string_view, 8> DRUM_FAMILIES = {"B", "S", "H", "T", "C", "L", "E", "X"};
inline constexpr std::string_view DEFAULT_DRUM_FAMILY = "X";

struct DrumIconDefinition {
  std::string_view id;
  std::string_view label;
  std::string_view tx_family;  // empty: the icon gives no family
};
inline constexpr std::array<DrumIconDefinition, 9> DRUM_ICON_DEFINITIONS = {{
    {"not-assigned", "Not Assigned", ""},
    {"kick", "Kick", "B"},
    {"snare", "Snare", "S"},
    {"hihat", "Hi-Hat", "H"},
    {"cymbals", "Cymbals", "C"},
    {"toms", "Toms", "T"},
    {"latin-perc", "Latin Perc", "L"},
    {"ethnic-perc", "Ethnic Perc", "E"},
    {"sfx", "SFX", "X"},
}};

// Icon id to the family token that starts a sample file name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> DRUM_WAV_FAMILY_TOKENS = {{
    {"kick", "BD"},
    {"snare", "SD"},
    {"hihat", "HH"},
    {"toms", "TOM"},
    {"cymbals", "CYM"},
    {"latin-perc", "LP"},
    {"ethnic-perc", "EP"},
    {"sfx", "FX"},
}};

// The drum-kit writer's envelope line for a key without an envelope.
inline constexpr std::string_view CONSTANT_AEG =
    "      <tx:aeg tx:level2=\"0 dB\" tx:level1=\"0 dB\" tx:release-shape=\"-50%\" tx:release=\"50.0ms\" "
    "tx:decay2-shape=\"-50%\" tx:sustain=\"0 dB\" tx:decay2=\"500ms\" tx:decay1-shape=\"-50%\" "
    "tx:decay1=\"500ms\" tx:attack-shape=\"-50%\" tx:attack=\"0ms\"/>";

// --- Names ---
// A name for files and XML attributes: runs of < > : " / \ | ? * and
// control characters (tab and line feed too) become one "_", white-space
// runs one blank, blanks, full stops and underscores trimmed from the ends.
// `fallback` when nothing is left. Null, false, 0 and "" count as empty.
std::string sanitize_tx_name(const Json& name, std::string_view fallback = "Unnamed");
// "<family>_<cleaned name>" with every stacked family prefix of the name
// removed (B_S_H_Kick gives B_Kick). ValueError "Unknown drum family: 'b'"
// for a family that is not one of the eight letters.
std::string apply_tx_drum_family_prefix(const Json& name, const Json& family);
// The family letter of an icon id (trimmed, case-sensitive), or null.
Json drum_family_for_icon(const Json& icon_id);
// The file-name family token of an icon id, or null.
Json drum_wav_family_token(const Json& icon_id);
// The cleaned name with its white space removed ("Snare Top" -> "SnareTop");
// may be empty.
std::string drum_wav_instrument_token(const Json& name);
// "<token>_<instrument>_V<velocity>_RR<rr>" (BD_Kick1_V127_RR1), or null
// without a token, an instrument token or a velocity. ValueError when the
// velocity or the round-robin index is no integer while the rest is there.
// The stem is final: it is not cleaned again.
Json build_drum_wav_stem(const Json& family_token, const Json& instrument_name, const Json& velocity,
                         const Json& rr_index);
// The first of captureVelocity, capture_velocity, hivel, hiVel that
// converts with as_int, or null (also for a null region).
Json region_capture_velocity(const Json& region);

// --- Wave-matrix values and note names ---
// The integer conversions below take integers, bools, floats cut toward
// zero and decimal integer texts; anything else is a ValueError.
// A layer's lowest velocity as its matrix row value (velocity - 1).
std::int64_t to_tx_matrix_velocity_boundary(const Json& ui_low_velocity);
// A matrix row value as its layer's lowest velocity (value + 1).
std::int64_t from_tx_matrix_velocity_boundary(const Json& row_value);
// round_half_even(k * 128 / n) - 1 for k = 1 .. n - 1; empty for n <= 1.
std::vector<std::int64_t> tx_matrix_column_boundaries(const Json& column_count);
// "C4" for 60, sharps only, with no range check (-1 gives "B-2").
std::string note_name(const Json& midi_value);

// --- What the reader takes from here ---
struct DrumFamilyTables {
  std::span<const std::string_view> families;
  // Family letter to the first icon id that names it, in icon order.
  std::vector<std::pair<std::string, std::string>> icon_by_family;
};
DrumFamilyTables drum_family_tables();
// The family letter of a name that starts with a family letter and "_"
// (case-sensitive), or null.
Json tx_family_prefix(const Json& name);
// Whether an envelope's attributes (local name to text) are exactly those of
// CONSTANT_AEG, text for text. False for null and an empty record.
bool is_exporter_default_aeg(const Json& aeg_attrs);

}  // namespace qm::formats::tx16wx
