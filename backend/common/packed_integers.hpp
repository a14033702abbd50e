#pragma once
// A long list of integers held in the fewest bytes an item its values need
// (one for notes, velocities and channels) instead of a JSON value each
// (sixteen bytes): a request body of millions of one-digit numbers, two
// bytes of text an item, would otherwise take eight times its size once
// read. Such a list is a JSON value of its own kind, which the JSON writer
// writes as the list of numbers it stands for, so a record holding one is
// sent on or answered unchanged; a reader that looks at its items reads
// them through integer_list_size / integer_list_at, which take a plain
// JSON list too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm {

// Whether `value` is a packed list of integers.
bool is_packed_integers(const Json& value);
// The items of a list of integers, packed or a JSON list (0 for anything
// else), and item `i` of it (a JSON item must be an integer).
std::size_t integer_list_size(const Json& list);
std::int64_t integer_list_at(const Json& list, std::size_t i);

// Whether `value` is a list a reader of integers takes: a JSON list (its
// items still the reader's to check) or a packed one.
bool is_integer_list(const Json& value);
// Item `i` of such a list as a JSON value: the JSON list's own item, as it
// is, or the packed integer. A reader that reads items leniently (a text or
// a float among them) reads both forms alike through it.
Json integer_list_item(const Json& list, std::size_t i);
// The items of a list of integers, in order (none for anything else), for
// a reader that needs them at hand: only for lists bounded before, as a
// vector takes eight bytes an item where a packed list takes one.
std::vector<std::int64_t> integer_list_values(const Json& list);

// `values` as a list the JSON writer writes as Json(values) is written: a
// long one packed, for a reader that held a list's items at hand and hands
// the list on (a vector takes eight bytes an item, a JSON list sixteen).
Json integer_list_json(const std::vector<std::int64_t>& values);

// The text of a list of integers, packed or a JSON list, on one line with
// `separator` between items, as the JSON writer writes it ("[]" when empty),
// appended to `out`; and its size, to reserve first. A handler that writes
// a long list into a line of its own then holds the list once and the line.
std::size_t integer_list_text_size(const Json& list, std::string_view separator);
void append_integer_list_text(std::string& out, const Json& list, std::string_view separator);

// Builds a packed list of `count` items, each within [low, high], given in
// order: its memory is taken once, at its final size.
class PackedIntegers {
 public:
  PackedIntegers(std::size_t count, std::int64_t low, std::int64_t high);
  void push(std::int64_t value);
  // The list; the builder is empty afterwards.
  Json take();
  // The bytes the items of such a list take.
  static std::size_t bytes(std::size_t count, std::int64_t low, std::int64_t high);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t width_;
  std::size_t at_ = 0;
};

// A reader's filter for a list that is held packed when it is a long list
// of integers written plainly (no fraction, exponent or text), each of a
// magnitude at most `limit`: parse_json_within then reads it straight into
// that form. A list of anything else, or a short one, is read as the
// ordinary list it is, its items checked by `items` (which may be null).
class PackedIntegersKeep : public JsonKeep {
 public:
  PackedIntegersKeep(std::int64_t limit, const JsonKeep* items) : limit_(limit), items_(items) {}
  Member member(std::string_view) const override { return {}; }
  const JsonKeep* item() const override { return items_; }
  std::int64_t limit() const { return limit_; }
  // Lists shorter than this are read as JSON lists: they cost little, and a
  // small request is read as fast as ever.
  static constexpr std::size_t PACK_FROM = 256;

 private:
  std::int64_t limit_;
  const JsonKeep* items_;
};

// A reader's filter for a document that holds long lists of integers under
// known keys, at any depth (a command holding a request, a plan holding its
// options): each such list is held packed where PackedIntegersKeep would
// hold it so, and everything else is read as it is.
class PackedIntegerListsNamed : public JsonKeep {
 public:
  PackedIntegerListsNamed(std::vector<std::string> keys, std::int64_t limit)
      : keys_(std::move(keys)), packs_(limit, this) {}
  Member member(std::string_view key) const override;
  const JsonKeep* item() const override { return this; }

 private:
  std::vector<std::string> keys_;
  PackedIntegersKeep packs_;
};

}  // namespace qm
