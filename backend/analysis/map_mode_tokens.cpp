#include "analysis/map_mode_tokens.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include <unicode/uchar.h>

#include "analysis/map_mode_scoring.hpp"

namespace qm::analysis {

const std::array<TokenWeight, 57> DRUM_TOKEN_WEIGHTS = {{
    {"drum", 2.3},       {"drums", 2.5},      {"drum kit", 3.2},   {"drumkit", 3.2},    {"percussion", 2.5},
    {"perc", 1.6},       {"rhythm kit", 2.8}, {"rhythm set", 2.8}, {"kick", 2.5},       {"kick drum", 3.0},
    {"bass drum", 3.0},  {"bd", 1.4},         {"snare", 2.7},      {"snare drum", 3.0}, {"sd", 1.3},
    {"rim", 1.5},        {"rimshot", 2.2},    {"side stick", 2.0}, {"sidestick", 2.0},  {"hihat", 2.7},
    {"hi hat", 2.7},     {"hi-hat", 2.7},     {"closed hat", 2.5}, {"open hat", 2.5},   {"pedal hat", 2.5},
    {"foot hat", 2.5},   {"cymbal", 2.1},     {"crash", 2.0},      {"ride", 2.0},       {"splash", 2.0},
    {"china", 1.8},      {"tom", 1.9},        {"floor tom", 2.2},  {"clap", 2.0},       {"snap", 1.5},
    {"cowbell", 1.8},    {"shaker", 1.8},     {"tambourine", 1.8}, {"conga", 1.8},      {"bongo", 1.8},
    {"timbale", 1.8},    {"cabasa", 1.8},     {"clave", 1.8},      {"guiro", 1.8},      {"maracas", 1.8},
    {"תופים", 3.0},       // drums
    {"ערכת תופים", 3.4},  // drum kit
    {"קיק", 2.5},         // kick
    {"סנר", 2.7},         // snare
    {"הייהט", 2.7},       // hi-hat (one word)
    {"היי הט", 2.7},      // hi-hat (two words)
    {"מצילה", 2.0},       // cymbal
    {"קראש", 2.0},        // crash
    {"רייד", 2.0},        // ride
    {"טום", 1.9},         // tom
    {"מחיאת כף", 1.8},    // hand clap
    {"כלי הקשה", 2.5},    // percussion instruments
}};

const std::array<TokenWeight, 57> INSTRUMENT_TOKEN_WEIGHTS = {{
    {"piano", 2.7},
    {"grand piano", 3.0},
    {"upright piano", 3.0},
    {"electric piano", 2.8},
    {"e piano", 2.5},
    {"epiano", 2.5},
    {"rhodes", 2.8},
    {"wurlitzer", 2.8},
    {"clavinet", 2.4},
    {"organ", 2.6},
    {"violin", 2.7},
    {"viola", 2.7},
    {"cello", 2.7},
    {"contrabass", 2.5},
    {"double bass", 2.5},
    {"strings", 2.5},
    {"string ensemble", 2.8},
    {"harp", 2.5},
    {"guitar", 2.6},
    {"acoustic guitar", 2.8},
    {"electric guitar", 2.8},
    {"bass guitar", 2.8},
    {"sax", 2.5},
    {"saxophone", 2.7},
    {"flute", 2.6},
    {"clarinet", 2.6},
    {"oboe", 2.6},
    {"bassoon", 2.6},
    {"trumpet", 2.6},
    {"trombone", 2.6},
    {"horn", 2.2},
    {"french horn", 2.7},
    {"brass", 2.4},
    {"choir", 2.5},
    {"vocal", 2.3},
    {"voice", 1.7},
    {"synth", 1.9},
    {"synthesizer", 2.1},
    {"lead", 1.6},
    {"pad", 1.6},
    {"pluck", 1.5},
    {"keys", 1.6},
    {"פסנתר", 3.0},    // piano
    {"אורגן", 2.7},    // organ
    {"גיטרה", 2.7},    // guitar
    {"בס", 1.5},       // bass
    {"כינור", 2.8},    // violin
    {"ויולה", 2.8},    // viola
    {"צ׳לו", 2.8},     // cello (with the geresh mark U+05F3)
    {"צלו", 2.8},      // cello (without the geresh)
    {"מיתרים", 2.6},   // strings
    {"סקסופון", 2.8},  // saxophone
    {"חליל", 2.7},     // flute
    {"קלרינט", 2.7},   // clarinet
    {"חצוצרה", 2.7},   // trumpet
    {"טרומבון", 2.7},  // trombone
    {"מקהלה", 2.6},    // choir
}};

namespace {

// The code point that starts at byte `pos`, or U+FFFD for a broken sequence.
char32_t code_point_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  if (pos + length > text.size()) return 0xFFFD;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// The code point that ends right before byte `pos` (pos > 0).
char32_t code_point_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  return code_point_at(text, start);
}

}  // namespace

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  if (cp > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

bool whole_word_at(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > 0 && is_word_char(code_point_before(text, begin))) return false;
  if (end < text.size() && is_word_char(code_point_at(text, end))) return false;
  return true;
}

