#pragma once
// Number rules with one exact meaning across the backend.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace qm {

// The sample rates a sound file or bank may declare and still be read: a
// rate outside them is damage (0 Hz, 2^32 - 1 Hz), and converting such a
// take would ask for buffers of many gigabytes.
inline constexpr std::int64_t READABLE_RATE_MIN = 1000;
inline constexpr std::int64_t READABLE_RATE_MAX = 768000;
inline constexpr bool readable_sample_rate(double rate) {
  return rate >= static_cast<double>(READABLE_RATE_MIN) && rate <= static_cast<double>(READABLE_RATE_MAX);
}
// "sample rate <rate> Hz is outside 1000-768000 Hz"
std::string unreadable_rate_text(double rate);

// Round half to even (banker's rounding) to a whole number.
double round_half_even(double x);
// Round half to even and convert; throws ValueError for NaN and
// OverflowError-like ValueError for infinities or values outside int64.
std::int64_t round_to_int(double x);
// Round to `ndigits` decimals, correctly rounded on the exact binary value
// (2.675 -> 2.67, 22.675736961451246 -> 22.68). Negative ndigits round to tens,
// hundreds, ... Non-finite values come back unchanged.
double round_to(double x, int ndigits);

// The number with exactly `decimals` digits after the point, correctly
// rounded from the exact binary value (ties to even), then trailing zeros and
// a trailing point removed: 0.5 -> "0.5", 100.0 -> "100", -0.00001 at four
// decimals -> "-0" (callers that want "0" there say so). Non-finite values
// give "nan", "inf", "-inf".
std::string fixed_trimmed(double x, int decimals);

// Division and modulo that floor toward negative infinity (-7 // 2 == -4,
// -7 % 2 == 1). Division by zero throws ValueError.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
double floor_div(double a, double b);
double floor_mod(double a, double b);  // result takes the sign of b

// Frame arithmetic on values a request carries: the sum, difference or
// product, or std::overflow_error (answered 422) when it leaves the 64-bit
// range.
std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_sub(std::int64_t a, std::int64_t b);
std::int64_t checked_mul(std::int64_t a, std::int64_t b);
// The sum clamped to the 64-bit range, for bounds of a search window.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// The first index of the minimum / maximum; the first NaN when any value is
// NaN. Empty input throws ValueError.
std::size_t argmin(std::span<const double> values);
std::size_t argmax(std::span<const double> values);
std::size_t argmin(std::span<const float> values);
std::size_t argmax(std::span<const float> values);

// `count` evenly spaced values from start to stop; the last is exactly stop
// when endpoint is true.
std::vector<double> linspace(double start, double stop, std::size_t count, bool endpoint = true);

// max(a, b) / min(a, b) keeping the first value unless the second is strictly
// greater (smaller): a NaN first value stays, a NaN second value is passed over.
inline double keep_max(double a, double b) { return b > a ? b : a; }
inline double keep_min(double a, double b) { return b < a ? b : a; }

// The two-value maximum where any NaN wins, as an array maximum does, so one
// unreadable sample poisons a measure instead of silently dropping out of it.
inline float nan_max(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  return b > a ? b : a;
}
inline double nan_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b > a ? b : a;
}

// The middle value (mean of the two middle ones for an even count); the first
// NaN when any value is NaN; 0 for no values.
double median(std::vector<double> values);

// `count` evenly spaced values from 0 to 1 with the last exactly 1 (a single
// value is 0).
std::vector<double> unit_ramp(std::size_t count);

// Neumaier's compensated running sum: a long slide that adds and takes away
// terms keeps the exact value's last bits instead of the rounding history of
// everything that passed through.
struct CompensatedSum {
  double sum = 0.0;
  double carry = 0.0;
  void add(double v) {
    const double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  double value() const { return sum + carry; }
};

// Root of the mean of `values` over each window of `window` values starting at
// 0, 1, ..., count - 1 (a negative mean counts as 0; a NaN in a window gives
// NaN there, +inf gives inf). A running sum, restarted from scratch every
// `window` positions so its rounding never drifts further than one window's
// own sum would: O(n) however long the window. ValueError when the last
// window reaches past the values or `window` is 0.
std::vector<double> moving_rms(std::span<const double> values, std::size_t window, std::size_t count);

}  // namespace qm
