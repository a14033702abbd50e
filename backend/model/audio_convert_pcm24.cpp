// 24-bit PCM bytes packed from float rows, sample for sample as libsndfile's
// clipping and default writers make them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/audio_convert.hpp"

namespace qm::model {

namespace {

// A sample's top 32 bits as libsndfile's clipping writer finds them from the
// same value widened: x * 2^31 is exact in 32 bits as in 64, so it is scaled,
// clipped and rounded here without leaving 32 bits. Whatever reaches 2^31
// clips to the largest value below it, whose top 24 bits are the edge's;
// NaN goes to the negative edge, where libsndfile's rounding sends it.
// Rounded half to even in the default rounding mode, as lrint rounds there.
constexpr float PCM32_EDGE = 2147483648.0f, PCM32_BELOW_EDGE = 2147483520.0f;

inline std::int32_t pcm32_clipped(float x) {
  float s = x * PCM32_EDGE;
  s = s >= -PCM32_EDGE ? s : -PCM32_EDGE;  // NaN fails the test as well
  s = s <= PCM32_BELOW_EDGE ? s : PCM32_BELOW_EDGE;
  return static_cast<std::int32_t>(std::lrint(s));
}

// The same for n samples, four at a time where the machine has SSE2: its
// max answers its second operand for NaN and its conversion rounds as lrint.
void pcm32_clipped_row(const float* in, std::size_t n, std::int32_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(PCM32_EDGE), low = _mm_set1_ps(-PCM32_EDGE), high = _mm_set1_ps(PCM32_BELOW_EDGE);
  for (; i + 4 <= n; i += 4) {
    const __m128 s = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i), scale), low), high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtps_epi32(s));
  }
#endif
  for (; i < n; ++i) out[i] = pcm32_clipped(in[i]);
}

// Samples' top 24 bits (each below 2^24) as 3 little-endian bytes apiece;
// on a little-endian machine four samples go out in one 8- and one 4-byte
// store instead of twelve single bytes.
void pack_tops(const std::uint32_t* tops, std::size_t count, unsigned char* to) {
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 4 <= count; k += 4, to += 12) {
      const std::uint64_t low = tops[k] | std::uint64_t{tops[k + 1]} << 24 | std::uint64_t{tops[k + 2]} << 48;
      const std::uint32_t high = tops[k + 2] >> 16 | tops[k + 3] << 8;
      std::memcpy(to, &low, 8);
      std::memcpy(to + 8, &high, 4);
    }
  }
  for (; k < count; ++k, to += 3) {
    to[0] = static_cast<unsigned char>(tops[k]);
    to[1] = static_cast<unsigned char>(tops[k] >> 8);
    to[2] = static_cast<unsigned char>(tops[k] >> 16);
  }
}

// Non-clipping 24-bit samples as the default writer finds them from floats
// clamped to +-1: scaled by 2^23 - 1 in 32 bits and rounded half to even.
// The clamp keeps NaN (max and min answer their second operand for it), and
// the conversion rounds it to the negative edge, whose low 24 bits are 0, as
// lrint does.
constexpr float PCM24_SCALE = 8388607.0f;

inline std::int32_t pcm24_clamped(float x) {
  const float c = x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x;
  return static_cast<std::int32_t>(std::lrint(c * PCM24_SCALE));
}

void pcm24_clamped_row(const float* in, std::size_t n, std::int32_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(PCM24_SCALE), low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f);
  for (; i + 4 <= n; i += 4) {
    const __m128 c = _mm_min_ps(high, _mm_max_ps(low, _mm_loadu_ps(in + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtps_epi32(_mm_mul_ps(c, scale)));
  }
#endif
  for (; i < n; ++i) out[i] = pcm24_clamped(in[i]);
}

// A block of each row is scaled in one vectorised pass (`scale_row`), the
// 24 bits `top` takes from each are interleaved, and the block is packed;
// every pass stays in the core's own cache.
template <typename ScaleRow, typename Top>
void pack_pcm24_blocks(std::span<const float* const> rows, std::size_t frames, unsigned char* out, ScaleRow scale_row,
                       Top top_of) {
  const std::size_t channels = rows.size();
  if (channels == 0 || frames == 0) return;
  // The block's room lives on the stack: the packer is called for every
  // few thousand frames, and fresh vectors cost a clearing of both each time.
  constexpr std::size_t ROOM = 4096;
  const std::size_t block = std::max<std::size_t>(1, ROOM / channels);
  std::int32_t scaled_room[ROOM];
  std::uint32_t tops_room[ROOM];
  std::vector<std::int32_t> scaled_wide;
  std::vector<std::uint32_t> tops_wide;
  if (channels > ROOM) {
    scaled_wide.resize(channels);
    tops_wide.resize(channels);
  }
  std::int32_t* const scaled = channels > ROOM ? scaled_wide.data() : scaled_room;
  std::uint32_t* const tops = channels > ROOM ? tops_wide.data() : tops_room;
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t n = std::min(block, frames - at);
    for (std::size_t c = 0; c < channels; ++c) scale_row(rows[c] + at, n, scaled + c * block);
    const auto top = [&](std::size_t c, std::size_t i) { return top_of(scaled[c * block + i]); };
    if (channels == 2) {
      for (std::size_t i = 0; i < n; ++i) {
        tops[2 * i] = top(0, i);
        tops[2 * i + 1] = top(1, i);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < channels; ++c) tops[i * channels + c] = top(c, i);
    }
    pack_tops(tops, n * channels, out + at * channels * 3);
  }
}

}  // namespace

void pack_pcm24_clipped(std::span<const float* const> rows, std::size_t frames, unsigned char* out) {
  pack_pcm24_blocks(rows, frames, out, pcm32_clipped_row,
                    [](std::int32_t v) { return static_cast<std::uint32_t>(v) >> 8; });
}

void pack_pcm24_clamped(std::span<const float* const> rows, std::size_t frames, unsigned char* out) {
  pack_pcm24_blocks(rows, frames, out, pcm24_clamped_row,
                    [](std::int32_t v) { return static_cast<std::uint32_t>(v) & 0xFFFFFFu; });
}

}  // namespace qm::model
