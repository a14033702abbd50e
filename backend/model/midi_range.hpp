#pragma once
// The keys and velocities of a region as every sampler format holds them:
// whole numbers 0-127. A region record carries a bank's own values as read,
// so a writer fits one past that range to the nearest it holds and names
// the fields it moved.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::model {

inline constexpr std::string_view MIDI_RANGE_FIELDS[] = {"pitch_keycenter", "lokey", "hikey", "lovel", "hivel"};

// The number of regions holding each of those fields as a number outside
// 0-127, by field; fields no region moves are left out.
using MidiRangeCounts = std::map<std::string, std::int64_t>;
MidiRangeCounts outside_midi_range(const Json& regions);
MidiRangeCounts outside_midi_range(std::span<const Json* const> regions);

// `value` fitted to 0-127, the nearest whole number there.
std::int64_t fit_to_midi_range(double value);

// "<format> holds keys and velocities 0-127: pitch_keycenter of 1 region(s)
// and hivel of 2 region(s) were written at the nearest value it holds." where
// some region moved; nothing else.
std::optional<std::string> midi_range_warning(std::string_view format, const MidiRangeCounts& moved);

}  // namespace qm::model
