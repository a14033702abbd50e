/*
 * Computes on 128-bit sets which keys and velocities a pair of limits plays, how far boxes can
 * grow and what a change silences. Limits become masks through limit_mask, and the growth code
 * turns masks back into limits with lowest, highest and widest_gap. grow_boxes works in place, so
 * a box grown earlier holds back the ones after it.
 */
#include "formats/x7l/x7l_coverage.hpp"

#include <algorithm>

namespace qm::formats::x7l {

namespace {

// The values a..b that a mask can hold (0..127); empty when a > b.
Mask range_mask(std::int64_t a, std::int64_t b) {
  // Clamping keeps both shift counts below within 0..127. An empty range such as 0..-1 is normal
  // input, for instance what lies below a box that starts at 0.
  a = std::max<std::int64_t>(a, 0);
  b = std::min<std::int64_t>(b, 127);
  if (a > b) return {};
  // For 36..60 the right shift by 103 leaves 25 set bits, which the left shift moves to 36 through
  // 60.
  return (~Mask() >> static_cast<std::size_t>(127 - (b - a))) << static_cast<std::size_t>(a);
}

std::int64_t highest(const Mask& mask) {
  if (mask.none()) return -1;
  // The mask is split into halves because to_ullong throws when a bit above 63 is set. The low
  // half is reached only when it is nonzero, as __builtin_clzll requires.
  const std::uint64_t high = (mask >> 64).to_ullong();
  if (high != 0) return 127 - __builtin_clzll(high);
  return 63 - __builtin_clzll((mask & Mask(~std::uint64_t{0})).to_ullong());
}

std::int64_t limit_field(const qm::Json& record, std::string_view key, std::int64_t fallback) {
  const qm::Json* v = qm::find_key(record, key);
  if (v == nullptr || !(v->is_number_integer() || v->is_number_unsigned())) return fallback;
  return v->get<std::int64_t>();
}

// One axis of one box grown over `reach`, held back by `beside`.
void grow_plain(Box& box, std::size_t lo, std::size_t hi, const Mask& reach, const std::vector<Mask>& beside) {
  // Starts from the outer ends of the reach and is then pulled in by each neighbour. With box
  // 40-50, reach 0-127 and neighbours 20-30 and 60-70, the result is 31-59. Neighbour values
  // inside the box are ignored, so an existing overlap does not stop growth.
  std::int64_t low = lowest(reach);
  std::int64_t high = highest(reach);
  const Mask below_box = range_mask(0, box[lo] - 1);
  const Mask above_box = range_mask(box[hi] + 1, 127);
  for (const Mask& b : beside) {
    const Mask under = b & below_box;
    if (under.any()) low = std::max(low, highest(under) + 1);
    const Mask over = b & above_box;
    if (over.any()) high = std::min(high, lowest(over) - 1);
  }
  box[lo] = low;
  box[hi] = high;
}

void grow_inverted(Box& box, std::size_t lo, std::size_t hi, std::int64_t floor, const Mask& reach,
                   const std::vector<Mask>& beside) {
  // An inverted box is silent only between its two ends, so growth means narrowing this hole from
  // both sides.
  const Mask hole = range_mask(box[hi] + 1, box[lo] - 1);
  const Mask want = reach & hole;
  if (want.none()) return;
  Mask blocked;
  for (const Mask& b : beside) blocked |= b & hole;
  std::int64_t first = 0, last = 0;
  // Two limits can describe just one hole, so it must span everything from the first to the last
  // blocked value. With limits 100 and 20, full reach and a neighbour at 50-60, the ends become 61
  // and 49. With no neighbour, the widest stretch outside the reach stays silent.
  if (blocked.any()) {
    first = lowest(blocked);
    last = highest(blocked);
  } else {
    std::tie(first, last) = widest_gap(want, box[hi] + 1, box[lo] - 1);
  }
  const Mask below = want & range_mask(0, first - 1);
  const Mask above = want & range_mask(last + 1, 127);
  const std::int64_t new_hi = below.any() ? highest(below) : box[hi];
  const std::int64_t new_lo = above.any() ? lowest(above) : box[lo];
  // The two ends have met and no hole is left, so the box becomes a plain full range.
  if (new_lo <= new_hi + 1) {
    box[lo] = floor;
    box[hi] = 127;
  } else {
    box[lo] = new_lo;
    box[hi] = new_hi;
  }
}

void grow_axis(std::vector<std::pair<Box, Box>>& boxes, std::size_t index, std::size_t axis, const Mask& reach) {
  const std::size_t lo = axis == 0 ? 0 : 2, hi = lo + 1, across = axis == 0 ? 2 : 0;
  // The floor of the other axis: 1 for velocities while keys grow, 0 for keys while velocities
  // grow.
  const auto other_floor = static_cast<std::int64_t>(1 - axis);
  Box& box = boxes[index].second;
  const Mask mine = limit_mask(box[across], box[across + 1], other_floor);
  std::vector<Mask> beside;
  beside.reserve(boxes.size());
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    if (j == index) continue;
    const Box& other = boxes[j].second;
    // Boxes that share nothing on the other axis never sound together, so velocities 1-63 and
    // 64-127 may both spread over the same keys.
    if ((limit_mask(other[across], other[across + 1], other_floor) & mine).any()) {
      beside.push_back(limit_mask(other[lo], other[hi], static_cast<std::int64_t>(axis)));
    }
  }
  if (box[lo] <= box[hi]) {
    grow_plain(box, lo, hi, reach, beside);
  } else {
    grow_inverted(box, lo, hi, static_cast<std::int64_t>(axis), reach, beside);
  }
}

}  // namespace

