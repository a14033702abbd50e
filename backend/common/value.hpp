#pragma once
// The key/value record of the whole backend and the coercions the behaviour
// rules use everywhere. Integers and floats stay distinct; key order is kept.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm {

using Json = nlohmann::ordered_json;

// The largest magnitude of an integer a JSON client holds exactly (2^53 - 1).
inline constexpr std::int64_t JSON_SAFE_INTEGER = (std::int64_t{1} << 53) - 1;

// "Empty": absent (nullptr), null, false, 0, 0.0, "", [], {}.
bool truthy(const Json& value);
inline bool truthy(const Json* value) { return value != nullptr && truthy(*value); }

// Strict integer: an integer; a float cut toward zero (non-finite fails);
// true/false as 1/0; a text spelling a decimal integer (white space around,
// optional sign, single underscores between digits). Anything else throws
// ValueError (TypeError for arrays, objects and null).
std::int64_t strict_int(const Json& value);
// Strict real: a number, a bool, or a decimal text ("nan", "inf", exponents,
// underscores between digits). Otherwise ValueError / TypeError.
double strict_real(const Json& value);
// A boolean or a JSON number as a real (true 1.0, false 0.0); nullopt for
// text and every other kind, whose reading differs between callers.
std::optional<double> real_of_number(const Json& value);
// Strict flag: a bool, or an integer/float (non-zero is true). Otherwise ValueError.
bool strict_flag(const Json& value);

// Lenient integer: read as a real (strict_real), round half to even; the
// fallback on any failure or a non-finite value.
std::int64_t lenient_int(const Json& value, std::int64_t fallback);
// Lenient real: strict_real, the fallback on failure.
double lenient_real(const Json& value, double fallback);

// Lookups over an object record. A non-object record has no keys.
// first_present: the first key that exists, even when its value is null.
const Json* first_present(const Json& record, std::initializer_list<std::string_view> keys);
// first_non_null: the first key whose value exists and is not null.
const Json* first_non_null(const Json& record, std::initializer_list<std::string_view> keys);
// first_truthy: the first key whose value is not empty.
const Json* first_truthy(const Json& record, std::initializer_list<std::string_view> keys);

// An empty object with room for `entries` entries. An ordered object grows
// by copying its entries (their keys are const, so they are never moved):
// records whose size is known are given their room first.
Json object_with_room(std::size_t entries);
// Appends an entry whose key the object does not hold yet, without the
// search an assignment by key makes.
void append_new(Json& object, const char* key, Json value);

// The value of `key`, or nullptr when absent (or the record is no object).
const Json* find_key(const Json& record, std::string_view key);
// "default D": D only when the key is absent.
Json value_default(const Json& record, std::string_view key, const Json& fallback);
// "or D": D whenever the value is empty.
Json value_or(const Json& record, std::string_view key, const Json& fallback);

// Empties `value` (null afterwards) without allocating. The library's own
// destructor first moves a list's or object's items to a new list of their
// size: a document of millions of values asks for megabytes as it dies, and
// when memory has run out (a request unwinding from a failed allocation) that
// failure inside a destructor ends the process. Here every container is
// emptied from its innermost ones out, so that none holds anything when it
// is destroyed.
void dispose_json(Json& value) noexcept;

// Disposes of the document it watches when it goes, however its scope ends.
class DisposeOnExit {
 public:
  explicit DisposeOnExit(Json& value) : value_(value) {}
  ~DisposeOnExit() { dispose_json(value_); }
  DisposeOnExit(const DisposeOnExit&) = delete;
  DisposeOnExit& operator=(const DisposeOnExit&) = delete;

 private:
  Json& value_;
};

}  // namespace qm
