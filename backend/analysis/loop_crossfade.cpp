/*
 * Fades the audio leading up to a loop's start into the audio at the loop's end, so that the jump
 * back meets material that already belongs there. The renderer turns its options into a length of
 * L frames, builds two gain curves, optionally low-passes the incoming part and evens out the
 * level, then writes the blend into a copy of the input. A separate zero-crossing search moves one
 * loop point per call and returns slope signs in the form it accepts as a preferred direction. No
 * state survives between calls, and the input audio is not modified.
 */
#include "analysis/loop_crossfade.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Gives exactly -1, 0 or 1 so that signs can be compared with ==. NaN passes through and so equals
// no wanted sign.
float sign_of(float x) {
  if (std::isnan(x)) return x;
  return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
}

// Puts the samples into storage of its own, so writing to the result cannot reach the caller's
// buffer.
FramesChannels copy_of(const FramesChannels& fc) {
  std::vector<float> data(fc.data(), fc.data() + fc.size());
  return FramesChannels::owned(std::move(data), fc.frames(), fc.channels());
}

// Moving RMS envelope of the renderer: per-frame mean power in 64-bit,
// padded by w // 2 edge copies on both sides, averaged over w frames, and the
// first n positions kept.
std::vector<double> padded_envelope(const FramesChannels& seg, std::size_t w) {
  const std::size_t n = seg.frames(), channels = seg.channels();
  std::vector<double> power(n, 0.0);
  for (std::size_t f = 0; f < n; ++f) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      const double v = seg(f, c);
      sum += v * v;
    }
    power[f] = channels ? sum / static_cast<double>(channels) : NaN;
  }
  const std::size_t half = w / 2;
  std::vector<double> padded;
  // front() and back() need at least one frame, which the caller ensures by returning early below
  // 32 frames. An odd w of 9 adds 4 values per side, and n + 8 values hold exactly n full windows;
  // an even w leaves one window to spare.
  padded.reserve(n + 2 * half);
  for (std::size_t i = 0; i < half; ++i) padded.push_back(power.front());
  padded.insert(padded.end(), power.begin(), power.end());
  for (std::size_t i = 0; i < half; ++i) padded.push_back(power.back());
  return moving_rms(padded, w, n);
}

}  // namespace

// ---------------------------------------------------------------------------
SnapResult snap_zero_cross(const ArrayView& audio, std::int64_t idx, double sample_rate,
                           const std::optional<std::vector<double>>& direction, double radius_ms) {
  return snap_zero_cross(to_frames_channels(audio).fc, idx, sample_rate, direction, radius_ms);
}

