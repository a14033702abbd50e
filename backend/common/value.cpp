// Record coercions: truthiness, strict and lenient conversions, key lookups.
#include "common/value.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm {

namespace {

// The type name a conversion error shows for a value of the wrong kind.
const char* kind_name(const Json& value) {
  // Both integer kinds give one name, so a message never depends on how the library stored the
  // number: an array passed to strict_int is reported as 'list', a null as 'NoneType'.
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
  }
  return "object";
}

// A double holds 2^63 exactly but not 2^63 - 1, so the range checks refuse values at or above this
// limit and accept its negative, which is the smallest int64.
constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN is not empty: only a zero is.
      return value.get<double>() != 0.0;
    // The library's own empty() answers false for every string, so the text itself is asked. Only
    // its length counts: "0" and "false" are truthy.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
  }
  return false;
}

std::int64_t strict_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    // The library's parser stores non-negative integers as unsigned, so a parsed 5 arrives here
    // and a parsed -5 in the case above. 9223372036854775807 still passes; one more throws instead
    // of turning negative in the cast.
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ValueError("integer " + std::to_string(u) + " does not fit in 64 bits");
      }
      return static_cast<std::int64_t>(u);
    }
    // NaN must be caught first: it compares false with both bounds and would reach the cast, which
    // is undefined for it. Cutting comes before the range check, so -3.9 gives -3.
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      if (t < -INT64_LIMIT || t >= INT64_LIMIT) {
        throw ValueError("float " + float_text(d) + " does not fit in 64 bits");
      }
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (auto parsed = parse_int(text)) return *parsed;
      throw ValueError("invalid literal for int() with base 10: " + quoted(text));
    }
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                      kind_name(value) + "'");
  }
}

// Integers beyond 2^53 in magnitude may lose their last digits here: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> real_of_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    default: return std::nullopt;
  }
}

// Numbers and bools are answered first, so the switch sees only text and the kinds that have no
// reading. NaN and infinity pass through unchanged.
double strict_real(const Json& value) {
  if (auto number = real_of_number(value)) return *number;
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (auto parsed = parse_real(text)) return *parsed;
      throw ValueError("could not convert string to float: " + quoted(text));
    }
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") + kind_name(value) +
                      "'");
  }
}

// Text is refused even when it spells "true", and so is null. NaN counts as true, since truthy
// compares with zero.
bool strict_flag(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return truthy(value);
    default: throw ValueError("expected a boolean, got " + value_repr(value));
  }
}

// Rounds where strict_int cuts: 2.6 gives 3 here and 2 there, while the ties 2.5 and 3.5 give 2
// and 4. Integers pass through a double too, so very large ones can change.
std::int64_t lenient_int(const Json& value, std::int64_t fallback) {
  try {
    const double d = strict_real(value);
    if (!std::isfinite(d)) return fallback;
    const double r = round_half_even(d);
    // Checked after rounding, because converting an out-of-range double to an integer is
    // undefined.
    if (r < -INT64_LIMIT || r >= INT64_LIMIT) return fallback;
    return static_cast<std::int64_t>(r);
  } catch (const Error&) {
    return fallback;
  }
}

// Only a thrown Error brings the fallback: a NaN or infinite value is returned as it is, unlike in
// lenient_int.
double lenient_real(const Json& value, double fallback) {
  try {
    return strict_real(value);
  } catch (const Error&) {
    return fallback;
  }
}

// The pointer leads into `record` itself, so it dies with the record and whenever the object's
// entries are moved or removed.
const Json* find_key(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const Json::object_t& object = record.get_ref<const Json::object_t&>();
  // By place: the ordered map's own operator[] takes a key.
  const auto members = object.begin();
  const std::size_t count = object.size();
  // Records of one kind hold their keys in one order, and most lookups name
  // their key by a literal: where that key stood last time on this thread is
  // tried first. A whole bank's passes over tens of thousands of records of
  // some fifty members each spent their time comparing the keys before it.
  // The hint is only a place to look: the key found there is compared, and
  // an object holds each key once, so the answer is the search's.
  struct Hint {
    const char* key = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
  };
  constexpr std::size_t kSlots = 256;
  thread_local std::array<Hint, kSlots> hints{};
  // The slot comes from the address and length of the key's text, not its characters. Two keys
  // sharing a slot merely overwrite each other's hint, which costs a search and never a wrong
  // answer.
  Hint& hint = hints[((reinterpret_cast<std::uintptr_t>(key.data()) >> 3) ^ key.size()) % kSlots];
  // The bound is tested before the entry is read: a hint of place 3 from a larger record must not
  // index a record of two members. The final comparison also covers an address that now holds
  // other text.
  if (hint.key == key.data() && hint.size == key.size() && hint.at < count && members[hint.at].first == key)
    return &members[hint.at].second;
  for (std::size_t i = 0; i < count; ++i) {
    if (members[i].first == key) {
      // Only a hit is remembered; a key that is absent costs a full pass each time.
      hint = {key.data(), key.size(), i};
      return &members[i].second;
    }
  }
  return nullptr;
}

// The order of `keys` is their priority, not the order in the record. For {"a": null, "b": 1} and
// keys a, b this returns the null of a, while first_non_null returns the 1 of b.
const Json* first_present(const Json& record, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const Json* v = find_key(record, key)) return v;
  }
  return nullptr;
}

const Json* first_non_null(const Json& record, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = find_key(record, key);
    if (v != nullptr && !v->is_null()) return v;
  }
  return nullptr;
}

// Returns nullptr when every value found is empty, so the result can't tell an absent key from a 0
// or "".
const Json* first_truthy(const Json& record, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = find_key(record, key);
    if (truthy(v)) return v;
  }
  return nullptr;
}

// Returns a copy, so the result outlives the record. A key holding null gives null here but the
// fallback in value_or.
Json value_default(const Json& record, std::string_view key, const Json& fallback) {
  const Json* v = find_key(record, key);
  return v != nullptr ? *v : fallback;
}

Json value_or(const Json& record, std::string_view key, const Json& fallback) {
  const Json* v = find_key(record, key);
  return truthy(v) ? *v : fallback;
}

// Reserving changes the capacity only: the object is still empty, and more entries than announced
// still fit, at the price of a regrowth.
Json object_with_room(std::size_t entries) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(entries);
  return out;
}

// The caller answers for the key being new: a repeated one would stand twice, and find_key could
// return either entry depending on its hint. Growth invalidates pointers that find_key gave into
// this object.
void append_new(Json& object, const char* key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

namespace {

// Deeper than any document the readers build; below it the library frees
// what is left, a chain of containers of few items each.
constexpr int DISPOSE_DEPTH = 512;

void empty_containers(Json& value, int depth) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    // Each level is one recursive call, so the limit bounds the stack used. For [[1], [2]] both
    // inner lists are cleared at depth 1, then the outer one at depth 0, when its items hold
    // nothing more.
    if (depth < DISPOSE_DEPTH)
      for (Json& item : items)
        if (item.is_structured()) empty_containers(item, depth + 1);
    items.clear();
  } else if (value.is_object()) {
    auto& members = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
    if (depth < DISPOSE_DEPTH)
      for (auto& member : members)
        if (member.second.is_structured()) empty_containers(member.second, depth + 1);
    members.clear();
  }
}

}  // namespace

// Being noexcept, it can run from DisposeOnExit's destructor during unwinding. The container is
// already empty when null replaces it, so its destructor finds no items to move.
void dispose_json(Json& value) noexcept {
  empty_containers(value, 0);
  value = nullptr;
}

}  // namespace qm
