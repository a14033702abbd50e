// The bound on the points that prepared regions hold while they wait to be
// added: which batches a helper may make at once, and when a held-back one
// goes on; and the buffers of points that come back once written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <cstring>
#include <vector>

#include "common/unique_fd.hpp"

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

TEST(Sf2PreparedPoints, AnAddedBatchLetsOnlyTheBatchesNowInTheWindowGoOn) {
  // The bound stays filled: batches go on only as the window reaches them,
  // one at a time, the later ones still waiting; freed room lets all go.
  PreparedPoints points(100, 0);
  points.made(150);
  Turn second(points, 2), third(points, 3), fourth(points, 4);
  EXPECT_FALSE(second.taken_within(50ms));
  points.added(0, 0);  // batch 1 is next: none of the three yet
  EXPECT_FALSE(second.taken_within(50ms));
  points.added(1, 0);
  EXPECT_TRUE(second.taken_within(10s));
  EXPECT_FALSE(third.taken_within(50ms)) << "woken before its turn";
  EXPECT_FALSE(fourth.taken_within(1ms));
  points.added(2, 150);  // under the bound: every batch may be made
  EXPECT_TRUE(third.taken_within(10s));
  EXPECT_TRUE(fourth.taken_within(10s));
}

std::vector<std::int16_t> buffer_with_room(std::size_t words) {
  std::vector<std::int16_t> buffer;
  buffer.reserve(words);
  buffer.assign(words / 2, 7);  // holds points, as a written block does
  return buffer;
}

TEST(Sf2PointBuffers, ABufferComesBackForTheSmallestSampleItHoldsAndNoFarSmallerOne) {
  const struct {
    const char* what;
    std::size_t wanted;
    std::size_t given_room;  // 0: a new buffer
  } cases[] = {
      {"the same room", 1000, 1000},
      {"the smallest that holds it", 900, 1000},
      {"at most twice what it asks", 500, 1000},
      {"far smaller: a new buffer", 499, 0},
      {"larger than any waiting: a new buffer", 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PointBuffers buffers(1 << 20);
    for (const std::size_t room : {1000u, 3000u}) buffers.give(buffer_with_room(room));
    const std::vector<std::int16_t> taken = buffers.take(c.wanted);
    EXPECT_TRUE(taken.empty()) << "a lent buffer holds none of its earlier points";
    EXPECT_GE(taken.capacity(), c.wanted);
    if (c.given_room != 0) {
      EXPECT_EQ(taken.capacity(), c.given_room);
      EXPECT_EQ(buffers.waiting_bytes(), 3000 * sizeof(std::int16_t));
    } else {
      EXPECT_EQ(buffers.waiting_bytes(), 4000 * sizeof(std::int16_t)) << "a waiting buffer was taken";
    }
  }
}

TEST(Sf2PointBuffers, AtMostTheBoundWaitsAndLettingGoFreesThemAll) {
  PointBuffers buffers(10000 * sizeof(std::int16_t));
  buffers.give(buffer_with_room(6000));
  buffers.give(buffer_with_room(6000));  // past the bound: freed
  buffers.give(buffer_with_room(4000));
  buffers.give(std::vector<std::int16_t>());  // no room: nothing to keep
  EXPECT_EQ(buffers.waiting_bytes(), 10000 * sizeof(std::int16_t));
  buffers.let_go();
  EXPECT_EQ(buffers.waiting_bytes(), 0u);
  EXPECT_GE(buffers.take(4000).capacity(), 4000u);
}

TEST(Sf2PointBuffers, AWrittenBlockGivesItsBufferBackForTheNextPoints) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("qm_pcm_writer_" + std::to_string(::getpid()) + ".bin");
  struct Remove {
    const std::filesystem::path& path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove{path};
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  PointBuffers buffers(1 << 20);
  {
    PcmWriter writer(fd.get(), &buffers);
    std::vector<std::int16_t> first(2000, 1), second(3000, 2);
    const std::int16_t* first_room = first.data();
    writer.write(0, std::move(first));
    writer.drain();
    // Written and held by nothing else: back for the next sample, room and
    // all.
    std::vector<std::int16_t> lent = buffers.take(2000);
    EXPECT_EQ(lent.data(), first_room);
    EXPECT_TRUE(lent.empty());
    // The lent buffer filled with the next block's points, as a helper
    // fills it, goes to its place in the file.
    lent.assign(second.begin(), second.end());
    writer.write(4000, std::move(lent));
    writer.finish();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 4000u + 6000u);
  std::vector<std::int16_t> words(bytes.size() / 2);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], i < 2000 ? 1 : 2) << "word " << i;
}

}  // namespace
}  // namespace qm::formats::sf2::detail