Mask limit_mask(std::int64_t low, std::int64_t high, std::int64_t floor) {
  const Mask below = range_mask(0, high);
  const Mask above = range_mask(low, 127);
  // Low 100, high 20 and floor 1 give 1-20 and 100-127.
  if (low > high) return (below | above) & ~range_mask(0, floor - 1);
  return below & above;
}

Zone box_masks(const Box& box) { return {limit_mask(box[0], box[1], 0), limit_mask(box[2], box[3], 1)}; }

std::string limit_text(std::int64_t low, std::int64_t high, std::int64_t floor) {
  if (low <= high) return std::to_string(low) + "-" + std::to_string(high);
  return std::to_string(floor) + "-" + std::to_string(high) + " and " + std::to_string(low) + "-127";
}

std::int64_t lowest(const Mask& mask) {
  // _Find_first returns 128 for an empty mask, not -1.
  if (mask.none()) return -1;
  return static_cast<std::int64_t>(mask._Find_first());
}

std::pair<std::int64_t, std::int64_t> widest_gap(const Mask& mask, std::int64_t start, std::int64_t end) {
  // The starting pair has a width of -1, so a run of a single value already beats it; the strict
  // comparison below keeps the lowest of equal runs.
  std::pair<std::int64_t, std::int64_t> best{end + 1, end};
  std::optional<std::int64_t> open;
  for (std::int64_t n = start; n <= end; ++n) {
    if (n >= 0 && n <= 127 && mask.test(static_cast<std::size_t>(n))) {
      open.reset();
      continue;
    }
    if (!open) open = n;
    if (n - *open > best.second - best.first) best = {*open, n};
  }
  return best;
}

void grow_boxes(std::vector<std::pair<Box, Box>>& boxes, const std::vector<Zone>& span) {
  Mask reach_keys, reach_vels;
  for (const Zone& z : span) {
    reach_keys |= z.first;
    reach_vels |= z.second;
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // An empty reach is skipped because its lowest and highest are both -1, which would end up in
    // the box as limits. Keys go first, so the velocity pass compares against the new key limits.
    if (reach_keys.any()) grow_axis(boxes, i, 0, reach_keys);
    if (reach_vels.any()) grow_axis(boxes, i, 1, reach_vels);
  }
}

Box box_of(const qm::Json& record) {
  return {limit_field(record, LIMIT_KEYS[0], 0), limit_field(record, LIMIT_KEYS[1], 127),
          limit_field(record, LIMIT_KEYS[2], 0), limit_field(record, LIMIT_KEYS[3], 127)};
}

std::vector<Zone> zones(const qm::Json& elements, const std::map<std::int64_t, qm::Json>& parts) {
  static const qm::Json no_part = qm::Json::object();
  std::vector<Zone> out;
  if (!elements.is_array()) return out;
  for (const qm::Json& el : elements) {
    // An element whose part is not found is cut by an empty record, whose limits default to 0-127
    // and so restrict nothing.
    const auto found = parts.find(limit_field(el, "part_index", -1));
    const Box part = box_of(found == parts.end() ? no_part : found->second);
    const Box own = box_of(el);
    out.emplace_back(limit_mask(own[0], own[1]) & limit_mask(part[0], part[1]),
                     limit_mask(own[2], own[3]) & limit_mask(part[2], part[3]));
  }
  return out;
}

std::optional<std::array<std::int64_t, 4>> lost_range(const std::vector<Zone>& before, const std::vector<Zone>& after) {
  Mask notes, vels;
  for (std::size_t v = 1; v < 128; ++v) {
    Mask had, has;
    for (const Zone& z : before) {
      if (z.second.test(v)) had |= z.first;
    }
    for (const Zone& z : after) {
      if (z.second.test(v)) has |= z.first;
    }
    // Compared per velocity over the union of all zones, so a key that another zone takes over at
    // the same velocity is not lost.
    const Mask gone = had & ~has;
    if (gone.any()) {
      notes |= gone;
      vels.set(v);
    }
  }
  if (vels.none()) return std::nullopt;
  // These are outer bounds only: losing key 36 at velocity 10 and key 60 at velocity 100 reports
  // 36, 60, 10, 100.
  return std::array<std::int64_t, 4>{lowest(notes), highest(notes), lowest(vels), highest(vels)};
}

}  // namespace qm::formats::x7l
