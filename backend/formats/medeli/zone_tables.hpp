#pragma once
// The zone-table walk the VOI and KIT parsers share: block positions from
// the key-zone entries, and the area of back-to-back zone blocks read once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/medeli/medeli_bytes.hpp"

namespace qm::formats::medeli {

struct BlockPointers {
  std::int64_t start = 0, loop_start = 0, loop_end = 0;
};

// For n entries at `entries_off` (their bytes in `entries`): each block's
// file position (entries_off + 4 * the entry's word count), then `end`.
std::vector<std::int64_t> block_offsets(std::string_view entries, std::int64_t entries_off, std::int64_t n,
                                        std::int64_t end);

// The blocks between the first block position and the last (the zone wave
// index), read in one piece when that range is not empty.
class BlockArea {
 public:
  BlockArea(const ByteSource& file, const std::vector<std::int64_t>& offsets);
  // Block i's three sample pointers (block bytes 8 to 19), read where the
  // block's bytes lie in the file even when its end runs past the area;
  // nullopt when they are not in the file.
  std::optional<BlockPointers> pointers(std::size_t i) const;
  // Block i whole; only for blocks that lie inside the area.
  std::string block(std::size_t i) const;

 private:
  const ByteSource& file_;
  const std::vector<std::int64_t>& offsets_;
  std::int64_t first_ = 0;
  std::string bytes_;
};

}  // namespace qm::formats::medeli