SnapResult snap_zero_cross(const FramesChannels& fc, std::int64_t idx, double sample_rate,
                           const std::optional<std::vector<double>>& direction, double radius_ms) {
  // At 44100 Hz the default 2 ms gives trunc(88.2) = 88 frames; low rates fall back to the 8-frame
  // minimum.
  const std::int64_t radius = std::max<std::int64_t>(SNAP_MIN_RADIUS, trunc_int(radius_ms * sample_rate / 1000.0));
  const std::int64_t frames = static_cast<std::int64_t>(fc.frames());
  const std::int64_t lo = std::max<std::int64_t>(1, idx - radius);
  // The scan stops before hi, so reading frame f + 1 stays inside the audio even when hi is the
  // last frame.
  const std::int64_t hi = std::min<std::int64_t>(frames - 1, idx + radius);
  if (hi <= lo) return {idx, direction};
  const std::size_t channels = fc.channels();
  if (channels == 0) return {idx, direction};

  std::vector<std::int64_t> cand;
  for (std::int64_t f = lo; f < hi; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float s = fc(static_cast<std::size_t>(f), c), n = fc(static_cast<std::size_t>(f + 1), c);
      // A frame counts when the sign changes between it and the next one in at least one channel.
      // Two zeros in a row do not count, so digital silence yields no candidates. The break keeps
      // a frame from being listed once per channel.
      if ((s <= 0.0f && n > 0.0f) || (s >= 0.0f && n < 0.0f)) {
        cand.push_back(f);
        break;
      }
    }
  }
  if (cand.empty()) return {idx, direction};

  // Each channel is measured against its own peak in the search range, so a quiet channel weighs
  // as much as a loud one. The small offset keeps a silent channel from dividing by zero.
  std::vector<float> scale(channels, 0.0f);
  for (std::size_t c = 0; c < channels; ++c) {
    float peak = 0.0f;
    for (std::int64_t f = lo; f <= hi; ++f) peak = nan_max(peak, std::fabs(fc(static_cast<std::size_t>(f), c)));
    scale[c] = peak + static_cast<float>(1e-9);
  }

  const bool use_direction = direction.has_value() && direction->size() == channels;
  std::vector<float> target;
  if (use_direction)
    for (double d : *direction) target.push_back(static_cast<float>(d));

  // The cost adds the relative level of the worst channel, up to 0.08 for distance and up to 0.25
  // for wrong slopes. With level 0.1, 44 of 88 frames away and one of two channels mismatched, it
  // is 0.1 + 0.04 + 0.125 = 0.265.
  const double radius_div = static_cast<double>(std::max<std::int64_t>(radius, 1));
  std::vector<double> costs(cand.size());
  for (std::size_t k = 0; k < cand.size(); ++k) {
    const std::size_t f = static_cast<std::size_t>(cand[k]);
    float amplitude = 0.0f;
    std::size_t mismatched = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      const float a = std::fabs(fc(f, c)) / scale[c];
      amplitude = c == 0 ? a : nan_max(amplitude, a);
      // The comparison is exact, so a direction entry other than -1, 0 or 1 counts as a mismatch
      // at every candidate.
      if (use_direction && sign_of(fc(f + 1, c) - fc(f, c)) != target[c]) ++mismatched;
    }
    const double distance = std::fabs(static_cast<double>(cand[k] - idx)) / radius_div;
    const double mismatch = use_direction ? static_cast<double>(mismatched) / static_cast<double>(channels) : 0.0;
    costs[k] = static_cast<double>(amplitude) + 0.08 * distance + 0.25 * mismatch;
  }
  const std::size_t best = argmin(costs);
  const std::size_t f = static_cast<std::size_t>(cand[best]);
  std::vector<double> slopes(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const float sg = sign_of(fc(f + 1, c) - fc(f, c));
    // A frame can qualify through one channel while another holds NaN there, so the slope has to
    // be checked again before it is returned.
    if (std::isnan(sg)) throw ValueError("cannot convert float NaN to integer");
    slopes[c] = sg;
  }
  return {cand[best], std::move(slopes)};
}

// ---------------------------------------------------------------------------
std::int64_t choose_xfade_samples(double loop_len, double sample_rate, bool automatic, std::optional<double> xfade_ms,
                                  double corr) {
  // Floating-point division by zero would yield infinity or NaN here rather than an error, so the
  // rate is tested explicitly.
  if (sample_rate == 0.0) throw ValueError("float division by zero");
  const double loop_ms = loop_len * 1000.0 / sample_rate;
  double target;
  if (automatic) {
    // A weaker seam correlation gets a longer fade. A one-second loop at corr 0.5 takes max(35,
    // 80) = 80 ms, or 3528 frames at 44100 Hz. A NaN correlation fails both comparisons and gets
    // the longest rule.
    if (corr > 0.9) target = keep_max(15.0, loop_ms * 0.02);
    else if (corr > 0.75) target = keep_max(25.0, loop_ms * 0.04);
    else target = keep_max(35.0, loop_ms * 0.08);
  } else {
    target = (xfade_ms.has_value() && *xfade_ms != 0.0) ? *xfade_ms : 50.0;
  }
  // The loop-relative cap can undercut the minimums above: a 100 ms loop at corr 0.5 asks for 35
  // ms but gets 25 ms.
  target = keep_min(keep_min(target, 500.0), loop_ms * (automatic ? 0.25 : 0.5));
  return std::max<std::int64_t>(0, trunc_int(target * sample_rate / 1000.0));
}

