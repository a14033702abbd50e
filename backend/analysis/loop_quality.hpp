#pragma once
// How cleanly a loop joins, before and after its crossfade, and the
// adaptive crossfade length for a loop whose bounds are fixed.
#include <cstdint>
#include <utility>

#include "analysis/loop_crossfade.hpp"
#include "analysis/loop_layout.hpp"
#include "common/value.hpp"

namespace qm::analysis {

// Eight seam measures; unusable loop points give +infinity in every one.
struct LoopQualityMetrics {
  double peak_jump_before = 0.0;
  double peak_jump_after = 0.0;
  double derivative_jump_before = 0.0;
  double derivative_jump_after = 0.0;
  double rms_diff_before = 0.0;
  double rms_diff_after = 0.0;
  double fade_dip_after = 0.0;
  double fade_entry_jump_after = 0.0;

  static LoopQualityMetrics unusable();
  Json to_json() const;
};

// ValueError "sample_rate must be a positive finite number." for a rate
// that is 0, negative, NaN or infinite: every length derived from it would
// be meaningless and every score NaN.
void require_valid_sample_rate(double sample_rate);

// Measures the loop [loop_start, loop_end) of `fc` raw and with a crossfade
// of `xfade_len` frames rendered by apply_loop_crossfade with `style`.
// Loop points that cannot be truncated to whole numbers, and an invalid
// style.sample_rate, fail with ValueError.
LoopQualityMetrics loop_quality_metrics(const FramesChannels& fc, double loop_start, double loop_end,
                                        double xfade_len = 0.0, const CrossfadeStyle& style = {});
LoopQualityMetrics loop_quality_metrics(const ArrayView& audio, double loop_start, double loop_end,
                                        double xfade_len = 0.0, const CrossfadeStyle& style = {});

// Options of the adaptive crossfade length. The curve and filter settings
// only shape the metrics; the millisecond limits come as the caller gave
// them (text that is no number falls back to 500 ms and 2 frames).
struct AdaptiveXfadeOptions {
  CrossfadeStyle style;  // smooth_envelope is not used
  Json max_xfade_ms = 500.0;
  Json min_xfade_ms = 5.0;
};

// The shortest crossfade that makes the seam click-free by the static-synth
// seam model, 0 when the raw seam is clean or no crossfade of 2 frames fits.
// ValueError for an invalid style.sample_rate.
std::int64_t choose_adaptive_xfade_samples(const FramesChannels& fc, double loop_start, double loop_end,
                                           const AdaptiveXfadeOptions& options = {});
std::int64_t choose_adaptive_xfade_samples(const ArrayView& audio, double loop_start, double loop_end,
                                           const AdaptiveXfadeOptions& options = {});
// The same length with the metrics of the loop rendered at that length.
std::pair<std::int64_t, LoopQualityMetrics> choose_adaptive_xfade_with_metrics(
    const FramesChannels& fc, double loop_start, double loop_end, const AdaptiveXfadeOptions& options = {});

}  // namespace qm::analysis
