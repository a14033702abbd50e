/*
 * Turns loosely typed options into usable numbers and names, then proposes, ranks and grades loop
 * candidates. Positions and lengths are whole frames, and a loop runs from s up to but not
 * including e. Length limits shape the target lengths, sparse_pairs matches those targets against
 * sorted anchors and gives each pair a cheap seam cost, and bucket_finalists narrows scored rows
 * to a shortlist spread over loop lengths. The last functions turn seam measures into a confidence
 * and a label. Costs and ranks are better when lower, confidence when higher. The functions share
 * no mutable state, so each result depends on the arguments alone.
 */
#include "analysis/best_loop_stages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::analysis {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// A length option read as a real; text that is no number fails.
double option_real(const Json& value) { return strict_real(value); }

// Flooring first matters below zero: -0.5 becomes -1, where plain truncation would give 0.
std::int64_t floor_int(double x) { return trunc_int(std::floor(x)); }

double clamp_pct(double pct) { return keep_min(100.0, keep_max(5.0, pct)); }

// A number used as it is: numbers and truth values only.
double plain_number(const Json& value, const char* name) {
  // Numeric text is refused here with TypeError, as is null, so callers must test for an absent
  // option first.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw TypeError(std::string(name) + " must be a number.");
}

// A real from an option whose conversion failures fall back; nullopt then.
std::optional<double> readable_real(const Json& value) {
  // Only the two conversion errors turn into nullopt; any other exception still reaches the
  // caller.
  try {
    return strict_real(value);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// The comparison is false for NaN, so NaN becomes 0 here, while min1 below turns NaN into 1.
// Swapping the operands would change both results.
double nonneg(double x) { return x > 0.0 ? x : 0.0; }
double min1(double x) { return x < 1.0 ? x : 1.0; }
double clamp01(double x) { return nonneg(min1(x)); }

}  // namespace

// ---------------------------------------------------------------------------
std::string normalize_search_mode(const Json& search_mode, const Json& search_start_sample,
                                  const Json& search_end_sample) {
  // A recognised mode wins over the bounds, whatever its case or outer spaces. Other text is not
  // an error: it falls through to the bounds, where both must be given for "manual" and a single
  // one still means "legacy".
  const std::string text = truthy(search_mode) ? to_lower(strip(value_text(search_mode))) : std::string();
  if (text == "auto" || text == "manual" || text == "block") return text;
  return (!search_start_sample.is_null() && !search_end_sample.is_null()) ? "manual" : "legacy";
}

// Folds the accepted synonyms into the three names that the budget and limit functions below
// compare against exactly. Unknown text ends as "Balanced", so "High" gives "Deep" and "ultra"
// gives "Balanced".
std::string normalize_quality_mode(const Json& quality_mode) {
  const std::string key = to_lower(strip(truthy(quality_mode) ? value_text(quality_mode) : std::string("Balanced")));
  if (key == "fast" || key == "loose") return "Fast";
  if (key == "balanced" || key == "medium") return "Balanced";
  if (key == "best" || key == "deep" || key == "high" || key == "high quality" || key == "high-quality" ||
      key == "strict")
    return "Deep";
  return "Balanced";
}

double normalize_curve_amount(const Json& curve_amount) {
  double value = 1.0;
  // A falsy amount means the neutral 1.0, not the 0.05 floor applied at the end; unreadable and
  // non-finite values also end at 1.0.
  if (truthy(curve_amount)) value = readable_real(curve_amount).value_or(1.0);
  if (!std::isfinite(value)) value = 1.0;
  return keep_min(8.0, keep_max(0.05, value));
}

double normalize_filter_frequency(const Json& filter_frequency, double sample_rate) {
  const std::optional<double> value = readable_real(filter_frequency);
  // The default stays below half the sample rate: at 32000 Hz it is 14400, at 48000 Hz it is
  // 20000. A finite value given by the caller is returned unchanged, without clamping.
  if (!value.has_value() || !std::isfinite(*value)) return keep_min(20000.0, 0.45 * sample_rate);
  return *value;
}

// ---------------------------------------------------------------------------
LoopLengthLimits loop_length_limits(const BestLoopOptions& o, double sample_rate, bool auto_mode,
                                    std::int64_t sustain_len, std::optional<std::int64_t> auto_min) {
  const double len = static_cast<double>(sustain_len);
  std::int64_t min_len;
  // The first option present decides: samples, then milliseconds, then percent. These explicit
  // forms never go below 128 frames, and unreadable values throw. The automatic minimum is used as
  // given, without that floor.
  if (!o.min_loop_samples.is_null()) min_len = std::max<std::int64_t>(128, strict_int(o.min_loop_samples));
  else if (!o.min_loop_ms.is_null())
    min_len = std::max<std::int64_t>(128, round_to_int(option_real(o.min_loop_ms) * sample_rate / 1000.0));
  else if (!o.min_loop_percent.is_null())
    min_len = std::max<std::int64_t>(128, floor_int(len * clamp_pct(option_real(o.min_loop_percent)) / 100.0));
  else if (auto_mode && auto_min.has_value()) min_len = *auto_min;
  else min_len = std::max<std::int64_t>(128, floor_int(len * clamp_pct(option_real(o.min_length_pct)) / 100.0));
  // In auto mode the automatic minimum also raises an explicit one: 500 requested frames with an
  // automatic minimum of 800 give 800.
  if (auto_mode && auto_min.has_value()) min_len = std::max(min_len, *auto_min);

  std::int64_t base;
  // An explicit maximum is not lifted to min_len, and max_len is later capped by the sustain, so
  // max_len can end up below min_len. With 100 sustain frames and a minimum of 128, max_len is 100
  // and sparse_pairs accepts no pair.
  if (truthy(o.max_loop_ms)) base = trunc_int(option_real(o.max_loop_ms) * sample_rate / 1000.0);
  else if (auto_mode) base = std::max<std::int64_t>({min_len, sustain_len, 256});
  else base = std::max<std::int64_t>({min_len, floor_int(0.5 * len), 256});

  LoopLengthLimits limits;
  limits.min_len = min_len;
  limits.max_len = std::min(sustain_len, base);
  const double preferred_ms = truthy(o.preferred_loop_ms) ? plain_number(o.preferred_loop_ms, "preferred_loop_ms")
                                                          : 1500.0;
  // The sustain length is applied last and so beats min_len; max_len plays no part. At 44100 Hz
  // the default 1500 ms is 66150 frames before these bounds.
  limits.preferred_len = std::min(std::max(min_len, trunc_int(preferred_ms * sample_rate / 1000.0)), sustain_len);
  return limits;
}

// ---------------------------------------------------------------------------
std::vector<std::int64_t> grid_anchors(std::int64_t sustain_start, std::int64_t sustain_end, std::int64_t sustain_len) {
  // Widens the step for long sustains to hold the grid to about 4096 anchors: 10000 frames give a
  // step of 3. The lower bound of 1 keeps the loop below moving when the sustain is empty.
  const std::int64_t spacing =
      std::max<std::int64_t>(1, trunc_int(std::ceil(static_cast<double>(sustain_len) / 4096.0)));
  std::vector<std::int64_t> out;
  for (std::int64_t f = std::max<std::int64_t>(1, sustain_start); f < sustain_end; f += spacing) out.push_back(f);
  return out;
}

std::vector<std::int64_t> loop_targets(std::int64_t sustain_len, std::int64_t min_len, std::int64_t max_len,
                                       std::optional<std::int64_t> mod_period) {
  std::vector<std::int64_t> targets;
  // Keeps the first occurrence and the order of arrival, since several ratios can clamp to the
  // same length.
  const auto add = [](std::vector<std::int64_t>& list, std::int64_t v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  };
  for (double ratio : SM_LENGTH_RATIOS) {
    const std::int64_t t = floor_int(static_cast<double>(sustain_len) * ratio);
    add(targets, std::min(max_len, std::max(min_len, t)));
  }
  add(targets, min_len);
  add(targets, max_len);
  // Without a period there is nothing to snap to, and a zero period would divide by zero below.
  if (!mod_period.has_value() || *mod_period == 0) return targets;
  const std::int64_t mod = *mod_period;
  std::vector<std::int64_t> snapped;
  for (std::int64_t target : targets) {
    // Snaps to a whole number of periods when the result is within limits and at most 20% off.
    // With a period of 300, target 1000 gives 3 cycles and becomes 900, an error of 0.1. With a
    // period of 700 the nearest is 700, an error of 0.3, so 1000 stays.
    const std::int64_t cycles = round_to_int(static_cast<double>(target) / static_cast<double>(mod));
    if (cycles >= 1) {
      const std::int64_t whole = cycles * mod;
      const double error =
          std::fabs(static_cast<double>(whole) / static_cast<double>(std::max<std::int64_t>(target, 1)) - 1.0);
      if (min_len <= whole && whole <= max_len && error <= 0.2) target = whole;
    }
    // Deduplicated again, because different targets can snap to the same multiple.
    add(snapped, target);
  }
  return snapped;
}

std::int64_t end_anchor_limit(const std::string& quality_mode) {
  if (quality_mode == "Fast") return 768;
  if (quality_mode == "Deep") return 3072;
  return 1536;
}

std::vector<std::int64_t> thin_end_anchors(const std::vector<std::int64_t>& crossings, std::int64_t end_limit) {
  const std::size_t n = crossings.size();
  // A limit below 2 means no thinning; a limit of 1 would also make the step's divisor zero.
  if (end_limit < 2 || n <= static_cast<std::size_t>(end_limit)) return crossings;
  const std::size_t limit = static_cast<std::size_t>(end_limit);
  const double step = static_cast<double>(n - 1) / static_cast<double>(limit - 1);
  std::vector<std::int64_t> out;
  out.reserve(limit);
  for (std::size_t i = 0; i < limit; ++i) {
    // Picks evenly spaced positions and names the last one outright, so floating-point rounding
    // cannot lose the final anchor. Ten crossings with a limit of 4 give a step of 3 and positions
    // 0, 3, 6 and 9.
    const std::size_t pos = i + 1 == limit ? n - 1
                                           : static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
    // Positions strictly rise because the step exceeds 1, so this only drops equal neighbouring
    // values in the input.
    if (out.empty() || crossings[pos] != out.back()) out.push_back(crossings[pos]);
  }
  return out;
}

std::vector<CheapCandidate> sparse_pairs(const std::vector<double>& sig, const std::vector<std::int64_t>& crossings,
                                         const std::vector<std::int64_t>& end_crossings,
                                         const std::vector<std::int64_t>& targets, std::int64_t min_len,
                                         std::int64_t max_len, double tolerance) {
  std::vector<CheapCandidate> rows;
  // Maps each (s, e) pair to its index in rows, so a pair reached through several targets keeps a
  // single row.
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> where;
  const std::int64_t count = static_cast<std::int64_t>(crossings.size());
  const std::int64_t sig_len = static_cast<std::int64_t>(sig.size());
  for (std::int64_t target : targets) {
    const double divisor = static_cast<double>(std::max<std::int64_t>(target, 1));
    for (std::int64_t e : end_crossings) {
      const std::int64_t desired = e - target;
      // The binary search needs crossings in ascending order. The window then covers up to five
      // starts: two below the desired frame, the first at or above it, and two more.
      const std::int64_t pos = std::lower_bound(crossings.begin(), crossings.end(), desired) - crossings.begin();
      for (std::int64_t index = std::max<std::int64_t>(0, pos - 2); index < std::min(count, pos + 3); ++index) {
        const std::int64_t s = crossings[static_cast<std::size_t>(index)];
        const std::int64_t loop_len = e - s;
        if (loop_len < min_len || loop_len > max_len) continue;
        // Relative miss from the target: 950 frames for a target of 1000 gives 0.05. It is both
        // the filter and a term of the cost.
        const double length_error = std::fabs(static_cast<double>(loop_len) / divisor - 1.0);
        if (length_error > tolerance) continue;
        // The seam reads two frames before each end of the pair.
        if (s < MIN_ANCHOR_FRAME || e > sig_len) continue;
        const auto at = [&](std::int64_t i) { return sig[static_cast<std::size_t>(i)]; };
        // On wrapping, frame s follows e - 1 instead of s - 1, so the seam is smooth when those
        // two frames match in level and, on the next line, in slope.
        const double amp = std::fabs(at(e - 1) - at(s - 1));
        const double slope = std::fabs((at(e - 1) - at(e - 2)) - (at(s - 1) - at(s - 2)));
        // For example, amp 0.02, slope 0.01 and length error 0.05 give 0.014 + 0.003 + 0.05 =
        // 0.067.
        const double cheap = 0.7 * amp + 0.3 * slope + length_error;
        const auto key = std::make_pair(s, e);
        const auto found = where.find(key);
        // The index is taken from rows.size() before the row is appended, so the order of these
        // two statements matters.
        if (found == where.end()) {
          where.emplace(key, rows.size());
          rows.push_back({cheap, s, e, target});
        } else if (cheap < rows[found->second].cheap) {
          // Cost and target change together, so the row names the target that gave its lowest
          // cost. On a tie the earlier target stays.
          rows[found->second].cheap = cheap;
          rows[found->second].target = target;
        }
      }
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------
QualityBudget quality_budget(const std::string& quality_mode) {
  if (quality_mode == "Fast") return {800, 10};
  if (quality_mode == "Deep") return {3600, 60};
  return {1800, 24};
}

namespace {
// Lowest score first, then the longer loop on an exact tie; the stable sort leaves full ties in
// input order, which keeps results repeatable.
template <typename Row, typename Score>
void sort_rows(std::vector<Row>& rows, Score score) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const double sa = score(a), sb = score(b);
    if (sa < sb) return true;
    if (sa == sb) return (a.e - a.s) > (b.e - b.s);
    return false;
  });
}
}  // namespace

void sort_by_candidate_order(std::vector<CheapCandidate>& rows) {
  sort_rows(rows, [](const CheapCandidate& r) { return r.cheap; });
}

void sort_by_candidate_order(std::vector<ScoredCandidate>& rows) {
  sort_rows(rows, [](const ScoredCandidate& r) { return r.score; });
}

// Splits lengths into fifths of max_len: 4500 of 10000 gives 2.25 and bucket 2. A loop of exactly
// max_len computes to 5 and is clamped into bucket 4, which keeps the index valid for the five
// buckets below.
std::int64_t length_bucket(std::int64_t loop_len, std::int64_t max_len) {
  const double ratio = static_cast<double>(loop_len) / static_cast<double>(std::max<std::int64_t>(max_len, 1));
  const std::int64_t index = trunc_int(ratio * 5.0);
  return std::min<std::int64_t>(4, std::max<std::int64_t>(0, index));
}

std::vector<ScoredCandidate> bucket_finalists(const std::vector<ScoredCandidate>& scored, std::int64_t max_len,
                                              std::int64_t per_bucket) {
  std::vector<std::vector<ScoredCandidate>> buckets(5);
  for (const ScoredCandidate& row : scored)
    buckets[static_cast<std::size_t>(length_bucket(row.e - row.s, max_len))].push_back(row);
  std::vector<ScoredCandidate> finalists;
  for (auto& bucket : buckets) {
    // Each length range keeps its own best rows, so many good loops of similar length cannot crowd
    // out the others. A negative per_bucket keeps none.
    sort_by_candidate_order(bucket);
    const std::size_t keep = std::min(bucket.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, per_bucket)));
    finalists.insert(finalists.end(), bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  // Rows were appended bucket by bucket, so the overall order has to be restored.
  sort_by_candidate_order(finalists);
  return finalists;
}

std::pair<std::int64_t, std::int64_t> auto_xfade_bounds(const Json& min_xfade_ms, const Json& max_xfade_ms,
                                                        double sample_rate) {
  // An infinite limit counts as no limit given at all.
  const auto frames_of = [&](const Json& option) -> std::optional<std::int64_t> {
    const std::optional<double> ms = readable_real(option);
    if (!ms.has_value() || *ms == INF) return std::nullopt;
    return round_to_int(keep_max(0.0, *ms) * sample_rate / 1000.0);
  };
  // The minimum is at least 2 frames, while the maximum may be 0 and falls back to half a second,
  // 22050 frames at 44100 Hz. The pair is not put in order: a 0 ms maximum yields a first value
  // above the second.
  const std::int64_t auto_min = std::max<std::int64_t>(2, frames_of(min_xfade_ms).value_or(2));
  const std::optional<std::int64_t> max_frames = frames_of(max_xfade_ms);
  const std::int64_t auto_max = max_frames.has_value() ? std::max<std::int64_t>(0, *max_frames)
                                                       : round_to_int(0.5 * sample_rate);
  return {auto_min, auto_max};
}

// ---------------------------------------------------------------------------
bool replaces_best(double rank, std::int64_t length, double best_rank, std::int64_t best_length) {
  // A full tie in rank and length keeps the current best, so the candidate seen first wins.
  return rank < best_rank || (rank == best_rank && length > best_length);
}

// ---------------------------------------------------------------------------
std::string fallback_tier(double wrap_corr) {
  // Bounds are inclusive: exactly 0.8 is "strict". quality_label_for compares these names
  // literally.
  if (wrap_corr >= 0.8) return "strict";
  if (wrap_corr >= 0.6) return "usable";
  return "fallback";
}

double quality_score_limit(const std::string& quality_mode) {
  if (quality_mode == "Fast") return 0.9;
  if (quality_mode == "Deep") return 0.7;
  return 0.8;
}

std::int64_t crossfade_cap_frames(const Json& max_xfade_ms, double sample_rate) {
  const std::optional<double> ms = readable_real(max_xfade_ms);
  if (!ms.has_value() || *ms == INF) return trunc_int(0.5 * sample_rate);
  // Truncates where auto_xfade_bounds rounds: 10.02 ms at 44100 Hz is 441.882 frames, so 441 here
  // and 442 there.
  return trunc_int(keep_max(0.0, *ms) * sample_rate / 1000.0);
}

PostMeasures post_measures(const LoopQualityMetrics& m) {
  // Filled by position, so this order must follow the field order of PostMeasures.
  return {m.peak_jump_after, m.derivative_jump_after, m.rms_diff_after, m.fade_dip_after, m.fade_entry_jump_after};
}

double loop_confidence(double wrap_corr, double total_score, const PostMeasures& p) {
  const double raw = clamp01(0.55 * nonneg(wrap_corr) + 0.45 * (1.0 - clamp01(nonneg(total_score))));
  // The penalty caps the confidence instead of being subtracted from it. Correlation 0.9 and score
  // 0.2 give raw 0.855; peak 0.01, deriv 0.02 and rms 0.1 give penalty 0.33, so the answer is
  // 0.67. A NaN measure makes the penalty 1 and the confidence 0.
  const double penalty = min1(8.0 * p.peak + 5.0 * p.deriv + 1.5 * p.rms + 0.5 * p.fade_dip + 8.0 * p.fade_entry);
  const double limit = 1.0 - penalty;
  return nonneg(limit < raw ? limit : raw);
}

LoopLabel quality_label_for(const PostMeasures& p, const std::string& tier) {
  const auto within = [&](double peak, double deriv, double rms, double dip, double entry) {
    return p.peak <= peak && p.deriv <= deriv && p.rms <= rms && p.fade_dip <= dip && p.fade_entry <= entry;
  };
  // Checked from best to worst, with inclusive limits. The tier can hold a good seam back:
  // measures fit for "Excellent" with tier "fallback" land on "Acceptable with Xfade".
  if (within(0.005, 0.012, 0.12, 0.35, 0.005) && tier == "strict") return {"Excellent", 0.98, std::nullopt};
  if (within(0.015, 0.035, 0.2, 0.55, 0.015) && (tier == "strict" || tier == "usable"))
    return {"Good", 0.88, std::nullopt};
  if (within(0.04, 0.08, 0.35, 0.8, 0.04)) return {"Acceptable with Xfade", 0.68, "Fallback loop candidate used."};
  // Fade dip and fade entry no longer count at this step. A NaN in peak, deriv or rms fails every
  // comparison and ends at "Bad Loop".
  if (p.peak <= 0.09 && p.deriv <= 0.15 && p.rms <= 0.5)
    return {"Needs Review", 0.45, "Loop may not be smooth \u2014 manual adjustment recommended."};
  return {"Bad Loop", 0.25, "Loop seam remains rough after crossfade \u2014 manual adjustment recommended."};
}

std::optional<StaticSynthGrade> static_synth_grade(const LoopQualityMetrics& m, bool zero_ok) {
  if (!zero_ok) return std::nullopt;
  const auto within = [&](double peak, double deriv, double rms, double dip, double entry) {
    return m.peak_jump_after <= peak && m.derivative_jump_after <= deriv && m.rms_diff_after <= rms &&
           m.fade_dip_after <= dip && m.fade_entry_jump_after <= entry;
  };
  // Uses the same measure limits as the top two labels of quality_label_for, but needs no
  // correlation tier. Anything rougher gets no grade at all rather than a lower label.
  if (within(0.005, 0.012, 0.12, 0.35, 0.005)) return StaticSynthGrade{"Excellent", 0.95, 0.05};
  if (within(0.015, 0.035, 0.2, 0.55, 0.015)) return StaticSynthGrade{"Good", 0.85, 0.12};
  return std::nullopt;
}

}  // namespace qm::analysis
