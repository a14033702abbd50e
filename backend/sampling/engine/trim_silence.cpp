/*
 * Reduces a take to one peak value per frame and chooses its cut points from that envelope, so a
 * sound in a single channel counts for the whole frame. The full trim finds the first loud frame,
 * can walk it back through attack_onset, steps back a little further, can snap to a quiet
 * crossing, and only then sets the tail. Each stage works on the start index left by the one
 * before, so their order matters. A take with no frame above the head threshold comes back whole.
 * Nothing is shared between calls.
 */
#include "sampling/engine/trim_silence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/numeric.hpp"

namespace qm::sampling {

namespace {

using Index = std::int64_t;

// The cast drops the fraction: 5 ms at 44100 Hz is 220.5 and gives 220 frames.
Index frames_of(double seconds, double sample_rate) { return static_cast<Index>(seconds * sample_rate); }

// Largest absolute sample per frame, in the sample type.
template <typename T>
std::vector<T> max_amp_of(const AudioBuffer<T>& audio) {
  std::vector<T> out(audio.frames(), T(0));
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const std::span<const T> ch = audio.channel(c);
    for (std::size_t f = 0; f < ch.size(); ++f) {
      const T a = std::fabs(ch[f]);
      // NaN wins, as a maximum over the channels would keep it.
      if (c == 0 || a > out[f] || std::isnan(a)) out[f] = std::isnan(out[f]) ? out[f] : a;
    }
  }
  return out;
}

// A NaN frame never compares greater, so it counts as quiet here and in last_above. An empty
// result means that no frame passed.
template <typename T>
std::optional<Index> first_above(const std::vector<T>& amp, T level) {
  for (std::size_t i = 0; i < amp.size(); ++i)
    if (amp[i] > level) return static_cast<Index>(i);
  return std::nullopt;
}

template <typename T>
std::optional<Index> last_above(const std::vector<T>& amp, T level) {
  // Testing before the decrement lets the unsigned index reach frame 0 and skips the loop for an
  // empty take.
  for (std::size_t i = amp.size(); i-- > 0;)
    if (amp[i] > level) return static_cast<Index>(i);
  return std::nullopt;
}

// Copies frames [begin, end). Both ends are clamped to the take and the end is never below the
// begin, so a reversed range gives an empty buffer instead of a wrapped unsigned length.
template <typename T>
AudioBuffer<T> frames_range(const AudioBuffer<T>& audio, Index begin, Index end) {
  const std::size_t b = static_cast<std::size_t>(std::clamp<Index>(begin, 0, static_cast<Index>(audio.frames())));
  const std::size_t e =
      std::max(b, static_cast<std::size_t>(std::clamp<Index>(end, 0, static_cast<Index>(audio.frames()))));
  AudioBuffer<T> out(audio.channels(), e - b);
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const std::span<const T> src = audio.channel(c);
    std::copy(src.begin() + static_cast<std::ptrdiff_t>(b), src.begin() + static_cast<std::ptrdiff_t>(e),
              out.channel(c).begin());
  }
  return out;
}

// NaN-propagating maximum of a run, as an array maximum gives it.
template <typename T>
double max_of(const std::vector<T>& v, std::size_t begin, std::size_t end) {
  // An empty run gives minus infinity. Like NaN, that is not finite, and as a peak it makes
  // trailing_threshold_amp fall back to the absolute level.
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = begin; i < end; ++i) {
    const double x = static_cast<double>(v[i]);
    if (std::isnan(x)) return x;
    if (x > best) best = x;
  }
  return best;
}

}  // namespace

template <typename T>
AudioBuffer<T> trim_start_silence(const AudioBuffer<T>& audio_data, double threshold_db, double /*sample_rate*/) {
  const T threshold = static_cast<T>(std::pow(10.0, threshold_db / 20.0));
  const std::optional<Index> first = first_above(max_amp_of(audio_data), threshold);
  if (!first) return audio_data;
  // The margin is a fixed number of frames, so the sample rate plays no part: a first loud frame
  // of 1000 cuts at 900, and one of 40 cuts nothing.
  return frames_range(audio_data, std::max<Index>(0, *first - TRIM_MARGIN_FRAMES),
                      static_cast<Index>(audio_data.frames()));
}

template <typename T>
AudioBuffer<T> trim_end_silence(const AudioBuffer<T>& audio_data, double threshold_db, double /*sample_rate*/) {
  const T threshold = static_cast<T>(std::pow(10.0, threshold_db / 20.0));
  const std::optional<Index> last = last_above(max_amp_of(audio_data), threshold);
  if (!last) return audio_data;
  return frames_range(audio_data, 0,
                      std::min<Index>(static_cast<Index>(audio_data.frames()), *last + TRIM_MARGIN_FRAMES));
}

