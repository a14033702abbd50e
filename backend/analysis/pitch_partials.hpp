#pragma once
// Harmonic partial tracking in one frame, with the stiff-string fit
// f_k = k f0 sqrt(1 + B k^2) of the partials found.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::analysis {

// The smallest power of two not below max(2, value); a NaN counts as 2.
std::int64_t pow2_at_least(double value);

// The symmetric 4-term Blackman-Harris window of n points.
std::vector<double> blackman_harris(std::size_t n);

struct StiffStringFit {
  double f1 = 0.0;      // first-partial frequency f0 sqrt(1 + B), Hz
  double inharm = 0.0;  // B, 0..0.01
};

// Weighted least squares of (f_k / k)^2 = f0^2 + f0^2 B k^2; with fewer than
// four partials, a span of partial numbers under 3 or a non-positive slope or
// intercept, the weighted mean of f_k / k with B = 0.
StiffStringFit fit_stiff_string(std::span<const double> ks, std::span<const double> fs, std::span<const double> ws);

struct FramePartials {
  double f1 = 0.0;
  double inharm = 0.0;
  std::size_t n_part = 0;
  double weight = 0.0;  // sum of the amplitudes of the partials used
};

// Up to 24 partials of a tone expected near f_expected, found on the 4x
// zero-padded spectrum of the windowed frame, fitted, one outlier pass.
// None for a silent frame, an expected pitch above 0.45 of the rate, or no
// usable partial.
std::optional<FramePartials> frame_partials(std::span<const double> frame, int sample_rate, double f_expected,
                                            std::span<const double> window);

}  // namespace qm::analysis
