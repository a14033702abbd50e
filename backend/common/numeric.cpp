// Number rules: half-to-even rounding, decimal rounding on the exact binary
// value, floored division and modulo, NaN-aware argmin/argmax, linspace.
#include "common/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <locale.h>
#include <string>

#include "common/errors.hpp"

namespace qm {

namespace {

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The fixed-point text of x with `decimals` digits after the point, correctly
// rounded (half to even on exact ties) by the C library.
std::string fixed_text(double x, int decimals) {
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, x);
  std::string buf(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, x);
  buf.resize(static_cast<std::size_t>(size));
  return buf;
}

// Past these the rounding is the identity (more decimals than a double has)
// or gives zero (a power of ten beyond the double range).
constexpr int NDIGITS_MAX = 323;
constexpr int NDIGITS_MIN = -308;

// Round x to a multiple of 10^places (places > 0), correctly rounded on the
// exact binary value with ties to even.
double round_to_tens(double x, int places) {
  double int_part = 0.0;
  const double frac = std::modf(x, &int_part);
  std::string digits = fixed_text(std::fabs(int_part), 0);  // exact: the value is whole
  const bool negative = std::signbit(x);
  const std::size_t n = digits.size();
  const std::size_t drop = static_cast<std::size_t>(places);
  std::string kept = n > drop ? digits.substr(0, n - drop) : std::string("0");
  // Classify the dropped part against one half of 10^places.
  int first_dropped = 0;
  bool rest_nonzero = frac != 0.0;
  if (n >= drop) {
    first_dropped = digits[n - drop] - '0';
    for (std::size_t i = n - drop + 1; i < n; ++i) rest_nonzero |= digits[i] != '0';
  } else {
    // Every digit is below the leading dropped position: less than a half.
    first_dropped = 0;
    rest_nonzero = true;
  }
  bool up = false;
  if (first_dropped > 5) {
    up = true;
  } else if (first_dropped == 5) {
    up = rest_nonzero || ((kept.back() - '0') % 2 == 1);
  }
  if (up) {
    // Decimal increment of the kept digits.
    std::size_t i = kept.size();
    while (i > 0) {
      --i;
      if (kept[i] == '9') {
        kept[i] = '0';
        if (i == 0) kept.insert(kept.begin(), '1');
      } else {
        ++kept[i];
        break;
      }
    }
  }
  std::string text = kept + "e" + std::to_string(places);
  const double magnitude = strtod_l(text.c_str(), nullptr, c_locale());
  if (std::isinf(magnitude)) throw ValueError("rounded value too large to represent");
  return negative ? -magnitude : magnitude;
}

template <typename T>
std::size_t arg_extreme(std::span<const T> values, bool want_max, const char* name) {
  if (values.empty()) throw ValueError(std::string("attempt to get ") + name + " of an empty sequence");
  std::size_t best = 0;
  if (std::isnan(values[0])) return 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const T v = values[i];
    if (std::isnan(v)) return i;
    if (want_max ? (v > values[best]) : (v < values[best])) best = i;
  }
  return best;
}

}  // namespace

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  const double r = std::round(x);  // halves away from zero
  if (std::fabs(r - x) == 0.5) {
    // A tie: take the even neighbour.
    return 2.0 * std::round(x / 2.0);
  }
  return r;
}

std::int64_t round_to_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  const double r = round_half_even(x);
  // [-2^63, 2^63) is exactly the int64 range; both bounds are doubles.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
    throw ValueError("float " + std::to_string(x) + " is out of the 64-bit integer range");
  }
  return static_cast<std::int64_t>(r);
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits > NDIGITS_MAX) return x;
  if (ndigits < NDIGITS_MIN) return 0.0 * x;
  if (x == 0.0) return x;
  if (ndigits >= 0) {
    const std::string text = fixed_text(x, ndigits);
    return strtod_l(text.c_str(), nullptr, c_locale());
  }
  return round_to_tens(x, -ndigits);
}

std::string fixed_trimmed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string text = fixed_text(x, decimals);
  // Without a point the zeros are integer digits and stay.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error("integer sum does not fit in 64 bits");
  return out;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) throw std::overflow_error("integer difference does not fit in 64 bits");
  return out;
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::overflow_error("integer product does not fit in 64 bits");
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer division or modulo by zero");
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) {
    throw ValueError("integer division result does not fit in 64 bits");
  }
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer division or modulo by zero");
  if (b == -1) return 0;  // also avoids the INT64_MIN % -1 trap
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Floored float division and modulo, computed together so that both agree
// with each other and with the signed-zero rules of the reference behaviour.
namespace {
struct FloatDivMod {
  double div;
  double mod;
};

FloatDivMod float_divmod(double vx, double wx) {
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
  return {floordiv, mod};
}
}  // namespace

