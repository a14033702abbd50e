#pragma once
// The template's one K2_Group turned into the instrument's Groups (round-
// robin position, voice group, amplitude envelope per Group), the program's
// voice groups with their exclusion groups, and the region readers that
// decide them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::kontakt {

struct EnvelopeStage {
  std::string_view key;
  double fallback;
  double lowest;
  double highest;
};
// Writing order attack, decay, sustain, release (seconds; sustain percent).
inline constexpr std::array<EnvelopeStage, 4> ENVELOPE_STAGES = {{
    {"ampeg_attack", 0.0, 0.0, 15.0},
    {"ampeg_decay", 0.0, 0.0, 25.0},
    {"ampeg_sustain", 100.0, 0.0, 100.0},
    {"ampeg_release", 0.045, 0.005, 25.0},
}};

inline constexpr std::string_view VOL_ENV_PATTERN =
    R"((<V name="name" value="vol_env"/>\s*<Envelope type="ahdsr"[^>]*>)(.*?)(</Envelope>))";

// chokeGroup as an integer >= 0; 0 for none or anything unreadable.
std::int64_t choke_of(const qm::Json& region);
// Null when the region states no ampeg_ stage, else the four texts (attack,
// decay, release in ms, sustain as a fraction) with clamps and defaults.
qm::Json envelope_of(const qm::Json& region);
// The warning naming the regions whose stated envelope stage is longer than
// a Group's vol_env holds (they are written at that length); none when no
// region's is.
std::optional<std::string> envelope_limit_warning(const qm::Json& regions);
// The first vol_env AHDSR envelope of `group_body` given the four values.
std::string set_envelope(const std::string& group_body, const qm::Json& envelope);
std::string voice_group_xml(std::int64_t index, const std::string& label, std::int64_t exclusion);
// One copy of the template Group per spec (records with name, position,
// voice and optionally envelope); voice groups as [index, label, exclusion].
std::string splice_groups(const std::string& xml, const qm::Json& specs, const qm::Json& voice_groups);

}  // namespace qm::formats::kontakt
