#pragma once
// The two-value maximum of the loop measures: any NaN wins, as an array
// maximum does, so one unreadable sample poisons the measure instead of
// silently dropping out of it.
#include <cmath>
#include <limits>

namespace qm::analysis {

inline float nan_max(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  return b > a ? b : a;
}

inline double nan_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b > a ? b : a;
}

}  // namespace qm::analysis
