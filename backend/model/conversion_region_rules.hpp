#pragma once
// The few region-record value rules that the dither policy reads: the legacy
// key aliases of the key fields, the lenient key reading and the detune of a
// region. Kept in their own namespace so that the region model's versions of
// the same rules can replace them without a clash.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/value.hpp"

namespace qm::model {

namespace conversion_rules {

// Accepted names of a canonical key field, in precedence order (canonical
// name first); empty for a field without an alias list.
std::span<const std::string_view> key_field_aliases(std::string_view field);

}  // namespace conversion_rules

// The first alias of `field` holding a non-null value decides: read as a real,
// rounded half to even and clamped to 0..127; `fallback` when that value is no
// number (wrong type, non-numeric text, NaN or infinity) or when no alias
// holds a value. A field without an alias list is a programming error
// (KeyError).
int region_key(const Json& region, std::string_view field, int fallback);

// Detune of a region in semitones: `tune` when it is set and reads as a real;
// otherwise `coarse_tune` + `fine_tune` / 100 (empty values count as 0; 0.0
// when either does not read as a real).
namespace conversion_rules {

double tune_semitones(const Json& region);
}  // namespace conversion_rules

}  // namespace qm::model
