// The request-model binder: conversions, defaults, null, nesting, hooks and
// the one 422 answer, on small models made for the purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "common/regex.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"

namespace qm::app {
namespace {

const ModelCatalog& test_catalog() {
  static const ModelCatalog catalog({
      {"Inner", "", {{"id", "string", REQUIRED}, {"n", "integer", R"(7)"}}},
      {"Scalars",
       "",
       {
           {"s", "string", R"("x")"},
           {"i", "integer", R"(1)"},
           {"f", "number", R"(1.5)"},
           {"b", "boolean", R"(false)"},
           {"u", "int_or_str", R"(0)"},
           {"o", "object", R"({})"},
           {"a", "any", R"(null)"},
           {"p", "packed list of integer", R"([1, 2])"},
           {"q", "optional packed list of integer", R"(null)"},
       }},
      {"Shapes",
       "",
       {
           {"req", "integer", REQUIRED},
           {"opt", "optional integer", R"(5)"},
           {"plain_default", "boolean", R"(true)"},
           {"list", "list of integer", R"([1, 2])"},
           {"inner", "optional Inner", R"(null)"},
           {"inners", "list of Inner", R"([])"},
           {"nums", "optional map of number", R"(null)"},
       }},
      {"Base", "", {{"a", "integer", REQUIRED}, {"b", "integer", R"(200)"}, {"c", "string", R"("c")"}}},
      {"Derived", "Base", {{"b", "integer", R"(80)"}, {"d", "boolean", R"(true)"}}},
      {"Hooked",
       "",
       {
           {"soft", "optional integer", R"(null)", FieldHook::UnparsedIsAbsent},
           {"eg", "optional map of number", R"(null)", FieldHook::NumericEgFieldsOnly},
       }},
      // A before step that reads one field into another: the value it
      // copies must still be there when the copy is bound.
      {"Prepared",
       "",
       {{"a", "any", R"(null)"}, {"b", "any", R"(null)"}, {"items", "list of Inner", R"([])"}},
       [](Json& raw) {
         if (raw.is_object() && raw.contains("a") && !raw.contains("b")) raw["b"] = raw["a"];
       }},
      {"Outer",
       "",
       {{"one", "Prepared", REQUIRED},
        {"many", "list of Prepared", R"([])"},
        {"by_name", "map of Prepared", R"({})"},
        {"hooked", "optional Hooked", R"(null)"}}},
  });
  return catalog;
}

std::vector<http::ValidationIssue> issues_of(const char* model, const Json& body) {
  try {
    test_catalog().bind(model, body);
  } catch (const http::RequestValidationError& e) {
    return e.issues();
  }
  ADD_FAILURE() << "no validation error for " << body.dump();
  return {};
}

// The lax conversion table, one row per input and target type.
struct ConversionCase {
  const char* field;
  const char* sent;      // JSON text
  const char* expected;  // JSON text of the bound value, or nullptr for refusal
  const char* type;      // issue type on refusal
};

TEST(ModelsBinder, ConversionTable) {
  const ConversionCase cases[] = {
      {"i", "3", "3", nullptr},
      {"i", "3.0", "3", nullptr},
      {"i", "-2.0", "-2", nullptr},
      {"i", "3.5", nullptr, "int_from_float"},
      {"i", "\" 42 \"", "42", nullptr},
      {"i", "\"-1_000\"", "-1000", nullptr},
      {"i", "\"7.00\"", "7", nullptr},
      {"i", "\"7.5\"", nullptr, "int_parsing"},
      {"i", "\"abc\"", nullptr, "int_parsing"},
      {"i", "true", nullptr, "int_type"},
      {"i", "null", nullptr, "int_type"},
      {"i", "[1]", nullptr, "int_type"},
      // Integers beyond what a JSON client holds exactly are refused at the
      // door, before a handler's arithmetic can overflow on them.
      {"i", "9007199254740991", "9007199254740991", nullptr},
      {"i", "-9007199254740991", "-9007199254740991", nullptr},
      {"i", "9007199254740992", nullptr, "less_than_equal"},
      {"i", "-9007199254740992", nullptr, "greater_than_equal"},
      {"i", "9223372036854775807", nullptr, "less_than_equal"},
      {"i", "-9223372036854775808", nullptr, "greater_than_equal"},
      {"i", "\"-9223372036854775808\"", nullptr, "greater_than_equal"},
      {"i", "9.2e18", nullptr, "less_than_equal"},
      // Whole numbers outside 64 bits: refused, never wrapped to a negative.
      {"i", "9223372036854775808", nullptr, "int_parsing"},
      {"i", "18446744073709551615", nullptr, "int_parsing"},
      {"i", "1e20", nullptr, "int_parsing"},
      {"i", "-1e19", nullptr, "int_parsing"},
      {"i", "\"18446744073709551615\"", nullptr, "int_parsing"},
      {"i", "NaN", nullptr, "finite_number"},
      {"i", "Infinity", nullptr, "finite_number"},
      {"i", "-Infinity", nullptr, "finite_number"},
      {"i", "1e400", nullptr, "finite_number"},
      {"f", "2", "2.0", nullptr},
      {"f", "2.25", "2.25", nullptr},
      {"f", "\"1e3\"", "1000.0", nullptr},
      {"f", "\" -0.5 \"", "-0.5", nullptr},
      {"f", "\"fast\"", nullptr, "float_parsing"},
      {"f", "false", nullptr, "float_type"},
      {"f", "null", nullptr, "float_type"},
      // A NaN or an infinity stored from a request breaks every later answer
      // that carries it: refused however it is spelt.
      {"f", "NaN", nullptr, "finite_number"},
      {"f", "Infinity", nullptr, "finite_number"},
      {"f", "-Infinity", nullptr, "finite_number"},
      {"f", "1e400", nullptr, "finite_number"},
      {"f", "\"nan\"", nullptr, "finite_number"},
      {"f", "\" -inf \"", nullptr, "finite_number"},
      {"f", "\"1e400\"", nullptr, "finite_number"},
      {"f", "1e308", "1e308", nullptr},
      {"b", "true", "true", nullptr},
      {"b", "0", "false", nullptr},
      {"b", "1", "true", nullptr},
      {"b", "1.0", "true", nullptr},
      {"b", "2", nullptr, "bool_parsing"},
      {"b", "\"TRUE\"", "true", nullptr},
      {"b", "\"0\"", "false", nullptr},
      {"b", "\"yes\"", nullptr, "bool_parsing"},
      {"b", "null", nullptr, "bool_type"},
      {"s", "\"text\"", "\"text\"", nullptr},
      {"s", "5", nullptr, "string_type"},
      {"s", "null", nullptr, "string_type"},
      {"u", "2", "2", nullptr},
      {"u", "\"2\"", "\"2\"", nullptr},
      {"u", "2.0", "2", nullptr},
      {"o", "{\"k\": [1]}", "{\"k\": [1]}", nullptr},
      {"o", "[]", nullptr, "dict_type"},
      {"a", "[1, \"x\", null]", "[1, \"x\", null]", nullptr},
      // A list of integers that may be held packed converts its items as an
      // ordinary one does; optional, it takes null.
      {"p", "[3, \"4\", 5.0]", "[3, 4, 5]", nullptr},
      {"p", "[]", "[]", nullptr},
      {"p", "null", nullptr, "list_type"},
      {"p", "7", nullptr, "list_type"},
      {"q", "null", "null", nullptr},
      {"q", "[-1, 128]", "[-1, 128]", nullptr},
      {"q", "\"1, 2\"", nullptr, "list_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.sent);
    Json body = Json::object();
    body[c.field] = qm::parse_json(c.sent);
    if (c.expected != nullptr) {
      Json out = test_catalog().bind("Scalars", body);
      Json want = qm::parse_json(c.expected);
      EXPECT_EQ(out[c.field], want);
      EXPECT_EQ(out[c.field].is_number_float(), want.is_number_float());
    } else {
      auto issues = issues_of("Scalars", body);
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].type, c.type);
      EXPECT_EQ(issues[0].loc, Json::array({"body", c.field}));
    }
  }
}

TEST(ModelsBinder, UnionRefusalNamesBothAlternatives) {
  auto issues = issues_of("Scalars", Json{{"u", 2.5}});
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].loc, Json::parse(R"(["body", "u", "int"])"));
  EXPECT_EQ(issues[1].loc, Json::parse(R"(["body", "u", "str"])"));
  struct Case {
    const char* sent;
    const char* int_type;
  } cases[] = {{"18446744073709551615", "int_parsing"}, {"NaN", "finite_number"}, {"1e300", "int_parsing"}};
  for (const auto& c : cases) {
    auto big = issues_of("Scalars", Json{{"u", qm::parse_json(c.sent)}});
    ASSERT_EQ(big.size(), 2u) << c.sent;
    EXPECT_EQ(big[0].type, c.int_type) << c.sent;
    EXPECT_EQ(big[0].loc, Json::parse(R"(["body", "u", "int"])"));
    EXPECT_EQ(big[1].type, "string_type");
  }
}

