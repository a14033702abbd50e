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

// The two hops of a stretch by `factor`. The synthesis frames must overlap
// enough that their summed squared window stays level (a hop of at most a
// quarter frame): where it dips, the division by it lifts whatever a frame
// holds at its window's thin ends, which is a burst wherever the frames do
// not agree (a sound's start, its end, a cut to silence). So a factor whose
// synthesis hop would pass a quarter frame keeps that hop and takes a
// shorter analysis hop instead, the pair whose ratio lies nearest `factor`.
struct Hops {
  std::size_t analysis;
  std::size_t synthesis;
};

Hops stretch_hops(double factor, std::size_t n_fft, std::size_t hop_len) {
  const auto plain = static_cast<std::size_t>(static_cast<double>(hop_len) * factor);
  const std::size_t most = std::max<std::size_t>(1, n_fft / 4);
  if (plain <= most) return {hop_len, plain};
  const auto top = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(most) / factor));
  Hops best{top, std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(top) * factor))};
  double best_error = std::fabs(static_cast<double>(best.synthesis) / static_cast<double>(best.analysis) - factor);
  for (std::size_t ha = top; ha >= std::max<std::size_t>(1, top / 2); --ha) {
    const auto hs = static_cast<std::size_t>(round_half_even(static_cast<double>(ha) * factor));
    if (hs == 0 || hs > most) continue;
    const double error = std::fabs(static_cast<double>(hs) / static_cast<double>(ha) - factor);
    if (error < best_error) best = {ha, hs}, best_error = error;
    if (ha == 1) break;
  }
  return best;
}

// The least summed window (squared when `squared`) an output sample gets
// where frames `hop` apart cover it fully.
double full_window_sum(const std::vector<double>& w, std::size_t hop, bool squared) {
  const std::size_t n = w.size();
  double least = 0.0;
  for (std::size_t j = 0; j < std::min(hop, n); ++j) {
    double sum = 0.0;
    for (std::size_t k = j; k < n; k += hop) sum += squared ? w[k] * w[k] : w[k];
    least = j == 0 ? sum : std::min(least, sum);
  }
  return least;
}

// Whether the frame of `x` from `start` holds the edge of a sound: a
// sixteenth of it silent (below a millionth of the energy of its loudest
// sixteenth) beside sound, as over a cut to silence or a start from it.
bool holds_an_edge(const std::vector<double>& x, std::size_t start, std::size_t n_fft) {
  constexpr std::size_t PARTS = 16;
  const std::size_t part = n_fft / PARTS;
  if (part == 0) return false;
  double loudest = 0.0, quietest = 0.0;
  for (std::size_t p = 0; p < PARTS; ++p) {
    double energy = 0.0;
    for (std::size_t j = start + p * part; j < start + (p + 1) * part; ++j) energy += x[j] * x[j];
    loudest = p == 0 ? energy : std::max(loudest, energy);
    quietest = p == 0 ? energy : std::min(quietest, energy);
  }
  return loudest > 0.0 && quietest <= 1e-06 * loudest;
}

