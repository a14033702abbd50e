// A result a helper thread of the shared pool made, kept for its turn in a
// list whose node finds no memory: the call ends with that failure on its
// own thread, never on the helper's, where it would end the process. A
// replaced operator new refuses every allocation on the helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "common/ordered_parallel.hpp"

namespace {

std::atomic<bool> g_refuse_on_helpers{false};

void* alloc(std::size_t size) {
  if (g_refuse_on_helpers.load(std::memory_order_relaxed) && qm::on_helper_thread()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return alloc(size); }
void* operator new[](std::size_t size) { return alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qm {
namespace {

TEST(HelperAllocationFailure, AResultAHelperCouldNotKeepFailsTheCallOnItsOwnThread) {
  // Started before allocations fail on them.
  ordered_parallel(
      64, 4, 64, [](std::size_t i) { return i; }, [](std::size_t, std::size_t) {});
  int failed_calls = 0;
  for (int run = 0; run < 20; ++run) {
    std::vector<std::size_t> consumed;
    consumed.reserve(64);
    g_refuse_on_helpers = true;
    try {
      ordered_parallel(
          64, 4, 64,
          [](std::size_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return i;
          },
          [&](std::size_t i, std::size_t v) {
            EXPECT_EQ(i, v);
            consumed.push_back(i);
          });
      g_refuse_on_helpers = false;
      EXPECT_EQ(consumed.size(), 64u);
    } catch (const std::bad_alloc&) {
      g_refuse_on_helpers = false;
      ++failed_calls;
      // The items before the lost one were all consumed, in order.
      for (std::size_t k = 0; k < consumed.size(); ++k) EXPECT_EQ(consumed[k], k);
    }
  }
  // The helpers took part in some runs at least; each of those failed.
  EXPECT_GT(failed_calls, 0);
}

}  // namespace
}  // namespace qm
