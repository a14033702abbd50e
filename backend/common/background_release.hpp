#pragma once
#include <cstddef>
// Large answers (a whole instrument's region records) take as long to free
// as parts of their making. A caller done with one hands it here and a
// single background thread destroys it, so the request that made it does
// not wait on the allocator. The thread is joined, and whatever it still
// holds is freed, when the process exits normally.
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm {

namespace release_detail {

struct Parcel {
  virtual ~Parcel() = default;
};

template <typename T>
struct Held final : Parcel {
  explicit Held(T&& v) : value(std::move(v)) {}
  // A document goes without asking for memory as it dies (dispose_json):
  // this thread's failed allocation would end the process.
  ~Held() override {
    if constexpr (std::is_same_v<T, Json>) dispose_json(value);
  }
  T value;
};

void enqueue(std::unique_ptr<Parcel> parcel);

}  // namespace release_detail

// Takes `object` over and destroys it on the background thread. When that
// thread cannot keep up (a few parcels already wait) or cannot be started,
// the object is destroyed here instead, so the memory waiting stays bounded.
template <typename T>
void release_in_background(T&& object) {
  static_assert(!std::is_lvalue_reference_v<T>, "hand the object over with std::move");
  release_detail::enqueue(std::make_unique<release_detail::Held<std::decay_t<T>>>(std::move(object)));
}

// Returns once everything handed over so far has been destroyed.
void wait_for_background_releases();

// Hands the pages the allocator keeps after large frees back to the system
// (malloc_trim). Nothing in a build whose allocator is the address
// sanitizer's: the C library's allocator was never set up there, and
// trimming it from several threads at once crashes.
void return_freed_memory();

// While one is alive, no memory goes back to the system: the trims asked
// for wait, and one is made once the last goes; the background releaser
// frees nothing, each parcel waiting at most a fifth of a second. Memory
// given back on another thread flushes the address translations of every
// thread of the process: during the send of a whole bank it made the send
// take up to twice as long.
class MemoryReturnsWait {
 public:
  MemoryReturnsWait();
  ~MemoryReturnsWait();
  MemoryReturnsWait(const MemoryReturnsWait&) = delete;
  MemoryReturnsWait& operator=(const MemoryReturnsWait&) = delete;
};

// `trim` is called where the allocator's trim would be; null: the
// allocator's again.
void set_trim_for_testing(void (*trim)());

// How many of a request's records a route lets go of, one by one as it
// uses them, between two calls of return_freed_memory: they lie in the
// arenas of the helper threads that read the request, which the route's own
// work does not take from, so their pages stay held until given back.
inline constexpr std::size_t RELEASED_RECORDS_BETWEEN_RETURNS = 2048;

// Calls return_freed_memory once for every `between` records counted, for
// a route that lets go of its records (or their work) as it goes.
class ReturnFreedMemoryEvery {
 public:
  explicit ReturnFreedMemoryEvery(std::size_t between = RELEASED_RECORDS_BETWEEN_RETURNS) : between_(between) {}
  void count(std::size_t records = 1) {
    if ((since_ += records) < between_) return;
    since_ = 0;
    return_freed_memory();
  }

 private:
  std::size_t between_;
  std::size_t since_ = 0;
};

// Records a route lets go of one by one as it builds from them, freed off
// the route's thread. Freed on it, their small blocks would wait in that
// thread's own cache of blocks and come back as what it builds next, so the
// long-lived result would lie scattered over the pages of the threads that
// read the request and hold them resident once every record is gone. Taken
// in batches, each destroyed on the background thread and its pages given
// back before the next batch is taken; the last batch when asked, or at the
// end.
template <typename T>
class LetGoOffThread {
 public:
  explicit LetGoOffThread(std::size_t between = 256) : between_(between) {}
  LetGoOffThread(const LetGoOffThread&) = delete;
  LetGoOffThread& operator=(const LetGoOffThread&) = delete;
  // What cannot be handed over at the end (no memory for the parcel) is
  // destroyed here with the batch, as a failed allocation must end no more
  // than its request.
  ~LetGoOffThread() {
    try {
      finish();
    } catch (...) {
    }
  }
  void take(T&& value) {
    batch_.push_back(std::move(value));
    if (batch_.size() >= between_) finish();
  }
  // Lets the batch go now, and waits until it is gone and its pages given back.
  void finish() {
    if (batch_.empty()) return;
    release_in_background(std::move(batch_));
    batch_ = std::vector<T>();
    wait_for_background_releases();
    return_freed_memory();
  }

 private:
  std::size_t between_;
  std::vector<T> batch_;
};

}  // namespace qm
