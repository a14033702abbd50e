// Text rules: quoted form, Unicode white space, case mapping, NFC, UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "rules_fixture.hpp"

namespace qm {
namespace {

using test::from_hex;
using test::load_table;

TEST(RulesQuoted, MatchesGoldenTable) {
  int failures = 0;
  for (const auto& row : load_table("quoted.jsonl")) {
    const std::string text = from_hex(row["text"]);
    const std::string want = row["repr"];
    const std::string got = quoted(text);
    if (got != want && ++failures <= 20)
      ADD_FAILURE() << "text " << row["text"] << ": got " << got << ", want " << want;
  }
  EXPECT_EQ(failures, 0);
}

TEST(RulesQuoted, ChoosesQuotesAndEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xyz", "'xyz'"},
      {" a b ", "' a b '"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r\x01\x7f", "'\\t\\n\\r\\x01\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},            // printable non-ASCII kept
      {"\xc2\xa0", "'\\xa0'"},                     // no-break space is not printable
      {"\xe2\x80\x8b", "'\\u200b'"},               // zero-width space (Cf)
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},       // language tag (Cf), above the BMP
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // emoji kept
      {"..", "'..'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quoted(text), want);
}

TEST(RulesQuoted, ShowsUndecodableBytesAsEscapes) {
  // One escape per byte that is no UTF-8, like a file name read with
  // surrogate escapes; the rest of the text stays readable.
  EXPECT_EQ(quoted("a\xff"
                   "b"),
            "'a\\udcffb'");
  EXPECT_EQ(quoted("\xe2\x82"), "'\\udce2\\udc82'");
  EXPECT_EQ(quoted("\xed\xa0\x80"), "'\\udced\\udca0\\udc80'");  // an encoded surrogate
}

TEST(RulesQuoted, StringArgumentsUseOurForm) {
  // std::quoted is a candidate for std::string arguments; ours must win.
  std::string mutable_text = "a'b";
  const std::string const_text = "x";
  EXPECT_EQ(quoted(mutable_text), "\"a'b\"");
  EXPECT_EQ(quoted(const_text), "'x'");
  EXPECT_EQ(quoted(std::string("y")), "'y'");
  EXPECT_EQ(quoted("z"), "'z'");
}

TEST(RulesUnicodeText, MatchesGoldenTable) {
  int failures = 0;
  for (const auto& row : load_table("unicode_text.jsonl")) {
    const std::string text = from_hex(row["text"]);
    const std::vector<std::pair<const char*, std::string>> got = {
        {"strip", strip(text)},    {"lstrip", lstrip(text)},     {"rstrip", rstrip(text)}, {"lower", to_lower(text)},
        {"upper", to_upper(text)}, {"casefold", casefold(text)}, {"nfc", nfc(text)},
    };
    for (const auto& [name, value] : got) {
      const std::string want = from_hex(row[name]);
      if (value != want && ++failures <= 20) {
        ADD_FAILURE() << name << " of " << quoted(text) << ": got " << quoted(value) << ", want " << quoted(want);
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RulesUnicodeText, LowerAndFoldDiffer) {
  EXPECT_EQ(to_lower("Stra\xc3\x9f"
                     "e"),
            "stra\xc3\x9f"
            "e");
  EXPECT_EQ(casefold("Stra\xc3\x9f"
                     "e"),
            "strasse");
  EXPECT_EQ(to_upper("\xc3\x9f"), "SS");
  EXPECT_EQ(to_lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");  // final sigma
  EXPECT_EQ(nfc("A\xcc\x8a"), "\xc3\x85");
}

TEST(RulesUnicodeText, SpaceSetIsTheOneStripUses) {
  for (char32_t cp : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x1Cu, 0x1Fu, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au,
                      0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x00u, 0x08u, 0x200Bu, 0x180Eu, 0xFEFFu, 0x41u, 0x2060u}) {
    EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(strip(" \xff "), "\xff");  // an undecodable byte is content, not space
  // Ends mixing ASCII and other spaces, broken sequences next to spaces, and
  // a space whose last bytes could be mistaken for a broken sequence's.
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"a\xe3\x80\x80 \t", "a"},
      {" \xe3\x80\x80x\xc2\xa0 \xe3\x80\x80", "x"},
      {"a\xe3\x80 ", "a\xe3\x80"},
      {"a \x80\x80", "a \x80\x80"},
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80"},
      {"x\xf0\x9f\x8e\xb9\xe2\x80\x8a", "x\xf0\x9f\x8e\xb9"},
      {"\x1f\x1cname\x1e", "name"},
  };
  for (const auto& [text, want] : ends) EXPECT_EQ(strip(text), want) << quoted(text);
  EXPECT_EQ(strip("\xe3\x80\x80"), "");
  EXPECT_EQ(lstrip("  "), "");
  EXPECT_EQ(rstrip("  "), "");
}

TEST(RulesUtf8, DecodesAndReplacesMaximalSubparts) {
  struct Case {
    std::string input;
    std::u32string decoded;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", U"", true},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600", true},
      {"\xff", U"\uFFFD", false},
      {"\xc0\xaf", U"\uFFFD\uFFFD", false},  // overlong: each byte is its own subpart
      {"\xe2\x82", U"\uFFFD", false},        // truncated: one replacement
      {"\xe2\x82"
       "a",
       U"\uFFFD"
       "a",
       false},
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", false},            // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
      {"\xf0\x9f\x98", U"\uFFFD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_decode(c.input), c.decoded) << quoted(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << quoted(c.input);
    if (c.valid) {
      EXPECT_EQ(utf8_encode(c.decoded), c.input);
    }
  }
  EXPECT_EQ(utf8_sanitize("a\xff"
                          "b\xe2\x82"),
            "a?b?");
  EXPECT_EQ(utf8_sanitize("ok\xc3\xa9", "?"), "ok\xc3\xa9");
  EXPECT_EQ(utf8_sanitize("\xc0\xaf", "\xef\xbf\xbd"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_encode(char32_t{0xD800}), "\xef\xbf\xbd");  // a surrogate cannot be encoded
}

TEST(RulesPrintability, FollowsGeneralCategories) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'\u00e9'));
  EXPECT_TRUE(is_printable(U'\u0301'));  // combining mark
  EXPECT_FALSE(is_printable(U'\u3000'));
  EXPECT_FALSE(is_printable(U'\u00ad'));         // soft hyphen (Cf)
  EXPECT_FALSE(is_printable(U'\ue000'));         // private use
  EXPECT_FALSE(is_printable(char32_t{0x0378}));  // unassigned
  EXPECT_FALSE(is_printable(char32_t{0x110000}));
}

}  // namespace
}  // namespace qm

TEST(RulesSplitLines, EveryBoundaryOfTheLineRule) {
  using Lines = std::vector<std::string>;
  const std::vector<std::pair<std::string, Lines>> table = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      {"\n", {""}},
      {"caf\xC3\xA9\tx", {"caf\xC3\xA9\tx"}},  // a tab is no line end
  };
  for (const auto& [text, lines] : table) EXPECT_EQ(qm::splitlines(text), lines) << text;
}
