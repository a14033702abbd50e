// The throwing flushes and the removal of files whose writer is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "../temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Sorted because a directory iterator gives its entries in no set order; dot files are listed too,
// so a stray temporary would show.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(DurableFlush, FileFlushKeepsContentAndNeverCreates) {
  qm::test::TempDir dir;
  const fs::path file = dir.path() / "snapshot.qmp";
  // The stream is a temporary object, closed at the end of this statement, so the bytes have left
  // its buffer before the flush.
  std::ofstream(file, std::ios::binary) << "package bytes";
  // Someone else reading the file does not stop the flush.
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_NO_THROW(qm::fsync_file(file));
  ::close(reader);
  EXPECT_EQ(qm::read_file(file), "package bytes");

  const fs::path missing = dir.path() / "missing.qmp";
  try {
    // Opening with a create flag would make this succeed and leave an empty file behind; the
    // checks after the catch rule that out.
    qm::fsync_file(missing);
    FAIL() << "flushing a missing file succeeded";
  } catch (const qm::FileNotFoundError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("missing.qmp"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"snapshot.qmp"});
}

TEST(DurableFlush, FolderFlushSucceedsOrThrowsNeverSilent) {
  qm::test::TempDir dir;
  std::ofstream(dir.path() / "a") << "x";
  EXPECT_NO_THROW(qm::fsync_dir_checked(dir.path()));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a"});
  EXPECT_THROW(qm::fsync_dir_checked(dir.path() / "gone"), qm::FileNotFoundError);
  // A file is no folder: the flush reports it instead of syncing something else.
  EXPECT_THROW(qm::fsync_dir_checked(dir.path() / "a"), qm::OSError);
}

TEST(RemoveAbandonedFiles, TakesUnlockedMatchesOnly) {
  qm::test::TempDir dir;
  for (const char* name : {"left.tmp", "held.tmp", "other.txt"}) std::ofstream(dir.path() / name) << "x";
  fs::create_directory(dir.path() / "dir.tmp");
  fs::create_symlink(dir.path() / "other.txt", dir.path() / "link.tmp");
  const int held = ::open((dir.path() / "held.tmp").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file, not to the process, so this descriptor stands in for another
  // process that is still writing.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The size test comes first: substr would throw on a name shorter than four bytes, and a bare
  // ".tmp" is not taken.
  const auto ours = [](std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".tmp"; };
  // Of the four matching names only left.tmp goes: held.tmp is locked, and a folder and a link are
  // no regular files.
  EXPECT_EQ(qm::remove_abandoned_files(dir.path(), ours), 1u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dir.tmp", "held.tmp", "link.tmp", "other.txt"}));
  ::close(held);
  // Closing the last descriptor dropped the lock, so held.tmp now counts as abandoned.
  EXPECT_EQ(qm::remove_abandoned_files(dir.path(), ours), 1u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dir.tmp", "link.tmp", "other.txt"}));
  // A folder that does not exist holds nothing to remove, and is no error.
  EXPECT_EQ(qm::remove_abandoned_files(dir.path() / "missing", ours), 0u);
}
