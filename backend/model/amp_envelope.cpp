/*
 * Decides which parts of a region's sound are set and words the warnings for a format that cannot
 * store them. The predicates read fields through one finite-number reader, so null, boolean and
 * non-finite values count as not given. The amp envelope warning counts regions with one
 * predicate, while the voice warnings walk a table that pairs each part with its predicate, its
 * flag in VoiceHolds and its wording. Both come in two overloads, for a JSON list and for a span
 * of pointers, which share their counting or wording helpers.
 */
#include "model/amp_envelope.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "model/record_fields.hpp"

namespace qm::model {

namespace {

// The field's value where it is a finite number (or a text spelling one).
std::optional<double> finite_field(const Json& region, std::string_view field) {
  const Json& value = entry(region, field);
  // Booleans are turned away before the conversion, so true cannot pass as 1.
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  try {
    const double x = strict_real(value);
    // Infinity and NaN fall through to the nullopt below.
    if (std::isfinite(x)) return x;
  } catch (const Error&) {
    // Not a number: not given.
  }
  return std::nullopt;
}

template <std::size_t N>
bool any_above_none(const Json& region, const std::string_view (&fields)[N]) {
  // Zero and negative values count as none: a reverb_send of 0 with a chorus_send of 5 gives true,
  // both at 0 give false.
  for (std::string_view field : fields)
    if (const auto x = finite_field(region, field); x && *x > 0.0) return true;
  return false;
}

}  // namespace

bool has_amp_envelope(const Json& region) {
  for (std::string_view field : AMP_ENVELOPE_FIELDS)
    if (finite_field(region, field)) return true;
  // Any finite value of the four stages counts, even 0, but a delay or hold must exceed 0:
  // ampeg_attack 0 alone gives true, ampeg_delay 0 alone gives false.
  return has_amp_delay_hold(region);
}

bool has_amp_delay_hold(const Json& region) { return any_above_none(region, AMP_DELAY_HOLD_FIELDS); }

bool has_pitch_envelope(const Json& region) {
  const auto depth = finite_field(region, "pitcheg_depth");
  // A negative depth counts too; stage times without a depth do not.
  return depth && *depth != 0.0;
}

bool has_filter(const Json& region) {
  // Unlike the sends, a cutoff or resonance of 0 counts as set.
  for (std::string_view field : FILTER_FIELDS)
    if (finite_field(region, field)) return true;
  return false;
}

bool has_sends(const Json& region) { return any_above_none(region, SEND_FIELDS); }

namespace {

std::optional<std::string> envelope_loss_warning(std::string_view format, std::size_t count) {
  if (count == 0) return std::nullopt;
  return std::string(format) + " stores no amp envelope: " + std::to_string(count) +
         " region(s) were written without theirs (ampeg_delay, ampeg_attack, ampeg_hold, ampeg_decay, "
         "ampeg_sustain, ampeg_release); they play with the player's own.";
}

template <std::size_t N>
std::string field_list(const std::string_view (&fields)[N]) {
  std::string out;
  for (std::string_view field : fields) out += (out.empty() ? "" : ", ") + std::string(field);
  return out;
}

// One row of the warning table: held points at the VoiceHolds flag that silences the part, and
// sets tells whether a region uses it.
struct VoicePart {
  bool VoiceHolds::*held;
  bool (*sets)(const Json&);
  const char* stores_no;
  std::string fields;
  const char* plays;
};

const std::vector<VoicePart>& voice_parts() {
  // Built once, on first use; the row order is the order of the warnings.
  static const std::vector<VoicePart> parts = {
      {&VoiceHolds::amp_delay_hold, has_amp_delay_hold, "amp envelope delay or hold", field_list(AMP_DELAY_HOLD_FIELDS),
       "they start at once and fall from their peak without a hold"},
      {&VoiceHolds::pitch_envelope, has_pitch_envelope, "pitch envelope", field_list(PITCH_ENVELOPE_FIELDS),
       "they play at a steady pitch"},
      {&VoiceHolds::filter, has_filter, "filter", field_list(FILTER_FIELDS), "they play unfiltered"},
      {&VoiceHolds::sends, has_sends, "effect sends", field_list(SEND_FIELDS), "they play dry"},
  };
  return parts;
}

template <class Each>
std::vector<std::string> voice_lines(std::string_view format, const VoiceHolds& holds, Each&& each) {
  std::vector<std::string> out;
  for (const VoicePart& part : voice_parts()) {
    if (holds.*part.held) continue;
    std::size_t count = 0;
    // The whole list is walked again for each part not held, so each must be repeatable.
    each([&](const Json& region) { count += part.sets(region) ? 1 : 0; });
    if (count == 0) continue;
    out.push_back(std::string(format) + " stores no " + part.stores_no + ": " + std::to_string(count) +
                  " region(s) were written without theirs (" + part.fields + "); " + part.plays + ".");
  }
  return out;
}

}  // namespace

std::vector<std::string> voice_loss_warnings(std::string_view format, const Json& regions, const VoiceHolds& holds) {
  if (!regions.is_array()) return {};
  return voice_lines(format, holds, [&](auto&& visit) {
    for (const Json& region : regions) visit(region);
  });
}

std::vector<std::string> voice_loss_warnings(std::string_view format, std::span<const Json* const> regions,
                                             const VoiceHolds& holds) {
  return voice_lines(format, holds, [&](auto&& visit) {
    // Pointers are dereferenced unchecked, so none may be null.
    for (const Json* region : regions) visit(*region);
  });
}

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