TokenTable::TokenTable(std::span<const TokenWeight> weights)
    : TokenTable(std::vector<std::span<const TokenWeight>>{weights}) {}

TokenTable::TokenTable(std::vector<std::span<const TokenWeight>> groups) : group_count_(groups.size()) {
  // Entries whose normalised forms coincide ("hi hat", "hi-hat", or one word
  // in two lists) share one pattern and hit together.
  std::map<std::string, int> pattern_index;
  std::vector<std::string> patterns;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const auto& w : groups[g]) {
      std::string normalised = map_mode_detail::normalize_text(w.token);
      int pattern = -1;
      if (!normalised.empty()) {
        const auto [it, added] = pattern_index.emplace(normalised, static_cast<int>(patterns.size()));
        if (added) patterns.push_back(normalised);
        pattern = it->second;
      }
      entries_.push_back({std::string(w.token), w.weight, pattern, g});
    }
  }

  // Bytes that occur in no pattern share class 0: a smaller transition table.
  byte_class_.fill(0);
  for (const auto& p : patterns) {
    for (const char c : p) {
      auto& cls = byte_class_[static_cast<unsigned char>(c)];
      if (cls == 0) cls = static_cast<std::uint8_t>(class_count_++);
    }
  }

  // The trie, then the failure links breadth first, folded into a complete
  // transition table (every state has a move on every class).
  const std::size_t nc = class_count_;
  next_.assign(nc, -1);
  output_.assign(1, {});
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    std::int32_t state = 0;
    for (const char c : patterns[p]) {
      const std::size_t slot = static_cast<std::size_t>(state) * nc + byte_class_[static_cast<unsigned char>(c)];
      if (next_[slot] < 0) {
        next_[slot] = static_cast<std::int32_t>(output_.size());
        output_.emplace_back();
        next_.resize(next_.size() + nc, -1);
      }
      state = next_[slot];
    }
    output_[static_cast<std::size_t>(state)].push_back(static_cast<std::int32_t>(p));
    pattern_lengths_.push_back(patterns[p].size());
    max_pattern_length_ = std::max(max_pattern_length_, patterns[p].size());
  }
  std::vector<std::int32_t> fail(output_.size(), 0);
  std::deque<std::int32_t> queue;
  for (std::size_t c = 0; c < nc; ++c) {
    auto& move = next_[c];
    if (move < 0) {
      move = 0;
    } else {
      fail[static_cast<std::size_t>(move)] = 0;
      queue.push_back(move);
    }
  }
  while (!queue.empty()) {
    const auto state = static_cast<std::size_t>(queue.front());
    queue.pop_front();
    const auto& inherited = output_[static_cast<std::size_t>(fail[state])];
    output_[state].insert(output_[state].end(), inherited.begin(), inherited.end());
    for (std::size_t c = 0; c < nc; ++c) {
      auto& move = next_[state * nc + c];
      const auto fallback = next_[static_cast<std::size_t>(fail[state]) * nc + c];
      if (move < 0) {
        move = fallback;
      } else {
        fail[static_cast<std::size_t>(move)] = fallback;
        queue.push_back(move);
      }
    }
  }
  // Each move holds the target's row offset shifted left by one, with a low
  // bit that says whether a pattern ends there: the scan's serial chain is
  // then a load and a shift per byte.
  for (auto& move : next_) {
    const auto target = static_cast<std::size_t>(move);
    move = static_cast<std::int32_t>(((target * nc) << 1) | (output_[target].empty() ? 0u : 1u));
  }
}

