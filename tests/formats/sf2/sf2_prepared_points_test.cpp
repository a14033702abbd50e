// The bound on the points that prepared regions hold while they wait to be
// added: which batches a helper may make at once, and when a held-back one
// goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "formats/sf2/sf2_region_points.hpp"

namespace qm::formats::sf2::detail {
namespace {

using namespace std::chrono_literals;

// wait_turn() of `batch` on a thread other than the adding one (the thread
// that made the bound), which never waits. Gone out of scope, the bound is
// stopped first: a turn that never came fails its check instead of hanging
// the test.
struct Turn {
  PreparedPoints& points;
  std::future<void> done;
  Turn(PreparedPoints& p, std::size_t batch)
      : points(p), done(std::async(std::launch::async, [&p, batch] { p.wait_turn(batch); })) {}
  ~Turn() { points.stop(); }
  bool taken_within(std::chrono::milliseconds time) { return done.wait_for(time) == std::future_status::ready; }
};

TEST(Sf2PreparedPoints, BatchesNextToTheAddingThreadGoOnWhateverTheBound) {
  const struct {
    std::size_t window;
    std::size_t batch;
    bool at_once;
  } cases[] = {
      {0, 0, true},   // the next batch to be added
      {0, 1, false},  // past it, with the bound filled
      {2, 2, true},   // inside the window after the next one
      {2, 3, false},  // past the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + ", batch " + std::to_string(c.batch));
    PreparedPoints points(100, c.window);
    points.made(150);  // the bound is filled by batches made ahead
    Turn turn(points, c.batch);
    if (c.at_once) {
      EXPECT_TRUE(turn.taken_within(10s));
      continue;
    }
    EXPECT_FALSE(turn.taken_within(50ms)) << "made past the bound";
    // The batch before it is added, holding nothing: the held-back batch is
    // now within the window (or next) and goes on, the bound still filled.
    for (std::size_t b = 0; b + c.window + 1 <= c.batch; ++b) points.added(b, 0);
    EXPECT_TRUE(turn.taken_within(10s)) << "still held back once next in turn";
  }
}

TEST(Sf2PreparedPoints, AHeldBackBatchGoesOnOnceRoomIsFreedOrTheWriteStops) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "room freed");
    PreparedPoints points(100, 1);
    points.made(150);
    Turn turn(points, 5);
    EXPECT_FALSE(turn.taken_within(50ms));
    if (stop) points.stop();
    else points.added(0, 150);  // its points are added: under the bound again
    EXPECT_TRUE(turn.taken_within(10s));
  }
}

}  // namespace
}  // namespace qm::formats::sf2::detail
