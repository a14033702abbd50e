/*
 * These tests build block headers with chosen fields, in either byte order, and check what the
 * header parser makes of them. Good input must give back each field, raw views of the bytes and
 * the offset of the next block. Bad input must give a set error type and exact message, while the
 * non-throwing probes looks_like_header and is_exs24 return false for it. A header is 84 bytes:
 * the size at offset 4, the magic at 16 and the name from 20 to 83.
 */
#include <gtest/gtest.h>

#include <random>

#include "exs24_builder.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_parser.hpp"

namespace exs = qm::formats::exs24;
using exs24test::Header;

namespace {

// The parser takes shared ownership of the bytes. Callers below pass a temporary and read views
// such as block.payload.view() afterwards, so the returned block has to keep the buffer alive.
std::shared_ptr<const std::string> shared(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// The error type and message of parse_header at `offset`.
std::pair<std::string, std::string> header_error(const std::string& data, std::int64_t offset = 0) {
  // The truncated error is caught before the format error, so the two stay distinct even if one
  // derives from the other. Any other exception escapes and fails the test.
  try {
    exs::parse_header(shared(data), offset);
  } catch (const exs::EXS24TruncatedError& e) {
    return {"truncated", e.what()};
  } catch (const exs::EXS24FormatError& e) {
    return {"format", e.what()};
  }
  return {"none", ""};
}

}  // namespace

TEST(Exs24Header, MinimalBlocksInBothByteOrders) {
  for (bool big : {true, false}) {
    Header h;
    h.big_endian = big;
    // Only the low four bits select the block type: 0x41 & 15 is 1, a zone. The full byte stays
    // available as raw_type.
    h.raw_type = 0x41;
    h.index = 0xFFFFFFFF;
    h.flags = 7;
    h.version_major = 255;
    h.name = "Strings 1";
    const std::string data = exs24test::block(h, "");
    ASSERT_EQ(data.size(), 84u);
    EXPECT_TRUE(exs::is_exs24(data));
    auto [block, next] = exs::parse_header(shared(data), 0);
    EXPECT_EQ(next, 84);
    EXPECT_EQ(block.big_endian, big);
    EXPECT_EQ(block.raw_type, 65);
    EXPECT_EQ(block.block_type, exs::BlockType::ZONE);
    // The index is unsigned in the file, so all bits set must read as 4294967295 and not as -1.
    EXPECT_EQ(block.index, 4294967295LL);
    EXPECT_EQ(block.flags, 7);
    EXPECT_EQ(block.version_major, 255);
    EXPECT_EQ(block.name, "Strings 1");
    EXPECT_EQ(block.raw_name.view(), data.substr(20, 64));
    EXPECT_EQ(block.payload.size(), 0);
    EXPECT_EQ(block.raw_bytes.view(), data);
    // Reading a header does not decode the payload; the parsed slot stays empty and the block
    // counts as unmodified.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(block.parsed));
    EXPECT_FALSE(block.dirty);
  }
}

TEST(Exs24Header, PayloadSizesAndBounds) {
  // 16 payload bytes in either order, ending exactly at the end.
  for (bool big : {true, false}) {
    Header h;
    h.big_endian = big;
    // The low four bits of 0x10 are 0, which is the instrument type.
    h.raw_type = 0x10;
    std::string data = exs24test::block(h, std::string(16, 'p'));
    // The size field follows the byte order of the block, so 16 sits in the last byte for
    // big-endian and in the first for little-endian.
    EXPECT_EQ(data.substr(4, 4), big ? std::string("\0\0\0\x10", 4) : std::string("\x10\0\0\0", 4));
    EXPECT_TRUE(exs::looks_like_header(data, 0));
    auto [block, next] = exs::parse_header(shared(data), 0);
    EXPECT_EQ(block.payload_size, 16);
    EXPECT_EQ(block.block_type, exs::BlockType::INSTRUMENT);
    EXPECT_EQ(block.payload.view(), std::string(16, 'p'));
    // 84 header bytes plus 16 of payload. Ending exactly at the end of the data is allowed.
    EXPECT_EQ(next, 100);
    // One byte more than present.
    h.payload_size = 17;
    // Setting payload_size overrides the size that the builder otherwise takes from the payload,
    // so the header can claim more than is there.
    data = exs24test::block(h, std::string(16, 'p'));
    EXPECT_FALSE(exs::looks_like_header(data, 0));
    EXPECT_EQ(header_error(data),
              std::make_pair(std::string("truncated"),
                             std::string("Block '' at offset 0 declares 17 payload bytes, but only 16 remain")));
  }
  // 2^32 - 1 on a short file: no wrap.
  Header h;
  h.payload_size = 0xFFFFFFFF;
  // An apostrophe in the name switches the quotes in the message from single to double.
  h.name = "it's";
  const std::string data = exs24test::block(h, "abc");
  EXPECT_FALSE(exs::looks_like_header(data, 0));
  EXPECT_EQ(header_error(data).second,
            "Block \"it's\" at offset 0 declares 4294967295 payload bytes, but only 3 remain");
  // Offsets come in unchecked: a negative one must not index before the data, and adding 84 to the
  // largest one would overflow.
  EXPECT_FALSE(exs::looks_like_header(data, -1));
  EXPECT_FALSE(exs::looks_like_header(data, INT64_MAX));
  // A type without a member is still read.
  Header five;
  five.raw_type = 5;
  auto [block, next] = exs::parse_header(shared(exs24test::block(five, "xy")), 0);
  EXPECT_EQ(block.block_type, 5);
  // Unnamed types give a null pointer, so callers must test before dereferencing. 5 has no name,
  // while 8 has one.
  EXPECT_EQ(exs::block_type_name(5), nullptr);
  EXPECT_EQ(*exs::block_type_name(8), "unknown-zero");
}

TEST(Exs24Header, ErrorsInTheirOrder) {
  struct Case {
    std::string name;
    std::string data;
    std::int64_t offset;
    std::string kind;
    std::string message;
  };
  Header bad_marker;
  // The magic is wrong too, so the expected marker message proves that the marker is tested first.
  bad_marker.marker = 2;
  bad_marker.magic = "XXXX";
  Header other_order;
  // This is a valid magic, but for the other byte order. The accepted pair depends on the marker,
  // so each order must reject the other's spelling.
  other_order.magic = "TBOS";
  Header little_other;
  little_other.big_endian = false;
  little_other.magic = "SOBT";
  Header odd_magic;
  // The literal is split because a hex escape would swallow the following a and b as digits. The
  // explicit length keeps the leading zero byte.
  odd_magic.magic = std::string("\x00\x01"
                                "ab",
                                4);
  Header quote_magic;
  // Messages show the magic the way Python prints bytes: an apostrophe switches to double quotes,
  // and a backslash is doubled.
  quote_magic.magic = "a'b\\";
  Header oversized;
  oversized.payload_size = 10;
  oversized.magic = "ZZZZ";  // the magic is tested before the size
  const std::vector<Case> cases = {
      {"83 bytes", std::string(83, '\0'), 0, "truncated", "Truncated EXS block header at offset 0"},
      {"negative offset", exs24test::block(Header{}, ""), -1, "truncated", "Truncated EXS block header at offset -1"},
      {"marker 2", exs24test::block(bad_marker, ""), 0, "format", "Invalid endian marker 2 at offset 0"},
      {"other order", exs24test::block(other_order, ""), 0, "format",
       "Unknown EXS magic b'TBOS' at offset 0; expected one of [b'SOBJ', b'SOBT']"},
      {"little with big magic", exs24test::block(little_other, ""), 0, "format",
       "Unknown EXS magic b'SOBT' at offset 0; expected one of [b'JBOS', b'TBOS']"},
      {"binary magic", exs24test::block(odd_magic, ""), 0, "format",
       "Unknown EXS magic b'\\x00\\x01ab' at offset 0; expected one of [b'SOBJ', b'SOBT']"},
      {"quote in magic", exs24test::block(quote_magic, ""), 0, "format",
       "Unknown EXS magic b\"a'b\\\\\" at offset 0; expected one of [b'SOBJ', b'SOBT']"},
      {"magic before size", exs24test::block(oversized, ""), 0, "format",
       "Unknown EXS magic b'ZZZZ' at offset 0; expected one of [b'SOBJ', b'SOBT']"},
  };
  for (const auto& c : cases) {
    // The probe must reject whatever parse_header throws on, but without throwing itself.
    EXPECT_FALSE(exs::looks_like_header(c.data, c.offset)) << c.name;
    EXPECT_EQ(header_error(c.data, c.offset), std::make_pair(c.kind, c.message)) << c.name;
  }
  Header jbos;
  jbos.big_endian = false;
  jbos.magic = "JBOS";
  // Each byte order has a second accepted magic besides the builder's default.
  EXPECT_TRUE(exs::is_exs24(exs24test::block(jbos, "")));
  Header sobj;
  sobj.magic = "SOBJ";
  EXPECT_TRUE(exs::is_exs24(exs24test::block(sobj, "")));
}

TEST(Exs24Header, RandomHeadersComeBackAndEveryTruncationFails) {
  std::mt19937_64 rng(88);
  for (int i = 0; i < 1000; ++i) {
    Header h;
    h.big_endian = rng() & 1;
    h.version_major = rng() & 0xFF;
    h.version_minor = rng() & 0xFF;
    h.raw_type = rng() & 0xFF;
    h.index = static_cast<std::uint32_t>(rng());
    h.flags = static_cast<std::uint32_t>(rng());
    // Half of the headers use the alternative magic; the rest leave it unset, and the check below
    // expects SOBT or TBOS by byte order.
    if (rng() & 1) h.magic = h.big_endian ? "SOBJ" : "JBOS";
    // At most 63 letters, so a terminating zero still fits. The full 64 have their own test below.
    for (std::size_t n = rng() % 64; n > 0; --n) h.name.push_back(static_cast<char>('a' + rng() % 26));
    const std::string payload(rng() % 40, static_cast<char>(rng()));
    const std::string prefix(rng() % 5, 'x');
    // The prefix of 0 to 4 bytes puts the header at unaligned offsets. The two trailing bytes must
    // stay out of the payload and the raw bytes.
    const std::string data = prefix + exs24test::block(h, payload) + "zz";
    const auto offset = static_cast<std::int64_t>(prefix.size());
    ASSERT_TRUE(exs::looks_like_header(data, offset));
    auto [block, next] = exs::parse_header(shared(data), offset);
    EXPECT_EQ(block.file_offset, offset);
    EXPECT_EQ(block.big_endian, h.big_endian);
    EXPECT_EQ(block.version_major, h.version_major);
    EXPECT_EQ(block.version_minor, h.version_minor);
    EXPECT_EQ(block.raw_type, h.raw_type);
    EXPECT_EQ(block.block_type, h.raw_type & 15);
    EXPECT_EQ(block.payload_size, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(block.index, h.index);
    EXPECT_EQ(block.flags, h.flags);
    EXPECT_EQ(block.magic, h.magic.value_or(h.big_endian ? "SOBT" : "TBOS"));
    EXPECT_EQ(block.name, h.name);
    EXPECT_EQ(block.payload.view(), payload);
    EXPECT_EQ(block.raw_bytes.view(), data.substr(prefix.size(), 84 + payload.size()));
    // The next offset counts from the start of the data, not from the block, so it includes the
    // prefix.
    EXPECT_EQ(next, offset + 84 + static_cast<std::int64_t>(payload.size()));
  }
  const std::string whole = exs24test::block(Header{}, "");
  // Covers each length from 0 to 83, so no partial header gets as far as a marker or magic error.
  for (std::size_t n = 0; n < 84; ++n) {
    EXPECT_FALSE(exs::is_exs24(whole.substr(0, n)));
    EXPECT_EQ(header_error(whole.substr(0, n)).second, "Truncated EXS block header at offset 0") << n;
  }
}

// The name ends at the first zero or at the field's end. With 64 letters there is no zero, and
// reading must stop there and not run into the payload.
TEST(Exs24Header, ANameWithoutTerminatorUsesAll64Bytes) {
  Header h;
  h.name = std::string(64, 'n');
  auto [block, next] = exs::parse_header(shared(exs24test::block(h, "")), 0);
  EXPECT_EQ(block.name, std::string(64, 'n'));
  EXPECT_EQ(block.raw_name.view(), std::string(64, 'n'));
}
