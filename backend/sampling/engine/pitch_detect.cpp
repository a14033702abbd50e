#include "sampling/engine/pitch_detect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/loop_fft.hpp"
#include "common/numeric.hpp"

namespace qm::sampling {

namespace {

// The share of the strongest period's correlation a shorter period must
// reach to be named as the possible true pitch.
constexpr double HIGHER_PERIOD_SHARE = 0.9;

// The channel mean as the analysis signal (a single row is used as it is when
// `average_single` is false).
template <typename T>
std::vector<double> channel_mean(const AudioBuffer<T>& audio, bool average_single) {
  const std::size_t channels = audio.channels();
  std::vector<double> out(audio.frames(), 0.0);
  if (channels == 0) return out;
  if (channels == 1 && !average_single) {
    const std::span<const T> ch = audio.channel(0);
    std::copy(ch.begin(), ch.end(), out.begin());
    return out;
  }
  std::vector<T> sum(audio.frames(), T(0));
  for (std::size_t c = 0; c < channels; ++c) {
    const std::span<const T> ch = audio.channel(c);
    for (std::size_t f = 0; f < ch.size(); ++f) sum[f] += ch[f];
  }
  for (std::size_t f = 0; f < sum.size(); ++f) out[f] = static_cast<double>(sum[f] / static_cast<T>(channels));
  return out;
}

std::int64_t nearest_crossing(const std::vector<double>& sig, std::int64_t index) {
  const std::int64_t n = static_cast<std::int64_t>(sig.size());
  // The index is the caller's: the window's bounds saturate instead of
  // wrapping, so an index far outside the signal finds an empty window.
  const std::int64_t start = std::max<std::int64_t>(0, saturating_add(index, -ZERO_CROSSING_SEARCH_RANGE));
  const std::int64_t end = std::min<std::int64_t>(n - 1, saturating_add(index, ZERO_CROSSING_SEARCH_RANGE));
  std::int64_t best = -1;
  std::int64_t best_distance = 0;
  double best_amp = 0.0;
  for (std::int64_t i = start; i < end; ++i) {
    const double a = sig[static_cast<std::size_t>(i)], b = sig[static_cast<std::size_t>(i) + 1];
    if (!((a <= 0 && b >= 0) || (a >= 0 && b <= 0))) continue;
    const std::int64_t candidate = std::fabs(a) < std::fabs(b) ? i : i + 1;
    const std::int64_t distance = candidate > index ? candidate - index : index - candidate;
    const double amp = std::fabs(sig[static_cast<std::size_t>(candidate)]);
    if (best < 0 || distance < best_distance || (distance == best_distance && amp < best_amp)) {
      best = candidate;
      best_distance = distance;
      best_amp = amp;
    }
  }
  if (best >= 0) return best;
  std::int64_t best_idx = index;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::int64_t i = start; i <= end; ++i) {
    const double amp = std::fabs(sig[static_cast<std::size_t>(i)]);
    if (amp < smallest) {
      smallest = amp;
      best_idx = i;
    }
  }
  return best_idx;
}

}  // namespace

template <typename T>
std::optional<double> detect_pitch(const AudioBuffer<T>& audio_data, std::int64_t sample_rate) {
  const std::optional<PitchReading> reading = read_pitch(audio_data, sample_rate);
  if (!reading) return std::nullopt;
  return reading->midi;
}

