#pragma once
// The stages of the best-loop search that are plain rules on numbers and
// texts, kept apart so that each can be checked against its own table.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/best_loop.hpp"
#include "analysis/loop_quality.hpp"
#include "analysis/loop_synth_seam.hpp"

namespace qm::analysis {

// --- entry -----------------------------------------------------------------
// "auto", "manual" or "block" as given (trimmed, lower-cased); otherwise
// "manual" with both sample bounds present and "legacy" without.
std::string normalize_search_mode(const Json& search_mode, const Json& search_start_sample,
                                  const Json& search_end_sample);
// "Fast", "Balanced" or "Deep" from the quality option and its aliases.
std::string normalize_quality_mode(const Json& quality_mode);
// Finite, clamped to 0.05 .. 8.0; 1.0 for empty, zero or unreadable values.
double normalize_curve_amount(const Json& curve_amount);
// Finite; min(20000, 0.45 x rate) for absent, unreadable or non-finite values.
double normalize_filter_frequency(const Json& filter_frequency, double sample_rate);

// --- loop length limits --------------------------------------------------------
struct LoopLengthLimits {
  std::int64_t min_len = 0;
  std::int64_t max_len = 0;
  std::int64_t preferred_len = 0;
};
LoopLengthLimits loop_length_limits(const BestLoopOptions& options, double sample_rate, bool auto_mode,
                                    std::int64_t sustain_len, std::optional<std::int64_t> auto_min_loop_samples);

// --- candidate generation ----------------------------------------------------
// Anchors that can start or end a scored loop: frames below 2 are left out,
// since a seam needs the two frames before a start.
inline constexpr std::int64_t MIN_ANCHOR_FRAME = 2;
std::vector<std::int64_t> grid_anchors(std::int64_t sustain_start, std::int64_t sustain_end, std::int64_t sustain_len);
std::vector<std::int64_t> loop_targets(std::int64_t sustain_len, std::int64_t min_len, std::int64_t max_len,
                                       std::optional<std::int64_t> mod_period);
std::int64_t end_anchor_limit(const std::string& quality_mode);
std::vector<std::int64_t> thin_end_anchors(const std::vector<std::int64_t>& crossings, std::int64_t end_limit);

struct CheapCandidate {
  double cheap = 0.0;
  std::int64_t s = 0;
  std::int64_t e = 0;
  std::int64_t target = 0;
};
// Pairs near each target length, one per distinct (s, e) in first-stored
// order, each with the lowest cheap score any target gave it.
std::vector<CheapCandidate> sparse_pairs(const std::vector<double>& analysis_sig,
                                         const std::vector<std::int64_t>& crossings,
                                         const std::vector<std::int64_t>& end_crossings,
                                         const std::vector<std::int64_t>& targets, std::int64_t min_len,
                                         std::int64_t max_len, double tolerance);

// --- pre-scoring and finalists -----------------------------------------------
struct QualityBudget {
  std::int64_t cheap_budget = 1800;
  std::int64_t per_bucket = 24;
};
QualityBudget quality_budget(const std::string& quality_mode);
// Lower score first, then the longer loop, else the earlier row.
void sort_by_candidate_order(std::vector<CheapCandidate>& rows);

struct ScoredCandidate {
  double score = 0.0;
  std::int64_t s = 0;
  std::int64_t e = 0;
  std::int64_t target = 0;
  SynthSeamScore sc;
};
void sort_by_candidate_order(std::vector<ScoredCandidate>& rows);
// Bucket index of a loop length against the longest allowed loop (0 .. 4).
std::int64_t length_bucket(std::int64_t loop_len, std::int64_t max_len);
// The best `per_bucket` rows of each of the five length buckets, in candidate
// order over all buckets.
std::vector<ScoredCandidate> bucket_finalists(const std::vector<ScoredCandidate>& scored, std::int64_t max_len,
                                              std::int64_t per_bucket);
// (auto_min_xfade, auto_max_xfade) in frames.
std::pair<std::int64_t, std::int64_t> auto_xfade_bounds(const Json& min_xfade_ms, const Json& max_xfade_ms,
                                                        double sample_rate);

// --- seam scoring ------------------------------------------------------------
// Whether a scored candidate replaces the best so far: a lower rank, or an
// equal rank and a longer loop; on a full tie the earlier candidate stays. A
// NaN rank never wins, and a NaN best is never replaced.
bool replaces_best(double rank, std::int64_t length, double best_rank, std::int64_t best_length);

// --- acceptance --------------------------------------------------------------
std::string fallback_tier(double wrap_corr);
double quality_score_limit(const std::string& quality_mode);
// Whole frames of max(0, max_xfade_ms) ms; half a second of frames when the
// option is unreadable or infinite.
std::int64_t crossfade_cap_frames(const Json& max_xfade_ms, double sample_rate);

struct PostMeasures {
  double peak = 0.0;
  double deriv = 0.0;
  double rms = 0.0;
  double fade_dip = 0.0;
  double fade_entry = 0.0;
};
PostMeasures post_measures(const LoopQualityMetrics& metrics);
double loop_confidence(double wrap_corr, double total_score, const PostMeasures& post);

struct LoopLabel {
  std::string label;
  double confidence_cap = 0.0;
  std::optional<std::string> warning;
};
LoopLabel quality_label_for(const PostMeasures& post, const std::string& tier);

// The static-synth grade ladder: ("Excellent" | "Good", confidence, score).
struct StaticSynthGrade {
  std::string label;
  double confidence = 0.0;
  double score = 0.0;
};
std::optional<StaticSynthGrade> static_synth_grade(const LoopQualityMetrics& metrics, bool zero_ok);

}  // namespace qm::analysis
