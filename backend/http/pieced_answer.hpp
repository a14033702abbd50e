#pragma once
// The text of a long streamed answer gathered a piece at a time: each piece
// goes to the writer once it holds about `piece_bytes`, so an answer of tens
// of megabytes is never held whole beside what it is made from.
#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace qm::http
