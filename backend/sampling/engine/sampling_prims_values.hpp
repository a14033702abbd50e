#pragma once
// Lenient readings of loosely typed payload values: the channel mode of a
// run, note names and number parsing that falls back instead of failing.
#include <cstdint>
#include <string>

#include "common/value.hpp"

namespace qm::sampling {

// "Auto", "Mono" or "Stereo": an empty value is "Auto"; otherwise the text
// form, stripped and lower-cased, "mono" / "stereo" pick those modes.
std::string normalize_channel_mode(const Json& channels);

// "C4" for 60, "C-1" for 0, "B-2" for -1 (sharps only). ValueError for any
// value that is not an integer (60.0 and "60" included).
std::string midi_note_to_name(std::int64_t note_number);
std::string midi_note_to_name(const Json& note_number);
std::string midi_note_to_name(double) = delete;

// A number (booleans count 1/0) or decimal text, rounded half to even; the
// fallback itself (unconverted) for null, unparsable or non-finite values
// and for values outside the 64-bit range.
Json safe_int_parse(const Json& val, const Json& fallback);
std::int64_t safe_int_parse(const Json& val, std::int64_t fallback);

// The finite number that `val` spells; the fallback itself otherwise.
Json safe_float_parse(const Json& val, const Json& fallback);
double safe_float_parse(const Json& val, double fallback);

}  // namespace qm::sampling