// The 422 answer says what is wrong with such a number in words of its own.
TEST(ModelsBinder, OutOfRangeAndNonFiniteIntegersHaveClearMessages) {
  auto big = issues_of("Shapes", qm::parse_json(R"({"req": 9223372036854775808, "list": [1, 18446744073709551615]})"));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].loc, Json::parse(R"(["body", "req"])"));
  EXPECT_EQ(big[0].msg, "Input should be a valid integer, unable to parse number as a 64-bit integer");
  EXPECT_EQ(big[1].loc, Json::parse(R"(["body", "list", 1])"));
  EXPECT_EQ(big[1].type, "int_parsing");
  auto nan = issues_of("Shapes", qm::parse_json(R"({"req": NaN})"));
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_EQ(nan[0].msg, "Input should be a finite number");
  EXPECT_EQ(nan[0].type, "finite_number");
  // The refusal of an integer past the door names the bound.
  auto past = issues_of("Shapes", qm::parse_json(R"({"req": -9223372036854775808})"));
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(past[0].loc, Json::parse(R"(["body", "req"])"));
  EXPECT_EQ(past[0].msg, "Input should be greater than or equal to -9007199254740991");
  // A kept integer is a signed 64-bit value however the reader stored it.
  Json out = test_catalog().bind("Shapes", qm::parse_json(R"({"req": 9007199254740991})"));
  EXPECT_EQ(out["req"].get<std::int64_t>(), 9007199254740991LL);
}

