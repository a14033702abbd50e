/*
 * Keeps the held keys in one process-wide set: the constructor sleeps until its key is absent and
 * adds it, the destructor removes it.
 */
#include "common/key_hold.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

namespace qm {

namespace {

struct Held {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string> keys;
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

KeyHold::KeyHold(std::string_view space, std::string_view key) {
  key_.reserve(space.size() + 1 + key.size());
  key_.append(space).push_back('\n');
  key_.append(key);
  Held& h = held();
  std::unique_lock lock(h.mutex);
  h.freed.wait(lock, [&] { return h.keys.count(key_) == 0; });
  h.keys.insert(key_);
}

KeyHold::~KeyHold() {
  Held& h = held();
  {
    std::lock_guard lock(h.mutex);
    h.keys.erase(key_);
  }
  // Wakes all, since waiters for different keys share this condition variable.
  h.freed.notify_all();
}

}  // namespace qm
