/*
 * Stores a list of integers as a JSON byte string whose subtype carries the item width, and reads
 * it back. PackedIntegers fills the bytes in order, and take() tags them so that
 * is_packed_integers recognises the result. Reading rests on integer_list_size and
 * integer_list_at, which accept a plain JSON list as well, so the vector and text functions work
 * on both forms through them. Items lie in the machine's own byte order.
 */
#include "common/packed_integers.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "common/errors.hpp"

namespace qm {

namespace {

// The subtype that marks our packed lists: the tag "qm" and the width of an
// item in bytes. No JSON text is read as a byte string, so nothing from
// outside carries it.
constexpr std::uint64_t TAG = 0x716d00;

// Items are signed, so 0 to 127 gives width 1 while 0 to 200 already needs 2.
std::size_t width_for(std::int64_t low, std::int64_t high) {
  const auto fits = [&](std::int64_t lo, std::int64_t hi) { return low >= lo && high <= hi; };
  if (fits(std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max())) return 1;
  if (fits(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max())) return 2;
  if (fits(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())) return 4;
  return 8;
}

// Only meaningful once is_packed_integers has held for the value: the subtraction relies on one of
// its four subtypes.
std::size_t width_of(const Json& packed) { return static_cast<std::size_t>(packed.get_binary().subtype() - TAG); }

}  // namespace

bool is_packed_integers(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype()) return false;
  const std::uint64_t subtype = bytes.subtype();
  // Accepting just these widths keeps the divisor in integer_list_size above zero and matches the
  // cases integer_list_at decodes.
  return subtype == TAG + 1 || subtype == TAG + 2 || subtype == TAG + 4 || subtype == TAG + 8;
}

std::size_t integer_list_size(const Json& list) {
  if (list.is_array()) return list.size();
  if (is_packed_integers(list)) return list.get_binary().size() / width_of(list);
  return 0;
}

std::int64_t integer_list_at(const Json& list, std::size_t i) {
  if (list.is_array()) return list.at(i).get<std::int64_t>();
  if (!is_packed_integers(list)) throw TypeError("not a list of integers");
  const std::size_t width = width_of(list);
  const auto& bytes = list.get_binary();
  // A packed list of 600 bytes at width 2 has 300 items, so index 299 is the last one accepted.
  if (i >= bytes.size() / width) throw ValueError("list index out of range");
  const std::uint8_t* at = bytes.data() + i * width;
  switch (width) {
    // The signed cast brings negatives back: byte 0xFF reads as -1, not 255.
    case 1: return static_cast<std::int8_t>(*at);
    case 2: {
      std::int16_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case 4: {
      std::int32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    default: {
      std::int64_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
  }
}

bool is_integer_list(const Json& value) { return value.is_array() || is_packed_integers(value); }

Json integer_list_item(const Json& list, std::size_t i) {
  if (list.is_array()) return list.at(i);
  return Json(integer_list_at(list, i));
}

std::vector<std::int64_t> integer_list_values(const Json& list) {
  std::vector<std::int64_t> out;
  const std::size_t count = integer_list_size(list);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(integer_list_at(list, i));
  return out;
}

Json integer_list_json(const std::vector<std::int64_t>& values) {
  // Returning early for short lists also means the minimum and maximum below are never taken from
  // an empty vector.
  if (values.size() < PackedIntegersKeep::PACK_FROM) return Json(values);
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  PackedIntegers packed(values.size(), *low, *high);
  for (const std::int64_t v : values) packed.push(v);
  return packed.take();
}

std::size_t integer_list_text_size(const Json& list, std::string_view separator) {
  const std::size_t count = integer_list_size(list);
  // Two brackets plus the separators between items: 1, -20 and 3 with a one-character separator
  // come to 2 + 2 + 6 = 10 less nothing but the digits counted below.
  std::size_t size = 2 + (count > 0 ? (count - 1) * separator.size() : 0);
  // The longest 64-bit value takes 20 characters with its sign, so the conversion always fits.
  char digits[24];
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t n = integer_list_at(list, i);
    size += static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  }
  return size;
}

void append_integer_list_text(std::string& out, const Json& list, std::string_view separator) {
  const std::size_t count = integer_list_size(list);
  out += '[';
  char digits[24];
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    const std::int64_t n = integer_list_at(list, i);
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  }
  out += ']';
}

JsonKeep::Member PackedIntegerListsNamed::member(std::string_view key) const {
  // A named key gets the packing filter, whose items come back to this object, so named lists
  // nested deeper are still found.
  for (const std::string& k : keys_)
    if (k == key) return {true, &packs_};
  return {true, this};
}

PackedIntegers::PackedIntegers(std::size_t count, std::int64_t low, std::int64_t high) : width_(width_for(low, high)) {
  bytes_.resize(count * width_);
}

std::size_t PackedIntegers::bytes(std::size_t count, std::int64_t low, std::int64_t high) {
  return count * width_for(low, high);
}

// The caller keeps to the count and range given to the constructor: the buffer does not grow here,
// and the casts keep only the low bytes.
void PackedIntegers::push(std::int64_t value) {
  std::uint8_t* at = bytes_.data() + at_;
  at_ += width_;
  switch (width_) {
    case 1: *at = static_cast<std::uint8_t>(static_cast<std::int8_t>(value)); return;
    case 2: {
      const auto v = static_cast<std::int16_t>(value);
      std::memcpy(at, &v, sizeof v);
      return;
    }
    case 4: {
      const auto v = static_cast<std::int32_t>(value);
      std::memcpy(at, &v, sizeof v);
      return;
    }
    default: std::memcpy(at, &value, sizeof value); return;
  }
}

Json PackedIntegers::take() {
  Json out = Json::binary(std::move(bytes_), TAG + width_);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  bytes_ = {};
  at_ = 0;
  return out;
}

}  // namespace qm
