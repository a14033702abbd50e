/*
 * Converts frequencies to MIDI numbers and those to note names, measures level and sign changes of
 * a block, and estimates the pitch of one frame with YIN. The last is the long path: an
 * autocorrelation made through a cached transform becomes a normalised difference curve, whose
 * first deep dip gives the lag and so the frequency. Undefined input is passed on as NaN or
 * refused with an error, depending on the function.
 */
#include "analysis/pitch_units.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/pitch_fft.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

namespace {

constexpr std::array<const char*, 12> NOTE_NAMES = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

template <typename T>
double rms_of(std::span<const T> block) {
  double sum = 0.0;
  for (T v : block) sum += static_cast<double>(v) * static_cast<double>(v);
  // An empty block has no mean and gives NaN, which the root passes on; a silent one gives
  // sqrt(1e-12) = 1e-6.
  const double mean = block.empty() ? std::numeric_limits<double>::quiet_NaN()
                                    : sum / static_cast<double>(block.size());
  return std::sqrt(mean + 1e-12);
}

int sign_of(float v) { return v > 0.0f ? 1 : (v < 0.0f ? -1 : 0); }

// acf[tau] = sum_j frame[j] * frame[j + tau] for tau < n, in single precision
// through a transform long enough that the circular correlation is linear.
std::vector<float> frame_autocorrelation(std::span<const float> frame) {
  const std::size_t n = frame.size();
  // A linear correlation of n samples needs 2n - 1 points, rounded up to a power of two: n = 1000
  // needs 1999 and gets 2048. The frame must not be empty, as the subtraction is unsigned;
  // yin_frame has returned by then.
  const std::size_t nfft = std::size_t{1} << static_cast<int>(std::ceil(std::log2(static_cast<double>(2 * n - 1))));
  auto dft = cached_dft<float>(nfft);
  float* in = dft->input();
  std::copy(frame.begin(), frame.end(), in);
  // The cached buffer may still hold an earlier result, so the padding is cleared on every call.
  std::fill(in + n, in + nfft, 0.0f);
  dft->forward();
  std::complex<float>* spec = dft->spectrum();
  // The inverse transform of the power spectrum is the autocorrelation; it lands in the input
  // buffer, unscaled, hence the division by nfft below.
  for (std::size_t k = 0; k < dft->bins(); ++k) spec[k] = std::complex<float>(std::norm(spec[k]), 0.0f);
  dft->inverse();
  std::vector<float> acf(n);
  const float scale = 1.0f / static_cast<float>(nfft);
  for (std::size_t i = 0; i < n; ++i) acf[i] = in[i] * scale;
  return acf;
}

}  // namespace

std::optional<double> hz_to_midi(double freq) {
  if (!(freq > 0.0)) {
    // NaN also fails the test above, but is answered as a value, not as none.
    if (std::isnan(freq)) return freq;
    return std::nullopt;
  }
  return MIDI_A4 + 12.0 * std::log2(freq / FREQ_A4);
}

std::string midi_to_note_name(double midi) {
  if (!std::isfinite(midi)) throw ValueError("cannot name a MIDI note of a non-finite number");
  const double m = std::clamp(round_half_even(midi), 0.0, 127.0);
  const int key = static_cast<int>(m);
  // Key 61 gives index 1 and octave 61 / 12 - 1 = 4, so "C#4".
  return std::string(NOTE_NAMES[static_cast<std::size_t>(key % 12)]) + std::to_string(key / 12 - 1);
}

double block_rms(std::span<const float> block) { return rms_of(block); }
double block_rms(std::span<const double> block) { return rms_of(block); }

double zero_crossing_rate(std::span<const float> block) {
  if (block.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t i = 1; i < block.size(); ++i) {
    if (std::isnan(block[i]) || std::isnan(block[i - 1])) return std::numeric_limits<double>::quiet_NaN();
    // A full sign flip adds 2 and a step to or from zero adds 1, which is why the result is
    // halved: 1, -1, 0 gives 3 / 2 / 2 = 0.75.
    sum += std::abs(sign_of(block[i]) - sign_of(block[i - 1]));
  }
  return sum / static_cast<double>(block.size() - 1) / 2.0;
}

FramePitch yin_frame(std::span<const float> frame, int sample_rate, double threshold) {
  const std::size_t n = frame.size();
  const double rate = static_cast<double>(sample_rate);
  // At 48000 Hz the lags run from 11 to 1745, or to half the frame if that is less. A frame too
  // short to leave a range has no pitch.
  const std::int64_t min_lag = std::max<std::int64_t>(2, static_cast<std::int64_t>(rate / FMAX));
  const std::int64_t max_lag =
      std::min<std::int64_t>(static_cast<std::int64_t>(n / 2), static_cast<std::int64_t>(rate / FMIN));
  if (max_lag <= min_lag) return {};

  const std::vector<float> acf = frame_autocorrelation(frame);
  const auto top = static_cast<std::size_t>(max_lag);
  std::vector<double> cmndf(top + 1, 1.0);
  float csum = 0.0f;
  // The sum starts at lag 1, not at min_lag, because each value is divided by the mean of all
  // differences up to its lag.
  for (std::size_t tau = 1; tau <= top; ++tau) {
    const float diff = 2.0f * (acf[0] - acf[tau]);
    csum += diff;
    // A zero, negative or undefined running sum gives no normalised value.
    if (csum > 0.0f) cmndf[tau] = static_cast<double>(diff) * static_cast<double>(tau) / static_cast<double>(csum);
  }

  const auto lo = static_cast<std::size_t>(min_lag);
  std::size_t tau_est = 0;
  bool found = false;
  // The first dip under the threshold wins, not the deepest, since multiples of the true period
  // dip as well and would give a pitch too low.
  for (std::size_t tau = lo; tau <= top; ++tau) {
    if (cmndf[tau] < threshold) {
      while (tau + 1 <= top && cmndf[tau + 1] < cmndf[tau]) ++tau;
      tau_est = tau;
      found = true;
      break;
    }
  }
  if (!found) {
    tau_est = lo + argmin(std::span<const double>(cmndf).subspan(lo, top - lo + 1));
    // Without a clear dip the lowest value still counts up to 0.5; the negated test also turns NaN
    // away.
    if (!(cmndf[tau_est] <= 0.5)) return {};
  }

  double tau_f = static_cast<double>(tau_est);
  if (tau_est > lo && tau_est < top) {
    const double s0 = cmndf[tau_est - 1], s1 = cmndf[tau_est], s2 = cmndf[tau_est + 1];
    // A parabola through three points places the dip between lags: 0.2, 0.1, 0.14 gives denom
    // -0.14 and a shift of about +0.21. A denom of zero or more is no dip, so the whole lag stays.
    const double denom = 2.0 * s1 - s2 - s0;
    if (denom < 0.0) tau_f = static_cast<double>(tau_est) + (s2 - s0) / (2.0 * denom);
  }
  const double confidence = std::clamp(1.0 - cmndf[tau_est], 0.0, 1.0);
  return {rate / tau_f, confidence};
}

}  // namespace qm::analysis
