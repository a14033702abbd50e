#pragma once
// What the SoundFont 2 writer, reader, export verification and the export
// naming share at the bottom: module constants, the coercions of loosely
// typed region values, unit conversions to SoundFont 2 generator units, and
// note names.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::model {

// An infinite real where an integer is needed. It is not a "bad value" that
// falls back to a default: it reaches the caller.
class OverflowError : public ValueError {
 public:
  using ValueError::ValueError;
};

template <std::size_t N>
using TextMap = std::array<std::pair<std::string_view, std::string_view>, N>;

// The value of `key` in a constant map, or nullopt.
template <std::size_t N>
std::optional<std::string_view> lookup(const TextMap<N>& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return v;
  return std::nullopt;
}

// Layout generation of the banks the SoundFont 2 writer produces; the export
// routes print "[SF2 EXPORT VERSION] " followed by it.
inline constexpr std::string_view SF2_EXPORT_VERSION = "fixed-instrument-zones-v2";
// 2^(8000/1200) s: the longest time timecents express; release of one-shots.
inline constexpr double SF2_ONE_SHOT_RELEASE_SECONDS = 101.59366732596479;
// libsndfile encodings finer than 16 bits.
inline constexpr std::array<std::string_view, 4> SF2_HI_RES_SUBTYPES = {"PCM_24", "PCM_32", "FLOAT", "DOUBLE"};
inline constexpr std::array<std::string_view, 12> SF2_NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                    "F#", "G",  "G#", "A",  "A#", "B"};
// Display word of a lower-case layer text (single spaces between words).
inline constexpr TextMap<5> CANONICAL_ARTICULATION_DISPLAY = {{{"sustain", "Sustain"},
                                                               {"legato up", "LegatoUp"},
                                                               {"legato down", "LegatoDown"},
                                                               {"note off", "Release"},
                                                               {"release", "Release"}}};
// Layer label of a region's articulation.
inline constexpr TextMap<4> LAYER_LABEL_BY_ARTICULATION = {
    {{"sustain", "Sustain"}, {"legato_up", "LegatoUp"}, {"legato_down", "LegatoDown"}, {"release", "Release"}}};
// Articulation tag of exported sample stems; sustain has none.
inline constexpr TextMap<3> EXPORT_ARTICULATION_TAG = {
    {{"release", "Rel"}, {"legato_up", "LegUp"}, {"legato_down", "LegDwn"}}};
// Lower-case layer labels that already name an articulation.
struct ArticulationLabels {
  std::string_view articulation;
  std::array<std::string_view, 4> labels;  // unused slots are empty
};
inline constexpr std::array<ArticulationLabels, 3> CANONICAL_ARTICULATION_LAYER_LABELS = {{
    {"release", {"note off", "noteoff", "note off (r)", "release"}},
    {"legato_up", {"legato up", "legatoup", "", ""}},
    {"legato_down", {"legato down", "legatodown", "", ""}},
}};
// True when `label` is one of the labels listed for `articulation`.
bool is_canonical_articulation_label(std::string_view articulation, std::string_view label);
// Articulation words recognised at the end of source file names, in order.
inline constexpr std::array<std::string_view, 9> SOURCE_ARTICULATION_MARKERS = {
    "rel", "release", "noteoff", "note_off", "legup", "legatoup", "legdwn", "legdown", "legatodown"};
inline constexpr int LOGIC_ID_LENGTH = 4;
inline constexpr std::string_view LOGIC_ID_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::array<std::string_view, 24> LOGIC_ID_IDENTITY_FIELDS = {
    "layerIndex", "layerName",   "pitch_keycenter", "lokey",
    "hikey",      "lovel",       "hivel",           "roundRobinIndex",
    "roundRobin", "round_robin", "seq_position",    "seq_length",
    "start",      "end",         "sampleStart",     "sampleEnd",
    "trimStart",  "trimEnd",     "loop_start",      "loop_end",
    "trigger",    "type",        "articulation",    "legatoDirection"};

// Integer conversion: bool -> 0/1, integer as is, real truncated toward zero
// (NaN -> default; an infinity throws OverflowError), text spelling a whole
// number (blanks around, sign, single underscores); anything else -> default.
std::int64_t sf2_int(const Json& value, std::int64_t fallback = 0);
// sf2_int clamped to 0..127 (the default is clamped as well).
std::int64_t sf2_midi(const Json& value, std::int64_t fallback = 0);
// true / false / nullopt (no opinion): bools, non-zero numbers (NaN is true),
// texts "1 true yes on enabled" / "0 false no off disabled" in any case.
std::optional<bool> sf2_bool(const Json& value);

// Seconds (null = 0.001) to timecents, -12000..8000 (at least -11959).
// Throws the real conversion's ValueError/TypeError, OverflowError for +inf.
std::int64_t sf2_timecents(const Json& seconds);
// Sustain percent (null = 100) to centibels of attenuation, 0..1440.
std::int64_t sf2_sustain_attenuation(const Json& sustain_percent);
// Centibels of attenuation back to a sustain percent, 0.0..100.0.
double sf2_sustain_percent(const Json& attenuation_cb);
// Scale tuning in cents per key (0..1200), or nullopt when the SoundFont 2
// default of 100 applies or the region has no usable key tracking.
std::optional<std::int64_t> sf2_scale_tuning(const Json& region);
// "C4" for 60 (sharps only); unusable values name key 60.
std::string sf2_note_name(const Json& midi);

}  // namespace qm::model
