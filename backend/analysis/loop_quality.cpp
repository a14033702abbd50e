/*
 * Measures how well a loop's end joins its start, and picks a crossfade length for fixed loop
 * points. The metrics run the same seam measurement on the raw audio and on the rendered
 * crossfade, then check the fade itself for a jump at its entry and for a level that strays from
 * the expected blend. The length choice turns millisecond limits into frame limits and searches
 * between them on a mono mix. One entry point joins the two by measuring the loop at the length it
 * has just chosen. Loop points are truncated to whole frames before use, and the sample rate is
 * validated first.
 */
#include "analysis/loop_quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "analysis/loop_synth_seam.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct SeamMeasure {
  double peak = 0.0;
  double deriv = 0.0;
  double rms = 0.0;
};

// Seam of `sig` (the input or its render): the loop's last frame and the
// step into it against the raw frame before the loop start and the raw step
// into that frame; then the level of the loop's head against its tail.
SeamMeasure seam_of(const FramesChannels& sig, const FramesChannels& fc, std::int64_t s, std::int64_t e,
                    double sample_rate) {
  const std::size_t channels = fc.channels();
  const std::size_t ls = static_cast<std::size_t>(s), le = static_cast<std::size_t>(e);
  SeamMeasure m;
  float peak = 0.0f, deriv = 0.0f;
  // The slope comparison reads two frames before the loop start. Without them, the branch below
  // compares the loop's first and last frames instead and reports the slope jump as infinite.
  if (s >= 2 && e >= 2) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float p = std::fabs(sig(le - 1, c) - fc(ls - 1, c));
      const float d = std::fabs((sig(le - 1, c) - sig(le - 2, c)) - (fc(ls - 1, c) - fc(ls - 2, c)));
      // The first channel seeds the maximum, so the result comes from real values and not from the
      // initial 0.
      peak = c == 0 ? p : nan_max(peak, p);
      deriv = c == 0 ? d : nan_max(deriv, d);
    }
    m.peak = peak;
    m.deriv = deriv;
  } else {
    for (std::size_t c = 0; c < channels; ++c) {
      const float p = std::fabs(sig(ls, c) - sig(le - 1, c));
      peak = c == 0 ? p : nan_max(peak, p);
    }
    m.peak = peak;
    m.deriv = INF;
  }
  const std::int64_t frames = static_cast<std::int64_t>(sig.frames());
  // The window is 20 ms but at least 64 frames, then cut to the loop length and to the audio left
  // after the start. At 48000 Hz that is 960 frames, or 500 for a loop of 500. In that last case
  // head and tail are the same window, so finite audio gives a difference of 0.
  const std::int64_t win = std::min({std::max<std::int64_t>(64, trunc_int(0.02 * sample_rate)), e - s, frames - s});
  if (win > 0 && e - win >= 0 && s + win <= frames) {
    const std::vector<float> ar = window_rms_f32(sig, ls, static_cast<std::size_t>(win), true);
    const std::vector<float> br =
        window_rms_f32(sig, static_cast<std::size_t>(e - win), static_cast<std::size_t>(win), true);
    float worst = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      // The difference is relative to the mean of both levels: 0.3 against 0.1 gives 0.2 / 0.2 =
      // 1, and a silent side gives nearly 2. The small constant prevents 0 / 0 when both sides are
      // silent.
      const float r = std::fabs(ar[c] - br[c]) / (0.5f * (ar[c] + br[c]) + static_cast<float>(1e-09));
      worst = c == 0 ? r : nan_max(worst, r);
    }
    m.rms = worst;
  }
  return m;
}

// Moving RMS envelope of the metrics: 32-bit per-frame power, averaged over
// every whole window of w frames inside the segment (no edge padding).
std::vector<double> valid_envelope(const FramesChannels& seg, std::size_t w) {
  const std::size_t n = seg.frames(), channels = seg.channels();
  std::vector<double> power(n);
  for (std::size_t f = 0; f < n; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += seg(f, c) * seg(f, c);
    power[f] = static_cast<double>(sum / static_cast<float>(channels));
  }
  // The size test must come before the count, since n - w + 1 is unsigned and would wrap for a
  // short segment. 100 frames with w = 25 give 76 values.
  if (n < w || w == 0) return {};
  return moving_rms(power, w, n - w + 1);
}

LoopCrossfadeOptions render_options(double xfade_len, const CrossfadeStyle& style) {
  LoopCrossfadeOptions options;
  options.xfade_len = xfade_len;
  options.style = style;
  return options;
}

}  // namespace

// The values fill the fields by position. A field added to the struct without another INF here
// would keep its default of 0 and look like a perfect score.
LoopQualityMetrics LoopQualityMetrics::unusable() { return {INF, INF, INF, INF, INF, INF, INF, INF}; }

