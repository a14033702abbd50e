// The bounded reader: every read past the data is refused with the format
// error before a byte is touched, whatever the offset, size or data.
#include <gmock/gmock.h>

#include <random>

#include "formats/roland/roland_binary_utils.hpp"

namespace qm::formats::roland {
namespace {

using ::testing::HasSubstr;

// Gives the message of a RolandFormatError, or "" if the read succeeds. Other exceptions escape
// and fail the test.
template <typename F>
std::string refusal(F&& read) {
  try {
    read();
  } catch (const RolandFormatError& e) {
    return e.what();
  }
  return "";
}

TEST(BinaryReader, RangeChecksAtTheEdges) {
  const BinaryReader r(std::string(512, 'x'));
  // Ranges are printed in hex with an exclusive end: two bytes from 511 (0x1ff) end at 513
  // (0x201), one past the limit of 512 (0x200).
  EXPECT_EQ(refusal([&] { r.u16le(511); }), "file.u16le: range 0x1ff..0x201 exceeds the 512-byte limit.");
  EXPECT_EQ(r.bytes_at(510, 2), "xx");
  // An empty read exactly at the end is allowed, but the next line shows that an offset beyond the
  // end is refused even for size 0.
  EXPECT_EQ(r.bytes_at(512, 0), "");
  EXPECT_EQ(refusal([&] { r.bytes_at(513, 0); }), "file.block: range 0x201..0x201 exceeds the 512-byte limit.");
  EXPECT_EQ(refusal([&] { r.u8(512); }), "file.u8: range 0x200..0x201 exceeds the 512-byte limit.");
  // The sign is checked before the range: -1 + 4 = 3 would otherwise look like an end within the
  // data.
  EXPECT_EQ(refusal([&] { r.bytes_at(-1, 4); }), "file.block: negative offset/size (offset=-1, size=4).");
  EXPECT_EQ(refusal([&] { r.bytes_at(0, -4); }), "file.block: negative offset/size (offset=0, size=-4).");
  EXPECT_EQ(refusal([&] { r.bytes_at(Json(), 4); }), "file.block: offset/size is not an integer.");
  EXPECT_EQ(refusal([&] { check_range(255, 2, 256, "f"); }), "f: range 0xff..0x101 exceeds the 256-byte limit.");
  // An end past int64 counts as past the limit instead of wrapping around.
  EXPECT_THAT(refusal([&] { r.view_at(INT64_MAX, INT64_MAX, "huge"); }), HasSubstr("file.huge: range 0x7fff"));
  // The reader stays usable after a refusal.
  EXPECT_EQ(r.u8(0), 'x');
}

TEST(BinaryReader, CountsAndTheirLimit) {
  // The limit itself is accepted; one more is refused. The last check in this test shows the same
  // for a limit passed by the caller.
  EXPECT_EQ(check_count(1000000, "zones"), 1000000);
  EXPECT_EQ(refusal([] { check_count(1000001, "zones"); }),
            "zones: implausible record count (1,000,001; limit 1,000,000).");
  EXPECT_EQ(refusal([] { check_count(-1, "zones"); }), "zones: negative record count (-1).");
  EXPECT_EQ(refusal([] { check_count("many", "zones"); }), "zones: record count is not an integer.");
  EXPECT_EQ(check_count(5, "x", 5), 5);
}

TEST(BinaryReader, FixedWidthValues) {
  // The length is given because the data holds NUL bytes, at which a plain literal would be cut
  // off after four bytes.
  const BinaryReader r(std::string("\x12\x34\xff\xff\x00\x80\x01\x00\x00\x00", 10));
  EXPECT_EQ(r.u16be(0), 4660);
  EXPECT_EQ(r.u16le(0), 13330);
  EXPECT_EQ(r.s16le(2), -1);
  EXPECT_EQ(r.u16le(2), 65535);
  // Bytes 00 80 are 0x8000 in little-endian order, the lowest 16-bit value when read as signed.
  EXPECT_EQ(r.s16le(4), -32768);
  EXPECT_EQ(r.u32le(6), 1);
  EXPECT_EQ(r.u32be(6), 16777216);
  EXPECT_EQ(r.unpack("<BHI", 0), (std::vector<std::int64_t>{0x12, 0xff34, 0x018000ff}));
  EXPECT_THROW(r.unpack("<Q", 0), ValueError);
  EXPECT_THROW(r.unpack("BH", 0), ValueError);
}

TEST(BinaryReader, TextFields) {
  std::string data = "Piano";
  // The length 5 counts the leading NUL, so the name and junk fill bytes 0 to 9, the run of 'a'
  // starts at 10, and the data is 310 bytes long.
  data += std::string("\0junk", 5);
  data += std::string(300, 'a');
  const BinaryReader r(data, "tone");
  EXPECT_EQ(r.text(0, 10), "Piano");
  EXPECT_EQ(r.text(10, 0), "");
  // A declared size of 1000 reads (and checks) only the first 256 bytes.
  EXPECT_EQ(r.text(10, 1000), std::string(256, 'a'));
  // The size is capped at 256 before the range check, so the reported end is 100 + 256 = 356
  // (0x164), not 1100.
  EXPECT_EQ(refusal([&] { r.text(100, 1000); }), "tone.text: range 0x64..0x164 exceeds the 310-byte limit.");

  struct Case {
    std::string raw, text;
  };
  // Text ends at the first NUL. Control characters, 0xA0 and 0xAD are dropped without leaving a
  // space, outer spaces are trimmed, inner ones are kept, and a high byte such as 0xE9 is turned
  // into UTF-8.
  const std::vector<Case> cases{
      {"", ""},
      {std::string("\0Piano", 6), ""},
      {"  Grand\tPiano  ", "GrandPiano"},
      {"\xE9", "\xC3\xA9"},
      {"\x01\x1f\x7f\xa0\xad", ""},
      {"a  b", "a  b"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_roland_text(c.raw), c.text) << c.raw;
}

TEST(BinaryReader, ViewsOutliveTheReader) {
  ByteView view;
  {
    const BinaryReader r(std::string("abcdef"));
    // `r` is destroyed at the end of this block, so the view must keep its bytes alive by itself.
    view = r.view_at(2, 3);
  }
  EXPECT_EQ(view.bytes, "cde");
}

// Random and truncated inputs: every read either succeeds inside the data
// or raises the format error (AddressSanitizer watches the rest).
TEST(BinaryReader, RandomReadsNeverLeaveTheData) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string data(rng() % 64, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const BinaryReader r(data);
    for (int i = 0; i < 200; ++i) {
      // Offsets and sizes run from -8 to 71 against data of 0 to 63 bytes, which mixes negative,
      // valid and overlong requests.
      const std::int64_t offset = static_cast<std::int64_t>(rng() % 80) - 8;
      const std::int64_t size = static_cast<std::int64_t>(rng() % 80) - 8;
      try {
        switch (i % 6) {
          // The comparison is reached only if the read did not throw, so `size` is not negative
          // here and the cast keeps its value.
          case 0: EXPECT_EQ(r.bytes_at(offset, size).size(), static_cast<std::size_t>(size)); break;
          case 1: r.u32be(offset); break;
          case 2: r.s16le(offset); break;
          case 3: r.text(offset, size); break;
          case 4: EXPECT_EQ(r.view_at(offset, size).bytes.size(), static_cast<std::size_t>(size)); break;
          default: r.unpack("<IHhB", offset); break;
        }
        // Reached only after a successful read, so a negative offset that was accepted would show
        // up here. Exceptions other than RolandBoundsError are not caught and fail the test.
        EXPECT_GE(offset, 0);
      } catch (const RolandBoundsError&) {
      }
    }
  }
}

}  // namespace
}  // namespace qm::formats::roland
