#pragma once
// A walk over the backend's own API description (/openapi.json, parsed), so
// that a test whose rows are "every operation" or "every field" covers a
// route or a field added later with no edit of its own.
//
//   const Json doc = Json::parse(get("/openapi.json").body);
//   for (const openapi::Operation& op : openapi::operations(doc))
//     for (const openapi::Field& f : op.fields)
//       if (f.is_numeric() && f.bounds.maximum) {
//         openapi::Call call = openapi::request_with(doc, op, &f, *f.bounds.maximum + 1, fill);
//         send(call.method, call.target, call.body);   // expect 422 at f.loc
//       }
//
// operations(): every method and path, each with its query and path
// parameters and its JSON request body, and every field of those, nested
// ones, list items (index 0) and free-form members (key MAP_KEY) included,
// with $ref and allOf resolved and a nullable anyOf reduced to its one
// other branch. Each field carries its location as a 422 issue names it
// (["body","items",0,"xfade_ms"], ["query","path"]), its kind and the bounds
// its schema declares. request_with() builds the smallest request the schema
// takes (required fields filled, the rest left out) with one field set to a
// value; `fill` may choose the value of any field it is asked about (a real
// file for a path, say), the schema's default or a value inside its bounds
// is taken otherwise. Pure functions of the document: nothing is sent.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/regex.hpp"

namespace qm::testing::openapi {

using Json = nlohmann::ordered_json;

// The key a free-form object's member is given in its location.
inline constexpr const char* MAP_KEY = "member";

enum class Kind { String, Integer, Number, Boolean, Array, Object, Any };

inline const char* kind_name(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Number: return "number";
    case Kind::Boolean: return "boolean";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Any: return "any";
  }
  return "any";
}

struct Bounds {
  std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<Json> words;  // enum, or the words a pattern reads in any case ("x-words")
  std::string pattern;        // the whole text matches it, or empty
  std::optional<std::int64_t> max_length, max_items, min_length, min_items;
  // The one number a field takes beside its range (a "const" branch beside
  // the range's), such as the 0 that asks for its default.
  std::optional<double> also;
  // The lowest and highest value the bounds let through, or nullopt for a
  // side without one (an exclusive bound of an integer moves one step in).
  std::optional<double> lowest(bool integer) const {
    std::optional<double> v = minimum;
    if (exclusive_minimum) {
      double e = integer ? std::floor(*exclusive_minimum) + 1 : std::nextafter(*exclusive_minimum, INFINITY);
      if (!v || e > *v) v = e;
    }
    if (v && integer) v = std::ceil(*v);
    return v;
  }
  std::optional<double> highest(bool integer) const {
    std::optional<double> v = maximum;
    if (exclusive_maximum) {
      double e = integer ? std::ceil(*exclusive_maximum) - 1 : std::nextafter(*exclusive_maximum, -INFINITY);
      if (!v || e < *v) v = e;
    }
    if (v && integer) v = std::floor(*v);
    return v;
  }
};

struct Field {
  Json loc;          // as a 422 issue names it: ["body", ..] / ["query", name] / ["path", name]
  std::string name;  // its own key ("0" for a list item, MAP_KEY for a free-form member)
  Kind kind = Kind::Any;
  bool nullable = false;    // null is one of its values
  bool required = false;    // its parent must hold it
  bool list_item = false;   // the items of a list
  bool map_member = false;  // the members of a free-form object (additionalProperties)
  bool mixed = false;       // more than one non-null branch (an integer or a text, say)
  Json schema;              // resolved: refs followed, allOf merged, the null branch taken away
  Bounds bounds;
  std::optional<Json> default_value;
  // The reason the model gives for a number left without bounds
  // ("x-unbounded"), or empty.
  std::string unbounded_reason;
  // Why a text has no words nor pattern ("x-free-text"), or empty.
  std::string free_text;
  // A value the field cannot use counts as absent ("x-unusable-is-absent"):
  // the request goes on without it instead of being refused.
  bool unusable_is_absent = false;
  bool is_numeric() const { return kind == Kind::Integer || kind == Kind::Number; }
  bool has_words() const { return bounds.words.has_value(); }
  bool has_pattern() const { return !bounds.pattern.empty(); }
  std::string where() const { return loc.dump(); }
};

