/*
 * The makers return one channel of float samples, and frames_of interleaves such channels into an
 * owned FramesChannels that the comparisons then read frame by frame. The functions are inline so
 * that several test sources can include the header, and noise draws from a seeded generator, so
 * the same seed gives the same samples again.
 */
#pragma once
// Signal makers and comparisons shared by the crossfade and best-loop tests.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/loop_layout.hpp"

namespace qm::analysis::xfade_testing {

inline std::vector<float> tone(std::size_t n, double freq, double rate, double amp = 0.5, double phase = 0.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate + phase));
  return out;
}

inline std::vector<float> noise(std::size_t n, unsigned seed, double amp = 0.5) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amp, amp);
  std::vector<float> out(n);
  for (float& v : out) v = static_cast<float>(dist(gen));
  return out;
}

// The first channel sets the frame count, so the others must be at least as long. Channels {1, 2}
// and {3, 4} are stored as 1, 3, 2, 4.
inline FramesChannels frames_of(const std::vector<std::vector<float>>& channels) {
  const std::size_t n = channels.empty() ? 0 : channels[0].size();
  std::vector<float> data(n * channels.size());
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t c = 0; c < channels.size(); ++c) data[f * channels.size() + c] = channels[c][f];
  return FramesChannels::owned(std::move(data), n, channels.size());
}

inline FramesChannels mono_of(const std::vector<float>& x) { return frames_of({x}); }

// Frames at which two buffers of equal shape differ.
inline std::vector<std::size_t> differing_frames(const FramesChannels& a, const FramesChannels& b) {
  std::vector<std::size_t> out;
  for (std::size_t f = 0; f < a.frames(); ++f)
    for (std::size_t c = 0; c < a.channels(); ++c)
      if (a(f, c) != b(f, c)) {
        out.push_back(f);
        break;
      }
  return out;
}

// The shapes are compared first because differing_frames takes its bounds from a alone and would
// index a smaller b outside its shape.
inline bool identical(const FramesChannels& a, const FramesChannels& b) {
  return a.frames() == b.frames() && a.channels() == b.channels() && differing_frames(a, b).empty();
}

}  // namespace qm::analysis::xfade_testing
