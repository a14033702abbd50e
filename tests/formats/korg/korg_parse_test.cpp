// Parsing: the chunk walk's tolerances and refusals, KMP names, key ranges
// and record fields, and KSC lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/errors.hpp"
#include "formats/korg/korg_parse.hpp"
#include "korg_test_support.hpp"

namespace qm::formats::korg {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::spit;

// Lets a test check the exception's class name and its wording in one comparison; a call that does
// not throw gives a distinct text.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_type_name(e) + ": " + e.what();
  }
  return "no error";
}

// Builds the 18 bytes by hand because rlp1_record masks the key and clamps the tune, which would
// keep out the odd values the parser has to cope with. The name must have at most 12 bytes: beyond
// that the padding count wraps and the string constructor throws.
std::string raw_record(unsigned char root, unsigned char top, unsigned char tune, const std::string& name12) {
  std::string r{static_cast<char>(root), static_cast<char>(top), static_cast<char>(tune), 0, 0x40, 0};
  return r + name12 + std::string(12 - name12.size(), '\0');
}

TEST(KorgParse, ChunkWalk) {
  EXPECT_TRUE(read_chunks("").empty());
  // Seven bytes cannot hold a tag and a length, so the tail is ignored without an error.
  EXPECT_TRUE(read_chunks(std::string("RLP1\0\0\0", 7)).empty());
  const std::string empty_rlp1("RLP1\0\0\0\0", 8);
  // A chunk of length zero is still entered in the map, which lets callers tell an empty chunk
  // from an absent one.
  EXPECT_EQ(read_chunks(empty_rlp1), (std::map<std::string, std::string>{{"RLP1", ""}}));
  const std::string three = chunk("ABCD", "xyz");
  EXPECT_EQ(read_chunks(three).at("ABCD"), "xyz");
  // The whole chunk has 4 + 4 + 3 = 11 bytes; with 10, the header is complete but one body byte is
  // lacking, and that is an error.
  EXPECT_EQ(error_of([&] { read_chunks(three.substr(0, 10)); }), "KorgKmpImportError: Chunk b'ABCD' overruns the file");
  // A tag byte outside 32..126 ends the walk quietly, keeping what was read.
  for (char bad : {'\x7F', '\x1F', '\x80'}) {
    // The bytes after the bad tag would read as a huge length, so the tag has to be checked before
    // the length or this would end in an overrun error.
    EXPECT_EQ(read_chunks(three + std::string(1, bad) + "BAD" + std::string(100, '\xFF')).size(), 1u);
    EXPECT_TRUE(read_chunks(std::string(1, bad) + "BAD" + three).empty());
  }
  // For a repeated tag the later chunk replaces the earlier one. The four trailing bytes are too
  // short for a header and are ignored.
  EXPECT_EQ(read_chunks(chunk("RLP1", "one") + chunk("RLP1", "two") + "junk").at("RLP1"), "two");
  // Tags are printed as Python prints bytes: in single quotes, or in double quotes when the tag
  // has a single quote and no double one. With both kinds present, the single quote is escaped; a
  // backslash is doubled.
  const std::vector<std::pair<std::string, std::string>> literals = {
      {"RLP1", "b'RLP1'"}, {"a\\b1", "b'a\\\\b1'"}, {"it's", "b\"it's\""}, {"'\"xy", "b'\\'\"xy'"}};
  for (const auto& [tag, literal] : literals) EXPECT_EQ(tag_literal(tag), literal) << tag;
  EXPECT_EQ(error_of([] { read_chunks(std::string("it's\0\0\0\x09", 8)); }),
            "KorgKmpImportError: Chunk b\"it's\" overruns the file");
}