struct Operation {
  std::string method;  // upper case
  std::string path;    // as the document has it, "{name}" for a path parameter
  std::string operation_id;
  Json parameters = Json::array();  // resolved parameter objects
  Json body_schema;                 // resolved JSON body schema, or null
  bool raw_body = false;            // a body that is not JSON (an upload)
  std::vector<Field> fields;        // parameters first, then the body's, depth first
  std::string name() const { return method + " " + path; }
  const Field* field(const Json& loc) const {
    for (const auto& f : fields)
      if (f.loc == loc) return &f;
    return nullptr;
  }
};

// A request ready to send.
struct Call {
  std::string method;
  std::string target;        // path with its parameters in place, and the query
  std::optional<Json> body;  // the JSON body, when the operation takes one
};

// Chooses the value of a field the request needs, or nullopt for the default choice.
using Fill = std::function<std::optional<Json>(const Field&)>;

namespace detail {

inline const Json& follow(const Json& doc, const Json& schema, int depth = 0) {
  if (!schema.is_object() || !schema.contains("$ref") || depth > 32) return schema;
  std::string ref = schema["$ref"].get<std::string>();
  if (ref.rfind("#/", 0) != 0) return schema;
  const Json* at = &doc;
  std::size_t start = 2;
  while (start <= ref.size()) {
    std::size_t end = ref.find('/', start);
    if (end == std::string::npos) end = ref.size();
    std::string part = ref.substr(start, end - start);
    if (!at->is_object() || !at->contains(part)) return schema;
    at = &(*at)[part];
    start = end + 1;
  }
  return follow(doc, *at, depth + 1);
}

inline bool is_null_branch(const Json& s) { return s.is_object() && s.value("type", "") == "null"; }

// The schema with its refs followed and allOf merged, and what anyOf/oneOf
// say about null.
struct Resolved {
  Json schema = Json::object();
  bool nullable = false;
  bool mixed = false;
};

inline Resolved resolve(const Json& doc, const Json& raw, int depth = 0) {
  Resolved out;
  const Json& s = follow(doc, raw);
  if (!s.is_object() || depth > 32) return out;
  Json merged = Json::object();
  for (auto it = s.begin(); it != s.end(); ++it)
    if (it.key() != "allOf" && it.key() != "anyOf" && it.key() != "oneOf") merged[it.key()] = it.value();
  if (s.contains("allOf")) {
    for (const auto& part : s["allOf"]) {
      Resolved r = resolve(doc, part, depth + 1);
      out.nullable = out.nullable || r.nullable;
      for (auto it = r.schema.begin(); it != r.schema.end(); ++it) {
        if (it.key() == "properties" && merged.contains("properties")) {
          for (auto p = it.value().begin(); p != it.value().end(); ++p) merged["properties"][p.key()] = p.value();
        } else if (it.key() == "required" && merged.contains("required")) {
          for (const auto& r2 : it.value()) merged["required"].push_back(r2);
        } else if (!merged.contains(it.key())) {
          merged[it.key()] = it.value();
        }
      }
    }
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    if (!s.contains(key)) continue;
    std::vector<Json> others;
    for (const auto& b : s[key]) {
      if (is_null_branch(follow(doc, b))) {
        out.nullable = true;
      } else {
        others.push_back(b);
      }
    }
    if (others.size() == 1) {
      Resolved r = resolve(doc, others[0], depth + 1);
      out.mixed = r.mixed;
      out.nullable = out.nullable || r.nullable;
      for (auto it = r.schema.begin(); it != r.schema.end(); ++it)
        if (!merged.contains(it.key())) merged[it.key()] = it.value();
    } else if (!others.empty()) {
      out.mixed = true;
      Json branches = Json::array();
      for (const auto& b : others) branches.push_back(resolve(doc, b, depth + 1).schema);
      merged["anyOf"] = std::move(branches);
    }
  }
  if (merged.contains("type") && merged["type"].is_array()) {
    Json types = Json::array();
    for (const auto& t : merged["type"]) {
      if (t == "null") {
        out.nullable = true;
      } else {
        types.push_back(t);
      }
    }
    if (types.size() == 1) {
      merged["type"] = types[0];
    } else {
      merged["type"] = types;
      out.mixed = true;
    }
  }
  out.schema = std::move(merged);
  return out;
}

inline Kind kind_of(const Json& s) {
  if (s.contains("type") && s["type"].is_string()) {
    const std::string t = s["type"].get<std::string>();
    if (t == "string") return Kind::String;
    if (t == "integer") return Kind::Integer;
    if (t == "number") return Kind::Number;
    if (t == "boolean") return Kind::Boolean;
    if (t == "array") return Kind::Array;
    if (t == "object") return Kind::Object;
  }
  if (s.contains("properties")) return Kind::Object;
  if (s.contains("items")) return Kind::Array;
  if (s.contains("enum") && !s["enum"].empty() && s["enum"][0].is_string()) return Kind::String;
  // An integer or a text: the numeric branch carries the bounds, so it
  // is a number to a walk that looks for them.
  if (s.contains("anyOf")) {
    for (const auto& b : s["anyOf"]) {
      Kind k = kind_of(b);
      if (k == Kind::Integer || k == Kind::Number) return k;
    }
  }
  return Kind::Any;
}

inline Bounds bounds_of(const Json& s) {
  Bounds b;
  const Json* src = &s;
  if (!s.contains("minimum") && !s.contains("maximum") && s.contains("anyOf")) {
    for (const auto& br : s["anyOf"]) {
      if (br.contains("minimum") || br.contains("maximum")) src = &br;
      if (br.contains("const") && br["const"].is_number()) b.also = br["const"].get<double>();
    }
  }
  auto num = [&](const char* k) -> std::optional<double> {
    if (src->contains(k) && (*src)[k].is_number()) return (*src)[k].get<double>();
    return std::nullopt;
  };
  auto whole = [&](const char* k) -> std::optional<std::int64_t> {
    if (s.contains(k) && s[k].is_number()) return s[k].get<std::int64_t>();
    return std::nullopt;
  };
  b.minimum = num("minimum");
  b.maximum = num("maximum");
  b.exclusive_minimum = num("exclusiveMinimum");
  b.exclusive_maximum = num("exclusiveMaximum");
  if (s.contains("enum")) {
    b.words = s["enum"];
  } else if (s.contains("x-words")) {
    b.words = s["x-words"];
  }
  if (s.contains("pattern") && s["pattern"].is_string()) b.pattern = s["pattern"].get<std::string>();
  b.max_length = whole("maxLength");
  b.min_length = whole("minLength");
  b.max_items = whole("maxItems");
  b.min_items = whole("minItems");
  return b;
}

inline Field describe(const Json& doc, const Json& loc, std::string name, const Json& raw, bool required) {
  Field f;
  f.loc = loc;
  f.name = std::move(name);
  f.required = required;
  Resolved r = resolve(doc, raw);
  f.nullable = r.nullable;
  f.mixed = r.mixed;
  f.schema = std::move(r.schema);
  f.kind = kind_of(f.schema);
  f.bounds = bounds_of(f.schema);
  if (f.schema.contains("default")) f.default_value = f.schema["default"];
  if (const Json& raw_s = follow(doc, raw); raw_s.is_object() && raw_s.contains("default")) {
    f.default_value = raw_s["default"];
  }
  f.unusable_is_absent = f.schema.value("x-unusable-is-absent", false);
  if (f.schema.contains("x-free-text") && f.schema["x-free-text"].is_string()) {
    f.free_text = f.schema["x-free-text"].get<std::string>();
  }
  if (f.schema.contains("x-unbounded") && f.schema["x-unbounded"].is_string()) {
    f.unbounded_reason = f.schema["x-unbounded"].get<std::string>();
  }
  return f;
}

inline void walk(const Json& doc, const Field& f, std::vector<Field>& out, std::set<std::string>& open, int depth) {
  out.push_back(f);
  if (depth > 24) return;
  const Json& s = f.schema;
  const std::string title = s.value("title", "");
  if (!title.empty() && open.count(title)) return;  // a model holding itself
  if (!title.empty()) open.insert(title);
  if (s.contains("properties")) {
    std::set<std::string> required;
    if (s.contains("required"))
      for (const auto& r : s["required"]) required.insert(r.get<std::string>());
    for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it) {
      Json loc = f.loc;
      loc.push_back(it.key());
      walk(doc, describe(doc, loc, it.key(), it.value(), required.count(it.key()) > 0), out, open, depth + 1);
    }
  }
  if (s.contains("items") && s["items"].is_object()) {
    Json loc = f.loc;
    loc.push_back(0);
    Field item = describe(doc, loc, "0", s["items"], true);
    item.list_item = true;
    walk(doc, item, out, open, depth + 1);
  }
  if (s.contains("additionalProperties") && s["additionalProperties"].is_object() &&
      !s["additionalProperties"].empty()) {
    Json loc = f.loc;
    loc.push_back(MAP_KEY);
    Field member = describe(doc, loc, MAP_KEY, s["additionalProperties"], false);
    member.map_member = true;
    walk(doc, member, out, open, depth + 1);
  }
  if (!title.empty()) open.erase(title);
}