TEST(ModelsBinder, DefaultsAbsentNullAndOrder) {
  Json out = test_catalog().bind("Shapes", Json::parse(R"({"zzz": 1, "opt": null, "req": 3})"));
  // Every declared field, in declaration order; the unknown key is gone.
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"req", "opt", "plain_default", "list", "inner", "inners", "nums"}));
  EXPECT_TRUE(out["opt"].is_null());  // explicit null is not replaced by the default
  EXPECT_EQ(out["plain_default"], true);
  EXPECT_EQ(out["list"], Json::array({1, 2}));

  // A non-optional field refuses null even though it has a default.
  auto issues = issues_of("Shapes", Json::parse(R"({"req": 1, "plain_default": null, "list": null})"));
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].loc, Json::parse(R"(["body", "plain_default"])"));
  EXPECT_EQ(issues[1].loc, Json::parse(R"(["body", "list"])"));
}

TEST(ModelsBinder, DefaultsAreFreshPerBind) {
  Json first = test_catalog().bind("Shapes", Json{{"req", 1}});
  first["list"].push_back(99);
  Json second = test_catalog().bind("Shapes", Json{{"req", 1}});
  EXPECT_EQ(second["list"], Json::array({1, 2}));
}

TEST(ModelsBinder, EveryFailureIsListedWithItsLocation) {
  Json body = Json::parse(R"({
    "list": [1, "x", 3.5],
    "inner": {"n": "seven"},
    "inners": [{"id": "a"}, 5],
    "nums": {"a": 1, "b": "slow"}
  })");
  auto issues = issues_of("Shapes", body);
  std::vector<std::string> got;
  for (const auto& i : issues) got.push_back(i.loc.dump() + " " + i.type);
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(["body","req"] missing)",
                     R"(["body","list",1] int_parsing)",
                     R"(["body","list",2] int_from_float)",
                     R"(["body","inner","id"] missing)",
                     R"(["body","inner","n"] int_parsing)",
                     R"(["body","inners",1] model_type)",
                     R"(["body","nums","b"] float_parsing)",
                 }));
  // The answer shape of the whole request.
  http::RequestValidationError err(issues);
  Json detail = err.detail();
  ASSERT_TRUE(detail.is_array());
  EXPECT_EQ(detail[0]["msg"], "Field required");
  EXPECT_EQ(detail[0]["type"], "missing");
}

TEST(ModelsBinder, NestedModelsBindWithTheirDefaults) {
  Json out = test_catalog().bind("Shapes", Json::parse(R"({"req": 1, "inner": {"id": "z", "extra": 1},
                                                             "inners": [{"id": "a", "n": "3"}]})"));
  EXPECT_EQ(out["inner"], Json::parse(R"({"id": "z", "n": 7})"));
  EXPECT_EQ(out["inners"], Json::parse(R"([{"id": "a", "n": 3}])"));
}

