/*
 * Counts, field by field, the keys and velocities that lie outside 0-127, fits single values into
 * that range and words the counts as one line. `count_outside` takes the walk over the records as
 * a callable, so both list forms share one test.
 */
#include "model/midi_range.hpp"

#include <algorithm>
#include <cmath>

#include "model/record_fields.hpp"

namespace qm::model {

namespace {

template <class Each>
MidiRangeCounts count_outside(Each&& each) {
  MidiRangeCounts counts;
  each([&](const Json& region) {
    for (std::string_view field : MIDI_RANGE_FIELDS) {
      const Json& value = entry(region, field);
      if (!value.is_number()) continue;
      const double x = value.get<double>();
      // The bounds themselves are inside; NaN and infinities are not counted.
      if (std::isfinite(x) && (x < 0.0 || x > 127.0)) ++counts[std::string(field)];
    }
  });
  return counts;
}

}  // namespace

MidiRangeCounts outside_midi_range(const Json& regions) {
  if (!regions.is_array()) return {};
  return count_outside([&](auto&& visit) {
    for (const Json& region : regions) visit(region);
  });
}

MidiRangeCounts outside_midi_range(std::span<const Json* const> regions) {
  return count_outside([&](auto&& visit) {
    for (const Json* region : regions) visit(*region);
  });
}

std::int64_t fit_to_midi_range(double value) {
  // NaN compares false with 0 and so lands on 0, as negative infinity does; positive infinity
  // gives 127.
  if (!std::isfinite(value)) return value > 0 ? 127 : 0;
  return static_cast<std::int64_t>(std::clamp(std::nearbyint(value), 0.0, 127.0));
}

std::optional<std::string> midi_range_warning(std::string_view format, const MidiRangeCounts& moved) {
  if (moved.empty()) return std::nullopt;
  std::string parts;
  std::size_t n = 0;
  // In the fields' own order: the root first, then the keys, then the
  // velocities.
  for (std::string_view field : MIDI_RANGE_FIELDS) {
    const auto at = moved.find(std::string(field));
    if (at == moved.end()) continue;
    // `n` has already moved on to the current part here, so three fields join as "a, b and c".
    if (n++ > 0) parts += n == moved.size() ? " and " : ", ";
    parts += std::string(field) + " of " + std::to_string(at->second) + " region(s)";
  }
  return std::string(format) + " holds keys and velocities 0-127: " + parts +
         " were written at the nearest value it holds.";
}

}  // namespace qm::model