// A value inside the field's schema, its default first.
inline Json plain_value(const Field& f) {
  if (f.default_value && !f.default_value->is_null()) return *f.default_value;
  if (f.bounds.words && !f.bounds.words->empty()) return (*f.bounds.words)[0];
  const bool integer = f.kind == Kind::Integer;
  switch (f.kind) {
    case Kind::Integer:
    case Kind::Number: {
      std::optional<double> lo = f.bounds.lowest(integer), hi = f.bounds.highest(integer);
      double v = 0;
      if (lo && *lo > v) v = *lo;
      if (hi && *hi < v) v = *hi;
      if (integer) return Json(static_cast<std::int64_t>(v));
      return Json(v);
    }
    case Kind::String: {
      // A text its pattern takes: the likeliest few are tried.
      if (f.has_pattern()) {
        const qm::Regex pattern(f.bounds.pattern);
        for (const char* text : {"", "a", "24", "low"})
          if (pattern.fullmatch(text)) return Json(text);
      }
      std::int64_t n = f.bounds.min_length.value_or(1);
      if (n < 1) n = 1;
      return Json(std::string(static_cast<std::size_t>(n), 'a'));
    }
    case Kind::Boolean: return Json(false);
    case Kind::Array: return Json::array();
    case Kind::Object: return Json::object();
    case Kind::Any: return Json::object();
  }
  return Json();
}

