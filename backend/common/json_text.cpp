// The system's JSON text form: one writer for every style, and a reader that
// also takes the NaN / Infinity / -Infinity words our own writer emits.
//
// Texts that are not valid UTF-8 are written with each ill-formed sequence
// replaced by U+FFFD, so the output is always valid JSON.
#include "common/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace qm {

namespace {

using Layout = JsonFormat;

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned value) {
  out += "\\u";
  out += HEX[(value >> 12) & 0xF];
  out += HEX[(value >> 8) & 0xF];
  out += HEX[(value >> 4) & 0xF];
  out += HEX[value & 0xF];
}

void append_code_point(std::string& out, char32_t cp, bool ascii) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  if (cp < 0x20) {
    append_u_escape(out, static_cast<unsigned>(cp));
  } else if (cp < 0x7F) {
    out += static_cast<char>(cp);
  } else if (!ascii) {
    out += utf8_encode(cp);
  } else if (cp < 0x10000) {
    append_u_escape(out, static_cast<unsigned>(cp));
  } else {
    const unsigned v = static_cast<unsigned>(cp) - 0x10000;
    append_u_escape(out, 0xD800 | (v >> 10));
    append_u_escape(out, 0xDC00 | (v & 0x3FF));
  }
}

void append_string(std::string& out, std::string_view raw, bool ascii) {
  const bool plain_ascii =
      std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  out += '"';
  if (plain_ascii) {
    // Runs that need no escape go out whole: large documents are mostly such text.
    std::size_t run = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const auto c = static_cast<unsigned char>(raw[i]);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
      out.append(raw.data() + run, i - run);
      append_code_point(out, c, ascii);
      run = i + 1;
    }
    out.append(raw.data() + run, raw.size() - run);
  } else {
    // Non-ASCII texts are decoded once, which also replaces ill-formed UTF-8.
    for (const char32_t cp : utf8_decode(raw)) append_code_point(out, cp, ascii);
  }
  out += '"';
}

void append_float(std::string& out, double x, const Layout& layout) {
  if (std::isfinite(x)) {
    out += float_text(x);
    return;
  }
  if (!layout.allow_nan) {
    throw ValueError("Out of range float values are not JSON compliant: " + float_text(x));
  }
  if (std::isnan(x)) {
    out += "NaN";
  } else {
    out += x > 0 ? "Infinity" : "-Infinity";
  }
}

void newline(std::string& out, const Layout& layout, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(layout.indent * level), ' ');
}

