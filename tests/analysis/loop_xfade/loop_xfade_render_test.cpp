// Crossfade length rule, zero-crossing snap, swept low-pass and the loop
// crossfade renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "analysis/loop_crossfade.hpp"
#include "common/errors.hpp"
#include "../loop_xfade_support.hpp"

namespace qm::analysis {
namespace {

using namespace xfade_testing;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
TEST(ChooseXfadeSamples, AutomaticAndManualTable) {
  // The automatic rows vary the loop length and corr, the manual rows the loop length, rate and
  // ms.
  struct Case {
    double loop_len, rate;
    bool automatic;
    std::optional<double> ms;
    double corr;
    std::int64_t expected;
  };
  // At 44.1 kHz 882, 1764 and 3528 frames are 20, 40 and 80 ms: the better the two sides
  // correlate, the shorter the fade, and a NaN correlation gets the longest of the three. The
  // quarter-loop cap turns 441 frames into 110.25, cut to 110. In manual mode an absent or zero ms
  // falls back to 50 ms, which is 2205 frames.
  const Case cases[] = {
      {44100, 44100, true, 50.0, 0.5, 3528},    // 80 ms
      {441, 44100, true, 50.0, 0.5, 110},       // quarter-loop cap
      {441000, 44100, true, 50.0, 0.5, 22050},  // 500 ms cap
      {0, 44100, true, 50.0, 0.5, 0},
      {44100, 44100, true, 50.0, 0.95, 882},
      {44100, 44100, true, 50.0, 0.9, 1764},  // strict test: 0.9 takes the second row
      {44100, 44100, true, 50.0, 0.8, 1764},
      {44100, 44100, true, 50.0, 0.75, 3528},
      {44100, 44100, true, 50.0, NaN, 3528},
      {44100, 44100, false, 50.0, 0.5, 2205},
      {96000, 48000, false, 20.0, 0.5, 960},
      {4800, 48000, false, 100.0, 0.5, 2400},  // half-loop cap
      {44100, 44100, false, std::nullopt, 0.5, 2205},
      {44100, 44100, false, 0.0, 0.5, 2205},
      {-100, 44100, true, 50.0, 0.5, 0},
      {-100, 44100, false, 50.0, 0.5, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_xfade_samples(c.loop_len, c.rate, c.automatic, c.ms, c.corr), c.expected)
        << c.loop_len << " " << c.rate << " " << c.automatic << " " << c.corr;
  // A zero rate is an error, whereas the empty and negative loop lengths in the table just give 0.
  EXPECT_THROW(choose_xfade_samples(1000, 0.0), ValueError);
}

// ---------------------------------------------------------------------------
TEST(SnapZeroCross, SquareWaveChoosesQuietestMatchingCrossing) {
  std::vector<float> x(30);
  // Frames 10 to 19 are negative, so the wave falls between frames 9 and 10 and rises between 19
  // and 20. A crossing is reported as the frame before the sign change, here 9 or 19.
  for (std::size_t i = 0; i < 30; ++i) x[i] = (i < 10 || i >= 20) ? 1.0f : -1.0f;
  const FramesChannels fc = mono_of(x);
  const SnapResult plain = snap_zero_cross(fc, 15, 4000.0);
  EXPECT_EQ(plain.index, 19);
  ASSERT_TRUE(plain.direction.has_value());
  EXPECT_EQ(*plain.direction, std::vector<double>{1.0});
  // Asking for a falling slope moves the result to frame 9, although frame 19 is closer to 15 and
  // equally loud.
  const SnapResult falling = snap_zero_cross(fc, 15, 4000.0, std::vector<double>{-1.0});
  EXPECT_EQ(falling.index, 9);
  EXPECT_EQ(*falling.direction, std::vector<double>{-1.0});
}

TEST(SnapZeroCross, NothingFoundReturnsInputsUnchanged) {
  const std::vector<double> dir{1.0};
  struct Case {
    const char* name;
    std::vector<float> signal;
    std::int64_t idx;
  };
  // Pairs of zeros in silence do not count as a crossing. The two-frame signal does change sign,
  // but at frame 0, which is not a permitted result. The last two positions lie 88 frames beyond
  // the end and 88 frames below frame 1.
  const Case cases[] = {
      {"silence", std::vector<float>(200, 0.0f), 100},
      {"constant offset", std::vector<float>(200, 0.3f), 100},
      {"two frames", {-1.0f, 1.0f}, 0},
      {"idx far past the end", tone(200, 1000, 44100), 200 + 88},
      {"idx far before the start", tone(200, 1000, 44100), 1 - 88},
  };
  for (const Case& c : cases) {
    const SnapResult none = snap_zero_cross(mono_of(c.signal), c.idx, 44100.0);
    EXPECT_EQ(none.index, c.idx) << c.name;
    EXPECT_FALSE(none.direction.has_value()) << c.name;
    // A direction passed in comes back as it was given when nothing is found, so a caller can tell
    // failure by the unchanged index but not by an empty direction.
    const SnapResult kept = snap_zero_cross(mono_of(c.signal), c.idx, 44100.0, dir);
    EXPECT_EQ(kept.direction, std::optional<std::vector<double>>(dir)) << c.name;
  }
}

TEST(SnapZeroCross, ExactZeroPairedWithPositiveIsTheCrossing) {
  // The drop from 0.8 to -0.5 after frame 18 is a crossing as well, but it loses because frame 18
  // is far louder than the exact zero at frame 20.
  std::vector<float> x(40, 0.8f);
  x[19] = -0.5f;
  x[20] = 0.0f;
  x[21] = 0.5f;
  const SnapResult r = snap_zero_cross(mono_of(x), 20, 4000.0);
  EXPECT_EQ(r.index, 20);  // amplitude 0 at the frame of 0.0
}

TEST(SnapZeroCross, NeverReturnsFrameZeroAndPrefersLowerFrameOnTies) {
  // The sign changes after frames 0, 1 and 2. The search starts at frame 0, so that frame would
  // win on distance if it were allowed.
  const std::vector<float> x{-1.0f, 1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  const SnapResult r = snap_zero_cross(mono_of(x), 0, 4000.0);
  EXPECT_GE(r.index, 1);
  // Frames 1 and 2 both cross with equal amplitude; frame 1 is closer.
  EXPECT_EQ(r.index, 1);
}

TEST(SnapZeroCross, StereoSlopePatternAndIgnoredDirectionCount) {
  std::vector<float> left(40, 0.5f), right(40, 0.25f);
  left[19] = -0.1f;
  left[20] = 0.1f;  // only the left channel crosses, at frame 19
  const FramesChannels fc = frames_of({left, right});
  const SnapResult r = snap_zero_cross(fc, 19, 4000.0);
  EXPECT_EQ(r.index, 19);
  // The direction holds one sign per channel, taken from the step to the next frame: the left
  // channel rises from -0.1 to 0.1 and the right one stays at 0.25, giving 0.0.
  EXPECT_EQ(*r.direction, (std::vector<double>{1.0, 0.0}));
  // A one-entry pattern for two channels is ignored, not an error.
  const SnapResult ignored = snap_zero_cross(fc, 19, 4000.0, std::vector<double>{-1.0});
  // If the single -1.0 were applied to the left channel it would ask for a falling slope, yet the
  // rising frame 19 is still chosen.
  EXPECT_EQ(ignored.index, 19);
}

// ---------------------------------------------------------------------------
TEST(SweptLowpass, EarlyExitsGiveTheBlockBackUnfiltered) {
  const FramesChannels block = mono_of(noise(300, 3));
  struct Case {
    const char* name;
    std::optional<double> rate;
    std::optional<double> start;
  };
  // The 25 kHz case runs at 96 kHz, where that frequency is still below half the rate, so the exit
  // comes from the 20 kHz target and not from the Nyquist limit.
  const Case cases[] = {
      {"start at the 20 kHz target", 44100.0, 20000.0},
      {"start above the target", 96000.0, 25000.0},
      {"rate below 40.82 Hz", 40.0, 10.0},
      {"NaN start", 44100.0, NaN},
      {"infinite start", 44100.0, INF},
      {"absent start", 44100.0, std::nullopt},
      {"absent rate", std::nullopt, 1000.0},
      {"zero rate", 0.0, 1000.0},
      {"negative rate", -44100.0, 1000.0},
  };
  for (const Case& c : cases) {
    const FramesChannels out = swept_butterworth_lowpass(block, c.rate, c.start);
    EXPECT_TRUE(identical(out, block)) << c.name;
  }
  // An empty block must keep its channel count, not collapse to zero by zero.
  const FramesChannels empty(0, 2);
  const FramesChannels out = swept_butterworth_lowpass(empty, 44100.0, 1000.0);
  EXPECT_EQ(out.frames(), 0u);
  EXPECT_EQ(out.channels(), 2u);
}

TEST(SweptLowpass, OneFrameBlockIsFirstCoefficientTimesInput) {
  // With no earlier samples in the filter state, the first output is b0 * x, here about 0.0023. A
  // one-frame block is first and last frame at once and stays filtered, unlike the longer blocks
  // in the next test.
  const FramesChannels one = mono_of({0.5f});
  const FramesChannels out = swept_butterworth_lowpass(one, 44100.0, 1000.0);
  // b0 of the 1 kHz cookbook low-pass at 44.1 kHz.
  EXPECT_NEAR(out(0, 0), 0.5 * 0.0046040, 1e-6);
  // A start below 20 Hz (zero and negatives included) starts at 20 Hz.
  for (double start : {0.0, -50.0, 5.0})
    EXPECT_EQ(swept_butterworth_lowpass(one, 44100.0, start)(0, 0),
              swept_butterworth_lowpass(one, 44100.0, 20.0)(0, 0));
}

TEST(SweptLowpass, FilteredBlocksEndOnTheirDrySamples) {
  // The block later ends on the loop seam, so its last sample has to return to the dry value or
  // the filter would reopen the jump that the crossfade closes. Two frames is the smallest size
  // with separate first and last frames.
  for (std::size_t n : {2u, 5u, 8u, 9u, 86u, 1000u, 2205u}) {
    const FramesChannels block = frames_of({noise(n, 7), noise(n, 8)});
    const FramesChannels out = swept_butterworth_lowpass(block, 44100.0, 500.0);
    for (std::size_t c = 0; c < 2; ++c) EXPECT_NEAR(out(n - 1, c), block(n - 1, c), 1e-6) << n;
    // The first frame is fully filtered and differs from the input.
    EXPECT_NE(out(0, 0), block(0, 0)) << n;
  }
}

TEST(SweptLowpass, AttenuatesHighFrequenciesEarlyAndKeepsSilentChannelsSilent) {
  const std::size_t n = 4000;
  const FramesChannels block = frames_of({tone(n, 12000.0, 44100.0), std::vector<float>(n, 0.0f)});
  const FramesChannels out = swept_butterworth_lowpass(block, 44100.0, 200.0);
  double in_energy = 0.0, out_energy = 0.0;
  // Skips the first 200 frames, where the filter is still settling, and stops at 1200 of 4000,
  // while the sweep from 200 Hz is still in its early part. The limit of 1e-3 in energy is an
  // attenuation of 30 dB.
  for (std::size_t i = 200; i < 1200; ++i) {
    in_energy += block(i, 0) * block(i, 0);
    out_energy += out(i, 0) * out(i, 0);
  }
  EXPECT_LT(out_energy, in_energy * 1e-3);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out(i, 1), 0.0f);
}

TEST(SweptLowpass, CurveShapesTheSweepAndIsClamped) {
  const FramesChannels block = mono_of(noise(1000, 11));
  const auto run = [&](double curve) { return swept_butterworth_lowpass(block, 44100.0, 1000.0, curve); };
  // NaN takes the same sweep as 100, and values beyond the range from -100 to 100 act like the
  // nearest limit. The two negative checks at the end show that the curve really changes the
  // output, without which the equalities would prove little.
  EXPECT_TRUE(identical(run(NaN), run(100.0)));
  EXPECT_TRUE(identical(run(250.0), run(100.0)));
  EXPECT_TRUE(identical(run(-250.0), run(-100.0)));
  EXPECT_FALSE(identical(run(-100.0), run(100.0)));
  EXPECT_FALSE(identical(run(0.0), run(100.0)));
}

// ---------------------------------------------------------------------------
struct LoopCase {
  std::int64_t start, end;
};

// The two channels hold different noise, so swapped or mixed channels show up. Noise also makes it
// very likely that each frame touched by a fade differs from its input, which rendered_length
// depends on.
FramesChannels stereo_material(std::size_t n) { return frames_of({noise(n, 21), noise(n, 22, 0.3)}); }

// Crossfade length as rendered: frames of the region after its first differ.
std::int64_t rendered_length(const FramesChannels& in, const FramesChannels& out, std::int64_t loop_end) {
  const auto diff = differing_frames(in, out);
  if (diff.empty()) return 0;
  // The first frame of the region keeps its input and does not show up as a difference, hence the
  // + 1. For a loop end of 15 and a length of 2 the region starts at 13, the first difference is
  // at 14, and 15 - 14 + 1 gives 2.
  return loop_end - static_cast<std::int64_t>(diff.front()) + 1;
}

FramesChannels render(const FramesChannels& fc, double s, double e, LoopCrossfadeOptions o) {
  return apply_loop_crossfade(fc, s, e, o);
}

LoopCrossfadeOptions frames_len(double len) {
  LoopCrossfadeOptions o;
  o.xfade_len = len;
  return o;
}

TEST(ApplyLoopCrossfade, SeamRepeatsThePreLoopStepForEveryStyle) {
  const FramesChannels fc = stereo_material(6000);
  // The region is frames 4400 to 4999 and is blended with the pre-loop frames 1400 to 1999. Its
  // last frame takes the value of frame 1999, and playback then jumps to frame 2000, so the seam
  // repeats a step that already exists in the input.
  const std::int64_t s = 2000, e = 5000, L = 600;
  for (const char* curve : {"Equal Power", "Power", "S Curve", "S-Curve", "Exponential", "Linear"}) {
    for (double amount : {0.05, 0.5, 1.0, 3.0, 8.0}) {
      for (bool filter : {false, true}) {
        for (bool smooth : {false, true}) {
          LoopCrossfadeOptions o = frames_len(static_cast<double>(L));
          o.style.curve_type = curve;
          o.style.curve_amount = amount;
          o.style.filter_active = filter;
          o.style.filter_frequency = 800.0;
          o.style.smooth_envelope = smooth;
          const FramesChannels out = render(fc, s, e, o);
          const std::string label = std::string(curve) + " " + std::to_string(amount) + (filter ? " filter" : "") +
                                    (smooth ? " smooth" : "");
          for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_NEAR(out(e - L, c), fc(e - L, c), 1e-6) << label;
            EXPECT_NEAR(out(e - 1, c), fc(s - 1, c), 2e-6) << label;
          }
          // Frames before the region and from the loop end onwards must stay exactly as they were,
          // whatever the style.
          for (std::size_t f : differing_frames(fc, out)) {
            ASSERT_GE(static_cast<std::int64_t>(f), e - L) << label;
            ASSERT_LT(static_cast<std::int64_t>(f), e) << label;
          }
        }
      }
    }
  }
}

TEST(ApplyLoopCrossfade, UnusableLoopsGiveAnUnchangedCopy) {
  const FramesChannels fc = stereo_material(100);
  // The audio has 100 frames. Starts up to 1 leave fewer than two frames to fade from, a
  // four-frame loop is too short while five frames work in the next test, 101 lies past the end,
  // and the last two loops are empty and reversed.
  const LoopCase cases[] = {{0, 80}, {1, 80}, {-1, 80}, {20, 24}, {20, 101}, {50, 50}, {60, 50}};
  for (const LoopCase& c : cases) {
    const FramesChannels out = render(fc, static_cast<double>(c.start), static_cast<double>(c.end), frames_len(10));
    EXPECT_TRUE(identical(out, fc)) << c.start << ".." << c.end;
    EXPECT_NE(out.data(), fc.data());  // new storage even when unchanged
  }
  // A NaN length in frames counts as no crossfade and gives a copy. A NaN loop point, a NaN time
  // and an infinite percentage throw instead, as the checks below show.
  for (double len : {0.0, 1.0, -5.0, NaN}) EXPECT_TRUE(identical(render(fc, 40, 90, frames_len(len)), fc)) << len;
  EXPECT_THROW(render(fc, NaN, 90, frames_len(5)), ValueError);
  LoopCrossfadeOptions bad_ms;
  bad_ms.xfade_ms = NaN;
  EXPECT_THROW(render(fc, 40, 90, bad_ms), ValueError);
  LoopCrossfadeOptions bad_pct;
  bad_pct.xfade_pct = INF;
  EXPECT_THROW(render(fc, 40, 90, bad_pct), ValueError);
}

TEST(ApplyLoopCrossfade, LengthRules) {
  const FramesChannels fc = stereo_material(20000);
  struct Case {
    const char* name;
    std::int64_t start, end;
    LoopCrossfadeOptions options;
    std::int64_t expected;
  };
  LoopCrossfadeOptions ms;
  ms.xfade_ms = 10.0;
  LoopCrossfadeOptions pct;
  pct.xfade_pct = 10.0;
  LoopCrossfadeOptions len_wins = frames_len(300);
  len_wins.xfade_ms = 10.0;
  len_wins.xfade_pct = 50.0;
  LoopCrossfadeOptions automatic;
  // Half of the 6000-frame loop is 3000, which is also all the material before its start. In the
  // next row half the loop would again allow 3000, but just 1200 frames precede the start, so the
  // smaller limit wins. With no length set, the automatic row must agree with
  // choose_xfade_samples.
  const Case cases[] = {
      {"10 ms at 44.1 kHz", 5000, 15000, ms, 441},
      {"10 % of a 1000-frame loop", 5000, 6000, pct, 100},
      {"half the loop", 3000, 9000, frames_len(5000), 3000},
      {"all the pre-loop material", 1200, 7200, frames_len(5000), 1200},
      {"fraction truncated", 5000, 15000, frames_len(100.7), 100},
      {"frames win over ms and percent", 5000, 15000, len_wins, 300},
      {"five-frame loop", 10, 15, frames_len(2), 2},
      {"automatic", 5000, 15000, automatic, choose_xfade_samples(10000, 44100.0)},
      {"loop end at the last frame", 10000, 20000, frames_len(500), 500},
  };
  for (const Case& c : cases) {
    const FramesChannels out = render(fc, static_cast<double>(c.start), static_cast<double>(c.end), c.options);
    EXPECT_EQ(rendered_length(fc, out, c.end), c.expected) << c.name;
  }
  // The worked five-frame loop: the region's first frame keeps the input,
  // the second takes the frame before the loop start.
  const FramesChannels five = render(fc, 10, 15, frames_len(2));
  EXPECT_EQ(five(13, 0), fc(13, 0));
  EXPECT_NEAR(five(14, 0), fc(9, 0), 1e-7);
}

TEST(ApplyLoopCrossfade, CurveShapesAtTheMidpoint) {
  // A three-frame crossfade has its middle position at t = 0.5.
  std::vector<float> x(20, 0.0f);
  x[6] = 1.0f;   // pre frame of the middle position (loop start 8, L 3 -> pre 5..7)
  x[17] = 2.0f;  // tail frame of the middle position (loop end 19 -> tail 16..18)
  const FramesChannels mono = mono_of(x);
  struct Case {
    const char* curve;
    double amount;
    double fade_in, fade_out;
  };
  // The smoothstep t * t * (3 - 2 * t) at t = 0.5, which is 0.25 * 2 = 0.5.
  const double s = 0.5 * 0.5 * (3.0 - 2.0 * 0.5);
  // For Equal Power the amount acts as an exponent: 0.7071 squared is 0.5. The two gains need not
  // add up to 1; for Exponential both are about 0.3775. Names are matched by exact case, which is
  // why the lower-case spelling ends up with the power curve.
  const Case cases[] = {
      {"Equal Power", 1.0, std::sin(std::numbers::pi / 4), std::cos(std::numbers::pi / 4)},
      {"Equal Power", 2.0, 0.5, 0.5},
      {"S Curve", 1.0, s, 1.0 - s},
      {"Exponential", 1.0, std::expm1(0.5) / std::expm1(1.0), std::expm1(0.5) / std::expm1(1.0)},
      {"Linear", 1.0, 0.5, 0.5},
      {"equal power", 2.0, 0.25, 0.25},  // not a curve name: power curve t^2
  };
  for (const Case& c : cases) {
    LoopCrossfadeOptions o = frames_len(3);
    o.style.curve_type = c.curve;
    o.style.curve_amount = c.amount;
    const FramesChannels out = render(mono, 8, 19, o);
    // Frame 17 mixes the tail value 2.0 and the pre-loop value 1.0. Linear gives 2 * 0.5 + 1 * 0.5
    // = 1.5, while the power curve with amount 2 gives 2 * 0.25 + 1 * 0.25 = 0.75.
    EXPECT_NEAR(out(17, 0), 2.0 * c.fade_out + 1.0 * c.fade_in, 1e-6) << c.curve << " " << c.amount;
  }
  // An absent curve type takes the same power curve as an unknown name.
  LoopCrossfadeOptions none = frames_len(3);
  none.style.curve_type = std::nullopt;
  none.style.curve_amount = 2.0;
  EXPECT_NEAR(render(mono, 8, 19, none)(17, 0), 2.0 * 0.25 + 0.25, 1e-6);
}

TEST(ApplyLoopCrossfade, CurveAmountFallbacksAndClamp) {
  struct Case {
    std::optional<double> given;
    double expected;
  };
  // Zero, absent and non-finite amounts are read as not set and become 1.0. Other values are
  // clamped to 0.05..8.0, so -3.0 ends at the lower limit and not at the default.
  const Case cases[] = {{0.0, 1.0},    {std::nullopt, 1.0}, {NaN, 1.0},   {INF, 1.0},
                        {0.001, 0.05}, {100.0, 8.0},        {-3.0, 0.05}, {2.5, 2.5}};
  for (const Case& c : cases) EXPECT_EQ(effective_curve_amount(c.given), c.expected);
}

TEST(ApplyLoopCrossfade, DefaultFilterFrequencyLeavesTheBlendUnfiltered) {
  const FramesChannels fc = stereo_material(8000);
  LoopCrossfadeOptions plain = frames_len(900);
  LoopCrossfadeOptions filtered = plain;
  filtered.style.filter_active = true;
  EXPECT_TRUE(identical(render(fc, 3000, 7000, plain), render(fc, 3000, 7000, filtered)));
  // A low start frequency must change the output. This shows that the filter is connected and that
  // the equality above comes from the default frequency.
  filtered.style.filter_frequency = 500.0;
  EXPECT_FALSE(identical(render(fc, 3000, 7000, plain), render(fc, 3000, 7000, filtered)));
}

TEST(ApplyLoopCrossfade, CallerLayoutComesBack) {
  const std::vector<float> x = noise(400, 5);
  const RestoredArray one = apply_loop_crossfade(ArrayView::vector<float>(x), 100, 300, frames_len(50));
  EXPECT_EQ(one.shape, std::vector<std::size_t>{400});
  // Two rows of many frames are channels by frames and come back that way.
  std::vector<float> planar(800);
  // The second row is the negated first one, so reading the matrix as 400 channels of two frames,
  // or mixing up the rows, would give wrong values or signs below.
  for (std::size_t i = 0; i < 400; ++i) {
    planar[i] = x[i];
    planar[400 + i] = -x[i];
  }
  const RestoredArray two = apply_loop_crossfade(ArrayView::matrix(planar.data(), 2, 400), 100, 300, frames_len(50));
  EXPECT_EQ(two.shape, (std::vector<std::size_t>{2, 400}));
  // Index 299 is the last loop frame and takes the value of frame 99, the one before the loop
  // start. The second row begins at offset 400 in the flat storage.
  EXPECT_NEAR(two.samples[299], x[99], 1e-6);
  EXPECT_NEAR(two.samples[400 + 299], -x[99], 1e-6);
  EXPECT_EQ(two.samples[0], x[0]);
}

// ---------------------------------------------------------------------------
TEST(FlattenBlendEnvelope, ShortSilentOrSteadySegmentsAreUnchanged) {
  // A level of 0.25 against references of 1.0 would call for a strong boost, so it is the length
  // of 31 frames that leaves this segment alone. The steady case is long enough, but its 3 %
  // deviation is too small to be corrected.
  const FramesChannels short_seg = mono_of(std::vector<float>(31, 0.25f));
  const FramesChannels short_ref = mono_of(std::vector<float>(31, 1.0f));
  EXPECT_TRUE(identical(flatten_blend_envelope(short_seg, short_ref, short_ref, 44100.0), short_seg));
  const FramesChannels silent = mono_of(std::vector<float>(2000, 0.0f));
  EXPECT_TRUE(identical(flatten_blend_envelope(silent, silent, silent, 44100.0), silent));
  const FramesChannels steady = mono_of(std::vector<float>(2000, 0.97f));
  const FramesChannels level = mono_of(std::vector<float>(2000, 1.0f));
  EXPECT_TRUE(identical(flatten_blend_envelope(steady, level, level, 44100.0), steady));
}

TEST(FlattenBlendEnvelope, GainIsClampedAndRampsInFromBothEnds) {
  const std::size_t n = 2000;
  const FramesChannels level = frames_of({std::vector<float>(n, 1.0f), std::vector<float>(n, 1.0f)});
  struct Case {
    float blend_level, corrected;
  };
  // Reaching the reference level of 1.0 would take a gain of 4 for the quiet blend and 0.25 for
  // the loud one. The clamp allows 0.5 to 2, so they end at 0.25 * 2 = 0.5 and 4.0 * 0.5 = 2.0.
  for (const Case& c : {Case{0.25f, 0.5f}, Case{4.0f, 2.0f}}) {
    const FramesChannels blend =
        frames_of({std::vector<float>(n, c.blend_level), std::vector<float>(n, c.blend_level)});
    const FramesChannels out = flatten_blend_envelope(blend, level, level, 44100.0);
    const std::size_t edge = 44;  // 1 ms at 44.1 kHz
    for (std::size_t ch = 0; ch < 2; ++ch) {
      // The gain is 1 on the first and last frame, so flattening cannot move the samples that join
      // the region to its surroundings and to the loop start. At frame 22 of the 44-frame ramp the
      // quiet blend is at 0.25 * 1.5 = 0.375.
      EXPECT_EQ(out(0, ch), c.blend_level);
      EXPECT_EQ(out(n - 1, ch), c.blend_level);
      EXPECT_NEAR(out(edge, ch), c.corrected, 1e-6);
      EXPECT_NEAR(out(n / 2, ch), c.corrected, 1e-6);
      EXPECT_NEAR(out(n - 1 - edge, ch), c.corrected, 1e-6);
      // Half way up the ramp the gain is half way between 1 and its clamp.
      EXPECT_NEAR(out(edge / 2, ch), c.blend_level * (1.0 + (c.corrected / c.blend_level - 1.0) * 0.5), 1e-5);
    }
  }
}

TEST(ApplyLoopCrossfade, EnvelopeFlatteningLiftsACancellingBlend) {
  // Pre-loop material in exact anti-phase with the loop's ending (8000 frames
  // hold 50 whole cycles): the blend cancels
  // in the middle of the region; flattening lifts it back towards the glide.
  const std::size_t n = 20000;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 275.625 Hz at 44.1 kHz is a period of exactly 160 frames, so frames 4000 to 7999 line up
    // with the region 12000 to 15999 with the sign reversed.
    const double v = 0.5 * std::sin(2.0 * std::numbers::pi * 275.625 * static_cast<double>(i) / 44100.0);
    x[i] = static_cast<float>(i < 8000 ? -v : v);
  }
  const FramesChannels fc = mono_of(x);
  LoopCrossfadeOptions plain = frames_len(4000);
  plain.style.curve_type = "Linear";
  LoopCrossfadeOptions smooth = plain;
  smooth.style.smooth_envelope = true;
  const FramesChannels a = render(fc, 8000, 16000, plain);
  const FramesChannels b = render(fc, 8000, 16000, smooth);
  double energy_a = 0.0, energy_b = 0.0;
  // With the linear curve the blend is v * (1 - 2t), which vanishes at t = 0.5, near frame 14000.
  // These frames span t from about 0.25 to 0.75, where the plain result has at most about half its
  // normal amplitude.
  for (std::size_t i = 13000; i < 15000; ++i) {
    energy_a += a(i, 0) * a(i, 0);
    energy_b += b(i, 0) * b(i, 0);
  }
  EXPECT_GT(energy_b, energy_a * 1.5);
  // Frame 12000 is the first of the region, where the gain is still 1, so both renders must agree
  // exactly.
  EXPECT_EQ(b(12000, 0), a(12000, 0));
}

}  // namespace
}  // namespace qm::analysis
