/*
 * Turns JSON option values into the typed option structs of the loop engine and runs the search
 * through find_best_loop. A search answers either with the engine's own record or, from
 * auto_find_loop, with a bare pair of points or a thrown ValueError. refine_loop_seam does its own
 * work instead: it measures the seam, scans nearby offsets, measures again and keeps the shift
 * when the numbers improve. No state is kept between calls.
 */
#include "analysis/auto_loop.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/best_loop.hpp"
#include "analysis/loop_crossfade.hpp"
#include "analysis/loop_quality.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::analysis::auto_loop {

// Unset options are written as nulls, so each key is present. smart_auto_loop does not read
// preferred_crossfade_ms, debug_mode, search_type or requested_crossfade_pct; changing those four
// alters the record but not the loop found.
Json AutoLoopOptions::to_json() const {
  Json o = Json::object();
  o["min_loop_ms"] = min_loop_ms;
  o["preferred_loop_ms"] = preferred_loop_ms;
  o["max_loop_ms"] = max_loop_ms;
  o["search_start_pct"] = search_start_pct;
  o["search_end_pct"] = search_end_pct;
  o["min_crossfade_ms"] = min_crossfade_ms;
  o["max_crossfade_ms"] = max_crossfade_ms;
  o["preferred_crossfade_ms"] = preferred_crossfade_ms;
  o["crossfade_type"] = crossfade_type;
  o["quality_mode"] = quality_mode;
  o["debug_mode"] = debug_mode;
  o["search_start_sample"] = search_start_sample;
  o["search_end_sample"] = search_end_sample;
  o["min_loop_samples"] = min_loop_samples;
  o["search_type"] = search_type;
  o["requested_crossfade_pct"] = requested_crossfade_pct;
  o["auto_xfade"] = auto_xfade;
  o["xfade_ms"] = xfade_ms;
  o["curve_amount"] = curve_amount;
  o["filter_frequency"] = filter_frequency;
  o["zero_crossing"] = zero_crossing;
  o["search_mode"] = search_mode;
  o["min_loop_percent"] = min_loop_percent;
  o["filter_active"] = filter_active;
  return o;
}

Json smart_auto_loop(const ArrayView& audio_data, const Json& sample_rate, const Json& options) {
  // These fallbacks differ from the defaults of AutoLoopOptions: min_loop_ms is null here but
  // 100.0 there. The difference matters, because a non-null minimum makes find_best_loop skip its
  // static-synth shortcut.
  auto get = [&options](std::string_view key, const Json& fallback) { return value_default(options, key, fallback); };
  BestLoopOptions o;
  o.search_start_pct = get("search_start_pct", 20);
  o.search_end_pct = get("search_end_pct", 85);
  o.min_loop_ms = get("min_loop_ms", nullptr);
  o.min_loop_samples = get("min_loop_samples", nullptr);
  o.max_loop_ms = get("max_loop_ms", nullptr);
  o.preferred_loop_ms = get("preferred_loop_ms", nullptr);
  o.auto_xfade = get("auto_xfade", true);
  o.xfade_ms = get("xfade_ms", 50.0);
  o.crossfade_type = get("crossfade_type", "Equal Power");
  o.zero_crossing = get("zero_crossing", true);
  o.quality_mode = get("quality_mode", "Balanced");
  // The record says max_crossfade_ms and min_crossfade_ms where the engine's fields say xfade; the
  // names are translated here, since BestLoopOptions::from_json refuses the longer spelling.
  o.max_xfade_ms = get("max_crossfade_ms", 500.0);
  o.min_xfade_ms = get("min_crossfade_ms", 5.0);
  o.search_start_sample = get("search_start_sample", nullptr);
  o.search_end_sample = get("search_end_sample", nullptr);
  o.search_mode = get("search_mode", nullptr);
  o.min_loop_percent = get("min_loop_percent", nullptr);
  o.curve_amount = get("curve_amount", 1.0);
  o.filter_active = get("filter_active", false);
  o.filter_frequency = get("filter_frequency", 20000.0);
  return find_best_loop(audio_data, sample_rate, o);
}

RestoredArray apply_loop_crossfade(const ArrayView& audio_data, double loop_start, double loop_end,
                                   const Json& curve_type, const Json& xfade_pct, bool filter_active,
                                   const Json& curve_amount, const Json& filter_frequency, double sample_rate) {
  LoopCrossfadeOptions o;
  o.xfade_pct = strict_real(xfade_pct);
  o.style.sample_rate = sample_rate;
  // A curve type that is not a string is passed on as unset instead of raising an error; null
  // curve amounts and filter frequencies are treated the same way below.
  o.style.curve_type = curve_type.is_string() ? std::optional<std::string>(curve_type.get<std::string>())
                                              : std::nullopt;
  o.style.curve_amount = curve_amount.is_null() ? std::nullopt : std::optional<double>(strict_real(curve_amount));
  o.style.filter_active = filter_active;
  o.style.filter_frequency = filter_frequency.is_null() ? std::nullopt
                                                        : std::optional<double>(strict_real(filter_frequency));
  // Differs from find_best_loop, which measures its seams with smooth_envelope on, so the metrics
  // in a search record describe a differently shaped fade from the one applied here.
  o.style.smooth_envelope = false;
  return analysis::apply_loop_crossfade(audio_data, loop_start, loop_end, o);
}

