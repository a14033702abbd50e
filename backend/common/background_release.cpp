#include "common/background_release.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qm {

namespace {

// How many holds make memory returns wait, and whether a trim was asked
// for meanwhile.
std::atomic<int> return_holds{0};
std::atomic<bool> trim_asked{false};

}  // namespace

namespace release_detail {

namespace {

// Beyond this many waiting parcels the caller frees its own.
constexpr std::size_t MAX_WAITING = 4;
// The longest a parcel waits for the holds of MemoryReturnsWait to go, and
// how often it looks.
constexpr std::chrono::milliseconds kHeldAtMost{200};
constexpr std::chrono::milliseconds kHeldLook{1};

class Releaser {
 public:
  ~Releaser() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    lock.unlock();
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Left only when the thread never started; freed so that no leak check
    // at exit sees them.
    queue_.clear();
  }

  void enqueue(std::unique_ptr<Parcel> parcel) {
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= MAX_WAITING || !started_locked()) {
      lock.unlock();
      parcel.reset();
      return;
    }
    queue_.push_back(std::move(parcel));
    lock.unlock();
    wake_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  bool started_locked() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to free
      // Freed beside the send of a whole bank, a bank's records gave pages
      // back to the system as they went and flushed the sending thread's
      // address translations: the send took up to twice as long.
      for (const auto until = std::chrono::steady_clock::now() + kHeldAtMost;
           !stopping_ && return_holds.load() > 0 && std::chrono::steady_clock::now() < until;)
        wake_.wait_for(lock, kHeldLook);
      std::unique_ptr<Parcel> parcel = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      const auto freeing = std::chrono::steady_clock::now();
      parcel.reset();
      large_freed_ = large_freed_ || std::chrono::steady_clock::now() - freeing >= kLargeFree;
      lock.lock();
      // What large parcels freed goes back to the system once none waits:
      // the request that handed them over trimmed the allocator before they
      // were freed, and a large export's records left some 40 MB resident.
      // A small parcel (a request's body text) is not worth a walk through
      // every arena.
      if (queue_.empty() && large_freed_) {
        large_freed_ = false;
        lock.unlock();
        return_freed_memory();
        lock.lock();
      }
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<Parcel>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  // A parcel that took this long to free held much memory.
  static constexpr std::chrono::milliseconds kLargeFree{1};
  bool large_freed_ = false;  // since the last trim; the thread's own
  std::thread thread_;
};

Releaser& releaser() {
  static Releaser instance;
  return instance;
}

}  // namespace

void enqueue(std::unique_ptr<Parcel> parcel) { releaser().enqueue(std::move(parcel)); }

}  // namespace release_detail

void wait_for_background_releases() { release_detail::releaser().wait_idle(); }

namespace {

// The trim itself: the allocator's, or a test's in its place.
std::atomic<void (*)()> trim_for_testing{nullptr};

void trim_now() {
  if (void (*trim)() = trim_for_testing.load()) {
    trim();
    return;
  }
#if !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#endif
}

}  // namespace

void set_trim_for_testing(void (*trim)()) { trim_for_testing.store(trim); }

MemoryReturnsWait::MemoryReturnsWait() { return_holds.fetch_add(1); }

MemoryReturnsWait::~MemoryReturnsWait() {
  if (return_holds.fetch_sub(1) == 1 && trim_asked.exchange(false)) return_freed_memory();
}

void return_freed_memory() {
  if (return_holds.load() > 0) {
    trim_asked.store(true);
    // The last hold may have gone between the two: the trim it did not
    // see asked for is made here.
    if (return_holds.load() > 0 || !trim_asked.exchange(false)) return;
  }
  trim_now();
}

}  // namespace qm
