// Expected values follow Python's re module (computed once and written down
// here); offsets are UTF-8 byte offsets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/regex.hpp"

using qm::Regex;

namespace {
// The value start() and end() give for a group that took no part in the match; no real offset can
// equal it.
constexpr std::size_t npos = std::string::npos;
}

// Each row compiles its own pattern and searches from the start of the text. Rows with found set
// to false carry an empty match and zero offsets only as filler, since the loop moves on before
// reading them.
TEST(Regex, SearchFollowsPythonSemantics) {
  struct Case {
    const char* pattern;
    std::string text;
    unsigned flags;
    bool found;
    std::string match;
    // Half-open byte range, so wide characters stretch it: in "abc١٢٣４" the digits start at 3 and
    // take 2+2+2+3 bytes, which puts the end at 12.
    std::size_t start, end;
  };
  const std::vector<Case> cases = {
      {R"((?<=\d)px)", "width: 12px", 0, true, "px", 9, 11},
      {R"((?<!\d)px)", "12px px", 0, true, "px", 5, 7},
      {"(?i)école", "ÉCOLE", 0, true, "ÉCOLE", 0, 6},
      {"école", "ÉCOLE", Regex::IgnoreCase, true, "ÉCOLE", 0, 6},
      // Simple case folding only, as Python does: ß does not match "SS".
      {"(?i)straße", "STRASSE", 0, false, "", 0, 0},
      {R"(\w+)", "naïve_東京!", 0, true, "naïve_東京", 0, 13},
      {R"(\d+)", "abc١٢٣４", 0, true, "١٢٣４", 3, 12},
      {R"(\s+)", "a\u3000b", 0, true, "\u3000", 1, 4},
      {R"(\bwörd\b)", "a wörd!", 0, true, "wörd", 2, 7},
      // \Z is the very end; $ also matches before a final newline.
      {R"(a\Z)", "a\n", 0, false, "", 0, 0},
      {"a$", "a\n", 0, true, "a", 0, 1},
      {R"(\u00e9+)", "éé", 0, true, "éé", 0, 4},
      {"^b", "a\nb", Regex::Multiline, true, "b", 2, 3},
      {"^b", "a\nb", 0, false, "", 0, 0},
      {"a.b", "a\nb", Regex::DotAll, true, "a\nb", 0, 3},
      {"a.b", "a\nb", 0, false, "", 0, 0},
      {" a b # comment", "xab", Regex::Verbose, true, "ab", 1, 3},
      {" a b # [ comment", "xab", Regex::Verbose, true, "ab", 1, 3},
      // {,n} repeats from zero; inside a class it is plain text.
      {"ab{,2}c", "xabbc", 0, true, "abbc", 1, 5},
      {"ab{,}c", "abbbbc", 0, true, "abbbbc", 0, 6},
      {"[{,2}]+", "a{,2}", 0, true, "{,2}", 1, 5},
      {"[]{,2}]+", "a]{,", 0, true, "]{,", 1, 4},
      // Only "\n" ends a line.
      {"a.b", "a\rb", 0, true, "a\rb", 0, 3},
      {"a$", "a\r\n", 0, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The temporary Regex is gone after this statement, so the match has to stay readable without
    // it.
    auto m = Regex(c.pattern, c.flags).search(c.text);
    // An ASSERT rather than an EXPECT: a mismatch leaves the test here, and past this line an
    // empty m can only be an expected miss.
    ASSERT_EQ(m.has_value(), c.found);
    if (!m) continue;
    EXPECT_EQ(m->group(0), c.match);
    EXPECT_EQ(m->start(), c.start);
    EXPECT_EQ(m->end(), c.end);
  }
}

// match() must succeed exactly at the given position, while search() may move forward from it.
// Offsets still count from the start of the text: searching "abab" from 2 skips the b at 1 and
// reports 3.
TEST(Regex, AnchoringAndStartPosition) {
  Regex b("b");
  EXPECT_FALSE(b.match("ab"));
  ASSERT_TRUE(b.match("ab", 1));
  EXPECT_EQ(b.match("ab", 1)->start(), 1u);
  EXPECT_EQ(b.search("abab", 2)->start(), 3u);
  EXPECT_FALSE(b.search("ab", 3));  // past the end is no match, not an error
  // ^ is the real start of the text, not the start position.
  EXPECT_FALSE(Regex("^a").search("aa", 1));
  // Look-behind still sees text before the start position.
  EXPECT_FALSE(Regex(R"((?<=a)b)").match("cb", 1));
  EXPECT_TRUE(Regex(R"((?<=a)b)").match("ab", 1));

  // \w+ can reach only offset 3, and the "!" left over makes fullmatch fail where match would
  // succeed.
  EXPECT_FALSE(Regex(R"(\w+)").fullmatch("abc!"));
  // fullmatch backtracks into a longer alternative; match stops at the first.
  EXPECT_EQ(Regex("a|ab").fullmatch("ab")->group(0), "ab");
  EXPECT_EQ(Regex("a|ab").match("ab")->group(0), "a");
}

// After an empty match the same position is tried again for a non-empty one, and only then does
// the scan step on by a whole character. So "|a" on "a" gives 0-0, 0-1 and 1-1, and x* on "aé"
// goes from 1 straight to 3, never into the middle of the two-byte é.
TEST(Regex, FindAllStepsOverWholeCharactersAfterEmptyMatches) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const std::vector<Case> cases = {
      {R"(\w*)", "ab c", {{0, 2}, {2, 2}, {3, 4}, {4, 4}}},
      {"x*", "aé", {{0, 0}, {1, 1}, {3, 3}}},
      {"|a", "a", {{0, 0}, {0, 1}, {1, 1}}},
      {R"(\d+)", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
      {"(?=é)", "éé", {{0, 0}, {2, 2}}},
      {"", "日本", {{0, 0}, {3, 3}, {6, 6}}},
      {"", "", {{0, 0}}},
      {"z", "abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + std::string(" / ") + c.text);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& m : Regex(c.pattern).find_all(c.text)) got.emplace_back(m.start(), m.end());
    EXPECT_EQ(got, c.spans);
  }
}

// Text between matches is copied as it is, and empty matches insert the template too. With x* on
// "abxd" there are matches at 0, 1, 2-3, 3 and 4; the one over x and the empty one right after it
// produce the double dash in "-a-b--d-".
TEST(Regex, SubTemplates) {
  struct Case {
    const char* pattern;
    const char* repl;
    std::string text;
    // Upper limit on replacements, counted from the left; 0 means no limit. With 2, "foo boo"
    // becomes "f00 boo".
    std::size_t count;
    std::string expected;
  };
  // After a backslash, \11 is group 11 when read as two digits, hence "k" and then "a" for \1,
  // while three octal digits such as \101 name a character, here "A". The \0 row gives its
  // expected string a length, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"x*", "-", "abxd", 0, "-a-b--d-"},
      {R"((\w+) (\w+))", R"(\2 \1)", "hello world", 0, "world hello"},
      {R"((?P<first>\w+) (?P<second>\w+))", R"(\g<second>-\g<first>-\g<0>-\g<1>)", "ab cd", 0, "cd-ab-ab cd-ab"},
      // An unmatched group contributes nothing.
      {"(a)|(b)", R"([\1\2])", "ab", 0, "[a][b]"},
      // Known escapes become characters; other escaped punctuation is kept.
      {"a", R"(\n\t\\\")", "a", 0, "\n\t\\\\\""},
      {"o", "0", "foo boo", 2, "f00 boo"},
      {"é", R"(\101)", "é", 0, "A"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", R"(\11\1)", "abcdefghijk", 0, "ka"},
      {"", "-", "日本", 0, "-日-本-"},
      {R"(\s)", R"(\0)", "a b", 0, std::string("a\0b", 3)},
      {"x", "y", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + std::string(" -> ") + c.repl);
    EXPECT_EQ(Regex(c.pattern).sub(c.repl, c.text, c.count), c.expected);
  }
}

TEST(Regex, BadTemplatesAreRefusedBeforeMatching) {
  struct Case {
    const char* pattern;
    const char* repl;
    const char* message;
  };
  // \10 is read as group 10, not as group 1 followed by a zero, so a pattern with one group
  // refuses it. \777 is 511, above the largest accepted octal value of 255.
  const std::vector<Case> cases = {
      {"(a)", R"(\2)", "invalid group reference 2"},
      {R"((\d))", R"(\10)", "invalid group reference 10"},
      {"a", R"(\q)", "bad escape \\q"},
      {"a", R"(\g<x>)", "unknown group name 'x'"},
      {"a", R"(\g<1)", "missing >, unterminated name"},
      {"a", R"(\g)", "missing <"},
      {"(?P<n>a)", R"(\g<n!>)", "bad character in group name 'n!'"},
      {"a", "\\", "bad escape (end of pattern)"},
      {"a", R"(\g<>)", "missing group name"},
      {"a", R"(\777)", "octal escape value \\777 outside of range 0-0o377"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repl);
    try {
      // The text has no match: the template is still checked.
      Regex(c.pattern).sub(c.repl, "zzz");
      // Reached only if sub() returned normally; without this line a template wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << "expected ValueError";
    } catch (const qm::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Regex, SubWithCallback) {
  Regex digits(R"(\d+)");
  // Group 0 is set in every match, so dereferencing it needs no check, and \d+ guarantees that
  // stoi finds digits.
  auto doubled = [](const qm::RegexMatch& m) { return std::to_string(std::stoi(*m.group(0)) * 2); };
  EXPECT_EQ(digits.sub(doubled, "a1 b20 c300"), "a2 b40 c600");
  EXPECT_EQ(digits.sub(doubled, "a1 b20 c300", 1), "a2 b20 c300");
}

// Every match ends one part, so n matches give n+1 parts, and an empty text still gives one empty
// part. Empty matches cut as well: \b on "a b" matches at 0, 1, 2 and 3 and yields five parts.
// Captured separators are left out, unlike in Python's re.split, so "(,)" splits "a,b" into just
// two parts.
TEST(Regex, SplitDropsSeparatorsIncludingEmptyMatches) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {R"(\W+)", "Words, words, words.", {"Words", "words", "words", ""}},
      {R"(\b)", "a b", {"", "a", " ", "b", ""}},
      {"x*", "axbc", {"", "a", "", "b", "c", ""}},
      {",", "a,,b,", {"a", "", "b", ""}},
      {R"(\s*)", "日 本", {"", "日", "", "本", ""}},
      {"z", "abc", {"abc"}},
      {"(,)", "a,b", {"a", "b"}},
      {",", "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + std::string(" / ") + c.text);
    EXPECT_EQ(Regex(c.pattern).split(c.text), c.parts);
  }
}

TEST(Regex, GroupsByIndexAndName) {
  // On "  C#4" the note group takes 2-4 and oct takes 4-5, while the optional (x) matches nothing.
  // That separates two cases: a group that exists but is unset gives nullopt, and an index or name
  // the pattern lacks throws.
  Regex r(R"((?P<note>[A-G]#?)(?P<oct>-?\d)?(x)?)");
  auto m = r.search("  C#4");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group_count(), 3u);
  EXPECT_EQ(m->group("note"), "C#");
  EXPECT_EQ(m->group(2), "4");
  EXPECT_EQ(m->start(1), 2u);
  EXPECT_EQ(m->end(2), 5u);
  EXPECT_EQ(m->group(3), std::nullopt);
  EXPECT_EQ(m->start(3), npos);
  EXPECT_EQ(m->end(3), npos);
  EXPECT_EQ(m->group_or(3, "none"), "none");
  EXPECT_THROW(m->group(4), qm::ValueError);
  EXPECT_THROW(m->group("nope"), qm::ValueError);

  // Groups inside a look-behind lie before the match itself.
  auto lb = Regex(R"((?<=(\w))b)").search("ab");
  ASSERT_TRUE(lb);
  EXPECT_EQ(lb->group(0), "b");
  EXPECT_EQ(lb->group(1), "a");
  EXPECT_EQ(lb->start(1), 0u);
}

// Pattern errors surface in the constructor, before any text is seen. The bad literal is written
// in two pieces because c and d are hex digits and would otherwise be taken into the \xfe escape.
TEST(Regex, BadPatternsAndOddTexts) {
  EXPECT_THROW(Regex("(unclosed"), qm::ValueError);
  EXPECT_THROW(Regex(R"(\q)"), qm::ValueError);
  EXPECT_THROW(Regex("a{2,1}"), qm::ValueError);
  // Invalid UTF-8 in a text never matches a character but does not stop a
  // search either.
  std::string bad = "ab\xff\xfe"
                    "cd";
  auto all = Regex(R"(\w+)").find_all(bad);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(0), "ab");
  EXPECT_EQ(all[1].group(0), "cd");
  // Each stray byte counts as one unit when an empty match steps on.
  EXPECT_EQ(Regex("x*").sub("-", bad), "-a-b-\xff-\xfe-c-d-");
  // Embedded NULs are ordinary characters.
  std::string nul("a\0b", 3);
  EXPECT_EQ(Regex("b").search(nul)->start(), 2u);
}

// A single Regex, already moved once, serves eight threads at the same time, so find_all must not
// change unguarded state in it. Each thread adds only to its own slot of counts, which is sized
// beforehand and never reallocates.
TEST(Regex, MovedAndSharedAcrossThreads) {
  Regex a(R"(\d+)");
  Regex b = std::move(a);
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(8);
  for (std::size_t t = 0; t < counts.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) counts[t] += b.find_all("1 22 333 x").size();
    });
  // All threads must be joined before counts is read. Each slot then holds 200 rounds of 3
  // matches, 600.
  for (auto& th : threads) th.join();
  for (auto c : counts) EXPECT_EQ(c, 600u);
}

