/*
 * Turns raw library values into table names, file-safe text, clipped integers, decibels and pan
 * positions. The numeric conversions share one integer reading that reports "no value" instead of
 * throwing, and each supplies its own fallback, so a malformed field yields a default rather than
 * an error. Nothing here keeps state between calls.
 */
#include "formats/x7l/x7l_values.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::formats::x7l {

namespace {

template <std::size_t N>
std::string table_name(const std::array<std::string_view, N>& names, std::int64_t code) {
  // The range check comes before the cast, so a negative code gives "Unknown(-1)" instead of a
  // huge index.
  if (code >= 0 && code < static_cast<std::int64_t>(N)) return std::string(names[static_cast<std::size_t>(code)]);
  return "Unknown(" + std::to_string(code) + ")";
}

// A digit in the wide sense of numbering prefixes: decimal digits of any
// script and the other digit characters (superscripts and the like).
bool is_digit_char(char32_t cp) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool all_digits(std::string_view text) {
  const auto cps = qm::utf8_decode(text);
  // Empty text does not count as digits, so ":Piano" keeps its colon when prefixes are stripped.
  return !cps.empty() && std::all_of(cps.begin(), cps.end(), is_digit_char);
}

bool unsafe_char(char c) {
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
  // fall below 0x20 and be replaced.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|';
}

// Whole numbers beyond 64 bits only ever meet a clip, so they saturate.
std::optional<std::int64_t> integer_reading(const qm::Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return INT64_MAX;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 9.2e18 lies just under the 64-bit limit of about 9.223e18, so a finite float that would
    // overflow the integer type is caught before any conversion.
    if (std::isfinite(d) && std::abs(d) >= 9.2e18) return d < 0 ? INT64_MIN : INT64_MAX;
  }
  try {
    return qm::strict_int(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

std::int64_t clip_or(const qm::Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback) {
  return clip(value, low, high, fallback).get<std::int64_t>();
}

}  // namespace

std::string loop_mode_name(std::int64_t mode) { return table_name(LOOP_MODES, mode); }
std::string xa_mode_name(std::int64_t mode) { return table_name(XA_MODES, mode); }

std::string strip_numeric_prefix(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || !all_digits(name.substr(0, colon))) return std::string(name);
  return std::string(name.substr(colon + 1));
}

std::string safe_name(const qm::Json& name) {
  std::string text;
  if (name.is_string()) {
    text = name.get<std::string>();
  } else if (qm::truthy(name)) {
    text = qm::value_text(name);
  }
  // Separators are unified before the cut so that Windows paths split too: "C:\Kits\Kick?.wav" is
  // cut to "Kick?.wav" and ends as "Kick_.wav". Replacing unsafe characters first would turn the
  // slashes into "_" and leave no component to cut.
  std::replace(text.begin(), text.end(), '\\', '/');
  text = qm::strip(text);
  const auto slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  for (char& c : text) {
    if (unsafe_char(c)) c = '_';
  }
  const auto first = text.find_first_not_of(" .");
  // Text made only of spaces and dots, such as "..", also ends here, as does a path that ends in a
  // separator.
  if (first == std::string::npos) return "sample";
  const auto last = text.find_last_not_of(" .");
  return text.substr(first, last - first + 1);
}

std::string note_name(const qm::Json& note) {
  const auto n = integer_reading(note);
  if (!n) return "C3";
  // Floor division keeps negative notes in the table: -1 gives pitch 11 and octave -3, so "B-3".
  // Note 60 gives pitch 0 and octave 5 - 2, so "C3".
  const auto pitch = static_cast<std::size_t>(qm::floor_mod(*n, 12));
  const std::int64_t octave = qm::floor_div(*n, 12) - (5 - MIDDLE_C_OCTAVE);
  return std::string(NOTE_NAMES[pitch]) + std::to_string(octave);
}

qm::Json clip(const qm::Json& value, std::int64_t low, std::int64_t high, const qm::Json& fallback) {
  const auto n = integer_reading(value);
  // The fallback is returned as it is, not held within low..high.
  if (!n) return fallback;
  return std::max(low, std::min(high, *n));
}

double level_to_db(const qm::Json& level) {
  // A level without a reading counts as full, 0 dB. Level 64 gives 20 * log10(64 / 127), which
  // rounds to -5.952.
  const std::int64_t value = clip_or(level, 0, 127, 127);
  if (value <= 0) return MIN_VOLUME_DB;
  const double db = std::max(20.0 * std::log10(static_cast<double>(value) / 127.0), MIN_VOLUME_DB);
  return qm::round_to(db, 3);
}

double pan_to_scale(const qm::Json& raw) {
  const std::int64_t value = clip_or(raw, 0, 127, 64);
  // The factor is 100 / 63, so 127 maps to 100 and 64 to 0; the low side has one step more, so 0
  // maps to -101.587.
  return qm::round_to(static_cast<double>(value - 64) * 1.5873015873015872, 3);
}

}  // namespace qm::formats::x7l
