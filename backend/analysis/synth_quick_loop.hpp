#pragma once
// A short loop of whole waveform periods for a steady synthesizer tone.
#include <cstdint>
#include <optional>
#include <utility>

#include "analysis/loop_layout.hpp"
#include "common/value.hpp"

namespace qm::analysis {

struct QuickLoopOptions {
  double target_ms = 60.0;
  double min_ms = 40.0;
  double max_ms = 80.0;
  bool zero_crossing = true;
  // (first frame, end frame) replacing sustain detection.
  std::optional<std::pair<double, double>> search_range;
};

// success false carries no loop, no period and no seam jump, and 0 lengths.
struct QuickLoopResult {
  bool success = false;
  std::optional<std::int64_t> loop_start;
  std::optional<std::int64_t> loop_end;
  std::int64_t loop_length = 0;
  std::optional<std::int64_t> period;
  std::int64_t crossfade_length = 0;
  std::optional<double> seam_jump;

  Json to_json() const;
};

// Never fails on audio it cannot loop: it answers the failure record.
QuickLoopResult find_synth_quick_loop(const FramesChannels& fc, double sample_rate,
                                      const QuickLoopOptions& options = {});
QuickLoopResult find_synth_quick_loop(const ArrayView& audio, double sample_rate, const QuickLoopOptions& options = {});

}  // namespace qm::analysis
