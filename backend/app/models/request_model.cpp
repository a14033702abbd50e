#include "app/models/request_model.hpp"
#include "app/models/request_model_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>

#include "http/http_request_hooks.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/ordered_parallel.hpp"
#include "common/packed_integers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace qm::app {

using http::ValidationIssue;

// The fields by name, looked up for every key of every record a body holds
// (once as it is read, once as it is bound): open addressing on a short
// hash of the key as it stands, with no text made for the lookup.
struct ModelSpec::Index {
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t field = 0;  // index + 1; 0 while free
  };
  std::vector<Slot> slots;  // a power of two, at most half full
  std::size_t mask = 0;

  // The length and the first and last eight characters, mixed: field
  // names differ there, and the names compared settle the rest.
  static std::uint32_t hash_of(std::string_view key) {
    std::uint64_t h = key.size() * 0x9E3779B97F4A7C15ull;
    if (key.size() >= 8) {
      std::uint64_t head = 0, tail = 0;
      std::memcpy(&head, key.data(), 8);
      std::memcpy(&tail, key.data() + key.size() - 8, 8);
      h ^= head * 0xC2B2AE3D27D4EB4Full;
      h ^= (tail ^ (tail >> 29)) * 0x165667B19E3779F9ull;
    } else {
      for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::uint32_t>(h >> 32);
  }

  Index(const std::string& model, const std::vector<FieldSpec>& fields) {
    std::size_t size = 16;
    while (size < 2 * fields.size()) size *= 2;
    slots.assign(size, Slot{});
    mask = size - 1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::uint32_t hash = hash_of(fields[i].name);
      for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots[at];
        if (slot.field == 0) {
          slot = {hash, static_cast<std::uint32_t>(i + 1)};
          break;
        }
        if (slot.hash == hash && fields[slot.field - 1].name == fields[i].name) {
          throw qm::ValueError(model + ": field " + fields[i].name + " declared twice");
        }
      }
    }
  }

  const FieldSpec* find(const std::vector<FieldSpec>& fields, std::string_view key) const {
    const std::uint32_t hash = hash_of(key);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (slot.field == 0) return nullptr;
      if (slot.hash == hash && fields[slot.field - 1].name == key) return &fields[slot.field - 1];
    }
  }
};

const FieldSpec* ModelSpec::field(std::string_view key) const { return index_->find(fields_, key); }

// ---------------------------------------------------------------------------
// Type texts

