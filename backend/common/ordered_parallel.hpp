#pragma once
// Independent per-item work spread over a few threads while the results are
// used strictly in order on the calling thread: the output stays the same as
// a plain loop's, only the waiting shrinks.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

// The helper threads of one ordered_parallel call: the machine's cores, at
// most eight unless a caller knows its items gain from more (beyond that the
// in-order consumer and the disk set the pace).
inline unsigned helper_threads(unsigned most = 8) {
  return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(most, 1u));
}

namespace parallel_detail {

// One ordered_parallel call as the shared helper threads see it: help()
// makes items until none is left to claim or the call stops.
class Job {
 public:
  virtual void help() = 0;

 protected:
  ~Job() = default;
};

// Lends up to `wanted` helper threads to `job`; the threads are kept for the
// whole process and started only as calls need them.
void offer(Job& job, unsigned wanted);
// No further thread enters `job`; returns once those inside have left it.
void withdraw(Job& job);

}  // namespace parallel_detail

// True on a thread of the shared helper pool.
bool on_helper_thread();

// Calls make(i) for every i in [0, count) on up to `threads` threads at once
// and consume(i, result) on the calling thread for i = 0, 1, ... in order. At
// most `ahead` results wait to be consumed, which bounds the memory of work
// done early. An exception from make(i) is thrown by this call when item i's
// turn comes; one from consume stops the work at once. Either way no helper
// is still inside the call when it returns or throws.
//
// The helpers come from threads kept for the process. The calling thread
// makes the item it waits for when no helper has taken it, and others while
// fewer than `threads` are being made, so a call from inside another call's
// make (or with every helper busy elsewhere) goes on without them.
template <typename Make, typename Consume>
void ordered_parallel(std::size_t count, unsigned threads, std::size_t ahead, Make make, Consume consume) {
  using Result = decltype(make(std::size_t{0}));
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) consume(i, make(i));
    return;
  }
  ahead = std::max<std::size_t>(ahead, threads);
  struct Item {
    std::optional<Result> value;
    std::exception_ptr error;
  };

  struct State final : parallel_detail::Job {
    Make& make;
    std::size_t count;
    unsigned threads;
    std::size_t ahead;
    std::mutex mutex;
    std::condition_variable work_cv, ready_cv;
    std::map<std::size_t, Item> ready;
    std::size_t next_claim = 0;
    std::size_t consumed = 0;
    unsigned making = 0;
    bool stop = false;
    std::exception_ptr lost;                               // why a result made ahead was not kept
    std::size_t lost_from = static_cast<std::size_t>(-1);  // the first item not kept

    State(Make& m, std::size_t n, unsigned t, std::size_t a) : make(m), count(n), threads(t), ahead(a) {}

    bool claimable() const { return next_claim < count && next_claim < consumed + ahead && making < threads; }

    // Claims the next item and makes it with the lock released; its error
    // is kept for its turn.
    std::pair<std::size_t, Item> make_next(std::unique_lock<std::mutex>& lock) {
      const std::size_t index = next_claim++;
      ++making;
      lock.unlock();
      Item item;
      try {
        item.value.emplace(make(index));
      } catch (...) {
        item.error = std::current_exception();
      }
      lock.lock();
      --making;
      return {index, std::move(item)};
    }

    void help() override {
      std::unique_lock lock(mutex);
      for (;;) {
        work_cv.wait(lock, [&] { return stop || next_claim >= count || claimable(); });
        if (stop || next_claim >= count) return;
        auto [index, item] = make_next(lock);
        keep(index, std::move(item));
        ready_cv.notify_one();  // only the calling thread waits for results
      }
    }

    // A result made ahead, kept for its turn. The list's node may find no
    // memory: the call then ends with that failure at the item's turn,
    // never on a helper thread, which it would end the process on.
    void keep(std::size_t index, Item item) {
      try {
        ready.emplace(index, std::move(item));
      } catch (...) {
        if (!lost) lost = std::current_exception();
        lost_from = std::min(lost_from, index);
        stop = true;
      }
    }

    // Item i for the calling thread: taken from the helpers, or made here
    // when nobody has claimed it; while it is being made elsewhere the
    // calling thread makes a later one if the call has room for it.
    Item take(std::size_t i) {
      std::unique_lock lock(mutex);
      for (;;) {
        if (lost && i >= lost_from) {
          Item failed;
          failed.error = lost;
          return failed;
        }
        if (auto node = ready.extract(i)) {
          consumed = i + 1;
          return std::move(node.mapped());
        }
        if (next_claim == i || claimable()) {
          auto [index, item] = make_next(lock);
          if (index == i) {
            consumed = i + 1;
            return std::move(item);
          }
          keep(index, std::move(item));
          work_cv.notify_one();  // room for one more maker again
          continue;
        }
        ready_cv.wait(lock);
      }
    }
  } state(make, count, threads, ahead);

  struct Finish {
    State& state;
    ~Finish() {
      {
        std::lock_guard lock(state.mutex);
        state.stop = true;
      }
      state.work_cv.notify_all();
      parallel_detail::withdraw(state);
    }
  } finish{state};
  parallel_detail::offer(state, threads);

  for (std::size_t i = 0; i < count; ++i) {
    Item item = state.take(i);
    // One more result may now wait, or one fewer is being made: one helper
    // is enough to claim it, and waking them all costs the calling thread a
    // wake-up of each.
    state.work_cv.notify_one();
    if (item.error) std::rethrow_exception(item.error);
    consume(i, std::move(*item.value));
  }
}

