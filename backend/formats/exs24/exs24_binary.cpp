/*
 * Converts EXS24 integers and fixed-size text fields between raw bytes and the 64-bit integers and
 * UTF-8 strings used in memory. Reads go through a Cursor, which checks the bounds, hands over the
 * bytes and moves its position; signed reads take the unsigned value first and then fold its upper
 * half below zero. Decoded text is tried as ASCII, then UTF-8, then Mac Roman, while encoding uses
 * the one encoding the caller names. The packing functions share a single loop that places bytes
 * in either order.
 */
#include "formats/exs24/exs24_binary.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_errors.hpp"

namespace qm::formats::exs24 {

namespace {

// The position is the data: entry i stands for byte 0x80 + i, so byte 0x8A reads entry 10. Moving
// an entry changes decoding and encoding together, since the reverse map is built from this table.
const std::array<char32_t, 128> MAC_ROMAN_HIGH = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

// Built on the first call and kept for the whole run; the language makes that initialisation
// happen once even with several threads.
const std::unordered_map<char32_t, unsigned char>& mac_roman_reverse() {
  static const auto table = [] {
    std::unordered_map<char32_t, unsigned char> map;
    for (std::size_t i = 0; i < MAC_ROMAN_HIGH.size(); ++i) {
      map.emplace(MAC_ROMAN_HIGH[i], static_cast<unsigned char>(0x80 + i));
    }
    return map;
  }();
  return table;
}

std::string decode_mac_roman(std::string_view raw) {
  std::u32string text;
  text.reserve(raw.size());
  // The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up would be
  // negative, pass the ASCII test and miss the table.
  for (unsigned char b : raw) text.push_back(b < 0x80 ? char32_t(b) : MAC_ROMAN_HIGH[b - 0x80]);
  return utf8_encode(text);
}

std::string encode_mac_roman(std::string_view utf8) {
  std::string out;
  const auto& reverse = mac_roman_reverse();
  for (char32_t cp : utf8_decode(utf8)) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (auto it = reverse.find(cp); it != reverse.end()) {
      out.push_back(static_cast<char>(it->second));
    } else {
      // One "?" replaces the whole code point, so the result has one byte for each decoded code
      // point however long its UTF-8 form was.
      out.push_back('?');
    }
  }
  return out;
}

// The text's UTF-8 form with every invalid sequence (and so every character
// UTF-8 cannot carry) as "?".
std::string encode_utf8(std::string_view text) { return utf8_sanitize(text, "?"); }

// Byte i is taken from the low end of the value. For 0x1234 in two bytes, i = 0 yields 0x34, which
// lands at index 1 in big-endian order and index 0 in little-endian. The width must not exceed 8,
// the bytes in the value.
std::string pack(std::uint64_t bits, int width, bool big_endian) {
  std::string out(static_cast<std::size_t>(width), '\0');
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<char>((bits >> (8 * i)) & 0xFF);
    out[static_cast<std::size_t>(big_endian ? width - 1 - i : i)] = byte;
  }
  return out;
}

}  // namespace

const std::array<char32_t, 128>& mac_roman_high_table() { return MAC_ROMAN_HIGH; }

// Reached before the position moves, so the offset in the message is where the failed read began.
void Cursor::truncated(std::int64_t amount, std::string_view field) const {
  throw EXS24TruncatedError("Truncated " + std::string(field) + ": need " + std::to_string(amount) +
                            " bytes at offset " + std::to_string(pos_) + ", only " + std::to_string(remaining()) +
                            " remain");
}

std::string Cursor::read(std::int64_t amount, std::string_view field) { return std::string(read_view(amount, field)); }

// The skipped bytes are returned, so a caller can keep them.
std::string Cursor::skip(std::int64_t amount, std::string_view field) { return read(amount, field); }

std::int64_t Cursor::i8(std::string_view field) { return i8_from_u8(u8(field)); }