namespace {

// The bounds part of a type text: "in [lo, hi]", "in {a|b}", "up to N" or
// "unbounded: reason". `whole` is the full text, for the error.
FieldBounds parse_field_bounds(const FieldType& type, std::string_view rest, std::string_view whole) {
  auto refuse = [&](const char* why) {
    return qm::ValueError(std::string(why) + " in field type " + qm::quoted(std::string(whole)));
  };
  const bool numeric = type.kind == FieldType::Kind::Integer || type.kind == FieldType::Kind::Number;
  const bool text = type.kind == FieldType::Kind::String;
  FieldBounds b;
  std::string r = qm::strip(rest);
  const bool int_or_str = type.kind == FieldType::Kind::IntOrStr;
  // A text's reason for having no words comes last.
  if ((text || int_or_str) && r.rfind("unbounded:", 0) != 0) {
    const std::size_t at = r.rfind(" free:");
    if (at != std::string::npos) {
      b.free_text = qm::strip(std::string_view(r).substr(at + 6));
      if (b.free_text.empty()) throw refuse("a free text needs its reason");
      r = qm::strip(std::string_view(r).substr(0, at));
    }
  }
  // A key or a name sent as a number or a text: its text side has a length,
  // its number side may be used as it is.
  if (int_or_str && r.rfind("up to ", 0) == 0) {
    const std::size_t end = r.find(' ', 6);
    auto n = qm::parse_real(std::string_view(r).substr(6, end == std::string::npos ? std::string::npos : end - 6));
    if (!n || *n < 1 || *n != std::floor(*n)) throw refuse("a length bound is a whole number");
    b.max_length = static_cast<std::size_t>(*n);
    if (end == std::string::npos) return b;
    r = qm::strip(std::string_view(r).substr(end));
    if (r.rfind("unbounded:", 0) != 0) throw refuse("unknown bounds");
  }
  if (text && r.rfind("matching ", 0) == 0) {
    b.pattern = qm::strip(std::string_view(r).substr(9));
    if (b.pattern.empty()) throw refuse("a pattern is needed");
    b.compiled = std::make_shared<const qm::Regex>(b.pattern);
    return b;
  }
  if (r.rfind("unbounded:", 0) == 0) {
    if (!numeric && !text && type.kind != FieldType::Kind::IntOrStr)
      throw refuse("only a number or a string is marked unbounded");
    b.unbounded = qm::strip(std::string_view(r).substr(10));
    if (b.unbounded.empty()) throw refuse("an unbounded number needs its reason");
    return b;
  }
  if (r.rfind("up to ", 0) == 0) {
    if (!text) throw refuse("only a string has a length bound");
    auto n = qm::parse_real(std::string_view(r).substr(6));
    if (!n || *n < 1 || *n != std::floor(*n)) throw refuse("a length bound is a whole number");
    b.max_length = static_cast<std::size_t>(*n);
    return b;
  }
  if (type.kind == FieldType::Kind::List) throw refuse("a list is bounded by \"up to N items\" or marked unbounded");
  if (b.any_case && r.rfind("in {", 0) != 0) throw refuse("only words are read in any case");
  if (r.rfind("in ", 0) != 0) throw refuse("unknown bounds");
  r = qm::strip(std::string_view(r).substr(3));
  constexpr std::string_view any_case = " any case";
  if (text && r.size() > any_case.size() && r.compare(r.size() - any_case.size(), any_case.size(), any_case) == 0) {
    b.any_case = true;
    r = qm::strip(std::string_view(r).substr(0, r.size() - any_case.size()));
  }
  if (r.size() >= 2 && r.front() == '{' && r.back() == '}') {
    if (!text) throw refuse("only a string has words");
    std::string_view inner = std::string_view(r).substr(1, r.size() - 2);
    std::size_t start = 0;
    while (start <= inner.size()) {
      std::size_t bar = inner.find('|', start);
      if (bar == std::string_view::npos) bar = inner.size();
      b.words.emplace_back(inner.substr(start, bar - start));
      start = bar + 1;
    }
    if (b.any_case) b.pattern = any_case_pattern(b.words);
    return b;
  }
  if (!numeric) throw refuse("only a number has a range");
  if (const std::size_t or_at = r.rfind(" or "); or_at != std::string::npos) {
    if (type.kind != FieldType::Kind::Number) throw refuse("only a number takes one value beside its range");
    const auto also = qm::parse_real(qm::strip(std::string_view(r).substr(or_at + 4)));
    if (!also || !std::isfinite(*also)) throw refuse("the value beside a range is a finite number");
    b.also = *also;
    r = qm::strip(std::string_view(r).substr(0, or_at));
  }
  if (r.size() < 5 || (r.front() != '[' && r.front() != '(') || (r.back() != ']' && r.back() != ')'))
    throw refuse("a range is written [lo, hi]");
  const std::size_t comma = r.find(',');
  if (comma == std::string::npos) throw refuse("a range is written [lo, hi]");
  b.exclusive_minimum = r.front() == '(';
  b.exclusive_maximum = r.back() == ')';
  auto side = [&](std::string_view v) -> std::optional<double> {
    std::string s = qm::strip(v);
    if (s == "*") return std::nullopt;
    auto d = qm::parse_real(s);
    if (!d || !std::isfinite(*d)) throw refuse("a bound is a finite number or *");
    return d;
  };
  b.minimum = side(std::string_view(r).substr(1, comma - 1));
  b.maximum = side(std::string_view(r).substr(comma + 1, r.size() - comma - 2));
  if (!b.minimum && !b.maximum) throw refuse("a range bounds at least one side");
  if (b.minimum && b.maximum && *b.minimum > *b.maximum) throw refuse("a range whose low side is above its high one");
  if (b.also && (!b.minimum || !b.maximum || b.exclusive_minimum || b.exclusive_maximum ||
                 (*b.also >= *b.minimum && *b.also <= *b.maximum)))
    throw refuse("the value beside a range lies outside a closed range of two sides");
  return b;
}

// A list's bound: "up to N items" or "unbounded: reason".
FieldBounds parse_list_bounds(std::string_view rest, std::string_view whole) {
  auto refuse = [&](const char* why) {
    return qm::ValueError(std::string(why) + " in field type " + qm::quoted(std::string(whole)));
  };
  FieldBounds b;
  std::string r = qm::strip(rest);
  if (r.rfind("unbounded:", 0) == 0) {
    b.unbounded = qm::strip(std::string_view(r).substr(10));
    if (b.unbounded.empty()) throw refuse("an unbounded list needs its reason");
    return b;
  }
  constexpr std::string_view up_to = "up to ", items = " items";
  if (r.rfind(up_to, 0) != 0 || r.size() <= up_to.size() + items.size() ||
      r.compare(r.size() - items.size(), items.size(), items) != 0)
    throw refuse("a list is bounded by \"up to N items\" or marked unbounded");
  auto n = qm::parse_real(std::string_view(r).substr(up_to.size(), r.size() - up_to.size() - items.size()));
  if (!n || *n < 1 || *n != std::floor(*n)) throw refuse("an item bound is a whole number");
  b.max_items = static_cast<std::size_t>(*n);
  return b;
}

}  // namespace

std::string any_case_pattern(const std::vector<std::string>& words) {
  // Letters as a pair of cases and the rest escaped, in the part of the
  // syntax both our regex wrapper and a JSON Schema reader share.
  std::string out = "^\\s*(?:";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += "|";
    for (const char c : words[i]) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalpha(u)) {
        out += "[";
        out.push_back(static_cast<char>(std::toupper(u)));
        out.push_back(static_cast<char>(std::tolower(u)));
        out += "]";
      } else if (c == ' ') {
        out += " ";
      } else if (std::isalnum(u) || c == '_') {
        out.push_back(c);
      } else {
        out += "\\";
        out.push_back(c);
      }
    }
  }
  return out + ")\\s*$";
}

std::string bound_text(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::string out = qm::value_repr(Json(v));
  return out;
}

namespace {

// "Input should be between 0 and 100" for a range of two sides, else the
// one side it has.
std::string range_message(const FieldBounds& b, bool below) {
  if (b.also)
    return "Input should be " + bound_text(*b.also) + " or between " + bound_text(*b.minimum) + " and " +
           bound_text(*b.maximum);
  if (b.minimum && b.maximum) {
    std::string out = "Input should be between " + bound_text(*b.minimum) + " and " + bound_text(*b.maximum);
    if (b.exclusive_minimum && b.exclusive_maximum) return out + " (both excluded)";
    if (b.exclusive_minimum) return out + " (" + bound_text(*b.minimum) + " excluded)";
    if (b.exclusive_maximum) return out + " (" + bound_text(*b.maximum) + " excluded)";
    return out;
  }
  if (below)
    return std::string("Input should be greater than ") + (b.exclusive_minimum ? "" : "or equal to ") +
           bound_text(*b.minimum);
  return std::string("Input should be less than ") + (b.exclusive_maximum ? "" : "or equal to ") +
         bound_text(*b.maximum);
}

}  // namespace

