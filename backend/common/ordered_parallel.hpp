#pragma once
// Independent per-item work spread over a few threads while the results are
// used strictly in order on the calling thread: the output stays the same as
// a plain loop's, only the waiting shrinks.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

// The helper threads of one ordered_parallel call: the machine's cores, at
// most eight (beyond that the in-order consumer and the disk set the pace).
inline unsigned helper_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Calls make(i) for every i in [0, count) on up to `threads` threads and
// consume(i, result) on the calling thread for i = 0, 1, ... in order. At
// most `ahead` results wait to be consumed, which bounds the memory of work
// done early. An exception from make(i) is thrown by this call when item i's
// turn comes; one from consume stops the work at once. Either way every
// thread is joined before this call returns or throws.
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
  std::mutex mutex;
  std::condition_variable work_cv, ready_cv;
  std::map<std::size_t, Item> ready;
  std::size_t next_claim = 0;
  std::size_t consumed = 0;
  bool stop = false;

  auto worker = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        work_cv.wait(lock, [&] { return stop || next_claim >= count || next_claim < consumed + ahead; });
        if (stop || next_claim >= count) return;
        index = next_claim++;
      }
      Item item;
      try {
        item.value.emplace(make(index));
      } catch (...) {
        item.error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      ready.emplace(index, std::move(item));
      ready_cv.notify_one();  // only the calling thread waits for results
    }
  };

  std::vector<std::thread> pool;
  struct Joiner {
    std::vector<std::thread>& pool;
    std::mutex& mutex;
    bool& stop;
    std::condition_variable& work_cv;
    ~Joiner() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      work_cv.notify_all();
      for (auto& t : pool) t.join();
    }
  } joiner{pool, mutex, stop, work_cv};
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);

  for (std::size_t i = 0; i < count; ++i) {
    Item item;
    {
      std::unique_lock lock(mutex);
      ready_cv.wait(lock, [&] { return ready.count(i) != 0; });
      auto node = ready.extract(i);
      item = std::move(node.mapped());
      consumed = i + 1;
    }
    // One more result may now wait: one worker is enough to claim it, and
    // waking them all costs the calling thread a wake-up of each.
    work_cv.notify_one();
    if (item.error) std::rethrow_exception(item.error);
    consume(i, std::move(*item.value));
  }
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
