// The system's JSON text form: one writer for every style, and a reader that
// also takes the NaN / Infinity / -Infinity words our own writer emits.
//
// Texts that are not valid UTF-8 are written with each ill-formed sequence
// replaced by U+FFFD, so the output is always valid JSON.
#include "common/json_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/ordered_parallel.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"

namespace qm {

namespace {

using Layout = JsonFormat;

// The text being written. Pieces go straight into the string's storage,
// which grows ahead of them: a document of megabytes is made of many small
// pieces, and std::string's own appends cost more than the pieces.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), p_(out.data() + out.size()), end_(p_) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(used()); }

  // Room for `n` more chars at the answer; advance() says how many were used.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* to) { p_ = to; }
  void put(char c) { *room(1) = c, ++p_; }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    p_ += text.size();
  }

 private:
  std::size_t used() const { return static_cast<std::size_t>(p_ - out_.data()); }
  void grow(std::size_t n) {
    const std::size_t at = used();
    out_.resize(std::max({at + n, out_.capacity(), out_.size() * 2, std::size_t{256}}));
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* p_;
  char* end_;
};

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(Sink& out, unsigned value) {
  char* p = out.room(6);
  *p++ = '\\';
  *p++ = 'u';
  *p++ = HEX[(value >> 12) & 0xF];
  *p++ = HEX[(value >> 8) & 0xF];
  *p++ = HEX[(value >> 4) & 0xF];
  *p++ = HEX[value & 0xF];
  out.advance(p);
}

void append_code_point(Sink& out, char32_t cp, bool ascii) {
  switch (cp) {
    case '"': out.put("\\\""); return;
    case '\\': out.put("\\\\"); return;
    case '\n': out.put("\\n"); return;
    case '\r': out.put("\\r"); return;
    case '\t': out.put("\\t"); return;
    case '\b': out.put("\\b"); return;
    case '\f': out.put("\\f"); return;
    default: break;
  }
  if (cp < 0x20) {
    append_u_escape(out, static_cast<unsigned>(cp));
  } else if (cp < 0x7F) {
    out.put(static_cast<char>(cp));
  } else if (!ascii) {
    out.put(utf8_encode(cp));
  } else if (cp < 0x10000) {
    append_u_escape(out, static_cast<unsigned>(cp));
  } else {
    const unsigned v = static_cast<unsigned>(cp) - 0x10000;
    append_u_escape(out, 0xD800 | (v >> 10));
    append_u_escape(out, 0xDC00 | (v & 0x3FF));
  }
}

// The bytes a text cannot carry as they are: controls, the quote, the
// backslash, DEL and everything outside ASCII.
constexpr std::array<bool, 256> NOT_PLAIN = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
  return table;
}();

// Whether any of the 8 bytes in `v` is not plain. Each test may flag a
// chunk wrongly after a byte it looks for, never miss one, so a flagged
// chunk is looked at byte by byte.
bool chunk_not_plain(std::uint64_t v) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  const std::uint64_t below_blank = (v - 0x20 * ONES) & ~v & HIGHS;
  return ((v & HIGHS) | below_blank | has_zero(v ^ (0x7F * ONES)) | has_zero(v ^ ('"' * ONES)) |
          has_zero(v ^ ('\\' * ONES))) != 0;
}

void append_string(Sink& out, std::string_view raw, bool ascii) {
  out.put('"');
  // Runs that need no escape go out whole: large documents are mostly such
  // text, scanned eight bytes at a time.
  std::size_t run = 0;
  std::size_t i = 0;
  for (;;) {
    while (i + 8 <= raw.size()) {
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, raw.data() + i, sizeof chunk);
      if (chunk_not_plain(chunk)) break;
      i += 8;
    }
    while (i < raw.size() && !NOT_PLAIN[static_cast<unsigned char>(raw[i])]) ++i;
    if (i == raw.size()) break;
    out.put(raw.substr(run, i - run));
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      // The rest is decoded once, which also replaces ill-formed UTF-8; all
      // before it was single-byte, so decoding starts on a boundary.
      for (const char32_t cp : utf8_decode(raw.substr(i))) append_code_point(out, cp, ascii);
      out.put('"');
      return;
    }
    append_code_point(out, c, ascii);
    run = ++i;
  }
  out.put(raw.substr(run));
  out.put('"');
}