FieldType parse_field_type(std::string_view text) {
  std::string t = qm::strip(text);
  FieldType type;
  constexpr std::string_view optional_word = "optional ";
  if (t.rfind(optional_word, 0) == 0) {
    type = parse_field_type(std::string_view(t).substr(optional_word.size()));
    type.optional = true;
    return type;
  }
  constexpr std::string_view packed_word = "packed ";
  if (t.rfind(packed_word, 0) == 0) {
    type = parse_field_type(std::string_view(t).substr(packed_word.size()));
    if (type.kind != FieldType::Kind::List || type.item->kind != FieldType::Kind::Integer || type.item->optional)
      throw qm::ValueError("only a list of integers is held packed, not " + qm::quoted(std::string(text)));
    type.packed = true;
    return type;
  }
  for (std::string_view prefix : {std::string_view("list of "), std::string_view("map of ")}) {
    if (t.rfind(prefix, 0) == 0) {
      type.kind = prefix[0] == 'l' ? FieldType::Kind::List : FieldType::Kind::Map;
      std::string_view rest = std::string_view(t).substr(prefix.size());
      // A list's own bound follows its item type after a semicolon.
      const std::size_t semi = type.kind == FieldType::Kind::List ? rest.find(';') : std::string_view::npos;
      type.item = std::make_shared<FieldType>(parse_field_type(rest.substr(0, semi)));
      if (semi != std::string_view::npos)
        type.bounds = std::make_shared<const FieldBounds>(parse_list_bounds(rest.substr(semi + 1), text));
      return type;
    }
  }
  // Bounds follow a plain type after a blank (a model's name has none).
  if (const std::size_t blank = t.find(' '); blank != std::string::npos) {
    type = parse_field_type(std::string_view(t).substr(0, blank));
    type.bounds =
        std::make_shared<const FieldBounds>(parse_field_bounds(type, std::string_view(t).substr(blank + 1), text));
    return type;
  }
  static const std::unordered_map<std::string, FieldType::Kind> simple{
      {"string", FieldType::Kind::String},       {"integer", FieldType::Kind::Integer},
      {"number", FieldType::Kind::Number},       {"boolean", FieldType::Kind::Boolean},
      {"object", FieldType::Kind::Object},       {"any", FieldType::Kind::Any},
      {"int_or_str", FieldType::Kind::IntOrStr},
  };
  if (auto it = simple.find(t); it != simple.end()) {
    type.kind = it->second;
    return type;
  }
  bool is_name = !t.empty() && std::isupper(static_cast<unsigned char>(t[0]));
  for (char c : t) is_name = is_name && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!is_name) throw qm::ValueError("unknown field type " + qm::quoted(std::string(text)));
  type.kind = FieldType::Kind::Model;
  type.model = t;
  return type;
}

std::string describe_field_type(const FieldType& type) {
  std::string out = type.optional ? "optional " : "";
  switch (type.kind) {
    case FieldType::Kind::String: return out + "string";
    case FieldType::Kind::Integer: return out + "integer";
    case FieldType::Kind::Number: return out + "number";
    case FieldType::Kind::Boolean: return out + "boolean";
    case FieldType::Kind::Object: return out + "object";
    case FieldType::Kind::Any: return out + "any";
    case FieldType::Kind::IntOrStr: return out + "int_or_str";
    case FieldType::Kind::List: return out + "list of " + describe_field_type(*type.item);
    case FieldType::Kind::Map: return out + "map of " + describe_field_type(*type.item);
    case FieldType::Kind::Model: return out + type.model;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

// A location built only when an issue needs it: binding a large body must
// not copy a location array for every value that passes.
struct Loc {
  const Loc* parent = nullptr;
  const Json* root = nullptr;  // the prefix, at the outermost link
  std::string_view key;
  std::int64_t index = -1;

  Loc(const Json& prefix) : root(&prefix) {}
  Loc(const Loc& up, std::string_view k) : parent(&up), key(k) {}
  Loc(const Loc& up, std::int64_t i) : parent(&up), index(i) {}

  Json materialize() const {
    if (parent == nullptr) return *root;
    Json out = parent->materialize();
    if (index >= 0) {
      out.push_back(index);
    } else {
      out.push_back(std::string(key));
    }
    return out;
  }
};

// The memory the record being bound from a request body may still take;
// null for every other binding (this thread's only).
// Shared by the helper threads that bind a long list's records.
struct RecordBudget {
  std::size_t budget = 0;
  std::atomic<std::size_t> used = 0;
};
thread_local RecordBudget* t_record_budget = nullptr;

// A bound record of the fields `written` marks: its own block and one slot
// per field written.
void charge_record(const std::vector<FieldSpec>& fields, const bool* written) {
  RecordBudget* budget = t_record_budget;
  if (budget == nullptr) return;
  std::size_t bytes = 32;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!written[i]) continue;
    // A name longer than a string holds in itself has a block of its own.
    bytes += sizeof(std::pair<std::string, Json>) + (fields[i].name.size() > 15 ? fields[i].name.size() + 1 : 0);
  }
  if (budget->used.fetch_add(bytes) + bytes > budget->budget) throw too_large_for_memory();
}

// A body of many broken records would gather an issue, with its location
// and message, for every field of every record: hundreds of times the
// body's own size. The binding ends with the first MAX_ISSUES.
// The issues of a batch of a long list's records, gathered on a helper
// thread apart from the list's own (this thread's only): a batch that
// reaches the limit on its own stops with BatchIssueLimit, and its issues
// are then added to the list's, where the limit ends the binding as it would
// have record by record.
thread_local const std::vector<ValidationIssue>* t_batch_issues = nullptr;
struct BatchIssueLimit {};

void add_issue(ValidationIssue issue, std::vector<ValidationIssue>& issues) {
  issues.push_back(std::move(issue));
  if (issues.size() >= MAX_ISSUES) {
    if (&issues == t_batch_issues) throw BatchIssueLimit{};
    throw http::RequestValidationError(std::move(issues));
  }
}

void add_issue(std::vector<ValidationIssue>& issues, const Loc& loc, std::string msg, std::string type) {
  add_issue(ValidationIssue{loc.materialize(), std::move(msg), std::move(type)}, issues);
}

// Appends a field whose key is known to be new, without the ordered map's
// key search.
void append_field(Json& object, const std::string& key, Json value) {
  auto& pairs = object.get_ref<Json::object_t&>();
  static_cast<Json::object_t::Container&>(pairs).emplace_back(key, std::move(value));
}

