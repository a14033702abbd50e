/*
 * Runs estimate_period and estimate_modulation_period on synthetic tones whose true period is
 * known and pins the frame counts they return. Both measure in coarse steps, so the exact
 * expectations are multiples of 6 frames at 44100 and 48000 Hz rather than the true period
 * rounded. Material without a usable period must give an empty result, while an array of the wrong
 * rank throws. The last test repeats both calls on eight threads and compares them with answers
 * taken beforehand on one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "analysis/loop_period.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

using testing::interleave;
using testing::mono_buffer;
using testing::sine;

// The peak is 0.4 * (1 + depth), so a depth of 0.9 reaches 0.76 and stays below full scale. Depth
// 0 leaves a steady tone of amplitude 0.4.
std::vector<float> tremolo(std::size_t n, double freq, double rate, double depth, double mod_hz) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.4 * (1.0 + depth * std::sin(2.0 * std::numbers::pi * mod_hz * t)) *
                              std::sin(2.0 * std::numbers::pi * freq * t));
  }
  return x;
}

TEST(LoopPeriod, SineGivesWholeCoarseFrames) {
  // The coarse rate is 44100 / 6 = 7350 Hz and 7350 / 220 = 33.4, which gives lag 33. The answer
  // is therefore 198 although the true period is 200.45 frames.
  const auto tone = mono_buffer(sine(44100, 220.0, 44100.0));
  EXPECT_EQ(estimate_period(tone, 44100.0, 0, 44100), 198);  // lag 33 x scale 6
  // 48000 Hz: 218.18 frames true, lag 36 x 6.
  EXPECT_EQ(estimate_period(mono_buffer(sine(48000, 220.0, 48000.0)), 48000.0, 0, 48000), 216);
  // Positions are clamped and truncated.
  EXPECT_EQ(estimate_period(tone, 44100.0, -500, 1e9), 198);
  EXPECT_EQ(estimate_period(tone, 44100.0, 0.9, 44100.7), 198);
}

TEST(LoopPeriod, NothingForShortFlatOrBrokenMaterial) {
  const double rate = 44100.0;
  const auto tone = mono_buffer(sine(44100, 220.0, rate));
  // 3528 frames are 0.08 s at 44100 Hz. That span is just long enough, and one frame less gives
  // nothing.
  EXPECT_FALSE(estimate_period(tone, rate, 1000, 1000 + 3527));
  EXPECT_TRUE(estimate_period(tone, rate, 1000, 1000 + 3528));
  EXPECT_FALSE(estimate_period(tone, rate, 5000, 5000));
  EXPECT_FALSE(estimate_period(tone, rate, 9000, 100));
  EXPECT_FALSE(estimate_period(tone, rate, 50000, 60000));  // starts past the audio
  EXPECT_FALSE(estimate_period(mono_buffer(std::vector<float>(44100, 0.0f)), rate, 0, 44100));
  EXPECT_FALSE(estimate_period(mono_buffer(std::vector<float>(44100, 0.3f)), rate, 0, 44100));
  EXPECT_FALSE(estimate_period(mono_buffer(std::vector<float>(44100, 5e-7f)), rate, 0, 44100));
  auto spoiled = sine(44100, 220.0, rate);
  // One non-finite sample inside the examined span is enough to void the estimate.
  spoiled[2000] = std::nanf("");
  EXPECT_FALSE(estimate_period(mono_buffer(spoiled), rate, 0, 44100));
  spoiled[2000] = INFINITY;
  EXPECT_FALSE(estimate_period(mono_buffer(spoiled), rate, 0, 44100));
  std::vector<float> cube(8, 0.0f);
  EXPECT_THROW(estimate_period(ArrayView{cube.data(), SampleType::Float32, {2, 2, 2}, {}}, rate, 0, 2), ValueError);
}

TEST(LoopPeriod, OnlyTheFirstThreeQuartersOfASecondCount) {
  const double rate = 44100.0;
  auto x = sine(88200, 220.0, rate);
  const auto clean = estimate_period(mono_buffer(x), rate, 0, 88200);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  // 33075 is 0.75 * 44100, so the noise begins at the first frame that must not count. Moving it
  // earlier would put noise into the estimate.
  for (std::size_t i = 33075; i < x.size(); ++i) x[i] = noise(rng);
  EXPECT_EQ(estimate_period(mono_buffer(x), rate, 0, 88200), clean);
}

TEST(LoopPeriod, StereoFollowsTheLouderChannel) {
  const double rate = 44100.0;
  // 490 Hz is exactly 15 coarse frames at 7350 Hz.
  const auto low = sine(44100, 220.0, rate, 0.5), high = sine(44100, 490.0, rate, 0.3);
  EXPECT_EQ(estimate_period(interleave({low, high}), rate, 0, 44100), 198);
  EXPECT_EQ(estimate_period(interleave({sine(44100, 220.0, rate, 0.3), sine(44100, 490.0, rate, 0.5)}), rate, 0, 44100),
            90);
}

TEST(LoopModulation, TremoloPeriod) {
  const double rate = 44100.0;
  const auto trem = mono_buffer(tremolo(88200, 220.0, rate, 0.5, 5.0));
  // The true period is 44100 / 5 = 8820 frames. One hop is 36 * 6 = 216 frames and 8820 / 216 =
  // 40.8, hence lag 41.
  EXPECT_EQ(estimate_modulation_period(trem, rate, 0, 88200), 8856);  // lag 41 x hop 36 x scale 6
  EXPECT_FALSE(estimate_modulation_period(mono_buffer(tremolo(88200, 220.0, rate, 0.0, 5.0)), rate, 0, 88200));
  // A tremolo on one channel only is diluted by a steady other channel, but a
  // deep one is still found.
  const auto deep = tremolo(88200, 220.0, rate, 0.9, 5.0);
  const auto steady = tremolo(88200, 330.0, rate, 0.0, 5.0);
  const auto both = estimate_modulation_period(interleave({deep, steady}), rate, 0, 88200);
  ASSERT_TRUE(both);
  // The tolerance admits lags 40 to 42 (8640, 8856 and 9072 frames); lag 39 at 8424 would fail.
  EXPECT_NEAR(static_cast<double>(*both), 8820.0, 300.0);
}

TEST(LoopModulation, NothingForShortFlatOrBrokenMaterial) {
  const double rate = 44100.0;
  const auto trem = tremolo(88200, 220.0, rate, 0.5, 5.0);
  // 26459 frames are one short of 0.6 s at 44100 Hz.
  EXPECT_FALSE(estimate_modulation_period(mono_buffer(trem), rate, 0, 26459));
  EXPECT_FALSE(estimate_modulation_period(mono_buffer(trem), rate, 3000, 3000));
  EXPECT_FALSE(estimate_modulation_period(mono_buffer(std::vector<float>(88200, 0.0f)), rate, 0, 88200));
  EXPECT_FALSE(estimate_modulation_period(mono_buffer(std::vector<float>(88200, 0.25f)), rate, 0, 88200));
  auto spoiled = trem;
  spoiled[40000] = std::nanf("");
  EXPECT_FALSE(estimate_modulation_period(mono_buffer(spoiled), rate, 0, 88200));
}

TEST(LoopPeriod, EstimatesRunOnManyThreadsAtOnce) {
  // Plans are made under one lock; the answers match a lone call.
  const double rate = 44100.0;
  const auto trem = mono_buffer(tremolo(88200, 220.0, rate, 0.5, 5.0));
  const auto period = estimate_period(trem, rate, 0, 88200);
  const auto mod = estimate_modulation_period(trem, rate, 0, 88200);
  std::vector<std::thread> threads;
  // Each thread writes its own int. A std::vector<bool> would pack the flags into shared words and
  // make these writes race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      bool all = true;
      for (int i = 0; i < 5; ++i)
        all = all && estimate_period(trem, rate, 0, 88200) == period &&
              estimate_modulation_period(trem, rate, 0, 88200) == mod;
      ok[t] = all ? 1 : 0;
    });
  // The joins must come before ok is read, and before the locals that the threads hold by
  // reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace qm::analysis
