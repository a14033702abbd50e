#pragma once
// The amplitude envelope of a Medeli zone block (ten level and time bytes
// twenty bytes before the block's end, in force when the switch bit of byte
// 71 is set), its time curve both ways, and the level conversions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::medeli {

// Offset of the ten envelope bytes: the block's length less AEG_FROM_END.
// ValueError for a block of fewer than 20 bytes.
std::size_t aeg_offset(std::string_view block);

// A time byte (its top bit ignored) in seconds, four decimals: 0 -> 0.0,
// 10 -> 0.2, 127 -> 17.1401.
double aeg_time_to_seconds(int raw);
// Seconds (a number or a decimal text; anything else counts as 0) to a time
// byte: 1 to 127, or AEG_TIME_ZERO for no time. Negative and NaN times count
// as 0; +inf, like every time above 16.9127 s, gives 127.
int seconds_to_aeg_time(const qm::Json& seconds);

// A level byte in percent of full level, two decimals (above 127 counts as 127).
double level_to_percent(int level);
// Percent to a level byte, half to even, 0 to 127. NaN and +inf give 127, -inf 0.
int percent_to_level(double percent);

// The voice reading: ampeg_attack, ampeg_decay, ampeg_sustain, ampeg_release.
qm::Json adsr_from_block(std::string_view block);
// The kit reading: ampeg_attack, ampeg_decay, ampeg_sustain (no release).
qm::Json kit_adsr_from_block(std::string_view block);
// The ten envelope bytes of a region's envelope fields, or nullopt when the
// region has none of the four (missing or null).
std::optional<std::string> aeg_bytes_from_adsr(const qm::Json& region);

// What the regions lose of their envelope to the longest time a stage
// holds (time byte 127, 17.1401 s): a line counting those with an attack
// or decay (and, with `release`, a release) longer than that, or nullopt.
std::optional<std::string> long_stages_warning(const qm::Json& regions, bool release);

// Decibels of a level byte, UNITY_LEVEL being 0 dB, four decimals; -96.0 for
// a level of 0 or less.
double level_to_db(int level);

}  // namespace qm::formats::medeli
