// Loop quality metrics and the adaptive crossfade length.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "analysis/loop_quality.hpp"
#include "common/errors.hpp"
#include "../loop_xfade_support.hpp"

namespace qm::analysis {
namespace {

using namespace xfade_testing;
// Serves both as the expected metric value for unusable loop points and, further down, as a sample
// rate that must be refused.
constexpr double INF = std::numeric_limits<double>::infinity();
// Used as input and not as an expected value, because NaN compares unequal to itself and would
// fail EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Compares exactly, not within a tolerance: without a rendered crossfade both sides measure the
// same samples. Infinite values also pass, since infinity equals itself, so loops with an infinite
// derivative jump can use this check too. The dip and entry metrics have no value from before the
// fade and are checked by the callers.
void expect_after_equals_before(const LoopQualityMetrics& q, const std::string& label) {
  EXPECT_EQ(q.peak_jump_after, q.peak_jump_before) << label;
  EXPECT_EQ(q.derivative_jump_after, q.derivative_jump_before) << label;
  EXPECT_EQ(q.rms_diff_after, q.rms_diff_before) << label;
}

TEST(LoopQualityMetrics, UnusableLoopPointsAreInfiniteEverywhere) {
  const FramesChannels fc = mono_of(noise(1000, 1));
  // The audio has 1000 frames and the loop end is exclusive, so 1001 is the first end out of
  // range. The other cases are a negative start, an empty loop and a reversed one.
  const std::pair<double, double> cases[] = {{-1, 500}, {100, 1001}, {300, 300}, {400, 300}};
  for (const auto& [s, e] : cases) {
    const Json j = loop_quality_metrics(fc, s, e, 50).to_json();
    // Asserting the size first keeps the loop over the items from passing on an empty object.
    ASSERT_EQ(j.size(), 8u);
    for (const auto& [key, value] : j.items()) EXPECT_EQ(value.get<double>(), INF) << key << " " << s << ".." << e;
  }
  // A NaN loop point is treated differently from an out-of-range one: it throws instead of giving
  // infinite metrics.
  EXPECT_THROW(loop_quality_metrics(fc, NaN, 500), ValueError);
}

TEST(LoopQualityMetrics, InvalidSampleRatesAreRefused) {
  const FramesChannels fc = mono_of(noise(4000, 1));
  // The loop 500..3000 and the length of 100 fit the 4000 frames, which leaves the rate as the
  // cause of the exception.
  for (double rate : {0.0, -48000.0, NaN, INF, -INF}) {
    CrossfadeStyle style;
    style.sample_rate = rate;
    AdaptiveXfadeOptions options;
    options.style = style;
    EXPECT_THROW(loop_quality_metrics(fc, 500, 3000, 100, style), ValueError) << rate;
    EXPECT_THROW(choose_adaptive_xfade_samples(fc, 500, 3000, options), ValueError) << rate;
    EXPECT_THROW(choose_adaptive_xfade_with_metrics(fc, 500, 3000, options), ValueError) << rate;
  }
}

TEST(LoopQualityMetrics, KeyOrder) {
  const Json j = loop_quality_metrics(mono_of(noise(1000, 1)), 300, 900, 100).to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // A container sorted by key would start with derivative_jump_after, so this also requires a Json
  // type that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"peak_jump_before", "peak_jump_after", "derivative_jump_before",
                                            "derivative_jump_after", "rms_diff_before", "rms_diff_after",
                                            "fade_dip_after", "fade_entry_jump_after"}));
}

