/*
 * Rates how smoothly a loop from start to end wraps, and picks a crossfade length for it. The
 * loop's tail is rendered as the fade would leave it and compared with the samples just before
 * start, because those are what naturally lead into the loop's first sample. sm_refine_crossfade
 * drives the rest: it scores the unfaded loop, then the candidate lengths in ascending order, with
 * each score built from the simulated tail and the click risk. Lower scores and risks are better,
 * and no state is kept between calls.
 */
#include "analysis/loop_synth_seam.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qm::analysis {

Json SynthSeamScore::to_json() const {
  Json out = SeamScore::to_json();
  out["click_risk"] = click_risk;
  out["micro_level_db"] = micro_level_db;
  return out;
}

namespace {
double rms_of(const std::vector<double>& v) { return rms(SignalView(v)); }
}  // namespace

// Blends the loop's last samples towards those before start, pairing samples at equal distance
// from end and from start. With an effective length of two or more, the last sample becomes
// sig[start - 1]; with a length of one the tail is unchanged.
std::vector<double> sm_simulated_tail(const SignalView& sig, std::int64_t start, std::int64_t end, std::int64_t window,
                                      std::int64_t xfade_len) {
  const auto n = static_cast<std::int64_t>(sig.size());
  if (window < 0 || end > n || window > end) throw ValueError("tail window lies outside the signal");
  std::vector<double> tail(static_cast<std::size_t>(window));
  for (std::int64_t i = 0; i < window; ++i)
    tail[static_cast<std::size_t>(i)] = sig[static_cast<std::size_t>(end - window + i)];
  // The crossfade takes its source from before `start`, so it can be no
  // longer than the pre-roll, nor than the loop itself.
  const std::int64_t L = std::min({std::max<std::int64_t>(0, xfade_len), start, end - start});
  if (L <= 0) return tail;
  const std::int64_t overlap = std::min(window, L);
  // When the window is shorter than the fade, only the fade's later part is visible, so the curve
  // is entered midway: L = 256 and window = 64 start at k = 192, not 0.
  const std::int64_t fade_offset = L - overlap;
  // Dividing by L - 1 brings t to exactly 1 on the last sample; the minimum of 1 avoids a division
  // by zero when L is 1.
  const double denom = static_cast<double>(std::max<std::int64_t>(L - 1, 1));
  for (std::int64_t j = 0; j < overlap; ++j) {
    const double k = static_cast<double>(fade_offset + j);
    const double t = std::clamp(k / denom, 0.0, 1.0);
    // Smoothstep: t = 0.25 gives 0.15625 and t = 0.5 gives 0.5. The two weights add up to 1.
    const double fade_in = t * t * (3.0 - 2.0 * t);
    const double source = sig[static_cast<std::size_t>(start - overlap + j)];
    double& old = tail[static_cast<std::size_t>(window - overlap + j)];
    old = old * (1.0 - fade_in) + source * fade_in;
  }
  return tail;
}

double sm_click_risk(const SignalView& x, std::int64_t start, std::int64_t end, std::int64_t xfade_len) {
  const auto n = static_cast<std::int64_t>(x.size());
  if (start < 2 || end < 2 || end > n || end <= start) return std::numeric_limits<double>::infinity();
  double end_value, end_slope;
  if (xfade_len > 0) {
    const auto rendered = sm_simulated_tail(x, start, end, std::min<std::int64_t>(64, end), xfade_len);
    end_value = rendered.back();
    end_slope = rendered.size() >= 2 ? rendered[rendered.size() - 1] - rendered[rendered.size() - 2] : 0.0;
  } else {
    end_value = x[static_cast<std::size_t>(end - 1)];
    end_slope = x[static_cast<std::size_t>(end - 1)] - x[static_cast<std::size_t>(end - 2)];
  }
  const double start_value = x[static_cast<std::size_t>(start - 1)];
  const double start_slope = x[static_cast<std::size_t>(start - 1)] - x[static_cast<std::size_t>(start - 2)];
  const double value_jump = std::fabs(end_value - start_value);
  const double slope_jump = std::fabs(end_slope - start_slope);
  // The level comes from the unfaded signal even when a fade is modelled, so every fade length is
  // judged against the same reference.
  const std::int64_t w = std::min({std::int64_t{64}, start, end});
  const double rms_end = rms(x.slice(static_cast<std::size_t>(end - w), static_cast<std::size_t>(end)));
  const double rms_start = rms(x.slice(static_cast<std::size_t>(start - w), static_cast<std::size_t>(start)));
  const double local_rms = keep_max(0.5 * (rms_end + rms_start), 1e-06);
  return (0.75 * value_jump + 0.25 * slope_jump) / local_rms;
}

