// The shared walk over an API description, on a small document holding each
// shape the backend's own one uses: refs, a nullable anyOf, allOf, nested
// models, lists of models, a free-form map, path and query parameters.
#include "tests/http/openapi_walk.hpp"

#include <gtest/gtest.h>

namespace qm::testing::openapi {
namespace {

// Parses one literal API description and checks what the walk reads from it and what requests it
// builds. op() finds an operation by name in a list made once from doc(), and both are
// function-local statics, so the references the tests hold last for the whole run. The first test
// checks the fields, their bounds and the raw body flag; the second hands fields found the same
// way to request_with and compares the body or target that comes back.
const Json& doc() {
  static const Json d = Json::parse(R"({
    "openapi": "3.1.0",
    "paths": {
      "/api/things/{id}": {"get": {"operationId": "get_thing", "parameters": [
          {"name": "id", "in": "path", "required": true, "schema": {"type": "integer", "minimum": 1}},
          {"name": "mode", "in": "query", "required": false, "schema": {"type": "string", "enum": ["a", "b"]}}]}},
      "/api/make": {"post": {"operationId": "make", "requestBody": {"required": true, "content": {
          "application/json": {"schema": {"$ref": "#/components/schemas/Make"}}}}}},
      "/api/upload": {"post": {"requestBody": {"content": {"application/octet-stream": {"schema": {"type": "string"}}}}}}
    },
    "components": {"schemas": {
      "Item": {"title": "Item", "type": "object", "properties": {
          "gain": {"anyOf": [{"type": "number", "minimum": -60, "exclusiveMaximum": 12}, {"type": "null"}], "default": null},
          "note": {"type": "integer", "minimum": 0, "maximum": 127}},
        "required": ["note"]},
      "Base": {"title": "Base", "type": "object", "properties": {"name": {"type": "string", "maxLength": 8}}, "required": ["name"]},
      "Make": {"title": "Make", "allOf": [{"$ref": "#/components/schemas/Base"}, {"type": "object", "properties": {
          "items": {"type": "array", "items": {"$ref": "#/components/schemas/Item"}, "maxItems": 4},
          "tags": {"type": "object", "additionalProperties": {"type": "number", "maximum": 1}},
          "inner": {"anyOf": [{"$ref": "#/components/schemas/Item"}, {"type": "null"}], "default": null},
          "loose": {"type": "number", "x-unbounded": "a ratio of any size"},
          "curve": {"type": "string", "enum": ["Linear", "Equal Power"], "default": "Linear"}}}]}
    }}
  })");
  return d;
}

// Names are the HTTP method and the path, as in "POST /api/make", even where the document gives an
// operationId. An unknown name throws, so the test fails with that name in the message.
const Operation& op(const std::string& name) {
  static const std::vector<Operation> ops = operations(doc());
  for (const auto& o : ops)
    if (o.name() == name) return o;
  throw std::runtime_error("no operation " + name);
}

TEST(OpenapiWalk, FieldsCarryLocationKindAndBounds) {
  const Operation& make = op("POST /api/make");
  struct Row {
    Json loc;
    Kind kind;
    bool nullable;
    std::optional<double> lo, hi;
  };
  // Index 0 stands for a list's element and MAP_KEY for a free-form map's member. An
  // exclusiveMaximum of 12 on a number is expected as the largest double below 12. Being nullable
  // stays with the field itself: inner may be null, yet inner's note is not nullable.
  const std::vector<Row> rows{
      {Json::array({"body", "name"}), Kind::String, false, {}, {}},
      {Json::array({"body", "items"}), Kind::Array, false, {}, {}},
      {Json::array({"body", "items", 0, "gain"}), Kind::Number, true, -60, std::nextafter(12.0, 0.0)},
      {Json::array({"body", "items", 0, "note"}), Kind::Integer, false, 0, 127},
      {Json::array({"body", "tags", MAP_KEY}), Kind::Number, false, {}, 1},
      {Json::array({"body", "inner", "note"}), Kind::Integer, false, 0, 127},
      {Json::array({"body", "loose"}), Kind::Number, false, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.loc.dump());
    const Field* f = make.field(row.loc);
    // Ends the whole test on a missing location, since the lines below dereference the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, row.kind);
    EXPECT_EQ(f->nullable, row.nullable);
    // Compares optionals, so an empty {} in a row demands that no bound was found, not a bound of
    // 0.
    EXPECT_EQ(f->bounds.lowest(f->kind == Kind::Integer), row.lo);
    EXPECT_EQ(f->bounds.highest(f->kind == Kind::Integer), row.hi);
  }
  EXPECT_EQ(make.field(Json::array({"body", "name"}))->bounds.max_length, 8);
  EXPECT_EQ(make.field(Json::array({"body", "items"}))->bounds.max_items, 4);
  EXPECT_EQ(make.field(Json::array({"body", "curve"}))->bounds.words, Json::array({"Linear", "Equal Power"}));
  EXPECT_EQ(make.field(Json::array({"body", "loose"}))->unbounded_reason, "a ratio of any size");
  EXPECT_TRUE(op("POST /api/upload").raw_body);
  EXPECT_TRUE(op("POST /api/upload").fields.empty());
}

TEST(OpenapiWalk, RequestHoldsRequiredFieldsAndTheOneReplaced) {
  const Operation& make = op("POST /api/make");
  // With no field given, only the required name appears; curve and inner stay out although they
  // have defaults.
  EXPECT_EQ(*request_with(doc(), make).body, Json::parse(R"({"name": "a"})"));

  const Field* gain = make.field(Json::array({"body", "items", 0, "gain"}));
  // The value goes in unchecked: 99 breaks gain's limit. Reaching it creates one list element,
  // whose required note is filled with its minimum, 0.
  Call call = request_with(doc(), make, gain, 99);
  EXPECT_EQ(*call.body, Json::parse(R"({"name": "a", "items": [{"gain": 99, "note": 0}]})"));

  const Field* inner = make.field(Json::array({"body", "inner", "note"}));
  // Returning nullopt leaves a field to the usual filling, so only name changes, from "a" to
  // "canary".
  const Fill fill = [](const Field& f) -> std::optional<Json> {
    if (f.name == "name") return Json("canary");
    return std::nullopt;
  };
  call = request_with(doc(), make, inner, -1, fill);
  EXPECT_EQ(*call.body, Json::parse(R"({"name": "canary", "inner": {"note": -1}})"));

  const Field* tag = make.field(Json::array({"body", "tags", MAP_KEY}));
  // MAP_KEY is written to the body as the key "member".
  call = request_with(doc(), make, tag, 2);
  EXPECT_EQ(*call.body, Json::parse(R"({"name": "a", "tags": {"member": 2}})"));

  const Operation& get = op("GET /api/things/{id}");
  call = request_with(doc(), get);
  EXPECT_EQ(call.target, "/api/things/1");
  EXPECT_FALSE(call.body);
  // The space is sent as %20, and the required id is still filled with its minimum, 1.
  call = request_with(doc(), get, get.field(Json::array({"query", "mode"})), "c d");
  EXPECT_EQ(call.target, "/api/things/1?mode=c%20d");
  call = request_with(doc(), get, get.field(Json::array({"path", "id"})), 0);
  EXPECT_EQ(call.target, "/api/things/0");
}

}  // namespace
}  // namespace qm::testing::openapi