Json LoopQualityMetrics::to_json() const {
  Json j = Json::object();
  j["peak_jump_before"] = peak_jump_before;
  j["peak_jump_after"] = peak_jump_after;
  j["derivative_jump_before"] = derivative_jump_before;
  j["derivative_jump_after"] = derivative_jump_after;
  j["rms_diff_before"] = rms_diff_before;
  j["rms_diff_after"] = rms_diff_after;
  j["fade_dip_after"] = fade_dip_after;
  j["fade_entry_jump_after"] = fade_entry_jump_after;
  return j;
}

LoopQualityMetrics loop_quality_metrics(const ArrayView& audio, double loop_start, double loop_end, double xfade_len,
                                        const CrossfadeStyle& style) {
  return loop_quality_metrics(to_frames_channels(audio).fc, loop_start, loop_end, xfade_len, style);
}

void require_valid_sample_rate(double sample_rate) {
  if (!std::isfinite(sample_rate) || sample_rate <= 0.0)
    throw ValueError("sample_rate must be a positive finite number.");
}

LoopQualityMetrics loop_quality_metrics(const FramesChannels& fc, double loop_start, double loop_end, double xfade_len,
                                        const CrossfadeStyle& style) {
  // Comes before the check of the loop points, so a bad rate throws even when the loop itself
  // would be unusable.
  require_valid_sample_rate(style.sample_rate);
  const std::int64_t s = trunc_int(loop_start);
  const std::int64_t e = trunc_int(loop_end);
  const std::int64_t frames = static_cast<std::int64_t>(fc.frames());
  if (s < 0 || e > frames || e <= s) return LoopQualityMetrics::unusable();
  const std::size_t channels = fc.channels();
  if (channels == 0) return LoopQualityMetrics::unusable();

  // Every field starts at 0. The two fade fields keep that value when the fade is too short to
  // measure, so 0 there does not prove that a fade was examined.
  LoopQualityMetrics q;
  const SeamMeasure before = seam_of(fc, fc, s, e, style.sample_rate);
  q.peak_jump_before = before.peak;
  q.derivative_jump_before = before.deriv;
  q.rms_diff_before = before.rms;

  const bool render = xfade_len > 0.0;
  // The truncated bounds are passed on so that the render and the measurements use the same loop.
  // Without a crossfade the input stands in for the render, and the seam fields after it equal
  // those before it.
  const FramesChannels processed = render ? apply_loop_crossfade(fc, static_cast<double>(s), static_cast<double>(e),
                                                                 render_options(xfade_len, style))
                                          : fc;
  const SeamMeasure after = seam_of(processed, fc, s, e, style.sample_rate);
  q.peak_jump_after = after.peak;
  q.derivative_jump_after = after.deriv;
  q.rms_diff_after = after.rms;

  // The fade can be no longer than the loop or the audio before its start. A request for 1000
  // frames with a loop of 800 and a start at 600 gives 600. This also keeps s - xl at 0 or above,
  // and e - xl at or after s.
  const auto region = [&]() {
    return trunc_int(keep_min(keep_min(xfade_len, static_cast<double>(e - s)), static_cast<double>(s)));
  };
  if (xfade_len > 1.0) {
    const std::int64_t xl = region();
    const std::int64_t entry = e - xl;
    // A region of no frames has no first frame, and an entry at the loop end
    // of a loop that ends on the last frame would read past the audio.
    if (xl >= 1 && entry > 0 && entry < frames) {
      const std::size_t en = static_cast<std::size_t>(entry);
      float worst = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) {
        // Compares the step into the first faded frame with the same step in the raw audio, so a
        // step already present in the recording does not count against the fade.
        const float raw_step = fc(en, c) - fc(en - 1, c);
        const float rendered_step = processed(en, c) - processed(en - 1, c);
        const float d = std::fabs(rendered_step - raw_step);
        worst = c == 0 ? d : nan_max(worst, d);
      }
      q.fade_entry_jump_after = worst;
    }
  }

  if (xfade_len >= 2.0) {
    const std::int64_t xl = region();
    if (xl >= 16) {
      const std::size_t tail_begin = static_cast<std::size_t>(e - xl), pre_begin = static_cast<std::size_t>(s - xl);
      const FramesChannels blend = processed.rows(tail_begin, static_cast<std::size_t>(e));
      const FramesChannels tail = fc.rows(tail_begin, static_cast<std::size_t>(e));
      const FramesChannels pre = fc.rows(pre_begin, static_cast<std::size_t>(s));
      // The window is 5 ms, at most a quarter of the fade and at least 8 frames. At 48000 Hz a
      // fade of 400 uses 100 frames, and the shortest one, 16, uses 8 and yields 9 envelope
      // values.
      const std::size_t w = static_cast<std::size_t>(
          std::max<std::int64_t>(8, std::min<std::int64_t>(trunc_int(0.005 * style.sample_rate), xl / 4)));
      const std::vector<double> env_blend = valid_envelope(blend, w);
      const std::vector<double> env_tail = valid_envelope(tail, w);
      const std::vector<double> env_pre = valid_envelope(pre, w);
      if (env_blend.size() >= 2) {
        const std::vector<double> t = linspace(0.0, 1.0, env_blend.size());
        std::vector<double> ref(t.size());
        double peak = -INF;
        for (std::size_t j = 0; j < t.size(); ++j) {
          // The expected level moves linearly from the raw loop tail to the audio before the loop
          // start. Halfway between 0.4 and 0.2 it is 0.3; a rendered level of 0.15 there deviates
          // by 0.5. The absolute value below counts a bulge like a dip.
          ref[j] = (1.0 - t[j]) * env_tail[j] + t[j] * env_pre[j];
          peak = nan_max(peak, ref[j]);
        }
        // Limits the divisor to at least 5% of the highest expected level, so near-silent spots do
        // not turn tiny differences into huge ratios.
        const double floor = keep_max(peak * 0.05, 1e-09);
        double dip = -INF;
        for (std::size_t j = 0; j < t.size(); ++j)
          dip = nan_max(dip, std::fabs(env_blend[j] - ref[j]) / nan_max(ref[j], floor));
        q.fade_dip_after = dip;
      }
    }
  }
  return q;
}