std::int64_t Cursor::i16(std::string_view field) { return i16_from_u16(u16(field)); }

// The subtraction is done in 64 bits: 0xFFFFFFFF becomes 4294967295 - 4294967296 = -1.
std::int64_t Cursor::i32(std::string_view field) {
  const auto value = u32(field);
  return value >= 0x80000000LL ? value - 0x100000000LL : value;
}

// The position advances by the full size even when a zero byte ends the text early, which keeps
// the next field aligned.
std::string Cursor::fixed_text(std::int64_t size, std::string_view field) {
  return decode_fixed_text(read_view(size, field));
}

// Gives an empty string at the end of the data; a position past the end makes the count negative,
// and the read throws.
std::string Cursor::tail() { return read(remaining(), "tail"); }

std::string decode_fixed_text(std::string_view raw) {
  const auto zero = raw.find('\0');
  if (zero != std::string_view::npos) raw = raw.substr(0, zero);
  if (raw.empty()) return {};
  // ASCII is its own NFC, and most names are ASCII.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(raw);
  }
  // UTF-8 has to be tried first: Mac Roman gives every byte a character, so it could never reject
  // a field.
  if (is_valid_utf8(raw)) return nfc(raw);
  return nfc(decode_mac_roman(raw));
}

std::string encode_fixed_text(std::optional<std::string_view> value, std::int64_t size, std::string_view encoding) {
  if (encoding != "mac_roman" && encoding != "utf-8") {
    throw ValueError("unknown encoding: " + quoted(encoding));
  }
  // A negative size would turn into a huge unsigned length in the resize below.
  if (size < 0) throw ValueError("field size must not be negative: " + std::to_string(size));
  // An absent value and an empty one both give a field of zeros.
  const std::string text = value && !value->empty() ? nfc(*value) : std::string();
  std::string out = encoding == "mac_roman" ? encode_mac_roman(text) : encode_utf8(text);
  // Does both the cut and the padding, counted in encoded bytes: at size 4, "ab" gains two zeros
  // and "abcdef" becomes "abcd".
  out.resize(static_cast<std::size_t>(size), '\0');
  return out;
}

// Expects 0 to 255: 127 stays, 128 becomes -128 and 255 becomes -1.
std::int64_t i8_from_u8(std::int64_t value) { return value >= 128 ? value - 256 : value; }

// The inverse of i8_from_u8: -1 gives 255, and a value outside the range throws instead of
// wrapping.
std::int64_t u8_from_i8(std::int64_t value) {
  if (value < -128 || value > 127) throw ValueError("signed byte out of range: " + std::to_string(value));
  return value & 0xFF;
}

std::int64_t i16_from_u16(std::int64_t value) { return value >= 32768 ? value - 65536 : value; }

std::int64_t u16_from_i16(std::int64_t value) {
  if (value < -32768 || value > 32767) {
    throw ValueError("signed 16-bit value out of range: " + std::to_string(value));
  }
  return value & 0xFFFF;
}

// Keeps the low 16 bits without a range check, so 65537 packs as 1; pack_i16 throws on values it
// cannot hold.
std::string pack_u16(std::int64_t value, bool big_endian) {
  return pack(static_cast<std::uint64_t>(value) & 0xFFFF, 2, big_endian);
}

std::string pack_i16(std::int64_t value, bool big_endian) {
  if (value < -32768 || value > 32767) {
    throw ValueError("signed 16-bit value out of range: " + std::to_string(value));
  }
  return pack(static_cast<std::uint64_t>(value) & 0xFFFF, 2, big_endian);
}

// Also serves signed values, since the mask keeps their two's complement form: -2 packs as
// 0xFFFFFFFE.
std::string pack_u32(std::int64_t value, bool big_endian) {
  return pack(static_cast<std::uint64_t>(value) & 0xFFFFFFFFULL, 4, big_endian);
}

}  // namespace qm::formats::exs24
