// Pitch units, block statistics, YIN and the spectral estimators of one frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/pitch_spectral.hpp"
#include "analysis/pitch_units.hpp"
#include "common/errors.hpp"
#include "../pitch_support.hpp"

namespace qm::analysis {
namespace {

using testing::saw;
using testing::sine;
using testing::to_float;

TEST(PitchUnits, HzToMidiAndNoteNames) {
  const std::vector<std::pair<double, double>> midi = {
      {440.0, 69.0}, {880.0, 81.0}, {27.5, 21.0}, {261.6255653005986, 60.0}, {4200.0, 108.0577667883459}};
  for (auto [hz, m] : midi) EXPECT_NEAR(*hz_to_midi(hz), m, 1e-12) << hz;
  EXPECT_FALSE(hz_to_midi(0.0));
  EXPECT_FALSE(hz_to_midi(-1.0));

  const std::vector<std::pair<double, const char*>> names = {{60, "C4"},  {61, "C#4"},   {69, "A4"},   {21, "A0"},
                                                             {0, "C-1"},  {127, "G9"},   {60.5, "C4"}, {61.5, "D4"},
                                                             {-5, "C-1"}, {127.5, "G9"}, {200, "G9"},  {11, "B-1"}};
  for (auto [m, name] : names) EXPECT_EQ(midi_to_note_name(m), name) << m;
  EXPECT_THROW(midi_to_note_name(std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(midi_to_note_name(INFINITY), ValueError);
}

TEST(PitchUnits, BlockStatistics) {
  EXPECT_NEAR(block_rms(std::vector<float>(100, 0.0f)), 1e-6, 1e-12);
  EXPECT_NEAR(block_rms(std::vector<float>(100, 0.5f)), 0.5, 1e-9);
  struct Case {
    std::vector<float> block;
    double zcr;
  };
  const std::vector<Case> cases = {{{1, -1, 1, -1}, 1.0},
                                   {{1, 0, -1}, 0.5},
                                   {{1, 2, 3, 0.5f}, 0.0},
                                   {{0, 1}, 0.5},
                                   {{1, 0, 0, 1}, 0.3333333333333333}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(zero_crossing_rate(c.block), c.zcr);
  EXPECT_TRUE(std::isnan(zero_crossing_rate(std::vector<float>{1.0f})));
}

TEST(PitchYin, SettlesOnTheFirstDipAndRefinesIt) {
  const FramePitch high = yin_frame(to_float(sine(4096, 1000.0, 44100.0)), 44100);
  ASSERT_TRUE(high.freq);
  EXPECT_NEAR(*high.freq, 44100.0 / 44.07, 0.3);
  EXPECT_NEAR(high.score, 0.989, 0.002);
  // 55 Hz has no lag under the threshold in 4096 samples: the fallback
  // takes the smallest normalised difference.
  const FramePitch low = yin_frame(to_float(sine(4096, 55.0, 44100.0)), 44100);
  ASSERT_TRUE(low.freq);
  EXPECT_NEAR(*low.freq, 55.42, 0.05);
  EXPECT_NEAR(low.score, 0.80, 0.01);
  // A sawtooth has deeper dips at twice the period; the first one wins.
  const FramePitch tone = yin_frame(to_float(saw(4096, 220.0, 48000.0)), 48000);
  ASSERT_TRUE(tone.freq);
  EXPECT_NEAR(1200.0 * std::log2(*tone.freq / 220.0), 0.0, 3.0);
}

TEST(PitchYin, RefusesWhatHoldsNoPeriod) {
  // 21 samples at 44100 Hz leave no lag between 10 and 10; 22 leave 11.
  EXPECT_FALSE(yin_frame(to_float(sine(21, 4000.0, 44100.0)), 44100).freq);
  EXPECT_TRUE(yin_frame(to_float(sine(22, 4200.0, 44100.0)), 44100).freq);
  EXPECT_FALSE(yin_frame(std::vector<float>(2048, 0.0f), 44100).freq);
  EXPECT_FALSE(yin_frame(std::vector<float>(2048, 0.25f), 44100).freq);
  EXPECT_FALSE(yin_frame(to_float(testing::noise(4096)), 44100).freq);
  std::vector<float> poisoned = to_float(sine(2048, 440.0, 44100.0));
  poisoned[100] = std::numeric_limits<float>::quiet_NaN();
  const FramePitch p = yin_frame(poisoned, 44100);
  EXPECT_FALSE(p.freq);
  EXPECT_EQ(p.score, 0.0);
}

TEST(PitchSpectral, ProductSpectrumFindsTheFundamentalOfARichTone) {
  // Bin centres only: a fundamental on bin 20 keeps its harmonics on the
  // bins the product multiplies.
  const double bin = 44100.0 / 4096.0;
  const std::vector<float> tone = to_float(saw(4096, 20 * bin, 44100.0));
  const FramePitch p = hps_frame(tone, 44100);
  ASSERT_TRUE(p.freq);
  EXPECT_DOUBLE_EQ(*p.freq, 20 * bin);
  EXPECT_GT(p.score, 0.15);
  EXPECT_FALSE(hps_frame(std::vector<float>(4096, 0.0f), 44100).freq);
  // A product peak below 27.5 Hz is refused even though the band starts lower.
  EXPECT_FALSE(hps_frame(to_float(saw(4096, 2 * bin, 44100.0)), 44100).freq);
}

TEST(PitchSpectral, HarmonicityAndTheOctaveGuard) {
  const std::vector<float> tone = to_float(saw(4096, 220.0, 44100.0));
  EXPECT_GT(harmonicity(tone, 44100, 220.0), 0.9);
  // Only the even harmonics (a quarter of the power) sit at twice the pitch.
  EXPECT_NEAR(harmonicity(tone, 44100, 440.0), 0.25, 0.05);
  EXPECT_EQ(harmonicity(std::vector<float>(4096, 0.0f), 44100, 220.0), 0.0);
  EXPECT_EQ(harmonicity(tone, 44100, 30000.0), 0.0);

  EXPECT_DOUBLE_EQ(octave_guard(440.0, tone, 44100), 220.0);
  EXPECT_DOUBLE_EQ(octave_guard(220.0, tone, 44100), 220.0);
  EXPECT_DOUBLE_EQ(octave_guard(440.0, std::vector<float>(4096, 0.0f), 44100), 440.0);
  // 3000 Hz may only halve (6000 Hz is outside the band); a pure 1500 Hz
  // sine has all its power there.
  EXPECT_DOUBLE_EQ(octave_guard(3000.0, to_float(sine(4096, 1500.0, 44100.0)), 44100), 1500.0);
  // 20 Hz itself has no candidate; only the doubled 40 Hz is tried, and it
  // wins on a tone whose partials are the 5th to 8th of 40 Hz (above the
  // eight harmonics of 20 Hz).
  std::vector<double> upper(4096, 0.0);
  for (double f : {200.0, 240.0, 280.0, 320.0}) {
    const std::vector<double> s = sine(4096, f, 44100.0, 0.2);
    for (std::size_t i = 0; i < upper.size(); ++i) upper[i] += s[i];
  }
  EXPECT_DOUBLE_EQ(octave_guard(20.0, to_float(upper), 44100), 40.0);
}

TEST(PitchSpectral, LogWeightedMedianIsTheLowerWeightedMedian) {
  struct Case {
    std::vector<double> freqs, weights;
    double expected;
  };
  const std::vector<Case> cases = {{{100, 200}, {1, 1}, 100},
                                   {{400, 100, 200}, {1, 1, 1}, 200},
                                   {{100, 200, 400}, {0, 0, 0}, 100},
                                   {{100, 200, 400}, {1, 1, 5}, 400},
                                   {{300}, {0.2}, 300}};
  for (const auto& c : cases) EXPECT_NEAR(*log_weighted_median(c.freqs, c.weights), c.expected, 1e-9);
  EXPECT_FALSE(log_weighted_median({}, {}));
}

}  // namespace
}  // namespace qm::analysis
