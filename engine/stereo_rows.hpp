#pragma once
// Interleaved stereo frames to and from a pair of planar rows: the plug-ins'
// layout and the engine's. Plain copies (the values are never touched), run
// with the wider units where the processor has them. The rows never overlap
// the interleaved side; the two rows given to an interleave may be one (a
// mono source sent to both channels).
#include <cstddef>

namespace qm::rt {

void deinterleave_stereo(const float* in, float* left, float* right, std::size_t frames);
void interleave_stereo(const float* left, const float* right, float* out, std::size_t frames);

// interleave_stereo for output far larger than the caches, which nothing
// reads again soon: the stores go to memory without reading each line in
// first and without pushing the working set out. streaming_stores_done()
// must follow the last of them before the output is handed on.
void interleave_stereo_streaming(const float* left, const float* right, float* out, std::size_t frames);
void streaming_stores_done();

}  // namespace qm::rt