TEST(KorgParse, KmpRefusalsAndNames) {
  ScratchDir dir("kmpnames");
  auto file = [&](const std::string& name, const std::string& bytes) {
    spit(dir / name, bytes);
    return (dir / name).string();
  };
  const std::string msp = chunk("MSP1", msp1("Header Name", 1));
  const std::string one = chunk("RLP1", raw_record(60, 127, 0, "A.KSF"));
  const std::string no_rlp1 = file("a.KMP", msp);
  EXPECT_EQ(error_of([&] { parse_kmp(no_rlp1); }),
            "KorgKmpImportError: " + no_rlp1 + ": no RLP1 zone list (not a recognized .KMP)");
  // The bad tag ends the walk at once, so the valid zone list behind it is not seen and the file
  // counts as having none.
  const std::string bad_first = file("b.KMP", std::string("\x7FRLP") + one);
  EXPECT_NE(error_of([&] { parse_kmp(bad_first); }).find(": no RLP1 zone list"), std::string::npos);
  const std::string odd = file("c.KMP", msp + chunk("RLP1", std::string(19, 'x')));
  EXPECT_EQ(error_of([&] { parse_kmp(odd); }),
            "KorgKmpImportError: " + odd + ": RLP1 length 19 is not a multiple of 18");
  // An empty zone list is accepted: zero is a multiple of 18, and the tag is there.
  EXPECT_TRUE(parse_kmp(file("d.KMP", msp + chunk("RLP1", ""))).zones.empty());

  struct Case {
    std::string file, bytes, name;
  };
  // The name comes from the NAME chunk up to its first NUL, then from the 16 name bytes of MSP1,
  // then from the file's stem; a blank one passes to the next. A file called just .KMP keeps that
  // whole name. NAME is decoded as UTF-8 with bad bytes replaced, whereas MSP1 maps single bytes,
  // so E9 becomes é.
  const std::vector<Case> names = {
      {"n1.KMP", chunk("NAME", std::string("Piano\0rest", 10)) + msp + one, "Piano"},
      {"n2.KMP", chunk("NAME", "   ") + msp + one, "Header Name"},
      {"n3.KMP", chunk("MSP1", "  Pad Name      \x01") + one, "Pad Name"},
      {"n4.KMP", chunk("MSP1", "Caf\xE9            \x01") + one, "Café"},
      {"My Piano.KMP", one, "My Piano"},
      {".KMP", one, ".KMP"},
      {"x.y.KMP", chunk("NAME", "\xFF ok") + one, "\xEF\xBF\xBD ok"},
  };
  for (const auto& c : names) EXPECT_EQ(parse_kmp(file(c.file, c.bytes)).name, c.name) << c.file;

  EXPECT_THROW(parse_kmp((dir / "absent.KMP").string()), FileNotFoundError);
  EXPECT_EQ(error_of([&] { parse_kmp(dir.path().string()); }),
            "OSError: Not a regular file: '" + dir.path().string() + "'");
  // Opening a pipe for reading normally waits for a writer, and none comes here, so the parser
  // must refuse it without blocking or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.KMP").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { parse_kmp((dir / "pipe.KMP").string()); }),
            "OSError: Not a regular file: '" + (dir / "pipe.KMP").string() + "'");
  const std::string big = (dir / "big.KMP").string();
  spit(big, one);
  // Growing the file by resizing gives one byte over the limit without writing 16 MiB from memory.
  // The valid record at the start shows that size alone is the reason for the refusal.
  fs::resize_file(big, MAX_KMP_BYTES + 1);
  EXPECT_EQ(error_of([&] { parse_kmp(big); }),
            "KorgKmpImportError: " + big + ": too large for a .KMP file (16777217 bytes)");
}

