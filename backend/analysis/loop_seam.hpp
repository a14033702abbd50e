#pragma once
// The general seam score of a loop candidate and the full-resolution
// refinement of a candidate found on the coarse signal.
#include <cstdint>
#include <optional>
#include <utility>

#include "analysis/loop_cache.hpp"
#include "analysis/loop_layout.hpp"

namespace qm::analysis {

// Seam score record: lower total_score is better.
struct SeamScore {
  double total_score = 0.0;
  double average_corr = 0.0;
  double wrap_corr = 0.0;
  double continuation_corr = 0.0;
  double rms = 0.0;
  double continuation_rms = 0.0;
  double amp_jump = 0.0;
  double deriv = 0.0;
  double stereo = 0.0;
  Json to_json() const;
};

// Scores the loop [s, e) of `fc`; nullopt when it cannot be scored or when its
// first and last 50 ms differ by more than 7 dB. A cache made for another
// buffer (even an equal copy) is refused with ValueError "Correlation cache
// belongs to a different search input.". The result is the same with and
// without a cache.
std::optional<SeamScore> seam_score(const FramesChannels& fc, std::int64_t s, std::int64_t e, double sample_rate,
                                    double sustain_len, double preferred_len,
                                    LoopCorrelationCache* correlation_cache = nullptr);

// Moves start and end by at most `radius` frames (2 x scale, within 2..64) to
// the pair whose seam matches best in value and slope over all channels,
// within the range and the length limits; the candidate itself when no pair
// qualifies.
std::pair<std::int64_t, std::int64_t> refine_candidate_fullres(const FramesChannels& fc, double s, double e,
                                                               double scale, double range_start, double range_end,
                                                               double min_len, double max_len);

}  // namespace qm::analysis