template <typename T>
std::optional<PitchReading> read_pitch(const AudioBuffer<T>& audio_data, std::int64_t sample_rate) {
  const std::vector<double> sig = channel_mean(audio_data, false);
  const std::int64_t total = static_cast<std::int64_t>(sig.size());
  const std::int64_t start_idx = total / 4;
  const std::int64_t end_idx = std::min<std::int64_t>(total, start_idx + std::max<std::int64_t>(sample_rate, 0));
  if (end_idx - start_idx < static_cast<std::int64_t>(PITCH_MIN_WINDOW)) return std::nullopt;

  std::vector<double> signal(sig.begin() + start_idx, sig.begin() + end_idx);
  double mean = 0.0;
  for (double v : signal) mean += v;
  mean /= static_cast<double>(signal.size());
  for (double& v : signal) v -= mean;
  const std::int64_t n = static_cast<std::int64_t>(signal.size());

  const double rate = static_cast<double>(sample_rate);
  // Lag 0 has no earlier neighbour and no frequency: start at 1 at low rates.
  const std::int64_t min_lag = std::max<std::int64_t>(1, static_cast<std::int64_t>(rate / PITCH_HIGHEST_HZ));
  const std::int64_t max_lag = static_cast<std::int64_t>(rate / PITCH_LOWEST_HZ);
  if (min_lag >= std::min(max_lag, n)) return std::nullopt;

  const std::vector<double> corr = analysis::linear_autocorrelation(signal);
  std::int64_t best_lag = -1;
  double max_val = 0.0;
  const double floor = 0.1 * corr[0];
  const std::int64_t stop = std::min(max_lag, n - 1);
  for (std::int64_t i = min_lag; i < stop; ++i) {
    const double c = corr[static_cast<std::size_t>(i)];
    if (c > corr[static_cast<std::size_t>(i) - 1] && c > corr[static_cast<std::size_t>(i) + 1] && c > floor &&
        c > max_val) {
      best_lag = i;
      max_val = c;
    }
  }
  if (best_lag < 0) return std::nullopt;
  const double freq = rate / static_cast<double>(best_lag);
  PitchReading reading;
  reading.midi = round_to(69.0 + 12.0 * std::log2(freq / 440.0), 2);
  reading.clarity = corr[0] > 0.0 ? max_val / corr[0] : 0.0;
  // The strongest period one lag from either end of the search, or a period
  // shorter than the search allows that repeats as strongly (a tone above
  // it, found again at a multiple of its period): the true pitch may lie
  // beyond the range.
  bool shorter_period = false;
  for (std::int64_t i = 2; i < min_lag && i + 1 < n; ++i) {
    const double c = corr[static_cast<std::size_t>(i)];
    if (c > corr[static_cast<std::size_t>(i) - 1] && c > corr[static_cast<std::size_t>(i) + 1] && c >= 0.9 * max_val)
      shorter_period = true;
  }
  reading.at_range_edge = best_lag <= min_lag + 1 || best_lag >= stop - 2 || shorter_period;
  // A sound whose partials line up again only after several periods (an
  // inharmonic bell, a stack of octaves with a drifting top) can win on a
  // multiple of its period: a peak near best_lag / k almost as strong says
  // the pitch may be k times higher. The shortest such period is named.
  for (std::int64_t k = 8; k >= 2; --k) {
    const std::int64_t centre = static_cast<std::int64_t>(std::lround(static_cast<double>(best_lag) / k));
    const std::int64_t lo = std::max(min_lag, centre - 2), hi = std::min(stop - 1, centre + 2);
    for (std::int64_t i = lo; i <= hi; ++i) {
      const double c = corr[static_cast<std::size_t>(i)];
      if (c > corr[static_cast<std::size_t>(i) - 1] && c >= corr[static_cast<std::size_t>(i) + 1] &&
          c >= HIGHER_PERIOD_SHARE * max_val) {
        reading.higher_midi = round_to(69.0 + 12.0 * std::log2(rate / static_cast<double>(i) / 440.0), 2);
        break;
      }
    }
    if (reading.higher_midi) break;
  }
  return reading;
}

template <typename T>
std::int64_t find_nearest_zero_crossing_global(const AudioBuffer<T>& audio_data, std::int64_t index) {
  return nearest_crossing(channel_mean(audio_data, true), index);
}

template <typename T>
std::int64_t find_nearest_zero_crossing_global(std::span<const T> audio_data, std::int64_t index) {
  return nearest_crossing(std::vector<double>(audio_data.begin(), audio_data.end()), index);
}

FrameSpan pitch_detection_span(std::int64_t total_frames, std::int64_t sample_rate) {
  const std::int64_t second = std::max<std::int64_t>(sample_rate, 0);
  // A part of 4 s starting a second before the window puts the window a
  // quarter of the way into the part, where detect_pitch looks.
  if (second == 0 || total_frames / 4 < second) return {0, std::max<std::int64_t>(total_frames, 0)};
  return {total_frames / 4 - second, 4 * second};
}

template std::optional<double> detect_pitch(const AudioBuffer<float>&, std::int64_t);
template std::optional<double> detect_pitch(const AudioBuffer<double>&, std::int64_t);
template std::optional<PitchReading> read_pitch(const AudioBuffer<float>&, std::int64_t);
template std::optional<PitchReading> read_pitch(const AudioBuffer<double>&, std::int64_t);
template std::int64_t find_nearest_zero_crossing_global(const AudioBuffer<float>&, std::int64_t);
template std::int64_t find_nearest_zero_crossing_global(const AudioBuffer<double>&, std::int64_t);
template std::int64_t find_nearest_zero_crossing_global(std::span<const float>, std::int64_t);
template std::int64_t find_nearest_zero_crossing_global(std::span<const double>, std::int64_t);

}  // namespace qm::sampling
