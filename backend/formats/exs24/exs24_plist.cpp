/*
 * Decodes a binary property list held in memory into a PlistValue tree. `run` reads the trailer at
 * the end first, checks its sizes against the data, then follows object numbers through the offset
 * table, recursing from the top object. The later reads depend on those first checks, since they
 * do not repeat them. Cycles, depth and total expansion are limited separately, and malformed
 * input ends in a ValueError, not a partial tree.
 */
#include "formats/exs24/exs24_plist.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace qm::formats::exs24 {

namespace {

// Fields used, counted from the trailer's start: offset size at 6, reference size at 7, object
// count at 8, top object at 16, table offset at 24.
constexpr std::size_t TRAILER_SIZE = 32;
constexpr std::string_view MAGIC = "bplist00";

[[noreturn]] void fail(const std::string& reason) { throw ValueError(reason); }

// Big-endian: bytes 01 02 give 258. Does no bounds check, so callers must first prove that `width`
// bytes exist; beyond eight bytes the leading ones would be shifted out.
std::uint64_t be_uint(std::string_view data, std::uint64_t offset, std::uint64_t width) {
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(offset + i)]);
  }
  return value;
}

class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  PlistValue run() {
    // At least 40 bytes are needed, which also keeps the subtraction below from wrapping.
    if (data_.size() < MAGIC.size() + TRAILER_SIZE || data_.substr(0, MAGIC.size()) != MAGIC) {
      fail("not a binary property list or too short for its trailer");
    }
    const std::uint64_t trailer = data_.size() - TRAILER_SIZE;
    offset_size_ = static_cast<unsigned char>(data_[trailer + 6]);
    ref_size_ = static_cast<unsigned char>(data_[trailer + 7]);
    object_count_ = be_uint(data_, trailer + 8, 8);
    const std::uint64_t top = be_uint(data_, trailer + 16, 8);
    table_offset_ = be_uint(data_, trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8) fail("invalid offset size " + std::to_string(offset_size_));
    if (ref_size_ < 1 || ref_size_ > 8) fail("invalid object reference size " + std::to_string(ref_size_));
    if (object_count_ == 0) fail("no objects");
    if (top >= object_count_) fail("top object " + std::to_string(top) + " out of range");
    // The order matters: `table_offset_ > trailer` is ruled out before the subtraction, and the
    // offset size is already nonzero. Dividing avoids an overflowing product. With 10 bytes of
    // table and 2-byte offsets, up to 5 objects pass.
    if (table_offset_ < MAGIC.size() || table_offset_ > trailer ||
        object_count_ > (trailer - table_offset_) / offset_size_) {
      fail("offset table outside the data");
    }
    // Every object takes at least one byte and every reference at least one:
    // a tree larger than this is a shared object expanded over and over.
    budget_ = 16 * static_cast<std::uint64_t>(data_.size()) + 4096;
    // The table check has bounded the count by the data size, so a huge declared count cannot
    // cause a huge allocation.
    in_progress_.assign(static_cast<std::size_t>(object_count_), false);
    return object(top, 0);
  }

 private:
  // `index` must be below `object_count_`. Accepted offsets lie before the table, which is what
  // lets `room` subtract without wrapping.
  std::uint64_t object_offset(std::uint64_t index) const {
    const std::uint64_t offset = be_uint(data_, table_offset_ + index * offset_size_, offset_size_);
    if (offset < MAGIC.size() || offset >= table_offset_) {
      fail("object " + std::to_string(index) + " at offset " + std::to_string(offset) + " outside the data");
    }
    return offset;
  }

  // Bytes from `offset` up to the offset table.
  std::uint64_t room(std::uint64_t offset) const { return table_offset_ - offset; }

  void need(std::uint64_t offset, std::uint64_t count, std::uint64_t width, const char* what) const {
    // Division again instead of `count * width`: with 10 bytes left and width 2, 5 entries pass
    // and 6 fail.
    if (width != 0 && count > room(offset) / width) {
      fail(std::string(what) + " of " + std::to_string(count) + " entries runs past the data");
    }
  }

  // The count of a marker's low nibble, or the integer object after it.
  std::uint64_t count(std::uint64_t& offset, unsigned nibble) const {
    // Counts 0 to 14 sit in the marker itself. For 5F 10 14, the nibble is F, the next marker 10
    // means a one-byte integer, and the count is 20; `offset` then moves on by 2.
    if (nibble != 0xF) return nibble;
    if (room(offset) < 1) fail("missing count");
    const auto marker = static_cast<unsigned char>(data_[offset]);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) fail("invalid count marker");
    const std::uint64_t width = 1ULL << (marker & 0x0F);
    if (room(offset + 1) < width) fail("count runs past the data");
    const std::uint64_t value = be_uint(data_, offset + 1, width);
    offset += 1 + width;
    return value;
  }

  std::uint64_t ref_at(std::uint64_t offset) const {
    const std::uint64_t ref = be_uint(data_, offset, ref_size_);
    if (ref >= object_count_) fail("object reference " + std::to_string(ref) + " out of range");
    return ref;
  }

  PlistValue object(std::uint64_t index, int depth) {
    // Charged per visit, not per distinct object, because a shared object is decoded again for
    // each reference. For 100 bytes of input the budget is 5696 visits.
    if (budget_ == 0) fail("property list expands beyond its size");
    --budget_;
    std::uint64_t offset = object_offset(index);
    const auto marker = static_cast<unsigned char>(data_[offset]);
    const unsigned high = marker >> 4, low = marker & 0x0F;
    ++offset;
    switch (high) {
      case 0x0:
        if (marker == 0x08) return false;
        if (marker == 0x09) return true;
        fail("unsupported object marker " + std::to_string(marker));
      case 0x1: return integer(offset, low);
      case 0x2: return real(offset, low);
      case 0x3: {
        if (marker != 0x33 || room(offset) < 8) fail("invalid date");
        return PlistDate{as_double(be_uint(data_, offset, 8))};
      }
      case 0x4: {
        const std::uint64_t n = count(offset, low);
        need(offset, n, 1, "data");
        return PlistData{std::string(data_.substr(offset, n))};
      }
      case 0x5: {
        const std::uint64_t n = count(offset, low);
        need(offset, n, 1, "string");
        const auto text = data_.substr(offset, n);
        for (unsigned char c : text) {
          if (c >= 0x80) fail("non-ASCII byte in an ASCII string");
        }
        return std::string(text);
      }
      case 0x6: return utf16(offset, count(offset, low));
      case 0x8: {
        // The nibble is the width minus one: marker 81 is followed by two bytes.
        const std::uint64_t width = low + 1ULL;
        if (width > 8 || room(offset) < width) fail("invalid identifier");
        return PlistUid{be_uint(data_, offset, width)};
      }
      // Both markers yield a PlistArray, so the result does not show which one was stored.
      case 0xA:
      case 0xC: return array(index, offset, count(offset, low), depth);
      case 0xD: return dict(index, offset, count(offset, low), depth);
      default: fail("unsupported object marker " + std::to_string(marker));
    }
  }

  static double as_double(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }

  PlistValue integer(std::uint64_t offset, unsigned low) const {
    if (low > 4) fail("invalid integer width");
    const std::uint64_t width = 1ULL << low;
    if (room(offset) < width) fail("integer runs past the data");
    // Widths 1, 2 and 4 are unsigned, so a one-byte FF is 255. Only the wider forms can be
    // negative.
    if (width <= 4) return static_cast<std::int64_t>(be_uint(data_, offset, width));
    if (width == 8) return static_cast<std::int64_t>(be_uint(data_, offset, 8));
    const std::uint64_t upper = be_uint(data_, offset, 8), lower = be_uint(data_, offset + 8, 8);
    const bool negative = (lower >> 63) != 0;
    // A 16-byte integer is accepted only if its upper half merely repeats the sign bit of the
    // lower half, so nothing is lost by dropping it.
    if (upper != (negative ? ~0ULL : 0ULL)) fail("integer does not fit 64 bits");
    return static_cast<std::int64_t>(lower);
  }

  PlistValue real(std::uint64_t offset, unsigned low) const {
    if (low == 2 && room(offset) >= 4) {
      const auto bits = static_cast<std::uint32_t>(be_uint(data_, offset, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    if (low == 3 && room(offset) >= 8) return as_double(be_uint(data_, offset, 8));
    fail("invalid real");
  }

  PlistValue utf16(std::uint64_t offset, std::uint64_t units) const {
    need(offset, units, 2, "string");
    std::u32string text;
    for (std::uint64_t i = 0; i < units; ++i) {
      char32_t unit = static_cast<char32_t>(be_uint(data_, offset + 2 * i, 2));
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
        const auto next = static_cast<char32_t>(be_uint(data_, offset + 2 * (i + 1), 2));
        if (next >= 0xDC00 && next < 0xE000) {
          // For example, D83D DE00 becomes 10000 + F400 + 200 = 1F600, all in hex.
          text.push_back(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      // Catches a low surrogate on its own, and a high one that is last or lacks its partner.
      if (unit >= 0xD800 && unit < 0xE000) fail("unpaired surrogate in a string");
      text.push_back(unit);
    }
    return utf8_encode(text);
  }

  // Clears the flag on every way out of a container, exceptions included.
  struct Guard {
    std::vector<bool>& flags;
    std::size_t index;
    ~Guard() { flags[index] = false; }
  };

  Guard enter(std::uint64_t index, int depth) {
    if (depth >= MAX_PLIST_DEPTH) fail("containers nested deeper than " + std::to_string(MAX_PLIST_DEPTH));
    // The flags mark just the containers now being decoded, so an object used by two siblings is
    // fine while one that reaches itself is refused. Both checks throw before the flag is set,
    // leaving the outer container's guard in charge.
    if (in_progress_[index]) fail("object " + std::to_string(index) + " contains itself");
    in_progress_[index] = true;
    // Returned as a temporary, so it is built directly in the caller's variable and its destructor
    // does not run here.
    return Guard{in_progress_, static_cast<std::size_t>(index)};
  }

  PlistValue array(std::uint64_t index, std::uint64_t offset, std::uint64_t n, int depth) {
    need(offset, n, ref_size_, "array");
    auto guard = enter(index, depth);
    PlistArray items;
    items.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) items.push_back(object(ref_at(offset + i * ref_size_), depth + 1));
    return items;
  }

  PlistValue dict(std::uint64_t index, std::uint64_t offset, std::uint64_t n, int depth) {
    // Checked first so that `2 * n` below cannot overflow.
    if (n > room(offset) / 2) fail("dictionary of " + std::to_string(n) + " entries runs past the data");
    need(offset, 2 * n, ref_size_, "dictionary");
    auto guard = enter(index, depth);
    PlistDict entries;
    entries.reserve(static_cast<std::size_t>(n));
    std::unordered_map<std::string, std::size_t> places;
    for (std::uint64_t i = 0; i < n; ++i) {
      PlistValue key = object(ref_at(offset + i * ref_size_), depth + 1);
      auto* text = std::get_if<std::string>(&key.value);
      if (text == nullptr) fail("dictionary key is not a string");
      // All key references come first, then all values. With n = 3 and one-byte references, key 1
      // is at +1 and its value at +4.
      PlistValue value = object(ref_at(offset + (n + i) * ref_size_), depth + 1);
      // A repeated key keeps its first place and takes the later value.
      auto [it, fresh] = places.emplace(*text, entries.size());
      if (fresh) {
        entries.emplace_back(std::move(*text), std::move(value));
      } else {
        entries[it->second].second = std::move(value);
      }
    }
    return entries;
  }

  std::string_view data_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  std::uint64_t object_count_ = 0, table_offset_ = 0, budget_ = 0;
  std::vector<bool> in_progress_;
};

}  // namespace

// `document` has to live only for this call, since the result holds copies of its bytes.
PlistValue decode_bplist(std::string_view document) { return Decoder(document).run(); }

}  // namespace qm::formats::exs24
