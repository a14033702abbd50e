#pragma once
// A region's amplitude envelope as the region record carries it
// (ampeg_attack, ampeg_decay and ampeg_release in seconds, ampeg_sustain in
// percent), for writers whose format has no place for one.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::model {

// The four envelope fields, in stage order.
inline constexpr std::string_view AMP_ENVELOPE_FIELDS[] = {"ampeg_attack", "ampeg_decay", "ampeg_sustain",
                                                           "ampeg_release"};

// True when the region gives a stage of its amplitude envelope: one of the
// four fields holds a finite number (or a text spelling one).
bool has_amp_envelope(const Json& region);

// The warning of a writer whose format keeps no amplitude envelope, for
// `regions` (a list of region records): "<format> stores no amp envelope: N
// region(s) were written without theirs (ampeg_attack, ampeg_decay,
// ampeg_sustain, ampeg_release); they play with the player's own.". Nothing
// when no region gives one.
std::optional<std::string> amp_envelope_loss_warning(std::string_view format, const Json& regions);
// The same over records that lie where they are, in several lists.
std::optional<std::string> amp_envelope_loss_warning(std::string_view format, std::span<const Json* const> regions);

}  // namespace qm::model