TEST(ModelsBinder, DerivedModelKeepsBasePositionsOfRedeclaredFields) {
  Json out = test_catalog().bind("Derived", Json{{"a", 1}});
  EXPECT_EQ(out.dump(), R"({"a":1,"b":80,"c":"c","d":true})");
  EXPECT_EQ(test_catalog().bind("Base", Json{{"a", 1}})["b"], 200);
}

TEST(ModelsBinder, BodyThatIsNoObjectIsRefused) {
  for (const char* text : {"[]", "3", "\"x\"", "null"}) {
    auto issues = issues_of("Inner", qm::parse_json(text));
    ASSERT_EQ(issues.size(), 1u) << text;
    EXPECT_EQ(issues[0].loc, Json::array({"body"}));
    EXPECT_EQ(issues[0].type, "model_type");
  }
}

TEST(ModelsBinder, WrapHooksSoftenTheirFields) {
  struct Case {
    const char* body;
    const char* soft;
    const char* eg;
  };
  const Case cases[] = {
      {R"({"soft": 2})", "2", "null"},
      {R"({"soft": 2.5})", "null", "null"},
      {R"({"soft": "two"})", "null", "null"},
      {R"({"eg": {"attack": 10, "mode": "fast", "level": 0.5}})", "null", R"({"attack": 10.0, "level": 0.5})"},
      {R"({"eg": {"mode": "fast"}})", "null", "null"},
      {R"({"eg": [1, 2]})", "null", "null"},
      {R"({"eg": null})", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json out = test_catalog().bind("Hooked", Json::parse(c.body));
    EXPECT_EQ(out["soft"], Json::parse(c.soft));
    EXPECT_EQ(out["eg"], Json::parse(c.eg));
  }
}

TEST(ModelsBinder, BindingTakingTheValueGivesWhatBindingACopyGives) {
  // The body is bound by moving its pieces into the record; a piece moved
  // before a before step, a hook or a sibling read it would come out null.
  const Json body = Json::parse(R"({
    "one": {"a": {"deep": [1, "two"]}, "items": [{"id": "i1"}, {"id": "i2", "n": 3.0}]},
    "many": [{"a": "text"}, {"a": [1, 2], "b": "kept"}, {}],
    "by_name": {"x": {"a": {"k": "v"}}, "y": {"b": null}},
    "hooked": {"soft": "unparsed", "eg": {"gain": 2, "label": "no number"}},
    "ignored": {"big": [1, 2, 3]}
  })");
  const Json from_copy = test_catalog().bind("Outer", body);
  EXPECT_EQ(test_catalog().bind("Outer", Json(body)), from_copy);
  EXPECT_EQ(from_copy["one"]["b"], Json::parse(R"({"deep": [1, "two"]})"));
  EXPECT_EQ(from_copy["many"][0]["b"], "text");
  EXPECT_EQ(from_copy["many"][1]["b"], "kept");
  EXPECT_EQ(from_copy["by_name"]["x"]["b"], Json::parse(R"({"k": "v"})"));
  EXPECT_EQ(from_copy["one"]["items"][1]["n"], 3);
}

TEST(ModelsBinder, ManyBrokenRecordsStopAtTheIssueLimit) {
  // Every empty record misses its required field: 100,000 of them would
  // gather an issue each, with its location, hundreds of times the body.
  std::string text = R"({"one": {}, "many": [)";
  for (int i = 0; i < 100000; ++i) text += i == 0 ? "{\"items\": [{}]}" : ", {\"items\": [{}]}";
  text += "]}";
  try {
    test_catalog().bind("Outer", parse_json(text));
    FAIL() << "bound";
  } catch (const http::RequestValidationError& e) {
    ASSERT_EQ(e.issues().size(), MAX_ISSUES);
    EXPECT_EQ(e.issues().front().loc, Json::parse(R"(["body", "many", 0, "items", 0, "id"])"));
    EXPECT_EQ(e.issues().back().loc,
              Json::parse("[\"body\", \"many\", " + std::to_string(MAX_ISSUES - 1) + ", \"items\", 0, \"id\"]"));
  }
  // Fewer than the limit are all reported.
  try {
    test_catalog().bind("Outer", parse_json(R"({"one": {"items": [{}, {}]}, "many": [{"items": [{}]}]})"));
    FAIL() << "bound";
  } catch (const http::RequestValidationError& e) {
    EXPECT_EQ(e.issues().size(), 3u);
  }
}

