/*
 * Locates zone blocks and hands out their bytes. block_offsets turns the entries' word counts into
 * file positions, and BlockArea reads the span between the first and last position once, then
 * serves pointers and blocks from that buffer. The pointers can be asked for while positions are
 * still unchecked; whole blocks need positions inside the span.
 */
#include "formats/medeli/zone_tables.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace qm::formats::medeli {

std::vector<std::int64_t> block_offsets(std::string_view entries, std::int64_t entries_off, std::int64_t n,
                                        std::int64_t end) {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n) + 1);
  for (std::int64_t i = 0; i < n; ++i)
    out.push_back(entries_off + 4 * static_cast<std::int64_t>(u32_at(entries, static_cast<std::size_t>(8 * i + 4))));
  out.push_back(end);
  return out;
}

BlockArea::BlockArea(const ByteSource& file, const std::vector<std::int64_t>& offsets)
    : file_(file), offsets_(offsets), first_(offsets.front()) {
  const std::int64_t last = offsets.back();
  // When the range is reversed or leaves the file, nothing is read and the buffer stays empty;
  // pointers() then reads from the file directly.
  if (offsets.size() > 1 && first_ >= 0 && last > first_ && last <= file.size())
    bytes_ = file.read(first_, last - first_);
}

std::optional<BlockPointers> BlockArea::pointers(std::size_t i) const {
  const std::int64_t at = offsets_[i] + 8;
  // The block ends at the next position or at the end of the file, whichever comes first, and all
  // 12 pointer bytes must lie before it.
  const std::int64_t block_end = std::min(offsets_[i + 1], file_.size());
  if (offsets_[i] < 0 || at + 12 > block_end) return std::nullopt;
  std::string_view raw;
  std::string direct;
  const std::int64_t area_end = first_ + static_cast<std::int64_t>(bytes_.size());
  if (at >= first_ && at + 12 <= area_end) {
    raw = std::string_view(bytes_).substr(static_cast<std::size_t>(at - first_), 12);
  } else {
    direct = file_.read(at, 12);
    raw = direct;
  }
  return BlockPointers{u32_at(raw, 0), u32_at(raw, 4), u32_at(raw, 8)};
}

std::string BlockArea::block(std::size_t i) const {
  const std::int64_t from = offsets_[i] - first_, to = offsets_[i + 1] - first_;
  // Checked before the casts below, which would turn a negative difference into a huge unsigned
  // one.
  if (from < 0 || to < from || to > static_cast<std::int64_t>(bytes_.size()))
    throw qm::RuntimeError("medeli: zone block outside the zone tables");
  return bytes_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

}  // namespace qm::formats::medeli
