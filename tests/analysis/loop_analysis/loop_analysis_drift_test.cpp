#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/loop_drift.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

// A trajectory whose window centroids follow `centroid(t)` exactly.
template <typename F>
CentroidTrajectory synthetic(std::size_t windows, std::int64_t hop, std::int64_t win, double rate, F centroid) {
  CentroidTrajectory tr;
  tr.win = win;
  double st = 0, sc = 0, stt = 0, stc = 0;
  for (std::size_t i = 0; i < windows; ++i) {
    const auto start = static_cast<std::int64_t>(i) * hop;
    const double t = static_cast<double>(start) / rate, c = centroid(t);
    tr.starts.push_back(start);
    tr.st.push_back(st += t);
    tr.sc.push_back(sc += c);
    tr.stt.push_back(stt += t * t);
    tr.stc.push_back(stc += t * c);
  }
  return tr;
}

TEST(LoopDrift, SlopeAndPenaltyTable) {
  struct Case {
    double slope;
    double penalty;
  };
  for (const Case c :
       {Case{0, 0.0}, Case{40, 0.0}, Case{60, 0.1}, Case{80, 0.2}, Case{100, 0.3}, Case{-100, 0.3}, Case{120, 0.4}}) {
    const auto tr = synthetic(40, 2205, 4410, 44100.0, [&](double t) { return 1000.0 + c.slope * t; });
    EXPECT_NEAR(auto_drift_hz_per_s(&tr, 0, 1e9), std::fabs(c.slope), 1e-6);
    EXPECT_NEAR(auto_drift_penalty(&tr, 0, 1e9), c.penalty, 1e-9);
  }
  EXPECT_EQ(auto_drift_hz_per_s(nullptr, 0, 1e9), 0.0);
  EXPECT_EQ(auto_drift_penalty(nullptr, 0, 1e9), 0.0);
}

TEST(LoopDrift, WindowSelectionAtCandidateBounds) {
  // Centroids that rise only in windows 0 and 5: which windows are inside
  // the candidate shows in the slope.
  const auto tr =
      synthetic(10, 100, 300, 1000.0, [](double t) { return t < 0.05 ? 0.0 : (t > 0.45 ? 900.0 : 100.0 + 0.0 * t); });
  // Windows 1..4 are flat: no drift.
  EXPECT_EQ(auto_drift_hz_per_s(&tr, 100, 400 + 300), 0.0);
  // Starting at 0 brings window 0 in; starting one sample later skips it.
  EXPECT_GT(auto_drift_hz_per_s(&tr, 0, 700), 0.0);
  EXPECT_EQ(auto_drift_hz_per_s(&tr, 1, 700), 0.0);
  // End exactly at start + win of window 5 includes it; one sample less does not.
  EXPECT_GT(auto_drift_hz_per_s(&tr, 100, 500 + 300), 0.0);
  EXPECT_EQ(auto_drift_hz_per_s(&tr, 100, 500 + 299), 0.0);
  // Fractional positions are truncated.
  EXPECT_EQ(auto_drift_hz_per_s(&tr, 100.9, 799.99), 0.0);
  // Fewer than three windows: no drift.
  EXPECT_EQ(auto_drift_hz_per_s(&tr, 0, 499), 0.0);
  EXPECT_GT(auto_drift_hz_per_s(&tr, 0, 500), 0.0);
}

TEST(LoopDrift, TrajectoryNeedsThreeWholeWindows) {
  const auto x = testing::sine(20000, 1000.0, 44100.0);
  const auto three = auto_centroid_trajectory(x, 44100.0, 100, 100 + 4410 + 2 * 2205);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->win, 4410);
  EXPECT_EQ(three->starts, (std::vector<std::int64_t>{100, 2305, 4510}));
  EXPECT_EQ(three->st.size(), 3u);
  EXPECT_FALSE(auto_centroid_trajectory(x, 44100.0, 100, 100 + 4410 + 2 * 2205 - 1));
  EXPECT_FALSE(auto_centroid_trajectory(x, 44100.0, 0, 1e9 /* clipped to the signal */)->starts.empty());
  // Low rates use the 256 / 128 floors.
  const auto low = auto_centroid_trajectory(std::vector<double>(1000, 0.0), 1000.0, 0, 1000);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->win, 256);
  EXPECT_EQ(low->starts[1], 128);
  EXPECT_EQ(low->sc.back(), 0.0);  // silence has centroid 0 Hz
}

TEST(LoopDrift, SteadySineHasNoPenaltyAndAChirpHasOne) {
  const double rate = 44100.0;
  const auto steady = testing::sine(3 * 44100, 1000.0, rate);
  const auto tr = auto_centroid_trajectory(steady, rate, 0, steady.size());
  ASSERT_TRUE(tr);
  EXPECT_NEAR(tr->sc[0], 1000.0, 50.0);
  EXPECT_LT(auto_drift_hz_per_s(&*tr, 0, steady.size()), 1.0);
  EXPECT_EQ(auto_drift_penalty(&*tr, 0, steady.size()), 0.0);

  // A sweep rising 200 Hz per second.
  std::vector<double> chirp(3 * 44100);
  for (std::size_t i = 0; i < chirp.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    chirp[i] = 0.5 * std::sin(2.0 * std::numbers::pi * (1000.0 * t + 100.0 * t * t));
  }
  const auto tc = auto_centroid_trajectory(chirp, rate, 0, chirp.size());
  ASSERT_TRUE(tc);
  EXPECT_NEAR(auto_drift_hz_per_s(&*tc, 0, chirp.size()), 200.0, 10.0);
  EXPECT_NEAR(auto_drift_penalty(&*tc, 0, chirp.size()), 0.8, 0.05);
}

TEST(LoopDrift, NanSpreadsFromItsWindowOn) {
  auto x = testing::sine(44100, 1000.0, 44100.0);
  x[30000] = std::nanf("");
  const auto tr = auto_centroid_trajectory(x, 44100.0, 0, x.size());
  ASSERT_TRUE(tr);
  // Windows of 4410 every 2205: window 12 (26460..30869) is the first with the NaN.
  for (std::size_t i = 0; i < tr->sc.size(); ++i) EXPECT_EQ(std::isnan(tr->sc[i]), i >= 12) << i;
  EXPECT_FALSE(std::isnan(auto_drift_hz_per_s(&*tr, 0, 26460 + 4410 - 1)));
  EXPECT_TRUE(std::isnan(auto_drift_hz_per_s(&*tr, 0, 44100)));
  EXPECT_EQ(auto_drift_penalty(&*tr, 0, 44100), 0.0);
}

}  // namespace
}  // namespace qm::analysis
