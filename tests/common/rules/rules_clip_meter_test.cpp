// What every audio writer counts before it writes: overs, samples that are
// no number, and full scale held as DC, alike however the audio is cut.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/clip_meter.hpp"

namespace qm {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(ClipMeter, CountsOversNonNumbersAndHeldFullScale) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::int64_t clipped, nonfinite, held;
    float peak;
  } cases[] = {
      {"quiet audio", {0.1f, -0.5f, 0.25f}, 0, 0, 0, 0.5f},
      {"exactly full scale once is neither an over nor DC", {0.2f, 1.0f, 0.2f}, 0, 0, 0, 1.0f},
      {"a run at +1.0 is DC from its second sample", {1.0f, 1.0f, 1.0f, 1.0f}, 0, 0, 3, 1.0f},
      {"a run at -1.0 too", {0.0f, -1.0f, -1.0f}, 0, 0, 1, 1.0f},
      {"a square wave at full scale is no DC", {1.0f, -1.0f, 1.0f, -1.0f}, 0, 0, 0, 1.0f},
      {"overs held are both clipped and DC", {1.5f, 1.5f, 0.0f}, 2, 0, 1, 1.5f},
      {"NaN and infinities are neither overs nor the peak", {NaN, INF, -INF, 0.5f}, 0, 3, 0, 0.5f},
      {"NaN in a run breaks it", {1.0f, NaN, 1.0f}, 0, 1, 0, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClipMeter m;
    m.add(c.samples.data(), c.samples.size());
    EXPECT_EQ(m.clipped, c.clipped);
    EXPECT_EQ(m.nonfinite, c.nonfinite);
    EXPECT_EQ(m.held_full_scale, c.held);
    EXPECT_EQ(m.peak, c.peak);
  }
}

// A stuck stereo output counted in interleaved pieces of any size counts as
// the whole: the left channel is never compared with the right, and the
// seams between pieces lose nothing.
TEST(ClipMeter, InterleavedPiecesCountAsTheWhole) {
  const std::size_t frames = 1500;
  std::vector<float> stereo(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    stereo[2 * f] = 1.0f;       // left stuck at full scale
    stereo[2 * f + 1] = -1.0f;  // right stuck at the other end
  }
  ClipMeter whole;
  whole.add_interleaved(stereo.data(), frames, 2);
  EXPECT_EQ(whole.held_full_scale, static_cast<std::int64_t>(2 * (frames - 1)));
  ClipMeter pieces;
  for (std::size_t at = 0; at < frames; at += 7)
    pieces.add_interleaved(stereo.data() + 2 * at, std::min<std::size_t>(7, frames - at), 2);
  EXPECT_EQ(pieces.held_full_scale, whole.held_full_scale);

  // Mono in stereo at full scale, alternating in sign: left equals right in
  // every frame, which is no DC.
  std::vector<float> square(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) square[2 * f] = square[2 * f + 1] = f % 2 ? 1.0f : -1.0f;
  ClipMeter m;
  m.add_interleaved(square.data(), frames, 2);
  EXPECT_EQ(m.held_full_scale, 0);
}

}  // namespace
}  // namespace qm
