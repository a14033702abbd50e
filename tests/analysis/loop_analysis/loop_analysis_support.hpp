/*
 * Builds the float test signals and packs them into the frames-by-channels buffers that the
 * analysis functions take; mono_buffer is interleave with a single channel.
 */
#pragma once
// Small signal makers shared by the loop analysis tests.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "analysis/loop_layout.hpp"

namespace qm::analysis::testing {

// The phase is in radians and amp is the peak value, not the RMS level.
inline std::vector<float> sine(std::size_t n, double freq, double rate, double amp = 0.5, double phase = 0.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate + phase));
  return out;
}

// Frames-by-channels buffer from per-channel signals of equal length.
inline FramesChannels interleave(const std::vector<std::vector<float>>& channels) {
  // The first channel sets the frame count. A shorter later channel would be read past its end; no
  // channels at all give an empty buffer.
  const std::size_t n = channels.empty() ? 0 : channels[0].size();
  std::vector<float> data(n * channels.size());
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t c = 0; c < channels.size(); ++c) data[f * channels.size() + c] = channels[c][f];
  return FramesChannels::owned(std::move(data), n, channels.size());
}

inline FramesChannels mono_buffer(const std::vector<float>& x) { return interleave({x}); }

}  // namespace qm::analysis::testing
