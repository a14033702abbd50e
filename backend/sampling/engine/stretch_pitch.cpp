#include "sampling/engine/stretch_pitch.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>

#include "analysis/loop_fft.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::sampling {

namespace {

constexpr double PI = std::numbers::pi;

// One real FFT size with its forward and inverse plans. The inverse is
// scaled by 1/n and ignores the imaginary parts of the DC and Nyquist bins.
class RealFft {
 public:
  explicit RealFft(std::size_t n) : n_(n), bins_(n / 2 + 1) {
    real_ = fftw_alloc_real(n);
    spec_ = fftw_alloc_complex(bins_);
    if (!real_ || !spec_) {
      release_buffers();
      throw RuntimeError("out of memory for an FFT of " + std::to_string(n) + " points");
    }
    std::lock_guard<std::mutex> lock(analysis::fftw_planner_mutex());
    forward_ = fftw_plan_dft_r2c_1d(static_cast<int>(n), real_, spec_, FFTW_ESTIMATE);
    inverse_ = fftw_plan_dft_c2r_1d(static_cast<int>(n), spec_, real_, FFTW_ESTIMATE);
  }
  ~RealFft() {
    {
      std::lock_guard<std::mutex> lock(analysis::fftw_planner_mutex());
      if (forward_) fftw_destroy_plan(forward_);
      if (inverse_) fftw_destroy_plan(inverse_);
    }
    release_buffers();
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t bins() const { return bins_; }

  // Spectrum of n samples of `in` (times `window` when given).
  void forward(const double* in, const double* window, std::complex<double>* out) {
    for (std::size_t i = 0; i < n_; ++i) real_[i] = window ? in[i] * window[i] : in[i];
    fftw_execute(forward_);
    for (std::size_t k = 0; k < bins_; ++k) out[k] = {spec_[k][0], spec_[k][1]};
  }
  // n real samples of the inverse of `in`.
  void inverse(const std::complex<double>* in, double* out) {
    for (std::size_t k = 0; k < bins_; ++k) {
      spec_[k][0] = in[k].real();
      spec_[k][1] = in[k].imag();
    }
    spec_[0][1] = 0.0;
    if (n_ % 2 == 0) spec_[bins_ - 1][1] = 0.0;
    fftw_execute(inverse_);
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) out[i] = real_[i] * scale;
  }

 private:
  void release_buffers() {
    if (real_) fftw_free(real_);
    if (spec_) fftw_free(spec_);
    real_ = nullptr;
    spec_ = nullptr;
  }
  std::size_t n_;
  std::size_t bins_;
  double* real_ = nullptr;
  fftw_complex* spec_ = nullptr;
  fftw_plan forward_ = nullptr;
  fftw_plan inverse_ = nullptr;
};

// Symmetric Hann window: both end values 0.
std::vector<double> hann(std::size_t n) {
  std::vector<double> w(n, 0.0);
  if (n == 1) w[0] = 1.0;
  for (std::size_t i = 0; n > 1 && i < n; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(i) / static_cast<double>(n - 1));
  return w;
}

// The phase vocoder on `x` with frames at s < len - N. Synthesis phases start
// from the analysis phases of frame `anchor` and are accumulated forward from
// it (and backward for earlier frames), so frames that begin inside padding
// do not scramble the phases of the frames that follow.
std::vector<double> vocoder(const std::vector<double>& x, std::size_t n_fft, std::size_t hop, std::size_t synth_hop,
                            std::size_t anchor) {
  const std::size_t length = x.size();
  std::size_t frames = 0;
  for (std::size_t s = 0; s + n_fft < length; s += hop) ++frames;
  const std::vector<double> w = hann(n_fft);
  RealFft fft(n_fft);
  const std::size_t bins = fft.bins();
  const std::vector<double> omega = linspace(0.0, PI * static_cast<double>(hop), bins);
  anchor = frames == 0 ? 0 : std::min(anchor, frames - 1);

  std::vector<std::vector<std::complex<double>>> spectra(frames, std::vector<std::complex<double>>(bins));
  for (std::size_t i = 0; i < frames; ++i) fft.forward(x.data() + i * hop, w.data(), spectra[i].data());
  // Phase advance per synthesis hop between frame i - 1 and frame i.
  auto advance = [&](std::size_t i, std::size_t k) {
    double d = std::arg(spectra[i][k]) - std::arg(spectra[i - 1][k]) - omega[k];
    d = floor_mod(d + PI, 2.0 * PI) - PI;
    return static_cast<double>(synth_hop) * ((omega[k] + d) / static_cast<double>(hop));
  };
  std::vector<std::vector<double>> phases(frames, std::vector<double>(bins));
  if (frames > 0)
    for (std::size_t k = 0; k < bins; ++k) phases[anchor][k] = std::arg(spectra[anchor][k]);
  for (std::size_t i = anchor + 1; i < frames; ++i)
    for (std::size_t k = 0; k < bins; ++k) phases[i][k] = phases[i - 1][k] + advance(i, k);
  for (std::size_t i = anchor; i-- > 0;)
    for (std::size_t k = 0; k < bins; ++k) phases[i][k] = phases[i + 1][k] - advance(i + 1, k);

  const std::size_t out_len = frames * synth_hop + n_fft;
  std::vector<double> output(out_len, 0.0), window_sum(out_len, 0.0), frame(n_fft);
  std::vector<std::complex<double>> out_spec(bins);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t k = 0; k < bins; ++k)
      out_spec[k] = i == anchor ? spectra[i][k] : std::polar(std::abs(spectra[i][k]), phases[i][k]);
    fft.inverse(out_spec.data(), frame.data());
    const std::size_t start = i * synth_hop;
    for (std::size_t j = 0; j < n_fft; ++j) {
      output[start + j] += frame[j] * w[j];
      window_sum[start + j] += w[j] * w[j];
    }
  }
  for (std::size_t j = 0; j < out_len; ++j)
    if (window_sum[j] > 1e-05) output[j] /= window_sum[j];
  return output;
}

}  // namespace