std::optional<SynthSeamScore> sm_candidate_score(const SignalView& x, std::int64_t start, std::int64_t end,
                                                 double target_length_in, double tolerance_in, std::int64_t xfade_len) {
  const std::int64_t loop_len = end - start;
  const auto n = static_cast<std::int64_t>(x.size());
  const std::int64_t target_length = std::max<std::int64_t>(1, trunc_int(target_length_in));
  const double tolerance = keep_max(1e-06, tolerance_in);
  const double length_error = std::fabs(static_cast<double>(loop_len) / static_cast<double>(target_length) - 1.0);
  if (loop_len <= 0 || start < 2 || end > n) return std::nullopt;
  // The small slack keeps rounding from refusing a loop that sits exactly on the tolerance.
  if (length_error > tolerance + 1e-12) return std::nullopt;
  // A quarter of the loop, between 64 and 4096 samples, but never reaching before the signal: a
  // loop of 2000 compares 500.
  const std::int64_t window = std::min({std::int64_t{4096}, std::max<std::int64_t>(64, loop_len / 4), start, end});
  if (window < 2) return std::nullopt;

  const std::vector<double> before_end = sm_simulated_tail(x, start, end, window, xfade_len);
  // Limits the comparison to 512 points: a window of 4096 is read at every 8th sample.
  const auto stride =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(window) / 512.0)));
  std::vector<double> a, b;
  for (std::int64_t i = 0; i < window; i += stride) {
    a.push_back(x[static_cast<std::size_t>(start - window + i)]);
    b.push_back(before_end[static_cast<std::size_t>(i)]);
  }
  const double rms_a = rms_of(a), rms_b = rms_of(b);
  const double local_rms = keep_max(0.5 * (rms_a + rms_b), 1e-06);
  double sq = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    sq += d * d;
  }
  // Dividing by the squared level makes quiet and loud tones comparable; rms_difference below
  // stays in signal units.
  const double normalized_mse = (sq / static_cast<double>(a.size())) / (local_rms * local_rms + 1e-09);
  const double rms_difference = std::fabs(rms_a - rms_b);

  double end_value, end_slope;
  if (xfade_len > 0) {
    const auto endpoint = sm_simulated_tail(x, start, end, std::min<std::int64_t>(2, end), xfade_len);
    end_value = endpoint.back();
    end_slope = endpoint.size() >= 2 ? endpoint[endpoint.size() - 1] - endpoint[endpoint.size() - 2] : 0.0;
  } else {
    end_value = x[static_cast<std::size_t>(end - 1)];
    end_slope = x[static_cast<std::size_t>(end - 1)] - x[static_cast<std::size_t>(end - 2)];
  }
  const double s1 = x[static_cast<std::size_t>(start - 1)], s2 = x[static_cast<std::size_t>(start - 2)];
  const double value_jump = std::fabs(end_value - s1) / local_rms;
  const double slope_jump = std::fabs(end_slope - (s1 - s2)) / local_rms;
  const double seam = 0.7 * value_jump + 0.3 * slope_jump;

  double micro_level_db = 0.0;
  // A fade can match the last sample and still leave a level step across the wrap, so the rendered
  // tail is measured against the loop's opening. Under 16 samples the step counts as 0 dB.
  if (xfade_len > 0) {
    const std::int64_t micro = std::min({std::int64_t{256}, loop_len, start, n - start});
    if (micro >= 16) {
      const double tail_rms = rms_of(sm_simulated_tail(x, start, end, micro, xfade_len));
      const double head_rms = rms(x.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(start + micro)));
      micro_level_db = std::fabs(20.0 * std::log10((tail_rms + 1e-12) / (head_rms + 1e-12)));
    }
  }
  // A length error at the full tolerance adds 0.25. The first 3 dB of level step are free and
  // anything above 12 dB adds no more, so 6 dB costs 0.06 and the most is 0.18.
  const double score = 0.4 * normalized_mse + 0.1 * rms_difference + 0.25 * seam + 0.25 * (length_error / tolerance) +
                       0.02 * keep_max(0.0, keep_min(12.0, micro_level_db) - 3.0);
  const double corr = norm_corr(a, b);

  SynthSeamScore rec;
  rec.total_score = score;
  rec.average_corr = rec.wrap_corr = rec.continuation_corr = corr;
  rec.rms = rec.continuation_rms = rms_difference;
  rec.amp_jump = value_jump;
  rec.deriv = slope_jump;
  rec.stereo = 0.0;
  rec.click_risk = sm_click_risk(x, start, end, xfade_len);
  rec.micro_level_db = micro_level_db;
  return rec;
}

