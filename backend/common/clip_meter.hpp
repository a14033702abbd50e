#pragma once
// The overs of audio bound for integer storage: how many samples lie beyond
// full scale, and the largest magnitude among all. Every writer that clips
// (the FX rack's export, the engine's bake render) measures with this, so
// both name the same clip alike.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qm {

struct ClipMeter {
  std::int64_t clipped = 0;  // samples whose magnitude exceeds 1.0
  float peak = 0.0f;         // the largest magnitude seen (NaN is not one)

  // A branch-free pass, so that it vectorises beside the conversion it
  // watches.
  void add(const float* samples, std::size_t count) {
    std::int64_t overs = 0;
    float top = peak;
    for (std::size_t i = 0; i < count; ++i) {
      const float a = std::fabs(samples[i]);
      overs += a > 1.0f ? 1 : 0;
      top = a > top ? a : top;
    }
    clipped += overs;
    peak = top;
  }
  void add(const ClipMeter& other) {
    clipped += other.clipped;
    peak = std::max(peak, other.peak);
  }
};

}  // namespace qm
