#pragma once
// Voice-XML note names (C3 = 60, sharps only), the tuning split into
// semitones and cents, and the layer a raw voice region belongs to.
#include <cstdint>
#include <map>
#include <string>

#include "common/value.hpp"

namespace qm::formats::ppf {

// "C3" -> 60, "C-2" -> 0, "G8" -> 127; white space around the name allowed.
// PpfError "unparseable note name <repr>" or "note <repr> maps to MIDI <n>,
// outside 0..127". Null, "", 0 and false count as the empty name.
std::int64_t note_name_to_midi(const qm::Json& name);
// 60 -> "C3"; a real is cut toward zero, the number clamped to 0..127.
std::string midi_to_note_name(const qm::Json& midi);
// The floor of a tuning in semitones, and the rest in cents (0..100, three
// decimals). ValueError for a value that is no finite number.
std::int64_t _coarse_semitones(const qm::Json& tune);
double _fine_cents(const qm::Json& tune);
// The layer of a raw region: by its drum key when `by_drum` has entries,
// else by its element (1 when missing or 0); 0 when the table lacks it.
std::int64_t _layer_index_for(const qm::Json& raw, const std::map<std::int64_t, std::int64_t>& by_element,
                              const std::map<std::int64_t, std::int64_t>& by_drum);

}  // namespace qm::formats::ppf