// ---------------------------------------------------------------------------
FramesChannels swept_butterworth_lowpass(const FramesChannels& block, std::optional<double> sample_rate,
                                         std::optional<double> start_hz_in, double curve_in) {
  const std::size_t n = block.frames(), channels = block.channels();
  if (!sample_rate.has_value() || !start_hz_in.has_value()) return block;
  const double sr = *sample_rate;
  double start_hz = *start_hz_in;
  const double curve = keep_max(-100.0, keep_min(100.0, curve_in));
  if (n == 0 || !(sr > 0.0) || !std::isfinite(start_hz)) return block;
  // Staying at or below 0.49 of the rate keeps the cutoff under the Nyquist frequency, where the
  // coefficient formulas hold.
  const double target_hz = keep_min(20000.0, sr * 0.49);
  start_hz = keep_max(20.0, keep_min(target_hz, start_hz));
  // There is nothing to sweep when the start already sits at the target. At 44100 Hz the target is
  // 20000 Hz, so a start of 20000 Hz returns the block unfiltered.
  if (start_hz >= target_hz * 0.999999) return block;

  std::vector<double> out(n * channels, 0.0);
  std::vector<double> x1(channels, 0.0), x2(channels, 0.0), y1(channels, 0.0), y2(channels, 0.0);
  // The exponent runs from 1 at curve 0 to 8 at either extreme. Halfway through the block, curve
  // -100 has covered 0.5^8, about 0.004 of the sweep, and curve 100 about 0.996.
  const double exponent = 1.0 + 7.0 * std::fabs(curve) / 100.0;
  const double ratio = target_hz / start_hz;
  const double inv_sqrt2 = 1.0 / std::sqrt(2.0);
  // A one-frame block would otherwise divide by zero; with 1 as divisor its t is simply 0.
  const double denom = static_cast<double>(std::max<std::size_t>(n > 0 ? n - 1 : 0, 1));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = std::clamp(static_cast<double>(i) / denom, 0.0, 1.0);
    double shaped;
    if (curve < 0.0) shaped = std::pow(t, exponent);
    else if (curve > 0.0) shaped = 1.0 - std::pow(1.0 - t, exponent);
    else shaped = t;
    // The sweep is geometric, moving by equal ratios rather than equal steps in Hz: from 200 to
    // 20000 Hz, the halfway point is 2000 Hz.
    const double cutoff = start_hz * std::pow(ratio, shaped);
    const double w = 2.0 * std::numbers::pi * cutoff / sr;
    const double sin_w = std::sin(w), cos_w = std::cos(w);
    // Coefficients are recomputed for every frame and divided by a0. The factor 1 / sqrt(2) sets
    // the Butterworth damping, and the gain at 0 Hz is 1 for any cutoff, so the sweep does not
    // shift a constant level.
    const double a0 = 1.0 + sin_w * inv_sqrt2;
    const double b0 = (1.0 - cos_w) / (2.0 * a0);
    const double b1 = (1.0 - cos_w) / a0;
    const double b2 = b0;
    const double a1 = (-2.0 * cos_w) / a0;
    const double a2 = (1.0 - sin_w * inv_sqrt2) / a0;
    for (std::size_t c = 0; c < channels; ++c) {
      const double x0 = block(i, c);
      // Each channel keeps its last two inputs and outputs, starting from zero as if silence came
      // before the block. They must be shifted only after y0 is computed, older value first.
      const double y0 = b0 * x0 + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c];
      out[i * channels + c] = y0;
      x2[c] = x1[c];
      x1[c] = x0;
      y2[c] = y1[c];
      y1[c] = y0;
    }
  }
  // Hand the last frames back to the dry signal so the block ends on its own
  // samples: the faded-in material must meet the loop start unfiltered.
  const std::size_t restore_count = std::min<std::size_t>(
      n, static_cast<std::size_t>(std::max<double>(8.0, round_half_even(static_cast<double>(n) * 0.1))));
  // The restored stretch is a tenth of the block but at least 8 frames, and never more than the
  // block: 100 frames of 1000, 8 of 50, all 5 of 5.
  if (restore_count > 1) {
    const std::vector<double> u = unit_ramp(restore_count);
    const std::size_t first = n - restore_count;
    for (std::size_t k = 0; k < restore_count; ++k) {
      // The smoothstep weight has zero slope at both ends, so the change from filtered to dry
      // starts and finishes without a kink.
      const double mix = u[k] * u[k] * (3.0 - 2.0 * u[k]);
      for (std::size_t c = 0; c < channels; ++c) {
        double& o = out[(first + k) * channels + c];
        o = o + (static_cast<double>(block(first + k, c)) - o) * mix;
      }
    }
  }
  std::vector<float> result(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) result[i] = static_cast<float>(out[i]);
  return FramesChannels::owned(std::move(result), n, channels);
}

// ---------------------------------------------------------------------------
double effective_curve_amount(std::optional<double> curve_amount) {
  // Zero means the default of 1, not the lower limit; a negative amount such as -2 does end up at
  // 0.05.
  double a = (curve_amount.has_value() && *curve_amount != 0.0) ? *curve_amount : 1.0;
  if (!std::isfinite(a)) a = 1.0;
  return keep_min(8.0, keep_max(0.05, a));
}

