/*
 * Exercises the seam functions that work on one channel of doubles. sm_simulated_tail renders the
 * end of a loop as a crossfade would leave it, sm_click_risk rates the jump at the seam, and
 * sm_candidate_score combines that risk with level, shape and length terms.
 * sm_crossfade_candidates lists the fade lengths worth trying, and sm_refine_crossfade picks one
 * of them or 0 for no fade. The tests compare these functions with each other as well as with
 * values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "analysis/loop_synth_seam.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

// The slow rise on top of the sine keeps the signal from repeating, so a read from the wrong index
// shows up as a different value.
std::vector<double> ramp_signal(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * static_cast<double>(i)) + 0.001 * static_cast<double>(i);
  return x;
}

std::vector<double> periodic(std::size_t n, std::size_t period, double amp = 0.5) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = amp * std::sin(2.0 * std::numbers::pi * static_cast<double>(i % period) / static_cast<double>(period));
  return x;
}

TEST(LoopSynthSeam, SimulatedTail) {
  const auto x = ramp_signal(400);
  const std::vector<double> plain(x.begin() + 150, x.begin() + 200);
  // A fade needs at least two samples, so lengths below 2, negative ones included, return the last
  // 50 loop samples untouched.
  for (std::int64_t xf : {-3, 0, 1}) EXPECT_EQ(sm_simulated_tail(x, 100, 200, 50, xf), plain) << xf;
  EXPECT_EQ(sm_simulated_tail(x, 100, 200, 50, 2).back(), x[99]);

  const auto two = sm_simulated_tail(x, 100, 200, 2, 10);
  // Ten fade samples span nine steps, so the ninth sits at t = 8/9. Its weight is t * t * (3 - 2t)
  // = 0.790 * 1.222 = 0.9657, and the tenth has weight 1 and equals x[99], the sample before the
  // loop start.
  const double w8 = (8.0 / 9.0) * (8.0 / 9.0) * (3.0 - 16.0 / 9.0);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(w8, 0.965706, 1e-6);
  EXPECT_DOUBLE_EQ(two[0], x[198] * (1.0 - w8) + x[98] * w8);
  EXPECT_DOUBLE_EQ(two[1], x[99]);

  // A crossfade longer than the loop acts as one of the loop's length.
  EXPECT_EQ(sm_simulated_tail(x, 300, 350, 40, 500), sm_simulated_tail(x, 300, 350, 40, 50));
  // And one longer than the pre-roll as one of the pre-roll's length: it
  // never reads before the first sample.
  const auto capped = sm_simulated_tail(x, 5, 200, 10, 10);
  EXPECT_EQ(capped, sm_simulated_tail(x, 5, 200, 10, 5));
  EXPECT_DOUBLE_EQ(capped.back(), x[4]);
  EXPECT_DOUBLE_EQ(capped[4], x[194]);  // before the 5-sample fade

  // A tail of 201 samples ending at 200 would begin at sample -1, and an end of 401 lies past the
  // 400 samples.
  EXPECT_THROW(sm_simulated_tail(x, 100, 200, 201, 0), ValueError);
  EXPECT_THROW(sm_simulated_tail(x, 100, 401, 10, 0), ValueError);
}

TEST(LoopSynthSeam, ClickRiskEdges) {
  const auto x = ramp_signal(1000);
  const double inf = std::numeric_limits<double>::infinity();
  // Starts below 2, empty or reversed loops and ends past the signal give infinity, which ranks
  // behind every finite risk. An end equal to the signal length is still valid.
  EXPECT_EQ(sm_click_risk(x, 0, 500), inf);
  EXPECT_EQ(sm_click_risk(x, 1, 500), inf);
  EXPECT_EQ(sm_click_risk(x, 500, 500), inf);
  EXPECT_EQ(sm_click_risk(x, 600, 500), inf);
  EXPECT_EQ(sm_click_risk(x, 100, 1001), inf);
  EXPECT_TRUE(std::isfinite(sm_click_risk(x, 100, 1000)));
  EXPECT_EQ(sm_click_risk(std::vector<double>(1000, 0.0), 100, 900, 64), 0.0);
  // With a fade of 2 or more the value term vanishes and the slope term shrinks.
  const double raw = sm_click_risk(x, 200, 700, 0), faded = sm_click_risk(x, 200, 700, 64);
  EXPECT_LT(faded, raw);
  const auto tail = sm_simulated_tail(x, 200, 700, 64, 64);
  // The faded tail ends on the very sample that precedes the loop start in the signal, so the step
  // across the seam is the natural one.
  EXPECT_EQ(tail.back(), x[199]);
}

TEST(LoopSynthSeam, WholePeriodLoopIsClean) {
  const auto x = periodic(20000, 100);
  // 500 samples are five whole periods of 100, so the audio before the end matches the audio
  // before the start.
  const auto rec = sm_candidate_score(x, 5000, 5500, 500);
  ASSERT_TRUE(rec);
  EXPECT_NEAR(rec->click_risk, 0.0, 1e-9);
  EXPECT_NEAR(rec->amp_jump, 0.0, 1e-9);
  EXPECT_NEAR(rec->deriv, 0.0, 1e-9);
  EXPECT_NEAR(rec->rms, 0.0, 1e-12);
  EXPECT_NEAR(rec->total_score, 0.0, 1e-9);
  EXPECT_NEAR(rec->wrap_corr, 1.0, 1e-12);
  EXPECT_EQ(rec->average_corr, rec->wrap_corr);
  EXPECT_EQ(rec->continuation_corr, rec->wrap_corr);
  EXPECT_EQ(rec->continuation_rms, rec->rms);
  EXPECT_EQ(rec->stereo, 0.0);
  EXPECT_EQ(rec->micro_level_db, 0.0);
  EXPECT_EQ(rec->to_json().begin().key(), "total_score");
  EXPECT_EQ(rec->to_json().size(), 11u);
}

TEST(LoopSynthSeam, LengthToleranceAndUnusablePositions) {
  const auto x = ramp_signal(5000);
  struct Case {
    std::int64_t start, end;
    double target;
    bool scored;
  };
  // With the default tolerance of 0.2, a target of 1000 accepts lengths 800 to 1200 inclusive. For
  // a target of 0, length 1 passes and length 2 does not. The last three cases fail on position: a
  // start below 2, an empty loop and an end past the signal.
  for (const Case c : {Case{1000, 1800, 1000, true}, Case{1000, 2200, 1000, true}, Case{1000, 1799, 1000, false},
                       Case{1000, 2201, 1000, false}, Case{100, 101, 0, true}, Case{100, 102, 0, false},
                       Case{1, 500, 499, false}, Case{600, 600, 1, false}, Case{4000, 5001, 1001, false}}) {
    EXPECT_EQ(sm_candidate_score(x, c.start, c.end, c.target).has_value(), c.scored) << c.start << ".." << c.end;
  }
  // The tolerance floor: a zero tolerance still accepts the exact length.
  EXPECT_TRUE(sm_candidate_score(x, 1000, 2000, 1000, 0.0));
}

TEST(LoopSynthSeam, ComparisonWindowAndStride) {
  // Differences only beyond the last 64 samples before each end: a 100-sample
  // loop compares 64 samples and sees none of them.
  auto x = periodic(120000, 50);
  auto y = x;
  // The compared samples are 1036 to 1099. The change covers 1011 to 1035 and stops just before
  // them.
  for (int i = 65; i < 90; ++i) y[1100 - i] += 0.3;
  EXPECT_NEAR(sm_candidate_score(x, 1000, 1100, 100)->total_score, 0.0, 1e-9);
  EXPECT_NEAR(sm_candidate_score(y, 1000, 1100, 100)->total_score, 0.0, 1e-9);
  y[1100 - 10] += 0.3;
  EXPECT_GT(sm_candidate_score(y, 1000, 1100, 100)->total_score, 1e-3);
  // A 40000-sample loop at 50000 compares 4096 samples with stride 8.
  auto off_grid = x, on_grid = x;
  // The window starts at 90000 - 4096 = 85904 and every eighth sample from there is read. Offset 3
  // falls between the reads and goes unseen, while offset 0 hits each of them.
  for (int i = 0; i < 4096; i += 8) {
    off_grid[90000 - 4096 + i + 3] += 0.2;
    on_grid[90000 - 4096 + i] += 0.2;
  }
  EXPECT_NEAR(sm_candidate_score(off_grid, 50000, 90000, 40000)->rms, 0.0, 1e-12);
  EXPECT_GT(sm_candidate_score(on_grid, 50000, 90000, 40000)->rms, 0.01);
  // A loop starting at sample 10 compares 10 samples: the silent signal's
  // score is the length term alone.
  const auto silent = sm_candidate_score(std::vector<double>(500, 0.0), 10, 300, 250, 0.2, 8);
  ASSERT_TRUE(silent);
  // The length is off by 290 / 250 - 1 = 0.16, which is 0.8 of the tolerance, so the term is 0.25
  // * 0.8 = 0.2.
  EXPECT_DOUBLE_EQ(silent->total_score, 0.25 * (290.0 / 250.0 - 1.0) / 0.2);
  EXPECT_EQ(silent->wrap_corr, 0.0);
  EXPECT_EQ(silent->click_risk, 0.0);
  EXPECT_EQ(silent->micro_level_db, 0.0);  // start below 16
}

TEST(LoopSynthSeam, MicroLevelOnlyWithACrossfade) {
  // A loop whose tail is half as loud as its head.
  std::vector<double> x = periodic(20000, 100, 0.5);
  for (std::size_t i = 7000; i < 8000; ++i) x[i] *= 0.5;
  EXPECT_EQ(sm_candidate_score(x, 5000, 8000, 3000, 0.2, 0)->micro_level_db, 0.0);
  const auto faded = sm_candidate_score(x, 5000, 8000, 3000, 0.2, 128);
  ASSERT_TRUE(faded);
  EXPECT_GT(faded->micro_level_db, 1.0);
  // Halving the amplitude is a drop of 6.02 dB, so the measured difference must stay below 6.1.
  EXPECT_LT(faded->micro_level_db, 6.1);
}

TEST(LoopSynthSeam, CrossfadeCandidateLists) {
  using V = std::vector<std::int64_t>;
  struct Case {
    std::int64_t start, len;
    double min_len;
    std::optional<double> max_len;
    V expect;
    std::int64_t pre_roll;
  };
  // For 1000 samples the longest fade is 15 %, or 150, and half of that, 75, is listed too, along
  // with the minimum and fixed steps such as 16 and 32. Pre-roll and max_len lower the ceiling,
  // and a minimum above it is pulled down to it, as 400 becomes 150. A length of 13 allows 1.95,
  // truncated to 1, which is too short for a fade, so the list is empty.
  const std::vector<Case> cases = {
      {5000, 1000, 2, std::nullopt, {2, 16, 32, 64, 75, 128, 150}, 5000},
      {100, 1000, 2, std::nullopt, {2, 16, 32, 64, 75, 100}, 100},
      {5000, 1000, 100, std::nullopt, {100, 128, 150}, 5000},
      {5000, 1000, 400, std::nullopt, {150}, 5000},
      {5000, 1000, 2, 50, {2, 16, 32, 50}, 5000},
      {5000, 60, 2, std::nullopt, {2, 4, 9}, 5000},
      {5000, 30, 2, std::nullopt, {2, 4}, 5000},
      {5000, 14, 2, std::nullopt, {2}, 5000},
      {5000, 13, 2, std::nullopt, {}, 5000},
      {1, 100000, 2, std::nullopt, {}, 1},
      {5000, 100000, 2, 1.9, {}, 5000},
      {-20, 100000, 2, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    const auto got = sm_crossfade_candidates(c.start, c.len, c.min_len, c.max_len);
    EXPECT_EQ(got.lengths, c.expect) << c.start << "/" << c.len;
    EXPECT_EQ(got.available_pre_roll, c.pre_roll);
  }
}

TEST(LoopSynthSeam, RefineKeepsACleanRawLoop) {
  const auto x = periodic(20000, 100);
  const auto r = sm_refine_crossfade(x, 5000, 5500, 500);
  EXPECT_EQ(r.length, 0);
  ASSERT_TRUE(r.score);
  EXPECT_NEAR(r.score->click_risk, 0.0, 1e-9);
  // With an unusable start there is no score, and the length stays 0.
  EXPECT_FALSE(sm_refine_crossfade(x, 1, 500, 499).score);
  EXPECT_EQ(sm_refine_crossfade(x, 1, 500, 499).length, 0);
}

TEST(LoopSynthSeam, RefineTakesTheShortestQuietLength) {
  // A loop cut half a period off: the raw seam clicks, a short fade fixes it.
  const auto x = periodic(40000, 100);
  // 5050 samples are 50.5 periods. Sample 15049 is about +0.031 and falling, while 9999 is about
  // -0.031 and rising, so the slope flips at the raw seam.
  const auto r = sm_refine_crossfade(x, 10000, 15050, 5050);
  ASSERT_TRUE(r.score);
  ASSERT_GT(r.length, 0);
  const auto lengths = sm_crossfade_candidates(10000, 5050).lengths;
  EXPECT_LE(r.score->click_risk, SM_FADED_CLICK_RISK_LIMIT);
  // The list runs in ascending order, so every length before the chosen one must still be over the
  // limit.
  for (auto len : lengths) {
    if (len >= r.length) break;
    EXPECT_GT(sm_candidate_score(x, 10000, 15050, 5050, 0.2, len)->click_risk, SM_FADED_CLICK_RISK_LIMIT) << len;
  }
  EXPECT_EQ(r.score->total_score, sm_candidate_score(x, 10000, 15050, 5050, 0.2, r.length)->total_score);
}

TEST(LoopSynthSeam, RefineResultAlwaysMatchesItsLength) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 0.3);
  std::vector<double> noise(30000);
  for (auto& v : noise) v = g(rng);
  for (auto [s, e] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{3000, 3030}, {5000, 5060}, {2000, 9000}, {100, 20000}}) {
    // The target equals the loop length, so the length term is zero and cannot reject the
    // candidate.
    const auto r = sm_refine_crossfade(noise, s, e, static_cast<double>(e - s));
    ASSERT_TRUE(r.score);
    const auto again = sm_candidate_score(noise, s, e, static_cast<double>(e - s), 0.2, r.length);
    EXPECT_EQ(r.score->total_score, again->total_score) << s;
    // Length 0 stands for the raw loop and is not a member of the candidate list, so only a real
    // fade is looked up there.
    if (r.length) {
      const auto lengths = sm_crossfade_candidates(s, e - s).lengths;
      EXPECT_NE(std::find(lengths.begin(), lengths.end(), r.length), lengths.end());
    }
  }
}

}  // namespace
}  // namespace qm::analysis