inline bool is_prefix(const Json& prefix, const Json& loc) {
  if (!prefix.is_array() || !loc.is_array() || prefix.size() > loc.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != loc[i]) return false;
  return true;
}

// The smallest value of `f` (an object's required members, a list's
// least items), with the walk's field at `target` held on the way when
// it lies inside.
inline Json build(const Operation& op, const Field& f, const Fill& fill, const Field* target, const Json& value) {
  if (target && target->loc == f.loc) return value;
  const bool holds_target = target && is_prefix(f.loc, target->loc);
  if (!holds_target) {
    if (fill)
      if (std::optional<Json> v = fill(f)) return *v;
  }
  if (f.kind == Kind::Object && f.schema.contains("properties")) {
    Json obj = Json::object();
    for (const auto& child : op.fields) {
      if (child.loc.size() != f.loc.size() + 1 || !is_prefix(f.loc, child.loc) || child.map_member) continue;
      const bool wanted = child.required || (target && is_prefix(child.loc, target->loc));
      if (!wanted) continue;
      obj[child.name] = build(op, child, fill, target, value);
    }
    return obj;
  }
  if (f.kind == Kind::Array) {
    const Field* item = nullptr;
    Json item_loc = f.loc;
    item_loc.push_back(0);
    item = op.field(item_loc);
    const bool need = holds_target || f.bounds.min_items.value_or(0) > 0;
    Json list = Json::array();
    if (item && need) list.push_back(build(op, *item, fill, target, value));
    return list;
  }
  if (f.kind == Kind::Object && holds_target) {
    Json loc = f.loc;
    loc.push_back(MAP_KEY);
    if (const Field* member = op.field(loc)) return Json{{MAP_KEY, build(op, *member, fill, target, value)}};
  }
  return plain_value(f);
}