constexpr double TWO_63 = 9223372036854775808.0;

// Numbers that are no 64-bit signed integer: the JSON reader keeps integers
// from 2^63 to 2^64-1 as unsigned values, which would turn negative further
// on.
constexpr std::string_view OUT_OF_RANGE_MSG =
    "Input should be a valid integer, unable to parse number as a 64-bit integer";
constexpr std::string_view NON_FINITE_MSG = "Input should be a finite number";

bool fits_int64(const Json& v) {
  return !v.is_number_unsigned() ||
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// A float as an integer: nullopt with the issue to report when it is none.
std::optional<Json> float_to_int(double v, const Loc& loc, std::vector<ValidationIssue>& issues) {
  if (!std::isfinite(v)) {
    add_issue(issues, loc, std::string(NON_FINITE_MSG), "finite_number");
  } else if (std::trunc(v) != v) {
    add_issue(issues, loc, "Input should be a valid integer, got a number with a fractional part", "int_from_float");
  } else if (v < -TWO_63 || v >= TWO_63) {
    add_issue(issues, loc, std::string(OUT_OF_RANGE_MSG), "int_parsing");
  } else {
    return Json(static_cast<std::int64_t>(v));
  }
  return std::nullopt;
}

// An integer value as a 64-bit signed integer.
std::optional<Json> json_int(const Json& v, const Loc& loc, std::vector<ValidationIssue>& issues) {
  if (fits_int64(v)) return Json(v.get<std::int64_t>());
  add_issue(issues, loc, std::string(OUT_OF_RANGE_MSG), "int_parsing");
  return std::nullopt;
}

// A decimal integer text, optionally followed by "." and zeros only.
std::optional<std::int64_t> integer_text(const std::string& raw) {
  std::string t = qm::strip(raw);
  auto dot = t.find('.');
  if (dot != std::string::npos) {
    std::string tail = t.substr(dot + 1);
    if (tail.empty() || tail.find_first_not_of('0') != std::string::npos) return std::nullopt;
    t = t.substr(0, dot);
  }
  return qm::parse_int(t);
}

// An integer a request carries is a frame, an index, a count or a
// setting: none comes near 2^53, the largest a JSON client holds exactly,
// and a handler's sums and products of such values cannot leave 64 bits.
std::optional<Json> within_door(std::optional<Json> value, const Loc& loc, std::vector<ValidationIssue>& issues) {
  if (!value) return value;
  const std::int64_t i = value->get<std::int64_t>();
  if (i > REQUEST_INTEGER_LIMIT) {
    add_issue(issues, loc, "Input should be less than or equal to " + std::to_string(REQUEST_INTEGER_LIMIT),
              "less_than_equal");
  } else if (i < -REQUEST_INTEGER_LIMIT) {
    add_issue(issues, loc, "Input should be greater than or equal to " + std::to_string(-REQUEST_INTEGER_LIMIT),
              "greater_than_equal");
  } else {
    return value;
  }
  return std::nullopt;
}

std::optional<Json> int64_value(const Json& v, const Loc& loc, std::vector<ValidationIssue>& issues) {
  if (v.is_number_integer()) return json_int(v, loc, issues);
  if (v.is_number_float()) return float_to_int(v.get<double>(), loc, issues);
  if (v.is_string()) {
    if (auto i = integer_text(v.get<std::string>())) return Json(*i);
    add_issue(issues, loc, "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
    return std::nullopt;
  }
  add_issue(issues, loc, "Input should be a valid integer", "int_type");
  return std::nullopt;
}

std::optional<Json> to_integer(const Json& v, const Loc& loc, std::vector<ValidationIssue>& issues) {
  return within_door(int64_value(v, loc, issues), loc, issues);
}

// A NaN or an infinity in a number field is refused: stored, it would make
// every later answer that carries it fail (the HTTP JSON form has no such
// numbers), so it is never taken in.
std::optional<Json> finite_or_issue(double d, const Loc& loc, std::vector<ValidationIssue>& issues) {
  if (std::isfinite(d)) return Json(d);
  add_issue(issues, loc, std::string(NON_FINITE_MSG), "finite_number");
  return std::nullopt;
}

std::optional<Json> to_number(const Json& v, const Loc& loc, std::vector<ValidationIssue>& issues) {
  if (v.is_number()) return finite_or_issue(v.get<double>(), loc, issues);
  if (v.is_string()) {
    if (auto d = qm::parse_real(v.get<std::string>())) return finite_or_issue(*d, loc, issues);
    add_issue(issues, loc, "Input should be a valid number, unable to parse string as a number", "float_parsing");
    return std::nullopt;
  }
  add_issue(issues, loc, "Input should be a valid number", "float_type");
  return std::nullopt;
}

std::optional<Json> to_boolean(const Json& v, const Loc& loc, std::vector<ValidationIssue>& issues) {
  if (v.is_boolean()) return v;
  if (v.is_number()) {
    double d = v.get<double>();
    if (d == 0.0 || d == 1.0) return Json(d == 1.0);
    add_issue(issues, loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string t = qm::to_lower(v.get<std::string>());
    if (t == "true" || t == "1") return Json(true);
    if (t == "false" || t == "0") return Json(false);
    add_issue(issues, loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
    return std::nullopt;
  }
  add_issue(issues, loc, "Input should be a valid boolean", "bool_type");
  return std::nullopt;
}

Json bind_fields(const ModelCatalog& catalog, const ModelSpec& spec, Json& raw_in, const Loc& loc,
                 std::vector<ValidationIssue>& issues);
std::optional<Json> convert_impl(const ModelCatalog& catalog, const FieldType& type, Json& v, const Loc& loc,
                                 std::vector<ValidationIssue>& issues);

// Lists of records at least this long are bound a batch of records at a time
// on the helper threads: a whole bank's tens of thousands of regions took as
// long to bind as to parse.
constexpr std::size_t kParallelRecords = 1024;

// Binds the records `items` holds into their first `bound` places, in
// order, as the plain loop in convert_impl does: the issues in the items'
// order, the first exception in that order thrown once the records before
// it are in.
void convert_records_side_by_side(const ModelCatalog& catalog, const FieldType& item_type, Json::array_t& items,
                                  const Loc& loc, std::vector<ValidationIssue>& issues, std::size_t& bound) {
  constexpr std::size_t kBatch = 64;
  struct Batch {
    std::vector<std::optional<Json>> records;
    std::vector<ValidationIssue> issues;
    bool issue_limit = false;  // the batch's own issues reached the limit
    std::exception_ptr error;  // of the record after the last one bound
  };
  RecordBudget* const budget = t_record_budget;
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel((items.size() + kBatch - 1) / kBatch, threads, 2 * static_cast<std::size_t>(threads),
                       [&](std::size_t b) {
                         Batch out;
                         // The request's budget on whichever thread binds the batch.
                         RecordBudget* const own = t_record_budget;
                         const std::vector<ValidationIssue>* const own_issues = t_batch_issues;
                         t_record_budget = budget;
                         t_batch_issues = &out.issues;
                         try {
                           for (std::size_t i = b * kBatch; i < std::min(items.size(), (b + 1) * kBatch); ++i) {
                             out.records.push_back(convert_impl(catalog, item_type, items[i],
                                                                Loc(loc, static_cast<std::int64_t>(i)), out.issues));
                             items[i] = nullptr;
                           }
                         } catch (const BatchIssueLimit&) {
                           out.issue_limit = true;
                         } catch (...) {
                           out.error = std::current_exception();
                         }
                         t_record_budget = own;
                         t_batch_issues = own_issues;
                         return out;
                       },
                       [&](std::size_t, Batch out) {
                         for (ValidationIssue& issue : out.issues) add_issue(std::move(issue), issues);
                         // Every place up to this batch's is done with: the records move
                         // down into the places before theirs.
                         for (std::optional<Json>& record : out.records)
                           if (record) items[bound++] = std::move(*record);
                         if (out.error) std::rethrow_exception(out.error);
                       });
}

// Frees a list's items one at a time, then its slots. The library frees a
// container by first moving all it holds onto a stack of its own, which for
// a long list of records refused part way would come on top of them all.
void release_items(Json::array_t& items) {
  for (Json& item : items) item = nullptr;
  Json::array_t().swap(items);
}

// The declared bounds of a converted value: an issue naming the range for
// one outside it (and nullopt), the value otherwise.
std::optional<Json> within_bounds(std::optional<Json> value, const FieldType& type, const Loc& loc,
                                  std::vector<ValidationIssue>& issues) {
  if (!value || !type.bounds || value->is_null()) return value;
  const FieldBounds& b = *type.bounds;
  if (value->is_number()) {
    const double d = value->get<double>();
    if (b.also && d == *b.also) return value;
    if (b.minimum && (b.exclusive_minimum ? !(d > *b.minimum) : !(d >= *b.minimum))) {
      add_issue(issues, loc, range_message(b, true), b.exclusive_minimum ? "greater_than" : "greater_than_equal");
      return std::nullopt;
    }
    if (b.maximum && (b.exclusive_maximum ? !(d < *b.maximum) : !(d <= *b.maximum))) {
      add_issue(issues, loc, range_message(b, false), b.exclusive_maximum ? "less_than" : "less_than_equal");
      return std::nullopt;
    }
  } else if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    bool word_known = std::find(b.words.begin(), b.words.end(), s) != b.words.end();
    if (!word_known && b.any_case) {
      const std::string plain = qm::to_lower(qm::strip(s));
      word_known = std::any_of(b.words.begin(), b.words.end(),
                               [&](const std::string& word) { return qm::to_lower(word) == plain; });
    }
    if (!b.words.empty() && !word_known) {
      std::string list;
      for (std::size_t i = 0; i < b.words.size(); ++i) {
        if (i) list += i + 1 == b.words.size() ? " or " : ", ";
        list += "'" + b.words[i] + "'";
      }
      add_issue(issues, loc, "Input should be " + list, "enum");
      return std::nullopt;
    }
    if (b.max_length && s.size() > *b.max_length) {
      add_issue(issues, loc, "String should have at most " + std::to_string(*b.max_length) + " bytes",
                "string_too_long");
      return std::nullopt;
    }
    if (b.compiled && b.words.empty() && !b.compiled->fullmatch(s)) {
      add_issue(issues, loc, "String should match pattern '" + b.pattern + "'", "string_pattern_mismatch");
      return std::nullopt;
    }
  }
  return value;
}

// Converts `v`, taking what it keeps out of it: a large body is then held
// once, moved piece by piece into the bound record, instead of twice.
std::optional<Json> convert_impl(const ModelCatalog& catalog, const FieldType& type, Json& v, const Loc& loc,
                                 std::vector<ValidationIssue>& issues) {
  if (v.is_null() && type.optional) return Json(nullptr);
  switch (type.kind) {
    case FieldType::Kind::Any: return std::move(v);
    case FieldType::Kind::String:
      if (v.is_string()) return within_bounds(std::move(v), type, loc, issues);
      add_issue(issues, loc, "Input should be a valid string", "string_type");
      return std::nullopt;
    case FieldType::Kind::Integer: return within_bounds(to_integer(v, loc, issues), type, loc, issues);
    case FieldType::Kind::Number: return within_bounds(to_number(v, loc, issues), type, loc, issues);
    case FieldType::Kind::Boolean: return to_boolean(v, loc, issues);
    case FieldType::Kind::IntOrStr: {
      if (v.is_string()) {
        const std::size_t length = v.get_ref<const std::string&>().size();
        if (!type.bounds || !type.bounds->max_length || length <= *type.bounds->max_length) return std::move(v);
        add_issue(issues, Loc(loc, "str"),
                  "String should have at most " + std::to_string(*type.bounds->max_length) + " bytes",
                  "string_too_long");
        return std::nullopt;
      }
      if (v.is_number_integer()) {
        if (auto i = within_door(json_int(v, Loc(loc, "int"), issues), Loc(loc, "int"), issues)) return i;
      } else if (v.is_number_float()) {
        if (auto i = within_door(float_to_int(v.get<double>(), Loc(loc, "int"), issues), Loc(loc, "int"), issues))
          return i;
      } else {
        add_issue(issues, Loc(loc, "int"), "Input should be a valid integer", "int_type");
      }
      add_issue(issues, Loc(loc, "str"), "Input should be a valid string", "string_type");
      return std::nullopt;
    }
    case FieldType::Kind::Object:
      if (v.is_object()) return std::move(v);
      add_issue(issues, loc, "Input should be a valid dictionary", "dict_type");
      return std::nullopt;
    case FieldType::Kind::List: {
      // Only the reader packs a list, and only a list of integers it has
      // found within the door's limits.
      const std::optional<std::size_t> max_items = type.bounds ? type.bounds->max_items : std::nullopt;
      const auto too_long = [&](std::size_t count) {
        if (!max_items || count <= *max_items) return false;
        add_issue(issues, loc,
                  "List should have at most " + std::to_string(*max_items) + " items after validation, not " +
                      std::to_string(count),
                  "too_long");
        return true;
      };
      if (type.packed && qm::is_packed_integers(v)) {
        const std::size_t count = qm::integer_list_size(v);
        if (too_long(count)) return std::nullopt;
        // The reader packed it within the door's limits only: the items'
        // own bounds are judged here, as a plain list's are.
        if (type.item->bounds) {
          for (std::size_t i = 0; i < count; ++i) {
            if (!within_bounds(Json(qm::integer_list_at(v, i)), *type.item, Loc(loc, static_cast<std::int64_t>(i)),
                               issues))
              return std::nullopt;
          }
        }
        return std::move(v);
      }
      if (!v.is_array()) {
        add_issue(issues, loc, "Input should be a valid list", "list_type");
        return std::nullopt;
      }
      // Past its bound, a list's items are not worth converting.
      if (too_long(v.size())) return std::nullopt;
      // Each item's record takes its own slot in the sent list, which then
      // becomes the bound list: a second list of the same length would be
      // held next to the whole record, and the sent one, left to the
      // document's end, would be moved by the library onto a stack of its
      // own to be freed.
      auto& items = v.get_ref<Json::array_t&>();
      std::size_t bound = 0;
      std::size_t before = issues.size();
      try {
        if (type.item->kind == FieldType::Kind::Model && items.size() >= kParallelRecords) {
          convert_records_side_by_side(catalog, *type.item, items, loc, issues, bound);
        } else {
          for (std::size_t i = 0; i < items.size(); ++i) {
            auto item = convert_impl(catalog, *type.item, items[i], Loc(loc, static_cast<std::int64_t>(i)), issues);
            // What was taken leaves its emptied containers behind; they go
            // now, not with the whole list.
            items[i] = nullptr;
            if (item) items[bound++] = std::move(*item);
          }
        }
      } catch (...) {
        release_items(items);
        throw;
      }
      if (issues.size() != before) {
        release_items(items);
        return std::nullopt;
      }
      items.resize(bound);
      return std::move(v);
    }
    case FieldType::Kind::Map: {
      if (!v.is_object()) {
        add_issue(issues, loc, "Input should be a valid dictionary", "dict_type");
        return std::nullopt;
      }
      Json out = Json::object();
      std::size_t before = issues.size();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto item = convert_impl(catalog, *type.item, it.value(), Loc(loc, it.key()), issues);
        if (item) append_field(out, it.key(), std::move(*item));
      }
      if (issues.size() != before) return std::nullopt;
      return out;
    }
    case FieldType::Kind::Model: {
      const ModelSpec& nested = catalog.get(type.model);
      // The value is this conversion's own, so a before step works on it.
      if (nested.before()) nested.before()(v);
      Json& raw = v;
      if (!raw.is_object()) {
        add_issue(issues, loc, "Input should be a valid dictionary or instance of " + nested.name(), "model_type");
        return std::nullopt;
      }
      std::size_t before = issues.size();
      Json out = bind_fields(catalog, nested, raw, loc, issues);
      if (issues.size() != before) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

// What a field with a hook holds for the value sent. The hooks never
// refuse: they answer "nothing usable" as absent, and the field then holds
// null.
Json hooked_value(const ModelCatalog& catalog, const FieldSpec& field, const Json& v, const Loc& loc) {
  FieldConversion ordinary = [&](const Json& raw) -> std::optional<Json> {
    std::vector<ValidationIssue> own;
    Json value = raw;
    auto out = convert_impl(catalog, field.type, value, loc, own);
    if (!own.empty()) throw http::RequestValidationError(std::move(own));
    return out;
  };
  std::optional<Json> kept = field.hook == FieldHook::UnparsedIsAbsent ? unparsed_is_absent(v, ordinary)
                                                                       : numeric_eg_fields_only(v, ordinary);
  return kept ? std::move(*kept) : Json(nullptr);
}

std::optional<Json> convert_with_hook(const ModelCatalog& catalog, const FieldSpec& field, Json& v, const Loc& loc,
                                      std::vector<ValidationIssue>& issues) {
  if (field.hook == FieldHook::None) return convert_impl(catalog, field.type, v, loc, issues);
  return hooked_value(catalog, field, v, loc);
}

}  // namespace

// Whether a field with a hook that is left out while null holds `v` once
// bound: what its hook finds unusable is null, so takes no room in the
// record. An object sent for a field of objects is kept as sent, without
// the copy a conversion would make of it.
bool hook_keeps(const ModelCatalog& catalog, const FieldSpec& field, const Json& v) {
  if (v.is_null()) return false;
  if (field.hook == FieldHook::UnparsedIsAbsent && field.type.kind == FieldType::Kind::Object) return v.is_object();
  static const Json nowhere = Json::array();
  return !hooked_value(catalog, field, v, Loc(nowhere)).is_null();
}

// Whether a flag left out while false holds `v` once bound (a value it
// refuses is the binder's to report).
bool holds_true_or_null(const ModelCatalog& catalog, const FieldSpec& field, const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  std::vector<ValidationIssue> issues;
  static const Json nowhere = Json::array();
  Json value = v;
  const std::optional<Json> held = convert_impl(catalog, field.type, value, Loc(nowhere), issues);
  return held && *held != false;
}

namespace {

// The lists bind_fields gathers a record's fields in, one per nesting level
// of records being bound on this thread (a deque: a level stays where it is
// while deeper ones are added).
// Each field is held with its model's name for it: the key is made only once
// the members sent are gone (see bind_fields).
using BoundField = std::pair<const std::string*, Json>;
struct BoundFields {
  std::deque<std::vector<BoundField>> levels;
  std::size_t depth = 0;
};
thread_local BoundFields t_bound_fields;

Json bind_fields(const ModelCatalog& catalog, const ModelSpec& spec, Json& raw, const Loc& loc,
                 std::vector<ValidationIssue>& issues) {
  const auto& fields = spec.fields();
  // The value sent for each field, and whether the record holds the field:
  // on the stack for a model of the usual size, as a body binds tens of
  // thousands of records.
  constexpr std::size_t kOnStack = 192;
  Json* sent_here[kOnStack];
  bool written_here[kOnStack];
  std::unique_ptr<Json*[]> sent_heap;
  std::unique_ptr<bool[]> written_heap;
  Json** sent = sent_here;
  bool* written = written_here;
  if (fields.size() > kOnStack) {
    sent_heap = std::make_unique<Json*[]>(fields.size());
    written_heap = std::make_unique<bool[]>(fields.size());
    sent = sent_heap.get();
    written = written_heap.get();
  }
  std::fill(sent, sent + fields.size(), nullptr);
  std::fill(written, written + fields.size(), true);
  for (auto& [key, value] : static_cast<Json::object_t::Container&>(raw.get_ref<Json::object_t&>())) {
    if (const FieldSpec* f = spec.field(key)) sent[static_cast<std::size_t>(f - fields.data())] = &value;
  }
  // A field left out while null is known to be null before it converts: an
  // optional field turns null into null (and only a hook turns anything
  // else into null: that is left out below). One left out while false is
  // known to be false when it is not sent (a false sent is left out below).
  std::size_t count = fields.size();
  if (spec.leaves_out_fields()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldPresence presence = fields[i].presence;
      if ((presence == FieldPresence::UnlessNull && (sent[i] == nullptr || sent[i]->is_null())) ||
          (presence == FieldPresence::UnlessFalse && sent[i] == nullptr)) {
        written[i] = false;
        --count;
      }
    }
  }
  charge_record(fields, written);
  // The fields gather in this thread's list of this nesting level, kept from
  // record to record, and then take the place of the members sent, in the
  // sent object's own room when it was read with room for them (a body's
  // filter gives it): a whole bank's records are then neither allocated nor
  // freed again, by threads that each lock the others' memory to do so.
  if (t_bound_fields.depth == t_bound_fields.levels.size()) t_bound_fields.levels.emplace_back();
  auto& bound = t_bound_fields.levels[t_bound_fields.depth];
  struct Level {
    std::vector<BoundField>& bound;
    explicit Level(std::vector<BoundField>& b) : bound(b) { ++t_bound_fields.depth; }
    ~Level() {
      bound.clear();
      --t_bound_fields.depth;
    }
  } level(bound);
  bound.clear();
  bound.reserve(count);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& f = fields[i];
    if (!written[i]) continue;
    if (sent[i] == nullptr) {
      if (f.required()) {
        add_issue(issues, Loc(loc, f.name), "Field required", "missing");
        continue;
      }
      bound.emplace_back(&f.name, *f.default_value);
      continue;
    }
    auto value = convert_with_hook(catalog, f, *sent[i], Loc(loc, f.name), issues);
    if (value && f.presence == FieldPresence::UnlessNull && value->is_null()) continue;
    if (value && f.presence == FieldPresence::UnlessFalse && *value == false) continue;
    if (value) bound.emplace_back(&f.name, std::move(*value));
  }
  auto& members = static_cast<Json::object_t::Container&>(raw.get_ref<Json::object_t&>());
  Json out;
  // A few slots to spare at most: a record holds no more room than it uses,
  // and than its model keeps for what the routes add.
  const std::size_t spare = spec.room_to_spare();
  // The members sent go first, their long keys with them, and the record's
  // keys are made after: a freed key's block then waits in this thread's
  // cache for the next key of its size, where made first each key took a
  // new block while the one it replaced stayed free in the arena of the
  // thread that read it.
  if (members.capacity() >= bound.size() + spare && members.capacity() - bound.size() <= 4 + spare) {
    members.clear();
    for (auto& [key, value] : bound) members.emplace_back(*key, std::move(value));
    out = std::move(raw);
  } else {
    members.clear();
    out = Json::object();
    auto& fresh = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    fresh.reserve(bound.size() + spare);
    for (auto& [key, value] : bound) fresh.emplace_back(*key, std::move(value));
  }
  return out;
}

}  // namespace

std::optional<Json> convert_value(const ModelCatalog& catalog, const FieldType& type, const Json& v, const Json& loc,
                                  std::vector<ValidationIssue>& issues) {
  Json value = v;
  return convert_impl(catalog, type, value, Loc(loc), issues);
}

// ---------------------------------------------------------------------------
// Catalogue

ModelCatalog::ModelCatalog(const std::vector<ModelDef>& defs) {
  std::unordered_map<std::string, std::shared_ptr<ModelSpec>> by_name;
  for (const ModelDef& def : defs) {
    auto spec = std::make_shared<ModelSpec>();
    spec->name_ = def.name;
    spec->base_ = def.base;
    spec->before_ = def.before;
    spec->room_to_spare_ = def.room_to_spare;
    if (by_name.count(spec->name_)) throw qm::ValueError("model declared twice: " + spec->name_);
    if (!spec->base_.empty()) {
      auto base = by_name.find(spec->base_);
      if (base == by_name.end())
        throw qm::ValueError(spec->name_ + ": base " + spec->base_ + " is not declared before it");
      spec->fields_ = base->second->fields_;
      if (!spec->before_) spec->before_ = base->second->before_;
    }
    for (const FieldDef& fd : def.fields) {
      FieldSpec f;
      f.name = fd.name;
      f.type = parse_field_type(fd.type);
      if (fd.default_json != REQUIRED) f.default_value = qm::parse_json(fd.default_json);
      f.hook = fd.hook;
      f.presence = fd.presence;
      f.records = fd.records;
      if (f.records != RecordsKept::AsSent &&
          (f.type.kind != FieldType::Kind::List || f.type.item->kind != FieldType::Kind::Object ||
           f.hook != FieldHook::None)) {
        throw qm::ValueError(spec->name_ + ": field " + f.name +
                             " keeps a kit's records only as a list of objects without a hook");
      }
      if (f.presence == FieldPresence::UnlessNull &&
          (!f.type.optional || !f.default_value || !f.default_value->is_null())) {
        throw qm::ValueError(spec->name_ + ": field " + f.name +
                             " may be left out while null only as an optional field with a null default");
      }
      if (f.presence == FieldPresence::UnlessFalse && (f.type.kind != FieldType::Kind::Boolean || !f.default_value ||
                                                       *f.default_value != false || f.hook != FieldHook::None)) {
        throw qm::ValueError(spec->name_ + ": field " + f.name +
                             " may be left out while false only as a boolean without a hook defaulting to false");
      }
      bool replaced = false;
      for (FieldSpec& existing : spec->fields_) {
        if (existing.name == f.name) {
          existing = f;
          replaced = true;
          break;
        }
      }
      if (!replaced) spec->fields_.push_back(std::move(f));
    }
    spec->index_ = std::make_shared<const ModelSpec::Index>(spec->name_, spec->fields_);
    spec->leaves_out_fields_ = std::any_of(spec->fields_.begin(), spec->fields_.end(),
                                           [](const FieldSpec& f) { return f.presence != FieldPresence::Always; });
    by_name.emplace(spec->name_, spec);
    by_name_.emplace(spec->name_, spec.get());
    models_.push_back(spec);
  }
  // Every nested model must be known, so a bind never meets a missing one.
  std::function<void(const FieldType&, const std::string&)> check = [&](const FieldType& t, const std::string& owner) {
    if (t.kind == FieldType::Kind::Model && !by_name.count(t.model)) {
      throw qm::ValueError(owner + ": unknown nested model " + t.model);
    }
    if (t.item) check(*t.item, owner);
  };
  for (const auto& m : models_) {
    for (const auto& f : m->fields_) check(f.type, m->name_);
  }
}

const ModelCatalog& ModelCatalog::instance() {
  static const ModelCatalog catalog = [] {
    std::vector<ModelDef> all;
    for (auto family :
         {plugin_control_models, sampling_models, saved_region_models, export_models, loop_and_processing_models,
          browse_and_load_models, fx_and_analysis_models, route_part_models}) {
      auto defs = family();
      all.insert(all.end(), std::make_move_iterator(defs.begin()), std::make_move_iterator(defs.end()));
    }
    return ModelCatalog(all);
  }();
  return catalog;
}

const ModelSpec* ModelCatalog::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

const ModelSpec& ModelCatalog::get(std::string_view name) const {
  const ModelSpec* m = find(name);
  if (m == nullptr) throw qm::KeyError("unknown request model " + qm::quoted(std::string(name)));
  return *m;
}

std::vector<std::string> ModelCatalog::names() const {
  std::vector<std::string> out;
  for (const auto& m : models_) out.push_back(m->name());
  return out;
}

Json ModelCatalog::bind(std::string_view model, const Json& raw, const Json& loc) const {
  return bind(model, Json(raw), loc);
}

Json ModelCatalog::bind(std::string_view model, Json&& raw, const Json& loc) const {
  FieldType t;
  t.kind = FieldType::Kind::Model;
  t.model = std::string(model);
  std::vector<ValidationIssue> issues;
  auto out = convert_impl(*this, t, raw, Loc(loc), issues);
  if (!issues.empty() || !out) throw http::RequestValidationError(std::move(issues));
  return std::move(*out);
}

Json complete_record(const ModelSpec& model, const Json& record) {
  if (!record.is_object() || !model.leaves_out_fields()) return record;
  const auto& fields = model.fields();
  Json out = Json::object();
  static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>()).reserve(fields.size() + record.size());
  for (const FieldSpec& f : fields) {
    if (const Json* v = qm::find_key(record, f.name)) {
      append_field(out, f.name, *v);
    } else if (f.presence == FieldPresence::UnlessNull) {
      append_field(out, f.name, nullptr);
    } else if (f.presence == FieldPresence::UnlessFalse) {
      append_field(out, f.name, false);
    }
  }
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (model.field(it.key()) == nullptr) append_field(out, it.key(), it.value());
  }
  return out;
}

Json bind_model(std::string_view model, const Json& raw, const Json& loc) {
  return ModelCatalog::instance().bind(model, raw, loc);
}

Json bind_model(std::string_view model, Json&& raw, const Json& loc) {
  return ModelCatalog::instance().bind(model, std::move(raw), loc);
}

http::HttpError too_large_for_memory() {
  return http::HttpError(413, "This request would take more memory than a request may once it is read; send "
                              "fewer or smaller records at once.");
}

Json bind_model_within(std::string_view model, Json&& raw, std::size_t record_budget) {
  RecordBudget record{record_budget, 0};
  t_record_budget = &record;
  struct Reset {
    ~Reset() { t_record_budget = nullptr; }
  } reset;
  return bind_model(model, std::move(raw));
}

}  // namespace qm::app