// ---------------------------------------------------------------------------
namespace {

std::pair<std::int64_t, std::int64_t> adaptive_length(const FramesChannels& fc, std::int64_t s, std::int64_t e,
                                                      const AdaptiveXfadeOptions& options) {
  const double sr = options.style.sample_rate;
  const std::int64_t loop_len = e - s;
  double max_ms;
  try {
    max_ms = strict_real(options.max_xfade_ms);
  } catch (const ValueError&) {
    max_ms = 500.0;
  } catch (const TypeError&) {
    max_ms = 500.0;
  }
  max_ms = keep_min(500.0, keep_max(0.0, max_ms));
  // The cap is the smallest of the time limit, 15% of the loop and the audio before the start.
  // With 500 ms at 48000 Hz, a loop of 40000 and a start at 5000, the candidates are 24000, 6000
  // and 5000, so 5000 wins. A reversed loop or a negative start makes the cap negative, which ends
  // in length 0.
  const double cap =
      keep_min(keep_min(max_ms * sr / 1000.0, static_cast<double>(loop_len) * 0.15), static_cast<double>(s));
  const std::int64_t max_xfade = std::max<std::int64_t>(0, trunc_int(cap));
  if (max_xfade < 2) return {0, max_xfade};

  std::optional<double> min_ms;
  try {
    min_ms = strict_real(options.min_xfade_ms);
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  }
  std::int64_t min_xfade = 2;
  // 5 ms at 48000 Hz asks for 240 frames; an unreadable minimum leaves 2. The next line lowers it
  // to max_xfade when the loop allows less, so the search range is never reversed.
  if (min_ms.has_value()) min_xfade = std::max<std::int64_t>(2, round_to_int(keep_max(0.0, *min_ms) * sr / 1000.0));
  min_xfade = std::min(min_xfade, max_xfade);

  const std::vector<double> sig = mono(fc).to_double();
  const RefinedCrossfade refined = sm_refine_crossfade(SignalView(sig), s, e, static_cast<double>(loop_len), 0.2,
                                                       static_cast<double>(min_xfade), static_cast<double>(max_xfade));
  return {refined.length, max_xfade};
}

}  // namespace

std::int64_t choose_adaptive_xfade_samples(const ArrayView& audio, double loop_start, double loop_end,
                                           const AdaptiveXfadeOptions& options) {
  return choose_adaptive_xfade_samples(to_frames_channels(audio).fc, loop_start, loop_end, options);
}

std::int64_t choose_adaptive_xfade_samples(const FramesChannels& fc, double loop_start, double loop_end,
                                           const AdaptiveXfadeOptions& options) {
  require_valid_sample_rate(options.style.sample_rate);
  return adaptive_length(fc, trunc_int(loop_start), trunc_int(loop_end), options).first;
}

std::pair<std::int64_t, LoopQualityMetrics> choose_adaptive_xfade_with_metrics(const FramesChannels& fc,
                                                                               double loop_start, double loop_end,
                                                                               const AdaptiveXfadeOptions& options) {
  require_valid_sample_rate(options.style.sample_rate);
  const std::int64_t s = trunc_int(loop_start), e = trunc_int(loop_end);
  const std::int64_t chosen = adaptive_length(fc, s, e, options).first;
  // Works on a copy, so the caller's options stay as they were while envelope smoothing is
  // switched off for the measured render.
  CrossfadeStyle style = options.style;
  style.smooth_envelope = false;
  return {chosen,
          loop_quality_metrics(fc, static_cast<double>(s), static_cast<double>(e), static_cast<double>(chosen), style)};
}

}  // namespace qm::analysis
