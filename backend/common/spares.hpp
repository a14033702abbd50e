#pragma once
// Buffers handed back for the next user. A run that makes many files of
// about the same size on several threads takes a buffer for each file and
// gives it back when done: a few buffers serve the whole run, instead of
// fresh memory paged in (and zeroed by the kernel) for every file.
#include <mutex>
#include <utility>
#include <vector>

namespace qm {

template <typename T>
class Spares {
 public:
  // A buffer given back earlier, or a new one; its contents are whatever the
  // last user left.
  T take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return T{};
    T spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }
  void give(T&& spare) {
    std::lock_guard lock(mutex_);
    spares_.push_back(std::move(spare));
  }
  // Every buffer given back goes, for a run whose last user is done.
  void clear() {
    std::lock_guard lock(mutex_);
    std::vector<T>().swap(spares_);
  }

 private:
  std::mutex mutex_;
  std::vector<T> spares_;
};

}  // namespace qm
