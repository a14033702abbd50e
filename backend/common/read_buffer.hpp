#pragma once
// A buffer that one large read at a time fills, kept from one read to the
// next.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// A file's bytes as they are read in. Below 32 MiB they live in a string,
// whose memory the allocator reuses from one read to the next; above, in a
// mapping of their own, faulted in at once (the read fills all of it anyway)
// rather than page by page, and kept for the next read when this one is
// done: fresh memory is cleared by the system, and for tens of megabytes
// that costs as much as a parse. A kept mapping's pages are given back lazily
// (MADV_FREE): the system takes them when it needs the memory, and the next
// read finds either the same pages or fresh ones. Huge pages are not asked
// for: on a busy system the compaction they wait for stalls a read longer
// than the faults they save.
class ReadBuffer {
 public:
  static constexpr std::size_t LARGE = std::size_t{32} << 20;

  ReadBuffer() = default;
  ~ReadBuffer() { unmap(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Room for `capacity` bytes; the first `keep` bytes stay.
  void grow(std::size_t capacity, std::size_t keep);
  char* data() { return mapped_ != nullptr ? mapped_ : small_.data(); }
  std::size_t capacity() const { return mapped_ != nullptr ? capacity_ : small_.size(); }
  void set_size(std::size_t size) { size_ = size; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {mapped_ != nullptr ? mapped_ : small_.data(), size_}; }

 private:
  void unmap() noexcept;
  std::string small_;
  char* mapped_ = nullptr;
  std::size_t mapped_length_ = 0, capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qm
