#pragma once
// Short raised-cosine fades at both ends of a piece of audio, so a cut
// neither starts nor ends with a click.
#include <cstddef>
#include <vector>

#include "analysis/loop_layout.hpp"
#include "common/audio_buffer.hpp"

namespace qm::api {

inline constexpr double EDGE_FADE_IN_MS = 2.0;
inline constexpr double EDGE_FADE_OUT_MS = 10.0;

// A 32-bit float copy in the input's shape (frames, or channels x frames;
// the last axis holds the frames). Integer samples keep their scale. Fewer
// than 8 frames come back unfaded; each fade is truncated to whole frames and
// held to half the frames, so the two never overlap.
struct FadedAudio {
  std::vector<float> samples;  // row order, the input's shape
  std::vector<std::size_t> shape;
};
FadedAudio apply_edge_fades(const analysis::ArrayView& audio, double sample_rate, double fade_in_ms = EDGE_FADE_IN_MS,
                            double fade_out_ms = EDGE_FADE_OUT_MS);

template <typename T>
AudioBuffer<float> apply_edge_fades(const AudioBuffer<T>& audio, double sample_rate,
                                    double fade_in_ms = EDGE_FADE_IN_MS, double fade_out_ms = EDGE_FADE_OUT_MS) {
  FadedAudio faded = apply_edge_fades(analysis::ArrayView::channel_first(audio), sample_rate, fade_in_ms, fade_out_ms);
  AudioBuffer<float> out(audio.channels(), audio.frames());
  std::copy(faded.samples.begin(), faded.samples.end(), out.data());
  return out;
}

}  // namespace qm::api
