/*
 * Counts, channel by channel, samples that repeat a full-scale neighbour, judging them as they
 * would be stored.
 */
#include "model/full_scale_hold.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "model/audio_convert.hpp"
#include "model/dither.hpp"

namespace qm::model {

std::int64_t held_full_scale(const AudioBuffer<double>& audio, std::string_view subtype) {
  const std::optional<int> bits = is_float_subtype(subtype) ? std::nullopt : subtype_bits(subtype);
  // The largest code of integer storage lies a step below 1.0.
  const double top = bits ? 1.0 - std::ldexp(1.0, 1 - *bits) : 1.0;
  // In 16-bit storage 1.2 and 1.5 both clamp to 1 - 2^-15 and count as a hold; in float storage
  // they stay different and do not.
  const auto stored = [&](double x) { return bits ? std::clamp(x, -1.0, top) : x; };
  std::int64_t held = 0;
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const auto row = audio.channel(c);
    for (std::size_t i = 1; i < row.size(); ++i) {
      const double y = stored(row[i]);
      held += (y >= top || y <= -1.0) && y == stored(row[i - 1]) ? 1 : 0;
    }
  }
  return held;
}

}  // namespace qm::model