double floor_div(double a, double b) {
  if (b == 0.0) throw ValueError("float floor division by zero");
  return float_divmod(a, b).div;
}

double floor_mod(double a, double b) {
  if (b == 0.0) throw ValueError("float modulo");
  // The modulo alone: fmod, then moved into the divisor's sign.
  double mod = std::fmod(a, b);
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(0.0, b);
  }
  return mod;
}

std::size_t argmin(std::span<const double> values) { return arg_extreme(values, false, "argmin"); }
std::size_t argmax(std::span<const double> values) { return arg_extreme(values, true, "argmax"); }
std::size_t argmin(std::span<const float> values) { return arg_extreme(values, false, "argmin"); }
std::size_t argmax(std::span<const float> values) { return arg_extreme(values, true, "argmax"); }

std::vector<double> linspace(double start, double stop, std::size_t count, bool endpoint) {
  std::vector<double> out(count);
  if (count == 0) return out;
  const std::size_t div = endpoint ? count - 1 : count;
  const double delta = stop - start;
  if (div > 0) {
    const double d = static_cast<double>(div);
    const double step = delta / d;
    if (step == 0.0) {
      // A step that underflows to zero: scale the index first.
      for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<double>(i) / d) * delta + start;
    } else {
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(i) * step + start;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(i) * delta + start;
  }
  if (endpoint && count > 1) out.back() = stop;
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  for (double x : v)
    if (std::isnan(x)) return x;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::vector<double> unit_ramp(std::size_t count) {
  std::vector<double> u(count);
  if (count <= 1) return u;
  const double step = 1.0 / static_cast<double>(count - 1);
  for (std::size_t k = 0; k < count; ++k) u[k] = static_cast<double>(k) * step;
  u[count - 1] = 1.0;
  return u;
}

std::vector<double> moving_rms(std::span<const double> values, std::size_t window, std::size_t count) {
  if (window == 0) throw ValueError("moving_rms: the window is empty");
  if (count == 0) return {};
  if (count - 1 > values.size() || window > values.size() - (count - 1))
    throw ValueError("moving_rms: the last window reaches past the values");
  std::vector<double> out(count);
  // Non-finite terms are counted, not summed: one inf or NaN would otherwise
  // poison every later window of the running sum. Finite terms go into a
  // compensated (Neumaier) sum: a quiet window just after a loud one keeps
  // its own precision although the loud terms were added and taken away.
  CompensatedSum sum;
  std::size_t nans = 0, pos_infs = 0, neg_infs = 0;
  auto take = [&](double v, int sign) {
    if (std::isnan(v)) {
      nans += static_cast<std::size_t>(sign > 0) - static_cast<std::size_t>(sign < 0);
    } else if (std::isinf(v)) {
      std::size_t& n = v > 0 ? pos_infs : neg_infs;
      n += static_cast<std::size_t>(sign > 0) - static_cast<std::size_t>(sign < 0);
    } else {
      sum.add(sign > 0 ? v : -v);
    }
  };
  const double width = static_cast<double>(window);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % window == 0) {
      sum = CompensatedSum{};
      nans = pos_infs = neg_infs = 0;
      for (std::size_t j = i; j < i + window; ++j) take(values[j], +1);
    } else {
      take(values[i + window - 1], +1);
      take(values[i - 1], -1);
    }
    double mean;
    if (nans > 0 || (pos_infs > 0 && neg_infs > 0)) mean = std::numeric_limits<double>::quiet_NaN();
    else if (pos_infs > 0) mean = std::numeric_limits<double>::infinity();
    else if (neg_infs > 0) mean = -std::numeric_limits<double>::infinity();
    else mean = sum.value() / width;
    out[i] = std::sqrt(mean < 0.0 ? 0.0 : mean);
  }
  return out;
}

}  // namespace qm

namespace qm {

std::string unreadable_rate_text(double rate) {
  return "sample rate " + fixed_trimmed(rate, 3) + " Hz is outside " + std::to_string(READABLE_RATE_MIN) + "-" +
         std::to_string(READABLE_RATE_MAX) + " Hz";
}

}  // namespace qm
