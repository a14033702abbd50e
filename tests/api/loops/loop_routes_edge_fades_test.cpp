// Edge fades: lengths at the common rates, the short-audio rules, integer
// input and the untouched caller array.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/loops/edge_fades.hpp"

namespace qm::api {
namespace {

using analysis::ArrayView;

std::vector<float> ones_faded(std::size_t n, double rate, double in_ms = EDGE_FADE_IN_MS,
                              double out_ms = EDGE_FADE_OUT_MS) {
  const std::vector<float> ones(n, 1.0f);
  return apply_edge_fades(ArrayView::vector(std::span<const float>(ones)), rate, in_ms, out_ms).samples;
}

TEST(EdgeFades, FadeLengthsInFrames) {
  struct Case {
    double rate;
    std::size_t n;
    std::size_t fi, fo;
  };
  const Case cases[] = {
      {44100, 10000, 88, 441},  // 88.2 truncated
      {48000, 10000, 96, 480},
      {48000, 100, 50, 50},  // both held to half the frames
      {44100, 8, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.n) + " frames");
    const auto a = ones_faded(c.n, c.rate);
    ASSERT_EQ(a.size(), c.n);
    // The fade-in starts silent and reaches full gain on its last frame.
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_LT(a[c.fi - 2], 1.0f);
    EXPECT_FLOAT_EQ(a[c.fi - 1], 1.0f);
    // The fade-out keeps its first frame and silences the last.
    EXPECT_FLOAT_EQ(a[c.n - c.fo], 1.0f);
    EXPECT_LT(a[c.n - c.fo + 1], 1.0f);
    EXPECT_NEAR(a[c.n - 1], 0.0f, 1e-7);
    // Nothing between the fades is touched; rising and falling ramps.
    for (std::size_t k = c.fi; k < c.n - c.fo; ++k) ASSERT_EQ(a[k], 1.0f) << k;
    for (std::size_t k = 1; k < c.fi; ++k) ASSERT_GE(a[k], a[k - 1]) << k;
    for (std::size_t k = c.n - c.fo + 1; k < c.n; ++k) ASSERT_LE(a[k], a[k - 1]) << k;
  }
}

TEST(EdgeFades, ShortAudioAndDegenerateLengths) {
  EXPECT_EQ(ones_faded(7, 44100), std::vector<float>(7, 1.0f));
  EXPECT_EQ(ones_faded(0, 44100), std::vector<float>{});
  // 0 ms and negative lengths leave their end alone.
  auto a = ones_faded(1000, 44100, 0.0, -5.0);
  EXPECT_EQ(a, std::vector<float>(1000, 1.0f));
  // A one-frame fade-in silences the first frame; a one-frame fade-out
  // keeps the last (its only gain is 1).
  a = ones_faded(100, 1000, 1.0, 1.0);
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(a[1], 1.0f);
  EXPECT_FLOAT_EQ(a[99], 1.0f);
}

TEST(EdgeFades, ChannelFirstIntegerInputKeepsItsScaleAndTheCallersArray) {
  AudioBuffer<std::int16_t> pcm(2, 2000);
  for (std::size_t f = 0; f < 2000; ++f) {
    pcm.data()[f] = 1000;
    pcm.data()[2000 + f] = -2000;
  }
  const AudioBuffer<std::int16_t> copy = pcm;
  const AudioBuffer<float> faded = apply_edge_fades(pcm, 48000);
  EXPECT_EQ(faded.channels(), 2u);
  EXPECT_EQ(faded.frames(), 2000u);
  EXPECT_EQ(faded.data()[1000], 1000.0f);
  EXPECT_EQ(faded.data()[2000 + 1000], -2000.0f);
  for (std::size_t f = 0; f < 2000; ++f)
    ASSERT_FLOAT_EQ(faded.data()[f] * -2.0f, faded.data()[2000 + f]) << "gains differ at frame " << f;
  EXPECT_EQ(faded.data()[0], 0.0f);
  EXPECT_LT(faded.data()[50], 1000.0f);
  EXPECT_TRUE(std::equal(pcm.data(), pcm.data() + 4000, copy.data()));
}

}  // namespace
}  // namespace qm::api
