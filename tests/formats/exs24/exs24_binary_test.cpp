/*
 * Pins the byte-level behaviour of the EXS24 cursor and of the free functions that convert, pack,
 * decode and encode single fields. Inputs and expected results are mostly literal byte strings, so
 * byte order, wrapping and the choice of text encoding can be checked by eye. Error texts are
 * compared whole, because they carry the field name, the offset and the number of bytes left.
 * Cursor failures surface as truncation errors, while values outside a signed range surface as
 * plain value errors. The last test reads a reference table from the fixtures folder named by
 * QM_TEST_FIXTURES.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_binary.hpp"
#include "formats/exs24/exs24_errors.hpp"

namespace exs = qm::formats::exs24;
using exs::Cursor;

namespace {

// Runs the call and hands back the truncation message, or a marker when nothing was thrown, so one
// helper can assert both failure and success. An exception of another type passes through and
// fails the test.
template <class F>
std::string truncation_message(F&& f) {
  try {
    f();
  } catch (const exs::EXS24TruncatedError& e) {
    return e.what();
  }
  return "<no error>";
}

// Takes ints so that values such as 0xFF need no cast at the call. Zero bytes survive because they
// are pushed one by one, not read from a C string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace

TEST(Exs24Cursor, TruncationMessagesNameTheFieldAndLeaveThePosition) {
  const std::string four = bytes({1, 2, 3, 4});
  Cursor c(four, true);
  EXPECT_EQ(c.u32(), 0x01020304);
  EXPECT_EQ(c.remaining(), 0);
  // The u32 used up all four bytes, so the failed read reports offset 4 and must leave the
  // position there. Reading nothing at the end still succeeds.
  EXPECT_EQ(truncation_message([&] { c.u8(); }), "Truncated u8: need 1 bytes at offset 4, only 0 remain");
  EXPECT_EQ(c.pos(), 4);
  EXPECT_EQ(c.read(0), "");
  EXPECT_EQ(c.tail(), "");

  const std::string three = bytes({1, 2, 3});
  Cursor neg(three, false);
  EXPECT_EQ(truncation_message([&] { neg.read(-1); }), "Truncated data: need -1 bytes at offset 0, only 3 remain");
  const std::string one = bytes({9});
  Cursor pad(one, false);
  EXPECT_EQ(truncation_message([&] { pad.skip(2); }), "Truncated padding: need 2 bytes at offset 0, only 1 remain");
  // The failed skip consumed nothing, so the single byte is still there for this read; the next
  // one then fails at offset 1.
  EXPECT_EQ(truncation_message([&] { pad.i8("fine tune"); }), "<no error>");
  EXPECT_EQ(truncation_message([&] { pad.i8("fine tune"); }),
            "Truncated fine tune: need 1 bytes at offset 1, only 0 remain");
  // A position past the end fails every read, tail included.
  Cursor past(three, true, 5);
  // The count is signed: 3 bytes less position 5 gives -2. The tail asks for exactly that many,
  // which is why both numbers in the message agree.
  EXPECT_EQ(past.remaining(), -2);
  EXPECT_EQ(truncation_message([&] { past.tail(); }), "Truncated tail: need -2 bytes at offset 5, only -2 remain");
  EXPECT_THROW(past.read(0), exs::EXS24TruncatedError);
  // A count near the int64 limit is refused, not wrapped.
  Cursor huge(three, true, 1);
  // Starting at position 1 matters, since 1 + INT64_MAX no longer fits in 64 signed bits while 0 +
  // INT64_MAX would.
  EXPECT_THROW(huge.read(INT64_MAX), exs::EXS24TruncatedError);
  EXPECT_EQ(huge.pos(), 1);
}

TEST(Exs24Cursor, IntegersInBothByteOrders) {
  const std::string ab = bytes({1, 2});
  // Little-endian 01 02 is 2 * 256 + 1 = 513; big-endian it is 1 * 256 + 2 = 258.
  EXPECT_EQ(Cursor(ab, false).u16(), 513);
  EXPECT_EQ(Cursor(ab, true).u16(), 258);
  const std::string ff = bytes({0xFF, 0xFF});
  EXPECT_EQ(Cursor(ff, true).u16(), 65535);
  EXPECT_EQ(Cursor(ff, true).i16(), -1);
  const std::string top = bytes({0x80, 0, 0, 0});
  // The unsigned result has to be wider than a signed 32-bit integer, or 2147483648 would come
  // back as the negative value expected from i32.
  EXPECT_EQ(Cursor(top, true).u32(), 2147483648LL);
  EXPECT_EQ(Cursor(top, true).i32(), -2147483648LL);
  EXPECT_EQ(Cursor(top, false).u32(), 128);
  EXPECT_EQ(Cursor(bytes({0x80}), true).i8(), -128);
  EXPECT_EQ(Cursor(bytes({0x7F}), true).i8(), 127);
  EXPECT_EQ(Cursor(ff, true).endian(), ">");
  EXPECT_EQ(Cursor(ff, false).endian(), "<");

  const std::string six = "abcdef";
  Cursor c(six, true);
  c.read(2);
  EXPECT_EQ(c.tail(), "cdef");
  EXPECT_EQ(c.remaining(), 0);
}

TEST(Exs24Binary, SignedConversions) {
  EXPECT_EQ(exs::i8_from_u8(255), -1);
  EXPECT_EQ(exs::i8_from_u8(128), -128);
  EXPECT_EQ(exs::i8_from_u8(127), 127);
  // Input outside 0 to 255 is not refused here: 300 gives 300 - 256 = 44, and -5 comes back
  // unchanged. The opposite direction, u8_from_i8, does check its range.
  EXPECT_EQ(exs::i8_from_u8(300), 44);
  EXPECT_EQ(exs::i8_from_u8(-5), -5);
  EXPECT_EQ(exs::i16_from_u16(32768), -32768);
  EXPECT_EQ(exs::i16_from_u16(65535), -1);
  EXPECT_EQ(exs::u8_from_i8(-1), 255);
  EXPECT_EQ(exs::u8_from_i8(-128), 128);
  EXPECT_EQ(exs::u16_from_i16(-32768), 32768);
  struct Bad {
    std::function<void()> call;
    std::string message;
  };
  for (const auto& [call, message] : std::vector<Bad>{
           {[] { exs::u8_from_i8(128); }, "signed byte out of range: 128"},
           {[] { exs::u8_from_i8(-129); }, "signed byte out of range: -129"},
           {[] { exs::u16_from_i16(32768); }, "signed 16-bit value out of range: 32768"},
           {[] { exs::pack_i16(32768, true); }, "signed 16-bit value out of range: 32768"},
       }) {
    try {
      call();
      ADD_FAILURE() << "no error for " << message;
    } catch (const exs::EXS24Error&) {
      ADD_FAILURE() << "an EXS24 error for " << message;
    } catch (const qm::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(Exs24Binary, Packers) {
  EXPECT_EQ(exs::pack_u16(0x1234, true), bytes({0x12, 0x34}));
  EXPECT_EQ(exs::pack_u16(0x1234, false), bytes({0x34, 0x12}));
  // The unsigned packers keep only the low bits: -1 becomes FF FF, 65536 becomes 00 00, and 2^32 +
  // 5 packs as 5. Only the signed packer refuses a value that does not fit.
  EXPECT_EQ(exs::pack_u16(-1, true), bytes({0xFF, 0xFF}));
  EXPECT_EQ(exs::pack_u16(65536, true), bytes({0, 0}));
  EXPECT_EQ(exs::pack_u32((1LL << 32) + 5, false), bytes({5, 0, 0, 0}));
  EXPECT_EQ(exs::pack_u32(0x01020304, true), bytes({1, 2, 3, 4}));
  EXPECT_EQ(exs::pack_i16(-2, true), bytes({0xFF, 0xFE}));
  EXPECT_EQ(exs::pack_i16(-32768, false), bytes({0x00, 0x80}));
}

// The rows fix the order of the steps: the field ends at its first zero byte, the rest is read
// wholly as UTF-8 or else wholly as Mac OS Roman, and the result is composed to NFC.
TEST(Exs24Binary, DecodingChoosesOneEncodingPerField) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {bytes({0x41, 0x42, 0x00, 0x43}), "AB"},
      {bytes({0x00, 0x41}), ""},
      {"", ""},
      {std::string(64, '\0'), ""},
      {bytes({0x8E}), "\u00e9"},                          // Mac OS Roman
      {bytes({0xC3, 0xA9}), "\u00e9"},                    // UTF-8
      {bytes({0x65, 0xCC, 0x81}), "\u00e9"},              // NFC of a decomposed pair
      {bytes({0xE9}), "\u00c8"},                          // a lone lead byte: Mac OS Roman
      {bytes({0xC3, 0xA9, 0x8E}), "\u221a\u00a9\u00e9"},  // one bad byte turns the whole field
      {bytes({0xC0, 0x80}), "\u00bf\u00c4"},              // overlong: not UTF-8
      {bytes({0xED, 0xA0, 0x80}), "\u00cc\u2020\u00c4"},  // encoded surrogate: not UTF-8
      {bytes({0xDB, 0xF0}), "\u20ac\uf8ff"},
      {bytes({'k', 0xC3, 0xA9, 0, 0xFF, 0xFF}), "k\u00e9"},  // what follows the zero is ignored
  };
  for (const auto& c : cases) {
    // The raw bytes are shown in hex on failure, as many of them would not print.
    EXPECT_EQ(exs::decode_fixed_text(c.raw), c.text)
        << qm::hex_lower(reinterpret_cast<const std::uint8_t*>(c.raw.data()), c.raw.size());
  }
  const std::string name = bytes({'S', 't', 'r', 0, 'x'});
  Cursor cursor(name, true);
  // The text stops at the zero, but the cursor must move over the full width of 5, or the next
  // field would be read from the wrong offset.
  EXPECT_EQ(cursor.fixed_text(5, "name"), "Str");
  EXPECT_EQ(cursor.pos(), 5);
}

TEST(Exs24Binary, EncodingFillsTheFieldExactly) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t size;
    std::string bytes;
  };
  // An absent value and an empty one both give zeros, and long text is cut with no closing zero.
  // Text is composed before encoding, so e plus U+0301 takes one byte, 8E; a character Mac OS
  // Roman lacks becomes a question mark.
  const std::vector<Case> cases = {
      {"AB", 4, bytes({0x41, 0x42, 0, 0})},
      {"ABCD", 4, bytes({0x41, 0x42, 0x43, 0x44})},
      {"ABCDE", 4, bytes({0x41, 0x42, 0x43, 0x44})},
      {std::nullopt, 4, bytes({0, 0, 0, 0})},
      {"", 2, bytes({0, 0})},
      {"\u00e9", 2, bytes({0x8E, 0})},
      {"e\u0301", 2, bytes({0x8E, 0})},
      {"\u4e00\u4e01", 3, bytes({'?', '?', 0})},
      {"\u221a\u00a9", 2, bytes({0xC3, 0xA9})},
      {"anything", 0, ""},
  };
  for (const auto& c : cases) {
    const auto out = c.value ? exs::encode_fixed_text(std::string_view(*c.value), c.size)
                             : exs::encode_fixed_text(std::nullopt, c.size);
    EXPECT_EQ(out, c.bytes) << c.value.value_or("<absent>");
  }
  // Mac OS Roman bytes that also read as UTF-8 come back as that.
  EXPECT_EQ(exs::decode_fixed_text(exs::encode_fixed_text(std::string_view("\u221a\u00a9"), 2)), "\u00e9");
  // UTF-8 is cut inside a character when the field ends there.
  EXPECT_EQ(exs::encode_fixed_text(std::string_view("a\u00e9"), 2, "utf-8"), bytes({'a', 0xC3}));
  EXPECT_EQ(exs::encode_fixed_text(std::string_view("a\u00e9"), 4, "utf-8"), bytes({'a', 0xC3, 0xA9, 0}));
  try {
    exs::encode_fixed_text(std::string_view("a"), 2, "latin-1");
    ADD_FAILURE() << "no error";
  } catch (const qm::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown encoding: 'latin-1'");
  }
}

TEST(Exs24Binary, MacRomanTableMatchesTheReferenceBothWays) {
  std::ifstream in(std::string(QM_TEST_FIXTURES) + "/exs24/mac_roman.txt");
  ASSERT_TRUE(in);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    // Both numbers are read into unsigned integers, because extracting into a char would take one
    // character instead of a hex number.
    unsigned byte = 0, cp = 0;
    fields >> std::hex >> byte >> cp;
    ++rows;
    const std::string raw(1, static_cast<char>(byte));
    const std::string text = qm::utf8_encode(static_cast<char32_t>(cp));
    // A lone byte from 0x80 up is never valid UTF-8, so it reads as Mac OS Roman.
    EXPECT_EQ(exs::decode_fixed_text(raw), qm::nfc(text)) << line;
    EXPECT_EQ(exs::encode_fixed_text(std::string_view(text), 1), raw) << line;
  }
  // Guards against a short or empty table, with which the loop would pass while checking little or
  // nothing; 128 rows match the bytes 0x80 to 0xFF.
  EXPECT_EQ(rows, 128);
}
