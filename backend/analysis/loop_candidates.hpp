#pragma once
// Candidate sources of the loop search: rising zero crossings, the dense grid
// of loop durations, the adaptive minimum loop length, and template search by
// normalised cross-correlation with its peak picking.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/loop_layout.hpp"

namespace qm::analysis {

inline constexpr std::int64_t AUTO_DURATION_STEPS = 1000;
inline constexpr std::int64_t AUTO_LOCATION_SAMPLES = 4;
inline constexpr std::int64_t AUTO_CANDIDATE_BUDGET = 4096;

// One loop candidate: start frame and exclusive end frame.
struct LoopCandidate {
  std::int64_t start = 0;
  std::int64_t end = 0;
  auto operator<=>(const LoopCandidate&) const = default;
};

// Rows of (start, end) crossings whose distance lies in [min_len, max_len],
// distinct and ascending, thinned evenly to at most `budget` rows.
std::vector<LoopCandidate> auto_duration_dense_grid(std::span<const std::int64_t> crossings, std::int64_t sustain_start,
                                                    std::int64_t sustain_end, double min_len, double max_len,
                                                    std::int64_t n_durations = AUTO_DURATION_STEPS,
                                                    std::int64_t n_locations = AUTO_LOCATION_SAMPLES,
                                                    std::int64_t budget = AUTO_CANDIDATE_BUDGET);

struct AdaptiveMinimum {
  std::int64_t minimum = 0;
  std::string decay_class;  // "stable", "moderate_decay" or "strong_decay"
  double fraction = 0.0;
  bool operator==(const AdaptiveMinimum&) const = default;
};
AdaptiveMinimum adaptive_auto_minimum(const ArrayView& audio, double sample_rate, double start, double end);
AdaptiveMinimum adaptive_auto_minimum(const FramesChannels& fc, double sample_rate, double start, double end);

// Euclidean norm of every window of m samples (energy floored at 1e-20).
std::vector<double> sliding_norm(const SignalView& sig, std::size_t m);

struct NccResult {
  std::optional<std::vector<double>> curve;  // nullopt when no start position is left
  std::int64_t p_lo = 0;
};
// Cosine similarity of `templ` with the stretch starting at each position
// p_lo .. p_hi (p_hi clamped so the template fits). No mean is removed.
NccResult ncc_search(const SignalView& sig, const SignalView& templ, std::int64_t p_lo, std::int64_t p_hi);

// Up to k indexes of values >= min_val, at least min_dist apart, strongest first.
std::vector<std::int64_t> top_peaks(std::span<const double> ncc, std::int64_t k = 12, double min_val = 0.45,
                                    std::int64_t min_dist = 64);

// Positions i in [max(1, start), min(len, end)) with sig[i-1] <= 0 < sig[i],
// compared as 32-bit floats.
std::vector<std::int64_t> positive_crossings(const SignalView& sig, double start, double end);

}  // namespace qm::analysis