FramesChannels apply_loop_crossfade(const FramesChannels& fc, double loop_start_in, double loop_end_in,
                                    const LoopCrossfadeOptions& options) {
  const CrossfadeStyle& style = options.style;
  const std::int64_t loop_start = trunc_int(loop_start_in);
  const std::int64_t loop_end = trunc_int(loop_end_in);
  const std::int64_t loop_len = loop_end - loop_start;
  const std::int64_t frames = static_cast<std::int64_t>(fc.frames());
  // An unchanged copy rather than an error lets callers pass unusable loop points and still own
  // the result.
  if (loop_start < 0 || loop_end > frames || loop_len <= 4) return copy_of(fc);

  double requested;
  if (options.xfade_len.has_value()) requested = *options.xfade_len;
  else if (options.xfade_ms.has_value())
    requested = static_cast<double>(trunc_int(*options.xfade_ms * style.sample_rate / 1000.0));
  else if (options.xfade_pct.has_value())
    requested = static_cast<double>(trunc_int(static_cast<double>(loop_len) * *options.xfade_pct / 100.0));
  else requested = static_cast<double>(choose_xfade_samples(static_cast<double>(loop_len), style.sample_rate));

  // Half the loop keeps the blend out of the loop's first half, and loop_start is all the material
  // available before it. For a loop from 1000 to 5000 with 3000 frames requested, L is min(3000,
  // 2000, 1000) = 1000. A loop starting at frame 0 therefore gets no fade.
  const double limited = keep_min(keep_min(keep_max(0.0, requested), static_cast<double>(floor_div(loop_len, 2))),
                                  static_cast<double>(loop_start));
  const std::int64_t L = trunc_int(limited);
  if (L <= 1) return copy_of(fc);

  const std::size_t len = static_cast<std::size_t>(L), channels = fc.channels();
  const std::vector<double> ramp = unit_ramp(len);
  std::vector<float> t(len);
  for (std::size_t k = 0; k < len; ++k) t[k] = static_cast<float>(ramp[k]);

  const float a = static_cast<float>(effective_curve_amount(style.curve_amount));
  const std::string curve = style.curve_type.value_or(std::string());
  const float pi = static_cast<float>(std::numbers::pi);
  std::vector<float> fade_in(len), fade_out(len);
  if (style.curve_type.has_value() && (curve == "Equal Power" || curve == "Power")) {
    for (std::size_t k = 0; k < len; ++k) {
      // At the midpoint both gains are about 0.707 with exponent 1, so their squares sum to 1 and
      // uncorrelated material keeps its power.
      const float arg = t[k] * pi / 2.0f;
      // The clamp matters at the end of the ramp: pi rounded to float lies slightly above pi, so
      // the cosine can dip just below zero, and a negative base with a fractional exponent gives
      // NaN.
      fade_in[k] = std::pow(std::clamp(std::sin(arg), 0.0f, 1.0f), a);
      fade_out[k] = std::pow(std::clamp(std::cos(arg), 0.0f, 1.0f), a);
    }
  } else if (style.curve_type.has_value() && (curve == "S Curve" || curve == "S-Curve")) {
    for (std::size_t k = 0; k < len; ++k) {
      // At t = 0.25 this gives s = 0.15625, so with exponent 1 the gains are 0.15625 and 0.84375
      // and sum to 1.
      const float s = t[k] * t[k] * (3.0f - 2.0f * t[k]);
      fade_in[k] = std::pow(s, a);
      fade_out[k] = std::pow(1.0f - s, a);
    }
  } else if (style.curve_type.has_value() && curve == "Exponential") {
    // The amount is at least 0.05 after its clamp, so this divisor cannot be zero. With amount 1,
    // both gains are about 0.378 at the midpoint.
    const float denominator = std::expm1(a);
    for (std::size_t k = 0; k < len; ++k) {
      fade_in[k] = std::expm1(a * t[k]) / denominator;
      fade_out[k] = std::expm1(a * (1.0f - t[k])) / denominator;
    }
  } else {
    for (std::size_t k = 0; k < len; ++k) {
      fade_in[k] = std::pow(t[k], a);
      fade_out[k] = std::pow(1.0f - t[k], a);
    }
  }

  // Both slices are L frames long and end right before a loop point. As the blend moves to the
  // second slice, its last frame approaches the one before loop_start, which is what the jump back
  // continues from.
  const std::size_t tail_begin = static_cast<std::size_t>(loop_end - L);
  const std::size_t pre_begin = static_cast<std::size_t>(loop_start - L);
  const FramesChannels tail = fc.rows(tail_begin, static_cast<std::size_t>(loop_end));
  const FramesChannels pre = fc.rows(pre_begin, static_cast<std::size_t>(loop_start));
  const FramesChannels pre_for_blend =
      style.filter_active ? swept_butterworth_lowpass(pre, style.sample_rate, style.filter_frequency) : pre;

  std::vector<float> blend(len * channels);
  for (std::size_t k = 0; k < len; ++k)
    for (std::size_t c = 0; c < channels; ++c)
      blend[k * channels + c] = tail(k, c) * fade_out[k] + pre_for_blend(k, c) * fade_in[k];
  FramesChannels blended = FramesChannels::owned(std::move(blend), len, channels);
  // The flattening gets the filtered material, since that is what went into the blend; the
  // unfiltered slice would give a wrong target level.
  if (style.smooth_envelope) blended = flatten_blend_envelope(blended, tail, pre_for_blend, style.sample_rate);

  // Only the last L frames of the loop are replaced; everything before them and after loop_end
  // stays as it was.
  FramesChannels out = copy_of(fc);
  float* dst = out.mutable_data() + tail_begin * channels;
  std::copy(blended.data(), blended.data() + blended.size(), dst);
  return out;
}

