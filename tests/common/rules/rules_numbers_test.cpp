// Number rules against golden tables and the hand-picked cases that matter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "rules_fixture.hpp"

namespace qm {
namespace {

using test::from_bits;
using test::from_hex;
using test::load_table;
using test::to_bits;

// NaN compares unequal even to itself, so expectations on it go through std::isnan instead of
// EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(RulesFloatText, MatchesGoldenTable) {
  int failures = 0;
  for (const auto& row : load_table("float_repr.jsonl")) {
    // The table carries each input as a bit pattern, so no decimal parsing can alter the number
    // before float_text sees it.
    const double x = from_bits(row["bits"]);
    const std::string expected = row["repr"];
    const std::string got = float_text(x);
    // The left test short-circuits, so failures counts mismatches alone. It keeps counting past
    // the 20 that are printed, and the closing EXPECT_EQ reports the full total.
    if (got != expected && ++failures <= 20) ADD_FAILURE() << row["bits"] << ": got " << got << ", want " << expected;
  }
  EXPECT_EQ(failures, 0);
}

TEST(RulesFloatText, ThresholdsAndSpecials) {
  // The pairs straddle the switches to exponent form. 9999999999999998.0 is the double just below
  // 1e16, since doubles there lie 2 apart, and it stays plain. At the small end 1e-4 is plain and
  // 1e-5 is not, with its exponent padded to two digits. 0.1 + 0.2 needs all 17 digits to differ
  // from 0.3.
  const std::vector<std::pair<double, const char*>> cases = {
      {1e16, "1e+16"},   {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"},  {1e-5, "1e-05"},
      {1.0, "1.0"},      {-0.0, "-0.0"},
      {1e100, "1e+100"}, {5e-324, "5e-324"},
      {NaN, "nan"},      {Inf, "inf"},
      {-Inf, "-inf"},    {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(float_text(x), text);
}

TEST(RulesFloatText, RoundTripsThroughParseReal) {
  for (const auto& row : load_table("float_repr.jsonl")) {
    const double x = from_bits(row["bits"]);
    const auto back = parse_real(float_text(x));
    // ASSERT ends the test here, because the next line dereferences back and an empty optional has
    // no value to read.
    ASSERT_TRUE(back.has_value()) << float_text(x);
    // Comparing bits rather than values catches a lost sign: -0.0 read back as 0.0 would pass a
    // plain equality.
    EXPECT_EQ(to_bits(*back), to_bits(x)) << float_text(x);
  }
}

TEST(RulesRoundTo, MatchesGoldenTable) {
  int failures = 0;
  for (const auto& row : load_table("round_to.jsonl")) {
    const double x = from_bits(row["x"]);
    const int n = row["n"];
    // A null result marks an input that round_to must refuse with ValueError. There are no bits to
    // decode for such a row, hence the continue.
    if (row["result"].is_null()) {
      EXPECT_THROW(round_to(x, n), ValueError) << float_text(x) << " n=" << n;
      continue;
    }
    const double want = from_bits(row["result"]);
    const double got = round_to(x, n);
    if (to_bits(got) != to_bits(want) && ++failures <= 20) {
      ADD_FAILURE() << "round(" << float_text(x) << ", " << n << "): got " << float_text(got) << ", want "
                    << float_text(want);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RulesFixedTrimmed, DecimalsThenTrailingZerosAndPoint) {
  struct Case {
    double x;
    int decimals;
    const char* want;
  };
  // Rounding comes first, on the exact binary value with ties to even: 0.0078125 at 6 decimals
  // gives 0.007812, while 0.0234375 gives 0.023438. Trimming then stops at the point, so 100 keeps
  // its zeros even with 0 decimals. A negative value that rounds to nothing keeps its sign as
  // "-0", whereas a NaN loses its sign.
  const Case cases[] = {
      {0.5, 4, "0.5"},
      {100.0, 6, "100"},
      {100.0, 0, "100"},
      {2.675, 2, "2.67"},
      {0.0078125, 6, "0.007812"},
      {0.0234375, 6, "0.023438"},
      {-0.00001, 4, "-0"},
      {0.0, 3, "0"},
      {1180591620717411303424.0, 6, "1180591620717411303424"},
      {-2.25, 1, "-2.2"},
      {std::numeric_limits<double>::infinity(), 6, "inf"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
      {-std::numeric_limits<double>::quiet_NaN(), 6, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_trimmed(c.x, c.decimals), c.want) << c.x << " " << c.decimals;
}

TEST(RulesRoundTo, ExactBinaryValueDecides) {
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // 2.675 is stored just below the tie
  EXPECT_EQ(round_to(22.675736961451246, 2), 22.68);
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // an exact tie goes to even
  // A negative n rounds to the left of the point. 25 lies midway between 20 and 30 and 35 between
  // 30 and 40; both go to the even count of tens.
  EXPECT_EQ(round_to(25.0, -1), 20.0);
  EXPECT_EQ(round_to(35.0, -1), 40.0);
  EXPECT_TRUE(std::isnan(round_to(NaN, 2)));
  EXPECT_EQ(round_to(-Inf, 2), -Inf);
  // The result is -0.0, which EXPECT_EQ would accept as equal to 0.0, so the sign bit is asked for
  // directly.
  EXPECT_TRUE(std::signbit(round_to(-0.4, 0)));
}

TEST(RulesRoundHalfEven, MatchesGoldenTable) {
  for (const auto& row : load_table("round_half_even.jsonl")) {
    const double x = from_bits(row["x"]);
    const std::int64_t want = row["result"];
    EXPECT_EQ(round_to_int(x), want) << float_text(x);
    // The same expected integer serves both functions. This comparison treats -0.0 and 0.0 as
    // equal; the sign of a zero result is checked in the next test.
    EXPECT_EQ(round_half_even(x), static_cast<double>(want)) << float_text(x);
  }
}

TEST(RulesRoundHalfEven, RefusesWhatNoIntegerHolds) {
  EXPECT_THROW(round_to_int(NaN), ValueError);
  EXPECT_THROW(round_to_int(Inf), ValueError);
  // 2^63 is one past the largest int64, while -2^63 on the next line is exactly the smallest and
  // must be accepted. A symmetric range check would get one of the two wrong.
  EXPECT_THROW(round_to_int(9223372036854775808.0), ValueError);
  EXPECT_EQ(round_to_int(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  // round_half_even answers in a double, so it can pass NaN on where round_to_int has to throw.
  EXPECT_TRUE(std::isnan(round_half_even(NaN)));
  EXPECT_TRUE(std::signbit(round_half_even(-0.5)));
}

TEST(RulesFloorDivMod, IntegersFloorTowardNegativeInfinity) {
  struct Case {
    std::int64_t a, b, div, mod;
  };
  // Each row satisfies a == div * b + mod, with mod zero or of the divisor's sign. For -7 and 2
  // the quotient -3.5 floors to -4, leaving -7 + 8 = 1; the built-in operators truncate to -3 and
  // -1 instead.
  const std::vector<Case> cases = {
      {7, 2, 3, 1},     {-7, 2, -4, 1},
      {7, -2, -4, -1},  {-7, -2, 3, -1},
      {6, 3, 2, 0},     {-6, 3, -2, 0},
      {0, -5, 0, 0},    {-1, 10, -1, 9},
      {1, -10, -1, -9}, {std::numeric_limits<std::int64_t>::min(), 2, std::numeric_limits<std::int64_t>::min() / 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floor_div(c.a, c.b), c.div) << c.a << " // " << c.b;
    EXPECT_EQ(floor_mod(c.a, c.b), c.mod) << c.a << " % " << c.b;
  }
  // The remainder is mathematically 0, but the quotient 2^63 does not fit, and the built-in % is
  // undefined for this pair too. So floor_mod must answer 0 while floor_div throws.
  EXPECT_EQ(floor_mod(std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}), 0);
  EXPECT_THROW(floor_div(std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}), ValueError);
  EXPECT_THROW(floor_div(std::int64_t{1}, std::int64_t{0}), ValueError);
  EXPECT_THROW(floor_mod(std::int64_t{1}, std::int64_t{0}), ValueError);
}

// Frame arithmetic on a request's values: exact inside the 64-bit range,
// std::overflow_error (a 422 answer) where it would wrap.
TEST(RulesCheckedArithmetic, OverflowThrowsInsteadOfWrapping) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(checked_add(MAX - 1, 1), MAX);
  EXPECT_EQ(checked_sub(MIN + 1, 1), MIN);
  EXPECT_EQ(checked_mul(-(std::int64_t{1} << 31), std::int64_t{1} << 31), -(std::int64_t{1} << 62));
  EXPECT_THROW(checked_add(MAX, 1), std::overflow_error);
  // The negation of MIN is 2^63, one more than MAX, so 0 - MIN overflows just as MIN * -1 does
  // below. The last product, 2^32 * 2^31, reaches the same 2^63.
  EXPECT_THROW(checked_sub(0, MIN), std::overflow_error);
  EXPECT_THROW(checked_sub(MIN, 1), std::overflow_error);
  EXPECT_THROW(checked_mul(MIN, -1), std::overflow_error);
  EXPECT_THROW(checked_mul(std::int64_t{1} << 32, std::int64_t{1} << 31), std::overflow_error);
  // The saturating form stops at the limit instead of throwing, and a sum that moves back inside
  // the range is exact.
  EXPECT_EQ(saturating_add(MAX, 500), MAX);
  EXPECT_EQ(saturating_add(MIN, -500), MIN);
  EXPECT_EQ(saturating_add(MIN, 500), MIN + 500);
}

TEST(RulesFloorDivMod, FloatsMatchGoldenTable) {
  for (const auto& row : load_table("float_divmod.jsonl")) {
    const double a = from_bits(row["a"]);
    const double b = from_bits(row["b"]);
    const double div = floor_div(a, b);
    const double mod = floor_mod(a, b);
    const double want_div = from_bits(row["div"]);
    const double want_mod = from_bits(row["mod"]);
    // Bit equality also checks the sign of zeros; NaN compares by kind.
    if (std::isnan(want_div)) {
      EXPECT_TRUE(std::isnan(div)) << float_text(a) << " // " << float_text(b);
    } else {
      EXPECT_EQ(to_bits(div), to_bits(want_div)) << float_text(a) << " // " << float_text(b);
    }
    if (std::isnan(want_mod)) {
      EXPECT_TRUE(std::isnan(mod)) << float_text(a) << " % " << float_text(b);
    } else {
      EXPECT_EQ(to_bits(mod), to_bits(want_mod)) << float_text(a) << " % " << float_text(b);
    }
  }
  // A zero divisor of either sign throws for floats as it does for integers, instead of yielding
  // the infinity or NaN of plain floating-point division.
  EXPECT_THROW(floor_div(1.0, 0.0), ValueError);
  EXPECT_THROW(floor_mod(1.0, -0.0), ValueError);
}

TEST(RulesArgMinMax, FirstOnTiesAndFirstNaN) {
  const std::vector<double> ties = {3.0, 1.0, 5.0, 1.0, 5.0};
  EXPECT_EQ(argmin(std::span<const double>(ties)), 1u);
  EXPECT_EQ(argmax(std::span<const double>(ties)), 2u);
  // The first NaN beats every number in both directions. Comparisons with NaN are false, so a
  // plain scan would step over index 1 and answer 2 for the minimum and 4 for the maximum.
  const std::vector<double> with_nan = {3.0, NaN, 0.0, NaN, 9.0};
  EXPECT_EQ(argmin(std::span<const double>(with_nan)), 1u);
  EXPECT_EQ(argmax(std::span<const double>(with_nan)), 1u);
  const std::vector<double> nan_first = {NaN, -1.0};
  EXPECT_EQ(argmax(std::span<const double>(nan_first)), 0u);
  const std::vector<float> floats = {-INFINITY, 2.0f, -INFINITY, 2.0f};
  EXPECT_EQ(argmin(std::span<const float>(floats)), 0u);
  EXPECT_EQ(argmax(std::span<const float>(floats)), 1u);
  const std::vector<double> empty;
  // An empty span has no index to return, so both functions throw.
  EXPECT_THROW(argmin(std::span<const double>(empty)), ValueError);
  EXPECT_THROW(argmax(std::span<const float>()), ValueError);
}

TEST(RulesLinspace, EndsExactlyOnStop) {
  const auto v = linspace(0.0, 1.0, 5);
  EXPECT_EQ(v, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  // 0.1 * 3 would miss 0.3 by one ulp; the last value is stop itself.
  const auto w = linspace(0.0, 0.3, 4);
  EXPECT_EQ(w.back(), 0.3);
  EXPECT_EQ(w[1], 0.3 / 3.0);
  // Without the end point the step is the span divided by the count, 1/4 here, rather than by
  // count - 1.
  const auto open = linspace(0.0, 1.0, 4, false);
  EXPECT_EQ(open, (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
  EXPECT_TRUE(linspace(2.0, 3.0, 0).empty());
  // A single value is the start, whether or not the end is included; dividing by count - 1 would
  // divide by zero.
  EXPECT_EQ(linspace(2.0, 3.0, 1), std::vector<double>{2.0});
  EXPECT_EQ(linspace(2.0, 3.0, 1, false), std::vector<double>{2.0});
  const auto down = linspace(10.0, -10.0, 3);
  EXPECT_EQ(down, (std::vector<double>{10.0, 0.0, -10.0}));
  // A step that underflows to zero still spreads the values.
  const auto tiny = linspace(0.0, 5e-324, 3);
  EXPECT_EQ(tiny.back(), 5e-324);
  EXPECT_EQ(tiny.front(), 0.0);
}

TEST(RulesPairMaxMin, NaNHandlingDiffersOnPurpose) {
  // keep_max/keep_min pass over a NaN second value and keep a NaN first one;
  // nan_max lets any NaN through, so a poisoned measure stays visible.
  EXPECT_EQ(keep_max(1.0, 2.0), 2.0);
  // These are the answers of a test like b > a ? b : a: a NaN on either side makes it false, and
  // the first argument stands. Swapping the arguments therefore changes the result.
  EXPECT_EQ(keep_max(2.0, NaN), 2.0);
  EXPECT_TRUE(std::isnan(keep_max(NaN, 2.0)));
  EXPECT_EQ(keep_min(1.0, 2.0), 1.0);
  EXPECT_EQ(keep_min(2.0, NaN), 2.0);
  EXPECT_TRUE(std::isnan(keep_min(NaN, 2.0)));
  EXPECT_EQ(nan_max(1.0, 2.0), 2.0);
  EXPECT_TRUE(std::isnan(nan_max(2.0, NaN)));
  EXPECT_TRUE(std::isnan(nan_max(NaN, 2.0)));
  EXPECT_TRUE(std::isnan(nan_max(1.0f, std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(nan_max(-0.5f, -1.0f), -0.5f);
}

TEST(RulesMedianAndUnitRamp, MiddleValuesAndExactEnds) {
  EXPECT_EQ(median({}), 0.0);
  EXPECT_EQ(median({3.0, 1.0, 2.0}), 2.0);
  // With an even count the two middle values are averaged: sorted 1, 2, 3, 4 gives (2 + 3) / 2 =
  // 2.5.
  EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
  // A NaN anywhere makes the median NaN. It cannot simply be sorted in with the rest, as < gives
  // no consistent order once NaN is present.
  EXPECT_TRUE(std::isnan(median({1.0, NaN, 0.0})));
  EXPECT_TRUE(unit_ramp(0).empty());
  EXPECT_EQ(unit_ramp(1), std::vector<double>{0.0});
  EXPECT_EQ(unit_ramp(5), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  // 2 * (1/3) rounds, but the last value is exactly 1.
  const auto r = unit_ramp(4);
  EXPECT_EQ(r[1], 1.0 / 3.0);
  EXPECT_EQ(r.back(), 1.0);
}

TEST(RulesParseInt, MatchesGoldenTable) {
  for (const auto& row : load_table("parse_int.jsonl")) {
    const std::string text = from_hex(row["text"]);
    const auto got = parse_int(text);
    if (row["value"].is_null()) {
      // The message after << is evaluated only when the expectation fails, that is when got holds
      // a value, so *got is not read from an empty optional.
      EXPECT_FALSE(got.has_value()) << quoted(text) << " gave " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << quoted(text);
      EXPECT_EQ(*got, row["value"].get<std::int64_t>()) << quoted(text);
    }
  }
}

TEST(RulesParseInt, RefusesIllFormedUtf8) {
  EXPECT_FALSE(parse_int("1\xff").has_value());
  // The explicit length keeps the NUL inside the view. Built from the bare literal, the view would
  // end at "1" and parse as a number.
  EXPECT_FALSE(parse_int(std::string_view("1\0", 2)).has_value());
}

TEST(RulesParseReal, MatchesGoldenTable) {
  for (const auto& row : load_table("parse_real.jsonl")) {
    const std::string text = from_hex(row["text"]);
    const auto got = parse_real(text);
    if (row["bits"].is_null()) {
      EXPECT_FALSE(got.has_value()) << quoted(text) << " gave " << float_text(*got);
    } else if (row["bits"] == "nan") {
      ASSERT_TRUE(got.has_value()) << quoted(text);
      EXPECT_TRUE(std::isnan(*got)) << quoted(text);
    } else {
      ASSERT_TRUE(got.has_value()) << quoted(text);
      EXPECT_EQ(to_bits(*got), to_bits(from_bits(row["bits"]))) << quoted(text);
    }
  }
}

// The windowed sum term by term, as the envelopes were computed before they
// took a running sum.
std::vector<double> direct_moving_rms(const std::vector<double>& v, std::size_t w, std::size_t count) {
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < w; ++j) acc += v[i + j] / static_cast<double>(w);
    // A negative mean is clamped to 0 before the root. NaN < 0.0 is false, so a NaN passes through
    // and stays visible.
    out[i] = std::sqrt(acc < 0.0 ? 0.0 : acc);
  }
  return out;
}

TEST(RulesNumbers, MovingRmsFollowsTheDirectSumThroughLevelJumps) {
  // Loud, then 120 dB quieter, then loud again: a drifting running sum would
  // leave the quiet stretch far off its own level.
  std::vector<double> power;
  for (int i = 0; i < 3000; ++i) power.push_back(0.5 + 0.4 * std::sin(0.01 * i));
  for (int i = 0; i < 5000; ++i) power.push_back(1e-12 * (1.0 + 0.5 * std::sin(0.03 * i)));
  for (int i = 0; i < 2000; ++i) power.push_back(0.9);
  for (std::size_t w : {1u, 7u, 64u, 480u}) {
    // This is the number of windows that fit whole: 10000 values and w = 480 give 9521.
    const std::size_t count = power.size() - w + 1;
    const auto got = moving_rms(power, w, count);
    const auto want = direct_moving_rms(power, w, count);
    ASSERT_EQ(got.size(), count);
    // The tolerance is relative, so the quiet stretch is held as tightly as the loud one. Its mean
    // is near 1e-12, and a rounding residue of 1e-16 left by the loud part would already be off by
    // one part in 10^4. The 1e-300 keeps the bound above zero.
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_NEAR(got[i], want[i], 1e-12 * want[i] + 1e-300) << "w=" << w << " i=" << i;
  }
}

TEST(RulesNumbers, MovingRmsKeepsNonFiniteValuesInTheirOwnWindows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v(20, 4.0);
  v[5] = nan;
  v[12] = inf;
  const auto got = moving_rms(v, 3, 18);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Window i covers v[i] to v[i + 2], so v[5] touches windows 3 to 5 and v[12] windows 10 to 12.
    // In a running sum, subtracting a NaN or an infinity again leaves NaN, which would spoil every
    // later window; the others must still give sqrt(4) = 2.
    if (i >= 3 && i <= 5) EXPECT_TRUE(std::isnan(got[i])) << i;
    else if (i >= 10 && i <= 12) EXPECT_EQ(got[i], inf) << i;
    else EXPECT_DOUBLE_EQ(got[i], 2.0) << i;
  }
  EXPECT_EQ(moving_rms(std::vector<double>{-1.0, -1.0}, 2, 1), std::vector<double>{0.0});  // negative mean
  EXPECT_TRUE(moving_rms(v, 3, 0).empty());
  EXPECT_THROW(moving_rms(v, 0, 1), ValueError);
  EXPECT_THROW(moving_rms(v, 3, 19), ValueError);  // the last window would need v[20]
  EXPECT_THROW(moving_rms(v, 21, 1), ValueError);
}

}  // namespace
}  // namespace qm
