#pragma once
// The text of a long streamed answer gathered a piece at a time: each piece
// goes to the writer once it holds about `piece_bytes`, so an answer of tens
// of megabytes is never held whole beside what it is made from.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "http/http_core.hpp"

namespace qm::http {

class PiecedAnswer {
 public:
  static constexpr std::size_t PIECE_BYTES = 64 * 1024;

  explicit PiecedAnswer(StreamWriter& out, std::size_t piece_bytes = PIECE_BYTES)
      : out_(out), piece_bytes_(piece_bytes) {
    piece_.reserve(piece_bytes + 4096);
  }
  PiecedAnswer& operator+=(std::string_view text) {
    piece_ += text;
    return *this;
  }
  PiecedAnswer& operator+=(char c) {
    piece_ += c;
    return *this;
  }
  // `object`'s text as a text of it written whole reads (compact, its
  // members in order), but for the members `own_value(key, value)` writes
  // itself, saying so by returning true: a long list handed over apart
  // from the answer is written in its place.
  template <typename OwnValue>
  void members(const Json& object, const OwnValue& own_value) {
    piece_ += '{';
    bool first = true;
    for (const auto& [key, value] : object.items()) {
      if (!first) piece_ += ',';
      first = false;
      piece_ += to_json_text(Json(key), JsonStyle::Http);
      piece_ += ':';
      if (!own_value(key, value)) piece_ += to_json_text(value, JsonStyle::Http);
      flush_if_full();
    }
    piece_ += '}';
  }
  // Writes the piece once it is full.
  void flush_if_full() {
    if (piece_.size() >= piece_bytes_) flush();
  }
  // Writes what is gathered, full or not.
  void flush() {
    out_.write(piece_);
    piece_.clear();
  }

 private:
  StreamWriter& out_;
  std::size_t piece_bytes_;
  std::string piece_;
};

// An answer made before it is sent, whose long lists wait as the texts of
// their items rather than as a tree of them and then one text of it all:
// `head` is the answer with an empty list (or object) in each listed
// member's place, each text an item as its list holds it (a member's
// `"name":value` in an object). Every part is a text already, so nothing
// left to write can fail once the answer has started.
struct ListedAnswer {
  struct List {
    List(std::string list_key, std::vector<std::string> list_items = {})
        : key(std::move(list_key)), items(std::move(list_items)) {}
    std::string key;
    std::vector<std::string> items;
    // Or `made` items, each made from its place as it is written: for items
    // whose every part was checked to have a text before the answer starts.
    std::size_t made = 0;
    std::function<std::string(std::size_t)> make;
    std::size_t size() const { return make ? made : items.size(); }
    // Item `i`'s text, let go of where it was held.
    std::string take(std::size_t i) { return make ? make(i) : std::move(items[i]); }
  };
  Json head;
  std::vector<List> lists;

  // The text of the whole answer, a piece at a time, each item let go once
  // written.
  void write(StreamWriter& out) {
    PiecedAnswer piece(out);
    piece.members(head, [&](const std::string& key, const Json& value) {
      List* list = listed(key, value);
      if (list == nullptr) return false;
      const bool object = value.is_object();
      piece += object ? '{' : '[';
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) piece += ',';
        piece += list->take(i);
        piece.flush_if_full();
      }
      std::vector<std::string>().swap(list->items);
      piece += object ? '}' : ']';
      return true;
    });
    piece.flush();
  }

  // The whole answer as one value, the lists read back into their places.
  Json whole() && {
    for (auto& [key, value] : head.items()) {
      List* list = listed(key, value);
      if (list == nullptr) continue;
      const bool object = value.is_object();
      std::string text(1, object ? '{' : '[');
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) text += ',';
        text += list->take(i);
      }
      text += object ? '}' : ']';
      list->items.clear();
      value = parse_json(text);
    }
    return std::move(head);
  }

 private:
  List* listed(const std::string& key, const Json& value) {
    if (!(value.is_array() || value.is_object()) || !value.empty()) return nullptr;
    for (List& list : lists)
      if (list.key == key) return &list;
    return nullptr;
  }
};

// The answer of `answer` as the server sends it: written a piece at a time.
inline Response listed_answer_response(ListedAnswer&& answer) {
  auto held = std::make_shared<ListedAnswer>(std::move(answer));
  return Response::streamed("application/json", [held](StreamWriter& out) { held->write(out); });
}

}  // namespace qm::http
