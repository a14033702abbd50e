#pragma once
// The PPF writer's one reading of a region record: keys, velocities, root and
// centre note, tuning, the loop decision and points, trims and the sample
// path, under fixed names. Every writer step reads region values only
// through this mapping record.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::ppf {

// The value of the first key the region holds with a non-null value (an
// empty text or a zero counts), else `fallback`.
const qm::Json& _first(const qm::Json& region, std::initializer_list<std::string_view> names, const qm::Json& fallback);

// The tolerant integer: read as a real, rounded half to even; `fallback` for
// null, unreadable text, other kinds and values that are not finite.
std::int64_t _int(const qm::Json& value, std::int64_t fallback);

// The 17-field mapping record: low, high, root, center_note, lovel, hivel,
// volume, pan, tune, fixed_pitch, one_shot, loops, loop_start, loop_end,
// sample_start, sample_end, path. The loop points and sample_end are null
// when absent; path is the region's value unconverted. ValueError/TypeError
// when volume or pan holds a value that does not read as a number.
qm::Json region_mapping(const qm::Json& region);

}  // namespace qm::formats::ppf
