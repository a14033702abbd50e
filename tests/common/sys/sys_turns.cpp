// Turns: steps run in ticket order whichever thread holds each ticket; a
// passed ticket or a step that throws never holds the later ones back.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/turns.hpp"

namespace qm {
namespace {

TEST(Turns, StepsRunInTicketOrderPastPassedAndFailedTickets) {
  Turns turns;
  constexpr std::size_t N = 12;
  std::vector<std::size_t> tickets;
  for (std::size_t i = 0; i < N; ++i) tickets.push_back(turns.next_ticket());
  std::mutex mutex;
  std::vector<std::size_t> ran;
  std::vector<std::thread> threads;
  // Threads start in reverse, so every step but the last waits for its turn.
  for (std::size_t k = N; k-- > 0;) {
    threads.emplace_back([&, k] {
      const std::size_t t = tickets[k];
      if (t % 4 == 1) {
        turns.pass(t);  // never runs
        return;
      }
      try {
        turns.in_turn(t, [&] {
          {
            std::lock_guard lock(mutex);
            ran.push_back(t);
          }
          if (t % 4 == 2) throw std::runtime_error("step failed");
        });
        EXPECT_NE(t % 4, 2u);
      } catch (const std::runtime_error&) {
        EXPECT_EQ(t % 4, 2u);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::size_t> expected;
  for (std::size_t t = 0; t < N; ++t)
    if (t % 4 != 1) expected.push_back(t);
  EXPECT_EQ(ran, expected);
  // The turn has moved past every ticket: a new one runs at once.
  bool ran_next = false;
  turns.in_turn(turns.next_ticket(), [&] { ran_next = true; });
  EXPECT_TRUE(ran_next);
}

TEST(Turns, APassBeforeEarlierTurnsWaitsItsPlace) {
  Turns turns;
  const std::size_t a = turns.next_ticket();
  const std::size_t b = turns.next_ticket();
  const std::size_t c = turns.next_ticket();
  turns.pass(b);  // b passes while a has not had its turn
  std::vector<std::size_t> ran;
  std::thread late([&] { turns.in_turn(c, [&] { ran.push_back(c); }); });
  turns.in_turn(a, [&] { ran.push_back(a); });
  late.join();
  EXPECT_EQ(ran, (std::vector<std::size_t>{a, c}));
}

}  // namespace
}  // namespace qm
