// The request-model hooks, with the ordinary conversions that the request
// models use written here as the hooks see them: callables that convert or
// throw a validation error.
#include <gtest/gtest.h>

#include "http/http_core.hpp"
#include "http/http_request_hooks.hpp"
#include "common/json_text.hpp"

namespace qm::app {
namespace {

// Checks three hooks on JSON input: filling in the second spelling of a key, turning a failed
// conversion into an absent value, and keeping just the entries of a map that convert to floats.
// The converters below share one contract: null gives nullopt, a fitting value gives Json, and
// anything else ends in invalid(), which throws and so needs no return after it. The latter two
// hooks take such a converter as an argument, and text() flattens their optional result into a
// string for comparison.
[[noreturn]] void invalid(const char* type) {
  throw http::RequestValidationError({{Json::array(), "invalid value", type}});
}

// An optional float: numbers and numeric texts.
std::optional<Json> to_float(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  // Integers become doubles here, which is why 2 is later written as 2.0.
  if (raw.is_number()) return Json(raw.get<double>());
  if (raw.is_string()) {
    // std::stod throws its own exceptions for text without a number or out of range. They are
    // swallowed so that control falls through to invalid() and the caller sees a validation error.
    try {
      return Json(std::stod(raw.get<std::string>()));
    } catch (...) {
    }
  }
  invalid("float_parsing");
}
std::optional<Json> to_bool(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  if (raw.is_boolean()) return raw;
  invalid("bool_parsing");
}
std::optional<Json> to_map(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  if (raw.is_object()) return raw;
  invalid("dict_type");
}
// All or nothing: one entry that does not convert makes the whole map throw. Keeping the good
// entries is left to numeric_eg_fields_only.
std::optional<Json> to_float_map(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  if (!raw.is_object()) invalid("dict_type");
  Json out = Json::object();
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    auto v = to_float(it.value());
    // to_float reports null as absent, but inside a map a null entry counts as a failure.
    if (!v) invalid("float_type");
    out[it.key()] = *v;
  }
  return out;
}

std::string text(const std::optional<Json>& v) { return v ? qm::to_json_text(*v, JsonStyle::Http) : "<absent>"; }

// When both spellings carry values, the snake_case one wins: lo_key 36 replaces loKey 40. A null
// counts as not sent, so 40 then flows the other way, and a lone null gains no partner. The
// comparison is on text, so the order of added keys matters too.
TEST(HttpNormalizeKeys, FillsBothSpellingsFromWhicheverWasSent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"id":"z","lo_key":36,"loKey":40})", R"({"id":"z","lo_key":36,"loKey":36})"},
      {R"({"id":"z","lo_key":null,"loKey":40})", R"({"id":"z","lo_key":40,"loKey":40})"},
      {R"({"rr_count":4})", R"({"rr_count":4,"rrCount":4})"},
      {R"({"roundRobin":null})", R"({"roundRobin":null})"},
      {R"({"outputFileName":"a.wav"})", R"({"outputFileName":"a.wav","output_file_name":"a.wav"})"},
      {R"({"lo_key":"abc"})", R"({"lo_key":"abc","loKey":"abc"})"},
      {R"({"sequence_index":0,"hi_vel":127})", R"({"sequence_index":0,"hi_vel":127,"hiVel":127,"sequenceIndex":0})"},
  };
  for (const auto& c : cases) {
    Json zone = qm::parse_json(c.in);
    Json& back = normalize_keys(zone);
    // The hook works in place and returns its own argument, not a copy.
    EXPECT_EQ(&back, &zone);
    EXPECT_EQ(qm::to_json_text(zone, JsonStyle::Http), c.out) << c.in;
  }
  // Anything but an object passes through unchanged; here it is an array.
  Json list = Json::array({1});
  EXPECT_EQ(normalize_keys(list), Json::array({1}));
}

TEST(HttpUnparsedIsAbsent, DropsOnlyConversionFailures) {
  EXPECT_EQ(text(unparsed_is_absent(Json("no number"), to_float)), "<absent>");
  EXPECT_EQ(text(unparsed_is_absent(Json("0.5"), to_float)), "0.5");
  EXPECT_EQ(text(unparsed_is_absent(Json::array({1}), to_map)), "<absent>");
  EXPECT_EQ(text(unparsed_is_absent(Json::object(), to_bool)), "<absent>");
  EXPECT_EQ(text(unparsed_is_absent(Json(true), to_bool)), "true");
  // Null is absent by the converter's own answer, with no exception involved.
  EXPECT_EQ(text(unparsed_is_absent(nullptr, to_float)), "<absent>");
  // Only validation errors mean absent; any other exception must reach the caller.
  FieldConversion broken = [](const Json&) -> std::optional<Json> { throw qm::RuntimeError("disk on fire"); };
  EXPECT_THROW(unparsed_is_absent(Json(1), broken), qm::RuntimeError);
}

// In the first case "slow" is dropped and the other two entries stay. A map that loses all its
// entries becomes absent, whereas one sent empty stays an empty object.
TEST(HttpNumericEgFieldsOnly, KeepsTheEntriesThatConvert) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"attack":0.5,"decay":"slow","release":2})", R"({"attack":0.5,"release":2.0})"},
      {R"({"attack":"slow"})", "<absent>"},
      {R"({"attack":null})", "<absent>"},
      {R"({})", R"({})"},
      {R"("text")", "<absent>"},
      {R"(3)", "<absent>"},
      {R"({"a":1,"b":"2.5"})", R"({"a":1.0,"b":2.5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(numeric_eg_fields_only(qm::parse_json(c.in), to_float_map)), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qm::app
