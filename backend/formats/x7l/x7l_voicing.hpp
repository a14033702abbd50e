#pragma once
// Advisory notes on what the template's kept elements add to the project's
// samples: levels that differ between the key and velocity zones they cover,
// and zones whose elements are transposed or detuned. Never fails the
// export: a performance choice that fits nothing gives no notes.
#include <string>
#include <vector>

#include "common/value.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l {

// The smallest detuning, in cents, that counts as off pitch.
inline constexpr double DETUNE_CENTS = 10.0;

// The level note (first) and the tuning note, each when it applies.
std::vector<std::string> kept_element_voicing(const X7LFile& x7l, const qm::Json& performance,
                                              const qm::Json& target_waveform);

// Whether the elements of one zone play off pitch.
bool off_pitch(const std::vector<const qm::Json*>& elements);

}  // namespace qm::formats::x7l
