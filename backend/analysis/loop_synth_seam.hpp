#pragma once
// Seam model for static synthesizer tones: a modelled smoothstep crossfade
// into the pre-roll, the click risk at the wrap, the candidate score, and the
// choice of crossfade length built on them. Signals are one channel, read as
// 64-bit reals.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/loop_layout.hpp"
#include "analysis/loop_seam.hpp"

namespace qm::analysis {

inline constexpr std::array<std::int64_t, 17> SM_XFADE_LENGTHS = {16,   32,   64,   128,  256,  384,  512,  768,  1024,
                                                                  1536, 2048, 2560, 3072, 4096, 6144, 8192, 12288};
inline constexpr std::array<double, 7> SM_LENGTH_RATIOS = {1.0, 0.85, 0.7, 0.55, 0.4, 0.25, 0.125};
inline constexpr double SM_RAW_CLICK_RISK_LIMIT = 0.025;
inline constexpr double SM_RAW_SCORE_LIMIT = 0.12;
inline constexpr double SM_RAW_WRAP_CORR_LIMIT = 0.9;
inline constexpr double SM_FADED_CLICK_RISK_LIMIT = 0.02;

// Static-synth score record: the nine seam-score keys, then click_risk and
// micro_level_db.
struct SynthSeamScore : SeamScore {
  double click_risk = 0.0;
  double micro_level_db = 0.0;
  Json to_json() const;
};

// sig[end - window, end) after a modelled crossfade of
// min(max(0, xfade_len), start, end - start) samples from the samples before
// `start`. ValueError when the window does not lie inside the signal.
std::vector<double> sm_simulated_tail(const SignalView& sig, std::int64_t start, std::int64_t end, std::int64_t window,
                                      std::int64_t xfade_len);
// Value and slope jump at the wrap relative to the local level; +infinity for
// unusable positions.
double sm_click_risk(const SignalView& sig, std::int64_t start, std::int64_t end, std::int64_t xfade_len = 0);
// nullopt when the loop cannot be scored (no length, start < 2, end beyond
// the signal, length error beyond the tolerance).
std::optional<SynthSeamScore> sm_candidate_score(const SignalView& sig, std::int64_t start, std::int64_t end,
                                                 double target_length, double tolerance = 0.2,
                                                 std::int64_t xfade_len = 0);

struct CrossfadeCandidates {
  std::vector<std::int64_t> lengths;  // ascending, distinct
  std::int64_t available_pre_roll = 0;
};
CrossfadeCandidates sm_crossfade_candidates(std::int64_t loop_start, std::int64_t loop_len, double min_length = 2,
                                            std::optional<double> max_length = std::nullopt);

struct RefinedCrossfade {
  std::int64_t length = 0;  // 0: no crossfade
  std::optional<SynthSeamScore> score;
};
RefinedCrossfade sm_refine_crossfade(const SignalView& sig, std::int64_t start, std::int64_t end, double target_length,
                                     double tolerance = 0.2, double min_length = 2,
                                     std::optional<double> max_length = std::nullopt);

}  // namespace qm::analysis
