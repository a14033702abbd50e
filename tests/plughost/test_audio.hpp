#pragma once
// Measurements the hosting tests make on rendered audio.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace qm::plughost::testing {

inline float peak(std::span<const float> x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  float p = 0.0f;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) p = std::max(p, std::abs(x[i]));
  return p;
}

// Fundamental from the spacing of upward zero crossings (sub-sample
// interpolated) over [from, to).
inline double zero_crossing_frequency(std::span<const float> x, double sample_rate, std::size_t from, std::size_t to) {
  double first = -1.0, last = -1.0;
  int count = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  return (count - 1) * sample_rate / (last - first);
}

// First frame whose magnitude exceeds `level`.
inline std::size_t onset(std::span<const float> x, float level) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i]) > level) return i;
  return x.size();
}

}  // namespace qm::plughost::testing
