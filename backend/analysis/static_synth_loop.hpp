#pragma once
// Recognises a static synthesizer tone in a sustain (strictly periodic, no
// level modulation, steady level) and hands it the synth quick loop.
#include <cstdint>
#include <optional>

#include "analysis/loop_layout.hpp"
#include "common/value.hpp"

namespace qm::analysis {

struct StaticSynthLoopResult {
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  std::int64_t period = 0;  // the quick loop's own period
  std::int64_t crossfade_length = 0;

  Json to_json() const;
};

// A whole-period loop inside [sustain_start, sustain_end) when the sustain is
// strictly periodic, unmodulated and steady in level; nullopt otherwise.
std::optional<StaticSynthLoopResult> auto_static_synth_loop(const FramesChannels& fc, double sample_rate,
                                                            std::int64_t sustain_start, std::int64_t sustain_end,
                                                            std::optional<std::int64_t> mod_period = std::nullopt,
                                                            bool zero_crossing = true);

}  // namespace qm::analysis
