// The library's JSON reader behind the plain one: it reads everything the
// plain reader gives up on, and takes the NaN / Infinity / -Infinity words
// our own writer emits.
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/json_text_read_internal.hpp"

namespace qm::json_read {

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

namespace {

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
  SpecialNumberSax(Json& result, const std::vector<SpecialNumber>& specials, JsonCost& cost, const JsonKeep* keep)
      : root_(result), specials_(specials), cost_(cost), keep_(keep) {}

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
  // The library hands out its token buffer, grown a character at a time:
  // what is kept of it is cut to its size.
  bool string(Json::string_t& v) {
    if (passing_over()) return true;
    charge(JsonCost::BLOCK + JsonCost::text(v.size()));
    if (v.capacity() > v.size()) v.shrink_to_fit();
    return value(Json(std::move(v)));
  }
  bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& k) {
    if (skipping_ > 0) return true;
    const JsonKeep::Member decided = keeps_.back() != nullptr ? keeps_.back()->member(k) : JsonKeep::Member{};
    drop_next_ = !decided.kept;
    member_keep_ = decided.inner;
    if (k.capacity() > k.size()) k.shrink_to_fit();
    key_ = std::move(k);
    return true;
  }

  // The library's reader is told nothing: a refusal ends its run.
  void charge(std::size_t bytes) {
    if (!cost_.charge(bytes)) throw JsonTooLarge("the JSON document needs more memory than it may take");
  }
  bool end_object() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    settle_repeated_keys(*stack_.back());
    close();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    close();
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
    charge(top.is_array() ? sizeof(Json) : JsonCost::member(key_.size()));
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

  // Whether the value now met lies in a member the filter drops, or is one.
  bool passing_over() {
    if (skipping_ > 0) return true;
    if (!drop_next_) return false;
    drop_next_ = false;
    return true;
  }

  bool value(Json&& v) {
    if (passing_over()) return true;
    place(std::move(v));
    if (!stack_.empty() && stack_.back()->is_array()) item_read();
    return true;
  }

  void close() {
    stack_.pop_back();
    keeps_.pop_back();
    cuts_.pop_back();
    if (!stack_.empty() && stack_.back()->is_array()) item_read();
  }

  // A list's item read whole: past the list's cut (the plain reader's
  // rule: once the list has met the filter's count of items it is sure are
  // refused, no later one is looked at) it is let go, charged all the same.
  void item_read() {
    Cut& cut = cuts_.back();
    if (cut.limit == 0) return;
    auto& items = stack_.back()->get_ref<Json::array_t&>();
    if (cut.refused >= cut.limit) {
      items.pop_back();
    } else if (keeps_.back()->item()->refused_for_sure(items.back())) {
      ++cut.refused;
    }
  }

  bool open(Json::value_t kind) {
    if (static_cast<int>(stack_.size()) + skipping_ >= JSON_MAX_NESTING)
      throw ValueError("invalid JSON: nested too deeply");
    if (passing_over()) {
      ++skipping_;
      return true;
    }
    const JsonKeep* here = keep_;
    if (!stack_.empty()) {
      const JsonKeep* around = keeps_.back();
      here = stack_.back()->is_array() ? (around != nullptr ? around->item() : nullptr) : member_keep_;
    }
    charge(JsonCost::BLOCK);
    stack_.push_back(place(Json(kind)));
    keeps_.push_back(here);
    const JsonKeep* items_keep = kind == Json::value_t::array && here != nullptr ? here->item() : nullptr;
    cuts_.push_back({items_keep != nullptr ? items_keep->refusals_that_end_the_list() : 0, 0});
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
  JsonCost& cost_;
  const JsonKeep* keep_;
  std::vector<Json*> stack_;
  std::vector<const JsonKeep*> keeps_;  // the filter of each container in stack_
  struct Cut {
    std::size_t limit = 0;  // 0: every item is kept
    std::size_t refused = 0;
  };
  std::vector<Cut> cuts_;                  // of each container in stack_ (a list's only)
  const JsonKeep* member_keep_ = nullptr;  // of the member whose key was read last
  bool drop_next_ = false;                 // the next value is a dropped member's
  int skipping_ = 0;                       // containers open inside a dropped member
  std::string key_;
  std::size_t number_count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

Json read_json_with_number_words(std::string_view text, JsonCost& cost, const JsonKeep* keep) {
  std::vector<SpecialNumber> specials;
  const std::optional<std::string> replaced = replace_number_words(text, specials);
  const std::string_view prepared = replaced ? std::string_view(*replaced) : text;
  Json result;
  SpecialNumberSax sax(result, specials, cost, keep);
  try {
    Json::sax_parse(prepared.begin(), prepared.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& ex) {
    throw ValueError(std::string("invalid JSON: ") + ex.what());
  }
  return result;
}

}  // namespace qm::json_read
