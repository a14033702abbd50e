/*
 * Finds the repeat length of audio by autocorrelation, once on the waveform for pitch and once on
 * an RMS envelope for slow level swings. Both estimators clamp the range, reduce it to a coarse
 * signal, remove the mean and take the strongest lag within limits set by frequency. Material that
 * is too short, too flat or too weakly periodic gives nullopt. Lags are counted in coarse samples
 * or in envelope hops and scaled back to full-resolution frames on return.
 */
#include "analysis/loop_period.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "analysis/loop_fft.hpp"
#include "analysis/loop_sustain.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

namespace {
struct Range {
  FramesChannels fc;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Clamps start to 0 and end to the frame count, but end can still lie below start for a reversed
// range or one past the audio; rows_of turns that into an empty block.
Range prepare(const ArrayView& audio, double start, double end) {
  Range r;
  r.fc = to_frames_channels(audio).fc;
  r.start = std::max<std::int64_t>(0, trunc_int(start));
  r.end = std::min(static_cast<std::int64_t>(r.fc.frames()), trunc_int(end));
  return r;
}

FramesChannels rows_of(const FramesChannels& fc, std::int64_t begin, std::int64_t end) {
  if (end <= begin) return fc.rows(0, 0);
  return fc.rows(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  bool first = true;
  for (double x : v) {
    const double a = std::fabs(x);
    // NaN is returned at once, because `a > m` is false for NaN and would drop it.
    if (std::isnan(a)) return a;
    if (first || a > m) m = a;
    first = false;
  }
  return m;
}

// Divides by the size, so both callers rule out an empty vector first.
double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}
}  // namespace

std::optional<std::int64_t> estimate_period(const ArrayView& audio, double sample_rate, double start, double end) {
  const Range r = prepare(audio, start, end);
  const std::int64_t seg_end = std::min(r.end, r.start + trunc_int(0.75 * sample_rate));
  const CoarseSignal coarse = coarse_audio(rows_of(r.fc, r.start, seg_end), sample_rate);
  std::vector<double> x = mono(coarse.audio).to_double();
  if (r.end - r.start < trunc_int(0.08 * sample_rate)) return std::nullopt;
  if (x.empty()) return std::nullopt;
  const double mean = mean_of(x);
  // A constant offset left in would correlate strongly at every lag and hide the real period.
  for (double& v : x) v -= mean;
  if (max_abs(x) < 1e-06) return std::nullopt;
  const std::vector<double> corr = linear_autocorrelation(x);
  // The lags cover pitches from 1200 Hz down to 35 Hz. At a coarse rate of 12000 they run from 10
  // up to, but not including, 342.
  const std::int64_t min_lag = std::max<std::int64_t>(2, trunc_int(coarse.rate / 1200.0));
  const std::int64_t max_lag = std::min(static_cast<std::int64_t>(corr.size()) - 2, trunc_int(coarse.rate / 35.0));
  if (max_lag <= min_lag) return std::nullopt;
  const std::int64_t lag = min_lag +
                           static_cast<std::int64_t>(argmax(std::span<const double>(corr).subspan(
                               static_cast<std::size_t>(min_lag), static_cast<std::size_t>(max_lag - min_lag))));
  // The best lag must keep at least 18% of the zero-lag value. With a factor of 4, a lag of 120
  // coarse samples returns 480 frames.
  if (corr[static_cast<std::size_t>(lag)] >= corr[0] * 0.18) return lag * coarse.factor;
  return std::nullopt;
}

std::optional<std::int64_t> estimate_period(const FramesChannels& fc, double sample_rate, double start, double end) {
  return estimate_period(ArrayView::of(fc), sample_rate, start, end);
}

std::optional<std::int64_t> estimate_modulation_period(const ArrayView& audio, double sample_rate, double start,
                                                       double end) {
  const Range r = prepare(audio, start, end);
  const CoarseSignal coarse = coarse_audio(rows_of(r.fc, r.start, r.end), sample_rate);
  const std::vector<double> sig = channel_magnitude(coarse.audio);
  if (r.end - r.start < trunc_int(0.6 * sample_rate)) return std::nullopt;
  // At a coarse rate of 12000 the hop is 60 and the frame 240, so neighbouring windows share three
  // quarters of their samples. 7200 samples give 1 + 6960 / 60 = 117 values; a signal shorter than
  // one frame gives a count below 1, which the test for 40 rejects.
  const std::int64_t hop = std::max<std::int64_t>(16, trunc_int(0.005 * coarse.rate));
  const std::int64_t frame = 4 * hop;
  const std::int64_t n_frames = 1 + floor_div(static_cast<std::int64_t>(sig.size()) - frame, hop);
  if (n_frames < 40) return std::nullopt;
  std::vector<double> env(static_cast<std::size_t>(n_frames));
  for (std::int64_t i = 0; i < n_frames; ++i) {
    double sum = 0.0;
    for (std::int64_t j = 0; j < frame; ++j) {
      const double v = sig[static_cast<std::size_t>(i * hop + j)];
      sum += v * v;
    }
    env[static_cast<std::size_t>(i)] = std::sqrt(sum / static_cast<double>(frame));
  }
  const double env_mean = mean_of(env);
  for (double& v : env) v -= env_mean;
  // The largest deviation must reach 6% of the mean level, or the envelope counts as steady.
  if (max_abs(env) < keep_max(1e-07, 0.06 * std::fabs(env_mean))) return std::nullopt;
  const std::vector<double> ac = linear_autocorrelation(env);
  const double per_hop = static_cast<double>(hop);
  // Lags are now in hops: with a rate of 12000 and a hop of 60 they run from 16 to just below 66.
  const std::int64_t min_lag = std::max<std::int64_t>(2, trunc_int(coarse.rate / (12.0 * per_hop)));
  const std::int64_t max_lag = std::min(n_frames - 2, trunc_int(coarse.rate / (3.0 * per_hop)));
  if (max_lag <= min_lag + 2) return std::nullopt;
  const std::int64_t lag = min_lag +
                           static_cast<std::int64_t>(argmax(std::span<const double>(ac).subspan(
                               static_cast<std::size_t>(min_lag), static_cast<std::size_t>(max_lag - min_lag))));
  const auto L = static_cast<std::size_t>(lag);
  if (ac[L] < 0.3 * ac[0]) return std::nullopt;
  // The maximum of a limited range may sit at its edge on a slope, so only a local peak counts.
  // Both neighbours exist, as lag is at least 2 and below max_lag, which is at most n_frames - 2.
  if (ac[L] >= ac[L - 1] && ac[L] >= ac[L + 1]) return lag * hop * coarse.factor;
  return std::nullopt;
}

std::optional<std::int64_t> estimate_modulation_period(const FramesChannels& fc, double sample_rate, double start,
                                                       double end) {
  return estimate_modulation_period(ArrayView::of(fc), sample_rate, start, end);
}

}  // namespace qm::analysis