// Lengths stop at 15% of the loop, the pre-roll or max_length, whichever is least. A start of
// 10000 and a loop of 2000 give 2, 16, 32, 64, 128, 150, 256 and 300. A min_length above that cap
// is lowered to it, so the list is empty only when the cap is under 2.
CrossfadeCandidates sm_crossfade_candidates(std::int64_t loop_start, std::int64_t loop_len, double min_length,
                                            std::optional<double> max_length) {
  CrossfadeCandidates out;
  out.available_pre_roll = std::max<std::int64_t>(0, loop_start);
  std::int64_t cap =
      std::min(out.available_pre_roll,
               std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(static_cast<double>(loop_len) * 0.15))));
  if (max_length) cap = std::min(cap, std::max<std::int64_t>(0, trunc_int(*max_length)));
  if (cap < 2) return out;
  const std::int64_t floor_len = std::min(cap, std::max<std::int64_t>(2, trunc_int(min_length)));
  const std::int64_t target =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(static_cast<double>(loop_len) * 0.15)));
  std::set<std::int64_t> values;
  for (auto v : SM_XFADE_LENGTHS)
    if (floor_len <= v && v <= cap) values.insert(v);
  values.insert(floor_len);
  // target is never below cap, so factors from 1.0 up all land on cap and the set merges them; the
  // half may fall under floor_len and is then filtered out below.
  for (double factor : {0.5, 1.0, 2.0, 3.0})
    values.insert(std::min(cap, std::max<std::int64_t>(2, static_cast<std::int64_t>(
                                                              std::nearbyint(static_cast<double>(target) * factor)))));
  values.insert(cap);
  for (auto v : values)
    if (floor_len <= v && v <= cap) out.lengths.push_back(v);
  return out;
}

RefinedCrossfade sm_refine_crossfade(const SignalView& sig, std::int64_t start, std::int64_t end, double target_length,
                                     double tolerance, double min_length, std::optional<double> max_length) {
  const std::int64_t loop_len = end - start;
  const CrossfadeCandidates cands = sm_crossfade_candidates(start, loop_len, min_length, max_length);
  const std::int64_t available = cands.available_pre_roll;
  const auto base = sm_candidate_score(sig, start, end, target_length, tolerance, 0);
  // An unfaded loop that already passes all three limits is left alone.
  if (base && base->click_risk <= SM_RAW_CLICK_RISK_LIMIT && base->total_score <= SM_RAW_SCORE_LIMIT &&
      base->wrap_corr >= SM_RAW_WRAP_CORR_LIMIT)
    return {0, base};
  if (cands.lengths.empty()) return {0, base};

  RefinedCrossfade best{0, base};
  double best_refined = std::numeric_limits<double>::infinity();
  for (const std::int64_t length : cands.lengths) {
    auto score = sm_candidate_score(sig, start, end, target_length, tolerance, length);
    if (!score) continue;
    // Lengths ascend, so this takes the shortest fade that is quiet enough, even if another has a
    // lower total score, and skips the safety step.
    if (score->click_risk <= SM_FADED_CLICK_RISK_LIMIT) return {length, score};
    // A slight preference for short fades: using the whole pre-roll adds just 0.002.
    const double refined = score->total_score + 0.002 * static_cast<double>(length) /
                                                    static_cast<double>(std::max<std::int64_t>(available, 1));
    if (refined < best_refined) {
      best = {length, score};
      best_refined = refined;
    }
  }
  const double len_d = static_cast<double>(loop_len);
  // A loop of 2000 asks for max(160, 400) = 400 samples, one of 20000 for max(1600, 1024) = 1600;
  // the result is then held within the candidate range.
  double safety_real =
      keep_min(static_cast<double>(available), keep_max(0.08 * len_d, keep_min(1024.0, keep_max(1.0, 0.2 * len_d))));
  std::int64_t safety = trunc_int(safety_real);
  safety = std::max(cands.lengths.front(), std::min(safety, cands.lengths.back()));
  if (best.length < safety && safety > 1) {
    const double best_risk = sm_click_risk(sig, start, end, best.length);
    const double safety_risk = sm_click_risk(sig, start, end, safety);
    // While the best fade is still risky, a longer one is preferred even at up to 10% more risk:
    // 0.3 accepts 0.33.
    if (best_risk >= 0.2 && safety_risk <= best_risk * 1.1) {
      auto safety_score = sm_candidate_score(sig, start, end, target_length, tolerance, safety);
      if (safety_score) best = {safety, safety_score};
    }
  }
  return best;
}

}  // namespace qm::analysis