TEST(LoopQualityMetrics, NoRenderedCrossfadeLeavesTheSeamAsItWas) {
  const FramesChannels fc = frames_of({noise(5000, 2), noise(5000, 3)});
  // A crossfade needs at least two frames, so a length of 1 is treated like zero and negative
  // lengths.
  for (double xfade : {0.0, -10.0, 1.0}) {
    const LoopQualityMetrics q = loop_quality_metrics(fc, 1000, 4000, xfade);
    expect_after_equals_before(q, std::to_string(xfade));
    EXPECT_EQ(q.fade_dip_after, 0.0);
    EXPECT_EQ(q.fade_entry_jump_after, 0.0);
  }
  // These lengths do render a crossfade, but the dip is measured from 16 frames upwards. The
  // length of 16 below is the first that reports one.
  for (double xfade : {2.0, 8.0, 15.0}) EXPECT_EQ(loop_quality_metrics(fc, 1000, 4000, xfade).fade_dip_after, 0.0);
  // A region capped below 16 frames by the loop start measures no dip either.
  EXPECT_EQ(loop_quality_metrics(fc, 12, 4000, 500).fade_dip_after, 0.0);
  EXPECT_GT(loop_quality_metrics(fc, 1000, 4000, 16).fade_dip_after, 0.0);
}

TEST(LoopQualityMetrics, LoopsStartingBeforeFrameTwo) {
  std::vector<float> x = noise(600, 4);
  const FramesChannels fc = mono_of(x);
  for (double s : {0.0, 1.0}) {
    const LoopQualityMetrics q = loop_quality_metrics(fc, s, 500, 100);
    EXPECT_EQ(q.derivative_jump_before, INF);
    EXPECT_EQ(q.derivative_jump_after, INF);
    // For starts 0 and 1 the peak jump is taken between the start frame itself and frame 499, the
    // last one inside the exclusive end of 500.
    EXPECT_FLOAT_EQ(q.peak_jump_before, std::fabs(x[static_cast<std::size_t>(s)] - x[499]));
    expect_after_equals_before(q, "start " + std::to_string(s));
  }
}

TEST(LoopQualityMetrics, RenderedCrossfadeClosesTheSeamForEveryStyle) {
  // A tone loop that is not a whole number of periods jumps at the seam;
  // the crossfade takes the jump away by the metrics' own measures.
  const FramesChannels fc = frames_of({tone(44100, 220.0, 44100.0, 0.5), tone(44100, 330.0, 44100.0, 0.3, 0.4)});
  for (const char* curve : {"Equal Power", "S Curve", "Exponential", "Linear"}) {
    // Carries the dip of the plain run to the smooth run of the same curve. The inner loop must
    // therefore take false first; in the other order the smooth dip would be compared with 0.
    double plain_dip = 0.0;
    for (bool smooth : {false, true}) {
      CrossfadeStyle style;
      style.curve_type = curve;
      style.smooth_envelope = smooth;
      const LoopQualityMetrics q = loop_quality_metrics(fc, 10000, 30077, 2205, style);
      const std::string label = std::string(curve) + (smooth ? " smooth" : "");
      EXPECT_GT(q.peak_jump_before, 0.05) << label;
      EXPECT_NEAR(q.peak_jump_after, 0.0, 1e-6) << label;
      EXPECT_NEAR(q.fade_entry_jump_after, 0.0, 1e-6) << label;
      EXPECT_LE(q.derivative_jump_after, 0.012) << label;
      EXPECT_LT(q.derivative_jump_after, q.derivative_jump_before) << label;
      // Flattening the blend's envelope never deepens its level dip.
      if (smooth) EXPECT_LE(q.fade_dip_after, plain_dip + 1e-9) << label;
      else plain_dip = q.fade_dip_after;
    }
  }
}

TEST(LoopQualityMetrics, WholePeriodLoopOnASteadyToneIsClean) {
  // 100 Hz at 8 kHz: 80 frames per period, 25 periods in the loop.
  const FramesChannels fc = mono_of(tone(8000, 100.0, 8000.0, 0.5, 0.3));
  const LoopQualityMetrics q = loop_quality_metrics(fc, 1000, 3000, 0, CrossfadeStyle{.sample_rate = 8000.0});
  // Frames 999 and 2999 are 2000 frames, or 25 whole periods, apart and hold the same value, while
  // frames 1000 and 2999 are one frame short of that. The near-zero result fits a comparison of
  // the frame before the loop with the last frame in it.
  EXPECT_NEAR(q.peak_jump_before, 0.0, 1e-5);
  EXPECT_NEAR(q.derivative_jump_before, 0.0, 1e-5);
  EXPECT_NEAR(q.rms_diff_before, 0.0, 1e-3);
}

