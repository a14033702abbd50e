#pragma once
// The performances of a library as short listing records, and the choice of
// one by position, by name or title, or automatically.
#include <cstddef>
#include <string>

#include "common/value.hpp"

namespace qm::formats::x7l {

// One record per performance, in library order: index, name, title,
// program_id, part_count, the four element counts and parse_error.
qm::Json list_x7l_performances(const std::string& x7l_path);

// The position of the chosen performance: an integer selector is a position
// (ValueError out of range), a text matches a name or title (trimmed, case
// ignored; ValueError when none does), anything else picks the first
// performance that plays a library waveform, else 0 (also for no
// performances: the callers check first).
std::size_t select_performance(const qm::Json& performances, const qm::Json& performance);

}  // namespace qm::formats::x7l
