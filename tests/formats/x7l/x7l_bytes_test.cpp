// The byte readers and the positioned reads.
#include <gtest/gtest.h>

#include "formats/x7l/x7l_bytes.hpp"

namespace x7l = qm::formats::x7l;
using namespace std::string_literals;

// Feeds literal byte strings to the integer and text readers and to ByteSource, and checks both
// what they decode and what happens when the bytes run out. The fixed-width readers and read_exact
// throw ShortReadError there, while cstring and ByteSource::read return what is left. The s suffix
// on the literals keeps their embedded NUL bytes, which a plain C string would be cut at.
TEST(X7lBytes, FixedWidthReaders) {
  EXPECT_EQ(x7l::be32("\x00\x00\x01\x02"s, 0), 258u);
  EXPECT_EQ(x7l::le32("\x02\x01\x00\x00"s, 0), 258u);
  EXPECT_EQ(x7l::le16("\x34\x12"s, 0), 4660u);
  EXPECT_EQ(x7l::be32("\xff\x00\x00\x01\x02"s, 1), 258u);
}

TEST(X7lBytes, ShortReadsAreTheirOwnKind) {
  // ValueError is caught first, so a ShortReadError that derived from it would be reported as
  // "ValueError" and fail the checks below.
  const auto probe = [](auto&& read) {
    try {
      read();
    } catch (const qm::ValueError&) {
      return "ValueError";
    } catch (const x7l::ShortReadError&) {
      return "ShortReadError";
    }
    return "none";
  };
  EXPECT_STREQ(probe([] { x7l::be32("\x00\x01\x02"s, 0); }), "ShortReadError");
  EXPECT_STREQ(probe([] { x7l::le32("\x00\x01\x02\x03"s, 1); }), "ShortReadError");
  EXPECT_STREQ(probe([] { x7l::le16("\x00"s, 0); }), "ShortReadError");
  EXPECT_STREQ(probe([] { x7l::le16("\x00\x00"s, 5); }), "ShortReadError");
  EXPECT_STREQ(probe([] { x7l::ByteSource::of_bytes("abc").be32(0); }), "ShortReadError");
}

TEST(X7lBytes, Cstring) {
  const std::string buf = "AB\0CD"s;
  EXPECT_EQ(x7l::cstring(buf, 0), std::make_pair("AB"s, std::uint64_t{3}));
  EXPECT_EQ(x7l::cstring(buf, 3), std::make_pair("CD"s, std::uint64_t{5}));
  // Position 9 lies past the five bytes: the text is empty and the next position is held at 5.
  EXPECT_EQ(x7l::cstring(buf, 9), std::make_pair(""s, std::uint64_t{5}));
  // Trailing white space goes, leading stays; bad UTF-8 becomes U+FFFD each.
  EXPECT_EQ(x7l::cstring(" Pad \xE2\x80\x83\0"s).first, " Pad");
  EXPECT_EQ(x7l::cstring("\xFF\xFFx"s).first, "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(X7lBytes, AsciiReplacesHighBytes) { EXPECT_EQ(x7l::ascii_text("V\xB5"), "V\xEF\xBF\xBD"); }

TEST(X7lBytes, SourceReadsAreCutAtTheEnd) {
  const auto src = x7l::ByteSource::of_bytes("0123456789");
  EXPECT_EQ(src.read(8, 5), "89");
  EXPECT_EQ(src.read(10, 5), "");
  EXPECT_EQ(src.read(2, 3), "234");
  EXPECT_THROW(src.read_exact(8, 5), x7l::ShortReadError);
}
