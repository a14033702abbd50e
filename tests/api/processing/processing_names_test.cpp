// Output names of the processing routes: the reserving and the looking
// variant, their numbering, the 9999 limit and the errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include "api/processing/processing_common.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

// Only the presence of a name matters to the numbering, so an empty file is enough.
void touch(const fs::path& p) { qm::test::write_bytes(p, ""); }

// One folder state with the two answers expected for it; all names are relative to the sandbox's
// work folder.
struct NameCase {
  const char* what;
  std::vector<std::string> existing;
  std::vector<std::string> folders;  // folders taking a name
  std::string ext;
  std::string reserved;  // reserve_new_file's answer
  // Differs from reserved only where the bare name is free: this variant starts at __01 even in an
  // empty folder, while reserving tries kick.wav first.
  std::string unique;    // unique_asset_path's answer
};

TEST(ProcessingNames, BothVariantsPickTheirFirstFreeName) {
  const std::vector<NameCase> cases = {
      {"empty folder", {}, {}, ".wav", "kick.wav", "kick__01.wav"},
      {"bare and first taken", {"kick.wav", "kick__01.wav"}, {}, ".wav", "kick__02.wav", "kick__02.wav"},
      {"only the first number taken", {"kick__01.wav"}, {}, ".wav", "kick.wav", "kick__02.wav"},
      {"a gap is filled", {"kick.wav", "kick__01.wav", "kick__03.wav"}, {}, ".wav", "kick__02.wav", "kick__02.wav"},
      {"a folder takes the name", {}, {"kick.wav", "kick__01.wav"}, ".wav", "kick__02.wav", "kick__02.wav"},
      {"upper-case extension kept", {"kick.WAV"}, {}, ".WAV", "kick__01.WAV", "kick__01.WAV"},
      {"other extension", {"kick.aif"}, {}, ".aif", "kick__01.aif", "kick__01.aif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A sandbox per row, so names laid or reserved for one row can't count as taken in the next.
    qm::test::StorageSandbox box;
    const fs::path dir = box.work();
    for (const auto& n : c.existing) touch(dir / n);
    for (const auto& n : c.folders) fs::create_directories(dir / n);
    // Looking has to run before reserving, which creates its file. In the row "bare and first
    // taken" the reserved kick__02.wav would otherwise push this answer on to kick__03.wav.
    const std::string unique = unique_asset_path(dir.string(), "kick", c.ext);
    EXPECT_EQ(unique, (dir / c.unique).string());
    EXPECT_FALSE(fs::exists(unique)) << "looking must not create";
    const std::string reserved = reserve_new_file(dir.string(), "kick", c.ext);
    EXPECT_EQ(reserved, (dir / c.reserved).string());
    // Fatal on failure, because file_size below throws when the file is missing.
    ASSERT_TRUE(fs::is_regular_file(reserved));
    EXPECT_EQ(fs::file_size(reserved), 0u);
  }
}

// A reserved name is opened as it lies when empty, truncated when something
// was written into it since, and refused when it is no longer a plain file.
TEST(ProcessingNames, AReservedFileOpensForWritingAndNothingElseDoes) {
  qm::test::StorageSandbox box;
  const fs::path dir = box.work();
  for (const char* before : {"", "left over by someone"}) {
    // The file of the first pass stays in place, so the second pass gets kick__01.wav instead of
    // kick.wav.
    const fs::path path = reserve_new_file(dir.string(), "kick");
    qm::test::write_bytes(path, before);
    const int fd = open_reserved_file(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    // The second pass shows the truncation: without it the three bytes would only overwrite the
    // start and leave "newt over by someone".
    EXPECT_EQ(qm::read_file(path), "new") << before;
  }
  fs::create_directory(dir / "folder.wav");
  // The link points to the regular file from the first pass, so it is refused for being a link and
  // not for a missing target.
  fs::create_symlink(dir / "kick.wav", dir / "link.wav");
  for (const char* name : {"folder.wav", "link.wav"}) EXPECT_THROW(open_reserved_file(dir / name), qm::OSError) << name;
  EXPECT_THROW(open_reserved_file(dir / "gone.wav"), qm::FileNotFoundError);
}

TEST(ProcessingNames, NumbersKeepTwoDigitsAtLeast) {
  qm::test::StorageSandbox box;
  const fs::path dir = box.work();
  touch(dir / "kick.wav");
  // Takes the bare name's whole two-digit range, 01 to 99, leaving 100 as the first free number.
  for (int n = 1; n <= 99; ++n) touch(dir / ("kick__" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".wav"));
  EXPECT_EQ(unique_asset_path(dir.string(), "kick"), (dir / "kick__100.wav").string());
  // Gets the same number as the line above, since looking left nothing behind.
  EXPECT_EQ(reserve_new_file(dir.string(), "kick"), (dir / "kick__100.wav").string());
  // An empty folder text gives a bare name, nothing is made absolute.
  EXPECT_EQ(unique_asset_path("", "zzz-none"), "zzz-none__01.wav");
}

TEST(ProcessingNames, ReservingStopsAfter9999) {
  qm::test::StorageSandbox box;
  const fs::path dir = box.work();
  touch(dir / "kick.wav");
  for (int n = 1; n <= 9999; ++n) {
    char name[32];
    // The width is a minimum: 5 becomes 05, while 9999 keeps its four digits.
    std::snprintf(name, sizeof name, "kick__%02d.wav", n);
    touch(dir / name);
  }
  // Counted before the call, to show afterwards that a refused reservation leaves no extra entry.
  const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  try {
    reserve_new_file(dir.string(), "kick");
    FAIL() << "a full range must fail";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    // The message names the bare file, not the last number tried.
    EXPECT_EQ(e.detail(), "No free filename left for 'kick.wav'.");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
  // The looking variant has no bound.
  EXPECT_EQ(unique_asset_path(dir.string(), "kick"), (dir / "kick__10000.wav").string());
}

TEST(ProcessingNames, CreationFailuresNameTheBaseName) {
  qm::test::StorageSandbox box;
  const fs::path missing = box.work() / "missing";
  try {
    reserve_new_file(missing.string(), "kick");
    FAIL() << "a missing folder must fail";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.detail(), "Could not create 'kick.wav': [Errno 2] No such file or directory: '" +
                              (missing / "kick.wav").string() + "'");
  }
  // Reserving doesn't create the parent folder on the way to its error.
  EXPECT_FALSE(fs::exists(missing));
  // Looking needs no folder: nothing exists under a missing one, so the first number is free.
  EXPECT_EQ(unique_asset_path(missing.string(), "kick"), (missing / "kick__01.wav").string());
}

TEST(ProcessingNames, ANumberedCandidateThatFailsReportsTheBaseName) {
  qm::test::StorageSandbox box;
  // The bare name fits the 255-byte limit and is taken; every numbered one
  // is too long, so the system refuses it.
  const std::string stem(250, 'k');
  // 250 letters and ".wav" make 254 bytes; "__01" brings that to 258, over the limit.
  touch(box.work() / (stem + ".wav"));
  try {
    reserve_new_file(box.work().string(), stem);
    FAIL() << "an over-long name must fail";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    // The text opens with the base name, but the quoted path is the numbered candidate the system
    // refused.
    EXPECT_EQ(e.detail(), "Could not create '" + stem + ".wav': [Errno 36] File name too long: '" +
                              (box.work() / (stem + "__01.wav")).string() + "'");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(box.work()), fs::directory_iterator()), 1);
}

TEST(ProcessingNames, ConcurrentClaimsNeverShareAName) {
  qm::test::StorageSandbox box;
  const fs::path dir = box.work();
  // A dangling link holds its name: writing through it would land elsewhere.
  fs::create_symlink(box.root() / "elsewhere.wav", dir / "loop__01.wav");
  constexpr int kThreads = 8, kEach = 10;
  // Sized before the threads start; each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(claim_asset_path(dir.string(), "loop"));
    });
  // All threads must have finished before their lists are read.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // The set drops duplicates, so it reaches 80 only if all 80 claims got different names.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // fs::exists follows links and reports a dangling one as absent, yet its name has to count as
  // taken.
  EXPECT_FALSE(all.count((dir / "loop__01.wav").string()));
  EXPECT_TRUE(all.count((dir / "loop__02.wav").string()));
  // With 01 held by the link, 80 claims without gaps run from 02 to 81.
  EXPECT_TRUE(all.count((dir / "loop__81.wav").string()));
  EXPECT_FALSE(fs::exists(box.root() / "elsewhere.wav"));
}

}  // namespace
}  // namespace qm::api
