/*
 * Builds a short loop of whole periods in three stages: settle the steady region, estimate its
 * period, then place the start and an end a whole number of periods later. With zero crossings on,
 * both points are taken from crossings, so the final length can differ a little from the exact
 * multiple. Any stage that finds nothing usable returns the empty failure record. Seam jump and
 * crossfade come last because they need both final points.
 */
#include "analysis/synth_quick_loop.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/loop_candidates.hpp"
#include "analysis/loop_period.hpp"
#include "analysis/loop_quality.hpp"
#include "analysis/loop_sustain.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

Json QuickLoopResult::to_json() const {
  // An unset value is written as null, so every key is present even on failure.
  const auto opt = [](const auto& v) -> Json { return v.has_value() ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["success"] = success;
  j["loop_start"] = opt(loop_start);
  j["loop_end"] = opt(loop_end);
  j["loop_length"] = loop_length;
  j["period"] = opt(period);
  j["crossfade_length"] = crossfade_length;
  j["seam_jump"] = opt(seam_jump);
  return j;
}

QuickLoopResult find_synth_quick_loop(const ArrayView& audio, double sample_rate, const QuickLoopOptions& options) {
  return find_synth_quick_loop(to_frames_channels(audio).fc, sample_rate, options);
}

QuickLoopResult find_synth_quick_loop(const FramesChannels& fc, double sample_rate, const QuickLoopOptions& options) {
  const QuickLoopResult fail{};
  const std::int64_t n = static_cast<std::int64_t>(fc.frames());
  if (n < trunc_int(0.12 * sample_rate) || fc.channels() == 0) return fail;

  std::int64_t sus_start, sus_end;
  // A range given by the caller wins over detection; if detection finds nothing, the stretch from
  // 20 to 90 percent of the audio is used.
  if (options.search_range.has_value()) {
    sus_start = trunc_int(options.search_range->first);
    sus_end = trunc_int(options.search_range->second);
  } else if (const auto stable = detect_stable_sustain(fc, sample_rate)) {
    sus_start = stable->sustain_start;
    sus_end = stable->sustain_end;
  } else {
    sus_start = trunc_int(0.2 * static_cast<double>(n));
    sus_end = trunc_int(0.9 * static_cast<double>(n));
  }
  sus_start = std::max<std::int64_t>(0, std::min(sus_start, n - 2));
  // The end is clamped after the start because it depends on it. A reversed range shrinks to two
  // frames, which the length test below refuses at ordinary rates.
  sus_end = std::max(sus_start + 2, std::min(sus_end, n));
  if (sus_end - sus_start < trunc_int(0.03 * sample_rate)) return fail;

  const auto estimate = estimate_period(fc, sample_rate, static_cast<double>(sus_start), static_cast<double>(sus_end));
  if (!estimate.has_value() || *estimate < 2) return fail;
  const std::int64_t P = *estimate;
  // Accepts pitches of roughly 35 to 1200 Hz: at 48000 Hz, periods of 40 to 1371 frames.
  if (!(trunc_int(sample_rate / 1200.0) <= P && P <= trunc_int(sample_rate / 35.0))) return fail;

  const std::vector<float> mono_sig = mono(fc).to_float();
  const SignalView sig(mono_sig);
  // Starting a period into the region leaves a frame before the loop, which the seam measurement
  // reads.
  const std::int64_t guard = sus_start + P;
  std::vector<std::int64_t> starts;
  if (options.zero_crossing)
    starts = positive_crossings(sig, static_cast<double>(guard), static_cast<double>(sus_end - P));
  else if (guard < sus_end - P) starts.push_back(guard);
  if (starts.empty()) return fail;
  const std::int64_t loop_start = starts.front();

  double target = options.target_ms;
  // The upper limit is applied last, so it wins if the two contradict each other.
  if (target < options.min_ms) target = options.min_ms;
  if (target > options.max_ms) target = options.max_ms;
  const double period = static_cast<double>(P);
  // With P = 109 at 48000 Hz, 60 ms is 2880 frames or 26.4 periods, so 26; the limits of 40 and 80
  // ms become 18 and 35.
  std::int64_t n_periods = std::max<std::int64_t>(1, round_to_int(target / 1000.0 * sample_rate / period));
  const std::int64_t min_periods =
      std::max<std::int64_t>(1, trunc_int(std::ceil(options.min_ms / 1000.0 * sample_rate / period)));
  const std::int64_t max_periods = std::max(min_periods, trunc_int(options.max_ms / 1000.0 * sample_rate / period));
  // Fitting the loop into the region comes after this clamp and may take the count below
  // min_periods, down to one.
  n_periods = std::min(std::max(n_periods, min_periods), max_periods);
  while (n_periods > 1 && loop_start + n_periods * P > sus_end) --n_periods;

  const std::int64_t nominal_end = loop_start + n_periods * P;
  // Half a period to either side lets the end find a crossing without slipping a whole cycle. The
  // upper bound is the end of the audio, so the loop may pass sus_end slightly.
  const std::int64_t lo = std::max(loop_start + 2, nominal_end - P / 2);
  const std::int64_t hi = std::min(n, nominal_end + P / 2);
  std::int64_t loop_end = nominal_end;
  if (options.zero_crossing) {
    const std::vector<std::int64_t> ends = positive_crossings(sig, static_cast<double>(lo), static_cast<double>(hi));
    if (!ends.empty()) {
      loop_end = ends.front();
      // The strict comparison keeps the earlier of two equally near crossings.
      for (std::int64_t candidate : ends)
        if (std::llabs(candidate - nominal_end) < std::llabs(loop_end - nominal_end)) loop_end = candidate;
    }
  }
  // A crossing before the nominal end can leave a one-period loop shorter than a period.
  if (loop_end - loop_start < P) return fail;

  float jump = 0.0f;
  for (std::size_t c = 0; c < fc.channels(); ++c) {
    // The end is exclusive: loop_end - 1 is played just before loop_start, in place of loop_start
    // - 1, so the difference of those two is the jump. The largest channel counts, and a NaN, once
    // met, stays.
    const float d =
        std::fabs(fc(static_cast<std::size_t>(loop_end - 1), c) - fc(static_cast<std::size_t>(loop_start - 1), c));
    jump = (c == 0 || std::isnan(d) || d > jump) ? d : jump;
  }
  AdaptiveXfadeOptions xfade_options;
  xfade_options.style.sample_rate = sample_rate;
  const std::int64_t xfade =
      choose_adaptive_xfade_samples(fc, static_cast<double>(loop_start), static_cast<double>(loop_end), xfade_options);

  QuickLoopResult out;
  out.success = true;
  out.loop_start = loop_start;
  out.loop_end = loop_end;
  out.loop_length = loop_end - loop_start;
  out.period = P;
  out.crossfade_length = xfade;
  out.seam_jump = static_cast<double>(jump);
  return out;
}

}  // namespace qm::analysis
