/*
 * Tests the building blocks of the map-mode verdict one at a time, roughly in the order data
 * passes through them. Loose Json values are clamped and names normalised, the normalised text is
 * searched for weighted tokens, and evidence scores are totalled and turned into a confidence.
 * Most tests are tables of cases that print the case on failure. The random search test compares
 * the token tables with contains_token, which proves something only while the two do not share
 * their search code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/map_mode_scoring.hpp"
#include "analysis/map_mode_tokens.hpp"

namespace qm::analysis::map_mode_detail {
namespace {

// Drops the weights but keeps the order, so comparisons on the result still check how hits are
// sorted.
std::vector<std::string> tokens_of(const std::vector<TokenHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.token);
  return out;
}

// Conversion comes first and clamping second. What cannot be read gives the fallback, returned as
// it is even outside the bounds (500 for 0 to 127), while a readable value out of range gives the
// nearest bound. Text must be a whole integer, whereas reals are cut toward zero, so 60.9 gives 60
// but "60.5" gives the fallback.
TEST(MapModeClampInt, ConversionAndBounds) {
  struct Case {
    const char* name;
    Json value;
    std::int64_t minimum, maximum, fallback, expect;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The huge values have to be bounded before they are narrowed. Converting 1e300 to a 64-bit
  // integer is undefined in C++, and the largest unsigned value would wrap to -1 and clamp to 0
  // instead of 127.
  const std::vector<Case> cases = {
      {"integer text", "64", 0, 127, 60, 64},
      {"signed text with blanks", " -3 ", 0, 127, 60, 0},
      {"text with a fraction falls back", "60.5", 0, 127, 60, 60},
      {"real cut toward zero", 60.9, 0, 127, 50, 60},
      {"negative real cut toward zero", -0.5, 0, 127, 60, 0},
      {"negative real keeps its integer part", -2.9, -10, 127, 60, -2},
      {"true is 1", true, 0, 127, 60, 1},
      {"false is 0", false, 0, 127, 60, 0},
      {"absent falls back", nullptr, 0, 127, 60, 60},
      {"above the bound", 1000, 0, 127, 60, 127},
      {"fallback outside the bounds comes back unchanged", nullptr, 0, 127, 500, 500},
      {"digit underscores", "1_00", 0, 127, 60, 100},
      {"double underscore fails", "1__00", 0, 127, 60, 60},
      {"hexadecimal fails", "0x10", 0, 127, 60, 60},
      {"empty text fails", "", 0, 127, 60, 60},
      {"exponent text fails", "1e2", 0, 127, 60, 60},
      {"not a number fails", nan, 0, 127, 60, 60},
      {"infinity fails", std::numeric_limits<double>::infinity(), 0, 127, 60, 60},
      {"a list fails", Json::array({1}), 0, 127, 60, 60},
      {"huge real clamps", 1e300, 0, 127, 60, 127},
      {"huge negative real clamps", -1e300, 0, 127, 60, 0},
      {"integer text past 64 bits clamps", "99999999999999999999", 0, 127, 60, 127},
      {"negative integer text past 64 bits clamps", "-99999999999999999999", 0, 127, 60, 0},
      {"unsigned past int64 clamps", std::numeric_limits<std::uint64_t>::max(), 0, 127, 60, 127},
      {"crossed bounds give the minimum", 5, 10, 3, 60, 10},
  };
  // In the crossed case the lower bound has the last word: 5 is cut to the maximum 3 and then
  // raised to the minimum 10.
  for (const auto& c : cases) EXPECT_EQ(clamp_int(c.value, c.minimum, c.maximum, c.fallback), c.expect) << c.name;
}

TEST(MapModeNormalizeText, FoldsAndSeparates) {
  struct Case {
    Json value;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {"", ""},
      {0, ""},
      {false, ""},
      {"  Kick_Drum-01.WAV ", "kick drum 01 wav"},
      {"C:\\Samples\\Grand Piano/A0 (Soft)[Layer 2]{RR2}.wav", "c: samples grand piano a0 soft layer 2 rr2 wav"},
      {"Rock'n'Roll Kit", "rock'n'roll kit"},
      {"a  -_- b", "a b"},
      {"Straße", "strasse"},
      {2.5, "2 5"},
      {true, "true"},
      {"\u00a0Hi\u2003\tHat\u3000", "hi hat"},
      {"Piano+Strings: Layer", "piano+strings: layer"},
      {"צ׳לו_01", "צ׳לו 01"},
      {"---", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.value), c.expect) << c.value.dump();
}

// The token is normalised inside the call but the text is taken as it stands: "Kick Drum" and
// "hi-hat" match, yet the underscore in "snare_2" still blocks a match. A token that normalises to
// nothing, such as "--", matches nothing instead of everything.
TEST(MapModeContainsToken, WholeWordsOnly) {
  struct Case {
    const char* text;
    const char* token;
    bool expect;
  };
  // A match needs the text's end or a non-word character on both sides. Digits and letters of any
  // script shown here are word characters, so "2drum", "drumé" and the prefixed Hebrew word all
  // fail. Plus signs are compared literally.
  const std::vector<Case> cases = {
      {"kick drum 01 wav", "kick", true},
      {"kick drum 01 wav", "Kick Drum", true},
      {"kick drum 01 wav", "drum", true},
      {"kick drum 01 wav", "kickdrum", false},
      {"snare2 top", "snare", false},
      {"snare 2 top", "snare", true},
      {"snare_2 top", "snare", false},  // the underscore is a word character
      {"hi hat open", "hi-hat", true},
      {"hi hat open", "--", false},
      {"synth c++ lead", "c++", true},
      {"synth c+ lead", "c++", false},
      {"abc", "a.c", false},  // the dot is a separator, never a wildcard
      {"ערכת בס חשמלי", "בס", true},
      {"ערכת הבס חשמלי", "בס", false},  // a prefix letter makes a longer word
      {"צ׳לו סולו", "צ׳לו", true},
      {"צ׳לו סולו", "צלו", false},
      {"צלו סולו", "צ׳לו", false},
      {"drums", "drum", false},
      {"the drum", "drum", true},
      {"drum", "drum", true},
      {"2drum", "drum", false},
      {"drum's", "drum", true},  // an apostrophe is no word character
      {"drumé", "drum", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_token(c.text, c.token), c.expect) << c.text << " / " << c.token;
}

TEST(MapModeTokenTables, EntriesAsPrinted) {
  EXPECT_EQ(DRUM_TOKEN_WEIGHTS.size(), 57u);
  EXPECT_EQ(INSTRUMENT_TOKEN_WEIGHTS.size(), 57u);
  // Returns -1 for a token that is not listed, which cannot be confused with a weight since the
  // lowest in either table is 1.3.
  const auto weight_of = [](const auto& table, std::string_view token) {
    for (const auto& e : table) {
      if (e.token == token) return e.weight;
    }
    return -1.0;
  };
  EXPECT_EQ(weight_of(DRUM_TOKEN_WEIGHTS, "sd"), 1.3);
  EXPECT_EQ(weight_of(DRUM_TOKEN_WEIGHTS, "\u05e2\u05e8\u05db\u05ea \u05ea\u05d5\u05e4\u05d9\u05dd"), 3.4);
  // The spellings with and without the geresh are separate entries of equal weight, because
  // normalising keeps the mark and neither spelling would find the other.
  EXPECT_EQ(weight_of(INSTRUMENT_TOKEN_WEIGHTS, "\u05e6\u05f3\u05dc\u05d5"), 2.8);  // with the geresh
  EXPECT_EQ(weight_of(INSTRUMENT_TOKEN_WEIGHTS, "\u05e6\u05dc\u05d5"), 2.8);
  EXPECT_EQ(weight_of(INSTRUMENT_TOKEN_WEIGHTS, "\u05d1\u05e1"), 1.5);
  // Because this word is not an entry, "Bass Drum" gives no instrument hit; a case in the next
  // test relies on that.
  EXPECT_EQ(weight_of(INSTRUMENT_TOKEN_WEIGHTS, "bass"), -1.0);
  double lowest = 10, highest = 0;
  for (const auto& e : DRUM_TOKEN_WEIGHTS) lowest = std::min(lowest, e.weight), highest = std::max(highest, e.weight);
  EXPECT_EQ(lowest, 1.3);
  EXPECT_EQ(highest, 3.4);
  // Both limits must be reset to values beyond the weights, or the drum table's 1.3 and 3.4 would
  // carry over into the instrument result.
  lowest = 10, highest = 0;
  for (const auto& e : INSTRUMENT_TOKEN_WEIGHTS)
    lowest = std::min(lowest, e.weight), highest = std::max(highest, e.weight);
  EXPECT_EQ(lowest, 1.5);
  EXPECT_EQ(highest, 3.0);
}

TEST(MapModeFindTokens, HitsAndOrder) {
  const auto& drums = drum_token_table();
  const auto& instruments = instrument_token_table();
  const auto hits = find_weighted_tokens("kick drum 01 wav", drums);
  // A longer phrase does not use up its words: "kick drum", "kick" and "drum" are separate hits,
  // heaviest first.
  EXPECT_EQ(hits, (std::vector<TokenHit>{{"kick drum", 3.0}, {"kick", 2.5}, {"drum", 2.3}}));
  // "hi hat" and "hi-hat" normalise to the same words, so either spelling in a name yields both
  // entries.
  EXPECT_EQ(tokens_of(find_weighted_tokens("hihat hi hat", drums)),
            (std::vector<std::string>{"hi hat", "hi-hat", "hihat"}));
  EXPECT_TRUE(find_weighted_tokens("", drums).empty());

  struct Case {
    const char* name;
    std::vector<std::string> drum_hits;
    std::vector<std::string> instrument_hits;
  };
  // Each name is tried on both lists, and an empty list means that side must find nothing. "Drums"
  // does not hit "drum", and "Drum Kit" hits "drum" where "Drumkit" does not. Weight orders the
  // hits before the name does: "china" comes after "splash" because it weighs less.
  const std::vector<Case> cases = {
      {"Snare Drum 01", {"snare drum", "snare", "drum"}, {}},
      {"Hi-Hat", {"hi hat", "hi-hat"}, {}},
      {"HiHat", {"hihat"}, {}},
      {"Drums", {"drums"}, {}},
      {"Drumkit", {"drumkit"}, {}},
      {"Drum Kit", {"drum kit", "drum"}, {}},
      {"PIANO", {}, {"piano"}},
      {"Grand Piano", {}, {"grand piano", "piano"}},
      {"Drums/Kick_01.wav", {"drums", "kick"}, {}},
      {"Bass Drum", {"bass drum", "drum"}, {}},
      {"E-Piano", {}, {"piano", "e piano"}},
      {"EPiano", {}, {"epiano"}},
      {"ערכת תופים", {"ערכת תופים", "תופים"}, {}},
      {"הבס", {}, {}},
      {"בס", {}, {"בס"}},
      {"צ׳לו", {}, {"צ׳לו"}},
      {"צלו", {}, {"צלו"}},
      {"Kick 1 Kick 2 Kick 3 Kick 8", {"kick"}, {}},
      {"Crash Ride China Splash", {"crash", "ride", "splash", "china"}, {}},
  };
  for (const auto& c : cases) {
    // The search expects text that is already normalised, so the raw name goes through
    // normalize_text first.
    const std::string text = normalize_text(std::string_view(c.name));
    EXPECT_EQ(tokens_of(find_weighted_tokens(text, drums)), c.drum_hits) << c.name;
    EXPECT_EQ(tokens_of(find_weighted_tokens(text, instruments)), c.instrument_hits) << c.name;
  }
}

// The single-pass table search must find exactly what the token-by-token
// whole-word test finds, on texts full of near misses; long texts are
// walked in pieces side by side, so tokens also straddle piece boundaries.
// The table holding both lists answers as the two tables do.
TEST(MapModeFindTokens, AgreesWithTokenByTokenSearch) {
  const std::vector<std::string> words = {"kick",    "drum",     "drums",   "kickdrum", "snare",  "snare2", "hi",
                                          "hat",     "hihat",    "piano",   "grand",    "e",      "epiano", "bass",
                                          "guitar",  "rim",      "rimshot", "prim",     "tom",    "toms",   "floor",
                                          "ערכת",    "תופים",    "בס",      "הבס",      "צ׳לו",   "צלו",    "c++",
                                          "01",      "_",        "x",       "ride",     "cymbal", "double", "string",
                                          "strings", "ensemble", "היי",     "הט",       "é"};
  // The fixed seed makes a failing round come back on the same build. The standard does not fix
  // how the distributions draw, so another standard library may produce other texts.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  for (int round = 0; round < 400; ++round) {
    std::string raw;
    // Every fourth round may reach 150 words and the others 12, which covers long texts as well as
    // short and empty ones.
    const int n = std::uniform_int_distribution<int>(0, round % 4 == 0 ? 150 : 12)(rng);
    for (int i = 0; i < n; ++i) {
      // About one join in five leaves out the blank and fuses two words, for example "drum" and
      // "x" into "drumx", where "drum" must not hit.
      if (i > 0) raw += (rng() % 5 == 0) ? "" : " ";
      raw += words[pick(rng)];
    }
    const std::string text = normalize_text(std::string_view(raw));
    std::vector<std::vector<TokenHit>> per_list;
    for (const auto* table : {&drum_token_table(), &instrument_token_table()}) {
      // Choosing the weights by address works only as long as drum_token_table() returns the same
      // object on each call.
      const auto& weights = table == &drum_token_table() ? DRUM_TOKEN_WEIGHTS : INSTRUMENT_TOKEN_WEIGHTS;
      std::vector<TokenHit> expected;
      for (const auto& e : weights) {
        if (contains_token(text, e.token)) expected.push_back({std::string(e.token), e.weight});
      }
      // The loop above collects hits in list order, so they are sorted here into the order the
      // table search promises: heavier first, equal weights by token.
      std::sort(expected.begin(), expected.end(), [](const TokenHit& a, const TokenHit& b) {
        return a.weight != b.weight ? a.weight > b.weight : a.token < b.token;
      });
      ASSERT_EQ(find_weighted_tokens(text, *table), expected) << text;
      per_list.push_back(expected);
    }
    // The combined table returns one list of hits per group, drums before instruments, matching
    // the order of the loop above.
    ASSERT_EQ(name_token_tables().find_groups(text), per_list) << text;
  }
}

TEST(MapModeTokenTable, TokensThatNormaliseAlikeHitTogether) {
  // "B-C" and "b c" both normalise to "b c", and each is reported with its own spelling and
  // weight. "--" normalises to nothing and stays out despite having the largest weight. "A" and
  // "B-C" tie at 1.0 and go by name.
  const std::array<TokenWeight, 4> weights = {{{"B-C", 1.0}, {"b c", 2.0}, {"--", 5.0}, {"A", 1.0}}};
  const TokenTable table(weights);
  EXPECT_EQ(table.find("a b c"), (std::vector<TokenHit>{{"b c", 2.0}, {"A", 1.0}, {"B-C", 1.0}}));
  EXPECT_TRUE(table.find("ab c").empty());
}

TEST(MapModeRatios, GuardedShares) {
  // A zero or negative denominator gives 0 instead of an infinite or negative share.
  EXPECT_EQ(safe_ratio(3, 0), 0.0);
  EXPECT_EQ(safe_ratio(3, -1), 0.0);
  EXPECT_EQ(safe_ratio(3, 4), 0.75);
  EXPECT_EQ(optional_bool_ratio(0, 0), (FlagShare{0.0, 0}));
  // The arguments are the true and false counts: 3 and 1 give a share of 3 / 4 over 4 stated
  // flags.
  EXPECT_EQ(optional_bool_ratio(3, 1), (FlagShare{0.75, 4}));
  EXPECT_EQ(optional_bool_ratio(0, 2), (FlagShare{0.0, 2}));
}

TEST(MapModeRanges, ClampedAndOrdered) {
  struct Case {
    Json low, high;
    std::pair<int, int> keys, velocities;
  };
  // Each end is read and clamped before the two are put in order: 200 and -5 become 127 and 0,
  // then 0 and 127. Velocity starts at 1, so a pair of zeros gives 1 to 1. An unreadable end falls
  // back to its own end of the full range.
  const std::vector<Case> cases = {
      {72, 60, {60, 72}, {60, 72}},     {nullptr, nullptr, {0, 127}, {1, 127}},
      {-5, 200, {0, 127}, {1, 127}},    {200, -5, {0, 127}, {1, 127}},
      {0, 0, {0, 0}, {1, 1}},           {"x", "64", {0, 64}, {1, 64}},
      {36.7, "36", {36, 36}, {36, 36}},
  };
  for (const auto& c : cases) {
    DetectionZone zone;
    zone.key_low = zone.velocity_low = c.low;
    zone.key_high = zone.velocity_high = c.high;
    EXPECT_EQ(normalize_key_range(zone), c.keys) << c.low << " " << c.high;
    EXPECT_EQ(normalize_velocity_range(zone), c.velocities) << c.low << " " << c.high;
  }
  EXPECT_EQ(normalize_key_range(DetectionZone{}), (std::pair<int, int>{0, 127}));
  EXPECT_EQ(normalize_velocity_range(DetectionZone{}), (std::pair<int, int>{1, 127}));
}

TEST(MapModeChoke, FirstPositiveCandidate) {
  struct Case {
    const char* name;
    Json choke, exclusive;
    std::optional<std::int64_t> expect;
  };
  // A candidate counts once it is cut to an integer and found above zero. Zero, false, negative,
  // unreadable and absent values all pass the turn to exclusive_group, and if that fails too there
  // is no choke.
  const std::vector<Case> cases = {
      {"zero falls through to the exclusive text", 0, "3", 3},
      {"unreadable and no exclusive", "A", nullptr, std::nullopt},
      {"real cut toward zero", 2.7, nullptr, 2},
      {"false and zero", false, 0, std::nullopt},
      {"choke wins", 5, 9, 5},
      {"true counts as 1", true, nullptr, 1},
      {"negative falls through", -4, 7, 7},
      {"both absent", nullptr, nullptr, std::nullopt},
      {"a fraction below 1 is 0", 0.9, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // The same values go into a zone and a group because both must follow one rule.
    DetectionZone zone;
    zone.choke_group = c.choke;
    zone.exclusive_group = c.exclusive;
    DetectionGroup group;
    group.choke_group = c.choke;
    group.exclusive_group = c.exclusive;
    EXPECT_EQ(zone_choke_value(zone), c.expect) << c.name;
    EXPECT_EQ(group_choke_value(group), c.expect) << c.name;
  }
}

TEST(MapModeEvidence, RecordedRoundedAndTotalled) {
  std::vector<DetectionEvidence> ev;
  add_evidence(ev, "drums", 0.0, "zero", "m");
  add_evidence(ev, "drums", -1.0, "negative", "m");
  // NaN fails every comparison, so the score has to be accepted for being above zero; rejecting
  // scores at or below zero would let NaN in.
  add_evidence(ev, "drums", std::numeric_limits<double>::quiet_NaN(), "nan", "m");
  EXPECT_TRUE(ev.empty());
  add_evidence(ev, "drums", 1.23456, "a", "first");
  add_evidence(ev, "instrument", 2, "b", "second");
  // 1/16 = 0.0625 and 3/16 = 0.1875 are exact in binary and so are true ties at three decimals.
  // Rounding half to even gives 0.062 and 0.188, where rounding half up would give 0.063 for the
  // first.
  add_evidence(ev, "drums", 1.0 / 16, "c", "third");
  add_evidence(ev, "drums", 3.0 / 16, "d", "fourth");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].score, 1.235);
  EXPECT_EQ(ev[0].code, "a");
  EXPECT_EQ(ev[0].message, "first");
  EXPECT_EQ(ev[1].target, "instrument");
  EXPECT_EQ(ev[1].score, 2.0);
  EXPECT_EQ(ev[2].score, 0.062);
  EXPECT_EQ(ev[3].score, 0.188);

  EXPECT_EQ(score_total(std::vector<DetectionEvidence>{}, "drums"), 0.0);
  EXPECT_EQ(score_total(ev, "nothing"), 0.0);
  EXPECT_EQ(score_total(ev, "instrument"), 2.0);
  std::vector<DetectionEvidence> tenths;
  for (int i = 0; i < 10; ++i) add_evidence(tenths, "drums", 0.1, "t", "m");
  // Evidence for another target must stay out of the drum total.
  add_evidence(tenths, "instrument", 5.0, "other", "m");
  EXPECT_EQ(score_total(tenths, "drums"), 1.0);  // a plain sum gives 0.9999999999999999
}

TEST(MapModeConfidence, StepsInOrder) {
  struct Case {
    const char* mode;
    double drum, instrument;
    std::int64_t evidence;
    double known;
    double expect;
  };
  // The scores 3.0 and 4.5 with five pieces of evidence appear under both modes: 0.66 for the
  // instrument, where the cap applies, and 0.686 for drums, where it does not. Two zero scores
  // give 0.2 even with the feature share at 1.0.
  const std::vector<Case> cases = {
      {"drums", 6.0, 1.0, 3, 0.5, 0.774},
      {"instrument", 3.0, 4.5, 5, 1.0, 0.66},   // capped: drum evidence within 2.0
      {"instrument", 0.0, 3.0, 1, 0.0, 0.699},  // no cap without drum evidence
      {"instrument", 1.0, 3.0, 2, 0.3, 0.658},  // a difference of exactly 2.0 is not capped
      {"instrument", 1.0, 2.9, 2, 0.3, 0.65},   // capped, but already below 0.66
      {"drums", 0.0, 0.0, 0, 1.0, 0.2},
      {"drums", 20.0, 0.0, 15, 1.0, 0.99},
      {"drums", 3.0, 4.5, 5, 1.0, 0.686},       // the cap is for instrument verdicts only
      {"instrument", 0.0, 3.0, 0, 0.0, 0.699},  // no evidence counts as one
      {"drums", 4.0, 0.0, 3, 2.0, 0.931},       // the feature factor stops at 1.0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_confidence(c.mode, c.drum, c.instrument, c.evidence, c.known), c.expect)
        << c.mode << " " << c.drum << " " << c.instrument;
  }
}

TEST(MapModeCoverage, ShareOfTheSpannedKeys) {
  const auto keys = [](std::initializer_list<int> list) {
    KeySet set;
    for (int k : list) set.set(static_cast<std::size_t>(k));
    return set;
  };
  EXPECT_EQ(contiguous_key_coverage(keys({})), 0.0);
  EXPECT_EQ(contiguous_key_coverage(keys({60})), 0.0);
  EXPECT_EQ(contiguous_key_coverage(keys({60, 61, 62})), 1.0);
  // The keys span 36 to 40, five keys of which three are set, so the share is 3 / 5. A single key
  // has no span to fill and gives 0, not 1.
  EXPECT_EQ(contiguous_key_coverage(keys({36, 38, 40})), 0.6);
  EXPECT_EQ(contiguous_key_coverage(keys({0, 127})), 2.0 / 128.0);
}

TEST(MapModePercent, HalfToEven) {
  struct Case {
    double ratio;
    const char* expect;
  };
  // The exact halves go to the even neighbour: 12.5 to 12, 37.5 to 38 and 0.5 to 0.
  for (const Case c : {Case{0.75, "75%"}, Case{2.0 / 3.0, "67%"}, Case{0.125, "12%"}, Case{0.375, "38%"},
                       Case{1.0, "100%"}, Case{0.0, "0%"}, Case{0.005, "0%"}}) {
    EXPECT_EQ(percent_text(c.ratio), c.expect) << c.ratio;
  }
}

}  // namespace
}  // namespace qm::analysis::map_mode_detail
