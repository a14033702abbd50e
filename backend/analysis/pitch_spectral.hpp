#pragma once
// Spectral pitch estimators of one frame (harmonic product spectrum,
// harmonicity, octave guard) and the weighted median of frame pitches.
#include <optional>
#include <span>
#include <vector>

#include "analysis/pitch_units.hpp"

namespace qm::analysis {

// Magnitudes of the unnormalised DFT of a Hann-windowed frame at the frame's
// own length (n / 2 + 1 bins). One frame's spectrum serves every estimator
// below, which would otherwise each transform the same frame again.
struct HannSpectrum {
  std::size_t n = 0;
  int sample_rate = 0;
  std::vector<double> mags;
  std::vector<double> power;  // mags squared

  HannSpectrum(std::span<const float> frame, int sample_rate);
};

// The peak of the product of the magnitude spectrum and its 2..n_harmonics
// fold-downs, at the bin centre; strength min(1, peak / mean / 50).
FramePitch hps_frame(const HannSpectrum& spectrum, int n_harmonics = 5);
FramePitch hps_frame(std::span<const float> frame, int sample_rate, int n_harmonics = 5);

// Share (0..1) of the frame's power in five-bin bands at the first
// n_harmonics harmonics of f0 below half the rate.
double harmonicity(const HannSpectrum& spectrum, double f0, int n_harmonics = 8);
double harmonicity(std::span<const float> frame, int sample_rate, double f0, int n_harmonics = 8);

// freq, or its half or double when that raises the harmonicity by more than
// 0.15 (only multiples inside FMIN..FMAX are tried; the lower one wins ties).
double octave_guard(double freq_hz, const HannSpectrum& spectrum);
double octave_guard(double freq_hz, std::span<const float> frame, int sample_rate);

// The lower weighted median on a log2 frequency axis; none for no values.
std::optional<double> log_weighted_median(std::span<const double> freqs, std::span<const double> weights);

}  // namespace qm::analysis
