// The synth quick loop and the static-synth loop finder. At 8 kHz the
// period estimate works at full resolution, so periods come out exact.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analysis/static_synth_loop.hpp"
#include "analysis/synth_quick_loop.hpp"
#include "../loop_xfade_support.hpp"

namespace qm::analysis {
namespace {

using namespace xfade_testing;
constexpr double RATE = 8000.0;

// 100 Hz at 8 kHz: 80 frames per period.
FramesChannels steady(std::size_t n = 16000) { return mono_of(tone(n, 100.0, RATE, 0.5, 0.4)); }

QuickLoopOptions ranged(double start, double end, bool zero_crossing = true) {
  QuickLoopOptions o;
  o.search_range = std::make_pair(start, end);
  o.zero_crossing = zero_crossing;
  return o;
}

TEST(SynthQuickLoop, FailureRecordHasAllKeys) {
  const QuickLoopResult fail = find_synth_quick_loop(mono_of(tone(5291, 441.0, 44100.0)), 44100.0);
  EXPECT_FALSE(fail.success);
  EXPECT_EQ(fail.to_json(), (Json{{"success", false},
                                  {"loop_start", nullptr},
                                  {"loop_end", nullptr},
                                  {"loop_length", 0},
                                  {"period", nullptr},
                                  {"crossfade_length", 0},
                                  {"seam_jump", nullptr}}));
  EXPECT_TRUE(find_synth_quick_loop(mono_of(tone(5292, 441.0, 44100.0)), 44100.0).success);
  // An inverted range becomes a two-frame sustain, below 30 ms.
  EXPECT_FALSE(find_synth_quick_loop(steady(), RATE, ranged(6000, 2000)).success);
  // Silence has no period.
  EXPECT_FALSE(find_synth_quick_loop(mono_of(std::vector<float>(16000, 0.0f)), RATE).success);
}

TEST(SynthQuickLoop, WholePeriodsWithoutZeroCrossings) {
  struct Case {
    const char* name;
    double target_ms, max_ms;
    double range_end;
    std::int64_t periods;
  };
  const Case cases[] = {
      {"60 ms default", 60.0, 80.0, 7000, 6},
      {"200 ms acts as 80", 200.0, 80.0, 7000, 8},
      {"10 ms acts as 40", 10.0, 80.0, 7000, 4},
      {"sustain too short drops periods", 100.0, 120.0, 1870, 9},
  };
  for (const Case& c : cases) {
    QuickLoopOptions o = ranged(1000, c.range_end, false);
    o.target_ms = c.target_ms;
    o.max_ms = c.max_ms;
    const QuickLoopResult r = find_synth_quick_loop(steady(), RATE, o);
    ASSERT_TRUE(r.success) << c.name;
    EXPECT_EQ(r.period, 80) << c.name;
    EXPECT_EQ(r.loop_start, 1080) << c.name;
    EXPECT_EQ(r.loop_length, c.periods * 80) << c.name;
    EXPECT_EQ(*r.loop_end - *r.loop_start, r.loop_length) << c.name;
  }
}

TEST(SynthQuickLoop, ZeroCrossingLoopOnASteadyToneJoinsCleanly) {
  const QuickLoopResult r = find_synth_quick_loop(steady(), RATE);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.loop_length % 80, 0);
  EXPECT_NEAR(*r.seam_jump, 0.0, 1e-5);
  EXPECT_EQ(r.crossfade_length, 0);
  // The start is the first rising crossing one period into the sustain.
  const FramesChannels fc = steady();
  const std::int64_t s = *r.loop_start;
  EXPECT_LE(fc(static_cast<std::size_t>(s - 1), 0), 0.0f);
  EXPECT_GT(fc(static_cast<std::size_t>(s), 0), 0.0f);
}

TEST(SynthQuickLoop, RoughSeamGetsAnAdaptiveCrossfade) {
  // A tone whose period is not a whole number of frames leaves a small jump
  // at any whole-frame loop; the crossfade comes from the adaptive rule.
  const FramesChannels fc = mono_of(tone(16000, 97.3, RATE, 0.5));
  const QuickLoopResult r = find_synth_quick_loop(fc, RATE, ranged(1000, 15000, false));
  ASSERT_TRUE(r.success);
  EXPECT_GT(*r.seam_jump, 0.0);
  EXPECT_LE(r.crossfade_length, r.loop_length * 15 / 100);
}

// ---------------------------------------------------------------------------
TEST(StaticSynthFinder, SteadyToneGetsItsQuickLoop) {
  const FramesChannels fc = steady();
  const auto found = auto_static_synth_loop(fc, RATE, 1600, 14000);
  ASSERT_TRUE(found.has_value());
  EXPECT_GE(found->loop_start, 1600);
  EXPECT_LE(found->loop_end, 14000);
  EXPECT_GE(found->loop_end - found->loop_start, 160);
  EXPECT_EQ(found->period, 80);
  EXPECT_EQ(found->to_json(), (Json{{"loop_start", found->loop_start},
                                    {"loop_end", found->loop_end},
                                    {"period", 80},
                                    {"crossfade_length", found->crossfade_length}}));
  // Stereo is judged on the louder channel alone.
  const FramesChannels stereo = frames_of({tone(16000, 100.0, RATE, 0.5, 0.4), noise(16000, 4, 0.05)});
  EXPECT_TRUE(auto_static_synth_loop(stereo, RATE, 1600, 14000).has_value());
}

TEST(StaticSynthFinder, DeclinesWhatIsNotAStaticTone) {
  const FramesChannels fc = steady();
  EXPECT_FALSE(auto_static_synth_loop(fc, RATE, 1600, 14000, 800).has_value());  // a modulation is known
  // The sustain must hold max(8 periods, 0.3 s) = 2400 frames.
  EXPECT_FALSE(auto_static_synth_loop(fc, RATE, 1600, 3999).has_value());
  EXPECT_FALSE(auto_static_synth_loop(mono_of(std::vector<float>(16000, 0.0f)), RATE, 1600, 14000).has_value());
  // A level step of 40 % between the measured windows.
  std::vector<float> stepped = tone(16000, 100.0, RATE, 0.5, 0.4);
  for (std::size_t i = 8000; i < stepped.size(); ++i) stepped[i] *= 1.4f;
  EXPECT_FALSE(auto_static_synth_loop(mono_of(stepped), RATE, 1600, 14000).has_value());
  // Noise is not periodic enough for the probes.
  EXPECT_FALSE(auto_static_synth_loop(mono_of(noise(16000, 5)), RATE, 1600, 14000).has_value());
  // A quick loop outside the caller's sustain is not taken.
  EXPECT_FALSE(auto_static_synth_loop(fc, RATE, 9000, 14000).has_value());
}

}  // namespace
}  // namespace qm::analysis