void append_float(Sink& out, double x, const Layout& layout) {
  if (std::isfinite(x)) {
    out.advance(write_float_text(out.room(FLOAT_TEXT_MAX), x));
    return;
  }
  if (!layout.allow_nan) {
    throw ValueError("Out of range float values are not JSON compliant: " + float_text(x));
  }
  if (std::isnan(x)) {
    out.put("NaN");
  } else {
    out.put(x > 0 ? "Infinity" : "-Infinity");
  }
}

template <typename Integer>
void append_integer(Sink& out, Integer n) {
  constexpr std::size_t DIGITS = 24;
  char* p = out.room(DIGITS);
  out.advance(std::to_chars(p, p + DIGITS, n).ptr);
}

void newline(Sink& out, const Layout& layout, int level) {
  const auto blanks = static_cast<std::size_t>(layout.indent * level);
  char* p = out.room(blanks + 1);
  *p++ = '\n';
  std::memset(p, ' ', blanks);
  out.advance(p + blanks);
}

std::string_view key_text(const std::string* key) { return *key; }
std::string_view key_text(const std::string& key) { return key; }
std::string_view key_text(std::string_view key) { return key; }

const Json& entry_value(const std::pair<const std::string*, const Json*>& entry) { return *entry.second; }
const Json& entry_value(const std::pair<const std::string, Json>& entry) { return entry.second; }

// An object's members (at least one) at nesting `level`, in the order
// given: `write` appends an entry's value, the key comes first of the pair.
template <typename Entries, typename WriteValue>
void append_members(Sink& out, const Entries& entries, const Layout& layout, int level, WriteValue write) {
  out.put('{');
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out.put(layout.item_separator);
    first = false;
    if (layout.indent >= 0) newline(out, layout, level + 1);
    append_string(out, key_text(entry.first), layout.ascii);
    out.put(layout.key_separator);
    write(entry);
  }
  if (layout.indent >= 0) newline(out, layout, level);
  out.put('}');
}

void append_value(Sink& out, const Json& value, const Layout& layout, int level);

// The items [first, last) of the array `array` at nesting `level`, each
// after the separator that follows the item before it: the text between the
// array's brackets, or a run of it.
void append_items(Sink& out, const Json& array, std::size_t first, std::size_t last, const Layout& layout, int level) {
  for (std::size_t i = first; i < last; ++i) {
    if (i > 0) out.put(layout.item_separator);
    if (layout.indent >= 0) newline(out, layout, level + 1);
    append_value(out, array[i], layout, level + 1);
  }
}

void append_value(Sink& out, const Json& value, const Layout& layout, int level) {
  if (level >= JSON_MAX_NESTING) throw ValueError("JSON value nested too deeply to write");
  switch (value.type()) {
    case Json::value_t::null: out.put("null"); return;
    case Json::value_t::boolean: out.put(value.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: append_float(out, value.get<double>(), layout); return;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>(), layout.ascii); return;
    case Json::value_t::binary: {
      if (!is_packed_integers(value)) throw TypeError("Object of type bytes is not JSON serializable");
      // Written as the list it stands for, laid out as a list is.
      const std::size_t count = integer_list_size(value);
      if (count == 0) {
        out.put("[]");
        return;
      }
      out.put('[');
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.put(layout.item_separator);
        if (layout.indent >= 0) newline(out, layout, level + 1);
        append_integer(out, integer_list_at(value, i));
      }
      if (layout.indent >= 0) newline(out, layout, level);
      out.put(']');
      return;
    }
    case Json::value_t::discarded: throw TypeError("a discarded value is not JSON serializable");
    case Json::value_t::array: {
      if (value.empty()) {
        out.put("[]");
        return;
      }
      out.put('[');
      append_items(out, value, 0, value.size(), layout, level);
      if (layout.indent >= 0) newline(out, layout, level);
      out.put(']');
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out.put("{}");
        return;
      }
      const auto write_member = [&](const auto& entry) { append_value(out, entry_value(entry), layout, level + 1); };
      if (!layout.sort_keys) {
        append_members(out, value.get_ref<const Json::object_t&>(), layout, level, write_member);
        return;
      }
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      // Byte order of UTF-8 is code-point order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
      append_members(out, entries, layout, level, write_member);
      return;
    }
  }
}

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

