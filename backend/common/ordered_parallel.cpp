#include "common/ordered_parallel.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <cstdlib>
#include <list>
#include <system_error>

namespace qm {

namespace parallel_detail {

namespace {

// Threads beyond the cores help nested and concurrent calls keep their share;
// past this many a call makes its items on its own thread rather than wait.
unsigned pool_limit() { return 4 * helper_threads(); }

thread_local bool t_pool_thread = false;

class HelperPool {
 public:
  // The crypto library's exit handler forgets the threads it has not seen
  // end, and its first use on a helper would register that handler after
  // this pool's own: set up here, it runs after the helpers have ended.
  HelperPool() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

  // At exit: the threads end once they leave the work they are in, and are
  // joined; later offers lend nothing, so calls make their items alone.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

  void offer(Job& job, unsigned wanted) {
    std::lock_guard lock(mutex_);
    if (stopping_ || wanted == 0) return;
    entries_.push_back(Entry{&job, wanted, 0});
    open_slots_ += wanted;
    // Idle threads take the slots first; threads are added only for the
    // rest, and a failure to start one leaves the work to the caller.
    while (open_slots_ > idle_ && threads_.size() < pool_limit()) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
      ++idle_;  // counted now so that the loop sees it before it runs
    }
    // One wake-up per slot: a thread that starts, or comes back from other
    // work, looks for slots before it waits, and waking every idle thread
    // for a few slots costs each of them a turn on a busy machine.
    for (unsigned k = 0; k < wanted; ++k) wake_.notify_one();
  }

  void withdraw(Job& job) {
    std::unique_lock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->job != &job) continue;
      open_slots_ -= it->slots;
      it->slots = 0;
      left_.wait(lock, [&] { return it->inside == 0; });
      entries_.erase(it);
      return;
    }
  }

 private:
  struct Entry {
    Job* job;
    unsigned slots;   // workers the job may still take
    unsigned inside;  // workers in job->help() now
  };

  // A new thread's allocations come from an arena of its own, which the C
  // library makes usable a page at a time as it grows, each page a call
  // that takes the process's memory map lock: helpers that build a large
  // document at once (a whole bank's request, read and bound) spent a third
  // of that time waiting on each other there. Grown once in large steps and
  // given back, the arena keeps its reach and holds no memory.
  static void grow_own_arena() {
    constexpr std::size_t kBlock = std::size_t{120} << 10;  // below the size given its own mapping
    constexpr std::size_t kBlocks = 128;                    // 15 MB
    void* blocks[kBlocks];
    for (void*& block : blocks) block = std::malloc(kBlock);
    for (void* block : blocks) std::free(block);
  }

  void run() {
    t_pool_thread = true;
    ::pthread_setname_np(::pthread_self(), "qm-helper");
    grow_own_arena();
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || open_slots_ > 0; });
      if (stopping_) return;
      auto it = entries_.begin();
      while (it->slots == 0) ++it;
      --it->slots;
      --open_slots_;
      ++it->inside;
      --idle_;
      Job* job = it->job;
      lock.unlock();
      job->help();
      lock.lock();
      ++idle_;
      // The entry stays in the list while any worker is inside it.
      if (--it->inside == 0) left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  std::list<Entry> entries_;  // stable positions for the workers inside
  std::vector<std::thread> threads_;
  std::size_t open_slots_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Never destroyed: a call still running on another thread while the process
// exits goes on withdrawing from a live pool, which only stops its threads.
HelperPool* pool() {
  static HelperPool* const made = [] {
    auto* p = new HelperPool;
    // Registered after the constructor's crypto set-up, so it runs first.
    std::atexit([] { pool()->stop(); });
    return p;
  }();
  return made;
}

}  // namespace

void offer(Job& job, unsigned wanted) { pool()->offer(job, wanted); }

void withdraw(Job& job) { pool()->withdraw(job); }

}  // namespace parallel_detail

bool on_helper_thread() { return parallel_detail::t_pool_thread; }

}  // namespace qm
