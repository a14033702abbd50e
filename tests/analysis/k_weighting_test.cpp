// The K-weighting filter: design against the published 48 kHz coefficients,
// the response, block joins, the response cache and hostile rates.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "analysis/k_weighting.hpp"
#include "common/errors.hpp"
#include "pitch_support.hpp"

namespace qm::analysis {
namespace {

// Sums the response against a complex exponential at one exact frequency, then converts the
// magnitude to decibels. Unlike an FFT bin, the frequency need not fit the length of the response.
double gain_db(const std::vector<double>& h, double freq, double rate) {
  std::complex<double> sum = 0.0;
  for (std::size_t n = 0; n < h.size(); ++n)
    sum += h[n] * std::polar(1.0, -2.0 * std::numbers::pi * freq * static_cast<double>(n) / rate);
  return 20.0 * std::log10(std::abs(sum));
}

// Plain reference for the block code: samples before the start count as zero, and the output is
// cut to the input's length, so the tail is dropped.
std::vector<double> direct_convolution(const std::vector<double>& x, const std::vector<double>& h) {
  std::vector<double> out(x.size(), 0.0);
  for (std::size_t n = 0; n < x.size(); ++n)
    for (std::size_t j = 0; j <= n && j < h.size(); ++j) out[n] += h[j] * x[n - j];
  return out;
}

TEST(KWeighting, DesignMatchesThePublished48kHzCoefficients) {
  const KWeightingDesign d = k_weighting_coeffs(48000.0);
  const std::array<double, 3> shelf_b = {1.53512485958697, -2.69169618940638, 1.19839281085285};
  const std::array<double, 3> shelf_a = {1.0, -1.69065929318241, 0.73248077421585};
  const std::array<double, 3> hp_a = {1.0, -1.99004745483398, 0.99007225036621};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(d.shelf.b[i], shelf_b[i], 1e-14) << i;
    EXPECT_NEAR(d.shelf.a[i], shelf_a[i], 1e-14) << i;
    EXPECT_NEAR(d.highpass.a[i], hp_a[i], 1e-14) << i;
  }
  // The high-pass numerator is compared exactly because it stays at 1, -2, 1 and is not scaled
  // with the denominator.
  EXPECT_EQ(d.highpass.b, (std::array<double, 3>{1.0, -2.0, 1.0}));
  EXPECT_THROW(k_weighting_coeffs(0.0), ValueError);
}

TEST(KWeighting, ImpulseResponseAndGain) {
  const auto h48 = k_impulse_response(48000.0);
  // The response lasts a quarter second, cut to whole samples: 22050 / 4 = 5512.5 gives 5512. At
  // 40 Hz that would be 10 samples, so the minimum of 16 applies.
  ASSERT_EQ(h48->size(), 12000u);
  EXPECT_NEAR((*h48)[0], 1.5351248595869702, 1e-15);
  EXPECT_NEAR((*h48)[1], -0.11160147885084637, 1e-15);
  // The tail has practically died away here, so ending the response at this point costs no
  // measurable accuracy.
  EXPECT_LT(std::fabs(h48->back()), 1e-26);
  // Three frequencies cover both sections: the high-pass cuts 20 Hz, and the shelf lifts 10 kHz.
  EXPECT_NEAR(gain_db(*h48, 997.0, 48000.0), 0.691, 0.0005);
  EXPECT_NEAR(gain_db(*h48, 20.0, 48000.0), -13.28, 0.01);
  EXPECT_NEAR(gain_db(*h48, 10000.0, 48000.0), 4.04, 0.01);
  const auto h44 = k_impulse_response(44100.0);
  EXPECT_EQ(h44->size(), 11025u);
  EXPECT_NEAR((*h44)[0], 1.5308412300503478, 1e-15);
  EXPECT_EQ(k_impulse_response(22050.0)->size(), 5512u);
  EXPECT_EQ(k_impulse_response(40.0)->size(), 16u);

  // A unit impulse gives back the response, then zeros.
  std::vector<double> impulse(15000, 0.0);
  impulse[0] = 1.0;
  const std::vector<double> out = k_weight(impulse, 48000.0);
  ASSERT_EQ(out.size(), impulse.size());
  // The stride of 997 still lands beyond sample 12000 three times, at 12961, 13958 and 14955. The
  // condition also keeps the index inside the response.
  for (std::size_t i = 0; i < out.size(); i += 997) EXPECT_NEAR(out[i], i < 12000 ? (*h48)[i] : 0.0, 1e-12) << i;
  // DC is removed once the response has run in.
  const std::vector<double> dc = k_weight(std::vector<double>(13000, 1.0), 48000.0);
  // Index 11999 is the first output that sees all 12000 response samples, whose sum is the gain at
  // DC.
  for (std::size_t i = 11999; i < dc.size(); i += 100) EXPECT_LT(std::fabs(dc[i]), 1e-10) << i;
}

// At an audio rate the sections run over the signal; at 40 Hz the quarter
// second is 16 samples, too short for the response to die away, and the
// truncated response is convolved: both give the truncated response's output.
TEST(KWeighting, BlocksJoinWithoutASeam) {
  // The length 5003 is a multiple of neither 1000 nor 777, so those runs end on a partial block.
  const std::vector<double> x = testing::noise(5003, 0.8);
  for (double rate : {8000.0, 40.0}) {
    const auto h = k_impulse_response(rate);
    const std::vector<double> expected = direct_convolution(x, *h);
    for (std::size_t block : {std::size_t{1000}, std::size_t{1}, std::size_t{777}, K_WEIGHT_BLOCK}) {
      const std::vector<double> got = k_weight(x, rate, block);
      ASSERT_EQ(got.size(), x.size());
      double worst = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
      EXPECT_LT(worst, 1e-12) << "rate " << rate << " block " << block;
    }
  }
  EXPECT_TRUE(k_weight({}, 0.0).empty()) << "an empty channel never looks at the rate";
  EXPECT_EQ(k_weight(std::vector<double>(5, 0.5), 48000.0).size(), 5u);
}

TEST(KWeighting, NonFiniteSampleSpoilsItsBlockAndTheResponseAfterIt) {
  std::vector<double> x = testing::noise(6000, 0.5);
  x[1500] = std::nan("");
  // The NaN spoils its whole block, including samples 1000 to 1499 before it. A block of 1000
  // convolved with 2000 samples spans 2999, so the damage runs from 1000 through 3998. Sample 3999
  // is left out of both checks.
  const std::vector<double> out = k_weight(x, 8000.0, 1000);  // response of 2000 samples
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
  for (std::size_t i = 1000; i < 3999; ++i) ASSERT_TRUE(std::isnan(out[i])) << i;
  for (std::size_t i = 4000; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

TEST(KWeighting, ResponseCacheKeepsTheSixteenMostRecentRates) {
  // Holding this pointer keeps the response alive after the cache drops it. The later comparison
  // is therefore between two live objects, and a reused address cannot make them look equal.
  const auto first = k_impulse_response(30001.0);
  EXPECT_EQ(k_impulse_response(30001.0), first) << "a hit shares the cached response";
  // A fractional rate is weighted with the response of its whole part.
  const std::vector<double> x = testing::noise(3000);
  EXPECT_EQ(k_weight(x, 44100.9), k_weight(x, 44100.0));
  // With 30001 and 44100 already used, 14 more rates fill the 16 places exactly. Rates left by
  // other tests are older and go first.
  for (int i = 0; i < 14; ++i) k_impulse_response(31000.0 + i);  // 16 rates now
  EXPECT_EQ(k_impulse_response(30001.0), first) << "still among the 16 most recent";
  for (int i = 0; i < 16; ++i) k_impulse_response(32000.0 + i);
  const auto again = k_impulse_response(30001.0);
  EXPECT_NE(again, first) << "dropped after 16 newer rates";
  EXPECT_EQ(*again, *first);
}

TEST(KWeighting, RefusesRatesAFileCouldNotMean) {
  const std::vector<double> x(100, 0.1);
  // 0.5 is refused although positive, as its whole part is 0. The upper limit of 768000 is itself
  // accepted, as the last check shows.
  for (double rate : {0.0, 0.5, -48000.0, 768001.0, 1e12, std::nan("")})
    EXPECT_THROW(k_weight(x, rate), ValueError) << rate;
  EXPECT_EQ(k_weight(x, 768000.0).size(), 100u);
}

}  // namespace
}  // namespace qm::analysis
