#pragma once
// Tolerant field reading shared by the region-record modules: a missing key
// reads as null, and values show as text the way the record rules print them.
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/value.hpp"

namespace qm::model {

// The value under `key`, or a null value when the record lacks it.
inline const Json& entry(const Json& record, std::string_view key) {
  static const Json null_value = nullptr;
  const Json* v = find_key(record, key);
  return v != nullptr ? *v : null_value;
}

// The value under `key` when the record holds one that is not null, else
// nothing: for readers to whom a null value and a missing key are the same.
inline const Json* non_null_entry(const Json& record, std::string_view key) {
  const Json* v = find_key(record, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// The ordinary text form: a text as it is, anything else as it prints.
inline std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value_text(value);
}

// The text of a value, or "" when the value is empty.
inline std::string text_or_empty(const Json& value) { return truthy(value) ? text_form(value) : std::string(); }

}  // namespace qm::model
