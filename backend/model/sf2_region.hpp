#pragma once
// Decisions about a region that the SoundFont 2 writer and its export
// verification must take alike (normalisation, exported span, loop and guard
// frames), and the grouping accessors every exporter shares (round robin,
// layer, articulation, instrument, group key, preset labels).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::model {

// ---------------------------------------------------------------------------
// Region coercion and audio bounds

// A copy of the region with "pitch_keycenter", "lokey", "hikey", "lovel",
// "hivel" (0..127, ordered) and the raw "loop_start", "loop_end" set; the
// camelCase spellings are read when the snake_case key is absent.
Json sf2_normalize_region(const Json& region);

// The exported span [start, end) of a source of `frame_count` frames; never
// empty (a source of 0 frames gives (0, 1): bound any cut by the audio).
std::pair<std::int64_t, std::int64_t> sf2_region_audio_bounds(const Json& region, std::int64_t frame_count);

// Whether the region's loop is written as an active loop.
bool sf2_loop_active(const Json& region, std::optional<std::int64_t> frame_count = std::nullopt);

// Span-relative frame indexes appended after the span so that 8 frames follow
// the loop end, or nullopt when none are needed.
std::optional<std::vector<std::int64_t>> sf2_loop_guard_indexes(bool has_loop, std::int64_t loop_start,
                                                                std::int64_t loop_end, std::int64_t frame_count);

// The loop decisions for loop points given in source frames, against the
// exported span [start, end).
bool sf2_export_loop_active(const Json& region, std::int64_t start, std::int64_t end);
// Number of guard frames (0..8). Expects a normalised region: throws
// qm::KeyError when "loop_start"/"loop_end" are missing but the loop is active.
std::int64_t sf2_export_guard_count(const Json& region, std::int64_t start, std::int64_t end);

// True for 24/32-bit PCM and float sources; false for anything unreadable.
bool sf2_source_is_hi_res(const std::filesystem::path& path);
// The same of a sound file's format code, as the library gives it.
bool sf2_format_is_hi_res(int format);

// "drum_kit" as a flag, or `fallback` when it has no opinion.
bool sf2_region_drum_kit(const Json& region, bool fallback = false);

// ---------------------------------------------------------------------------
// Grouping accessors

// Round-robin position, from 1: the region's round-robin fields
// ("roundRobinIndex", "seq_position", ...), never its layer or group name.
std::int64_t sf2_region_rr(const Json& region);
// Whether the region belongs to a round-robin sequence of more than one take.
bool sf2_region_has_round_robin(const Json& region);
// Layer index, from 0.
std::int64_t sf2_region_layer_idx(const Json& region);
// "sustain", "release", "legato_up" or "legato_down".
std::string sf2_region_articulation(const Json& region);
// The cleaned layer name, or the articulation's label.
std::string sf2_region_layer_label(const Json& region);
// Export instrument index, from 0.
std::int64_t sf2_region_instrument_index(const Json& region);

// The preset a region came from when it was read from a SoundFont 2 bank:
// its position in that bank, bank number, program number and name. A bank
// read back whole is written back with these presets.
struct Sf2SourcePreset {
  std::int64_t index = 0;
  std::int64_t bank = 0;
  std::int64_t program = 0;
  std::string name;
};
// The region's source preset: "sf2PresetIndex", "sf2PresetBank" and
// "sf2PresetProgram" whole numbers in range (name from "sf2PresetName"),
// else nullopt (a sampled instrument).
std::optional<Sf2SourcePreset> sf2_region_source_preset(const Json& region);
// The preset a bank gathers the region into: its export instrument index,
// or, for a region with a source preset, SF2_SOURCE_PRESET_BASE plus the
// source preset's index (after every export instrument).
inline constexpr std::int64_t SF2_SOURCE_PRESET_BASE = std::int64_t{1} << 40;
std::int64_t sf2_region_preset_index(const Json& region);

// The key that gathers zones into one SoundFont 2 instrument. The layer value
// is the stored "layerIndex" itself: numbers compare by value (2 == 2.0),
// the text "2" differs from the number 2.
struct Sf2GroupKey {
  std::int64_t instrument = 0;
  std::int64_t round_robin = 1;
  Json layer = 0;
  std::int64_t stack = 0;
  // The zone of the source preset a bank's region came through (-1: none).
  // Each is an instrument of its own, as in the source: what a preset zone
  // sets for all its instrument's zones (a velocity layer's release or
  // attack) is then written once, in that instrument's global zone, and not
  // in every zone.
  std::int64_t preset_zone = -1;
};
bool operator==(const Sf2GroupKey& a, const Sf2GroupKey& b);
bool operator<(const Sf2GroupKey& a, const Sf2GroupKey& b);
Sf2GroupKey sf2_region_group_key(const Json& region);

// One preset label (at most 19 characters) per distinct preset index
// (sf2_region_preset_index), in ascending index order; one label from the
// project name when there are no regions. A source preset keeps its own name. `regions` may be null or an empty array.
std::vector<std::string> sf2_preset_labels(const Json& regions, const Json& project_name);
std::vector<std::string> sf2_preset_labels(const std::vector<const Json*>& regions, const Json& project_name);

// "_RR<n>" when the region has round robins, else "".
std::string sf2_region_rr_tag(const Json& region);

}  // namespace qm::model
