/*
 * Turns a decoded recording into note slices and shapes their edges. split_find_slices drives the
 * work: split_signals derives two mono signals, split_envelope smooths the peak one into a level,
 * split_detect reads note events from that level, and split_zero_cross moves the cut points on the
 * averaged one. Positions are frame indexes with an exclusive end, and slices come out in order
 * without overlap. split_apply_fades stands apart and works on audio already cut out.
 */
#include "api/processing/split_wave.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/numeric.hpp"

namespace qm::api {

namespace {

constexpr std::int64_t ZERO_CROSS_RADIUS = 512;

// int() of a frame count from request values: NaN counts as 0 and huge
// values are held where they cannot overflow.
std::int64_t trunc_frames(double x) {
  if (std::isnan(x)) return 0;
  // The bound sits well under the int64 limit of about 9.2e18, so adding a tail to a frame index
  // still fits.
  return static_cast<std::int64_t>(std::clamp(x, -4.0e18, 4.0e18));
}

// At least one frame: with a minimum of 0, split_detect would open a slice on its first frame
// whatever the level. 5 ms at 44100 Hz is 220.5, so 220 frames.
std::int64_t frames_of(double sample_rate, double ms) {
  return std::max<std::int64_t>(1, trunc_frames(sample_rate * ms / 1000.0));
}

}  // namespace

// The first pass finds each channel's mean, the second subtracts it while folding the channels
// together. mono takes the largest channel, so a note in opposite phase on two channels keeps its
// level where an average would cancel it.
SplitSignals split_signals(const AudioBuffer<double>& recording) {
  const std::size_t n = recording.frames(), channels = recording.channels();
  std::vector<double> means(channels, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    CompensatedSum s;
    for (double v : recording.channel(c)) s.add(v);
    means[c] = s.value() / static_cast<double>(n);
  }
  SplitSignals out;
  out.zero_mono.assign(n, 0.0);
  out.mono.assign(n, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto ch = recording.channel(c);
    for (std::size_t i = 0; i < n; ++i) {
      const double centred = ch[i] - means[c];
      out.zero_mono[i] += centred;
      out.mono[i] = c == 0 ? std::fabs(centred) : nan_max(out.mono[i], std::fabs(centred));
    }
  }
  CompensatedSum total;
  for (double& v : out.zero_mono) {
    v /= static_cast<double>(channels);
    total.add(v);
  }
  const double mean = n ? total.value() / static_cast<double>(n) : 0.0;
  for (double& v : out.zero_mono) v -= mean;
  return out;
}

// win is a divisor and must be at least 1. With 5 frames and win 3 the offset is 1: t = 0 sums
// frames 0..1, t = 1 frames 0..2, t = 2 frames 1..3, and t = 3 starts afresh with 2..4. The
// divisor stays win at the edges, so a steady level reads lower there.
std::vector<double> split_envelope(std::span<const double> mono, std::int64_t win) {
  const auto n = static_cast<std::int64_t>(mono.size());
  const std::int64_t count = std::max(n, win);
  const std::int64_t offset = (std::min(n, win) - 1) / 2;
  auto sq = [&](std::int64_t m) {
    return m >= 0 && m < n ? mono[static_cast<std::size_t>(m)] * mono[static_cast<std::size_t>(m)] : 0.0;
  };
  // Full-convolution index j sums the squares of frames j - win + 1 .. j.
  auto direct = [&](std::int64_t j) {
    CompensatedSum s;
    for (std::int64_t m = std::max<std::int64_t>(0, j - win + 1); m <= std::min(j, n - 1); ++m) s.add(sq(m));
    return s;
  };
  std::vector<double> env(static_cast<std::size_t>(std::max<std::int64_t>(0, count)));
  CompensatedSum window;
  for (std::int64_t t = 0; t < count; ++t) {
    const std::int64_t j = t + offset;
    if (t % win == 0) {
      window = direct(j);
    } else {
      window.add(sq(j));
      window.add(-sq(j - win));
    }
    // Rounding in the sliding sum can leave it slightly below zero, and sqrt of that would be NaN.
    env[static_cast<std::size_t>(t)] = std::sqrt(std::max(0.0, window.value()) / static_cast<double>(win));
  }
  return env;
}

std::vector<double> split_envelope_direct(std::span<const double> mono, std::int64_t win) {
  const auto n = static_cast<std::int64_t>(mono.size());
  const std::int64_t count = std::max(n, win);
  const std::int64_t offset = (std::min(n, win) - 1) / 2;
  std::vector<double> env(static_cast<std::size_t>(count));
  for (std::int64_t t = 0; t < count; ++t) {
    const std::int64_t j = t + offset;
    double s = 0.0;
    for (std::int64_t m = std::max<std::int64_t>(0, j - win + 1); m <= std::min(j, n - 1); ++m)
      s += mono[static_cast<std::size_t>(m)] * mono[static_cast<std::size_t>(m)];
    env[static_cast<std::size_t>(t)] = std::sqrt(s / static_cast<double>(win));
  }
  return env;
}

// Outside a slice this counts consecutive frames at or above trigger, inside one those at or below
// release; a single frame that fails the test resets the count. env is longer than n when win
// exceeds n, so an end can lie past n and the caller must limit it.
std::vector<std::pair<std::int64_t, std::int64_t>> split_detect(std::span<const double> env, std::int64_t n,
                                                                double trigger, double release,
                                                                std::int64_t min_trigger, std::int64_t min_release,
                                                                std::int64_t min_len) {
  std::vector<std::pair<std::int64_t, std::int64_t>> raw;
  bool in_slice = false;
  std::int64_t above = 0, below = 0, start = 0;
  for (std::size_t idx = 0; idx < env.size(); ++idx) {
    const auto i = static_cast<std::int64_t>(idx);
    const double v = env[idx];
    if (!in_slice) {
      above = v >= trigger ? above + 1 : 0;
      if (above >= min_trigger) {
        // Backdated to the first frame of the run: with min_trigger 3 and frames 10, 11 and 12
        // loud, the slice opens at i = 12 with start 10.
        start = std::max<std::int64_t>(0, i - above + 1);
        below = 0;
        in_slice = true;
      }
    } else {
      below = v <= release ? below + 1 : 0;
      if (below >= min_release) {
        // The first quiet frame of the run, hence exclusive: frames 20 and 21 quiet with
        // min_release 2 give 20.
        const std::int64_t end = i - below + 1;
        if (end - start >= min_len) raw.emplace_back(start, end);
        // A count left from the opening would let a single loud frame open the next slice.
        above = 0;
        in_slice = false;
      }
    }
  }
  if (in_slice && n - start >= min_len) raw.emplace_back(start, n);
  return raw;
}

// Gives the frame just before the sign change. When the limits leave no range to search, index
// comes back held between lo and hi, so the result can be hi itself.
std::int64_t split_zero_cross(std::span<const double> mono, std::int64_t index, std::int64_t lo, std::int64_t hi) {
  const std::int64_t s = std::max(lo, index - ZERO_CROSS_RADIUS);
  const std::int64_t e = std::min(hi - 1, index + ZERO_CROSS_RADIUS);
  if (e <= s) return std::max(lo, std::min(hi, index));
  std::int64_t best = -1, best_dist = 0;
  for (std::int64_t k = s; k + 1 < e; ++k) {
    if (std::signbit(mono[static_cast<std::size_t>(k)]) == std::signbit(mono[static_cast<std::size_t>(k + 1)]))
      continue;
    const std::int64_t dist = k > index ? k - index : index - k;
    // Strictly nearer, so the earlier of two equally distant crossings stays: for index 1000, 990
    // wins over 1010.
    if (best < 0 || dist < best_dist) {
      best = k;
      best_dist = dist;
    }
  }
  if (best >= 0) return best;
  std::int64_t quietest = s;
  for (std::int64_t k = s + 1; k < e; ++k)
    if (std::fabs(mono[static_cast<std::size_t>(k)]) < std::fabs(mono[static_cast<std::size_t>(quietest)]))
      quietest = k;
  return quietest;
}

std::vector<Slice> split_find_slices(const AudioBuffer<double>& recording, int sample_rate,
                                     const SplitSettings& settings) {
  const auto n = static_cast<std::int64_t>(recording.frames());
  const double sr = static_cast<double>(sample_rate);
  const std::int64_t win = std::max<std::int64_t>(1, static_cast<std::int64_t>(sr * 0.007));
  const double trigger = std::pow(10.0, settings.trigger_db / 20.0);
  const double release = std::pow(10.0, settings.release_db / 20.0);
  const std::int64_t min_trigger = frames_of(sr, settings.min_trigger_ms);
  const std::int64_t min_release = frames_of(sr, settings.min_release_ms);
  const std::int64_t min_len = frames_of(sr, settings.min_sample_length_ms);
  const std::int64_t pre_roll = std::max<std::int64_t>(1, static_cast<std::int64_t>(sr * 0.006));
  const std::int64_t tail = settings.keep_post_release ? trunc_frames(sr * settings.tail_ms / 1000.0) : 0;

  SplitSignals signals = split_signals(recording);
  const std::vector<double> env = split_envelope(signals.mono, win);
  std::vector<double>().swap(signals.mono);
  const auto raw = split_detect(env, n, trigger, release, min_trigger, min_release, min_len);

  std::vector<Slice> slices;
  std::int64_t prev_end = 0;
  for (const auto& [raw_start, raw_end] : raw) {
    // The pre-roll stops at the end of the previous slice. At 44100 Hz it is 264 frames, so an
    // event at 7000 starts at 6736 unless that slice ended later.
    std::int64_t start = std::max(prev_end, raw_start - pre_roll);
    std::int64_t end = std::min(n, raw_end + tail);
    if (settings.find_zero_crossing) {
      start = split_zero_cross(signals.zero_mono, start, prev_end, end);
      // Uses the start already moved above; start + 1 as the lower limit keeps the end behind it.
      end = split_zero_cross(signals.zero_mono, end, start + 1, n);
    }
    // A slice that begins where the last one ended at the recording's end
    // (a trigger so low that every frame is above it) would end a frame past
    // the recording: what is left is no slice.
    end = std::min(end, n);
    // Snapping can shorten a slice, so its length is tested again. A dropped one leaves prev_end
    // alone and its frames free for the next.
    if (end <= start || end - start < min_len) continue;
    double peak = 0.0;
    for (std::size_t c = 0; c < recording.channels(); ++c) {
      const auto ch = recording.channel(c);
      for (std::int64_t i = start; i < end; ++i) peak = nan_max(peak, std::fabs(ch[static_cast<std::size_t>(i)]));
    }
    slices.push_back({start, end, peak});
    prev_end = end;
  }
  return slices;
}

AudioBuffer<double> split_apply_fades(const AudioBuffer<double>& audio, int sample_rate, double fade_in_ms,
                                      double fade_out_ms) {
  AudioBuffer<double> out = audio;
  const auto n = static_cast<std::int64_t>(audio.frames());
  const double sr = static_cast<double>(sample_rate);
  // A negative time gives no fade. On short audio the two fades can overlap, and both gains then
  // apply.
  const std::int64_t fi = std::min(n, std::max<std::int64_t>(0, trunc_frames(sr * fade_in_ms / 1000.0)));
  const std::int64_t fo = std::min(n, std::max<std::int64_t>(0, trunc_frames(sr * fade_out_ms / 1000.0)));
  for (std::size_t c = 0; c < out.channels(); ++c) {
    auto ch = out.channel(c);
    // Dividing by fi - 1 takes the gain from 0 to 1 and rules out a single frame. With 5 frames
    // the gains are 0, 0.383, 0.707, 0.924 and 1.
    if (fi > 1)
      for (std::int64_t k = 0; k < fi; ++k)
        ch[static_cast<std::size_t>(k)] *=
            std::sin(std::numbers::pi / 2.0 * static_cast<double>(k) / static_cast<double>(fi - 1));
    if (fo > 1)
      for (std::int64_t k = 0; k < fo; ++k)
        ch[static_cast<std::size_t>(n - fo + k)] *=
            std::cos(std::numbers::pi / 2.0 * static_cast<double>(k) / static_cast<double>(fo - 1));
  }
  return out;
}

}  // namespace qm::api
