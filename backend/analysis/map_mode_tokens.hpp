#pragma once
// Name words that speak for a drum kit or for a melodic instrument, with
// their weights, and the whole-word search that finds them in a name text.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::analysis {

struct TokenWeight {
  std::string_view token;  // as printed to the user, UTF-8
  double weight;
};

struct TokenHit {
  std::string token;
  double weight;
  bool operator==(const TokenHit&) const = default;
};

// 57 entries each. The Hebrew tokens are user-facing words: byte for byte,
// the geresh form (U+05F3) and the plain form are separate entries.
extern const std::array<TokenWeight, 57> DRUM_TOKEN_WEIGHTS;
extern const std::array<TokenWeight, 57> INSTRUMENT_TOKEN_WEIGHTS;

// A token table prepared for searching: every token normalised once, and one
// automaton that finds all of them in a single pass over the text, so a map
// with thousands of long sample paths costs one scan, not one per token.
class TokenTable {
 public:
  explicit TokenTable(std::span<const TokenWeight> weights);
  // Several lists searched in one pass; find_groups answers per list.
  explicit TokenTable(std::vector<std::span<const TokenWeight>> groups);

  // The entries found in `normalised_text` as whole words or phrases (no word
  // character right before or after), each at most once; sorted by weight,
  // highest first, equal weights by token in code-point order. The text must
  // come from normalize_text: the search compares it as it stands.
  std::vector<TokenHit> find(std::string_view normalised_text) const;
  // The same, one answer per list the table was built from, in that order.
  std::vector<std::vector<TokenHit>> find_groups(std::string_view normalised_text) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string token;
    double weight;
    int pattern;  // index into pattern_lengths_, -1 when the token normalises to nothing
    std::size_t group;
  };
  std::vector<char> scan(std::string_view text) const;
  std::size_t group_count_ = 1;
  std::vector<Entry> entries_;
  std::vector<std::size_t> pattern_lengths_;
  std::size_t max_pattern_length_ = 1;
  std::array<std::uint8_t, 256> byte_class_{};
  std::size_t class_count_ = 1;
  // state * class_count_ + class -> (target * class_count_) << 1 | whether a pattern ends at the target
  std::vector<std::int32_t> next_;
  std::vector<std::vector<std::int32_t>> output_;  // state -> patterns ending here
};

// A Unicode letter or number, or the underscore: what a whole-word match
// may not touch on either side.
bool is_word_char(char32_t cp);
// Whether text[begin, end) has no word character right before or after it.
// Both offsets must sit on code-point boundaries.
bool whole_word_at(std::string_view text, std::size_t begin, std::size_t end);

const TokenTable& drum_token_table();
const TokenTable& instrument_token_table();
// Both lists in one table: the drum hits, then the instrument hits.
const TokenTable& name_token_tables();

}  // namespace qm::analysis
