#pragma once
// A one-shot signal: one thread sets it, others wait for it.
#include <condition_variable>
#include <mutex>

namespace qm {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when set within `timeout_s` (or already set).
  bool wait(double timeout_s) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace qm
