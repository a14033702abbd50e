/*
 * Reads key, velocity and tuning values from a loosely typed JSON region record. region_key walks
 * the alias list of a field until a name holds a value, while tune_semitones prefers one field and
 * otherwise adds up two. Both convert through as_real, which turns value and type errors into
 * nullopt, so unreadable values lead to a fallback and not to an exception.
 */
#include "model/conversion_region_rules.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::model {
namespace {

constexpr std::array<std::string_view, 4> LOKEY_ALIASES = {"lokey", "low_key", "keyRangeStart", "loKey"};
constexpr std::array<std::string_view, 4> HIKEY_ALIASES = {"hikey", "high_key", "keyRangeEnd", "hiKey"};
constexpr std::array<std::string_view, 4> ROOT_ALIASES = {"pitch_keycenter", "root_key", "rootKey",
                                                          "unity_note"};
constexpr std::array<std::string_view, 3> LOVEL_ALIASES = {"lovel", "low_vel", "loVel"};
constexpr std::array<std::string_view, 3> HIVEL_ALIASES = {"hivel", "high_vel", "hiVel"};

// A real as a float conversion reads it; nullopt when it does not convert.
std::optional<double> as_real(const Json& value) {
  try {
    return strict_real(value);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

}  // namespace

namespace conversion_rules {

std::span<const std::string_view> key_field_aliases(std::string_view field) {
  if (field == "lokey") return LOKEY_ALIASES;
  if (field == "hikey") return HIKEY_ALIASES;
  if (field == "pitch_keycenter") return ROOT_ALIASES;
  if (field == "lovel") return LOVEL_ALIASES;
  if (field == "hivel") return HIVEL_ALIASES;
  return {};
}

}  // namespace conversion_rules

int region_key(const Json& region, std::string_view field, int fallback) {
  const auto aliases = conversion_rules::key_field_aliases(field);
  if (aliases.empty()) throw KeyError(quoted(field));
  for (std::string_view name : aliases) {
    const Json* value = find_key(region, name);
    if (value == nullptr || value->is_null()) continue;
    const auto real = as_real(*value);
    // An unreadable value ends the search; later aliases are not tried. The finite test must also
    // come before the cast to int.
    if (!real || !std::isfinite(*real)) return fallback;
    // 60.5 becomes 60 and 61.5 becomes 62; 130 is clamped to 127.
    const double rounded = round_half_even(*real);
    return static_cast<int>(std::max(0.0, std::min(127.0, rounded)));
  }
  return fallback;
}

namespace conversion_rules {

double tune_semitones(const Json& region) {
  if (const Json* tune = find_key(region, "tune");
      tune != nullptr && !tune->is_null() && !(tune->is_string() && tune->get_ref<const std::string&>().empty())) {
    // A numeric 0 counts as set and wins over the other two fields; text that is no number falls
    // through to them.
    if (const auto real = as_real(*tune)) return *real;
  }
  // Keeps a missing part (0.0) apart from an unreadable one (nullopt), which voids the whole sum.
  auto part = [&](std::string_view key) -> std::optional<double> {
    const Json* value = find_key(region, key);
    if (value == nullptr || !truthy(*value)) return 0.0;
    return as_real(*value);
  };
  const auto coarse = part("coarse_tune");
  const auto fine = part("fine_tune");
  if (!coarse || !fine) return 0.0;
  // A coarse value of 1 with a fine value of -50 gives 0.5.
  return *coarse + *fine / 100.0;
}

}  // namespace conversion_rules

}  // namespace qm::model