// For -70 dB the absolute level is about 3.16e-4. A peak of 0.1 lowers it to 3.16e-5, and an edge
// level of 1e-4 raises that to 2e-4, still under the absolute cap.
double trailing_threshold_amp(double threshold_db, double peak, double edge_level) {
  const double absolute = std::pow(10.0, threshold_db / 20.0);
  if (!std::isfinite(peak) || peak <= 0.0) return absolute;
  const double relative = std::max(TRIM_FLOOR_AMP, absolute * std::min(1.0, peak));
  return std::min(absolute, std::max(relative, 2.0 * edge_level));
}

std::int64_t attack_onset(std::span<const double> max_amp, std::int64_t first_loud, double sample_rate) {
  const Index n = static_cast<Index>(max_amp.size());
  if (n == 0 || first_loud <= 0) return 0;
  first_loud = std::min(first_loud, n - 1);
  const Index step = std::max<Index>(1, frames_of(0.02, sample_rate));
  const Index window = 2 * step;
  // Running sum of squares: power[i + 1] covers frames 0 to i, so level() gets the RMS of a window
  // from one subtraction instead of a loop.
  std::vector<double> power(static_cast<std::size_t>(n) + 1, 0.0);
  double peak = -std::numeric_limits<double>::infinity();
  for (Index i = 0; i < n; ++i) {
    const double a = max_amp[static_cast<std::size_t>(i)];
    power[static_cast<std::size_t>(i) + 1] = power[static_cast<std::size_t>(i)] + a * a;
    if (std::isnan(a) || a > peak) peak = std::isnan(peak) ? peak : a;
  }
  // The factor is 90 dB below the peak. A peak of 0.1 gives 3.16e-6, while a full-scale take is
  // held at the -96 dBFS cap.
  const double silence = std::min(TRIM_FLOOR_AMP, peak * 3.1622776601683795e-05);

  // A window spans two steps back from its frame, so neighbouring windows overlap by half and the
  // level changes gradually along the walk.
  auto start_of = [&](Index a) { return std::max<Index>(0, a - window); };
  auto level = [&](Index a) {
    const Index s = start_of(a);
    return std::sqrt((power[static_cast<std::size_t>(a) + 1] - power[static_cast<std::size_t>(s)]) /
                     static_cast<double>(std::max<Index>(1, a + 1 - s)));
  };
  auto loudest = [&](Index a) {
    double best = -std::numeric_limits<double>::infinity();
    for (Index i = start_of(a); i <= a; ++i) {
      const double x = max_amp[static_cast<std::size_t>(i)];
      if (std::isnan(x)) return x;
      best = std::max(best, x);
    }
    return best;
  };
  auto first_above_in = [&](Index lo, Index hi, double amount) {
    for (Index i = lo; i <= hi; ++i)
      if (max_amp[static_cast<std::size_t>(i)] > amount) return i;
    return hi;
  };

  // `later` trails `at` by one step, so the search after a stop also covers the step before it.
  Index at = first_loud, later = first_loud;
  double current = level(at);
  while (at > 0) {
    const Index earlier = std::max<Index>(0, at - step);
    // Digital silence lies before this step, so the attack starts at the first frame above it.
    if (loudest(earlier) < silence) return first_above_in(earlier, at, silence);
    const double before = level(earlier);
    // The level fell by 5% or less, so the walk has reached steady noise. The attack is then the
    // first frame over twice that noise's peak, or `later` if none is. A NaN in the window fails
    // both tests and the walk goes on.
    if (before >= 0.95 * current) return first_above_in(earlier, later, 2.0 * loudest(earlier));
    later = at;
    at = earlier;
    current = before;
  }
  return 0;
}

