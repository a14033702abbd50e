// Extraction staging: hostile relative paths stay inside the staging folder,
// publish moves everything or leaves the destination as it was, and the
// staging folder is gone however the scope ends.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "formats/roland/roland_binary_utils.hpp"

namespace qm::formats::roland {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An unreadable or missing file gives "", so a match against non-empty text also proves that the
// file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// SetUp creates `root` but not `dest`, so a test that needs an existing destination makes it
// itself. The staging folder is expected to be a sibling of `dest`, which is why `stray` looks in
// `root` for leftovers.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test binaries running side by side, and the serial separates tests
    // within one process. A reused id may still find an old folder, hence the removal before
    // creation.
    root = fs::temp_directory_path() / ("qm-extract-" + std::to_string(::getpid()) + "-" + std::to_string(serial()++));
    fs::remove_all(root);
    fs::create_directories(root);
    dest = root / "dest";
  }
  void TearDown() override { fs::remove_all(root); }
  // The counter is static because gtest builds a new fixture object for each test; a plain member
  // would restart at 0 every time.
  static int& serial() {
    static int n = 0;
    return n;
  }
  // Everything in `root` apart from the destination.
  std::vector<std::string> stray() const {
    std::vector<std::string> names;
    // Looks at direct children only, which is enough to reveal a staging folder left beside
    // `dest`.
    for (const auto& e : fs::directory_iterator(root))
      if (e.path() != dest) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path root, dest;
};

// Returns the message of a RolandFormatError, or "" when `f` finishes normally. Other exception
// types pass through and fail the test, so comparing with non-empty text checks the error's type
// as well as its wording.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const RolandFormatError& e) {
    return e.what();
  }
  return "";
}

