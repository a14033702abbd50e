#include "engine/stereo_rows.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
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

void interleave_stereo_streaming(const float* left, const float* right, float* out, std::size_t frames) {
#ifdef QM_STREAMING_STORES
  // Whole frames never bring an output that is not 8-byte aligned to the
  // 16-byte alignment the streaming stores need.
  if (reinterpret_cast<std::uintptr_t>(out) % 8 == 0) {
    std::size_t i = 0;
    for (; i < frames && reinterpret_cast<std::uintptr_t>(out + 2 * i) % 16 != 0; ++i) {
      out[2 * i] = left[i];
      out[2 * i + 1] = right[i];
    }
    for (; i + 4 <= frames; i += 4) {
      const __m128 l = _mm_loadu_ps(left + i);
      const __m128 r = _mm_loadu_ps(right + i);
      _mm_stream_ps(out + 2 * i, _mm_unpacklo_ps(l, r));
      _mm_stream_ps(out + 2 * i + 4, _mm_unpackhi_ps(l, r));
    }
    interleave_stereo(left + i, right + i, out + 2 * i, frames - i);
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