// The size of the text of `value`, exact but for escapes and floats (an
// upper bound for those): the writer reserves it once, since growing a text
// of megabytes step by step copies it and touches fresh memory each time.
std::size_t text_size(const Json& value, const Layout& layout, int level);

// A line break and the indent of nesting `at`, when the layout breaks lines.
std::size_t line_size(const Layout& layout, int at) {
  return layout.indent >= 0 ? 1 + static_cast<std::size_t>(layout.indent * at) : std::size_t{0};
}

// The size of the items [first, last) of the array `array` at nesting
// `level`, each with the separator and line before it.
std::size_t items_size(const Json& array, std::size_t first, std::size_t last, const Layout& layout, int level) {
  std::size_t size = 0;
  for (std::size_t i = first; i < last; ++i)
    size += layout.item_separator.size() + line_size(layout, level + 1) + text_size(array[i], layout, level + 1);
  return size;
}

std::size_t text_size(const Json& value, const Layout& layout, int level) {
  // Too deep to write: the writer itself refuses it.
  if (level >= JSON_MAX_NESTING) return 0;
  switch (value.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return 5;
    case Json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      return n < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(n))
                   : decimal_digits(static_cast<std::uint64_t>(n));
    }
    case Json::value_t::number_unsigned: return decimal_digits(value.get<std::uint64_t>());
    case Json::value_t::number_float: return FLOAT_TEXT_MAX;
    case Json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::binary: {
      if (!is_packed_integers(value)) return 0;
      const std::size_t count = integer_list_size(value);
      std::size_t size = 2 + line_size(layout, level);
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t n = integer_list_at(value, i);
        size += layout.item_separator.size() + line_size(layout, level + 1) +
                (n < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(n))
                       : decimal_digits(static_cast<std::uint64_t>(n)));
      }
      return size;
    }
    case Json::value_t::discarded: return 0;
    case Json::value_t::array: return 2 + line_size(layout, level) + items_size(value, 0, value.size(), layout, level);
    case Json::value_t::object: {
      std::size_t size = 2 + line_size(layout, level);
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        size += layout.item_separator.size() + line_size(layout, level + 1) + key.size() + 2 +
                layout.key_separator.size() + text_size(item, layout, level + 1);
      }
      return size;
    }
  }
  return 0;
}

}  // namespace

JsonFormat json_format(JsonStyle style) {
  switch (style) {
    case JsonStyle::Protocol: return {true, false, true, -1, ", ", ": "};
    case JsonStyle::File: return {true, false, true, 2, ",", ": "};
    case JsonStyle::FileUnicode: return {false, false, true, 2, ",", ": "};
    case JsonStyle::Http: return {false, false, false, -1, ",", ":"};
    case JsonStyle::Canonical: return {true, true, true, -1, ",", ":"};
  }
  throw ValueError("unknown JSON style");
}

std::string to_json_text(const Json& value, const JsonFormat& format) { return to_json_text(value, format, 0); }

std::string to_json_text(const Json& value, JsonStyle style) { return to_json_text(value, json_format(style)); }

std::string to_json_text(const Json& value, const JsonFormat& format, int level) {
  std::string out;
  if (value.is_structured()) out.reserve(text_size(value, format, level));
  {
    Sink sink(out);
    append_value(sink, value, format, level);
  }
  return out;
}

