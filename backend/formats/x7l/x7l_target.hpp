#pragma once
// Which library waveform of a template the project's samples replace: the
// one named by position or by name, else the one the chosen performance
// plays most on a plain key press. plays_on_key_press is the one test of
// whether an element sounds on a key press; the muting step and the voicing
// notes use it too, so all three agree on which elements count.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "common/value.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l {

// The XA modes in which an element sounds on a plain key press: Normal,
// Cycle, Random and All AF Off.
inline constexpr std::array<std::int64_t, 4> XA_KEY_PRESS = {0, 3, 4, 7};

// Part number -> part record of a performance; a later record with the same
// number replaces an earlier one.
std::map<std::int64_t, qm::Json> part_map(const qm::Json& performance);
// Whether the element sounds on a plain key press in a part that is on.
bool plays_on_key_press(const qm::Json& element, const std::map<std::int64_t, qm::Json>& parts);
// The index into x7l.waveforms of the waveform to replace; X7LExportError
// with the user's sentence when there is none.
std::size_t target_waveform_index(const X7LFile& x7l, const qm::Json& performance, const qm::Json& waveform);

}  // namespace qm::formats::x7l
