// The 16-bit reduction under the dither policy and the error-feedback kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <random>

#include <fftw3.h>

#include "common/errors.hpp"
#include "conversion_golden.hpp"
#include "model/dither.hpp"

using namespace qm::model;
using qm::AudioBuffer;
using qm::Json;

namespace {

// The length comes from l alone, so r must have the same number of samples; a longer r would be
// copied past the end of channel 1.
AudioBuffer<double> stereo(const std::vector<double>& l, const std::vector<double>& r) {
  AudioBuffer<double> b(2, l.size());
  std::copy(l.begin(), l.end(), b.channel(0).begin());
  std::copy(r.begin(), r.end(), b.channel(1).begin());
  return b;
}

// Reseeding on each call makes equal arguments give equal samples, so a test can rebuild the same
// signal. The standard leaves the distribution's algorithm to the library, so values written down
// from one standard library need not match another's.
std::vector<double> noise(std::size_t n, unsigned seed, double scale) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-scale, scale);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

// Comparing bytes tells 0.0 from -0.0, which == would treat as equal. The size check comes first
// because memcmp reads a.size() doubles from both vectors.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(ConversionReduce, GoldenOutputForEveryDitherName) {
  namespace g = conversion_golden;
  const auto x = stereo(g::Q_INPUT_L, g::Q_INPUT_R);
  for (const auto& c : g::REDUCE_CASES) {
    // No dither name is passed in: the function picks one from its arguments, so the chosen name,
    // seed and tap count are read back from the report.
    const auto r = reduce_to_int16(x, c.rate, c.down, c.up);
    EXPECT_EQ(r.data, c.out) << c.rate << " " << c.name;
    EXPECT_EQ(r.report["dither"], c.name);
    EXPECT_EQ(r.report["seed"].get<std::uint64_t>(), c.seed);
    // Compared without a tolerance, so even a reordering of the floating-point arithmetic behind
    // the deviation can fail here.
    EXPECT_EQ(r.report["max_dev_lsb"].get<double>(), c.max_dev);
    EXPECT_EQ(r.report["clipped"], c.clipped);
    EXPECT_EQ(r.report["taps"], c.taps);
    EXPECT_EQ(r.shape, (std::vector<std::size_t>{2, x.frames()}));
  }
}

TEST(ConversionReduce, ClippingFallsBackToTpdfOnlyWhenItClipsLess) {
  namespace g = conversion_golden;
  const auto hot = stereo(g::HOT_L, g::HOT_R);
  // The same hot signal goes in at two rates: here the outcome of the retry is pinned by the
  // golden values, while at 96000 plain TPDF is already the first choice and its clipping has to
  // stand.
  const auto r = reduce_to_int16(hot, 44100, 0, 0);
  EXPECT_EQ(r.report["dither"], g::HOT_DITHER);
  EXPECT_EQ(r.report["clipped"], g::HOT_CLIPPED);
  EXPECT_EQ(r.report["taps"], g::HOT_TAPS);
  EXPECT_EQ(r.data, g::HOT_OUT);
  // A first attempt with plain TPDF is never repeated: its count stays.
  const auto t = reduce_to_int16(hot, 96000, 0, 0);
  EXPECT_EQ(t.report["dither"], "tpdf");
  EXPECT_GT(t.report["clipped"].get<int>(), 0);
}

