/*
 * Recognises and decodes the fixed-size header in front of an EXS block. The first byte picks the
 * byte order, which in turn decides how integers are read and which magics are accepted.
 * looks_like_header is the quiet probe that answers with a bool, while parse_header applies the
 * same checks in the same order but throws an error naming the offset. A parsed block refers to
 * name, payload and raw bytes through views built on the shared buffer, and comes back with the
 * offset just past its payload, where a caller can go on.
 */
#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "formats/exs24/exs24_binary.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_parser.hpp"

namespace qm::formats::exs24 {

namespace {

template <std::size_t N>
bool is_member(std::string_view magic, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), magic) != set.end();
}

std::string bytes_literal(std::string_view bytes) {
  return value_repr(Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

}  // namespace

bool looks_like_header(std::string_view data, std::int64_t offset) {
  const auto n = static_cast<std::int64_t>(data.size());
  // Signed arithmetic matters: data shorter than a header makes the right side negative, so even
  // offset 0 is refused before a byte is read.
  if (offset < 0 || offset > n - HEADER_SIZE) return false;
  const auto marker = static_cast<unsigned char>(data[static_cast<std::size_t>(offset)]);
  if (marker > 1) return false;
  const bool big_endian = marker == 0;
  const auto magic = data.substr(static_cast<std::size_t>(offset + 16), 4);
  if (big_endian ? !is_member(magic, BIG_ENDIAN_MAGICS) : !is_member(magic, LITTLE_ENDIAN_MAGICS)) return false;
  const std::int64_t size = u32_at(data, offset + 4, big_endian);
  // The declared payload must fit in what follows the header, so a matching magic alone is not
  // enough.
  return size <= n - offset - HEADER_SIZE;
}

bool is_exs24(std::string_view data) { return looks_like_header(data, 0); }

std::pair<EXSBlock, std::int64_t> parse_header(std::shared_ptr<const std::string> data, std::int64_t offset) {
  const std::string_view bytes = *data;
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (offset < 0 || offset > n - HEADER_SIZE) {
    throw EXS24TruncatedError("Truncated EXS block header at offset " + std::to_string(offset));
  }
  const auto marker = static_cast<unsigned char>(bytes[static_cast<std::size_t>(offset)]);
  if (marker > 1) {
    throw EXS24FormatError("Invalid endian marker " + std::to_string(marker) + " at offset " + std::to_string(offset));
  }
  EXSBlock block;
  block.file_offset = offset;
  block.big_endian = marker == 0;
  Cursor cursor(bytes.substr(static_cast<std::size_t>(offset), HEADER_SIZE), block.big_endian);
  cursor.u8("endian marker");
  block.version_major = cursor.u8("version major");
  block.version_minor = cursor.u8("version minor");
  block.raw_type = cursor.u8("block type");
  // Only the low four bits give the type, so a raw byte of 0x41 yields 1; raw_type keeps the full
  // byte.
  block.block_type = block.raw_type & 15;
  block.payload_size = cursor.u32("payload size");
  block.index = cursor.u32("block index");
  block.flags = cursor.u32("flags");
  block.magic = cursor.read(4, "magic");
  const auto& expected = block.big_endian ? BIG_ENDIAN_MAGICS : LITTLE_ENDIAN_MAGICS;
  if (!is_member(block.magic, expected)) {
    throw EXS24FormatError("Unknown EXS magic " + bytes_literal(block.magic) + " at offset " + std::to_string(offset) +
                           "; expected one of [" + bytes_literal(expected[0]) + ", " + bytes_literal(expected[1]) +
                           "]");
  }
  // Must be taken before the name is read: four bytes, three 32-bit fields and the magic put it 20
  // bytes past the offset.
  const std::int64_t name_at = offset + cursor.pos();
  block.name = decode_fixed_text(cursor.read_view(64, "name"));
  block.raw_name = ByteView(data, name_at, 64);
  const std::int64_t after_header = n - offset - HEADER_SIZE;
  if (block.payload_size > after_header) {
    throw EXS24TruncatedError("Block " + quoted(block.name) + " at offset " + std::to_string(offset) + " declares " +
                              std::to_string(block.payload_size) + " payload bytes, but only " +
                              std::to_string(after_header) + " remain");
  }
  const std::int64_t end = offset + HEADER_SIZE + block.payload_size;
  block.payload = ByteView(data, offset + HEADER_SIZE, block.payload_size);
  // The buffer pointer is moved only into the last view, as the views before it still need it.
  block.raw_bytes = ByteView(std::move(data), offset, HEADER_SIZE + block.payload_size);
  return {std::move(block), end};
}

}  // namespace qm::formats::exs24
