#pragma once
// The container side of the X7L writer: a template library written out again
// as a new, self-consistent file. Chosen blocks get new item lists, every
// entry is pointed again at its data item, and the blocks are laid out back
// to back in catalogue order. The template's own payloads are copied from
// the file as the output is written, never held, so the rewrite's memory is
// the held replacement payloads plus a copy buffer.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::x7l {

inline constexpr std::uint64_t BLOCK_HEADER = 12;
inline constexpr std::uint64_t ITEM_HEADER = 8;

// The entry blocks and the data blocks their items describe, in the order
// the rewrite points them again.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> ENTRY_TO_DATA = {{
    {"EPFM", "DPFM"},
    {"EWFM", "DWFM"},
    {"EWIM", "DWIM"},
    {"EARP", "DARP"},
    {"ECRV", "DCRV"},
    {"ELST", "DLST"},
    {"ESOM", "DSOM"},
    {"ESPG", "DSPG"},
}};

// One payload of a replaced block's item list: bytes held in memory, or
// `size` bytes that a producer hands to the sink, in pieces, when the
// rewrite reaches the item (so a large payload is never held whole).
class ItemPayload {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Producer = std::function<void(const Sink& sink)>;

  ItemPayload(std::string bytes);  // NOLINT(google-explicit-constructor): lists of bytes read naturally
  ItemPayload(std::uint64_t size, Producer write);

  std::uint64_t size() const { return size_; }
  bool held() const { return !producer_; }
  // The held bytes (empty for a produced payload).
  const std::string& bytes() const { return bytes_; }
  const Producer& producer() const { return producer_; }

 private:
  std::string bytes_;
  std::uint64_t size_ = 0;
  Producer producer_;
};

// Block tag -> its complete new item list, in the order they are checked.
using Replacements = std::vector<std::pair<std::string, std::vector<ItemPayload>>>;

// Writes the template with the replacements to `out_path` atomically and
// returns {path, size_bytes, ysfc_version, blocks_replaced}. Every refusal
// comes before anything is written; nothing is left at or beside `out_path`
// when the write fails.
qm::Json rewrite_x7l(const std::string& template_path, const std::string& out_path, const Replacements& replacements);

// The entry payload with its name field replaced by the safe form of
// `new_name`, the library's "<digits>:" numbering kept, at most 120 bytes.
std::string rename_entry(std::string_view payload, std::string_view new_name);

// One complete block: tag, body length, item count, then marker i, the
// length of payload i and payload i for each item.
std::string pack_block(std::string_view tag, const std::vector<std::string>& payloads,
                       const std::vector<std::string>& markers);
// The offset of each item from its block's first byte: 12, then each
// previous offset + 8 + the previous payload's length.
std::vector<std::uint64_t> item_offsets(const std::vector<std::uint64_t>& payload_sizes);
std::vector<std::uint64_t> item_offsets(const std::vector<std::string>& payloads);

}  // namespace qm::formats::x7l