inline std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

inline std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

}  // namespace detail

// Every operation of the document, in its order.
inline std::vector<Operation> operations(const Json& doc) {
  std::vector<Operation> ops;
  if (!doc.contains("paths")) return ops;
  static const std::set<std::string> methods{"get", "put", "post", "delete", "patch", "head", "options"};
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) {
    for (auto m = p.value().begin(); m != p.value().end(); ++m) {
      if (!methods.count(m.key())) continue;
      Operation op;
      op.path = p.key();
      for (char c : m.key()) op.method.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      const Json& o = m.value();
      op.operation_id = o.value("operationId", "");
      Json params = Json::array();
      for (const Json* list : {&p.value(), &o}) {
        if (!list->contains("parameters")) continue;
        for (const auto& raw : (*list)["parameters"]) params.push_back(detail::follow(doc, raw));
      }
      for (const auto& prm : params) {
        const std::string in = prm.value("in", "");
        if (in != "query" && in != "path") continue;
        op.parameters.push_back(prm);
        const std::string name = prm.value("name", "");
        Json schema = prm.contains("schema") ? prm["schema"] : Json::object();
        std::vector<Field> found;
        std::set<std::string> open;
        detail::walk(doc,
                     detail::describe(doc, Json::array({in, name}), name, schema, prm.value("required", in == "path")),
                     found, open, 0);
        op.fields.insert(op.fields.end(), found.begin(), found.end());
      }
      if (o.contains("requestBody")) {
        const Json& rb = detail::follow(doc, o["requestBody"]);
        if (rb.contains("content") && rb["content"].contains("application/json")) {
          const Json& c = rb["content"]["application/json"];
          Json schema = c.contains("schema") ? c["schema"] : Json::object();
          op.body_schema = detail::resolve(doc, schema).schema;
          std::vector<Field> found;
          std::set<std::string> open;
          detail::walk(doc, detail::describe(doc, Json::array({"body"}), "body", schema, true), found, open, 0);
          // The body itself is not a field of its own.
          op.fields.insert(op.fields.end(), found.begin() + 1, found.end());
          Field whole = found.front();
          op.body_schema = whole.schema;
        } else if (rb.contains("content")) {
          op.raw_body = true;
        }
      }
      ops.push_back(std::move(op));
    }
  }
  return ops;
}

// The smallest request the operation takes, with `target` (one of its
// fields, or null for none) set to `value`.
inline Call request_with(const Json& doc, const Operation& op, const Field* target = nullptr,
                         const Json& value = Json(), const Fill& fill = nullptr) {
  (void)doc;
  Call call;
  call.method = op.method;
  std::string path = op.path;
  std::string query;
  for (const auto& f : op.fields) {
    if (f.loc.size() != 2) continue;
    const std::string in = f.loc[0].get<std::string>();
    if (in != "query" && in != "path") continue;
    const bool is_target = target && target->loc == f.loc;
    if (!is_target && !f.required) continue;
    Json v = detail::build(op, f, fill, target, value);
    if (in == "path") {
      const std::string slot = "{" + f.name + "}";
      if (auto at = path.find(slot); at != std::string::npos)
        path.replace(at, slot.size(), detail::percent_encode(detail::as_text(v)));
    } else {
      query += (query.empty() ? "?" : "&") + detail::percent_encode(f.name) + "=" +
               detail::percent_encode(detail::as_text(v));
    }
  }
  call.target = path + query;
  if (!op.body_schema.is_null()) {
    Field body;
    body.loc = Json::array({"body"});
    body.kind = detail::kind_of(op.body_schema);
    body.schema = op.body_schema;
    body.required = true;
    call.body = detail::build(op, body, fill, target, value);
  }
  return call;
}

}  // namespace qm::testing::openapi
