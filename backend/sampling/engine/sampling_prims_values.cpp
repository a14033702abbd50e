/*
 * Turns loosely typed values into a channel mode, a note name or a number. The number parsers
 * share one reader that turns conversion errors into nullopt; non-finite results are dropped next,
 * and the public overloads then put in the caller's fallback. Note names are stricter and throw
 * for a value that is not an integer.
 */
#include "sampling/engine/sampling_prims_values.hpp"

#include <array>
#include <cmath>
#include <optional>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

constexpr std::array<const char*, 12> NOTE_NAMES = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

std::optional<double> read_number(const Json& val) {
  // Null, lists and records are turned away before strict_real is asked.
  if (!(val.is_boolean() || val.is_number() || val.is_string())) return std::nullopt;
  try {
    return strict_real(val);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// 2^63 as a double: the first value past the int64 range.
constexpr double INT64_BOUND = 9223372036854775808.0;

std::optional<std::int64_t> read_int(const Json& val) {
  if (val.is_null()) return std::nullopt;
  const std::optional<double> number = read_number(val);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double rounded = round_half_even(*number);
  // The bounds differ because -2^63 fits into int64 and 2^63 does not; casting a double outside
  // the range is undefined behaviour.
  if (rounded < -INT64_BOUND || rounded >= INT64_BOUND) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

std::optional<double> read_float(const Json& val) {
  if (val.is_null()) return std::nullopt;
  const std::optional<double> number = read_number(val);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

}  // namespace

std::string normalize_channel_mode(const Json& channels) {
  // Unknown text such as "quad" also ends as "Auto", through the last return.
  const std::string text = truthy(channels) ? value_text(channels) : std::string("Auto");
  const std::string mode = to_lower(strip(text));
  if (mode == "mono") return "Mono";
  if (mode == "stereo") return "Stereo";
  return "Auto";
}

std::string midi_note_to_name(std::int64_t note_number) {
  // Flooring keeps the index within 0..11 below zero: -1 gives octave -2 and index 11, hence
  // "B-2", where truncating division would leave an index of -1.
  const std::int64_t octave = floor_div(note_number, 12) - 1;
  return std::string(NOTE_NAMES[static_cast<std::size_t>(floor_mod(note_number, 12))]) + std::to_string(octave);
}

std::string midi_note_to_name(const Json& note_number) {
  if (note_number.is_number_integer()) {
    // A larger unsigned value would not survive the conversion to int64 below, and a wrong note
    // would be named.
    if (note_number.is_number_unsigned() && note_number.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw ValueError("note number out of range: " + value_text(note_number));
    return midi_note_to_name(note_number.get<std::int64_t>());
  }
  throw ValueError("MIDI note number must be an integer, got " + value_repr(note_number));
}

Json safe_int_parse(const Json& val, const Json& fallback) {
  const std::optional<std::int64_t> parsed = read_int(val);
  return parsed ? Json(*parsed) : fallback;
}

std::int64_t safe_int_parse(const Json& val, std::int64_t fallback) { return read_int(val).value_or(fallback); }

Json safe_float_parse(const Json& val, const Json& fallback) {
  const std::optional<double> parsed = read_float(val);
  return parsed ? Json(*parsed) : fallback;
}

double safe_float_parse(const Json& val, double fallback) { return read_float(val).value_or(fallback); }

}  // namespace qm::sampling