// The phase vocoder on `x` (the sound between `sound_begin` and `sound_end`,
// silence around it) with frames at s < len - N. Each frame's phases run on
// from the frame before by the frequency each bin shows, so steady sound
// stays coherent. A frame that holds an edge of the sound (it reaches past
// the sound, or over a cut to silence) keeps its own phases instead, and so
// does the first frame after one. (Across an edge the phase differences
// measure the edge's move inside the window, not a frequency: run on, they
// scatter its spectrum into peaks no frame of the input holds. And phases
// run on from a frame holding an edge keep, between neighbouring bins, the
// edge's shape, grown by the stretch at every step: the sound after it loses
// its level. A frame with its own phases is the windowed input itself, so
// the overlap-add there never rises above it.)
std::vector<double> vocoder(const std::vector<double>& x, std::size_t sound_begin, std::size_t sound_end,
                            std::size_t n_fft, Hops hops) {
  const std::size_t hop = hops.analysis;
  const std::size_t synth_hop = hops.synthesis;
  const std::size_t length = x.size();
  std::size_t frames = 0;
  for (std::size_t s = 0; s + n_fft < length; s += hop) ++frames;
  const std::vector<double> w = hann(n_fft);
  RealFft fft(n_fft);
  const std::size_t bins = fft.bins();
  const std::vector<double> omega = linspace(0.0, PI * static_cast<double>(hop), bins);

  const std::size_t out_len = frames * synth_hop + n_fft;
  std::vector<double> output(out_len, 0.0), window_sum(out_len, 0.0), frame(n_fft), phase(bins);
  std::vector<std::complex<double>> previous(bins), current(bins), out_spec(bins);
  bool after_edge = false;
  for (std::size_t i = 0; i < frames; ++i) {
    fft.forward(x.data() + i * hop, w.data(), current.data());
    const std::size_t start = i * hop;
    const bool edge = start < sound_begin || start + n_fft > sound_end || holds_an_edge(x, start, n_fft);
    const bool own_phases = i == 0 || edge || after_edge;
    after_edge = edge;
    for (std::size_t k = 0; k < bins; ++k) {
      if (own_phases) {
        phase[k] = std::arg(current[k]);
        out_spec[k] = current[k];
        continue;
      }
      double d = std::arg(current[k]) - std::arg(previous[k]) - omega[k];
      d = floor_mod(d + PI, 2.0 * PI) - PI;
      phase[k] += static_cast<double>(synth_hop) * ((omega[k] + d) / static_cast<double>(hop));
      out_spec[k] = std::polar(std::abs(current[k]), phase[k]);
    }
    fft.inverse(out_spec.data(), frame.data());
    const std::size_t at = i * synth_hop;
    for (std::size_t j = 0; j < n_fft; ++j) {
      output[at + j] += frame[j] * w[j];
      window_sum[at + j] += w[j] * w[j];
    }
    std::swap(previous, current);
  }
  // Where fewer frames than the full overlap cover a sample (the first and
  // last frames) their sum is not raised to full level: such a sample is
  // divided by what a fully covered one gets, so the edges fade in and out
  // instead of lifting what a lone frame's thin window end holds.
  const double full = synth_hop > 0 ? full_window_sum(w, synth_hop, true) : 0.0;
  for (std::size_t j = 0; j < out_len; ++j)
    if (window_sum[j] > 1e-05) output[j] /= std::max(window_sum[j], full);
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
  const Hops hops = stretch_hops(factor, n_fft, hop_len);

  // A frame of silence on both sides gives the first and last input samples
  // the same overlap as any other; the padding is cut off again afterwards.
  std::vector<double> padded(length + 2 * n_fft, 0.0);
  std::copy(channel_data.begin(), channel_data.end(), padded.begin() + static_cast<std::ptrdiff_t>(n_fft));
  std::vector<double> stretched = vocoder(padded, n_fft, n_fft + length, n_fft, hops);
  if (hops.synthesis == 0) {
    stretched.resize(n_fft);
    return stretched;
  }
  // A frame keeps its length while the hops between frames change, so what
  // lay at an analysis frame's centre lies at its synthesis frame's centre:
  // the input's first sample (a frame's length into the padding) lies half
  // a frame plus half a stretched frame into the output. (Cutting where the
  // frames start instead shifts the cut by half a frame's growth, into the
  // padding's silence at one end and past the sound at the other.)
  const double ratio = static_cast<double>(hops.synthesis) / static_cast<double>(hops.analysis);
  const auto offset = static_cast<std::size_t>(round_half_even(static_cast<double>(n_fft) * (1.0 + ratio) / 2.0));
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
      // The correction moves the shifted frame's energy between bands to
      // where the input's lies; it adds none: a frame it would leave louder
      // than both the input's and the shifted one is brought back to the
      // louder of them.
      double energy_o = 0.0, energy_r = 0.0, energy = 0.0;
      for (std::size_t k = 0; k < bins; ++k) {
        energy_o += mag_o[k] * mag_o[k];
        energy_r += mag_r[k] * mag_r[k];
        r[k] *= env_o[k] / env_r[k];
        energy += std::norm(r[k]);
      }
      const double most = std::max(energy_o, energy_r);
      if (energy > most && energy > 0.0) {
        const double scale = std::sqrt(most / energy);
        for (std::size_t k = 0; k < bins; ++k) r[k] *= scale;
      }
      fft.inverse(r.data(), frame.data());
      // The analysis frames are not windowed, so each frame is a full-level
      // estimate: weigh them by the window and divide by its sum.
      for (std::size_t j = 0; j < FORMANT_FFT; ++j) {
        reconstructed[start + j] += frame[j] * w[j];
        window_sum[start + j] += w[j];
      }
    }
    // Where fewer frames than the full overlap cover a sample (the first and
    // last frames' outer parts) the shifted audio as it was fills the weight
    // they lack, so the correction fades in and out there instead of a lone
    // frame's ends (where its inverse wraps around) standing alone.
    const double full = full_window_sum(w, FORMANT_HOP, false);
    for (std::size_t j = 0; j < orig_len; ++j) {
      if (window_sum[j] >= full) shifted[j] = reconstructed[j] / window_sum[j];
      else shifted[j] = (reconstructed[j] + (full - window_sum[j]) * shifted[j]) / full;
    }
  }
  return result;
}

template AudioBuffer<double> advanced_synthesis_pitch_shift(const AudioBuffer<float>&, double, double, bool);
template AudioBuffer<double> advanced_synthesis_pitch_shift(const AudioBuffer<double>&, double, double, bool);

}  // namespace qm::sampling
