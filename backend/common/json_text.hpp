#pragma once
// The system's own JSON text form. Every file, sidecar and protocol line is
// written through to_json_text; never call dump() for output a peer reads.
#include <cstddef>
#include <optional>
#include <string>
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm {

enum class JsonStyle {
  // One line, ", " and ": " separators, ASCII only (\u00e9, surrogate pairs,
  // lower-case hex), NaN / Infinity / -Infinity as bare words.
  Protocol,
  // Indent 2, "," at line ends, ": " after keys, empty containers as [] and
  // {}, ASCII escapes, no final newline.
  File,
  // Indent 2 like File but non-ASCII kept as it is.
  FileUnicode,
  // Compact with no blanks (",", ":"), non-ASCII kept; a non-finite number
  // throws ValueError (an HTTP answer never carries NaN).
  Http,
  // Sorted keys, "," and ":" separators, ASCII escapes (ids, fingerprints).
  Canonical,
};

// The deepest nesting of arrays and objects that is read, written or shown
// as value text; deeper values fail with ValueError instead of exhausting the
// stack (outside input decides the depth).
inline constexpr int JSON_MAX_NESTING = 1000;

// Floats always show ".0" or an exponent (float_text rules).
std::string to_json_text(const Json& value, JsonStyle style);

// Every layout choice of the writer, for the few documents whose form is none
// of the styles above (sorted keys with blanks and non-ASCII kept, another
// indent width). Start from json_format(style) and change what differs.
struct JsonFormat {
  bool ascii = true;                       // everything outside ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool sort_keys = false;                  // members in code-point order of their names, at every level
  bool allow_nan = true;                   // false: a non-finite number throws ValueError
  int indent = -1;                         // < 0: one line; otherwise blanks per nesting level, one item per line
  std::string_view item_separator = ", ";  // with an indent it ends each line but the last
  std::string_view key_separator = ": ";
};
JsonFormat json_format(JsonStyle style);
std::string to_json_text(const Json& value, const JsonFormat& format);
// The text of `value` as a member of an object at nesting `level` writes it:
// with an indent, its inner lines start one level deeper each.
std::string to_json_text(const Json& value, const JsonFormat& format, int level);
// The same text of an array, its items written in runs on up to `threads`
// threads side by side (a text of megabytes then takes a fraction of the
// time); any other value is written as above.
std::string to_json_text(const Json& value, const JsonFormat& format, int level, unsigned threads);
// The text of an object of the given members, in order, whose values are
// written already (each by to_json_text at level 1 in the same format): a
// large value written once can stand in several members, or be written
// while other work goes on. Equal to writing the object itself.
std::string json_object_text(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                             const JsonFormat& format);

// The members of the one JSON object `text` holds, as written: each name
// and the text of its value, in order, the values not read, so that a
// record of megabytes can be passed on or regrouped (json_object_text)
// without being read and written again. The whole text is checked to be
// well-formed JSON (the NaN / Infinity / -Infinity words included).
// nullopt when it is not, when it is no object, or when a name repeats or
// holds an escape (a reader would have to decide which member counts).
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> json_object_member_texts(
    std::string_view text);

// How much room the objects and lists read are given. Spare: a few more
// members than they hold, as records read are often given keys of their
// own (each growth copies every member), and lists what their growth left.
// Exact: what they hold, for a document that is only read once, such as a
// request body about to be bound.
enum class JsonRoom { Spare, Exact };

// Reads one JSON text; accepts NaN, Infinity and -Infinity. Throws ValueError
// with the parser's message on malformed text.
Json parse_json(std::string_view text, JsonRoom room = JsonRoom::Spare);
// Like parse_json, but nullopt for text that is not JSON (readers of
// JSON-lines skip such lines).
std::optional<Json> try_parse_json(std::string_view text, JsonRoom room = JsonRoom::Spare);

// The document read would take more memory than its reader was allowed.
class JsonTooLarge : public Error {
 public:
  using Error::Error;
};

// Which members of the objects read a reader keeps, place by place: a reader
// that would drop some keys anyway (a request model drops those it does not
// declare) has them dropped as they are read, so the document never holds
// them. Each place is one filter: member() decides for an object read there,
// item() gives the filter of a list's items; a null filter keeps everything
// at its place and below it.
// Thrown by a filter's check (JsonKeep::check) to refuse a value where it
// is read. Each level of the document the refusal passes on its way out adds
// its key or index in front of `place`, so that it names the value from the
// document's top; a filter's own type derived from this one carries its
// reasons through.
class JsonValueRefused : public ValueError {
 public:
  using ValueError::ValueError;
  Json place = Json::array();
};

class JsonKeep {
 public:
  struct Member {
    bool kept = true;
    const JsonKeep* inner = nullptr;  // the filter of the member's value
  };
  virtual ~JsonKeep() = default;
  virtual Member member(std::string_view key) const = 0;
  virtual const JsonKeep* item() const = 0;
  // The room an object read here is given, its members read (at least
  // their number is given): a reader that turns the object into another of
  // more members can then build that one in the same place.
  virtual std::size_t room(const std::vector<std::pair<std::string, Json>>& members) const { return members.size(); }
  // Called with each item of a list whose items this filter is for, as soon
  // as it is met: a scalar once read, a list or an object as it opens (an
  // empty one of its kind stands in for it). Throws JsonValueRefused (or a
  // type derived from it) to refuse it there, before the rest of a long list
  // is read for nothing.
  virtual void check(const Json&) const {}
  // For a list whose items this filter is for: once the list has met this
  // many items that refused_for_sure finds certain to be refused, the
  // reader's caller looks at none of its later items (it stops at its
  // first refusals), so those are read, checked as above and let go, not
  // kept: a long list of records that can never be taken costs no more
  // than its first few. 0: every item is kept.
  virtual std::size_t refusals_that_end_the_list() const { return 0; }
  // Whether an item read whole is certain to be refused by the reader's
  // caller, whatever the rest of the document holds.
  virtual bool refused_for_sure(const Json&) const { return false; }
};

// Reads text from outside with exact room into a document of at most about
// `budget_bytes` of memory (its values, containers, keys and texts as held):
// JsonTooLarge as soon as it would take more, so that a small text of many
// tiny containers ("[[],[],...]" costs sixteen times its size) is refused
// before it costs gigabytes. ValueError on malformed text, as parse_json: a
// member `keep` drops is checked to be well-formed JSON as it is passed over,
// and costs nothing. An item `keep` refuses ends the reading with its
// JsonValueRefused. A text the fast reader leaves to the library's (number
// words, repeated keys, deep nesting) is read whole but for the members
// `keep` drops; its items are not checked (the reader's caller meets them).
Json parse_json_within(std::string_view text, std::size_t budget_bytes, const JsonKeep* keep = nullptr);
// The same for a text read once and then dropped (a request body): the
// pages of it that the reading has passed for good may go back to the
// system as it goes, so that a long text is not held whole beside its whole
// document. Afterwards `text` keeps its size; its characters are unspecified.
// `document_bytes`, when given, receives what the document read holds.
Json parse_json_within_once(std::string& text, std::size_t budget_bytes, const JsonKeep* keep = nullptr,
                            std::size_t* document_bytes = nullptr);

// A document read from a file that comes from outside (a project package's
// document, a sidecar beside an instrument) may take FILE_DOCUMENT_MEMORY_FACTOR
// times its text in memory, or FILE_DOCUMENT_MEMORY_FLOOR when that is more:
// a saved project's records take less, where a text of tiny containers or
// empty records would take dozens of times its size before it is refused.
inline constexpr std::size_t FILE_DOCUMENT_MEMORY_FACTOR = 6;
inline constexpr std::size_t FILE_DOCUMENT_MEMORY_FLOOR = std::size_t{16} << 20;
// That document, read as parse_json_within reads it within that budget:
// ValueError when malformed, JsonTooLarge past the budget.
Json parse_file_document(std::string_view text, const JsonKeep* keep = nullptr);

// A filter for a reader that asks a document for a few members of its root
// object: those are kept whole, any other is checked as it is passed over
// and costs nothing.
class KeepOnlyMembers : public JsonKeep {
 public:
  explicit KeepOnlyMembers(std::vector<std::string_view> names) : names_(std::move(names)) {}
  Member member(std::string_view key) const override {
    return {std::find(names_.begin(), names_.end(), key) != names_.end(), nullptr};
  }
  const JsonKeep* item() const override { return nullptr; }

 private:
  std::vector<std::string_view> names_;
};

}  // namespace qm
