#pragma once
// Key and velocity coverage of template elements and parts as 128-bit masks:
// a limit pair as a mask (plain, or inverted: both outer ends of the axis),
// the zone of a box of four limits, the growth of boxes over a span of zones
// short of what their neighbours play, and the range that no longer sounds.
// Limits are read as stored bytes (0..255); values above 127 are never
// members of a mask.
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::x7l {

using Mask = std::bitset<128>;
using Zone = std::pair<Mask, Mask>;       // key mask, velocity mask
using Box = std::array<std::int64_t, 4>;  // the limits in LIMIT_KEYS order

inline constexpr std::array<std::string_view, 4> LIMIT_KEYS = {"note_low", "note_high", "velocity_low",
                                                               "velocity_high"};

// low..high for a plain limit (floor unused); floor..high and low..127 for
// an inverted one (low > high).
Mask limit_mask(std::int64_t low, std::int64_t high, std::int64_t floor = 0);
// Keys with floor 0, velocities with floor 1.
Zone box_masks(const Box& box);
// "36-60", or for an inverted limit "<floor>-<high> and <low>-127".
std::string limit_text(std::int64_t low, std::int64_t high, std::int64_t floor = 0);
// The smallest member, -1 for the empty mask.
std::int64_t lowest(const Mask& mask);
// The longest run of non-members within start..end (the lowest of equally
// long runs); (end + 1, end) when there is none.
std::pair<std::int64_t, std::int64_t> widest_gap(const Mask& mask, std::int64_t start, std::int64_t end);
// Sets each box (second; first is the box it started from, its key) axis by
// axis to what `span` covers, short of values that another box plays where
// the two share a value on the other axis. Boxes are handled in order and
// told apart by position.
void grow_boxes(std::vector<std::pair<Box, Box>>& boxes, const std::vector<Zone>& span);
// One zone per element: its limits cut to its part's (floor 0 on both axes).
std::vector<Zone> zones(const qm::Json& elements, const std::map<std::int64_t, qm::Json>& parts);
// Lowest key, highest key, lowest velocity, highest velocity of what
// `before` sounds at velocities 1..127 and `after` does not; nullopt when
// nothing was lost.
std::optional<std::array<std::int64_t, 4>> lost_range(const std::vector<Zone>& before, const std::vector<Zone>& after);

// The box of an element or part record (LIMIT_KEYS; 0 or 127 when missing).
Box box_of(const qm::Json& record);

}  // namespace qm::formats::x7l
