#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "sampling/engine/name_reservation.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

class NameReservation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_names_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    // Claim markers are hidden companions of the claims, not names.
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.size() <= CLAIM_MARKER_SUFFIX.size() || !name.ends_with(CLAIM_MARKER_SUFFIX)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST(NameSplit, StemAndExtensionTable) {
  const struct {
    const char* name;
    const char* stem;
    const char* ext;
  } cases[] = {{"take.wav", "take", ".wav"},   {"take", "take", ""},       {"..take", "..take", ""},
               {".take.wav", ".take", ".wav"}, {"a.b.wav", "a.b", ".wav"}, {"sub/dir/take.wav", "take", ".wav"},
               {"take.", "take", "."},         {"...", "...", ""}};
  for (const auto& c : cases) {
    const auto [stem, ext] = split_stem_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

TEST_F(NameReservation, FreeNameLeavesAnEmptyPlaceholder) {
  EXPECT_EQ(reserve_sample_names(dir_, "take.wav"), std::vector<std::string>{"take.wav"});
  ASSERT_TRUE(fs::exists(dir_ / "take.wav"));
  EXPECT_EQ(fs::file_size(dir_ / "take.wav"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "take.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
}

TEST_F(NameReservation, TakenNamesMoveToNumberedVariants) {
  touch("take.wav", "old");
  EXPECT_EQ(reserve_sample_names(dir_, "take.wav"), std::vector<std::string>{"take_2.wav"});
  EXPECT_EQ(reserve_sample_names(dir_, "take.wav"), std::vector<std::string>{"take_3.wav"});
  EXPECT_EQ(fs::file_size(dir_ / "take.wav"), 3u);
  // Without an extension too.
  EXPECT_EQ(reserve_sample_names(dir_, "plain"), std::vector<std::string>{"plain"});
  EXPECT_EQ(reserve_sample_names(dir_, "plain"), std::vector<std::string>{"plain_2"});
}

TEST_F(NameReservation, CompanionsAreClaimedAllOrNothing) {
  touch("take_rel.wav");
  const auto names = reserve_sample_names(dir_, "take.wav", {"", "_rel"});
  EXPECT_EQ(names, (std::vector<std::string>{"take_2.wav", "take_2_rel.wav"}));
  // Attempt 1 undid its take.wav placeholder.
  EXPECT_EQ(listing(), (std::vector<std::string>{"take_2.wav", "take_2_rel.wav", "take_rel.wav"}));
}

// The threads of one process share its owner tag, so a second claim of a
// name this process holds finds that claim's marker: it moves on to the next
// number and leaves the first claim its marker, which a sweep needs to tell
// the empty claim from a take (a failed attempt used to remove it). The
// claimed name holds an empty file, replaced whole by the take and swept
// with its marker when its owner is gone.
TEST_F(NameReservation, ASecondClaimOfANameLeavesTheFirstClaimItsMarker) {
  EXPECT_EQ(reserve_sample_names(dir_, "take.wav"), std::vector<std::string>{"take.wav"});
  // The second claim's first attempt fails on the first claim's name.
  EXPECT_EQ(reserve_sample_names(dir_, "take.wav", {"", "_rel"}),
            (std::vector<std::string>{"take_2.wav", "take_2_rel.wav"}));
  for (const char* name : {"take.wav", "take_2.wav", "take_2_rel.wav"}) {
    EXPECT_TRUE(fs::exists(claim_marker_path(dir_ / name))) << name;
    EXPECT_EQ(fs::file_size(dir_ / name), 0u) << name;
  }
  // The take replaces its claim; the marker goes and the take stays whole.
  touch("take.wav.new", "RIFF take");
  fs::rename(dir_ / "take.wav.new", dir_ / "take.wav");
  release_claim_marker(dir_ / "take.wav");
  EXPECT_FALSE(fs::exists(claim_marker_path(dir_ / "take.wav")));
  EXPECT_EQ(fs::file_size(dir_ / "take.wav"), 9u);
  discard_reserved_file(dir_ / "take_2.wav");
  discard_reserved_file(dir_ / "take_2_rel.wav");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(NameReservation, OnlyTheLastPathComponentCounts) {
  EXPECT_EQ(reserve_sample_names(dir_, "sub/dir/take.wav"), std::vector<std::string>{"take.wav"});
  EXPECT_TRUE(fs::exists(dir_ / "take.wav"));
}

TEST_F(NameReservation, EmptyCompanionListClaimsNothing) {
  EXPECT_TRUE(reserve_sample_names(dir_, "take.wav", {}).empty());
  EXPECT_TRUE(listing().empty());
}

TEST_F(NameReservation, EqualCompanionsExhaustEveryNumber) {
  try {
    reserve_sample_names(dir_, "Piano_C4.wav", {"_x", "_x"});
    FAIL() << "expected exhaustion";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "No free sample file name left for 'Piano_C4.wav' in '" + dir_.string() + "'");
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(NameReservation, ReplaceRemovesOnlyTheUntaggedNames) {
  touch("take.wav", "old take");
  touch("take_2.wav", "older numbered take");
  const auto names = reserve_sample_names(dir_, "take.wav", {"", "_rel"}, true);
  EXPECT_EQ(names, (std::vector<std::string>{"take.wav", "take_rel.wav"}));
  EXPECT_EQ(fs::file_size(dir_ / "take.wav"), 0u);
  EXPECT_EQ(fs::file_size(dir_ / "take_2.wav"), 19u);
}

TEST_F(NameReservation, MissingFolderFailsWithNotFoundAndCreatesNothing) {
  EXPECT_THROW(reserve_sample_names(dir_ / "missing", "take.wav"), FileNotFoundError);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(NameReservation, ConcurrentClaimsNeverShareAName) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto names = reserve_sample_names(dir_, "take.wav", {"", "_rel"});
        got[t].insert(got[t].end(), names.begin(), names.end());
      }
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * kThreads * kEach));
  EXPECT_EQ(listing().size(), all.size());
}

TEST_F(NameReservation, DiscardsRemoveAsTheyPromise) {
  touch("written.wav", "RIFF");
  touch("empty.wav");
  touch("other.wav", "x");
  discard_unwritten_reservation(dir_ / "written.wav");
  discard_unwritten_reservation(dir_ / "empty.wav");
  discard_unwritten_reservation(dir_ / "missing.wav");
  discard_reserved_file(dir_ / "other.wav");
  discard_reserved_file(dir_ / "missing.wav");
  EXPECT_EQ(listing(), std::vector<std::string>{"written.wav"});
}

// Finished files moved in by exclusive rename get the names a claim would
// have got in the same folder, hold their own bytes there, and leave no
// placeholder, marker or source behind.
TEST_F(NameReservation, MovedFilesTakeTheNamesAClaimWouldTake) {
  const struct {
    std::vector<std::string> existing;
    bool replace;
  } cases[] = {{{}, false},
               {{"take.wav"}, false},
               {{"take_rel.wav"}, false},
               {{"take.wav", "take_2.wav", "take_3_rel.wav"}, false},
               {{"take.wav", "take_2.wav"}, true}};
  const fs::path staged = dir_ / "staged";
  int round = 0;
  for (const auto& c : cases) {
    const fs::path claims = dir_ / ("claims" + std::to_string(round));
    const fs::path links = dir_ / ("links" + std::to_string(round++));
    fs::create_directories(claims);
    fs::create_directories(links);
    fs::create_directories(staged);
    for (const auto& n : c.existing) {
      std::ofstream(claims / n) << "old";
      std::ofstream(links / n) << "old";
    }
    std::ofstream(staged / "take.wav") << "sustain";
    std::ofstream(staged / "take_rel.wav") << "release";
    const auto claimed = reserve_sample_names(claims, "take.wav", {"", "_rel"}, c.replace);
    const auto linked = move_under_free_names(links, "take.wav", {"", "_rel"},
                                              {staged / "take.wav", staged / "take_rel.wav"}, c.replace);
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(*linked, claimed) << round;
    auto read = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(links / (*linked)[0]), "sustain");
    EXPECT_EQ(read(links / (*linked)[1]), "release");
    EXPECT_TRUE(fs::is_empty(staged));
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(links)) {
      ++entries;
      EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path();
    }
    // The files kept, replaced ones gone, and the two new names: no marker.
    const std::size_t kept = c.replace ? c.existing.size() - 1 : c.existing.size();
    EXPECT_EQ(entries, kept + 2) << round;
  }
}

// A run alone in a new folder numbers its takes without claims on disk, the
// same as claims there would: names met again (its own earlier takes, a
// base name that is another's numbered form) and replacing included.
TEST_F(NameReservation, PrivateNamesNumberLikeClaimsInANewFolder) {
  const struct {
    std::string filename;
    std::vector<std::string> companions;
    bool replace;
  } calls[] = {{"take.wav", {"", "_rel"}, false}, {"take.wav", {"", "_rel"}, false}, {"take_2.wav", {""}, false},
               {"take.wav", {""}, false},         {"take.wav", {"", "_rel"}, true},  {"take_rel.wav", {""}, false},
               {"solo.wav", {""}, false}};
  std::set<std::string> taken;
  for (const auto& c : calls) {
    const auto claimed = reserve_sample_names(dir_, c.filename, c.companions, c.replace);
    // The claims' placeholders stand in for the written takes.
    EXPECT_EQ(take_private_names(taken, c.filename, c.companions, c.replace), claimed) << c.filename;
    for (const auto& name : claimed) release_claim_marker(dir_ / name);
  }
  const std::vector<std::string> on_disk = listing();
  EXPECT_EQ(taken, std::set<std::string>(on_disk.begin(), on_disk.end()));
}

TEST_F(NameReservation, ConcurrentMovesNeverOverwriteAFile) {
  constexpr int kThreads = 8, kEach = 20;
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const fs::path staged = dir_ / ("staged" + std::to_string(t));
      fs::create_directories(staged);
      for (int i = 0; i < kEach; ++i) {
        std::ofstream(staged / "take.wav") << t << ":" << i;
        ASSERT_TRUE(move_under_free_names(out, "take.wav", {""}, {staged / "take.wav"}).has_value());
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(out)) {
    std::ifstream in(e.path());
    contents.insert(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A take claim dropped before anyone asked for its names (its writer tasks
// were never submitted) passes its turn: the next take, already waiting or
// not, claims as if the dropped one had never been drawn, and nothing of the
// dropped one is made, on disk or among the private names.
TEST_F(NameReservation, ADroppedTakeClaimPassesItsTurn) {
  for (const bool private_names : {false, true}) {
    SCOPED_TRACE(private_names);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ClaimTurns turns;
    if (private_names) turns.private_names.emplace();
    TakeClaim first(turns, dir_, "x.wav", {"", "_rel"}, false);
    auto dropped = std::make_unique<TakeClaim>(turns, dir_, "x.wav", std::vector<std::string>{"", "_rel"}, false);
    TakeClaim waiting(turns, dir_, "x.wav", {""}, false);
    TakeClaim later(turns, dir_, "x.wav", {""}, false);
    // `waiting` waits for both earlier turns before the first is taken and
    // the second dropped.
    auto waiting_names = std::async(std::launch::async, [&waiting] { return waiting.names(); });
    EXPECT_EQ(first.names(), (std::vector<std::string>{"x.wav", "x_rel.wav"}));
    dropped.reset();
    if (waiting_names.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      turns.pass(1);  // the dropped claim's ticket, so the waiter can end
      FAIL() << "a dropped claim held the next take back";
    }
    EXPECT_EQ(waiting_names.get(), (std::vector<std::string>{"x_2.wav"}));
    EXPECT_EQ(later.names(), (std::vector<std::string>{"x_3.wav"}));
    if (private_names) {
      EXPECT_EQ(*turns.private_names, (std::set<std::string>{"x.wav", "x_rel.wav", "x_2.wav", "x_3.wav"}));
      EXPECT_TRUE(listing().empty());
    } else {
      EXPECT_EQ(listing(), (std::vector<std::string>{"x.wav", "x_2.wav", "x_3.wav", "x_rel.wav"}));
    }
  }
}

}  // namespace
}  // namespace qm::sampling
