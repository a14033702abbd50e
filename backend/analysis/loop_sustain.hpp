#pragma once
// Stable sustain detection: where the attack ends and which stretch of a
// sample holds a steady level, in full-resolution frames.
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/loop_layout.hpp"

namespace qm::analysis {

struct FrameStats {
  std::vector<double> rms;   // one value per envelope frame
  std::vector<double> flux;  // all zeros, kept beside the envelope
  std::int64_t frame = 0;
  std::int64_t hop = 0;
};

// Short-time RMS envelope through a cumulative sum of 64-bit squares.
FrameStats frame_stats(const SignalView& sig, double sample_rate);

struct SustainRecord {
  std::int64_t attack_end = 0;
  std::int64_t sustain_start = 0;
  std::int64_t sustain_end = 0;
  Json to_json() const;
  bool operator==(const SustainRecord&) const = default;
};

inline constexpr double SUSTAIN_DEFAULT_START_PCT = 20.0;
inline constexpr double SUSTAIN_DEFAULT_END_PCT = 85.0;

// nullopt for audio under 200 ms or an envelope peak below 1e-05.
std::optional<SustainRecord> detect_stable_sustain(const ArrayView& audio, double sample_rate,
                                                   double start_pct = SUSTAIN_DEFAULT_START_PCT,
                                                   double end_pct = SUSTAIN_DEFAULT_END_PCT, bool hard_bounds = true);
std::optional<SustainRecord> detect_stable_sustain(const FramesChannels& fc, double sample_rate,
                                                   double start_pct = SUSTAIN_DEFAULT_START_PCT,
                                                   double end_pct = SUSTAIN_DEFAULT_END_PCT, bool hard_bounds = true);

// Per frame, the square root of the mean over the channels of the squared
// samples, in 64-bit.
std::vector<double> channel_magnitude(const FramesChannels& fc);

}  // namespace qm::analysis
