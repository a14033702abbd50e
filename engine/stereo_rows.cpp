#include "engine/stereo_rows.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_STREAMING_STORES 1
#endif

namespace qm::rt {

__attribute__((target_clones("avx2", "default"))) void deinterleave_stereo(const float* __restrict in,
                                                                           float* __restrict left,
                                                                           float* __restrict right,
                                                                           std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = in[2 * i];
    right[i] = in[2 * i + 1];
  }
}

__attribute__((target_clones("avx2", "default"))) void interleave_stereo(const float* __restrict left,
                                                                         const float* __restrict right,
                                                                         float* __restrict out, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

#ifdef QM_STREAMING_STORES
namespace {

// Whole 64-byte lines of output, eight frames each, from a line start.
__attribute__((target("avx2"))) void stream_lines_avx2(const float* left, const float* right, float* out,
                                                       std::size_t frames) {
  for (std::size_t i = 0; i < frames; i += 8) {
    const __m256 l = _mm256_loadu_ps(left + i);
    const __m256 r = _mm256_loadu_ps(right + i);
    const __m256 lo = _mm256_unpacklo_ps(l, r);
    const __m256 hi = _mm256_unpackhi_ps(l, r);
    _mm256_stream_ps(out + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_stream_ps(out + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
}

}  // namespace
#endif

void interleave_stereo_streaming(const float* left, const float* right, float* out, std::size_t frames) {
#ifdef QM_STREAMING_STORES
  // Only whole lines are streamed; the partial lines at either end (shared
  // with the neighbouring call's output) are written the ordinary way.
  // Whole frames never bring an output that is not 8-byte aligned to a line
  // start. Processors without AVX2 take the ordinary stores throughout.
  constexpr std::size_t LINE = 64, LINE_FRAMES = LINE / (2 * sizeof(float));
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && reinterpret_cast<std::uintptr_t>(out) % 8 == 0) {
    const std::size_t head =
        std::min(frames, (LINE - reinterpret_cast<std::uintptr_t>(out) % LINE) % LINE / (2 * sizeof(float)));
    const std::size_t body = (frames - head) / LINE_FRAMES * LINE_FRAMES;
    interleave_stereo(left, right, out, head);
    stream_lines_avx2(left + head, right + head, out + 2 * head, body);
    interleave_stereo(left + head + body, right + head + body, out + 2 * (head + body), frames - head - body);
    return;
  }
#endif
  interleave_stereo(left, right, out, frames);
}

void streaming_stores_done() {
#ifdef QM_STREAMING_STORES
  _mm_sfence();
#endif
}

}  // namespace qm::rt
