/*
 * Exercises the SFZ text model from single values up to whole files. Values are first turned into
 * opcode text, sections and documents then collect them, and serialize_sfz writes them out for
 * parse_sfz to read back. Fixed tables pin the exact text and the reader's handling of odd lines,
 * while seeded random documents check that writing and reading agree. The last test reads files
 * converted by an external tool and is skipped where the tool or its sound bank is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/sfz_document.hpp"
#include "sfz_test_support.hpp"

namespace qm::formats::sfz {
namespace {

using Opcodes = std::vector<SfzOpcode>;

TEST(SfzFormatFloat, SixDecimalsTrimmed) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::string want;
  };
  // Rounding has to work on the exact binary value, not on the decimal literal. 0.0234375 is
  // stored exactly and ties between 0.023437 and 0.023438, so the even 8 wins; 2.0000005 is stored
  // slightly above its tie and goes up. Trailing zeros are cut only after the point, so 100 keeps
  // its own, and a result that rounds to zero loses its minus sign.
  const Case cases[] = {
      {1.5, "1.5"},
      {100.0, "100"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.3"},
      {2.0000004, "2"},
      {2.0000005, "2.000001"},
      {0.0078125, "0.007812"},  // an exact tie goes to the even digit
      {0.0234375, "0.023438"},
      {-0.0, "0"},
      {-0.0000004, "0"},
      {0.0000004, "0"},
      {-0.0000005, "0"},  // just below the tie in binary
      {-0.0000006, "-0.000001"},
      {1e20, "100000000000000000000"},
      {1180591620717411303424.0, "1180591620717411303424"},  // 2^70, exact
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
      {true, "1"},
      {false, "0"},
      {36, "36"},
      {"  0.25 ", "0.25"},
      {"1e-3", "0.001"},
      {0.1234567, "0.123457"},
      {0.3333333333333333, "0.333333"},
      {0.6666666666666666, "0.666667"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.want) << value_repr(c.value);
  // Text that holds no number is a ValueError, while null is the wrong kind of value altogether
  // and gives a TypeError.
  EXPECT_THROW(format_float("abc"), ValueError);
  EXPECT_THROW(format_float(""), ValueError);
  EXPECT_THROW(format_float(nullptr), TypeError);
}

TEST(SfzOpcodeValue, KindsInOrder) {
  struct Case {
    Json value;
    std::string want;
  };
  // Strings pass through untouched, so " x " keeps its blanks, whereas format_float reads "  0.25
  // " as a number and drops them.
  const Case cases[] = {
      {true, "1"},
      {false, "0"},
      {36, "36"},
      {-12, "-12"},
      {2.0, "2"},
      {0.5, "0.5"},
      {"Samples/Kick 1.wav", "Samples/Kick 1.wav"},
      {"", ""},
      {" x ", " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(opcode_value(c.value), c.want) << value_repr(c.value);
}

TEST(SfzSectionModel, SetGetAsDict) {
  SfzSection s("region");
  // set appends even when the name is already there, skips null, and keeps an empty string as a
  // real value. It returns the section itself, so the whole chain writes to s.
  SfzSection& same = s.set("lokey", 36).set("sample", "a.wav").set("skip", nullptr).set("lokey", 38).set("x", "");
  EXPECT_EQ(&same, &s);
  EXPECT_EQ(s.opcodes, (Opcodes{{"lokey", "36"}, {"sample", "a.wav"}, {"lokey", "38"}, {"x", ""}}));
  EXPECT_EQ(s.get("lokey"), "36");                                             // the first value
  EXPECT_EQ(s.as_dict().dump(), R"({"lokey":"38","sample":"a.wav","x":""})");  // first place, last value
  // Names are matched by exact case, and a missing one gives null unless a fallback is passed.
  EXPECT_TRUE(s.get("LOKEY").is_null());
  EXPECT_EQ(s.get("hikey", "none"), "none");
  // An empty value still counts as present, so the fallback is not used.
  EXPECT_EQ(s.get("x", "none"), "");
}

TEST(SfzSectionModel, ConstructorsCopyTheirSequences) {
  Opcodes given = {{"a", "1"}};
  SfzSection s("group", given);
  given.emplace_back("b", "2");
  EXPECT_EQ(s.opcodes.size(), 1u);
  EXPECT_EQ(s.header, "group");

  std::vector<std::string> comments = {"c1"};
  std::vector<SfzSection> sections = {SfzSection("control")};
  SfzDocument doc(comments, sections);
  comments.push_back("c2");
  // Changing the caller's section after construction must not show in the document, which holds
  // its own copy.
  sections.front().set("k", 1);
  EXPECT_EQ(doc.comments, (std::vector<std::string>{"c1"}));
  ASSERT_EQ(doc.sections().size(), 1u);
  EXPECT_TRUE(doc.sections().front().opcodes.empty());
}

TEST(SfzDocumentModel, AddedSectionsStayLive) {
  SfzDocument doc;
  // The returned reference is kept across later additions, so the document's storage may not
  // relocate its elements when it grows.
  SfzSection& first = doc.add(SfzSection("group"));
  // Many more sections must not move the first one.
  for (int i = 0; i < 1000; ++i) doc.add(SfzSection("region")).set("n", i);
  first.set("seq_length", 2);
  EXPECT_EQ(&doc.sections().front(), &first);
  const std::string text = serialize_sfz(doc);
  // The first 21 characters are 8 for the header line and 13 for the opcode line, each with its
  // line break.
  EXPECT_EQ(text.substr(0, 21), "<group>\nseq_length=2\n");
}

TEST(SfzSerialize, Layout) {
  struct Case {
    std::vector<std::string> comments;
    std::vector<SfzSection> sections;
    std::string want;
  };
  // The comment block and each section are separated by one blank line, and the text ends in a
  // single line break. With no blocks at all, that break is the whole output.
  const Case cases[] = {
      {{}, {}, "\n"},
      {{"a", "b"}, {}, "// a\n// b\n"},
      {{""}, {SfzSection("")}, "// \n\n<>\n"},
      {{}, {SfzSection("control")}, "<control>\n"},
      {{"Kit"},
       {SfzSection("control", {{"default_path", "Samples/"}}),
        SfzSection("region", {{"sample", "K 1.wav"}, {"lokey", "36"}, {"lokey", "37"}})},
       "// Kit\n\n<control>\ndefault_path=Samples/\n\n<region>\nsample=K 1.wav\nlokey=36\nlokey=37\n"},
      // Nothing is escaped: a break inside a comment gets no marker.
      {{"one\ntwo"}, {SfzSection("g", {{"x", ""}})}, "// one\ntwo\n\n<g>\nx=\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_sfz(SfzDocument(c.comments, c.sections)), c.want);
}

struct ParseCase {
  std::string text;
  std::vector<SfzSection> want;
};

void expect_sections(const std::vector<SfzSection>& got, const std::vector<SfzSection>& want,
                     const std::string& where) {
  // A fatal check leaves only this helper, not the calling test. It is needed before the loop,
  // which indexes both lists by the same count.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header, want[i].header) << where << " section " << i;
    EXPECT_EQ(got[i].opcodes, want[i].opcodes) << where << " section " << i;
  }
}

TEST(SfzParse, ReaderCases) {
  using S = SfzSection;
  // Opcodes before the first header are dropped. A piece that cannot be read, such as an unclosed
  // header or "garbage here", loses the rest of its line, but the next line still goes to the open
  // section. A plain value ends at white space; a sample path runs on until a blank is followed by
  // a name and "=", so "Kick 1.wav lokey=36" splits after .wav while "a = b.wav" stays whole. "//"
  // cuts the line even inside a path.
  const ParseCase cases[] = {
      {"", {}},
      {"// only a comment\n// and another", {}},
      {"lokey=1\n<region>\nhikey=2", {S("region", {{"hikey", "2"}})}},
      {"<group> seq_length=2 <region> sample=a.wav lokey=36\n<region>lokey=37",
       {S("group", {{"seq_length", "2"}}), S("region", {{"sample", "a.wav"}, {"lokey", "36"}}),
        S("region", {{"lokey", "37"}})}},
      {"<region>\nlokey=1 <group> x=2", {S("region", {{"lokey", "1"}}), S("group", {{"x", "2"}})}},
      {"<region>\n<broken lokey=5\nhikey=6", {S("region", {{"hikey", "6"}})}},
      {"< my header >a=1\n<>b=2", {S(" my header ", {{"a", "1"}}), S("", {{"b", "2"}})}},
      {"<r>\nlokey =5 hikey=6\nx=1", {S("r", {{"x", "1"}})}},
      {"<r>\nlokey= hikey=6", {S("r", {{"lokey", "hikey=6"}})}},
      {"<r>\nlokey=\n", {S("r", {{"lokey", ""}})}},
      {"<r>\nsample=Samples/Kick Hard 1.wav", {S("r", {{"sample", "Samples/Kick Hard 1.wav"}})}},
      {"<r>\nsample=Kick 1.wav lokey=36 hikey=36",
       {S("r", {{"sample", "Kick 1.wav"}, {"lokey", "36"}, {"hikey", "36"}})}},
      {"<r>\nsample= lokey=36", {S("r", {{"sample", ""}, {"lokey", "36"}})}},
      {"<r>\nsample=a = b.wav", {S("r", {{"sample", "a = b.wav"}})}},
      {"<r>\nsample=x//y.wav lokey=1\nhikey=2", {S("r", {{"sample", "x"}, {"hikey", "2"}})}},
      {"<r>\nvolume=-3//comment", {S("r", {{"volume", "-3"}})}},
      {"<r>\ngarbage here lokey=1\nhikey=2", {S("r", {{"hikey", "2"}})}},
      {"<r>\r\na=1\rb=2\x0b"
       "c=3\x0c"
       "d=4\x1c"
       "e=5\xc2\x85"
       "f=6\xe2\x80\xa8g=7",
       {S("r", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}})}},
      // U+001F is white space but no line break: it separates, it does not end the line.
      {"<r>\na=1\x1f"
       "b=2",
       {S("r", {{"a", "1"}, {"b", "2"}})}},
      {"<r>\n\xc2\xa0 a=\xe2\x80\x83"
       "1\xe3\x80\x80",
       {S("r", {{"a", "1"}})}},
      {"<r>\nna\xc3\xafve=1 ok=2", {S("r", {})}},
      {"<r>\nsample=\xd7\xa7\xd7\x99\xd7\xa7 1.wav", {S("r", {{"sample", "\xd7\xa7\xd7\x99\xd7\xa7 1.wav"}})}},
  };
  for (const auto& c : cases) expect_sections(parse_sfz(c.text), c.want, quoted(c.text));
}

// Random documents within the reader's conditions come back section for section.
TEST(SfzParse, RoundTripOfSeededRandomDocuments) {
  // The fixed seed makes a failure repeatable with the same toolchain; how the distribution maps
  // the engine's numbers is left to the library, so another one may draw different documents.
  std::mt19937 rng(6401);
  // n must be at least 1, because n - 1 would wrap round for zero.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string name_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  const std::vector<std::string> value_atoms = {
      "1", "-2.5", "x", "a_b", "\xd7\xa7", "=", "<", ">", "a/b", "\xc3\xa9t\xc3\xa9", "0.000001", "lo=1"};
  const std::vector<std::string> headers = {"region", "group", "control", "global", "", "my header", "\xd7\x90"};
  const auto random_name = [&] {
    std::string n;
    for (std::size_t i = 0, len = 1 + pick(8); i < len; ++i) n += name_chars[pick(name_chars.size())];
    return n;
  };
  // No atom ends or starts with "/", so no value holds "//".
  const auto random_value = [&](bool sample) {
    std::string v;
    for (std::size_t i = 0, parts = pick(4); i < parts; ++i) {
      // Blanks go only between atoms and only in samples: a plain value would be cut at the first
      // one.
      if (sample && !v.empty()) v += " ";
      const std::string atom = value_atoms[pick(value_atoms.size())];
      // Inside a sample path a blank may not be followed by "name=".
      v += (sample && atom == "lo=1") ? "lo" : atom;
    }
    return v;
  };
  for (int round = 0; round < 300; ++round) {
    SfzDocument doc({"kit " + std::to_string(round)});
    for (std::size_t s = 0, ns = pick(6); s < ns; ++s) {
      SfzSection& section = doc.add(SfzSection(headers[pick(headers.size())]));
      for (std::size_t o = 0, no = pick(7); o < no; ++o) {
        const bool sample = pick(3) == 0;
        section.set(sample ? "sample" : random_name(), random_value(sample));
      }
    }
    const std::string text = serialize_sfz(doc);
    // Copied into a vector because that is what expect_sections compares.
    std::vector<SfzSection> want(doc.sections().begin(), doc.sections().end());
    expect_sections(parse_sfz(text), want, text);
    // Failures inside expect_sections do not end this test, so the loop stops itself at the first
    // bad document.
    if (::testing::Test::HasFailure()) break;
  }
}

// Third-party SFZ text: polyphone's SoundFont-to-SFZ conversion of a GM bank.
TEST(SfzParse, ReadsPolyphoneExports) {
  const std::filesystem::path bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (!test::tool_available("polyphone") || !std::filesystem::exists(bank))
    GTEST_SKIP() << "polyphone or the TimGM6mb bank is not installed";
  test::ScratchDir dir("polyphone");
  // The offscreen platform lets the Qt program run without a display, and timeout ends a hung
  // conversion after 120 seconds with a failing status. The log ends in .txt, so the scan below
  // passes over it.
  const std::string cmd = "QT_QPA_PLATFORM=offscreen timeout 120 polyphone -3 -i '" + bank.string() + "' -d '" +
                          dir.path().string() + "' > '" + (dir.path() / "log.txt").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << test::slurp(dir.path() / "log.txt");

  std::size_t files = 0, regions = 0;
  bool saw_blank_path = false, saw_two_on_a_line = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.path().extension() != ".sfz") continue;
    ++files;
    const std::string text = test::slurp(entry.path());
    // Every header line of the file is a section, in order.
    std::vector<std::string> headers;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // A last line without a break ends at the text's size; pos then moves past it and the loop
      // stops.
      const std::size_t end = std::min(text.find('\n', pos), text.size());
      const std::string line = text.substr(pos, end - pos);
      // For "<region>" the bracket is found at 7, so six characters from position 1 give "region".
      if (!line.empty() && line[0] == '<') headers.push_back(line.substr(1, line.find('>') - 1));
      pos = end + 1;
    }
    const auto sections = parse_sfz(text);
    ASSERT_EQ(sections.size(), headers.size()) << entry.path();
    for (std::size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i].header, headers[i]) << entry.path();
      if (sections[i].header != "region") continue;
      ++regions;
      const Json sample = sections[i].get("sample");
      // get answers null for a missing opcode, and converting null to a string would throw.
      ASSERT_TRUE(sample.is_string()) << entry.path() << " region " << i;
      const std::string path = sample.get<std::string>();
      // The line break after the path catches a value cut short at a blank, such as
      // "samples\Banjo" for "samples\Banjo B2.wav".
      EXPECT_NE(text.find("sample=" + path + "\n"), std::string::npos) << path;
      saw_blank_path |= path.find(' ') != std::string::npos;
    }
    if (entry.path().filename() == "Banjo.sfz") {
      const auto& r = sections.at(1);
      EXPECT_EQ(r.get("sample"), "samples\\Banjo B2.wav");
      EXPECT_EQ(r.get("lokey"), "0");
      EXPECT_EQ(r.get("hikey"), "55");
      EXPECT_EQ(r.get("pitch_keycenter"), "69");
      // Set only once Banjo.sfz has been reached, so the check at the end fails if that file was
      // not produced.
      saw_two_on_a_line = true;
    }
  }
  // These floors keep the test from passing when the conversion wrote few files or none.
  EXPECT_GT(files, 100u);
  EXPECT_GT(regions, 1000u);
  EXPECT_TRUE(saw_blank_path);
  EXPECT_TRUE(saw_two_on_a_line);
}

}  // namespace
}  // namespace qm::formats::sfz