TEST(ConversionReduce, OnGridAudioPassesThroughWithReport) {
  // Each value is a whole number of 1/32768 steps, which a double holds exactly, and the last two
  // are the extremes of the 16-bit range. Nothing needs rounding, so no dither is due.
  std::vector<double> in = {0.0, 1.0 / 32768, -12345.0 / 32768, 32767.0 / 32768, -1.0};
  const auto r = reduce_to_int16(sample_array_1d(in), 44100, 0, 0);
  EXPECT_EQ(r.data, (std::vector<std::int16_t>{0, 1, -12345, 32767, -32768}));
  // The seed is reported even though no noise is drawn, and it equals dither_seed of the same
  // samples and rate.
  const Json expected = {{"dither", nullptr},
                         {"policy", 1},
                         {"down", 0},
                         {"up", 0},
                         {"seed", dither_seed(in, 44100)},
                         {"sample_rate", 44100},
                         {"taps", 0},
                         {"on_grid", true},
                         {"max_dev_lsb", 0.0},
                         {"clipped", 0}};
  EXPECT_EQ(r.report, expected);
  EXPECT_EQ(r.report.dump(), expected.dump());  // key order too

  // 1.0 scales to 32768, one above the largest 16-bit value, so it is stored as 32767: one clipped
  // sample and a deviation of exactly 1 LSB. It still counts as on the grid, hence the null
  // dither.
  const auto full = reduce_to_int16(sample_array_1d(std::vector<double>{1.0, 0.5}), 44100, 0, 0);
  EXPECT_EQ(full.data[0], 32767);
  EXPECT_EQ(full.report["clipped"], 1);
  EXPECT_EQ(full.report["max_dev_lsb"], 1.0);
  EXPECT_TRUE(full.report["dither"].is_null());

  // Two channels of zero frames keep their shape. With no sample off the grid, on_grid holds and
  // the deviation stays at zero.
  const auto empty = reduce_to_int16(SampleArray<double>{{2, 0}, {}}, 48000, 0, 0);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.shape, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(empty.report["on_grid"], true);
  EXPECT_EQ(empty.report["max_dev_lsb"], 0.0);
}

TEST(ConversionReduce, ShapesErrorsAndReportedTransposition) {
  try {
    // 24 values fill a 2 x 3 x 4 shape exactly, so the rank is the only thing wrong with this
    // input.
    reduce_to_int16(SampleArray<double>{{2, 3, 4}, std::vector<double>(24, 0.0)}, 44100, 0, 0);
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "reduce_to_int16: expected 1-D or (channels, frames) audio, got shape (2, 3, 4)");
  }
  try {
    reduce_to_int16(sample_array_1d(std::vector<double>{0.1, NAN}), 44100, 0, 0);
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "reduce_to_int16: the audio contains NaN or Inf");
  }
  const auto sig = noise(64, 3, 0.5);
  const auto one_d = reduce_to_int16(sample_array_1d(sig), 44100, 0, 0);
  // The same samples as a single row must give the same seed and output as the 1-D form; only the
  // reported shape keeps the rank of the input.
  const auto row = reduce_to_int16(SampleArray<double>{{1, sig.size()}, sig}, 44100, 0, 0);
  EXPECT_EQ(one_d.data, row.data);
  EXPECT_EQ(one_d.report["seed"], row.report["seed"]);
  EXPECT_EQ(one_d.shape.size(), 1u);
  const auto buffer = row.to_buffer();
  EXPECT_EQ(buffer.channels(), 1u);
  EXPECT_EQ(std::vector<std::int16_t>(buffer.channel(0).begin(), buffer.channel(0).end()), one_d.data);
  EXPECT_EQ(one_d.report["dither"], "sA5");
  EXPECT_EQ(one_d.report["taps"], 16);
  EXPECT_EQ(reduce_to_int16(sample_array_1d(sig), 48000, 0, 0).report["taps"], 20);
  // The same signal and rate gave sA5 with zero counts, so down and up alone move the choice to
  // plain TPDF.
  const auto far = reduce_to_int16(sample_array_1d(sig), 44100, 30, 20);
  EXPECT_EQ(far.report["down"], 30);
  EXPECT_EQ(far.report["up"], 20);
  EXPECT_EQ(far.report["dither"], "tpdf");
  // The fifth argument replaces the seed derived from the audio, and other noise must then give
  // other samples.
  const auto seeded = reduce_to_int16(sample_array_1d(sig), 44100, 0, 0, 77);
  EXPECT_EQ(seeded.report["seed"], 77);
  EXPECT_NE(seeded.data, one_d.data);
  // Changing the rate changes the seed and the noise.
  EXPECT_NE(reduce_to_int16(sample_array_1d(sig), 96000, 0, 0).report["seed"],
            reduce_to_int16(sample_array_1d(sig), 88200, 0, 0).report["seed"]);
}