// Only an optional field defaulting to null may be left out of a record
// while null: any other would reach its readers changed. A hooked one is
// left out too when its hook finds nothing usable (it would hold null).
TEST(ModelsBinder, OnlyNullDefaultedOptionalFieldsMayBeLeftOut) {
  const FieldPresence left_out = FieldPresence::UnlessNull;
  const std::vector<FieldDef> refused = {
      {"f", "integer", R"(null)", FieldHook::None, left_out},
      {"f", "optional integer", REQUIRED, FieldHook::None, left_out},
      {"f", "optional integer", R"(0)", FieldHook::None, left_out},
      {"f", "optional integer", R"(1)", FieldHook::UnparsedIsAbsent, left_out},
  };
  for (const FieldDef& f : refused) {
    SCOPED_TRACE(std::string(f.type) + " " + (f.default_json ? f.default_json : "required"));
    EXPECT_THROW(ModelCatalog({{"M", "", {f}}}), qm::ValueError);
  }
  const ModelCatalog catalog({
      {"Item", "", {{"a", "integer", REQUIRED}, {"gone", "optional string", R"(null)", FieldHook::None, left_out}}},
      {"Holder",
       "",
       {{"items", "list of Item", R"([])"},
        {"note", "optional integer", R"(null)", FieldHook::None, left_out},
        {"last", "integer", R"(1)"}}},
  });
  const Json bound =
      catalog.bind("Holder", Json::parse(R"({"items": [{"a": 1}, {"a": 2, "gone": "x"}], "note": null})"));
  EXPECT_EQ(bound, Json::parse(R"({"items": [{"a": 1}, {"a": 2, "gone": "x"}], "last": 1})"));
  EXPECT_EQ(complete_record(catalog.get("Holder"), bound),
            Json::parse(R"({"items": [{"a": 1}, {"a": 2, "gone": "x"}], "note": null, "last": 1})"));
  // A bad value is refused like any other.
  EXPECT_THROW(catalog.bind("Holder", Json::parse(R"({"note": "many"})")), http::RequestValidationError);

  const ModelCatalog hooked(
      {{"Zone",
        "",
        {{"a", "integer", REQUIRED}, {"level", "optional number", R"(null)", FieldHook::UnparsedIsAbsent, left_out}}}});
  const struct {
    const char* sent;
    const char* held;
  } zones[] = {
      {R"({"a": 1})", R"({"a": 1})"},
      {R"({"a": 1, "level": null})", R"({"a": 1})"},
      {R"({"a": 1, "level": "loud"})", R"({"a": 1})"},
      {R"({"a": 1, "level": "2.5"})", R"({"a": 1, "level": 2.5})"},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(z.sent);
    const Json held = hooked.bind("Zone", Json::parse(z.sent));
    EXPECT_EQ(held, Json::parse(z.held));
    EXPECT_EQ(complete_record(hooked.get("Zone"), held).size(), 2u);
  }
}

