#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/loop_sustain.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

using testing::interleave;
using testing::mono_buffer;
using testing::sine;

TEST(LoopSustain, FrameStatsWindowCounts) {
  struct Case {
    std::size_t n;
    std::size_t windows;
  };
  for (const Case c :
       {Case{100, 1}, Case{0, 1}, Case{256, 1}, Case{256 + 127, 1}, Case{256 + 128, 2}, Case{7350, 56}}) {
    std::vector<double> x(c.n, 0.5);
    const auto st = frame_stats(x, 7350.0);
    EXPECT_EQ(st.frame, 256);
    EXPECT_EQ(st.hop, 128);
    ASSERT_EQ(st.rms.size(), c.windows) << c.n;
    EXPECT_EQ(st.flux, std::vector<double>(c.windows, 0.0));
    EXPECT_NEAR(st.rms[0], c.n ? 0.5 : 0.0, 1e-12);
  }
  const auto fast = frame_stats(std::vector<double>(100000, 0.0), 44100.0);
  EXPECT_EQ(fast.frame, 1102);
  EXPECT_EQ(fast.hop, 441);
}

TEST(LoopSustain, FrameStatsNanCarriesForwardOnly) {
  std::vector<double> x(256 + 128 * 5, 0.25);
  x[256 + 128 * 2 + 10] = std::nan("");  // inside windows 3.. (window 3 starts at 384)
  const auto st = frame_stats(x, 7350.0);
  ASSERT_EQ(st.rms.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    const bool ends_before = k * 128 + 256 <= 256 + 128 * 2 + 10;
    EXPECT_EQ(std::isnan(st.rms[k]), !ends_before) << k;
  }
}

struct SustainCase {
  const char* name;
  double start_pct, end_pct;
  bool hard;
  SustainRecord expect;
};

TEST(LoopSustain, SteadyToneWindows) {
  // One second of a steady 220 Hz tone at 44100 Hz: coarse rate 7350 Hz,
  // 56 envelope frames of 128-sample hops, attack ending at frame 2.
  const auto tone = mono_buffer(sine(44100, 220.0, 44100.0, 0.5));
  const std::vector<SustainCase> cases = {
      {"default bounds", 20, 85, true, {1536, 8820, 37485}},
      {"no hard bounds", 20, 85, false, {1536, 4608, 43776}},
      {"no hard bounds ignores percentages", 3, 99, false, {1536, 4608, 43776}},
      {"inverted percentages drop the hard end", 50, 40, true, {1536, 22050, 26112}},
      {"late start falls back and may pass the end", 95, 99, true, {1536, 41895, 39936}},
  };
  for (const auto& c : cases) {
    const auto rec = detect_stable_sustain(tone, 44100.0, c.start_pct, c.end_pct, c.hard);
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(*rec, c.expect) << c.name << ": " << rec->to_json().dump();
  }
  // At 48000 Hz the attack is three envelope frames long.
  const auto rec48 = detect_stable_sustain(mono_buffer(sine(48000, 220.0, 48000.0)), 48000.0);
  ASSERT_TRUE(rec48);
  EXPECT_EQ(rec48->attack_end, 3 * 128 * 6);
}

TEST(LoopSustain, TooShortOrTooQuietGivesNothing) {
  EXPECT_FALSE(detect_stable_sustain(mono_buffer(sine(8379, 220.0, 44100.0)), 44100.0));  // 0.19 s
  EXPECT_TRUE(detect_stable_sustain(mono_buffer(sine(8820, 220.0, 44100.0)), 44100.0));
  EXPECT_FALSE(detect_stable_sustain(mono_buffer(std::vector<float>(44100, 9.9e-6f)), 44100.0));
  EXPECT_TRUE(detect_stable_sustain(mono_buffer(std::vector<float>(44100, 1.0001e-5f)), 44100.0));
  EXPECT_FALSE(detect_stable_sustain(mono_buffer(std::vector<float>(44100, 0.0f)), 44100.0));
  EXPECT_FALSE(detect_stable_sustain(FramesChannels(0, 2), 44100.0));
  std::vector<float> cube(8, 0.0f);
  EXPECT_THROW(detect_stable_sustain(ArrayView{cube.data(), SampleType::Float32, {2, 2, 2}, {}}, 44100.0), ValueError);
}

TEST(LoopSustain, ChannelLayoutDoesNotMoveTheZone) {
  const auto x = sine(44100, 330.0, 44100.0, 0.4);
  const auto mono_rec = detect_stable_sustain(mono_buffer(x), 44100.0);
  const auto dual = detect_stable_sustain(interleave({x, x}), 44100.0);
  const auto half_silent = detect_stable_sustain(interleave({x, std::vector<float>(x.size(), 0.0f)}), 44100.0);
  ASSERT_TRUE(mono_rec && dual && half_silent);
  EXPECT_EQ(*mono_rec, *dual);
  EXPECT_EQ(*mono_rec, *half_silent);
  // Channel-first input of the same stereo signal.
  std::vector<float> channel_first(x);
  channel_first.insert(channel_first.end(), x.begin(), x.end());
  EXPECT_EQ(*detect_stable_sustain(ArrayView::matrix(channel_first.data(), 2, x.size()), 44100.0), *mono_rec);
}

TEST(LoopSustain, DecayingNoteEndsWhereTheLevelFalls) {
  // Steady for 0.5 s, fading linearly to silence at 0.8 s, silent after.
  auto x = sine(44100, 220.0, 44100.0, 0.5);
  for (std::size_t i = 22050; i < x.size(); ++i) {
    const double g = i < 35280 ? 1.0 - static_cast<double>(i - 22050) / 13230.0 : 0.0;
    x[i] = static_cast<float>(x[i] * g);
  }
  const auto rec = detect_stable_sustain(mono_buffer(x), 44100.0, 20, 85, false);
  ASSERT_TRUE(rec);
  // The envelope floor is 30 % of the median level: the zone ends inside the fade.
  EXPECT_GT(rec->sustain_end, 22050);
  EXPECT_LT(rec->sustain_end, 35280);
  EXPECT_EQ((rec->sustain_end / 6 - 256) % 128, 0);
}

TEST(LoopSustain, VeryShortEnvelopeStillGivesARecord) {
  // 0.2 s at 4000 Hz: five envelope frames; the fallback window is capped at
  // the last one.
  const auto rec = detect_stable_sustain(mono_buffer(sine(800, 220.0, 4000.0)), 4000.0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->attack_end, 2 * 128);
  EXPECT_EQ(rec->sustain_start, 160);  // 20 % of the frames
  EXPECT_EQ(rec->sustain_end, 680);    // the hard end (85 %) comes before frame 4 ends at 768
}

TEST(LoopSustain, NanSamplesStillGiveWholeNumbers) {
  auto x = sine(44100, 220.0, 44100.0, 0.5);
  x[40000] = std::numeric_limits<float>::quiet_NaN();
  const auto rec = detect_stable_sustain(mono_buffer(x), 44100.0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->attack_end, 0);  // no frame reaches a NaN peak
  EXPECT_LE(rec->sustain_start, rec->sustain_end);
}

TEST(LoopSustain, RecordKeysInOrder) {
  EXPECT_EQ((SustainRecord{1, 2, 3}.to_json().dump()), R"({"attack_end":1,"sustain_start":2,"sustain_end":3})");
}

}  // namespace
}  // namespace qm::analysis
