#include "model/amp_envelope.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "model/record_fields.hpp"

namespace qm::model {

bool has_amp_envelope(const Json& region) {
  for (std::string_view field : AMP_ENVELOPE_FIELDS) {
    const Json& value = entry(region, field);
    if (value.is_null() || value.is_boolean()) continue;
    try {
      if (std::isfinite(strict_real(value))) return true;
    } catch (const Error&) {
      // Not a number: no stage.
    }
  }
  return false;
}

namespace {

std::optional<std::string> envelope_loss_warning(std::string_view format, std::size_t count) {
  if (count == 0) return std::nullopt;
  return std::string(format) + " stores no amp envelope: " + std::to_string(count) +
         " region(s) were written without theirs (ampeg_attack, ampeg_decay, ampeg_sustain, ampeg_release); they "
         "play with the player's own.";
}

}  // namespace

std::optional<std::string> amp_envelope_loss_warning(std::string_view format, const Json& regions) {
  if (!regions.is_array()) return std::nullopt;
  std::size_t count = 0;
  for (const Json& region : regions) count += has_amp_envelope(region) ? 1 : 0;
  return envelope_loss_warning(format, count);
}

std::optional<std::string> amp_envelope_loss_warning(std::string_view format, std::span<const Json* const> regions) {
  std::size_t count = 0;
  for (const Json* region : regions) count += has_amp_envelope(*region) ? 1 : 0;
  return envelope_loss_warning(format, count);
}

}  // namespace qm::model