// A flag defaulting to false may be left out while it would hold false:
// sent false (or as a text or number that means it) or not sent at all. A
// null sent is held, as it was, and a bad value is refused as before; the
// record read from a body has room for exactly what it holds, and put back
// whole it holds false again.
TEST(ModelsBinder, AFlagLeftOutWhileFalseHoldsOnlyTrueOrNull) {
  const FieldPresence left_out = FieldPresence::UnlessFalse;
  const std::vector<FieldDef> refused = {
      {"f", "optional integer", R"(false)", FieldHook::None, left_out},
      {"f", "optional boolean", R"(true)", FieldHook::None, left_out},
      {"f", "optional boolean", R"(null)", FieldHook::None, left_out},
      {"f", "optional boolean", REQUIRED, FieldHook::None, left_out},
      {"f", "optional boolean", R"(false)", FieldHook::UnparsedIsAbsent, left_out},
  };
  for (const FieldDef& f : refused) {
    SCOPED_TRACE(std::string(f.type) + " " + (f.default_json ? f.default_json : "required"));
    EXPECT_THROW(ModelCatalog({{"M", "", {f}}}), qm::ValueError);
  }
  const ModelCatalog catalog({{"Cut",
                               "",
                               {{"a", "integer", REQUIRED},
                                {"cut", "optional boolean", R"(false)", FieldHook::None, left_out},
                                {"b", "optional integer", R"(2)"}}}});
  const struct {
    const char* sent;
    const char* held;  // nullptr: refused
  } cases[] = {
      {R"({"a": 1})", R"({"a": 1, "b": 2})"},
      {R"({"a": 1, "cut": false})", R"({"a": 1, "b": 2})"},
      {R"({"a": 1, "cut": "False"})", R"({"a": 1, "b": 2})"},
      {R"({"a": 1, "cut": 0})", R"({"a": 1, "b": 2})"},
      {R"({"a": 1, "cut": true})", R"({"a": 1, "cut": true, "b": 2})"},
      {R"({"a": 1, "cut": "1"})", R"({"a": 1, "cut": true, "b": 2})"},
      {R"({"a": 1, "cut": null})", R"({"a": 1, "cut": null, "b": 2})"},
      {R"({"a": 1, "cut": "maybe"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    if (c.held == nullptr) {
      EXPECT_THROW(catalog.bind("Cut", Json::parse(c.sent)), http::RequestValidationError);
      continue;
    }
    const Json held = catalog.bind("Cut", Json::parse(c.sent));
    EXPECT_EQ(held, Json::parse(c.held));
    const Json whole = complete_record(catalog.get("Cut"), held);
    const Json cut = held.contains("cut") ? held["cut"] : Json(false);
    const Json expected{{"a", 1}, {"cut", cut}, {"b", 2}};
    EXPECT_EQ(whole.dump(), expected.dump());
  }
  // From a body, each region is read with room for what it will hold.
  http::Request req;
  req.method = "POST";
  req.body = std::make_shared<http::MemoryBody>(
      R"({"regions": [{"sample": "a.wav", "pitch_keycenter": 60, "lokey": 0, "hikey": 127, "lovel": 1, "hivel": 127,
                       "cutAfterLoopApplied": "0"},
                      {"sample": "a.wav", "pitch_keycenter": 60, "lokey": 0, "hikey": 127, "lovel": 1, "hivel": 127,
                       "cutAfterLoopApplied": 1}]})");
  const Json bound = bind_request_body("ExportSF2Payload", req);
  EXPECT_FALSE(bound["regions"][0].contains("cutAfterLoopApplied"));
  EXPECT_EQ(bound["regions"][1]["cutAfterLoopApplied"], true);
  for (const Json& region : bound["regions"]) {
    const auto& members = static_cast<const Json::object_t::Container&>(region.get_ref<const Json::object_t&>());
    EXPECT_EQ(members.capacity(), members.size());
  }
}

TEST(ModelsBinder, TypeTextsRoundTripAndUnknownsFail) {
  for (const char* t : {"string", "optional integer", "list of optional string", "optional map of number",
                        "list of SaveSFZRegion", "optional int_or_str"}) {
    EXPECT_EQ(describe_field_type(parse_field_type(t)), t);
  }
  // A list held packed is described (and answered in the API's description)
  // as the list it stands for; only a list of integers may be held so.
  for (const auto& [t, wire] : std::vector<std::pair<const char*, const char*>>{
           {"packed list of integer", "list of integer"},
           {"optional packed list of integer", "optional list of integer"}}) {
    const FieldType type = parse_field_type(t);
    EXPECT_TRUE(type.packed) << t;
    EXPECT_EQ(describe_field_type(type), wire);
  }
  for (const char* t : {"packed list of number", "packed integer", "packed list of optional integer"})
    EXPECT_THROW(parse_field_type(t), qm::ValueError) << t;
  EXPECT_THROW(parse_field_type("list of strings maybe"), qm::ValueError);
  std::vector<ModelDef> unknown_nested{{"A", "", {{"x", "Missing", REQUIRED}}}};
  EXPECT_THROW(ModelCatalog{unknown_nested}, qm::ValueError);
  std::vector<ModelDef> unknown_base{{"A", "Nope", {}}};
  EXPECT_THROW(ModelCatalog{unknown_base}, qm::ValueError);
}

