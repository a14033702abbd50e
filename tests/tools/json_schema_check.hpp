/*
 * Walks a value and its schema together by recursion: mismatch tests the keywords present in one
 * schema object and calls itself for members, array items, referenced schemas and combined
 * schemas. An empty string means a fit, so a nested call's non-empty text is passed straight up
 * and ends the walk, except inside anyOf and oneOf, where it only rules out one option. The
 * checker holds nothing but a reference to the document, which resolve searches for "$ref"
 * targets.
 */
#pragma once
// A JSON value held to a JSON Schema, for the tests that hold answers to the
// API description: the part of the vocabulary the description uses ($ref
// into the document, type, enum, const, properties, required,
// additionalProperties, items, anyOf, oneOf, allOf, minimum, maximum).
// Answers the first mismatch with where it is, or "" when the value fits.
#include <cmath>
#include <string>

#include "common/value.hpp"

namespace qm::test {

class SchemaCheck {
 public:
  // `document` holds the schemas "$ref" points into ("#/components/...").
  explicit SchemaCheck(const Json& document) : document_(document) {}

  // `where` grows with the descent, so a bad id in the third entry of a list is reported at
  // "$.items[2].id". Keywords for other kinds of value are passed over: a string meets "minimum"
  // unhindered unless "type" rejects it.
  std::string mismatch(const Json& value, const Json& schema, const std::string& where = "$") const {
    // A schema that is not an object sets no limits; "additionalProperties": true passes through
    // here.
    if (!schema.is_object()) return "";
    if (auto ref = schema.find("$ref"); ref != schema.end()) {
      const Json* target = resolve(ref->get<std::string>());
      if (target == nullptr) return where + ": unresolved " + ref->get<std::string>();
      // A fitting target does not end the check: keywords beside "$ref" still apply.
      if (std::string m = mismatch(value, *target, where); !m.empty()) return m;
    }
    if (auto type = schema.find("type"); type != schema.end()) {
      bool fits = false;
      if (type->is_array()) {
        // One matching name is enough: ["string", "null"] accepts null.
        for (const Json& t : *type) fits |= is_type(value, t.get<std::string>());
      } else {
        fits = is_type(value, type->get<std::string>());
      }
      if (!fits) return where + ": " + shown(value) + " is not of type " + type->dump();
    }
    if (auto e = schema.find("enum"); e != schema.end()) {
      bool found = false;
      for (const Json& option : *e) found |= option == value;
      if (!found) return where + ": " + shown(value) + " is none of " + e->dump();
    }
    if (auto c = schema.find("const"); c != schema.end() && *c != value)
      return where + ": " + shown(value) + " is not " + c->dump();
    if (value.is_number()) {
      const double v = value.get<double>();
      if (auto lo = schema.find("minimum"); lo != schema.end() && v < lo->get<double>())
        return where + ": " + shown(value) + " below the minimum";
      if (auto hi = schema.find("maximum"); hi != schema.end() && v > hi->get<double>())
        return where + ": " + shown(value) + " above the maximum";
    }
    if (value.is_object()) {
      if (auto required = schema.find("required"); required != schema.end()) {
        for (const Json& name : *required)
          if (!value.contains(name.get<std::string>())) return where + ": no \"" + name.get<std::string>() + "\"";
      }
      // Without "properties" this is empty, so each member falls to "additionalProperties". A
      // listed property that is absent is no mismatch unless "required" names it.
      const Json properties = schema.value("properties", Json::object());
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string at = where + "." + it.key();
        if (properties.contains(it.key())) {
          if (std::string m = mismatch(it.value(), properties[it.key()], at); !m.empty()) return m;
        } else if (auto extra = schema.find("additionalProperties"); extra != schema.end()) {
          if (extra->is_boolean() && !extra->get<bool>()) return at + ": not a property of " + where;
          if (std::string m = mismatch(it.value(), *extra, at); !m.empty()) return m;
        }
      }
    }
    if (value.is_array()) {
      if (auto items = schema.find("items"); items != schema.end()) {
        for (std::size_t i = 0; i < value.size(); ++i)
          if (std::string m = mismatch(value[i], *items, where + "[" + std::to_string(i) + "]"); !m.empty()) return m;
      }
    }
    if (auto all = schema.find("allOf"); all != schema.end()) {
      for (const Json& part : *all)
        if (std::string m = mismatch(value, part, where); !m.empty()) return m;
    }
    for (const char* key : {"anyOf", "oneOf"}) {
      auto options = schema.find(key);
      if (options == schema.end()) continue;
      int fitting = 0;
      std::string first;
      // Every option is tried even after a fit, since oneOf needs the count; the first failure is
      // kept for the message.
      for (const Json& option : *options) {
        const std::string m = mismatch(value, option, where);
        if (m.empty()) {
          ++fitting;
        } else if (first.empty()) {
          first = m;
        }
      }
      if (fitting == 0) return where + ": fits none of " + key + " (" + first + ")";
      if (std::string(key) == "oneOf" && fitting > 1) return where + ": fits more than one of oneOf";
    }
    return "";
  }

 private:
  static std::string shown(const Json& value) {
    // Invalid UTF-8 is replaced because dump would otherwise throw; long values are cut to 120
    // bytes.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 120);
  }

  static bool is_type(const Json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    if (type == "number") return value.is_number();
    if (type == "integer") {
      if (value.is_number_integer()) return true;
      // A float without a fraction counts as an integer: 3.0 fits, 3.5 does not.
      return value.is_number_float() && std::floor(value.get<double>()) == value.get<double>();
    }
    // An unknown type name fits no value.
    return false;
  }

  const Json* resolve(const std::string& ref) const {
    if (ref.rfind("#/", 0) != 0) return nullptr;
    const Json* node = &document_;
    std::size_t at = 2;
    while (at <= ref.size()) {
      // For "#/components/schemas", the keys are characters 2 to 11, then 13 to 19. The last find
      // gives npos, which min turns into the length 20, so `at` becomes 21 and the loop ends.
      const std::size_t end = std::min(ref.find('/', at), ref.size());
      const std::string key = ref.substr(at, end - at);
      if (!node->is_object() || !node->contains(key)) return nullptr;
      node = &(*node)[key];
      at = end + 1;
    }
    return node;
  }

  // Not a copy: the document must outlive the checker.
  const Json& document_;
};

}  // namespace qm::test