RestoredArray apply_loop_crossfade(const ArrayView& audio, double loop_start, double loop_end,
                                   const LoopCrossfadeOptions& options) {
  const FramesChannelsResult converted = to_frames_channels(audio);
  return restore_layout(apply_loop_crossfade(converted.fc, loop_start, loop_end, options), converted.info.layout);
}

// ---------------------------------------------------------------------------
FramesChannels flatten_blend_envelope(const FramesChannels& blended, const FramesChannels& tail,
                                      const FramesChannels& pre, double sample_rate) {
  const std::size_t n = blended.frames(), channels = blended.channels();
  const std::int64_t by_rate = trunc_int(0.005 * sample_rate);
  // About 5 ms, but no more than a quarter of the segment and no less than 8 frames. The test
  // below therefore only stops segments under 32 frames.
  const std::int64_t w_signed =
      std::max<std::int64_t>(8, std::min<std::int64_t>(by_rate, static_cast<std::int64_t>(n / 4)));
  const std::size_t w = static_cast<std::size_t>(w_signed);
  if (n < 4 * w) return blended;

  const std::vector<double> env_blend = padded_envelope(blended, w);
  const std::vector<double> env_tail = padded_envelope(tail, w);
  const std::vector<double> env_pre = padded_envelope(pre, w);
  const std::vector<double> t = linspace(0.0, 1.0, n);
  std::vector<double> ref(n);
  double peak = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    // The wanted level glides linearly from the envelope of the outgoing material to that of the
    // incoming one.
    ref[i] = (1.0 - t[i]) * env_tail[i] + t[i] * env_pre[i];
    peak = nan_max(peak, ref[i]);
  }
  // Five percent of the loudest wanted level bounds the divisors below, so near-silent spots cause
  // neither huge ripple values nor extreme gains.
  const double floor = keep_max(peak * 0.05, 1e-9);
  double ripple = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    ripple = nan_max(ripple, std::fabs(env_blend[i] - ref[i]) / nan_max(ref[i], floor));
  if (ripple <= 0.06) return blended;

  // The correction fades in and out over about 1 ms, 44 frames at 44100 Hz. The gain at the first
  // and last frame is then 1, which avoids a step against the untouched audio around the blend.
  const std::int64_t edge = std::max<std::int64_t>(2, trunc_int(0.001 * sample_rate));
  std::vector<float> out(n * channels);
  for (std::size_t i = 0; i < n; ++i) {
    double gain = ref[i] / nan_max(env_blend[i], floor);
    // Correction is limited to halving or doubling. A blend at 0.7 where 1.0 is wanted gets a gain
    // of about 1.43, and about 1.21 halfway into the edge ramp.
    if (!std::isnan(gain)) gain = std::clamp(gain, 0.5, 2.0);
    const double from_edge = static_cast<double>(std::min(i, n - 1 - i));
    const double ramp = std::min(1.0, from_edge / static_cast<double>(edge));
    gain = 1.0 + (gain - 1.0) * ramp;
    for (std::size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<float>(static_cast<double>(blended(i, c)) * gain);
  }
  return FramesChannels::owned(std::move(out), n, channels);
}

}  // namespace qm::analysis