std::vector<double> get_spectral_envelope(std::span<const double> magnitude, std::size_t window_len) {
  if (magnitude.empty()) throw ValueError("spectral envelope of an empty spectrum");
  const std::size_t k = 2 * window_len + 1;
  const std::size_t n = magnitude.size();
  auto padded = [&](std::size_t j) {  // index into the edge-extended array
    if (j < window_len) return magnitude.front();
    if (j >= window_len + n) return magnitude.back();
    return magnitude[j - window_len];
  };
  std::vector<double> out(n);
  double sum = 0.0;
  for (std::size_t j = 0; j < k; ++j) sum += padded(j);
  const double tap = 1.0 / static_cast<double>(k);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) sum += padded(i + k - 1) - padded(i - 1);
    out[i] = std::max(sum * tap, ENVELOPE_FLOOR);
  }
  return out;
}

std::vector<double> phase_vocoder_stretch(std::span<const double> channel_data, double factor, std::size_t n_fft,
                                          std::size_t hop_len) {
  if (!std::isfinite(factor) || !(factor > 0.0))
    throw ValueError("stretch factor must be a finite number above 0, got " + std::to_string(factor));
  if (n_fft == 0 || hop_len == 0) throw ValueError("FFT size and hop must be at least 1");
  const std::size_t length = channel_data.size();
  if (length <= n_fft) return std::vector<double>(channel_data.begin(), channel_data.end());
  const double hop_real = static_cast<double>(hop_len) * factor;
  if (hop_real >= 1e9) throw ValueError("stretch factor too large");
  const auto synth_hop = static_cast<std::size_t>(hop_real);

  // A frame of silence on both sides gives the first and last input samples
  // the same overlap as any other; the padding is cut off again afterwards.
  std::vector<double> padded(length + 2 * n_fft, 0.0);
  std::copy(channel_data.begin(), channel_data.end(), padded.begin() + static_cast<std::ptrdiff_t>(n_fft));
  // The first frame wholly inside the input sets the phases.
  const std::size_t anchor = (n_fft + hop_len - 1) / hop_len;
  std::vector<double> stretched = vocoder(padded, n_fft, hop_len, synth_hop, anchor);
  if (synth_hop == 0) {
    stretched.resize(n_fft);
    return stretched;
  }
  const double ratio = static_cast<double>(synth_hop) / static_cast<double>(hop_len);
  const auto offset = static_cast<std::size_t>(round_half_even(static_cast<double>(n_fft) * ratio));
  const auto wanted = static_cast<std::size_t>(round_half_even(static_cast<double>(length) * ratio));
  const std::size_t begin = std::min(offset, stretched.size());
  const std::size_t end = std::min(stretched.size(), begin + wanted);
  return std::vector<double>(stretched.begin() + static_cast<std::ptrdiff_t>(begin),
                             stretched.begin() + static_cast<std::ptrdiff_t>(end));
}

