#pragma once
// Faulting fresh memory in on helper threads just ahead of the thread that
// fills it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/ordered_parallel.hpp"

namespace qm {

// The pages of fresh memory being filled front to back, faulted in on helper
// threads at most AHEAD bytes beyond where it has been written. Fresh memory
// is cleared by the system page by page as it is first touched, and for tens
// or hundreds of megabytes that costs more than reading or making what fills
// it: done beside the filling, it is mostly off the filling thread. The pages go in
// aligned 2 MiB pieces, one page table's worth, each to one helper: helpers
// faulting in pages of one table wait for each other on its lock, while a
// few on pieces of their own go about as many times faster. Faulting a page
// in changes no byte, and it only ever touches pages that are about to be
// written, so the memory held stays near what is written. The memory must
// not move or go while one lives.
class FaultAhead {
 public:
  static constexpr std::uintptr_t PIECE = std::uintptr_t{2} << 20;
  static constexpr std::size_t AHEAD = std::size_t{16} << 20;
  // Beyond a few the helpers wait on the system's page lists instead: four
  // fault a kit's image about twice as fast as three, six slower than three.
  static constexpr unsigned HELPERS = 4;
  // Below this the hand-over costs more than it saves.
  static constexpr std::size_t WORTH = std::size_t{8} << 20;

  // Offsets [from, to) of the memory at `base`.
  FaultAhead(char* base, std::size_t from, std::size_t to) : end_(from), woken_at_(from) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto origin = reinterpret_cast<std::uintptr_t>(base);
    // Whole pages only: the ends of the range are left to the writes.
    first_ = (origin + from + page - 1) / page * page;
    last_ = (origin + to) / page * page;
    next_piece_.store((first_ + PIECE - 1) / PIECE * PIECE - PIECE, std::memory_order_relaxed);
    for (unsigned h = 0; h < HELPERS; ++h)
      helpers_.emplace_back(std::make_unique<qm::Beside<bool>>([this, origin] { return fault(origin); }));
#else
    (void)base;
    (void)to;
#endif
  }
  FaultAhead(const FaultAhead&) = delete;
  FaultAhead& operator=(const FaultAhead&) = delete;
  // Returns once the helpers have left the memory.
  ~FaultAhead() {
    end_.store(STOPPED, std::memory_order_release);
    end_.notify_all();
    helpers_.clear();
  }

  // The memory is written up to offset `end`. The helpers are woken once a
  // piece has been written since they last were: a writer of many small
  // pieces would otherwise make a system call for each, and a helper only
  // ever waits for a piece of room.
  void written(std::size_t end) {
    end_.store(end, std::memory_order_release);
    if (end < woken_at_ + PIECE) return;
    woken_at_ = end;
    end_.notify_all();
  }

 private:
  static constexpr std::size_t STOPPED = ~std::size_t{0};

  bool fault(std::uintptr_t origin) {
#ifdef MADV_POPULATE_WRITE
    for (;;) {
      const std::uintptr_t piece = next_piece_.fetch_add(PIECE, std::memory_order_relaxed);
      const std::uintptr_t from = std::max(piece, first_), to = std::min(piece + PIECE, last_);
      if (from >= last_) return true;
      std::size_t seen = end_.load(std::memory_order_acquire);
      while (seen != STOPPED && to - origin > seen + AHEAD) {
        end_.wait(seen, std::memory_order_acquire);
        seen = end_.load(std::memory_order_acquire);
      }
      if (seen == STOPPED) return true;
      if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) return true;
    }
#else
    (void)origin;
    return true;
#endif
  }

  std::atomic<std::size_t> end_;
  std::size_t woken_at_;  // the writer's own
  std::uintptr_t first_ = 0, last_ = 0;
  std::atomic<std::uintptr_t> next_piece_{0};
  std::vector<std::unique_ptr<qm::Beside<bool>>> helpers_;
};

// Helpers for offsets [from, to) of the memory at `base` when the range is
// worth them (FaultAhead::WORTH), else none.
inline std::unique_ptr<FaultAhead> fault_ahead_if_worth(char* base, std::size_t from, std::size_t to) {
  if (to < from || to - from < FaultAhead::WORTH) return nullptr;
  return std::make_unique<FaultAhead>(base, from, to);
}

}  // namespace qm