// A text past its length and a list past its items are refused at their
// field, naming the bound; a list held packed is counted as the list it
// stands for, and its items are judged by their own bounds as a plain
// list's are.
TEST(ModelsBinder, TextsAndListsPastTheirBoundsAreRefusedAtTheirField) {
  const ModelCatalog catalog({{"Bounded",
                               "",
                               {{"name", "optional string up to 3", R"(null)"},
                                {"blob", "optional string unbounded: priced by its body", R"(null)"},
                                {"keys", "optional list of integer in [0, 127]; up to 3 items", R"(null)"},
                                {"held", "optional packed list of integer in [1, 127]; up to 300 items", R"(null)"},
                                {"rows", "optional list of object; unbounded: priced by its body", R"(null)"}}}});
  const auto packed = [](std::size_t count, std::int64_t value) {
    PackedIntegers list(count, value, value);
    for (std::size_t i = 0; i < count; ++i) list.push(value);
    return list.take();
  };
  const struct {
    const char* what;
    Json body;
    Json loc;  // null: bound as sent
    const char* type;
  } cases[] = {
      {"a text at its bound", {{"name", "abc"}}, nullptr, nullptr},
      {"a text a byte past it", {{"name", "abcd"}}, Json::array({"body", "name"}), "string_too_long"},
      {"a text without a bound", {{"blob", std::string(100000, 'x')}}, nullptr, nullptr},
      {"a list at its bound", {{"keys", Json::array({1, 2, 3})}}, nullptr, nullptr},
      {"a list an item past it", {{"keys", Json::array({1, 2, 3, 4})}}, Json::array({"body", "keys"}), "too_long"},
      {"an item past its range",
       {{"keys", Json::array({1, 200})}},
       Json::array({"body", "keys", 1}),
       "less_than_equal"},
      {"a packed list at its bound", {{"held", packed(300, 5)}}, nullptr, nullptr},
      {"a packed list past it", {{"held", packed(301, 5)}}, Json::array({"body", "held"}), "too_long"},
      {"a packed item past its range",
       {{"held", packed(280, 0)}},
       Json::array({"body", "held", 0}),
       "greater_than_equal"},
      {"a list without a bound", {{"rows", Json(Json::array_t(5000, Json::object()))}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)catalog.bind("Bounded", c.body);
      EXPECT_TRUE(c.loc.is_null()) << "bound, where it should be refused";
    } catch (const http::RequestValidationError& e) {
      ASSERT_FALSE(c.loc.is_null()) << e.issues().front().msg;
      ASSERT_FALSE(e.issues().empty());
      EXPECT_EQ(e.issues().front().loc, c.loc);
      EXPECT_EQ(e.issues().front().type, c.type);
    }
  }
  // The refusal names the bound.
  try {
    (void)catalog.bind("Bounded", Json{{"keys", Json::array({1, 2, 3, 4})}});
    ADD_FAILURE() << "a list past its bound was bound";
  } catch (const http::RequestValidationError& e) {
    EXPECT_EQ(e.issues().front().msg, "List should have at most 3 items after validation, not 4");
  }
  // A bound is a whole count written as the grammar has it, and only a list has items.
  for (const char* t : {"list of integer; up to 0 items", "list of integer; up to 2.5 items",
                        "list of integer; up to 3", "list of integer; unbounded:", "list of integer; at most 3 items",
                        "map of string; up to 3 items", "boolean unbounded: no", "string up to 3 items"})
    EXPECT_THROW(parse_field_type(t), qm::ValueError) << t;
  EXPECT_EQ(parse_field_type("optional list of string up to 9; up to 4 items").bounds->max_items, 4u);
  EXPECT_EQ(parse_field_type("optional list of string up to 9; up to 4 items").item->bounds->max_length, 9u);
}

}  // namespace
// Words read the way their route reads them, a text that must match a
// pattern, and a key that is a number or a short text: each refused at its
// field when it is none of them, and reaching the handler as it was sent
// when it is.
TEST(ModelsBinder, WordsPatternsAndKeyTextsAreHeldToTheirDeclaration) {
  const ModelCatalog catalog({{"Worded",
                               "",
                               {{"format", "optional string in {|wav|AIFF} any case", R"(null)"},
                                {"policy", "optional string in {prevent|keep}", R"(null)"},
                                {"step", "optional string matching ^(?:[a-z][a-z0-9-]{0,31})?$", R"(null)"},
                                {"key", "optional int_or_str up to 4 unbounded: a note number or its name", R"(null)"},
                                {"name", "optional string up to 8 free: a name as written", R"(null)"}}}});
  const struct {
    Json body;
    Json loc;  // null: bound as sent
    const char* type;
  } cases[] = {
      {{{"format", " Aiff "}}, nullptr, nullptr},
      {{{"format", "WAV"}}, nullptr, nullptr},
      {{{"format", "   "}}, nullptr, nullptr},
      {{{"format", "mp3"}}, Json::array({"body", "format"}), "enum"},
      {{{"policy", "keep"}}, nullptr, nullptr},
      {{{"policy", "Keep"}}, Json::array({"body", "policy"}), "enum"},
      {{{"policy", "bogus"}}, Json::array({"body", "policy"}), "enum"},
      {{{"step", "arrow-right"}}, nullptr, nullptr},
      {{{"step", ""}}, nullptr, nullptr},
      {{{"step", "--batch"}}, Json::array({"body", "step"}), "string_pattern_mismatch"},
      {{{"step", "a\nb"}}, Json::array({"body", "step"}), "string_pattern_mismatch"},
      {{{"step", "arrow\n"}}, Json::array({"body", "step"}), "string_pattern_mismatch"},
      {{{"key", "c#-1"}}, nullptr, nullptr},
      {{{"key", 1000000}}, nullptr, nullptr},
      {{{"key", "c#-10"}}, Json::array({"body", "key", "str"}), "string_too_long"},
      {{{"name", "eight ch"}}, nullptr, nullptr},
      {{{"name", "nine chars"}}, Json::array({"body", "name"}), "string_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    try {
      const Json bound = catalog.bind("Worded", c.body);
      EXPECT_TRUE(c.loc.is_null()) << "bound, where it should be refused";
      for (auto it = c.body.begin(); it != c.body.end(); ++it) EXPECT_EQ(bound[it.key()], it.value());
    } catch (const http::RequestValidationError& e) {
      ASSERT_FALSE(c.loc.is_null()) << e.issues().front().msg;
      EXPECT_EQ(e.issues().front().loc, c.loc);
      EXPECT_EQ(e.issues().front().type, c.type);
    }
  }
  const FieldType format = parse_field_type("string in {|wav|AIFF} any case");
  EXPECT_EQ(format.bounds->free_text, "");
  EXPECT_EQ(parse_field_type("string up to 8 free: a name as written").bounds->free_text, "a name as written");
  // The pattern a schema shows for words in any case reads them as the door does.
  const qm::Regex shown(format.bounds->pattern);
  for (const char* text : {"", " wav", "Aiff", "aIfF  "}) EXPECT_TRUE(shown.fullmatch(text)) << text;
  for (const char* text : {"mp3", "wavy", "a iff"}) EXPECT_FALSE(shown.fullmatch(text)) << text;
  for (const char* t : {"string free: no bound", "string up to 8 free:", "integer in {a|b}", "string matching ",
                        "string up to 8 any case", "int_or_str up to 4 in [0, 9]"})
    EXPECT_THROW(parse_field_type(t), qm::ValueError) << t;
}