// One piece of work run beside the calling thread on a helper of the pool,
// offered as it is made. take() waits for its answer, or makes it on the
// calling thread when no helper has started it yet, so that nested use never
// waits for a helper. Destroyed without take(), it waits for a helper that
// has started the work and drops work not started: nothing of it runs after.
template <typename Result>
class Beside final : parallel_detail::Job {
 public:
  template <typename F>
  explicit Beside(F&& work) : work_(std::forward<F>(work)) {
    parallel_detail::offer(*this, 1);
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() { (void)claim(); }

  // The work's answer, or its exception; once.
  Result take() {
    if (claim()) run();
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  void help() override {
    {
      std::lock_guard lock(mutex_);
      if (started_) return;
      started_ = true;
    }
    run();
  }

  // Whether the work is still to be done here: once the pool has withdrawn
  // the offer no helper is inside, and its lock orders what one did before.
  bool claim() {
    parallel_detail::withdraw(*this);
    std::lock_guard lock(mutex_);
    const bool mine = !started_;
    started_ = true;
    return mine;
  }

  void run() {
    try {
      result_.emplace(work_());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  std::function<Result()> work_;
  std::mutex mutex_;
  bool started_ = false;
  std::optional<Result> result_;
  std::exception_ptr error_;
};

// One piece of work run by `count` helpers of the pool at once beside the
// calling thread, for work its runners share out among themselves (from a
// common counter, say). wait() returns once every copy has run: a copy no
// helper started runs on the calling thread and finds little or nothing
// left; the first copy's exception comes back from it. Destroyed without
// wait(), it waits for the copies started and drops the others.
class BesideCopies {
 public:
  BesideCopies(std::size_t count, std::function<void()> work) : work_(std::move(work)) {
    helpers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      helpers_.push_back(std::make_unique<Beside<bool>>([this] {
        work_();
        return true;
      }));
  }
  BesideCopies(const BesideCopies&) = delete;
  BesideCopies& operator=(const BesideCopies&) = delete;

  void wait() {
    for (auto& helper : helpers_) helper->take();
    helpers_.clear();
  }

 private:
  std::function<void()> work_;
  std::vector<std::unique_ptr<Beside<bool>>> helpers_;  // last: gone before the work
};

// `work` on the calling thread and on up to `extra` helpers of the pool, as
// BesideCopies runs it; returns when every copy is done.
inline void run_with_helpers(std::size_t extra, const std::function<void()>& work) {
  BesideCopies helpers(extra, work);
  work();
  helpers.wait();
}

// ordered_parallel for items that take only microseconds each: they are
// handed to the threads `per_task` at a time, so the hand-over does not
// outweigh the work. make(i) and consume(i, result) are called as above, for
// every item; an exception from make(i) is thrown once the items before it
// are consumed. Every task may be done before its turn.
template <typename Make, typename Consume>
void ordered_parallel_chunked(std::size_t count, std::size_t per_task, unsigned threads, Make make, Consume consume) {
  using Result = decltype(make(std::size_t{0}));
  struct Task {
    std::vector<Result> results;
    std::exception_ptr error;  // from the item after the last result
  };
  per_task = std::max<std::size_t>(per_task, 1);
  const std::size_t tasks = (count + per_task - 1) / per_task;
  ordered_parallel(
      tasks, threads, tasks,
      [&](std::size_t task) {
        Task out;
        const std::size_t first = task * per_task;
        const std::size_t last = std::min(count, first + per_task);
        out.results.reserve(last - first);
        try {
          for (std::size_t i = first; i < last; ++i) out.results.push_back(make(i));
        } catch (...) {
          out.error = std::current_exception();
        }
        return out;
      },
      [&](std::size_t task, Task done) {
        for (std::size_t k = 0; k < done.results.size(); ++k) consume(task * per_task + k, std::move(done.results[k]));
        if (done.error) std::rethrow_exception(done.error);
      });
}

}  // namespace qm