TEST(LoopQualityMetrics, ShortLoopsSilenceAndOneJumpingChannel) {
  // A 40-frame loop: head and tail windows are the whole loop.
  EXPECT_EQ(loop_quality_metrics(mono_of(noise(500, 5)), 100, 140).rms_diff_before, 0.0);
  // Silence has no level to compare against. The exact zeros below would also fail on a NaN from
  // dividing zero by zero.
  const LoopQualityMetrics silent = loop_quality_metrics(mono_of(std::vector<float>(5000, 0.0f)), 1000, 4000, 300);
  EXPECT_EQ(silent.rms_diff_before, 0.0);
  EXPECT_EQ(silent.fade_dip_after, 0.0);
  std::vector<float> left(2000, 0.2f), right(2000, 0.1f);
  left[1499] = 0.7f;  // the loop's last frame in the left channel only
  const LoopQualityMetrics q = loop_quality_metrics(frames_of({left, right}), 500, 1500);
  // The left channel jumps by 0.7 - 0.2 = 0.5 and the right by 0. The result is the largest jump
  // over the channels; an average would give 0.25.
  EXPECT_FLOAT_EQ(q.peak_jump_before, 0.5f);
}

TEST(LoopQualityMetrics, LoopStartingAtZeroAndEndingOnTheLastFrameReportsNoEntryJump) {
  // The crossfade region would begin one frame past the audio here.
  const FramesChannels fc = mono_of(noise(300, 6));
  const LoopQualityMetrics q = loop_quality_metrics(fc, 0, 300, 40);
  EXPECT_EQ(q.fade_entry_jump_after, 0.0);
  EXPECT_EQ(q.fade_dip_after, 0.0);
}

TEST(LoopQualityMetrics, MetricsRegionCanBeLongerThanTheRenderedOne) {
  // xfade and start both above half the loop: the renderer fades 500 frames
  // while the metrics look at 900 frames, measured against the raw sources.
  const FramesChannels fc = mono_of(noise(4000, 7));
  // The rendered fade covers frames 2500 to 2999, but the metrics place its entry at 3000 - 900 =
  // 2100. Frames 2100 to 2499 are still the raw audio.
  const LoopQualityMetrics q = loop_quality_metrics(fc, 2000, 3000, 900);
  EXPECT_NEAR(q.peak_jump_after, 0.0, 1e-6);
  EXPECT_NEAR(q.fade_entry_jump_after, 0.0, 1e-6);  // the assumed entry lies among unchanged frames
  EXPECT_GT(q.fade_dip_after, 0.0);
}

// ---------------------------------------------------------------------------
TEST(AdaptiveXfade, NothingFitsGivesZero) {
  const FramesChannels fc = mono_of(tone(20000, 441.7, 44100.0));
  struct Case {
    const char* name;
    double start, end;
    // Held as Json because the option also accepts values that are not numbers, such as the text
    // used in a later test.
    Json max_ms;
  };
  // Starts 0 and 1 leave fewer than two frames before the loop, and 15 % of 13 frames is 1.95,
  // again below two. The 10000-frame loops hold about 100.16 periods of the tone, so they do not
  // end on a whole period.
  const Case cases[] = {
      {"start at 0", 0, 10000, 500.0}, {"start at 1", 1, 10000, 500.0},      {"13-frame loop", 5000, 5013, 500.0},
      {"max 0 ms", 5000, 15000, 0.0},  {"max negative", 5000, 15000, -20.0}, {"max NaN", 5000, 15000, NaN},
  };
  for (const Case& c : cases) {
    AdaptiveXfadeOptions o;
    o.max_xfade_ms = c.max_ms;
    EXPECT_EQ(choose_adaptive_xfade_samples(fc, c.start, c.end, o), 0) << c.name;
  }
}

