/*
 * Guards one flag with a mutex: set wakes all waiters, and wait rechecks the flag, so an earlier
 * set or a spurious wake-up does no harm.
 */
#include "common/event.hpp"

#include <chrono>

namespace qm {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait(double timeout_s) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return set_; });
}

}  // namespace qm
