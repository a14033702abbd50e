/*
 * Judges pitch on the magnitude spectrum of a single frame. A HannSpectrum is computed once and
 * can then be shared by the product-spectrum estimate, the harmonicity measure and the octave
 * check, while the overloads taking samples build one for a single use. octave_guard rests on
 * harmonicity, comparing a pitch with its octave neighbours. log_weighted_median stands apart and
 * merges the pitches of many frames into one.
 */
#include "analysis/pitch_spectral.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "analysis/pitch_fft.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

namespace {

constexpr double STABILISER = 1e-10;
// A product peak 50 times the mean scores the full 1.0, one 25 times the mean 0.5.
constexpr double HPS_STRENGTH_DIVISOR = 50.0;
constexpr double OCTAVE_MARGIN = 0.15;

}  // namespace

HannSpectrum::HannSpectrum(std::span<const float> frame, int rate) : n(frame.size()), sample_rate(rate) {
  if (n == 0) throw ValueError("cannot take the spectrum of an empty frame");
  auto dft = cached_dft<double>(n);
  double* in = dft->input();
  const double denom = static_cast<double>(n - 1);
  for (std::size_t k = 0; k < n; ++k) {
    // A single-point frame gets weight 1, since the formula would divide 0 by 0.
    const double w = n == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / denom);
    in[k] = static_cast<double>(frame[k]) * w;
  }
  dft->forward();
  const std::complex<double>* spec = dft->spectrum();
  mags.resize(dft->bins());
  power.resize(dft->bins());
  for (std::size_t k = 0; k < mags.size(); ++k) {
    mags[k] = std::abs(spec[k]);
    power[k] = mags[k] * mags[k];
  }
}

FramePitch hps_frame(const HannSpectrum& s, int n_harmonics) {
  const double n = static_cast<double>(s.n);
  const double rate = static_cast<double>(s.sample_rate);
  const std::int64_t bins = static_cast<std::int64_t>(s.mags.size());
  const std::int64_t bin_min = std::max<std::int64_t>(1, static_cast<std::int64_t>(FMIN * n / rate));
  // Dividing by n_harmonics keeps k * h inside the spectrum: with 2049 bins and 5 harmonics k
  // stays below 409, and 408 * 5 = 2040 is still a valid index.
  const std::int64_t bin_max = std::min<std::int64_t>(bins / n_harmonics, static_cast<std::int64_t>(FMAX * n / rate));
  if (bin_max <= bin_min) return {};

  std::vector<double> hps(static_cast<std::size_t>(bin_max - bin_min));
  for (std::int64_t k = bin_min; k < bin_max; ++k) {
    double v = s.mags[static_cast<std::size_t>(k)];
    for (int h = 2; h <= n_harmonics; ++h) v *= s.mags[static_cast<std::size_t>(k * h)];
    hps[static_cast<std::size_t>(k - bin_min)] = v;
  }
  const std::size_t best = argmax(std::span<const double>(hps));
  const double top = hps[best];
  // In a silent frame every product is 0, and the empty result tells the caller that no pitch was
  // found.
  if (!(top != 0.0) || std::isnan(top)) return {};
  const double freq = static_cast<double>(bin_min + static_cast<std::int64_t>(best)) * (1.0 / (n * (1.0 / rate)));
  if (!(FMIN <= freq && freq <= FMAX)) return {};
  const double mean = std::accumulate(hps.begin(), hps.end(), 0.0) / static_cast<double>(hps.size()) + STABILISER;
  return {freq, std::min(1.0, top / mean / HPS_STRENGTH_DIVISOR)};
}

FramePitch hps_frame(std::span<const float> frame, int sample_rate, int n_harmonics) {
  return hps_frame(HannSpectrum(frame, sample_rate), n_harmonics);
}

// Share of the total power that lies within two bins of the harmonics of f0. The stabiliser makes
// silence answer 0 rather than 0 / 0. For an f0 under five bins neighbouring stretches overlap and
// count twice, which is why the result is capped at 1.
double harmonicity(const HannSpectrum& s, double f0, int n_harmonics) {
  const double total = std::accumulate(s.power.begin(), s.power.end(), 0.0) + STABILISER;
  const double rate = static_cast<double>(s.sample_rate);
  const double n = static_cast<double>(s.n);
  const std::int64_t bins = static_cast<std::int64_t>(s.power.size());
  double harmonic = 0.0;
  for (int h = 1; h <= n_harmonics; ++h) {
    const double hf = f0 * h;
    if (!(hf <= rate / 2.0)) break;
    const std::int64_t c = static_cast<std::int64_t>(hf * n / rate);
    const std::int64_t lo = std::max<std::int64_t>(0, c - 2);
    const std::int64_t hi = std::min<std::int64_t>(bins, c + 3);
    for (std::int64_t k = lo; k < hi; ++k) harmonic += s.power[static_cast<std::size_t>(k)];
  }
  return std::min(1.0, harmonic / total);
}

double harmonicity(std::span<const float> frame, int sample_rate, double f0, int n_harmonics) {
  return harmonicity(HannSpectrum(frame, sample_rate), f0, n_harmonics);
}

double octave_guard(double freq_hz, const HannSpectrum& s) {
  bool any = false;
  double best_f = 0.0, best_score = 0.0;
  for (double mult : {0.5, 1.0, 2.0}) {
    const double f = freq_hz * mult;
    if (!(FMIN <= f && f <= FMAX)) continue;
    const double score = harmonicity(s, f);
    // The strict comparison lets the lower octave win a tie, as it is tried first.
    if (!any || score > best_score) {
      best_f = f;
      best_score = score;
      any = true;
    }
  }
  if (!any) return freq_hz;
  const double current = harmonicity(s, freq_hz);
  // The margin favours the pitch already found: at a current score of 0.60 an octave scoring 0.72
  // is ignored, one scoring 0.80 is taken.
  return best_score > current + OCTAVE_MARGIN ? best_f : freq_hz;
}

double octave_guard(double freq_hz, std::span<const float> frame, int sample_rate) {
  return octave_guard(freq_hz, HannSpectrum(frame, sample_rate));
}

std::optional<double> log_weighted_median(std::span<const double> freqs, std::span<const double> weights) {
  if (freqs.empty()) return std::nullopt;
  if (weights.size() != freqs.size()) throw ValueError("every frequency needs one weight");
  std::vector<std::pair<double, double>> pairs(freqs.size());
  for (std::size_t i = 0; i < freqs.size(); ++i) pairs[i] = {std::log2(freqs[i]), weights[i]};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> cumw(pairs.size());
  double run = 0.0;
  for (std::size_t i = 0; i < pairs.size(); ++i) cumw[i] = run += pairs[i].second;
  const double mid = cumw.back() / 2.0;
  std::size_t idx = static_cast<std::size_t>(std::lower_bound(cumw.begin(), cumw.end(), mid) - cumw.begin());
  // With non-negative weights the search finds an entry; the limit covers sums where it runs past
  // the end.
  idx = std::min(idx, pairs.size() - 1);
  return std::exp2(pairs[idx].first);
}

}  // namespace qm::analysis