std::vector<char> TokenTable::scan(std::string_view text) const {
  std::vector<char> found(pattern_lengths_.size(), 0);
  std::size_t remaining = pattern_lengths_.size();
  const auto record = [&](std::size_t row, std::size_t end) {
    for (const auto p : output_[row / class_count_]) {
      auto& flag = found[static_cast<std::size_t>(p)];
      if (flag) continue;
      if (whole_word_at(text, end - pattern_lengths_[static_cast<std::size_t>(p)], end)) {
        flag = 1;
        --remaining;
      }
    }
  };

  // One walk through the automaton is a chain of dependent loads, one per
  // byte. The text is cut into STREAMS pieces walked side by side, so their
  // loads overlap. Each piece after the first starts longest-1 bytes early
  // from the root: a state is a suffix of at most that many bytes, so the
  // walk is exact by the piece's first byte, and what it meets before that
  // belongs to the previous piece.
  constexpr std::size_t STREAMS = 4;  // the walk below is written out for four
  const std::size_t longest = max_pattern_length_;
  const std::size_t piece = (text.size() + STREAMS - 1) / STREAMS;
  const bool split = piece >= 4 * longest;  // short texts: one walk
  std::array<std::size_t, STREAMS> pos{}, stop{}, from{}, row{};
  for (std::size_t k = 0; k < STREAMS; ++k) {
    if (!split) {
      from[k] = pos[k] = stop[k] = k == 0 ? 0 : text.size();
      if (k == 0) stop[k] = text.size();
      continue;
    }
    from[k] = std::min(text.size(), k * piece);
    stop[k] = std::min(text.size(), from[k] + piece);
    pos[k] = from[k] >= longest - 1 ? from[k] - (longest - 1) : 0;
  }

  const std::int32_t* const next = next_.data();
  const std::uint8_t* const cls = byte_class_.data();
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto on_hit = [&](std::size_t k, std::size_t move, std::size_t end) {
    if ((move & 1u) != 0 && end > from[k]) record(move >> 1, end);
  };
  // The side-by-side walk, written out so the four states stay in registers.
  std::size_t common = text.size();
  for (std::size_t k = 0; k < STREAMS; ++k) common = std::min(common, stop[k] - pos[k]);
  std::size_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  const std::size_t p0 = pos[0], p1 = pos[1], p2 = pos[2], p3 = pos[3];
  for (std::size_t i = 0; i < common && remaining > 0; ++i) {
    const auto m0 = static_cast<std::size_t>(next[r0 + cls[bytes[p0 + i]]]);
    const auto m1 = static_cast<std::size_t>(next[r1 + cls[bytes[p1 + i]]]);
    const auto m2 = static_cast<std::size_t>(next[r2 + cls[bytes[p2 + i]]]);
    const auto m3 = static_cast<std::size_t>(next[r3 + cls[bytes[p3 + i]]]);
    r0 = m0 >> 1;
    r1 = m1 >> 1;
    r2 = m2 >> 1;
    r3 = m3 >> 1;
    if (((m0 | m1 | m2 | m3) & 1u) != 0) {
      on_hit(0, m0, p0 + i + 1);
      on_hit(1, m1, p1 + i + 1);
      on_hit(2, m2, p2 + i + 1);
      on_hit(3, m3, p3 + i + 1);
    }
  }
  row = {r0, r1, r2, r3};
  for (std::size_t k = 0; k < STREAMS; ++k) {
    for (pos[k] += common; pos[k] < stop[k] && remaining > 0;) {
      const auto move = static_cast<std::size_t>(next[row[k] + cls[bytes[pos[k]]]]);
      row[k] = move >> 1;
      on_hit(k, move, ++pos[k]);
    }
  }
  return found;
}

std::vector<std::vector<TokenHit>> TokenTable::find_groups(std::string_view text) const {
  const std::vector<char> found = scan(text);
  std::vector<std::vector<TokenHit>> groups(group_count_);
  for (const auto& e : entries_) {
    if (e.pattern >= 0 && found[static_cast<std::size_t>(e.pattern)]) groups[e.group].push_back({e.token, e.weight});
  }
  for (auto& hits : groups) {
    std::stable_sort(hits.begin(), hits.end(), [](const TokenHit& a, const TokenHit& b) {
      if (a.weight != b.weight) return a.weight > b.weight;
      return a.token < b.token;  // byte order of UTF-8 is code-point order
    });
  }
  return groups;
}

std::vector<TokenHit> TokenTable::find(std::string_view text) const { return std::move(find_groups(text).front()); }

const TokenTable& drum_token_table() {
  static const TokenTable table(DRUM_TOKEN_WEIGHTS);
  return table;
}

const TokenTable& instrument_token_table() {
  static const TokenTable table(INSTRUMENT_TOKEN_WEIGHTS);
  return table;
}

const TokenTable& name_token_tables() {
  static const TokenTable table(
      std::vector<std::span<const TokenWeight>>{DRUM_TOKEN_WEIGHTS, INSTRUMENT_TOKEN_WEIGHTS});
  return table;
}

}  // namespace qm::analysis