TEST(ConversionReduce, UnshapedNoiseStaysWithinOneStepAndChannelsDiffer) {
  const double quarter = 0.25 / 32768;
  // A constant quarter step plus triangular noise of less than one step either way lies between
  // -0.75 and 1.25 steps, which rounds to -1, 0 or 1 and nothing else.
  const auto r = reduce_to_int16(sample_array_1d(std::vector<double>(4000, quarter)), 96000, 0, 0);
  std::set<int> values(r.data.begin(), r.data.end());
  for (int v : values) EXPECT_TRUE(v >= -1 && v <= 1);
  for (const char* rate_name : {"96000", "48000"}) {
    const double rate = std::stod(rate_name);
    const auto sig = noise(3000, 9, 0.9);
    // At 48000 a down count of 19 is needed to get unshaped noise, because the one-step bound
    // fails once past errors are fed back. The 0.9 peak leaves room for the noise, so clipping
    // cannot disturb the comparison.
    const auto out = reduce_to_int16(sample_array_1d(sig), rate, rate == 48000 ? 19 : 0, 0);
    for (std::size_t i = 0; i < sig.size(); ++i)
      EXPECT_LE(std::fabs(out.data[i] - std::nearbyint(sig[i] * 32768)), 1.0);
  }
  const auto sig = noise(256, 4, 0.3);
  // Both channels carry the same signal, so rows of 256 samples can differ only through their
  // noise. Equal rows would mean the channels share one noise sequence.
  const auto st = reduce_to_int16(stereo(sig, sig), 44100, 0, 0);
  EXPECT_FALSE(std::equal(st.data.begin(), st.data.begin() + 256, st.data.begin() + 256));
}

TEST(ConversionFeedback, KernelsEqualTheGenericLoopBitForBit) {
  const auto xs = noise(500, 1, 0.8);
  const auto ds = noise(500, 2, 1.0 / 32768);
  // Quanta that are powers of two and quanta that are not; taps ending in
  // zeros (a shorter list padded, and zeros given) and taps that do not.
  for (double q : {Q16, 1.0 / 4096, 0.3, 1.0 / 3.0}) {
    // The noise is scaled to the step under test, so it stays in proportion to the rounding for
    // each q.
    const auto qds = noise(500, 2, q);
    // 12, 16, 20 and 28 each appear with the next count up, so a kernel chosen for the wrong
    // length, or one that drops the last tap, shows as a difference. 0 covers the case without
    // feedback.
    for (std::size_t k : {0u, 1u, 5u, 12u, 13u, 16u, 17u, 20u, 21u, 28u, 29u, 40u}) {
      auto taps = noise(k, 100 + k, 0.9);
      EXPECT_TRUE(same_bits(error_feedback(xs, qds, taps, q), feedback_generic(xs, qds, taps, q))) << k << " " << q;
      // Trailing zeros must not change the result, whichever kernel the longer list selects. The
      // -0.0 is there because the bitwise comparison also sees the sign of a zero.
      taps.insert(taps.end(), {0.0, -0.0, 0.0});
      EXPECT_TRUE(same_bits(error_feedback(xs, qds, taps, q), feedback_generic(xs, qds, taps, q))) << k << "+0 " << q;
    }
  }
  // The tap list must match the fixed length: 11 taps for a 12-tap kernel are refused.
  EXPECT_THROW(feedback_fixed(12, xs, ds, std::vector<double>(11, 0.0), Q16), qm::ValueError);
}