TEST(KorgParse, KmpZonesAndKeyRanges) {
  ScratchDir dir("kmpzones");
  // Low keys follow from the tops in record order. The first zone is 0..40, so the next starts at
  // 41, and its top of 30 is raised to 41. The placeholder and the nameless record use up 42..60.
  // Top 200 is cut to 127, and the zones after it have no keys left and stay at 127..127.
  const std::string bytes = raw_record(0x85, 40, 0xFF, "A.KSF") + raw_record(60, 30, 0x9C, "B.KSF") +
                            raw_record(61, 47, 0, "SKIPPEDSAMPL") + raw_record(62, 60, 0, "") +
                            raw_record(63, 200, 5, "skippedsampl") +
                            raw_record(64, 127, 0, std::string("C\0D.KSF", 7)) + raw_record(65, 10, 0, "\xC0X.KSF") +
                            raw_record(66, 127, 0, "TWELVECHARS!");
  // The first list is replaced by the second, so its length of seven bytes is not held against the
  // file.
  spit(dir / "z.KMP", chunk("RLP1", "ignored") + chunk("RLP1", bytes));
  const KmpMultisample ms = parse_kmp((dir / "z.KMP").string());
  struct Want {
    std::int64_t root;
    std::string file;
    std::int64_t lo, hi, tune;
  };
  // Roots and tunes are taken as stored: 0x85 stays 133 and 0x9C is -100, beyond what the writer
  // produces. The placeholder name is matched with its case, so the lower-case one is an ordinary
  // sample. Padding NULs are dropped, but one inside a name stays.
  const std::vector<Want> want = {
      {133, "A.KSF", 0, 40, -1},
      {60, "B.KSF", 41, 41, -100},
      // 42..47 is a placeholder's, the empty name's 48..60: no zones.
      {63, "skippedsampl", 61, 127, 5},
      {64, std::string("C\0D.KSF", 7), 127, 127, 0},
      {65, "\xEF\xBF\xBDX.KSF", 127, 127, 0},
      {66, "TWELVECHARS!", 127, 127, 0},
  };
  // Stops here on a wrong count, because the loop below indexes the parsed zones by the expected
  // ones.
  ASSERT_EQ(ms.zones.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const KmpZone& z = ms.zones[i];
    EXPECT_EQ(std::make_tuple(z.root_key, z.sample_filename, z.lokey, z.hikey, z.tune_cents),
              std::make_tuple(want[i].root, want[i].file, want[i].lo, want[i].hi, want[i].tune))
        << i;
  }
}

TEST(KorgParse, KscLines) {
  ScratchDir dir("ksc");
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  };
  // A line is a comment when its very first character is a hash, tested before trimming, so the
  // indented one is an entry. Repeated entries are kept, and a last line needs no line end.
  // Besides CR and LF, the separators are VT, FF, 1C to 1E and three Unicode line breaks. F.KMP
  // starts a new literal because its F would otherwise extend the hex escape before it.
  const std::vector<Case> cases = {
      {"#KORG Script Version 1.0\nA.KMP\n  #x\n\t\n A.KMP\t\nA.KMP", {"A.KMP", "#x", "A.KMP", "A.KMP"}},
      {"A.KMP\rB.KMP\r\nC.KMP\vD.KMP\fE.KMP\x1c"
       "F.KMP\x1dG.KMP\x1eH.KMP",
       {"A.KMP", "B.KMP", "C.KMP", "D.KMP", "E.KMP", "F.KMP", "G.KMP", "H.KMP"}},
      {"A.KMP\u0085B.KMP\u2028C.KMP\u2029D.KMP\n", {"A.KMP", "B.KMP", "C.KMP", "D.KMP"}},
      // White space stripped includes 0x1F and Unicode spaces; inner blanks stay.
      {"\x1f\u00a0My Piano.KMP\u3000\n\u2003\n", {"My Piano.KMP"}},
      {"\xEF\xBB\xBF#not a comment\n", {"\xEF\xBB\xBF#not a comment"}},
      {"bad \xFF byte.KMP", {"bad \xEF\xBF\xBD byte.KMP"}},
      {"", {}},
      {"# only\n\n   \n", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = dir / ("l" + std::to_string(i) + ".KSC");
    spit(p, cases[i].text);
    EXPECT_EQ(parse_ksc(p.string()), cases[i].entries) << i;
  }
  EXPECT_THROW(parse_ksc((dir / "absent.KSC").string()), FileNotFoundError);
  spit(dir / "big.KSC", "");
  // Lists share the size limit of KMP files, but the message names the .KSC type.
  fs::resize_file(dir / "big.KSC", MAX_KMP_BYTES + 1);
  EXPECT_EQ(error_of([&] { parse_ksc((dir / "big.KSC").string()); }),
            "KorgKmpImportError: " + (dir / "big.KSC").string() + ": too large for a .KSC file (16777217 bytes)");
}

}  // namespace
}  // namespace qm::formats::korg