std::pair<std::int64_t, std::int64_t> auto_find_loop(const ArrayView& audio_data, const Json& sample_rate,
                                                     const Json& search_start_pct, const Json& search_end_pct,
                                                     const Json& min_length_pct) {
  BestLoopOptions o;
  o.search_start_pct = search_start_pct;
  o.search_end_pct = search_end_pct;
  o.min_length_pct = min_length_pct;
  const Json result = find_best_loop(audio_data, sample_rate, o);
  // An unsuccessful record has null loop points, so success must be tested before they are
  // converted. The first warning is the engine's main reason; details are appended after it.
  if (!truthy(find_key(result, "success"))) {
    const Json* warnings = find_key(result, "warnings");
    if (warnings != nullptr && warnings->is_array() && !warnings->empty()) throw ValueError(value_text((*warnings)[0]));
    throw ValueError("No loop found");
  }
  return {strict_int(result.at("loop_start")), strict_int(result.at("loop_end"))};
}

SeamRefinement refine_loop_seam(const ArrayView& audio_data, const Json& loop_start_in, const Json& loop_end_in,
                                const Json& radius_in, const Json&) {
  const std::int64_t loop_start = strict_int(loop_start_in);
  const std::int64_t loop_end = strict_int(loop_end_in);
  // Measured outside the try block, so unusable audio or loop points raise an error, while a
  // failure further down, a bad radius included, falls back to the loop as given.
  const LoopQualityMetrics before =
      loop_quality_metrics(audio_data, static_cast<double>(loop_start), static_cast<double>(loop_end));
  const double seam_before = before.peak_jump_before;
  const SeamRefinement unchanged{loop_start, loop_end, seam_before, seam_before};
  try {
    const FramesChannelsResult layout = to_frames_channels(audio_data);
    const FramesChannels& fc = layout.fc;
    const auto n = static_cast<std::int64_t>(fc.frames());
    const std::int64_t length = loop_end - loop_start;
    // The scan reads the frame before the loop start, and the bounds below keep a shifted start at
    // frame 2 or later, so the unshifted loop has to meet the same limits.
    if (length <= 2 || loop_start < 2 || loop_end > n) return unchanged;
    const std::int64_t radius = strict_int(radius_in);
    std::vector<std::int64_t> offsets;
    std::vector<double> jumps;
    for (std::int64_t k = -radius; k <= radius; ++k) {
      // Keeps start + k at 2 or more and end + k at n or less. With loop_start 10, loop_end 990
      // and n 1000, k runs from -8 to 10, if the radius reaches that far.
      if (loop_start - 1 + k < 1 || loop_end - 1 + k >= n) continue;
      const auto last = fc.frame(static_cast<std::size_t>(loop_end - 1 + k));
      const auto pre = fc.frame(static_cast<std::size_t>(loop_start - 1 + k));
      // The wrap is smooth when the loop's last frame matches the frame just before its start, so
      // the cost of an offset is the largest difference between those two over the channels.
      double jump = 0.0;
      for (std::size_t c = 0; c < fc.channels(); ++c)
        jump = nan_max(jump, std::fabs(static_cast<double>(last[c]) - static_cast<double>(pre[c])));
      offsets.push_back(k);
      jumps.push_back(jump);
    }
    // Offset 0 passes the bounds above, so the list is empty just when the radius is negative.
    if (offsets.empty()) return unchanged;
    const std::int64_t best_k = offsets[argmin(std::span<const double>(jumps))];
    // Both points move by the same offset, which keeps the loop length and with it the pitch of a
    // short loop.
    const std::int64_t best_start = loop_start + best_k;
    const std::int64_t best_end = loop_end + best_k;
    const LoopQualityMetrics after =
        loop_quality_metrics(fc, static_cast<double>(best_start), static_cast<double>(best_end));
    const double seam_after = after.peak_jump_before;
    // Must precede the comparisons: a NaN compares false, would pass the next test and would be
    // reported as an improvement.
    if (!std::isfinite(seam_after)) return unchanged;
    if (seam_after >= seam_before) return unchanged;
    // A smaller jump is not enough: the slope change may grow by at most 1e-06 and the level
    // difference by at most 0.02, or the shift is dropped.
    if (after.derivative_jump_before > before.derivative_jump_before + 1e-06) return unchanged;
    if (after.rms_diff_before > before.rms_diff_before + 0.02) return unchanged;
    return {best_start, best_end, seam_before, seam_after};
  } catch (const std::exception&) {
    return unchanged;
  }
}

}  // namespace qm::analysis::auto_loop
