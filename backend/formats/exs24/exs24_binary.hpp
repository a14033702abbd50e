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
  void require(std::int64_t amount, std::string_view field = "data") const;
  std::string read(std::int64_t amount, std::string_view field = "data");
  // Like read, without the copy: the view lives as long as the data.
  std::string_view read_view(std::int64_t amount, std::string_view field = "data");
  std::string skip(std::int64_t amount, std::string_view field = "padding");
  std::int64_t u8(std::string_view field = "u8");
  std::int64_t i8(std::string_view field = "i8");
  std::int64_t u16(std::string_view field = "u16");
  std::int64_t i16(std::string_view field = "i16");
  std::int64_t u32(std::string_view field = "u32");
  std::int64_t i32(std::string_view field = "i32");
  std::string fixed_text(std::int64_t size, std::string_view field = "text");
  std::string tail();

 private:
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
std::int64_t u32_at(std::string_view data, std::int64_t offset, bool big_endian);

}  // namespace qm::formats::exs24
