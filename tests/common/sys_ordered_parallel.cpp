#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "common/ordered_parallel.hpp"

namespace {

// Every item is made once and consumed in order, whatever the split into
// tasks: counts around a task's size, on one thread and on several.
TEST(OrderedParallelChunked, ConsumesEveryItemOnceInOrder) {
  for (const std::size_t count : {0u, 1u, 6u, 7u, 8u, 50u}) {
    for (const unsigned threads : {1u, 4u}) {
      std::vector<std::atomic<int>> made(count);
      std::vector<std::size_t> seen;
      qm::ordered_parallel_chunked(
          count, 7, threads,
          [&](std::size_t i) {
            ++made[i];
            return i * 3;
          },
          [&](std::size_t i, std::size_t value) {
            EXPECT_EQ(value, i * 3);
            seen.push_back(i);
          });
      ASSERT_EQ(seen.size(), count) << count << " items on " << threads;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(seen[i], i);
        EXPECT_EQ(made[i].load(), 1) << "item " << i;
      }
    }
  }
}

// A failing item behaves as in a plain loop: the items before it, its own
// task's included, are consumed, and its error is the one thrown.
TEST(OrderedParallelChunked, ThrowsAfterTheItemsBeforeTheFailure) {
  for (const unsigned threads : {1u, 4u}) {
    std::vector<std::size_t> seen;
    EXPECT_THROW(qm::ordered_parallel_chunked(
                     40, 8, threads,
                     [](std::size_t i) {
                       if (i == 19) throw std::runtime_error("item 19");
                       return i;
                     },
                     [&](std::size_t i, std::size_t) { seen.push_back(i); }),
                 std::runtime_error);
    ASSERT_EQ(seen.size(), 19u) << threads << " threads";
    EXPECT_EQ(seen.back(), 18u);
  }
}

}  // namespace