TEST(ConversionFeedback, RecurrenceEdgeCases) {
  const std::vector<double> none;
  const std::vector<double> zero5(5, 0.0);
  EXPECT_TRUE(error_feedback(none, zero5, none, 1.0).empty());
  // The output is as long as the shorter of signal and noise: 7 and 3 give 3.
  EXPECT_EQ(error_feedback(std::vector<double>(7, 0.0), std::vector<double>(3, 0.0), none, 1.0).size(), 3u);
  // Ties round to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. Rounding halves
  // away from zero would give 1, 2 and 3.
  EXPECT_EQ(error_feedback(std::vector<double>{0.5, 1.5, 2.5, -0.5, -2.5}, zero5, none, 1.0),
            (std::vector<double>{0.0, 2.0, 2.0, 0.0, -2.0}));
  EXPECT_EQ(error_feedback(std::vector<double>{0.5, 1.5, 2.5, -0.5, -2.5}, zero5, std::vector<double>(12, 0.0), 1.0),
            (std::vector<double>{0.0, 2.0, 2.0, 0.0, -2.0}));
  // Each sample has the previous error, output minus rounded value, subtracted first. 0.3 rounds
  // to 0 with error -0.3; 0.3 + 0.3 = 0.6 rounds to 1 with error 0.4; 0.3 - 0.4 = -0.1 rounds to
  // 0.
  EXPECT_EQ(error_feedback(std::vector<double>{0.3, 0.3, 0.3}, std::vector<double>{0.0, 0.0, 0.0},
                           std::vector<double>{1.0}, 1.0),
            (std::vector<double>{0.0, 1.0, 0.0}));
  // Plain rounding turns -0.25 into -0.0, which EXPECT_EQ cannot tell from 0.0, so the sign bit is
  // checked directly.
  const auto z = error_feedback(std::vector<double>{-0.25}, std::vector<double>{0.0}, none, 1.0);
  EXPECT_FALSE(std::signbit(z[0]));
  // The error history starts at zero, so even large taps leave the first sample alone and 0.7
  // rounds to 1.
  EXPECT_EQ(error_feedback(std::vector<double>{0.7}, std::vector<double>{0.0}, std::vector<double>{5.0, 9.0}, 1.0)[0],
            1.0);
  EXPECT_THROW(error_feedback(std::vector<double>{NAN}, std::vector<double>{0.0}, none, 1.0), qm::ValueError);
  EXPECT_THROW(error_feedback(std::vector<double>{INFINITY}, std::vector<double>{0.0}, none, 1.0), qm::ValueError);
  EXPECT_THROW(error_feedback(std::vector<double>{1.0}, std::vector<double>{0.0}, none, 0.0), qm::ValueError);
  // The history carries on: e = -0.3, 0.4, 0.1 feed the next samples.
  const std::vector<double> run = {0.3, 0.3, 0.3, 0.3};
  EXPECT_EQ(error_feedback(run, std::vector<double>(4, 0.0), std::vector<double>{1.0}, 1.0),
            (std::vector<double>{0.0, 1.0, 0.0, 0.0}));
}

