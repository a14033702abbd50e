#pragma once
// Spectral-centroid drift across a loop candidate and the ranking penalty
// derived from it.
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/loop_layout.hpp"

namespace qm::analysis {

inline constexpr double AUTO_DRIFT_KNEE_HZ_PER_S = 40.0;
inline constexpr double AUTO_DRIFT_WEIGHT = 0.2;

// Centroids of Hann-windowed frames kept as inclusive running sums, so the
// least-squares slope over any run of windows costs constant time.
struct CentroidTrajectory {
  std::int64_t win = 0;
  std::vector<std::int64_t> starts;
  std::vector<double> st;   // running sum of t (s from the first window)
  std::vector<double> sc;   // running sum of centroids (Hz)
  std::vector<double> stt;  // running sum of t * t
  std::vector<double> stc;  // running sum of t * centroid
  Json to_json() const;
};

// nullopt when [start, end) holds fewer than three whole windows.
std::optional<CentroidTrajectory> auto_centroid_trajectory(const SignalView& sig, double sample_rate, double start,
                                                           double end);
// |slope| of centroid against time over the windows inside [s, e), Hz/s.
double auto_drift_hz_per_s(const CentroidTrajectory* traj, double s, double e);
// 0.2 * max(0, drift / 40 - 1): never negative, 0.0 without a trajectory.
double auto_drift_penalty(const CentroidTrajectory* traj, double s, double e);

}  // namespace qm::analysis