TEST(RegexEscape, MatchesTextLiterally) {
  EXPECT_EQ(qm::regex_escape("a.b*c"), R"(a\.b\*c)");
  EXPECT_EQ(qm::regex_escape("Pad (Soft) #2 - é"), R"(Pad\ \(Soft\)\ \#2\ \-\ é)");
  const std::vector<std::string> texts = {
      "()[]{}?*+-|^$\\.&~# \t\n\r\v\f", "C#4_v1.wav", "[a-z]+", "x{,2}", R"(\Z\u00e9)", ""};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // The underscores pin the escaped text on both sides, so an operator left active, such as * or
    // ?, would show up as a wrong match or a miss. The extra x in the second check must not be
    // absorbed.
    Regex exact("(?i)_" + qm::regex_escape(t) + "_$");
    EXPECT_TRUE(exact.fullmatch("_" + t + "_"));
    EXPECT_FALSE(exact.fullmatch("_" + t + "x_"));
    // Verbose mode drops bare whitespace and starts a comment at #, so this holds only if both are
    // escaped.
    EXPECT_TRUE(Regex(qm::regex_escape(t), Regex::Verbose).fullmatch(t));
  }
}

TEST(Regex, BytesModeReadsAnyBytes) {
  // Bytes that are no UTF-8 never make a search fail; \s and case folding
  // are ASCII only.
  const Regex decl(R"(<!\s*(?:DOCTYPE|ENTITY)\b)", Regex::Bytes | Regex::IgnoreCase);
  // Matches although the text opens with \xff\xfe and the keyword is in lower case.
  EXPECT_TRUE(decl.search(std::string("\xff\xfe<! doctype x>")).has_value());
  EXPECT_TRUE(decl.search(std::string("\xc3<!\tEntity\x80")).has_value());
  // The X after ENTITY is a word character, so \b fails; in the row above, \x80 is not one in this
  // mode, and the boundary holds.
  EXPECT_FALSE(decl.search(std::string("<!ENTITYX \xff")).has_value());
  EXPECT_FALSE(decl.search(std::string("<!\u3000DOCTYPE")).has_value());
  // \xe9 is no word character here, which leaves only the t at offset 1.
  const auto m = Regex(R"(\w+)", Regex::Bytes).search(std::string("\xe9t\xe9"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->end(), 2u);
}