template <typename T>
TrimmedSpan<T> trim_audio_silence_span(const AudioBuffer<T>& audio_data, double threshold_db, double sample_rate,
                                       bool use_zero, bool keep_attack, bool relative_tail) {
  const std::vector<T> max_amp = max_amp_of(audio_data);
  const Index frames = static_cast<Index>(audio_data.frames());
  const double threshold_amp = std::pow(10.0, threshold_db / 20.0);
  // The tail level is never above the head level: -60 dB gives -70 dB, and -80 dB stays -80 dB.
  const double trailing_threshold_db = std::min(threshold_db, -70.0);
  double trailing_amp = std::pow(10.0, trailing_threshold_db / 20.0);
  if (relative_tail && frames > 0) {
    // The last 10 ms show what still sounds at the buffer's end, such as steady noise, which the
    // tail threshold must exceed to find an earlier end.
    const Index edge = std::max<Index>(1, frames_of(0.01, sample_rate));
    const std::size_t edge_begin = static_cast<std::size_t>(std::max<Index>(0, frames - edge));
    trailing_amp = trailing_threshold_amp(trailing_threshold_db, max_of(max_amp, 0, max_amp.size()),
                                          max_of(max_amp, edge_begin, max_amp.size()));
  }

  // The cast matters for float takes: a float sample of 0.001 is slightly more than the double
  // 0.001 and would otherwise pass a -60 dB threshold it only equals.
  const std::optional<Index> first = first_above(max_amp, static_cast<T>(threshold_amp));
  if (!first) return {audio_data, 0};
  Index first_active = *first;
  if (keep_attack) {
    const std::vector<double> wide(max_amp.begin(), max_amp.end());
    first_active = attack_onset(wide, first_active, sample_rate);
  }

  // At 44100 Hz an onset at frame 400 is inside the first 10 ms and keeps the whole head, while
  // one at 1000 starts at 780.
  Index start_idx = first_active < frames_of(0.01, sample_rate)
                        ? 0
                        : std::max<Index>(0, first_active - frames_of(0.005, sample_rate));

  std::optional<std::vector<double>> fade;
  if (use_zero && start_idx > 0) {
    const Index search_lo = std::max<Index>(0, start_idx - frames_of(0.005, sample_rate));
    const Index search_hi = std::min<Index>(frames - 1, start_idx + frames_of(0.002, sample_rate));
    // Loudness and channel mix over the search window only (plus the frame before).
    const std::size_t channels = audio_data.channels();
    // Absolute values are summed because opposite channels cancel in the mix: 0.5 and -0.5 average
    // to zero, yet cutting there would click.
    auto abs_amp = [&](Index i) {
      T sum = T(0);
      for (std::size_t c = 0; c < channels; ++c) sum += std::fabs(audio_data.channel(c)[static_cast<std::size_t>(i)]);
      return sum;
    };
    auto mono_sum = [&](Index i) {
      T sum = T(0);
      for (std::size_t c = 0; c < channels; ++c) sum += audio_data.channel(c)[static_cast<std::size_t>(i)];
      return sum / static_cast<T>(channels);
    };
    std::vector<Index> before, after;
    // Starts one past search_lo because each test reads the frame before.
    for (Index i = search_lo + 1; i <= search_hi; ++i) {
      const T p = mono_sum(i - 1), c = mono_sum(i);
      if ((p >= 0 && c < 0) || (p <= 0 && c > 0) || c == 0) (i <= start_idx ? before : after).push_back(i);
    }
    // The first of equally quiet frames wins. With no candidates, or only NaN ones, it returns -1
    // and the start stays where it was.
    auto quietest = [&](const std::vector<Index>& candidates) {
      Index best = -1;
      double best_amp = std::numeric_limits<double>::infinity();
      for (Index i : candidates) {
        const double a = static_cast<double>(abs_amp(i));
        if (a < best_amp) {
          best_amp = a;
          best = i;
        }
      }
      return best;
    };
    Index best_idx = -1;
    // Earlier crossings are preferred even when a later one is quieter, since moving the start
    // forward cuts into the kept lead-in.
    if (!before.empty()) best_idx = quietest(before);
    else if (!after.empty()) best_idx = quietest(after);
    if (best_idx < 0) {
      std::vector<Index> window;
      for (Index i = search_lo; i <= search_hi; ++i) window.push_back(i);
      best_idx = quietest(window);
    }
    if (best_idx >= 0) start_idx = best_idx;
    // Even the chosen frame can be well above zero, so a short ramp hides the step.
    if (static_cast<double>(abs_amp(start_idx)) > 0.0001) {
      const Index fade_len = std::min<Index>(frames - start_idx, frames_of(0.002, sample_rate));
      if (fade_len > 0) fade = linspace(0.0, 1.0, static_cast<std::size_t>(fade_len));
    }
  }

  const std::optional<Index> last = last_above(max_amp, static_cast<T>(trailing_amp));
  // Any frame that passed the head test passes this lower level too, so `last` is at or after it.
  const Index end_idx = last ? std::min<Index>(frames, *last + frames_of(0.5, sample_rate)) : frames;
  // start_idx is final here, so the head offset includes the attack walk and the snap. An end not
  // past the start keeps the rest of the take.
  TrimmedSpan<T> out{frames_range(audio_data, start_idx, end_idx <= start_idx ? frames : end_idx), start_idx};
  if (fade) {
    for (std::size_t c = 0; c < out.audio.channels(); ++c) {
      std::span<T> ch = out.audio.channel(c);
      for (std::size_t i = 0; i < fade->size() && i < ch.size(); ++i)
        ch[i] = static_cast<T>(static_cast<double>(ch[i]) * (*fade)[i]);
    }
  }
  return out;
}

// The template bodies live in this file, so other files can link only against the sample types
// listed here.
template AudioBuffer<float> trim_start_silence(const AudioBuffer<float>&, double, double);
template AudioBuffer<double> trim_start_silence(const AudioBuffer<double>&, double, double);
template AudioBuffer<float> trim_end_silence(const AudioBuffer<float>&, double, double);
template AudioBuffer<double> trim_end_silence(const AudioBuffer<double>&, double, double);
template TrimmedSpan<float> trim_audio_silence_span(const AudioBuffer<float>&, double, double, bool, bool, bool);
template TrimmedSpan<double> trim_audio_silence_span(const AudioBuffer<double>&, double, double, bool, bool, bool);

}  // namespace qm::sampling
