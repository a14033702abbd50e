/*
 * Checks the search steps that propose loop points: building start/end pairs on zero crossings,
 * choosing a minimum loop length from how much a region decays, sliding a template over a signal,
 * picking peaks from the resulting curve, and finding upward crossings. Inputs are synthetic, so
 * expected values can be worked out by hand or recomputed by direct sums. The peak picker is also
 * fed a curve from ncc_search, to show that a NaN yields no peaks. Most limits are probed on both
 * sides of the boundary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "analysis/loop_candidates.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

using testing::mono_buffer;
using testing::sine;
using Rows = std::vector<LoopCandidate>;

// Multiples of step from 0 up to and including last, standing in for crossing positions. step must
// be positive, or the loop would not advance.
std::vector<std::int64_t> every(std::int64_t step, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t v = 0; v <= last; v += step) out.push_back(v);
  return out;
}

TEST(LoopDenseGrid, DocumentedGrids) {
  const auto cr = every(100, 10000);
  EXPECT_EQ(auto_duration_dense_grid(cr, 0, 10000, 1000, 1000),
            (Rows{{0, 1000}, {3000, 4000}, {6000, 7000}, {9000, 10000}}));
  // Loops of 1000 in 0..9500 can start at 0..8500. Four even positions are 0, 2833.3, 5666.7 and
  // 8500, and the expected starts are the next crossings at or after them: 0, 2900, 5700 and 8500.
  EXPECT_EQ(auto_duration_dense_grid(cr, 0, 9500, 1000, 1000),
            (Rows{{0, 1000}, {2900, 3900}, {5700, 6700}, {8500, 9500}}));
  // The last position is now 8450, whose next crossing is 8500. That loop would end at 9500, past
  // the limit of 9450, so the row is dropped.
  EXPECT_EQ(auto_duration_dense_grid(cr, 0, 9450, 1000, 1000), (Rows{{0, 1000}, {2900, 3900}, {5700, 6700}}));
}

TEST(LoopDenseGrid, EmptyCases) {
  const auto cr = every(100, 10000);
  const std::vector<std::int64_t> three = {0, 100, 200};
  // A pair such as 0 and 100 would fit the durations, yet three crossings are too few; the next
  // line shows that four are enough.
  EXPECT_TRUE(auto_duration_dense_grid(three, 0, 10000, 10, 100).empty());
  EXPECT_FALSE(auto_duration_dense_grid(std::vector<std::int64_t>{0, 100, 200, 300}, 0, 300, 100, 100).empty());
  // The minimum duration exceeds the maximum, so no length qualifies.
  EXPECT_TRUE(auto_duration_dense_grid(cr, 0, 10000, 2000, 1000).empty());
  EXPECT_TRUE(auto_duration_dense_grid(cr, 0, 10000, 10000, 20000).empty());  // no room for any duration
  // The last argument is the row budget, and a budget of 0 yields no rows.
  EXPECT_TRUE(auto_duration_dense_grid(cr, 0, 10000, 1000, 1000, 1000, 4, 0).empty());
}

TEST(LoopDenseGrid, RowsAreDistinctSortedAndWithinLimits) {
  const auto cr = every(37, 50000);
  // The budget of 1000000 is large enough that thinning does not hide any row from the checks
  // below.
  const Rows rows = auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, 1000, 4, 1000000);
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_GE(r.start, 1000);
    EXPECT_LE(r.end, 45000);
    EXPECT_GE(r.end - r.start, 3000);
    EXPECT_LE(r.end - r.start, 9000);
    EXPECT_EQ(r.start % 37, 0);
    EXPECT_EQ(r.end % 37, 0);
    if (i) {
      // Strict order between neighbours proves sorting and the absence of duplicates in one check.
      EXPECT_LT(rows[i - 1], r);
    }
  }
  // Many positions landing on the same crossings give each pair once.
  EXPECT_EQ(auto_duration_dense_grid(every(1000, 10000), 0, 10000, 1000, 1000, 2, 50).size(), 10u);
  // Sizing values below 2 act as 2.
  EXPECT_EQ(auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, 1, 1),
            auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, 2, 2));
  EXPECT_EQ(auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, -4, 0),
            auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, 2, 2));
}

TEST(LoopDenseGrid, BudgetThinsEvenly) {
  const auto cr = every(37, 50000);
  const Rows all = auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, 1000, 4, 1000000);
  ASSERT_GT(all.size(), 100u);
  const Rows thin = auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, 1000, 4, 100);
  ASSERT_EQ(thin.size(), 100u);
  EXPECT_EQ(thin.front(), all.front());
  EXPECT_EQ(thin.back(), all.back());
  // Dividing by 99 gaps puts the first pick on row 0 and the hundredth on the last row. With 150
  // rows the step is 149 / 99 = 1.505, so the picks begin 0, 1, 3.
  const double step = static_cast<double>(all.size() - 1) / 99.0;
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(thin[i], all[static_cast<std::size_t>(std::floor(i * step))]) << i;
  // With a budget of 1 there are no gaps to divide by, so this case has its own answer: the first
  // row.
  EXPECT_EQ(auto_duration_dense_grid(cr, 1000, 45000, 3000, 9000, 1000, 4, 1), (Rows{all.front()}));
  // Defaults keep at most 4096 rows.
  EXPECT_LE(auto_duration_dense_grid(every(5, 200000), 0, 200000, 1000, 150000).size(), 4096u);
}

// Level steps: the first `head` frames at one level, the rest at another.
FramesChannels two_levels(std::size_t n, std::size_t head, float a, float b) {
  std::vector<float> x(n);
  // The sign flips every frame, so any window within one level has an RMS equal to that level,
  // whatever its length or position.
  for (std::size_t i = 0; i < n; ++i) x[i] = (i % 2 ? -1.0f : 1.0f) * (i < head ? a : b);
  return mono_buffer(x);
}

TEST(LoopAdaptiveMinimum, DecayClasses) {
  const double rate = 44100.0;
  struct Case {
    const char* name;
    FramesChannels fc;
    double start, end;
    AdaptiveMinimum expect;
  };
  const float db6 = static_cast<float>(std::pow(10.0, -6.0 / 20.0)), db20 = 0.1f;
  // Expected lengths are the region times the ratio: 20000 frames give 15000 at 0.75, 12000 at 0.6
  // and 9000 at 0.45. Results under 8820 are raised to it, as with 40 frames, where 0.75 gives
  // just 30. Empty and inverted ranges get that floor with the strong_decay class, whereas silence
  // throughout counts as stable.
  const std::vector<Case> cases = {
      {"empty range", mono_buffer(sine(1000, 220, rate)), 500, 500, {8820, "strong_decay", 0.45}},
      {"inverted range", mono_buffer(sine(1000, 220, rate)), 600, 100, {8820, "strong_decay", 0.45}},
      {"steady tone", mono_buffer(sine(100000, 220, rate)), 0, 100000, {75000, "stable", 0.75}},
      {"6 dB down", two_levels(20000, 10000, 0.5f, 0.5f * db6), 0, 20000, {12000, "moderate_decay", 0.6}},
      {"20 dB down", two_levels(20000, 10000, 0.5f, 0.5f * db20), 0, 20000, {9000, "strong_decay", 0.45}},
      {"growing louder", two_levels(20000, 10000, 0.05f, 0.5f), 0, 20000, {15000, "stable", 0.75}},
      {"silent", mono_buffer(std::vector<float>(20000, 0.0f)), 0, 20000, {15000, "stable", 0.75}},
      {"silent end", two_levels(20000, 10000, 0.5f, 0.0f), 0, 20000, {9000, "strong_decay", 0.45}},
      {"40 frames", mono_buffer(sine(1000, 220, rate)), 100, 140, {8820, "stable", 0.75}},
      {"end clipped to the audio", mono_buffer(sine(100000, 220, rate)), -50, 1e9, {75000, "stable", 0.75}},
  };
  for (const auto& c : cases) EXPECT_EQ(adaptive_auto_minimum(c.fc, rate, c.start, c.end), c.expect) << c.name;

  // NaN compares false with every threshold, so the class for a region without a usable level has
  // to be settled: it is stable.
  std::vector<float> nan_region(20000, std::nanf(""));
  EXPECT_EQ(adaptive_auto_minimum(mono_buffer(nan_region), rate, 0, 20000).decay_class, "stable");
}

TEST(LoopAdaptiveMinimum, BoundariesAndShortTails) {
  const double rate = 44100.0;
  // The class changes between 2.49 and 2.51 dB and again between 7.99 and 8.01 dB. Staying 0.01 dB
  // off each limit keeps float rounding of the tail level from deciding the result.
  for (auto [db, cls] : std::vector<std::pair<double, const char*>>{
           {2.49, "stable"}, {2.51, "moderate_decay"}, {7.99, "moderate_decay"}, {8.01, "strong_decay"}}) {
    const float tail = static_cast<float>(0.5 * std::pow(10.0, -db / 20.0));
    EXPECT_EQ(adaptive_auto_minimum(two_levels(20000, 10000, 0.5f, tail), rate, 0, 20000).decay_class, cls) << db;
  }
  // A region ending before frame 32 reads its tail from frame 0: here the
  // head window includes 12 silent frames and the tail does not.
  std::vector<float> x(100, 0.0f);
  for (int i = 0; i < 20; ++i) x[i] = 1.0f;
  // The head level is sqrt(20 / 32) = 0.79 and the tail level 1.0, so the region seems to rise by
  // about 2 dB and no decay is reported.
  EXPECT_EQ(adaptive_auto_minimum(mono_buffer(x), rate, 0, 20).decay_class, "stable");
  // Layout of the audio is resolved first; any other rank is refused.
  std::vector<float> cube(8, 0.0f);
  EXPECT_THROW(adaptive_auto_minimum(ArrayView{cube.data(), SampleType::Float32, {2, 2, 2}, {}}, rate, 0, 2),
               ValueError);
}

TEST(LoopNcc, SlidingNorm) {
  EXPECT_EQ(sliding_norm(std::vector<float>{3, 4}, 2), std::vector<double>{5.0});
  // Five samples hold four windows of two. A silent window reports 1e-10 instead of 0, so a
  // division by the norm stays finite.
  EXPECT_EQ(sliding_norm(std::vector<float>(5, 0.0f), 2), std::vector<double>(4, 1e-10));
  EXPECT_EQ(sliding_norm(std::vector<double>{1, 2, 3}, 3).size(), 1u);
  EXPECT_TRUE(sliding_norm(std::vector<double>{1, 2, 3}, 4).empty());
  EXPECT_THROW(sliding_norm(std::vector<double>{1}, 0), ValueError);
}

TEST(LoopNcc, SearchMatchesDirectSums) {
  // The fixed seed makes the noise, and so every tolerance below, repeatable.
  std::mt19937 rng(7);
  std::normal_distribution<double> g;
  std::vector<double> sig(3000);
  for (auto& v : sig) v = g(rng);
  for (std::size_t i = 1200; i < 1400; ++i) sig[i] = 0.0;  // a silent stretch
  // The template is cut from 700..849, clear of the silent stretch, so its exact match is known to
  // sit at position 700.
  const std::int64_t p = 700, m = 150;
  std::vector<double> templ(sig.begin() + p, sig.begin() + p + m);
  const auto res = ncc_search(sig, templ, 500, 2000);
  ASSERT_TRUE(res.curve);
  EXPECT_EQ(res.p_lo, 500);
  // Both ends of the band count: 2000 - 500 + 1 = 1501 positions, with curve index k standing for
  // position 500 + k.
  ASSERT_EQ(res.curve->size(), 1501u);
  double tn = 0;
  for (double v : templ) tn += v * v;
  for (std::size_t k = 0; k < res.curve->size(); k += 37) {
    double dot = 0, en = 0;
    for (std::int64_t j = 0; j < m; ++j) {
      dot += sig[500 + k + j] * templ[j];
      en += sig[500 + k + j] * sig[500 + k + j];
    }
    // The energy floor of 1e-20 is the square of the 1e-10 floor in sliding_norm, so silent
    // positions divide 0 by a small number and not by 0.
    EXPECT_NEAR((*res.curve)[k], dot / (std::sqrt(std::max(en, 1e-20)) * std::sqrt(tn)), 1e-9) << k;
  }
  EXPECT_NEAR((*res.curve)[p - 500], 1.0, 1e-9);
  EXPECT_NEAR((*res.curve)[1250 - 500], 0.0, 1e-9);  // inside the silent stretch

  std::vector<double> scaled, negated, offset;
  for (double v : templ) {
    scaled.push_back(3.5 * v);
    negated.push_back(-v);
    offset.push_back(v + 2.0);
  }
  EXPECT_NEAR((*ncc_search(sig, scaled, 500, 2000).curve)[p - 500], 1.0, 1e-9);
  EXPECT_NEAR((*ncc_search(sig, negated, 500, 2000).curve)[p - 500], -1.0, 1e-9);
  // Scale cancels in the normalisation, but the mean is not subtracted. Adding 2 to unit-variance
  // noise lowers the match to about 1 / sqrt(1 + 4) = 0.45.
  EXPECT_LT((*ncc_search(sig, offset, 500, 2000).curve)[p - 500], 0.9);
}

TEST(LoopNcc, BandClamping) {
  const auto sig = sine(1000, 100.0, 8000.0);
  const std::vector<float> templ(sig.begin(), sig.begin() + 100);
  const auto res = ncc_search(sig, templ, 850, 5000);
  ASSERT_TRUE(res.curve);
  EXPECT_EQ(res.curve->size(), 51u);  // ends at 1000 - 100
  // The last position where 100 samples fit is 900, so a band from 950 holds none. The curve is
  // absent, while p_lo still reports the requested start.
  const auto none = ncc_search(sig, templ, 950, 5000);
  EXPECT_FALSE(none.curve);
  EXPECT_EQ(none.p_lo, 950);
  EXPECT_THROW(ncc_search(sig, std::vector<float>{}, 0, 10), ValueError);
  // A NaN in the stretch spoils the whole curve; no peak survives.
  auto bad = sig;
  bad[500] = std::nanf("");
  const auto spoiled = ncc_search(bad, templ, 0, 800);
  ASSERT_TRUE(spoiled.curve);
  // Position 0 covers samples 0..99 and does not touch the NaN at 500, so a NaN here shows that it
  // spreads beyond the windows containing it.
  EXPECT_TRUE(std::isnan((*spoiled.curve)[0]));
  EXPECT_TRUE(top_peaks(*spoiled.curve).empty());
}

TEST(LoopNcc, TopPeaks) {
  std::vector<double> curve(200, 0.0);
  curve[10] = 0.9;
  curve[50] = 0.95;
  curve[100] = 0.92;
  curve[140] = 0.8;
  curve[180] = 0.5;
  using V = std::vector<std::int64_t>;
  // Peaks are taken by strength and must keep their distance from those already taken. After 50,
  // both 100 and 10 are too close at 50 and 40 samples; 140 is 90 away and passes, and it then
  // rules out 180.
  EXPECT_EQ(top_peaks(curve), (V{50, 140}));
  // At a distance of 40 all five pass, since 10 is exactly 40 from 50 and 180 exactly 40 from 140.
  // The order is by value, not by position.
  EXPECT_EQ(top_peaks(curve, 12, 0.45, 40), (V{50, 100, 10, 140, 180}));
  EXPECT_EQ(top_peaks(curve, 3, 0.45, 40), (V{50, 100, 10}));
  EXPECT_TRUE(top_peaks(curve, 12, 0.96).empty());
  // Exactly min_dist apart is allowed; infinities never count.
  std::vector<double> pair = {0.9, 0.0, 0.8, INFINITY};
  EXPECT_EQ(top_peaks(pair, 12, 0.45, 2), (V{0, 2}));
  // A long curve keeps only the strongest 32 * k values in its pool: the 64
  // top values of a ramp lie within 64 of each other, so one peak is found.
  std::vector<double> ramp(5000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.5 + 0.4 * static_cast<double>(i) / 5000.0;
  EXPECT_EQ(top_peaks(ramp, 2, 0.45, 64), (V{4999}));
  // The pool is 4936..4999, whose ends are 63 apart. A distance of 63 therefore admits the lowest
  // pooled value as a second peak, and 64 does not.
  EXPECT_EQ(top_peaks(ramp, 2, 0.45, 63), (V{4999, 4936}));
}

TEST(LoopCrossings, PositiveCrossingsTable) {
  using V = std::vector<std::int64_t>;
  // A crossing is the index of a sample above zero whose predecessor is at or below zero. The end
  // is exclusive, and fractional bounds are truncated, so 2.9 acts as 2.
  const std::vector<float> alt = {-1, 1, -1, 1};
  EXPECT_EQ(positive_crossings(alt, 0, 4), (V{1, 3}));
  EXPECT_EQ(positive_crossings(alt, 2, 4), (V{3}));
  EXPECT_EQ(positive_crossings(alt, 0, 3), (V{1}));
  EXPECT_EQ(positive_crossings(alt, 2.9, 100), (V{3}));
  EXPECT_EQ(positive_crossings(std::vector<float>{0, 1}, 0, 2), (V{1}));
  EXPECT_EQ(positive_crossings(std::vector<float>{1, 0, 1}, 0, 3), (V{2}));
  EXPECT_TRUE(positive_crossings(alt, 3, 3).empty());
  EXPECT_TRUE(positive_crossings(alt, 3, 1).empty());
  // Neither side of a crossing may be NaN: index 1 is not above zero, and index 2 has a
  // predecessor that is not at or below zero. That leaves index 4.
  EXPECT_EQ(positive_crossings(std::vector<float>{-1, std::nanf(""), 1, -1, 1}, 0, 5), (V{4}));
  // Doubles are compared as 32-bit floats: 1e-50 is zero there.
  EXPECT_EQ(positive_crossings(std::vector<double>{-1, 1e-50, 1}, 0, 3), (V{2}));
}

}  // namespace
}  // namespace qm::analysis
