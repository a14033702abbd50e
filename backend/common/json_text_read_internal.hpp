// What the two JSON readers share: the plain reader of json_text_read.cpp
// and the library's reader behind it (json_text_read_words.cpp). Not for
// use outside these two files.
#pragma once

#include <locale.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_text.hpp"

namespace qm::json_read {

// What a document's pieces hold in memory, about: every value its slot in
// its container (a member's slot holds its key too), every container and
// every text its own block, and a long text or key its characters.
struct JsonCost {
  std::size_t budget = SIZE_MAX;
  std::size_t used = 0;
  std::size_t peak = 0;                          // the most `used` has been since it was last set
  static constexpr std::size_t SHORT_TEXT = 15;  // kept inside the string itself
  static constexpr std::size_t BLOCK = 32;       // a container's or text's own block

  bool charge(std::size_t bytes) {
    used += bytes;
    peak = std::max(peak, used);
    return used <= budget;
  }
  static std::size_t text(std::size_t size) { return size > SHORT_TEXT ? size + 1 : 0; }
  static std::size_t member(std::size_t key_size) { return sizeof(std::pair<std::string, Json>) + text(key_size); }
};

// The characters of a bare word (true, NaN, -Infinity, a number).
bool is_word_char(char c);

// The "C" locale, for reading numbers whatever the process's locale is.
locale_t c_locale();

// Reads `text` with the library's reader, NaN / Infinity / -Infinity and
// numbers past the double range included, charging `cost` and keeping only
// what `keep` asks for. Throws ValueError "invalid JSON: ..." on a fault.
Json read_json_with_number_words(std::string_view text, JsonCost& cost, const JsonKeep* keep);

}  // namespace qm::json_read
