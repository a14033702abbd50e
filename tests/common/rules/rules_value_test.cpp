// Record coercions: emptiness, strict and lenient conversions, lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Containers are judged by size, not by what they hold: `[0]` and `{"a": null}` are truthy though
// their contents are empty. Text is not stripped first, so " " is truthy. NaN counts as truthy
// because it is not equal to zero, while -0.0 is equal to it and is not.
TEST(RulesTruthy, EmptyValues) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json(nullptr), false},  {Json(false), false}, {Json(0), false},         {Json(0u), false},
      {Json(0.0), false},      {Json(-0.0), false},  {Json(""), false},        {Json::array(), false},
      {Json::object(), false}, {Json(true), true},   {Json(-1), true},         {Json(0.5), true},
      {Json(NaN), true},       {Json(" "), true},    {Json::array({0}), true}, {Json{{"a", nullptr}}, true},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(truthy(value), want) << value.dump();
  // A null pointer counts as empty, so the result of a lookup that found nothing can be handed on
  // without a check of its own.
  EXPECT_FALSE(truthy(static_cast<const Json*>(nullptr)));
}

TEST(RulesStrictInt, AcceptedForms) {
  // Numbers are cut toward zero: -2.9 gives -2, where rounding down would give -3. Text may have
  // spaces around it and single underscores between digits. The last row is exactly -2^63, the
  // lowest value that still fits.
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {Json(true), 1},         {Json(false), 0},
      {Json(-7), -7},          {Json(7u), 7},
      {Json(2.9), 2},          {Json(-2.9), -2},
      {Json(" 9_000 "), 9000}, {Json("-12"), -12},
      {Json("+0"), 0},         {Json(-9.2233720368547758e18), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(strict_int(value), want) << value.dump();
}

TEST(RulesStrictInt, RefusedForms) {
  for (const Json& value : {Json("1.5"), Json("9__0"), Json(""), Json("x"), Json(NaN), Json(Inf), Json(9.3e18),
                            Json(18446744073709551615u), Json("99999999999999999999")}) {
    EXPECT_THROW(strict_int(value), ValueError) << value.dump();
  }
  for (const Json& value : {Json(nullptr), Json::array({1}), Json::object()}) {
    EXPECT_THROW(strict_int(value), TypeError) << value.dump();
  }
  // The message is fixed word for word, with the refused text in quotes. FAIL() reports a call
  // that returns without throwing.
  try {
    strict_int(Json("4x"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '4x'");
  }
}

// Unlike strict_int, this conversion lets infinities and NaN through, even when they are spelled
// as text. A comma is no decimal point, so "1,5" is refused rather than read as 1.
TEST(RulesStrictReal, AcceptedAndRefusedForms) {
  EXPECT_EQ(strict_real(Json(3)), 3.0);
  EXPECT_EQ(strict_real(Json(true)), 1.0);
  EXPECT_EQ(strict_real(Json(" 1e3 ")), 1000.0);
  EXPECT_EQ(strict_real(Json("1_0.5")), 10.5);
  EXPECT_EQ(strict_real(Json("-inf")), -Inf);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(strict_real(Json("NaN"))));
  EXPECT_THROW(strict_real(Json("1,5")), ValueError);
  EXPECT_THROW(strict_real(Json(nullptr)), TypeError);
  EXPECT_THROW(strict_real(Json::array()), TypeError);
  try {
    strict_real(Json("abc"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
  }
}

// A number is tested against zero without being cut to an integer first; otherwise 0.1 would
// become 0 and read as false. Null and lists raise ValueError here, where strict_int and
// strict_real raise TypeError.
TEST(RulesStrictFlag, BoolsAndNumbersOnly) {
  EXPECT_TRUE(strict_flag(Json(true)));
  EXPECT_FALSE(strict_flag(Json(0)));
  EXPECT_TRUE(strict_flag(Json(2)));
  EXPECT_FALSE(strict_flag(Json(0.0)));
  EXPECT_TRUE(strict_flag(Json(0.1)));
  for (const Json& value : {Json("true"), Json(nullptr), Json::array()}) {
    EXPECT_THROW(strict_flag(value), ValueError) << value.dump();
  }
}

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where strict_int would cut 3.5 to 3.
// Text with a fraction is accepted too. Whatever has no 64-bit result, such as 1e30, NaN or null,
// gives the fallback instead of an exception.
TEST(RulesLenient, RoundHalfEvenWithFallback) {
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {Json(2.5), 2},  {Json(3.5), 4},  {Json("-2.5"), -2},  {Json(" 7 "), 7}, {Json(true), 1},     {Json("x"), -1},
      {Json(NaN), -1}, {Json(Inf), -1}, {Json(nullptr), -1}, {Json(1e30), -1}, {Json::array(), -1},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(lenient_int(value, -1), want) << value.dump();
  EXPECT_EQ(lenient_real(Json("0.25"), 9.0), 0.25);
  EXPECT_EQ(lenient_real(Json("bad"), 9.0), 9.0);
  EXPECT_EQ(lenient_real(Json::object(), 9.0), 9.0);
}

// Keys are tried in the order given, and the results are compared as addresses: a lookup returns a
// pointer to the record's own member, not to a copy. Here "a" is present but null, "b" is not null
// but falsy, and "c" is the first truthy one.
TEST(RulesLookups, PresentNonNullTruthyAreDifferent) {
  const Json record = {{"a", nullptr}, {"b", 0}, {"c", "x"}};
  EXPECT_EQ(first_present(record, {"zz", "a", "b"}), &record["a"]);
  EXPECT_EQ(first_non_null(record, {"zz", "a", "b"}), &record["b"]);
  EXPECT_EQ(first_truthy(record, {"zz", "a", "b", "c"}), &record["c"]);
  EXPECT_EQ(first_truthy(record, {"a", "b"}), nullptr);
  // A record that is not an object has no members, so a lookup in it gives null and does not
  // throw.
  EXPECT_EQ(first_present(Json::array({1}), {"a"}), nullptr);
  EXPECT_EQ(find_key(record, "b"), &record["b"]);
  EXPECT_EQ(find_key(Json("a"), "a"), nullptr);
}

// A lookup first tries where its key stood in the last record it was found
// in: records of other key orders, records that lack the key, shorter
// records and a record changed between lookups still get the record's own
// member, or none.
TEST(RulesLookups, AKeyIsFoundWhereverItStandsInEachRecord) {
  Json record = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  const std::vector<Json> others = {
      Json{{"d", 40}, {"c", 30}, {"b", 20}, {"a", 10}},  // another order
      Json{{"b", 21}},                                   // shorter, the key first
      Json{{"a", 11}, {"bb", 0}, {"c", 31}},             // a longer key where it stood
      Json{{"a", 12}, {"c", 32}, {"d", 42}},             // no such key
      Json::object(),
  };
  // These point into `others`, so that list must stay unchanged while they are in use.
  const std::vector<const Json*> expected_b = {&others[0]["b"], &others[1]["b"], nullptr, nullptr, nullptr};
  // In each pass "b" is looked up in the other record both before and after it is found in
  // `record`, so the search starts from different remembered places. The second round repeats this
  // with what the first one left behind.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < others.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(find_key(record, "c"), &record["c"]);
      EXPECT_EQ(find_key(others[i], "b"), expected_b[i]);
      ASSERT_EQ(find_key(record, "b"), &record["b"]);
      EXPECT_EQ(find_key(others[i], "b"), expected_b[i]);
    }
  }
  // The record itself changed after a lookup: the member gone, then back at
  // another place.
  ASSERT_NE(find_key(record, "d"), nullptr);
  record.erase("d");
  EXPECT_EQ(find_key(record, "d"), nullptr);
  // With "a" gone as well, "d" returns with two members before it instead of three.
  record.erase("a");
  record["d"] = 5;
  ASSERT_NE(find_key(record, "d"), nullptr);
  EXPECT_EQ(*find_key(record, "d"), 5);
  // A key named by a text of its own, not a literal, is found alike.
  const std::string key = "c";
  EXPECT_EQ(find_key(others[0], key), &others[0]["c"]);
  EXPECT_EQ(find_key(others[1], std::string_view(key)), nullptr);
}

// value_default replaces only a missing key, so a stored null or 0 is returned as it is. value_or
// also replaces falsy values: "zero" holds 0 and still gives 5.
TEST(RulesLookups, DefaultOnlyWhenAbsentOrWhenEmpty) {
  const Json record = {{"null", nullptr}, {"zero", 0}, {"one", 1}};
  EXPECT_EQ(value_default(record, "null", 5), Json(nullptr));
  EXPECT_EQ(value_default(record, "zero", 5), 0);
  EXPECT_EQ(value_default(record, "missing", 5), 5);
  EXPECT_EQ(value_or(record, "null", 5), 5);
  EXPECT_EQ(value_or(record, "zero", 5), 5);
  EXPECT_EQ(value_or(record, "one", 5), 1);
  EXPECT_EQ(value_or(record, "missing", 5), 5);
}

}  // namespace
}  // namespace qm
