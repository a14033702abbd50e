#pragma once
// Faulting fresh memory in on a helper thread just ahead of the thread that
// fills it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/ordered_parallel.hpp"

namespace qm {

// The pages of fresh memory being filled front to back, faulted in on a
// helper thread at most AHEAD bytes beyond where it has been written. Fresh
// memory is cleared by the system page by page as it is first touched, and
// for tens or hundreds of megabytes that costs more than reading or making
// what fills it: done beside the filling, it is mostly off the filling
// thread. Faulting a page in changes no byte, and it only ever touches pages
// that are about to be written, so the memory held stays near what is
// written. The memory must not move or go while one lives.
class FaultAhead {
 public:
  static constexpr std::size_t STEP = std::size_t{1} << 20;
  static constexpr std::size_t AHEAD = std::size_t{16} << 20;
  // Below this the hand-over costs more than it saves.
  static constexpr std::size_t WORTH = std::size_t{8} << 20;

  // Offsets [from, to) of the memory at `base`.
  FaultAhead(char* base, std::size_t from, std::size_t to) : end_(from) {
#ifdef MADV_POPULATE_WRITE
    work_.emplace([this, base, from, to] {
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      const auto origin = reinterpret_cast<std::uintptr_t>(base);
      for (std::size_t at = from; at < to; at += STEP) {
        std::size_t seen = end_.load(std::memory_order_acquire);
        while (seen != STOPPED && at + STEP > seen + AHEAD) {
          end_.wait(seen, std::memory_order_acquire);
          seen = end_.load(std::memory_order_acquire);
        }
        if (seen == STOPPED) break;
        // Whole pages only: the ends of the range are left to the writes.
        const std::uintptr_t first = (origin + at + page - 1) / page * page;
        const std::uintptr_t last = (origin + std::min(at + STEP, to)) / page * page;
        if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0) break;
      }
      return true;
    });
#else
    (void)base;
    (void)to;
#endif
  }
  FaultAhead(const FaultAhead&) = delete;
  FaultAhead& operator=(const FaultAhead&) = delete;
  // Returns once the helper has left the memory.
  ~FaultAhead() {
    end_.store(STOPPED, std::memory_order_release);
    end_.notify_all();
    work_.reset();
  }

  // The memory is written up to offset `end`.
  void written(std::size_t end) {
    end_.store(end, std::memory_order_release);
    end_.notify_one();
  }

 private:
  static constexpr std::size_t STOPPED = ~std::size_t{0};
  std::atomic<std::size_t> end_;
  std::optional<qm::Beside<bool>> work_;
};

}  // namespace qm
