// Fade lengths at cut points and the raised-cosine fades themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/cut_fade.hpp"

namespace qm::model {
namespace {

FadeLengths fades(const Json& region, double rate, std::int64_t start, std::int64_t end, std::int64_t frames,
                  bool looping = false, std::optional<Json> loop_start = std::nullopt) {
  return span_fades(&region, rate, start, end, frames, looping, loop_start);
}

// Nominal lengths are 1 ms in and 6 ms out, rounded to nearest: 44100 Hz gives 44.1 and 264.6, so
// 44 and 265 frames. Both ends are cut and the span is far longer than four fades, so no cap comes
// in.
TEST(RegionCutFade, NominalLengthsPerRate) {
  struct Case {
    double rate;
    FadeLengths expected;
  };
  const Case cases[] = {{8000, {8, 48}},    {11025, {11, 66}},     {16000, {16, 96}},     {22050, {22, 132}},
                        {32000, {32, 192}}, {44100, {44, 265}},    {48000, {48, 288}},    {88200, {88, 529}},
                        {96000, {96, 576}}, {176400, {176, 1058}}, {192000, {192, 1152}}, {44100.9, {44, 265}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(fades(Json::object(), c.rate, 100000, 10000000, 20000000), c.expected);
  }
}

// A fade belongs to a cut: a start above 0 for the fade-in, an end before the file's end for the
// fade-out. cutFade switches them off as a real false, not as 0, null or text. Looping removes the
// fade-out and keeps the fade-in before the loop start: 1000 to 1030 leaves 30 frames.
TEST(RegionCutFade, SwitchSpanAndLoopRules) {
  const Json on = Json::object();
  struct Case {
    const char* what;
    Json region;
    double rate;
    std::int64_t start, end, frames;
    bool looping;
    std::optional<Json> loop_start;
    FadeLengths expected;
  };
  // A length is capped at a quarter of the span, cut to whole frames, and one frame becomes 0: 8
  // frames allow 2, 7 allow 1.75 and so none. Nominal lengths round exact halves to even, 2.5 to 2
  // and 1.5 to 2. A loop start that is missing, unreadable or infinite sets no limit.
  const Case cases[] = {
      {"switched off", {{"cutFade", false}}, 44100, 1000, 100000, 200000, false, {}, {0, 0}},
      {"zero is not off", {{"cutFade", 0}}, 44100, 1000, 100000, 200000, false, {}, {44, 265}},
      {"null is not off", {{"cutFade", nullptr}}, 44100, 1000, 100000, 200000, false, {}, {44, 265}},
      {"text is not off", {{"cutFade", "false"}}, 44100, 1000, 100000, 200000, false, {}, {44, 265}},
      {"whole file", on, 44100, 0, 200000, 200000, false, {}, {0, 0}},
      {"end beyond the file", on, 44100, 0, 300000, 200000, false, {}, {0, 0}},
      {"cut end only", on, 44100, 0, 100000, 200000, false, {}, {0, 265}},
      {"cut start only", on, 44100, 1000, 200000, 200000, false, {}, {44, 0}},
      {"48 kHz", on, 48000, 1000, 100000, 200000, false, {}, {48, 288}},
      {"loop start limits the fade-in", on, 44100, 1000, 100000, 200000, true, Json(1030), {30, 0}},
      {"one frame is no fade", on, 44100, 1000, 100000, 200000, true, Json(1001), {0, 0}},
      {"loop start from the region", {{"loop_start", "1030"}}, 44100, 1000, 100000, 200000, true, {}, {30, 0}},
      {"argument wins over the region", {{"loop_start", 1030}}, 44100, 1000, 100000, 200000, true, Json(1020), {20, 0}},
      {"no loop start anywhere", on, 44100, 1000, 100000, 200000, true, {}, {44, 0}},
      {"unreadable loop start", {{"loop_start", "abc"}}, 44100, 1000, 100000, 200000, true, {}, {44, 0}},
      {"infinite loop start",
       {{"loop_start", std::numeric_limits<double>::infinity()}},
       44100,
       1000,
       100000,
       200000,
       true,
       {},
       {44, 0}},
      {"eight frames", on, 44100, 10, 18, 1000, false, {}, {2, 2}},
      {"seven frames", on, 44100, 10, 17, 1000, false, {}, {0, 0}},
      {"1 kHz fade-in vanishes", on, 1000, 10, 34, 1000, false, {}, {0, 6}},
      {"2.5 rounds to 2", on, 2500, 10, 1000, 1000, false, {}, {2, 0}},
      {"1.5 rounds to 2", on, 250, 0, 100, 1000, false, {}, {0, 2}},
      {"quarter cap without a cut end", on, 44100, 1000, 1100, 1100, false, {}, {25, 0}},
      // Extreme loop points from a damaged file shorten the fade; the
      // difference to the cut start saturates instead of wrapping.
      {"most negative loop start",
       {{"loop_start", std::numeric_limits<std::int64_t>::min()}},
       44100,
       1000,
       100000,
       200000,
       true,
       {},
       {0, 0}},
      {"largest loop start",
       {{"loop_start", std::numeric_limits<std::int64_t>::max()}},
       44100,
       1000,
       100000,
       200000,
       true,
       {},
       {44, 0}},
      {"most negative loop start override",
       on,
       44100,
       1000,
       100000,
       200000,
       true,
       Json(std::numeric_limits<std::int64_t>::min()),
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FadeLengths got = fades(c.region, c.rate, c.start, c.end, c.frames, c.looping, c.loop_start);
    EXPECT_EQ(got, c.expected);
    // Each fade at most a quarter of the span: they never overlap.
    EXPECT_LE(got.first + got.second, std::max<std::int64_t>(c.end - c.start, 0));
  }
  EXPECT_EQ(span_fades(nullptr, 44100, 1000, 100000, 200000, false), FadeLengths(0, 0));
  EXPECT_THROW(span_fades(&on, std::nan(""), 1000, 100000, 200000, false), ValueError);
  // A span without a cut answers before the rate is looked at.
  EXPECT_EQ(span_fades(&on, std::nan(""), 0, 10, 10, false), FadeLengths(0, 0));
  // Looping without a loop start is an error at this level; span_fades accepts the same situation
  // and leaves the fade-in at its nominal length.
  EXPECT_THROW(fade_lengths(44100, 10, 1000, true, std::nullopt, true), ValueError);
  // Spans and rates at the ends of their ranges stay defined.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(fade_lengths(44100, hi, lo, true, lo, true), FadeLengths(0, 0));
  EXPECT_EQ(fade_lengths(44100, 5, hi, true, lo, true), FadeLengths(0, 0));
  // The expected value takes the route through double, since a span this close to 2^63 is not
  // exact there. At rate 1e300 the nominal length exceeds a 64-bit integer, so the quarter cap
  // decides; for 990 frames it is 247.5, cut to 247.
  const std::int64_t quarter_span = static_cast<std::int64_t>(static_cast<double>(hi - 10) * 0.25);
  EXPECT_EQ(fade_lengths(1e300, 10, hi, false, std::nullopt, true), FadeLengths(quarter_span, quarter_span));
  EXPECT_EQ(span_fades(&on, 1e300, 10, 1000, 2000, false), FadeLengths(247, 247));
}

// The fade-in gain is 0.5 - 0.5 * cos(pi * k / n): it starts at 0 and stops one step short of 1,
// so full level begins with the frame after the fade. For n = 4 and k = 1 it is 0.1464. The
// fade-out is the mirror image and ends at 0.
TEST(RegionCutFade, GainCurves) {
  const std::vector<double> in4 = fade_in_gains(4);
  const std::vector<double> out4 = fade_out_gains(4);
  const double expected[] = {0.0, 0.14644660940672624, 0.5, 0.8535533905932737};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(in4[k], expected[k], 1e-15);
    EXPECT_NEAR(out4[3 - k], expected[k], 1e-15);
  }
  for (std::int64_t n : {1, 2, 3, 44, 265, 1152}) {
    const auto gin = fade_in_gains(n);
    const auto gout = fade_out_gains(n);
    ASSERT_EQ(gin.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(gin.front(), 0.0);
    EXPECT_EQ(gout.back(), 0.0);
    for (std::int64_t k = 0; k < n; ++k) {
      EXPECT_LT(gin[k], 1.0);
      EXPECT_LT(gout[k], 1.0);
      EXPECT_NEAR(gout[k], gin[n - 1 - k], 4e-16);
      if (k > 0) {
        EXPECT_GT(gin[k], gin[k - 1]);
      }
    }
  }
}

// The shape is frames first, then channels, with samples interleaved. Its product must equal the
// number of values, which is not checked here.
template <typename T>
SampleArray<T> block(std::vector<std::size_t> shape, std::vector<T> data) {
  return SampleArray<T>{std::move(shape), std::move(data)};
}

TEST(RegionCutFade, FadeSpanIntegerRoundingAndLimits) {
  // A two-frame fade-out has the gains 0.5 and 0.
  const auto data = block<std::int16_t>({3, 3}, {100, -100, 32767, 5, 7, -5, 32767, -32768, 9});
  const auto out = fade_span(data, 0, 2);
  EXPECT_EQ(out.shape, data.shape);
  // Halves round to even: 2.5 to 2, 3.5 to 4 and -2.5 to -2. The first frame lies before the fade
  // and keeps its values.
  EXPECT_EQ(out.data, (std::vector<std::int16_t>{100, -100, 32767, 2, 4, -2, 0, 0, 0}));
  EXPECT_EQ(data.data[3], 5);  // the input is untouched

  // Full-scale 32-bit values do not fit float's 24 bits of precision, so the expected products are
  // formed in double.
  const auto wide = block<std::int32_t>({4}, {2147483647, -2147483647 - 1, 2147483647, 2147483647});
  const auto faded = fade_span(wide, 4, 0);
  EXPECT_EQ(faded.data[0], 0);
  EXPECT_EQ(faded.data[1], static_cast<std::int32_t>(std::nearbyint(-2147483648.0 * fade_in_gains(4)[1])));
  EXPECT_EQ(faded.data[2], static_cast<std::int32_t>(std::nearbyint(2147483647.0 * fade_in_gains(4)[2])));
}

TEST(RegionCutFade, FadeSpanShapesTypesAndOverlap) {
  auto mono = block<double>({8}, std::vector<double>(8, 1.0));
  // The pointer is taken before the move, to show that the result owns the same buffer and not a
  // copy.
  const double* storage = mono.data.data();
  const auto same = fade_span(std::move(mono), 0, -3);
  EXPECT_EQ(same.data.data(), storage);  // both lengths 0 or less: the very block comes back
  EXPECT_EQ(same.data, std::vector<double>(8, 1.0));

  // With 6 and 6 in 8 frames, frames 2 to 5 get both gains. The comparison is exact, so the order
  // of the products matters: fade-in first, then fade-out.
  const auto overlapped = fade_span(block<double>({8}, std::vector<double>(8, 3.0)), 6, 6);
  const auto gin = fade_in_gains(6);
  const auto gout = fade_out_gains(6);
  for (std::size_t k = 0; k < 8; ++k) {
    double v = 3.0;
    if (k < 6) v = v * gin[k];
    if (k >= 2) v = v * gout[k - 2];
    EXPECT_EQ(overlapped.data[k], v) << k;
  }

  // A fade longer than the block is shortened to its 3 frames, and the curve is computed for 3,
  // not broken off after 3 of 10 steps.
  const auto longer = fade_span(block<double>({3, 1}, {1.0, 1.0, 1.0}), 10, 0);
  EXPECT_EQ(longer.data,
            (std::vector<double>{0.0, 0.5 - 0.5 * std::cos(M_PI / 3), 0.5 - 0.5 * std::cos(M_PI * 2 / 3)}));

  // The product is formed in double and narrowed once at the end, and both channels of a frame
  // share its gain.
  const auto f32 = fade_span(block<float>({4, 2}, {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}), 0, 4);
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t c = 0; c < 2; ++c)
      EXPECT_EQ(f32.data[k * 2 + c], static_cast<float>(static_cast<double>(0.3f) * fade_out_gains(4)[k]));
}

TEST(RegionCutFade, ApplyInsideAWholeBlock) {
  std::vector<std::int16_t> samples(2000 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
  const auto audio = block<std::int16_t>({2000, 2}, samples);

  EXPECT_FALSE(apply_cut_fades(audio, 44100, 0, std::nullopt, false, std::nullopt, false).has_value());

  // The span is 1000 frames inside a block of 2000: the fade-in covers frames 100 to 143, the
  // fade-out 850 to 1099, and the frames outside pass through unchanged.
  const auto out = apply_cut_fades(audio, 44100, 100, 1100, false, std::nullopt, true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->shape, audio.shape);
  const auto gin = fade_in_gains(44);
  const auto gout = fade_out_gains(250);  // capped at a quarter of 1000 frames
  for (std::size_t f = 0; f < 2000; ++f) {
    for (std::size_t c = 0; c < 2; ++c) {
      double expected = samples[f * 2 + c];
      if (f >= 100 && f < 144) expected *= gin[f - 100];
      if (f >= 850 && f < 1100) expected *= gout[f - 850];
      // The comparison is with unrounded products, so the result must hold floating-point values
      // although the input is 16-bit.
      ASSERT_EQ(out->data[f * 2 + c], expected) << f;
    }
  }

  // No end: a fade-in near the block's end stops at the block.
  const auto tail = apply_cut_fades(audio, 44100, 1990, std::nullopt, false, std::nullopt, true);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->data[1990 * 2], 0.0);
  EXPECT_EQ(tail->data[1989 * 2], samples[1989 * 2]);

  // A one-dimensional block is refused here, although fade_span accepts one.
  EXPECT_THROW(apply_cut_fades(block<double>({4}, {1, 1, 1, 1}), 44100, 1, 3, false, std::nullopt, true), ValueError);
}

}  // namespace
}  // namespace qm::model
