#pragma once
// Sample points of one channel of a SoundFont 2 sample: 16-bit words for
// "smpl" and, in a 24-bit bank, one low byte per word for "sm24".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// Zero points that end every sample block.
inline constexpr std::size_t SF2_SAMPLE_PADDING = 46;

// The channel (full scale +-1.0) clipped, followed by the points at
// `guard_idx`, encoded, then `padding` zero words. With `sm24` (a 24-bit
// bank) the points are taken to 24 bits (exactly when they already lie on
// the 24-bit grid, else with seeded TPDF dither), the words are the upper 16
// bits and the low bytes (and one 0 per padding word) go to `sm24`. Without
// it the points get the 16-bit reduction with the dither policy of the
// region's transposition. `rate` 0 counts as 44100. Throws ValueError for
// samples that are not finite, on either path. `clipped`, when given, gets
// the count of the channel's points that lay beyond full scale (a float
// source's overs), which the bank holds at full scale.
std::vector<std::int16_t> sf2_pcm(std::span<const double> channel,
                                  const std::optional<std::vector<std::int64_t>>& guard_idx, std::size_t padding,
                                  const Json* region, double rate, std::string* sm24, std::int64_t* clipped = nullptr);

}  // namespace qm::formats::sf2