std::string to_json_text(const Json& value, const JsonFormat& format, int level, unsigned threads) {
  const std::size_t count = value.is_array() ? value.size() : 0;
  const std::size_t runs = std::min<std::size_t>(threads, count);
  if (runs <= 1 || level >= JSON_MAX_NESTING) return to_json_text(value, format, level);
  // The runs' texts are made side by side and joined in order, each sized
  // once before it is written.
  std::vector<std::string> texts(runs);
  ordered_parallel(
      runs, threads, runs,
      [&](std::size_t run) {
        const std::size_t first = count * run / runs;
        const std::size_t last = count * (run + 1) / runs;
        std::string text;
        text.reserve(items_size(value, first, last, format, level));
        {
          Sink sink(text);
          append_items(sink, value, first, last, format, level);
        }
        return text;
      },
      [&](std::size_t run, std::string text) { texts[run] = std::move(text); });
  std::size_t size = 2 + line_size(format, level);
  for (const std::string& text : texts) size += text.size();
  std::string out;
  out.reserve(size);
  {
    Sink sink(out);
    sink.put('[');
    for (const std::string& text : texts) sink.put(text);
    if (format.indent >= 0) newline(sink, format, level);
    sink.put(']');
  }
  return out;
}

std::string json_object_text(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                             const JsonFormat& format) {
  if (format.sort_keys) throw ValueError("members written already cannot be sorted");
  if (members.empty()) return "{}";
  std::size_t size = 2;
  for (const auto& [key, text] : members) size += key.size() + text.size() + 16;
  std::string out;
  out.reserve(size);
  {
    Sink sink(out);
    append_members(sink, members, format, 0, [&sink](const auto& member) { sink.put(member.second); });
  }
  return out;
}

namespace {

// Steps over one JSON value of `text` from `at` (blanks before it
// included), checking its form: false when it is malformed or, inside
// `outer` containers, nested deeper than JSON_MAX_NESTING. Containers are followed with a stack of
// their kinds rather than by recursion.
class ValueSkipper {
 public:
  explicit ValueSkipper(std::string_view text) : t_(text) {}

  void blanks(std::size_t& at) const {
    while (at < t_.size() && (t_[at] == ' ' || t_[at] == '\n' || t_[at] == '\r' || t_[at] == '\t')) ++at;
  }

  // A string from its opening quote at `at`; `escaped` tells whether it held
  // a backslash.
  bool string(std::size_t& at, bool* escaped = nullptr) const {
    if (at >= t_.size() || t_[at] != '"') return false;
    ++at;
    for (;;) {
      // Most of a record's bytes are in its strings: their plain runs are
      // stepped over in one tight loop.
      const char* p = t_.data() + at;
      const char* const end = t_.data() + t_.size();
      while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
      at = static_cast<std::size_t>(p - t_.data());
      if (p == end || static_cast<unsigned char>(*p) < 0x20) return false;
      if (t_[at] == '"') {
        ++at;
        return true;
      }
      if (escaped != nullptr) *escaped = true;
      if (++at >= t_.size()) return false;
      const char c = t_[at];
      if (c == 'u') {
        if (at + 4 >= t_.size()) return false;
        for (std::size_t k = at + 1; k <= at + 4; ++k)
          if (!std::isxdigit(static_cast<unsigned char>(t_[k]))) return false;
        at += 5;
      } else if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') {
        ++at;
      } else {
        return false;
      }
    }
  }

