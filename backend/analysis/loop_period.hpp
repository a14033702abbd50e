#pragma once
// Waveform period and slow level-modulation period of a stretch of audio,
// estimated on the coarse analysis signal by FFT autocorrelation.
#include <cstdint>
#include <optional>

#include "analysis/loop_layout.hpp"

namespace qm::analysis {

// Period in full-resolution frames (a multiple of the decimation factor), or
// nullopt when the material gives no clear answer. Looks at no more than the
// first 0.75 s of [start, end).
std::optional<std::int64_t> estimate_period(const ArrayView& audio, double sample_rate, double start, double end);
std::optional<std::int64_t> estimate_period(const FramesChannels& fc, double sample_rate, double start, double end);

// Period of a level swing of about 3 to 12 cycles per second, in
// full-resolution frames, or nullopt.
std::optional<std::int64_t> estimate_modulation_period(const ArrayView& audio, double sample_rate, double start,
                                                       double end);
std::optional<std::int64_t> estimate_modulation_period(const FramesChannels& fc, double sample_rate, double start,
                                                       double end);

}  // namespace qm::analysis
