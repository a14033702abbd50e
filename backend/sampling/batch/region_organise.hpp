#pragma once
// Region organisation of a sampling batch: each region's round robin and
// articulation, the ordered layer list, the round-robin, articulation and
// layer fields written into every region, and one canonical region order.
// Pure computation over region records.
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::sampling {

// Layer names by layer index of a batch region.
inline constexpr std::array<std::string_view, 4> LAYER_NAMES = {"Sustain", "Legato Up", "Legato Down", "Note Off"};
// Order of articulations inside one round robin (and their sort rank).
inline constexpr std::array<std::string_view, 4> ARTICULATION_ORDER = {"Sustain", "Legato Up", "Legato Down",
                                                                       "Note Off"};
// Layer names without blanks, by articulation.
std::string_view layer_display_name(std::string_view articulation);

// The region's round robin: the first truthy of "roundRobin", "round_robin",
// "seq_position" as a whole number, at least 1. ValueError / TypeError for a
// value that is no whole number.
std::int64_t region_rr(const Json& region);

// One of the four articulation names, from "layerName", "trigger",
// "layerIndex" and "type", the first rule that applies.
std::string region_articulation(const Json& region);

// Writes round robin, articulation and layer fields into every region, sorts
// `regions` in place (round robin, articulation, root key, low velocity;
// stable) and returns the ordered layer names. `rr_count` is the requested
// round-robin count (null, 0 and false count as 1); `split_layers_per_rr`
// chooses a layer per (round robin, articulation) instead of one per
// articulation. An empty list gives an empty layer list and changes nothing.
// Maps every legato transition over the keys its target's sustain takes
// span, so that a legato note into any of them plays the transition, and
// over the previous notes nearest its source ("sw_lolast" to "sw_hilast";
// a range or another previous note it has is kept), so that a legato from
// any note plays one transition, the up and the down one into a key never
// together.
// organize_regions_by_round_robin does this first.
void map_legato_over_sustains(std::vector<Json>& regions);

std::vector<std::string> organize_regions_by_round_robin(std::vector<Json>& regions, const Json& rr_count,
                                                         bool split_layers_per_rr = true);

// The region's articulation as organised ("articulation"), else as
// region_articulation reads it.
std::string organised_articulation(const Json& region);

// The SFZ trigger a region gets in an instrument that also holds legato
// transitions, so that a player plays a transition only from a held note and
// the sustain take only on a first note, never the two at once: "legato" for
// a transition, "first" for a sustain take, nothing for a release take.
std::optional<std::string> legato_instrument_trigger(const Json& region);

}  // namespace qm::sampling