TEST_F(Extraction, HostilePathsAreCleanedIntoTheStagingFolder) {
  AtomicExtraction x(dest);
  x.enter();
  EXPECT_EQ(x.tmp_dir().parent_path(), root);
  // The mask drops the set-id and sticky bits, so the comparison covers just the rwx bits: 0700,
  // with nothing for group or others.
  EXPECT_EQ(fs::status(x.tmp_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  struct Case {
    std::string rel, staged;
  };
  // Cleaning works per component: ".." and a leading slash vanish, a backslash separates like a
  // slash, and a device name is prefixed whether it names a folder or a file. "..." is not a
  // climbing component, so it is cleaned as a name, comes out empty and falls back to "sample".
  const std::vector<Case> cases{{"../../x.wav", "x.wav"},
                                {"/abs/dir/file", "abs/dir/file"},
                                {"a\\b\\c.wav", "a/b/c.wav"},
                                {".../y.wav", "sample/y.wav"},
                                {"CON/aux.wav", "_CON/_aux.wav"}};
  for (const Case& c : cases) EXPECT_EQ(x.write(c.rel, "v"), x.tmp_dir() / c.staged) << c.rel;
  // Nothing is left of these paths once separators and dot components are dropped, so there is no
  // file name to fall back on and the call must throw.
  for (const std::string bad : {"", "///", ".", ".."})
    EXPECT_THAT(failure([&] { x.path_for(bad); }), HasSubstr("Refusing to write an empty path (")) << bad;
  EXPECT_EQ(failure([&] { x.path_for(".."); }), "Refusing to write an empty path ('..').");
  // Two names that clean alike share one staged file; the last write wins.
  x.write("Kick?.wav", "first");
  // Both '?' and '*' become '_', so this lands on the same Kick_.wav as the write before it.
  x.write("Kick*.wav", "second");
  // Five table entries plus the one shared Kick_.wav make 6. Neither the refused paths nor the
  // second Kick write adds to the count.
  EXPECT_EQ(x.staged_count(), cases.size() + 1);
  EXPECT_EQ(slurp(x.tmp_dir() / "Kick_.wav"), "second");
  EXPECT_EQ(failure([&] { x.note_written("/etc/passwd"); }), "/etc/passwd is not inside the staging directory.");
  // A folder whose name a staged file already holds is a file-system error
  // of our own kind, not an escaping library exception.
  x.write("Pad", "file");
  EXPECT_THROW(x.write("Pad/inner.wav", "v"), qm::OSError);
  // a/b/c.wav is a regular file staged from the table above, so it cannot serve as a parent
  // folder.
  EXPECT_THROW(x.write("a/b/c.wav/deeper.wav", "v"), qm::OSError);
  EXPECT_EQ(slurp(x.tmp_dir() / "Pad"), "file");
}

TEST_F(Extraction, ExactPathsKeepEveryNameButNeverClimbOut) {
  fs::create_directories(dest);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the extraction starts.
  std::ofstream(dest / ".replaced") << "a member of that name";
  AtomicExtraction x(dest);
  x.enter();
  struct Case {
    std::string rel, staged;
  };
  // Unlike `path_for`, the exact variant keeps '?', parentheses and backslashes as they are. It
  // still drops the leading slash, empty components and ".", so "/abs//./x.wav" becomes abs/x.wav.
  const std::vector<Case> cases{{"samples/Kick (1)?.wav", "samples/Kick (1)?.wav"},
                                {"/abs//./x.wav", "abs/x.wav"},
                                {"a\\b.wav", "a\\b.wav"},
                                {".replaced", ".replaced"}};
  for (const Case& c : cases) {
    const fs::path p = x.exact_path_for(c.rel);
    EXPECT_EQ(p, x.tmp_dir() / c.staged) << c.rel;
    // An ofstream makes no folders, so this relies on the parent of `p` existing once
    // `exact_path_for` has returned.
    std::ofstream(p) << "new";
    x.note_written(p);
  }
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would be
  // "a", a valid name. "../x.wav" is refused here, whereas `path_for` strips the dots and accepts
  // it.
  for (const std::string& bad : std::vector<std::string>{"../x.wav", "a/../../x.wav", std::string("a\0b", 3), "", "./"})
    EXPECT_THAT(failure([&] { x.exact_path_for(bad); }), HasSubstr("Refusing to write")) << bad;
  // A replaced file is set aside outside the staging folder, so a staged
  // ".replaced" cannot meet it.
  x.publish();
  EXPECT_EQ(slurp(dest / ".replaced"), "new");
  x.leave();
  // The one remaining entry is `dest`. It is counted after `leave`, when both the staging folder
  // and the set-aside old file have to be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(Extraction, PublishMovesEverythingAndTheStageLeavesNothing) {
  fs::create_directories(dest);
  std::ofstream(dest / "old.wav") << "old";
  // Declared outside the block so that the path can still be checked after the extraction has been
  // destroyed.
  fs::path staging;
  {
    AtomicExtraction x(dest);
    x.enter();
    staging = x.tmp_dir();
    x.write("b/two.wav", "2");
    // The route for a caller that writes the file itself: ask for the path, fill it, then report
    // it with `note_written` so that publish includes it.
    const fs::path own = x.path_for("one.wav");
    std::ofstream(own) << "1";
    x.note_written(own);
    x.write("old.wav", "new");
    // ElementsAre checks order too. The result follows the order of staging, not of names: one.wav
    // comes before old.wav.
    EXPECT_THAT(x.publish(), ElementsAre(dest / "b" / "two.wav", dest / "one.wav", dest / "old.wav"));
    EXPECT_TRUE(x.published());
    EXPECT_EQ(slurp(dest / "old.wav"), "new");
    EXPECT_EQ(slurp(dest / "b" / "two.wav"), "2");
    // A second publish finds nothing left to move and changes nothing.
    EXPECT_THROW(x.publish(), FileNotFoundError);
    EXPECT_EQ(slurp(dest / "b" / "two.wav"), "2");
  }
  // The block never calls `leave`, so this shows that the destructor removes the staging folder.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(stray().empty());

  AtomicExtraction idle(dest);
  EXPECT_EQ(failure([&] { idle.path_for("a.wav"); }), "Extraction used outside its context manager.");
  EXPECT_EQ(failure([&] { idle.publish(); }), "Extraction used outside its context manager.");
  idle.enter();
  // An entered extraction with nothing staged publishes an empty list; that is not an error.
  EXPECT_TRUE(idle.publish().empty());
  idle.leave();
  EXPECT_EQ(failure([&] { idle.write("a.wav", ""); }), "Extraction used outside its context manager.");
  // Outside the scope `note_written` answers with its containment message, not with the usage
  // error the other calls give.
  EXPECT_THAT(failure([&] { idle.note_written(dest / "a.wav"); }), HasSubstr("is not inside the staging directory."));
}

TEST_F(Extraction, AFailedPublishLeavesTheDestinationAsItWas) {
  fs::create_directories(dest);
  std::ofstream(dest / "keep.wav") << "before";
  std::ofstream(dest / "blocker") << "a file where a folder is needed";
  AtomicExtraction x(dest);
  x.enter();
  x.write("keep.wav", "after");
  x.write("fresh/new.wav", "n");
  // Staged last, after a replacement and a file in a new folder, so that the failure may come when
  // there is already work to undo. It fails because dest/blocker is a file and cannot hold
  // inner.wav.
  x.write("blocker/inner.wav", "x");
  EXPECT_ANY_THROW(x.publish());
  EXPECT_FALSE(x.published());
  EXPECT_EQ(slurp(dest / "keep.wav"), "before");
  EXPECT_FALSE(fs::exists(dest / "fresh")) << "folders the failed publish made are gone";
  EXPECT_EQ(slurp(dest / "blocker"), "a file where a folder is needed");
  x.leave();
  EXPECT_TRUE(stray().empty());
}

TEST_F(Extraction, ALinkedSubfolderIsNotPublishedThrough) {
  fs::create_directories(dest);
  fs::create_directories(root / "elsewhere");
  // The link sits inside `dest` but leads to a sibling folder, so a plain comparison of path text
  // would take dest/sub/a.wav for a file inside the destination.
  fs::create_directory_symlink(root / "elsewhere", dest / "sub");
  AtomicExtraction x(dest);
  x.enter();
  x.write("first.wav", "1");
  x.write("sub/a.wav", "a");
  EXPECT_EQ(failure([&] { x.publish(); }), "Refusing to publish outside the import directory: sub/a.wav");
  // first.wav was staged ahead of the refused file and is harmless by itself, yet it must not
  // appear: one refusal cancels the whole publish.
  EXPECT_FALSE(fs::exists(dest / "first.wav"));
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(Extraction, AnErrorInTheScopeRemovesTheStage) {
  fs::path staging;
  try {
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. It points at `root` just while the
    // relative "dest" is handed over and is put back before the check, so a path resolved later
    // would not equal `dest`.
    fs::current_path(root);
    AtomicExtraction y(dest.filename());
    fs::current_path(cwd);
    EXPECT_EQ(y.dest_dir(), dest) << "a relative destination is fixed at construction";
    y.enter();
    staging = y.tmp_dir();
    y.write("a.wav", "a");
    // Unwinding destroys `y` before the handler runs, so the checks after the catch see the state
    // its destructor left.
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reader failed");
  }
  EXPECT_FALSE(fs::exists(staging));
  // The test never creates `dest`, so the extraction did. The folder stays after the error, but
  // empty.
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_TRUE(stray().empty());
}

}  // namespace
}  // namespace qm::formats::roland
