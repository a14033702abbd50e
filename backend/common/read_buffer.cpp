#include "common/read_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace qm {

namespace {

// The one large mapping kept from one read to the next, as the allocator
// keeps smaller buffers.
class SpareMapping {
 public:
  // A kept mapping of at least `length` bytes; {nullptr, 0} when none fits.
  static std::pair<char*, std::size_t> take(std::size_t length) {
    Slot& s = slot();
    const std::lock_guard lock(s.mutex);
    if (s.data == nullptr || s.length < length) return {nullptr, 0};
    return {std::exchange(s.data, nullptr), std::exchange(s.length, 0)};
  }
  // Keeps the larger of this mapping and the kept one, unmaps the other.
  static void give(char* data, std::size_t length) noexcept {
    ::madvise(data, length, MADV_FREE);
    Slot& s = slot();
    {
      const std::lock_guard lock(s.mutex);
      if (s.length < length) {
        std::swap(s.data, data);
        std::swap(s.length, length);
      }
    }
    if (data != nullptr) ::munmap(data, length);
  }

 private:
  struct Slot {
    std::mutex mutex;
    char* data = nullptr;
    std::size_t length = 0;
  };
  // Never destroyed: a read on another thread may still give its buffer
  // back while the process exits.
  static Slot& slot() {
    static Slot* const s = new Slot;
    return *s;
  }
};

}  // namespace

void ReadBuffer::grow(std::size_t capacity, std::size_t keep) {
  if (capacity < LARGE && mapped_ == nullptr) {
    small_.resize(capacity);
    return;
  }
  auto [p, length] = SpareMapping::take(capacity);
  if (p != nullptr) {
    // Advisory: what the system took back is faulted in again at once.
    ::madvise(p, capacity, MADV_POPULATE_WRITE);
  } else {
    length = capacity;
    void* fresh = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (fresh == MAP_FAILED) throw std::bad_alloc();
    p = static_cast<char*>(fresh);
  }
  const char* from = mapped_ != nullptr ? mapped_ : small_.data();
  if (keep > 0) std::memcpy(p, from, keep);
  unmap();
  std::string().swap(small_);
  mapped_ = p;
  mapped_length_ = length;
  capacity_ = capacity;
}

void ReadBuffer::unmap() noexcept {
  if (mapped_ != nullptr) SpareMapping::give(mapped_, mapped_length_);
  mapped_ = nullptr;
  mapped_length_ = 0;
  capacity_ = 0;
}

}  // namespace qm
