// Analysis of small sox-made recordings: a sine, a sawtooth, a tremolo, a
// decaying note, a tone on a DC offset and a stereo pair of unequal tones.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>

#include "analysis/loop_analysis.hpp"

namespace qm::analysis {
namespace {

struct Recording {
  std::vector<float> interleaved;
  std::size_t frames = 0, channels = 0;
  double rate = 0;
  FramesChannels fc() const { return FramesChannels::borrowed(interleaved.data(), frames, channels); }
};

Recording load(const std::string& name) {
  const std::string path = std::string(QM_TEST_FIXTURES) + "/analysis/" + name;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot open fixture " + path);
  Recording r;
  r.frames = static_cast<std::size_t>(info.frames);
  r.channels = static_cast<std::size_t>(info.channels);
  r.rate = info.samplerate;
  r.interleaved.resize(r.frames * r.channels);
  sf_readf_float(f, r.interleaved.data(), info.frames);
  sf_close(f);
  return r;
}

TEST(LoopFixtures, SineGivesItsPeriodAndSteadySustain) {
  const auto rec = load("loop_sine_220.flac");
  const auto fc = rec.fc();
  EXPECT_EQ(estimate_period(fc, rec.rate, 0, rec.frames), 198);
  EXPECT_FALSE(estimate_modulation_period(fc, rec.rate, 0, rec.frames));
  const auto sus = detect_stable_sustain(fc, rec.rate);
  ASSERT_TRUE(sus);
  EXPECT_EQ(*sus, (SustainRecord{1536, 8820, 37485}));
}

TEST(LoopFixtures, SawtoothPeriod) {
  const auto rec = load("loop_saw_110.flac");
  const auto p = estimate_period(rec.fc(), rec.rate, 0, rec.frames);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p % 6, 0);
  EXPECT_NEAR(static_cast<double>(*p), 44100.0 / 110.0, 6.0);
}

TEST(LoopFixtures, TremoloModulationPeriod) {
  const auto rec = load("loop_tremolo_5hz.flac");
  const auto m = estimate_modulation_period(rec.fc(), rec.rate, 0, rec.frames);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m % (36 * 6), 0);
  EXPECT_NEAR(static_cast<double>(*m), 8820.0, 216.0);
  EXPECT_EQ(estimate_period(rec.fc(), rec.rate, 0, rec.frames), 198);
}

TEST(LoopFixtures, DecayEndsTheSustainEarly) {
  const auto rec = load("loop_decay.flac");
  const auto sus = detect_stable_sustain(rec.fc(), rec.rate, 20, 85, false);
  ASSERT_TRUE(sus);
  // The fade-out runs from 0.4 s to 1.0 s; the zone ends inside it, where the
  // level falls under 30 % of the median.
  EXPECT_GT(sus->sustain_end, 17640);
  EXPECT_LT(sus->sustain_end, 40000);
  const auto steady = detect_stable_sustain(load("loop_sine_220.flac").fc(), rec.rate, 20, 85, false);
  EXPECT_LT(sus->sustain_end, steady->sustain_end);
  const auto minimum = adaptive_auto_minimum(rec.fc(), rec.rate, 4410, 44100);
  EXPECT_EQ(minimum.decay_class, "strong_decay");
}

TEST(LoopFixtures, DcOffsetNeedsItsMeanRemovedForCrossings) {
  const auto rec = load("loop_dc_offset.flac");
  const auto fc = rec.fc();
  const auto sus = detect_stable_sustain(fc, rec.rate, 20, 85, false);
  ASSERT_TRUE(sus);
  const SignalView ch = mono(fc);
  EXPECT_TRUE(positive_crossings(ch, sus->sustain_start, sus->sustain_end).empty());
  double mean = 0;
  for (auto i = sus->sustain_start; i < sus->sustain_end; ++i) mean += ch[static_cast<std::size_t>(i)];
  mean /= static_cast<double>(sus->sustain_end - sus->sustain_start);
  std::vector<float> centred(ch.size());
  for (std::size_t i = 0; i < ch.size(); ++i) centred[i] = static_cast<float>(ch[i] - mean);
  const auto crossings = positive_crossings(centred, sus->sustain_start, sus->sustain_end);
  const double expected = 220.0 * static_cast<double>(sus->sustain_end - sus->sustain_start) / rec.rate;
  EXPECT_NEAR(static_cast<double>(crossings.size()), expected, 2.0);
  EXPECT_EQ(estimate_period(fc, rec.rate, 0, rec.frames), 198);
}

TEST(LoopFixtures, StereoPairFollowsTheLouderChannel) {
  const auto rec = load("loop_stereo_mismatch.flac");
  ASSERT_EQ(rec.channels, 2u);
  const auto fc = rec.fc();
  EXPECT_EQ(estimate_period(fc, rec.rate, 0, rec.frames), 90);  // 490 Hz on the louder right channel
  // The channel-first form of the same audio gives the same answer.
  std::vector<float> channel_first(rec.interleaved.size());
  for (std::size_t f = 0; f < rec.frames; ++f)
    for (std::size_t c = 0; c < 2; ++c) channel_first[c * rec.frames + f] = rec.interleaved[f * 2 + c];
  EXPECT_EQ(estimate_period(ArrayView::matrix(channel_first.data(), 2, rec.frames), rec.rate, 0, rec.frames), 90);
  // 4410 frames hold 22 periods of 220 Hz and 49 of 490 Hz: a loop of twice
  // that length has a clean seam on both channels.
  const auto score = seam_score(fc, 5000, 5000 + 4410 * 2, rec.rate, 10000, 0);
  ASSERT_TRUE(score);
  EXPECT_GT(score->wrap_corr, 0.999);
  EXPECT_LT(score->amp_jump, 1e-3);
}

}  // namespace
}  // namespace qm::analysis
