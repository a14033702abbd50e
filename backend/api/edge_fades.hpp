#pragma once
// Short raised-cosine fades on both edges of a piece of audio, so a cut
// sample starts and ends at zero without a click.
#include "common/audio_buffer.hpp"

namespace qm::api {

// A fresh 32-bit float copy of channel-first audio (integer samples keep
// their scale) with a fade-in over the first trunc(rate * fade_in_ms / 1000)
// frames and a fade-out over the last trunc(rate * fade_out_ms / 1000), each
// at most half the frames; every channel gets the same gains. Fewer than 8
// frames come back unfaded; a length of 0 or below leaves its edge alone.
template <typename T>
AudioBuffer<float> apply_edge_fades(const AudioBuffer<T>& audio, double sample_rate, double fade_in_ms = 2.0,
                                    double fade_out_ms = 10.0);

}  // namespace qm::api
