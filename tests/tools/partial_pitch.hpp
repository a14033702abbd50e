#pragma once
// The frequency of one partial of a take, to within a few hundredths of a
// cent: for tests that hold a real instrument to its tuning.
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace qm::testtools {

// The strongest partial within 3 semitones of `near_hz` over frames
// [from, from + n) of `x`: a Hann-windowed DFT swept in cents, then refined
// around its peak. 0 when the frames are not there.
template <class Sample>
inline double partial_hz(std::span<const Sample> x, double rate, std::size_t from, std::size_t n, double near_hz) {
  if (n < 2 || x.size() < from + n) return 0.0;
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<double>(x[from + i]) *
           (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
  const auto power = [&](double hz) {
    double re = 0, im = 0;
    const double step = 2 * M_PI * hz / rate;
    for (std::size_t i = 0; i < n; ++i) {
      re += w[i] * std::cos(step * static_cast<double>(i));
      im -= w[i] * std::sin(step * static_cast<double>(i));
    }
    return re * re + im * im;
  };
  double best_c = 0, best_p = -1;
  for (double c = -300; c <= 300; c += 2.0) {
    const double p = power(near_hz * std::pow(2.0, c / 1200));
    if (p > best_p) best_p = p, best_c = c;
  }
  for (double span = 2.0; span > 0.01; span /= 4) {
    const double centre = best_c;
    for (double c = centre - span; c <= centre + span; c += span / 8) {
      const double p = power(near_hz * std::pow(2.0, c / 1200));
      if (p > best_p) best_p = p, best_c = c;
    }
  }
  return near_hz * std::pow(2.0, best_c / 1200);
}

inline double cents_between(double hz, double ref_hz) { return 1200.0 * std::log2(hz / ref_hz); }

}  // namespace qm::testtools
