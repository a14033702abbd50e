// Files written behind the caller's naming leave what writing them one after
// another with write_file leaves: after a run, after a write that fails, and
// whatever stood at their names (files to replace in place, links, links to
// nowhere, two names of one file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/ordered_writes.hpp"
#include "../file_size_limit.hpp"
#include "../temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using qm::test::TempDir;

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What an earlier export left: a file of another mode, a link to a file, a
// link to nowhere yet, and a second name of the first file.
std::map<std::string, ino_t> lay_out(const fs::path& dir) {
  qm::write_file(dir / "old.wav", "old");
  ::chmod((dir / "old.wav").c_str(), 0600);
  qm::write_file(dir / "target.bin", "t");
  fs::create_symlink("target.bin", dir / "link.wav");
  fs::create_symlink("made.bin", dir / "dangling.wav");
  fs::create_hard_link(dir / "old.wav", dir / "hard.wav");
  std::map<std::string, ino_t> inodes;
  for (const auto& e : fs::directory_iterator(dir)) inodes[e.path().filename()] = inode_of(e.path());
  return inodes;
}

// Every entry: kind, mode, bytes or link text, and whether it is still the
// file that stood there before.
std::vector<std::string> snapshot(const fs::path& dir, const std::map<std::string, ino_t>& before) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string line = name + " mode " + std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(e.path()).string();
    } else {
      const std::string bytes = qm::read_file(e.path());
      line += " size " + std::to_string(bytes.size()) + " head " + bytes.substr(0, 8);
    }
    const auto it = before.find(name);
    if (it != before.end()) line += it->second == st.st_ino ? " same file" : " another file";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Step {
  std::string name;
  std::string bytes;
};

std::string bytes_of(char tag, std::size_t size) {
  std::string s(size, tag);
  s[0] = '[';
  return s;
}

// A plain loop: each file in turn, stopping at the first failure.
std::string write_one_after_another(const fs::path& dir, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    try {
      qm::write_file(dir / s.name, s.bytes);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return "";
}

std::string write_ordered(const fs::path& dir, const std::vector<Step>& steps, std::string& rethrown) {
  qm::OrderedFileWrites writes({}, 3, 4);
  std::string error;
  try {
    for (const Step& s : steps) writes.write(dir / s.name, s.bytes);
    writes.wait();
  } catch (const std::exception& e) {
    error = e.what();
  }
  try {
    writes.rethrow(std::make_exception_ptr(std::runtime_error("the caller's own failure")));
  } catch (const std::exception& e) {
    rethrown = e.what();
  }
  return error;
}

// Over this many bytes a write fails half-way (EFBIG).
constexpr std::size_t LIMIT = 256 * 1024;
constexpr std::size_t TOO_BIG = 4 * LIMIT;

}  // namespace

TEST(OrderedFileWrites, LeaveWhatWritingOneAfterAnotherLeaves) {
  const std::size_t small = LIMIT / 2;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"every kind of target, written well",
       {{"new1.wav", bytes_of('a', small)},
        {"old.wav", bytes_of('b', small)},
        {"new2.wav", bytes_of('c', small)},
        {"link.wav", bytes_of('d', small)},
        {"dangling.wav", bytes_of('e', small)},
        {"hard.wav", bytes_of('f', small)},
        {"new3.wav", bytes_of('g', small)}}},
      {"a new file fails: later new files never appear, later old files stay",
       {{"new1.wav", bytes_of('a', small)},
        {"link.wav", bytes_of('b', small)},
        {"big.wav", bytes_of('c', TOO_BIG)},
        {"new2.wav", bytes_of('d', small)},
        {"old.wav", bytes_of('e', small)},
        {"new3.wav", bytes_of('f', small)},
        {"dangling.wav", bytes_of('g', small)}}},
      {"a replaced file fails: it stays as far as it got",
       {{"new1.wav", bytes_of('a', small)},
        {"old.wav", bytes_of('b', TOO_BIG)},
        {"new2.wav", bytes_of('c', small)},
        {"hard.wav", bytes_of('d', small)}}},
      {"the first write fails",
       {{"big.wav", bytes_of('a', TOO_BIG)}, {"new1.wav", bytes_of('b', small)}, {"old.wav", bytes_of('c', small)}}},
  };

  for (const Case& c : cases) {
    TempDir plain, ordered;
    const auto plain_before = lay_out(plain.path());
    const auto ordered_before = lay_out(ordered.path());
    std::string expected, got, rethrown;
    {
      const qm::test::FileSizeLimit limit(LIMIT);
      expected = write_one_after_another(plain.path(), c.steps);
      got = write_ordered(ordered.path(), c.steps, rethrown);
    }

    const std::string plain_dir = plain.path().string();
    const std::string ordered_dir = ordered.path().string();
    if (const auto at = expected.find(plain_dir); at != std::string::npos) expected.replace(at, plain_dir.size(), "D");
    if (const auto at = got.find(ordered_dir); at != std::string::npos) got.replace(at, ordered_dir.size(), "D");
    if (const auto at = rethrown.find(ordered_dir); at != std::string::npos) {
      rethrown.replace(at, ordered_dir.size(), "D");
    }
    EXPECT_EQ(got, expected) << c.what;
    EXPECT_EQ(rethrown, expected.empty() ? "the caller's own failure" : expected)
        << c.what << ": an earlier write's failure comes before the caller's own";
    EXPECT_EQ(snapshot(ordered.path(), ordered_before), snapshot(plain.path(), plain_before)) << c.what;
  }
}

TEST(OrderedFileWrites, NewNamesAreTakenAtOnceAndWrittenFilesAreKnownUnderAnyName) {
  TempDir d;
  lay_out(d.path());
  qm::OrderedFileWrites writes;
  writes.write(d.path() / "new.wav", std::string(1 << 20, 'x'));
  // The name is taken before its bytes are written, as a naming step that
  // looks at the folder next needs.
  EXPECT_TRUE(fs::exists(fs::symlink_status(d.path() / "new.wav")));
  writes.write(d.path() / "link.wav", "through the link");
  writes.wait();
  EXPECT_TRUE(writes.wrote(d.path() / "new.wav"));
  EXPECT_TRUE(writes.wrote(d.path() / "target.bin")) << "the file the link led to";
  EXPECT_FALSE(writes.wrote(d.path() / "old.wav"));
  EXPECT_FALSE(writes.wrote(d.path() / "missing.wav"));
  EXPECT_EQ(qm::read_file(d.path() / "target.bin"), "through the link");
}

TEST(OrderedFileWrites, AFailureToStartAWriteComesAfterTheWritesBeforeIt) {
  TempDir d;
  qm::OrderedFileWrites writes;
  writes.write(d.path() / "first.wav", std::string(1 << 20, 'x'));
  EXPECT_THROW(writes.write(d.path() / "no" / "such.wav", "x"), qm::FileNotFoundError);
  EXPECT_EQ(qm::read_file(d.path() / "first.wav"), std::string(1 << 20, 'x'))
      << "the write before it ended first, whole";
}