template <typename T>
AudioBuffer<double> advanced_synthesis_pitch_shift(const AudioBuffer<T>& audio_data, double /*sample_rate*/,
                                                   double semitones, bool preserve_formants) {
  const std::size_t channels = audio_data.channels();
  const std::size_t orig_len = audio_data.frames();
  AudioBuffer<double> input(channels, orig_len);
  std::copy(audio_data.data(), audio_data.data() + channels * orig_len, input.data());
  if (semitones == 0.0) return input;
  if (!std::isfinite(semitones)) throw ValueError("semitones must be a finite number");
  if (channels == 0 || orig_len == 0) return input;

  const double ratio = std::pow(2.0, semitones / 12.0);
  std::vector<std::vector<double>> stretched;
  stretched.reserve(channels);
  std::size_t min_len = SIZE_MAX;
  for (std::size_t c = 0; c < channels; ++c) {
    stretched.push_back(phase_vocoder_stretch(input.channel(c), ratio));
    min_len = std::min(min_len, stretched.back().size());
  }
  if (min_len == 0) throw ValueError("pitch shift: the stretched audio is empty");

  AudioBuffer<double> result(channels, orig_len);
  const std::vector<double> positions = linspace(0.0, static_cast<double>(min_len - 1), orig_len);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::vector<double>& fp = stretched[c];
    std::span<double> row = result.channel(c);
    for (std::size_t i = 0; i < orig_len; ++i) {
      const double x = positions[i];
      const auto j = static_cast<std::size_t>(x);
      if (j + 1 >= min_len) {
        row[i] = fp[min_len - 1];
      } else {
        const double slope = fp[j + 1] - fp[j];
        row[i] = slope * (x - static_cast<double>(j)) + fp[j];
      }
    }
  }
  if (!preserve_formants || orig_len <= FORMANT_FFT) return result;

  std::size_t frames = 0;
  for (std::size_t s = 0; s + FORMANT_FFT < orig_len; s += FORMANT_HOP) ++frames;
  RealFft fft(FORMANT_FFT);
  const std::size_t bins = fft.bins();
  const std::vector<double> w = hann(FORMANT_FFT);
  std::vector<std::complex<double>> o(bins), r(bins);
  std::vector<double> mag_o(bins), mag_r(bins), frame(FORMANT_FFT);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::span<const double> orig = input.channel(c);
    std::span<double> shifted = result.channel(c);
    std::vector<double> reconstructed(orig_len, 0.0), window_sum(orig_len, 0.0);
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t start = f * FORMANT_HOP;
      fft.forward(orig.data() + start, nullptr, o.data());
      fft.forward(shifted.data() + start, nullptr, r.data());
      for (std::size_t k = 0; k < bins; ++k) {
        mag_o[k] = std::abs(o[k]);
        mag_r[k] = std::abs(r[k]);
      }
      const std::vector<double> env_o = get_spectral_envelope(mag_o);
      const std::vector<double> env_r = get_spectral_envelope(mag_r);
      for (std::size_t k = 0; k < bins; ++k) r[k] *= env_o[k] / env_r[k];
      fft.inverse(r.data(), frame.data());
      // The analysis frames are not windowed, so each frame is a full-level
      // estimate: weigh them by the window and divide by its sum.
      for (std::size_t j = 0; j < FORMANT_FFT; ++j) {
        reconstructed[start + j] += frame[j] * w[j];
        window_sum[start + j] += w[j];
      }
    }
    for (std::size_t j = 0; j < orig_len; ++j)
      if (window_sum[j] > 1e-05) shifted[j] = reconstructed[j] / window_sum[j];
  }
  return result;
}

template AudioBuffer<double> advanced_synthesis_pitch_shift(const AudioBuffer<float>&, double, double, bool);
template AudioBuffer<double> advanced_synthesis_pitch_shift(const AudioBuffer<double>&, double, double, bool);

}  // namespace qm::sampling
