#pragma once
// What a monolith's sample names tell: the note at the end of a name, the
// velocity ceiling and round robin of Kontakt's automatic names, the family
// a sample belongs to, and the key and velocity layout of a family.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::kontakt {

inline constexpr std::string_view MONO_UNNAMED_GROUP = "Kontakt Auto-Named";

// (semitone -1..12, octave as written) of the note ending the stem.
std::optional<std::pair<int, int>> mono_note_from_name(const std::string& file_name);
// {semitone, octave, vel_high, round_robin}, each null when not read.
Json mono_name_hints(const std::string& file_name);
// The family name: the stem without note, dynamic and index suffixes.
std::string mono_group_name(const Json& file_name);
// Root -> (low key, high key), split at the midpoints between roots.
std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> mono_spread_key_ranges(
    const std::vector<std::int64_t>& roots);
// Writes low_vel and high_vel into every member of `group`.
void mono_velocity_bands(Json& group);

}  // namespace qm::formats::kontakt
