/*
 * Turns loosely typed region values into integers, flags, note names and SoundFont 2 generator
 * units. Whole numbers go through sf2_int, on which the MIDI clamp and note names are built. The
 * unit conversions read a real, replace NaN with a default, then round half to even and clamp to
 * the generator's range. Infinity is refused wherever it reaches the integer step instead of
 * becoming a default.
 */
#include "model/sf2_units.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::model {

namespace {

constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63

// Casting a double outside the int64 range is undefined, so both ends are tested first. 2^63 is
// exact as a double but one too large for int64, hence >=; -2^63 itself fits, hence the strict <
// below.
std::int64_t saturate(double truncated) {
  if (truncated >= INT64_LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (truncated < -INT64_LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(truncated);
}

// Rounds half to even; NaN and infinities are refused the way an integer
// conversion refuses them.
std::int64_t rounded(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  return saturate(round_half_even(x));
}

}  // namespace

bool is_canonical_articulation_label(std::string_view articulation, std::string_view label) {
  for (const auto& entry : CANONICAL_ARTICULATION_LAYER_LABELS) {
    if (entry.articulation != articulation) continue;
    // Unused label slots are empty text, so without the emptiness test an empty label would match
    // the padding of the legato rows.
    for (auto l : entry.labels)
      if (!l.empty() && l == label) return true;
  }
  return false;
}

std::int64_t sf2_int(const Json& value, std::int64_t fallback) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return fallback;
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      return saturate(std::trunc(d));
    }
    case Json::value_t::string: {
      if (auto v = parse_int(value.get_ref<const std::string&>())) return *v;
      return fallback;
    }
    default: return fallback;
  }
}

std::int64_t sf2_midi(const Json& value, std::int64_t fallback) {
  return std::clamp<std::int64_t>(sf2_int(value, fallback), 0, 127);
}

std::optional<bool> sf2_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return std::nullopt;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isnan(d) || d != 0.0;
  }
  if (value.is_number()) return value != Json(0);
  const std::string text = to_lower(strip(value.is_string() ? value.get<std::string>() : value_text(value)));
  for (std::string_view t : {"1", "true", "yes", "on", "enabled"})
    if (text == t) return true;
  for (std::string_view f : {"0", "false", "no", "off", "disabled"})
    if (text == f) return false;
  return std::nullopt;
}

std::int64_t sf2_timecents(const Json& seconds) {
  double t = seconds.is_null() ? 0.001 : strict_real(seconds);
  if (std::isnan(t) || t < 0.001) t = 0.001;
  // For example 0.5 s gives -1200 and 2 s gives 1200. The 0.001 s floor gives -11959, so the lower
  // clamp is never reached. Positive infinity throws in rounded, before the clamp could hide it.
  const std::int64_t tc = rounded(1200.0 * std::log2(t));
  return std::clamp<std::int64_t>(tc, -12000, 8000);
}

std::int64_t sf2_sustain_attenuation(const Json& sustain_percent) {
  double level = sustain_percent.is_null() ? 100.0 : strict_real(sustain_percent);
  if (std::isnan(level)) level = 100.0;
  level = std::clamp(level, 0.0, 100.0);
  // Silence is answered here because log10(0) is minus infinity, which rounded would refuse. For
  // other levels, 50 percent gives 60.2 and so 60 centibels.
  if (level <= 0.0) return 1440;
  return std::clamp<std::int64_t>(rounded(-200.0 * std::log10(level / 100.0)), 0, 1440);
}

double sf2_sustain_percent(const Json& attenuation_cb) {
  double cb = strict_real(attenuation_cb);
  if (std::isnan(cb) || cb < 0.0) cb = 0.0;
  // Mirrors the silent case of sf2_sustain_attenuation: the formula would leave a tiny non-zero
  // percent at 1440. For example 60 centibels give about 50.1 percent.
  if (cb >= 1440.0) return 0.0;
  return std::clamp(100.0 * std::pow(10.0, -cb / 200.0), 0.0, 100.0);
}

std::optional<std::int64_t> sf2_scale_tuning(const Json& region) {
  static const Json null_value;
  const Json* fixed = find_key(region, "fixed_pitch");
  // A fixed pitch wins over any key tracking value.
  if (sf2_bool(fixed ? *fixed : null_value) == std::optional<bool>(true)) return 0;
  const Json* track = find_key(region, "pitch_keytrack");
  if (track == nullptr || track->is_null()) return std::nullopt;
  double v = 0.0;
  try {
    v = strict_real(*track);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (std::isnan(v)) return std::nullopt;
  // The rounding stands outside the try, so infinity reaches the caller as OverflowError. A track
  // of 100.4 rounds to 100 and counts as the default, while -20 clamps to 0.
  const std::int64_t cents = std::clamp<std::int64_t>(rounded(v), 0, 1200);
  if (cents == 100) return std::nullopt;
  return cents;
}

std::string sf2_note_name(const Json& midi) {
  const std::int64_t n = sf2_midi(midi, 60);
  // Octaves start at -1: key 0 is C-1, key 60 is C4 (60 / 12 - 1) and key 127 is G9.
  return std::string(SF2_NOTE_NAMES[static_cast<std::size_t>(n % 12)]) + std::to_string(n / 12 - 1);
}

}  // namespace qm::model
