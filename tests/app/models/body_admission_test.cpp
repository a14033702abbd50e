// The shares of one memory budget the bodies in flight hold: a share that
// finds no room beside the others is refused 503 with the reason, one alone
// always passes, and what a share gives back is room for the next.
#include "app/models/body_admission.hpp"

#include <gtest/gtest.h>

#include "http/http_core.hpp"

namespace qm::app {
namespace {

int admit_status(BodyAdmission& admission, std::size_t bytes) {
  try {
    (void)admission.admit(bytes);
    return 200;
  } catch (const http::HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("busy with other large requests"), std::string::npos) << e.what();
    return e.status();
  }
}

TEST(BodyAdmission, SharesFitBesideEachOtherOrAreRefusedBusy) {
  BodyAdmission admission(1000, 0);
  // Alone, a share passes whatever its size, and grows by all it asks.
  auto first = admission.admit(5000);
  EXPECT_TRUE(first->was_alone());
  EXPECT_EQ(first->grow_up_to(700), 700u);
  EXPECT_EQ(admission.held(), 5700u);
  // Beside it there is no room: refused, holding nothing afterwards.
  EXPECT_EQ(admit_status(admission, 10), 503);
  EXPECT_EQ(admission.held(), 5700u);
  // Its document known, the first holds less, and the room is the next one's.
  first->shrink_to(600);
  first->shrink_to(900);  // never grows by shrinking
  EXPECT_EQ(first->bytes(), 600u);
  auto second = admission.admit(300);
  EXPECT_FALSE(second->was_alone());
  // What is left, but at least what it may always take.
  EXPECT_EQ(second->grow_up_to(500), 100u);
  EXPECT_EQ(second->grow_up_to(500, 40), 40u);
  EXPECT_EQ(admission.held(), 1040u);
  first.reset();
  EXPECT_EQ(admission.held(), 440u);
  EXPECT_EQ(admit_status(admission, 560), 200);
  EXPECT_EQ(admit_status(admission, 561), 503);
  second.reset();
  EXPECT_EQ(admission.held(), 0u);
}

// A share that took the whole budget for its reading leaves no room, yet a
// small body beside it is let in: overlapping small requests are never
// answered busy because a large one is being read.
TEST(BodyAdmission, ASmallBodyIsLetInBesideOneThatHoldsTheBudget) {
  BodyAdmission admission(std::size_t{64} << 20, std::size_t{1} << 20);
  auto reading = admission.admit(std::size_t{8} << 20);
  EXPECT_EQ(reading->grow_up_to(std::size_t{1} << 30), std::size_t{1} << 30);  // alone: all it asks
  EXPECT_EQ(admit_status(admission, 2000), 200);
  EXPECT_EQ(admit_status(admission, std::size_t{1} << 20), 200);
  EXPECT_EQ(admit_status(admission, (std::size_t{1} << 20) + 1), 503);
  reading.reset();
  EXPECT_EQ(admission.held(), 0u);
}

TEST(BodyAdmission, TheProcessBudgetIsAPartOfWhatTheBackendMayTake) {
  const std::size_t budget = BodyAdmission::process().budget();
  EXPECT_GT(budget, std::size_t{64} << 20);
  EXPECT_LT(budget, std::size_t{1} << 50);
}

}  // namespace
}  // namespace qm::app