  bool value(std::size_t& at, std::size_t outer) const {
    std::vector<char> open;  // the containers around `at`: '[' or '{'
    for (;;) {
      blanks(at);
      if (at >= t_.size()) return false;
      const char c = t_[at];
      if (c == '[' || c == '{') {
        if (outer + open.size() >= static_cast<std::size_t>(JSON_MAX_NESTING)) return false;
        open.push_back(c);
        ++at;
        blanks(at);
        if (at < t_.size() && t_[at] == (c == '[' ? ']' : '}')) {
          ++at;
          open.pop_back();
        } else if (c == '{') {
          if (!member_name(at)) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!string(at)) return false;
      } else if (!scalar(at)) {
        return false;
      }
      // After a value: the next item of its container, or the container's end.
      for (;;) {
        if (open.empty()) return true;
        blanks(at);
        if (at >= t_.size()) return false;
        if (t_[at] == ',') {
          ++at;
          if (open.back() == '{' && !member_name(at)) return false;
          break;
        }
        if (t_[at] != (open.back() == '[' ? ']' : '}')) return false;
        ++at;
        open.pop_back();
      }
    }
  }

 private:
  // A member's name and its colon.
  bool member_name(std::size_t& at) const {
    blanks(at);
    if (!string(at)) return false;
    blanks(at);
    if (at >= t_.size() || t_[at] != ':') return false;
    ++at;
    return true;
  }

  bool word(std::size_t& at, std::string_view w) const {
    if (t_.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }

  bool digits(std::size_t& at) const {
    const std::size_t from = at;
    while (at < t_.size() && t_[at] >= '0' && t_[at] <= '9') ++at;
    return at > from;
  }

  bool scalar(std::size_t& at) const {
    switch (t_[at]) {
      case 't': return word(at, "true");
      case 'f': return word(at, "false");
      case 'n': return word(at, "null");
      case 'N': return word(at, "NaN");
      case 'I': return word(at, "Infinity");
      default: break;
    }
    if (t_[at] == '-') {
      ++at;
      if (at < t_.size() && t_[at] == 'I') return word(at, "Infinity");
    }
    if (at >= t_.size()) return false;
    if (t_[at] == '0') {
      ++at;
    } else if (!digits(at)) {
      return false;
    }
    if (at < t_.size() && t_[at] == '.') {
      ++at;
      if (!digits(at)) return false;
    }
    if (at < t_.size() && (t_[at] == 'e' || t_[at] == 'E')) {
      ++at;
      if (at < t_.size() && (t_[at] == '+' || t_[at] == '-')) ++at;
      if (!digits(at)) return false;
    }
    return true;
  }

  std::string_view t_;
};

}  // namespace

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> json_object_member_texts(
    std::string_view text) {
  const ValueSkipper skip(text);
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::size_t at = 0;
  skip.blanks(at);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  skip.blanks(at);
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      skip.blanks(at);
      const std::size_t name_at = at;
      bool escaped = false;
      if (!skip.string(at, &escaped) || escaped) return std::nullopt;
      const std::string_view name = text.substr(name_at + 1, at - name_at - 2);
      for (const auto& member : members)
        if (member.first == name) return std::nullopt;
      skip.blanks(at);
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      ++at;
      skip.blanks(at);
      const std::size_t value_at = at;
      // A list, object or text that repeats the member before it byte for
      // byte (a record that gives its takes twice) is that same well-formed
      // value, and ends where its bytes do: it is not stepped through again.
      const std::string_view before = members.empty() ? std::string_view() : members.back().second;
      if (!before.empty() && (before.front() == '[' || before.front() == '{' || before.front() == '"') &&
          text.substr(at, before.size()) == before) {
        at += before.size();
      } else if (!skip.value(at, 1)) {
        return std::nullopt;
      }
      members.emplace_back(name, text.substr(value_at, at - value_at));
      skip.blanks(at);
      if (at >= text.size()) return std::nullopt;
      if (text[at] == '}') {
        ++at;
        break;
      }
      if (text[at] != ',') return std::nullopt;
      ++at;
    }
  }
  skip.blanks(at);
  if (at != text.size()) return std::nullopt;
  return members;
}

Json parse_file_document(std::string_view text, const JsonKeep* keep) {
  return parse_json_within(text, std::max(FILE_DOCUMENT_MEMORY_FACTOR * text.size(), FILE_DOCUMENT_MEMORY_FLOOR), keep);
}

}  // namespace qm