// A range with the one value beside it that a field takes as its default's
// spelling: that value and the range reach the handler as sent, anything
// between or past them is refused at the field naming both.
TEST(ModelsBinder, ARangeWithOneValueBesideItTakesThatValueAndNothingBetween) {
  const ModelCatalog catalog({{"Beside", "", {{"amount", "optional number in [0.05, 8] or 0", R"(1.0)"}}}});
  const struct {
    Json value;
    bool taken;
  } cases[] = {{0, true},     {0.0, true},    {0.05, true},   {8, true},     {1.5, true},
               {0.01, false}, {0.049, false}, {-0.01, false}, {8.01, false}, {-3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    try {
      const Json bound = catalog.bind("Beside", Json{{"amount", c.value}});
      EXPECT_TRUE(c.taken) << "bound, where it should be refused";
      EXPECT_EQ(bound["amount"], c.value);
    } catch (const http::RequestValidationError& e) {
      ASSERT_FALSE(c.taken) << e.issues().front().msg;
      EXPECT_EQ(e.issues().front().loc, Json::array({"body", "amount"}));
      EXPECT_EQ(e.issues().front().msg, "Input should be 0 or between 0.05 and 8");
    }
  }
  EXPECT_EQ(parse_field_type("number in [0.05, 8] or 0").bounds->also, 0.0);
  // Only a number takes it, beside a closed range of two sides and outside it.
  for (const char* t :
       {"integer in [1, 8] or 0", "number in [0, 8] or 1", "number in [1, *] or 0", "number in (0.05, 8] or 0",
        "number in [0.05, 8] or", "number in [0.05, 8] or nan", "string in {a|b} or 0"})
    EXPECT_THROW(parse_field_type(t), qm::ValueError) << t;
}

}  // namespace qm::app