void append_value(std::string& out, const Json& value, const Layout& layout, int level) {
  if (level >= JSON_MAX_NESTING) throw ValueError("JSON value nested too deeply to write");
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_float(out, value.get<double>(), layout);
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), layout.ascii);
      return;
    case Json::value_t::binary:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::discarded:
      throw TypeError("a discarded value is not JSON serializable");
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += layout.item_separator;
        first = false;
        if (layout.indent >= 0) newline(out, layout, level + 1);
        append_value(out, item, layout, level + 1);
      }
      if (layout.indent >= 0) newline(out, layout, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      if (layout.sort_keys) {
        // Byte order of UTF-8 is code-point order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) out += layout.item_separator;
        first = false;
        if (layout.indent >= 0) newline(out, layout, level + 1);
        append_string(out, *key, layout.ascii);
        out += layout.key_separator;
        append_value(out, *item, layout, level + 1);
      }
      if (layout.indent >= 0) newline(out, layout, level);
      out += '}';
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Reading

// A number word that JSON itself lacks, found by the pre-pass: the index of
// the number token it stands in for, and its value.
struct SpecialNumber {
  std::size_t index;
  double value;
};

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view w) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    return i - start;
  };
  if (i < w.size() && w[i] == '-') ++i;
  if (i < w.size() && w[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < w.size() && w[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == w.size();
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// A number beyond the double range reads as an infinity (the JSON library
// would refuse it); nullopt for every other token.
std::optional<double> overflowing_number(std::string_view word) {
  // Only an exponent or more digits than a double holds can overflow.
  if (word.size() < 300 && word.find_first_of("eE") == std::string_view::npos) return std::nullopt;
  if (!is_json_number(word)) return std::nullopt;
  const std::string token(word);
  const double value = strtod_l(token.c_str(), nullptr, c_locale());
  if (std::isinf(value)) return value;
  return std::nullopt;
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Finds every NaN / Infinity / -Infinity word (and every number too large
// for a double) outside strings and records which number token it stands
// for. Every other number token is counted too, so the reader can tell the
// stand-ins apart from a literal 0 in the text. Answers the text the JSON
// library reads: each such word replaced by "0" padded with blanks (so error
// positions stay the same), or nothing when the text has none, so that the
// common case costs no copy of the body.
std::optional<std::string> replace_number_words(std::string_view text, std::vector<SpecialNumber>& specials) {
  std::optional<std::string> out;
  std::size_t number_index = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
      ++i;
      continue;
    }
    if (!is_word_char(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    double special = 0.0;
    bool is_special = true;
    if (word == "NaN") {
      special = std::numeric_limits<double>::quiet_NaN();
    } else if (word == "Infinity") {
      special = std::numeric_limits<double>::infinity();
    } else if (word == "-Infinity") {
      special = -std::numeric_limits<double>::infinity();
    } else if (const auto big = overflowing_number(word)) {
      special = *big;
    } else {
      is_special = false;
    }
    if (is_special) {
      specials.push_back({number_index, special});
      if (!out) out.emplace(text);
      (*out)[i] = '0';
      std::fill(out->begin() + static_cast<std::ptrdiff_t>(i) + 1, out->begin() + static_cast<std::ptrdiff_t>(end),
                ' ');
      ++number_index;
    } else if (word.front() == '-' || (word.front() >= '0' && word.front() <= '9')) {
      ++number_index;
    }
    i = end;
  }
  return out;
}

// Builds the document like the library's own DOM reader, swapping the
// recorded number tokens for their special values. Objects are filled in
// linear time: members are appended without the ordered map's key search,
// and a repeated key is settled once the object is complete (its first
// position, its last value), so a body of many keys costs no more than its
// size.
class SpecialNumberSax {
 public:
  SpecialNumberSax(Json& result, const std::vector<SpecialNumber>& specials) : root_(result), specials_(specials) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    if (const auto* s = next_special()) return value(Json(s->value));
    return value(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (const auto* s = next_special()) return value(Json(s->value));
    return value(Json(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    if (const auto* s = next_special()) return value(Json(s->value));
    return value(Json(v));
  }
  bool string(Json::string_t& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    settle_repeated_keys(*stack_.back());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
      const auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    throw ValueError("invalid JSON: " + message);
  }

 private:
  using Members = Json::object_t::Container;

  const SpecialNumber* next_special() {
    const std::size_t index = number_count_++;
    if (next_ < specials_.size() && specials_[next_].index == index) return &specials_[next_++];
    return nullptr;
  }

  // Places a finished value in the container being built and answers where
  // it now lives. A container's last member never moves while a nested
  // value is built inside it, so the stack's pointers stay valid.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    key_.clear();
    return &members.back().second;
  }

  bool value(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json::value_t kind) {
    if (static_cast<int>(stack_.size()) >= JSON_MAX_NESTING) throw ValueError("invalid JSON: nested too deeply");
    stack_.push_back(place(Json(kind)));
    return true;
  }

  // A repeated key keeps the position of its first occurrence and the value
  // of its last, as the ordered map's own insertion would.
  static void settle_repeated_keys(Json& object) {
    auto& members = static_cast<Members&>(object.get_ref<Json::object_t&>());
    if (members.size() < 2) return;
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(members.size());
    bool repeated = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!first.emplace(members[i].first, i).second) repeated = true;
    }
    if (!repeated) return;
    // The winning value of each key, by the index of its first occurrence.
    std::vector<std::size_t> last(members.size(), SIZE_MAX);
    for (std::size_t i = 0; i < members.size(); ++i) last[first.at(members[i].first)] = i;
    Members settled;
    settled.reserve(first.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (last[i] == SIZE_MAX) continue;
      settled.emplace_back(members[i].first, std::move(members[last[i]].second));
    }
    first.clear();
    members.swap(settled);
  }

  Json& root_;
  const std::vector<SpecialNumber>& specials_;
  std::vector<Json*> stack_;
  std::string key_;
  std::size_t number_count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

JsonFormat json_format(JsonStyle style) {
  switch (style) {
    case JsonStyle::Protocol:
      return {true, false, true, -1, ", ", ": "};
    case JsonStyle::File:
      return {true, false, true, 2, ",", ": "};
    case JsonStyle::FileUnicode:
      return {false, false, true, 2, ",", ": "};
    case JsonStyle::Http:
      return {false, false, false, -1, ",", ":"};
    case JsonStyle::Canonical:
      return {true, true, true, -1, ",", ":"};
  }
  throw ValueError("unknown JSON style");
}

std::string to_json_text(const Json& value, const JsonFormat& format) {
  std::string out;
  append_value(out, value, format, 0);
  return out;
}

std::string to_json_text(const Json& value, JsonStyle style) { return to_json_text(value, json_format(style)); }

Json parse_json(std::string_view text) {
  std::vector<SpecialNumber> specials;
  const std::optional<std::string> replaced = replace_number_words(text, specials);
  const std::string_view prepared = replaced ? std::string_view(*replaced) : text;
  Json result;
  SpecialNumberSax sax(result, specials);
  try {
    Json::sax_parse(prepared.begin(), prepared.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& ex) {
    throw ValueError(std::string("invalid JSON: ") + ex.what());
  }
  return result;
}

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace qm