TEST(ConversionFeedback, ShapedErrorSpectrumFollowsTheFilter) {
  // The shaped total error of a quiet signal must sit well below plain TPDF
  // at low frequencies and well above it near Nyquist.
  const std::size_t n = 1 << 15;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.2 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 44100.0);
  // Sums the unnormalised power of the bins in [lo, hi), about 1.35 Hz apart. The missing scale
  // factor cancels because the results are used only as ratios.
  auto band_power = [&](const std::vector<double>& err, double lo, double hi) {
    std::vector<double> in(err);
    std::vector<fftw_complex> out(n / 2 + 1);
    // FFTW_ESTIMATE plans without touching the arrays. A measuring plan would overwrite the input,
    // which is already filled here.
    fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    double sum = 0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
      const double f = 44100.0 * static_cast<double>(k) / static_cast<double>(n);
      if (f >= lo && f < hi) sum += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    return sum;
  };
  auto error_of = [&](const std::string& name) {
    // A fresh generator with the same seed for each name keeps one filter's result independent of
    // the others and of the order they run in.
    Pcg64 rng(5);
    const auto y = dithered_lsb(x, name, 44100, rng);
    std::vector<double> e(n);
    // dithered_lsb returns values in 16-bit steps, so the input is scaled by 32768 before
    // subtracting.
    for (std::size_t i = 0; i < n; ++i) e[i] = y[i] - x[i] * 32768.0;
    return e;
  };
  const auto flat_err = error_of("tpdf");
  for (const char* name : {"sA5", "wan9", "sB1"}) {
    const auto shaped = error_of(name);
    // The limits below mean less than about half the flat noise power in the low band, and more
    // than about four times it near Nyquist.
    const double low_ratio = band_power(shaped, 100, 4000) / band_power(flat_err, 100, 4000);
    const double high_ratio = band_power(shaped, 18000, 22050) / band_power(flat_err, 18000, 22050);
    EXPECT_LT(10 * std::log10(low_ratio), -3.0) << name;
    EXPECT_GT(10 * std::log10(high_ratio), 6.0) << name;
  }
}

TEST(ConversionReduce, LongChannelsDitheredInParallelMatchOneByOne) {
  const std::size_t frames = (1 << 16) + 123;
  const auto l = noise(frames, 21, 0.7);
  const auto r = noise(frames, 22, 0.7);
  for (const char* rate_text : {"44100", "96000"}) {
    const double rate = std::stod(rate_text);
    const auto out = reduce_to_int16(stereo(l, r), rate, 0, 0);
    const auto seed = out.report["seed"].get<std::uint64_t>();
    const std::string name = out.report["dither"];
    for (std::size_t c = 0; c < 2; ++c) {
      // The channel index is the generator's second argument, so each channel's noise can be
      // rebuilt alone from the reported seed, whatever order the channels were processed in.
      Pcg64 rng(seed, c);
      const auto expected = dithered_lsb(c == 0 ? l : r, name, static_cast<std::int64_t>(rate), rng);
      // Every 1009th sample is compared, 66 per channel. Channels lie one after another in data,
      // and the expected values need clamping because dithered_lsb does not limit them to the
      // 16-bit range.
      for (std::size_t i = 0; i < frames; i += 1009)
        ASSERT_EQ(out.data[c * frames + i], static_cast<std::int16_t>(std::clamp(expected[i], -32768.0, 32767.0)));
    }
  }
}

// Shaped dither requantises over its own noise: for every filter, at both
// rates, each value is the one the general feedback loop makes of the same
// values and the same noise, with no further array beside it.
TEST(ConversionReduce, ShapedDitherOverItsNoiseMatchesTheGeneralLoop) {
  const auto x = noise(5000, 31, 0.9);
  for (const std::int64_t rate : {44100, 48000}) {
    for (const char* name : {"sB0", "sB1", "sA1", "sA2", "sA3", "sA4", "sA5", "lip5", "wan9"}) {
      const std::vector<double>* taps = dither_taps(rate, name);
      ASSERT_NE(taps, nullptr) << name;
      // Two generators in the same state: dithered_lsb uses up the first, and the second replays
      // its draws to rebuild the noise.
      Pcg64 made(9, 1), expected_rng(9, 1);
      const auto y = dithered_lsb(x, name, rate, made);
      std::vector<double> d(x.size());
      // The draw order matters: one uniform value for every sample first, then a second one per
      // sample to subtract. Drawing them in pairs would give the same triangular distribution but
      // different noise, and the exact comparison would fail.
      expected_rng.fill_random(d);
      for (double& v : d) v = (v - expected_rng.random()) * Q16;
      // The general loop works in full-scale units with step Q16, so its output is multiplied by
      // FULL16 before being compared with dithered_lsb.
      const auto general = feedback_generic(x, d, *taps, Q16);
      ASSERT_EQ(y.size(), general.size());
      for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(y[i], general[i] * FULL16) << name << " " << rate << " " << i;
    }
  }
}