TEST(AdaptiveXfade, CleanSeamNeedsNoCrossfade) {
  const FramesChannels fc = mono_of(tone(16000, 100.0, 8000.0, 0.5, 0.2));
  AdaptiveXfadeOptions o;
  o.style.sample_rate = 8000.0;
  // The loop has 4000 frames, which is 50 whole periods of 80 frames, so the seam is already
  // continuous.
  EXPECT_EQ(choose_adaptive_xfade_samples(fc, 2000, 6000, o), 0);
}

TEST(AdaptiveXfade, RoughSeamGetsABoundedCrossfadeThatClosesIt) {
  const FramesChannels fc = mono_of(tone(44100, 220.0, 44100.0));
  const auto [length, metrics] = choose_adaptive_xfade_with_metrics(fc, 10000, 30077);
  EXPECT_GE(length, 220);   // 5 ms rounds 220.5 to the even 220
  // 0.15 * 20077 is 3011.55, which makes 3011 the largest whole length under the cap.
  EXPECT_LE(length, 3011);  // 15 % of the loop
  EXPECT_NEAR(metrics.peak_jump_after, 0.0, 1e-6);
  EXPECT_EQ(choose_adaptive_xfade_samples(fc, 10000, 30077), length);
  // Curve and filter settings shape only the metrics.
  AdaptiveXfadeOptions styled;
  styled.style.curve_type = "Exponential";
  styled.style.curve_amount = 4.0;
  styled.style.filter_active = true;
  styled.style.filter_frequency = 300.0;
  const auto [styled_length, styled_metrics] = choose_adaptive_xfade_with_metrics(fc, 10000, 30077, styled);
  EXPECT_EQ(styled_length, length);
  // Shows that the style did reach the metrics. Without this check, equal lengths could also mean
  // that the settings were dropped on the way.
  EXPECT_NE(styled_metrics.rms_diff_after, metrics.rms_diff_after);
  // Unreadable limits fall back to 500 ms and 2 frames; 1000 ms is taken as 500.
  AdaptiveXfadeOptions odd;
  odd.max_xfade_ms = "abc";
  EXPECT_EQ(choose_adaptive_xfade_samples(fc, 10000, 30077, odd), length);
  odd.max_xfade_ms = 1000.0;
  EXPECT_EQ(choose_adaptive_xfade_samples(fc, 10000, 30077, odd), length);
}

TEST(AdaptiveXfade, MinimumAboveTheCapLeavesOnlyTheCap) {
  const FramesChannels fc = mono_of(tone(44100, 220.0, 44100.0));
  AdaptiveXfadeOptions o;
  o.min_xfade_ms = 100.0;  // 4410 frames, above 15 % of a 2003-frame loop
  // 15 % of 2003 frames is 300.45, cut to 300. The cap wins over the minimum, so the result may be
  // shorter than min_xfade_ms asks for.
  EXPECT_EQ(choose_adaptive_xfade_samples(fc, 10000, 12003, o), 300);
}

TEST(AdaptiveXfade, MetricsComeBackAlsoForZero) {
  const FramesChannels fc = mono_of(tone(16000, 100.0, 8000.0, 0.5, 0.2));
  AdaptiveXfadeOptions o;
  o.style.sample_rate = 8000.0;
  const auto [length, metrics] = choose_adaptive_xfade_with_metrics(fc, 2000, 6000, o);
  EXPECT_EQ(length, 0);
  // With length 0 the metrics describe the untouched audio, so the values before and after are
  // identical.
  EXPECT_EQ(metrics.peak_jump_after, metrics.peak_jump_before);
}

}  // namespace
}  // namespace qm::analysis
