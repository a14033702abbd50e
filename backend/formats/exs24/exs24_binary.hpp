#pragma once
// Bounded reading of EXS24 fields: every read is checked against the bytes
// present before anything is copied, and names its field when it does not fit.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::formats::exs24 {

class Cursor {
 public:
  Cursor(std::string_view data, bool big_endian, std::int64_t pos = 0)
      : data_(data), big_endian_(big_endian), pos_(pos) {}

  std::int64_t pos() const { return pos_; }
  std::int64_t remaining() const { return static_cast<std::int64_t>(data_.size()) - pos_; }
  std::string_view endian() const { return big_endian_ ? ">" : "<"; }
  bool big_endian() const { return big_endian_; }
  std::string_view data() const { return data_; }

  // Throws EXS24TruncatedError unless `amount` bytes from pos() are present.
  // The reads below are inline: a record is dozens of them, and the call
  // cost as much as the read.
  void require(std::int64_t amount, std::string_view field = "data") const {
    const std::int64_t left = remaining();
    // Written so that no sum can overflow: a position before the start or
    // past the end fails every read, as does a negative count.
    if (amount < 0 || pos_ < 0 || left < 0 || amount > left) truncated(amount, field);
  }
  std::string read(std::int64_t amount, std::string_view field = "data");
  // Like read, without the copy: the view lives as long as the data.
  std::string_view read_view(std::int64_t amount, std::string_view field = "data") {
    require(amount, field);
    const auto start = static_cast<std::size_t>(pos_);
    pos_ += amount;
    return data_.substr(start, static_cast<std::size_t>(amount));
  }
  std::string skip(std::int64_t amount, std::string_view field = "padding");
  std::int64_t u8(std::string_view field = "u8") { return static_cast<unsigned char>(read_view(1, field)[0]); }
  std::int64_t i8(std::string_view field = "i8");
  std::int64_t u16(std::string_view field = "u16") {
    const auto b = read_view(2, field);
    const std::int64_t b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
    return big_endian_ ? (b0 << 8) | b1 : (b1 << 8) | b0;
  }
  std::int64_t i16(std::string_view field = "i16");
  std::int64_t u32(std::string_view field = "u32");
  std::int64_t i32(std::string_view field = "i32");
  std::string fixed_text(std::int64_t size, std::string_view field = "text");
  std::string tail();

 private:
  [[noreturn]] void truncated(std::int64_t amount, std::string_view field) const;

  std::string_view data_;
  bool big_endian_;
  std::int64_t pos_;
};

// A name or path field: cut at the first zero byte, then the whole rest as
// strict UTF-8 when it is that, else as Mac OS Roman; NFC either way.
std::string decode_fixed_text(std::string_view raw);
// Exactly `size` bytes: the NFC text in "mac_roman" or "utf-8" ("?" for what
// the encoding lacks), cut at `size` (no terminator kept), zero-padded.
// Throws qm::ValueError for another encoding.
std::string encode_fixed_text(std::optional<std::string_view> value, std::int64_t size,
                              std::string_view encoding = "mac_roman");

// The Mac OS Roman table for bytes 0x80-0xFF (0xDB is the euro sign, 0xF0
// U+F8FF), shared by decoding and encoding.
const std::array<char32_t, 128>& mac_roman_high_table();

std::int64_t i8_from_u8(std::int64_t value);
std::int64_t u8_from_i8(std::int64_t value);
std::int64_t i16_from_u16(std::int64_t value);
std::int64_t u16_from_i16(std::int64_t value);

std::string pack_u16(std::int64_t value, bool big_endian);
std::string pack_i16(std::int64_t value, bool big_endian);
std::string pack_u32(std::int64_t value, bool big_endian);

// The unsigned 32-bit value at `offset`; the caller guarantees the 4 bytes.
inline std::int64_t u32_at(std::string_view data, std::int64_t offset, bool big_endian) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>(data[static_cast<std::size_t>(offset + i)]);
    value |= std::uint32_t(byte) << (big_endian ? 8 * (3 - i) : 8 * i);
  }
  return value;
}

inline std::int64_t Cursor::u32(std::string_view field) {
  require(4, field);
  const auto value = u32_at(data_, pos_, big_endian_);
  pos_ += 4;
  return value;
}

}  // namespace qm::formats::exs24
