/*
 * Checks the file helpers against a real file system, each test in a temporary folder of its own.
 * The atomic writers fill a temporary beside the target and put it in place when it is complete,
 * so most tests end by listing the folder: a leftover temporary shows up there as an extra name.
 * Other tests cover the sweep of temporaries left by killed writers, the choice of free numbered
 * names, the form of errors, and batches that publish several files on commit. For the killed
 * writer this program starts itself again with an environment variable set, and a static
 * initializer does the writing in that child. Umask, signal handler and file-size limit belong to
 * the whole process, so the tests that change them put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "../spawn_self.hpp"
#include "../temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using qm::test::TempDir;

// Lists dot files as well, which is what lets the tests see a forgotten temporary; sorted, as the
// iterator promises no order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses EXPECT because an ASSERT cannot return from a function with a value; after a failed stat
// the zeroed struct gives mode 0, and the caller's comparison fails too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type bits and keeps the permissions with the set-id and sticky bits.
  return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicWrite, CreatesAndReplacesWithoutLeavingTemporaries) {
  TempDir d;
  fs::path target = d.path() / "out.json";
  qm::atomic_write(target, "first");
  EXPECT_EQ(qm::read_file(target), "first");
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  std::string binary("a\0b\xff\n", 5);
  qm::atomic_write(target, binary);
  EXPECT_EQ(qm::read_file(target), binary);
  // Replacing with nothing must leave an empty file, not the old contents.
  qm::atomic_write(target, "");
  EXPECT_EQ(qm::read_file(target), "");
  // Pieces, empty ones among them, are written in their order.
  const std::string long_piece(3u << 20, 'z');
  qm::atomic_write(target, {"head", "", binary, long_piece, "tail"});
  EXPECT_EQ(qm::read_file(target), "head" + binary + long_piece + "tail");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"out.json"});
}

// A temporary name such as ".x.tmp-0123456789ab" adds 18 bytes to the target's own. With 254 bytes
// that makes 272, over the usual limit of 255 for one name, so the writers have to shorten it.
TEST(AtomicWrite, LongestNamesStillGetATemporary) {
  TempDir d;
  std::string name;
  while (name.size() + 2 <= 255) name += "é";  // 254 bytes of two-byte characters
  qm::atomic_write(d.path() / name, "x");
  // The filler itself writes atomically, so a temporary is made for a name that is already a
  // temporary's.
  qm::atomic_write_with(d.path() / name, [](const fs::path& tmp) { qm::atomic_write(tmp, "y"); });
  EXPECT_EQ(qm::read_file(d.path() / name), "y");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{name});
}

TEST(AtomicWrite, ModeKeptFromOldFileOrTakenFromRequestLessUmask) {
  TempDir d;
  // The umask is fixed so that the expected modes do not depend on the shell that runs the tests:
  // 0666 less 022 is 0644.
  const mode_t old_umask = ::umask(022);
  fs::path fresh = d.path() / "fresh";
  qm::atomic_write(fresh, "x", 0666);
  EXPECT_EQ(mode_of(fresh), 0644u);
  fs::path dflt = d.path() / "default";
  qm::atomic_write(dflt, "x");
  EXPECT_EQ(mode_of(dflt), 0644u);

  fs::path existing = d.path() / "existing";
  qm::atomic_write(existing, "x");
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  // The requested 0644 applies to new files; this one exists, so its 0600 wins and a private file
  // does not become readable to others.
  qm::atomic_write(existing, "y", 0644);
  EXPECT_EQ(mode_of(existing), 0600u);
  // Here the filler replaces the temporary by a file of its own, and the result must still end up
  // with the old file's mode.
  qm::atomic_write_with(existing, [](const fs::path& tmp) { qm::atomic_write(tmp, "z"); });
  EXPECT_EQ(mode_of(existing), 0600u);
  ::umask(old_umask);
}

// The plain writer makes what libsndfile's writer makes: a new file at 0666
// less the umask, an existing one truncated in place (its mode kept).
TEST(WriteFile, CreatesOrTruncatesInPlace) {
  TempDir d;
  // Under umask 027 a new file asked for at 0666 comes out as 0640.
  const mode_t old_umask = ::umask(027);
  const fs::path target = d.path() / "out.wav";
  qm::write_file(target, std::string("long contents\0x", 15));
  EXPECT_EQ(qm::read_file(target), std::string("long contents\0x", 15));
  EXPECT_EQ(mode_of(target), 0640u);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // Shorter than what was there: without truncation the tail of the old contents would remain.
  qm::write_file(target, "short");
  EXPECT_EQ(qm::read_file(target), "short");
  EXPECT_EQ(mode_of(target), 0600u);
  ::umask(old_umask);
  EXPECT_THROW(qm::write_file(d.path() / "missing" / "x.wav", "x"), qm::FileNotFoundError);
}

TEST(AtomicWrite, MissingFolderIsFileNotFoundNamingThePath) {
  TempDir d;
  fs::path target = d.path() / "no-such-dir" / "out.txt";
  try {
    qm::atomic_write(target, "x");
    FAIL() << "expected FileNotFoundError";
  } catch (const qm::FileNotFoundError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    // The message carries the path the caller asked for, not the name of the temporary whose
    // creation failed.
    EXPECT_NE(std::string(e.what()).find("[Errno 2] "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
  }
}

TEST(AtomicWrite, FailedWriteLeavesTargetAndNoTemporary) {
  TempDir d;
  fs::path target = d.path() / "keep.txt";
  qm::atomic_write(target, "original");

  // A file-size limit makes write(2) fail half-way with EFBIG.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; with it ignored, write returns the error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowers the soft limit alone: an unprivileged process may raise that again up to the hard
  // limit, so the old value can be restored.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Stays 0 if nothing is thrown, which fails the check below. The checks wait until the limit is
  // back, since it would also hit any file the test program itself writes.
  int code = 0;
  try {
    qm::atomic_write(target, std::string(100000, 'x'));
  } catch (const qm::OSError& e) {
    code = e.code();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(qm::read_file(target), "original");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"keep.txt"});
}

// The temporary is complete by the time the rename is refused, so this covers cleaning up at the
// last step.
TEST(AtomicWrite, RenameOntoFolderFailsCleanly) {
  TempDir d;
  fs::create_directory(d.path() / "sub");
  EXPECT_THROW(qm::atomic_write(d.path() / "sub", "x"), qm::OSError);
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_directory(d.path() / "sub"));
}

TEST(AtomicCopyFile, CopiesBytesModeAndTimesAndFailsWithoutHarm) {
  TempDir d;
  const fs::path source = d.path() / "src.bin";
  const fs::path target = d.path() / "dst.bin";
  std::string bytes(3 << 20, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  qm::atomic_write(source, bytes);
  ::chmod(source.c_str(), 0751);
  // The first entry is the access time and the second the modification time. Only the second is
  // checked, because reading the file may change the first. The odd nanoseconds show a copy that
  // keeps whole seconds or microseconds.
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  // The target starts with other contents and mode 0600, so the copy must take the source's mode
  // where a plain write would keep the old one.
  qm::atomic_write(target, "older content");
  ::chmod(target.c_str(), 0600);

  qm::atomic_copy_file(source, target);
  EXPECT_EQ(qm::read_file(target), bytes);
  EXPECT_EQ(mode_of(target), 0751u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

  // A source that is no regular file, or none at all, leaves the target whole.
  EXPECT_THROW(qm::atomic_copy_file(d.path(), target), qm::OSError);
  EXPECT_THROW(qm::atomic_copy_file(d.path() / "absent", target), qm::FileNotFoundError);
  EXPECT_EQ(qm::read_file(target), bytes);
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"dst.bin", "src.bin"}));
}

TEST(Files, CopyToDescriptorAppendsAtItsOffsetAndNeverWaitsOnAFifo) {
  TempDir d;
  const fs::path source = d.path() / "src.bin";
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  qm::atomic_write(source, bytes);
  // Plain, and with O_APPEND (where the kernel copy refuses and the loop takes over).
  for (const int extra : {0, O_APPEND}) {
    const fs::path target = d.path() / "dst.bin";
    const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | extra, 0600);
    ASSERT_GE(fd, 0);
    // Moves the offset to 4: the copy has to begin there and keep these bytes.
    ASSERT_EQ(::write(fd, "head", 4), 4);
    qm::copy_file_to_fd(source, fd, target);
    ::close(fd);
    EXPECT_EQ(qm::read_file(target), "head" + bytes) << extra;
  }
  const fs::path fifo = d.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer the pipe reads as empty at once instead of blocking.
  const int fd = ::open((d.path() / "out").c_str(), O_RDWR | O_CREAT, 0600);
  qm::copy_file_to_fd(fifo, fd, d.path() / "out");
  ::close(fd);
  EXPECT_EQ(qm::read_file(d.path() / "out"), "");
}

TEST(AtomicWriteWith, FillerWritesTheTemporaryInTheSameFolder) {
  TempDir d;
  fs::path target = d.path() / "lib.out";
  fs::path seen;
  qm::atomic_write_with(target, [&](const fs::path& tmp) {
    seen = tmp;
    FILE* f = std::fopen(tmp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("from library", f);
    std::fclose(f);
  });
  // The same folder means the same file system, and a rename cannot cross from one to another.
  EXPECT_EQ(seen.parent_path(), d.path());
  EXPECT_NE(seen, target);
  EXPECT_EQ(qm::read_file(target), "from library");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"lib.out"});
}

TEST(AtomicWriteWith, FillerFailuresLeaveTargetUntouched) {
  TempDir d;
  fs::path target = d.path() / "t";
  qm::atomic_write(target, "old");

  // The filler fails after its bytes are in the temporary, so there is something to clean up; its
  // own exception must reach the caller unchanged.
  EXPECT_THROW(qm::atomic_write_with(target,
                                     [](const fs::path& tmp) {
                                       qm::atomic_write(tmp, "half");
                                       throw qm::ValueError("boom");
                                     }),
               qm::ValueError);
  EXPECT_EQ(qm::read_file(target), "old");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"t"});

  // A filler that removes its temporary must not be reported as success.
  EXPECT_THROW(qm::atomic_write_with(target, [](const fs::path& tmp) { fs::remove(tmp); }), qm::FileNotFoundError);
  EXPECT_EQ(qm::read_file(target), "old");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"t"});
}

// Each thread writes 20000 copies of its own letter. Two writers sharing a temporary, or a file
// published half written, would show as a second letter or a wrong length.
TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeVersion) {
  TempDir d;
  fs::path target = d.path() / "shared";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) qm::atomic_write(target, std::string(20000, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::string content = qm::read_file(target);
  // Checked with ASSERT because the next line reads content[0].
  ASSERT_EQ(content.size(), 20000u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"shared"});
}

TEST(AtomicWriteFd, WritesThroughTheDescriptorAndPublishesWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "out.bin";
  qm::atomic_write_fd(target, [&](int fd) {
    // ASSERT returns from this lambda alone, not from the test, and needs it to return void.
    ASSERT_EQ(::write(fd, "abcdef", 6), 6);
    // Libraries that write headers last seek back on the same descriptor.
    ASSERT_EQ(::pwrite(fd, "AB", 2, 0), 2);
    // The name must not exist while the filler is still at work.
    EXPECT_FALSE(fs::exists(target));
  });
  EXPECT_EQ(qm::read_file(target), "ABcdef");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
  // The second write fails over an existing file, which keeps its earlier contents.
  EXPECT_THROW(qm::atomic_write_fd(target, [](int) { throw qm::ValueError("stop"); }), qm::ValueError);
  EXPECT_EQ(qm::read_file(target), "ABcdef");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
}

// Shared by the test that sets it in the child's environment and the initializer that reads it
// there.
constexpr const char* KILLED_WRITER_TARGET = "QM_TEST_KILLED_WRITER_TARGET";

// The writer killed in the middle of its write: this program started again.
[[maybe_unused]] const bool g_killed_writer = [] {
  // Unset in an ordinary run, where the initializer does nothing and the tests go on as usual.
  // When set, the child does not get as far as running tests: it dies inside the write, and
  // SIGKILL lets no destructor or handler remove the temporary.
  const char* target = std::getenv(KILLED_WRITER_TARGET);
  if (target == nullptr) return false;
  qm::atomic_write_fd(target, [](int fd) {
    (void)!::write(fd, "partial", 7);
    ::raise(SIGKILL);
  });
  ::_exit(0);
}();

TEST(SweepStaleTemporaries, TakesWhatAKilledWriterLeftAndNothingLive) {
  TempDir dir;
  const fs::path target = dir.path() / "take.wav";
  // A writer killed in the middle of its write leaves its temporary.
  const pid_t child = qm::test::spawn_self({{KILLED_WRITER_TARGET, target.string()}});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the child died of a signal; had it survived the write, it would have left through
  // its plain exit with status 0.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(qm::is_atomic_temporary_name(left[0])) << left[0];
  EXPECT_FALSE(fs::exists(target));

  // Too fresh under the default age; gone once old enough.
  EXPECT_EQ(qm::sweep_stale_temporaries(dir.path()), 0u);
  // An age of zero removes the grace period, so the sweep takes the file although it was made a
  // moment ago.
  EXPECT_EQ(qm::sweep_stale_temporaries(dir.path(), {}, std::chrono::seconds(0)), 1u);
  EXPECT_TRUE(names_in(dir.path()).empty());

  // A writer still at work keeps its temporary, however old it looks.
  std::size_t swept_during_write = 99;
  qm::atomic_write_fd(target, [&](int fd) {
    (void)!::write(fd, "whole", 5);
    // Sweeps from inside the filler, while the writer still has its descriptor open. With the age
    // at zero, age cannot be what spares the file.
    swept_during_write = qm::sweep_stale_temporaries(dir.path(), {}, std::chrono::seconds(0));
  });
  EXPECT_EQ(swept_during_write, 0u);
  EXPECT_EQ(qm::read_file(target), "whole");

  // Only names of the writers' form, or accepted by the caller, and never
  // a link or a folder.
  for (const char* name :
       {".x.tmp-0123456789ab", ".x.tmp-0123456789AB", "x.tmp-0123456789ab", ".x.tmp-0123", ".legacy.part"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  fs::create_directory(dir.path() / ".d.tmp-0123456789ab");
  fs::create_symlink(target, dir.path() / ".l.tmp-0123456789ab");
  auto legacy = [](std::string_view name) { return name == ".legacy.part"; };
  // Two go: ".x.tmp-0123456789ab" by its form and ".legacy.part" by the caller's rule. The others
  // miss the form by capital hex digits, no leading dot or too few digits, or are a folder or a
  // link.
  EXPECT_EQ(qm::sweep_stale_temporaries(dir.path(), legacy, std::chrono::seconds(0)), 2u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".d.tmp-0123456789ab", ".l.tmp-0123456789ab", ".x.tmp-0123",
                                                            ".x.tmp-0123456789AB", "take.wav", "x.tmp-0123456789ab"}));
  EXPECT_EQ(qm::read_file(target), "whole");
}

TEST(CreateExclusive, RefusesExistingNamesAndSymlinks) {
  TempDir d;
  fs::path p = d.path() / "new.bin";
  int fd = qm::create_exclusive(p, 0600);
  ASSERT_GE(fd, 0);
  // Close-on-exec keeps the descriptor from leaking into programs started later.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  try {
    qm::create_exclusive(p);
    FAIL() << "expected EEXIST";
  } catch (const qm::OSError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  // A dangling symlink must not be followed to create its target.
  fs::create_symlink(d.path() / "elsewhere", d.path() / "link");
  // The link's target does not exist, so an existence check that follows links would call the name
  // free.
  EXPECT_THROW(qm::create_exclusive(d.path() / "link"), qm::OSError);
  EXPECT_FALSE(fs::exists(d.path() / "elsewhere"));
  EXPECT_THROW(qm::create_exclusive(d.path() / "missing" / "x"), qm::FileNotFoundError);
}

TEST(NumberedUniquePath, PicksFirstFreeName) {
  struct Case {
    std::vector<std::string> existing;
    std::string sep;
    int first;
    std::string expected;
  };
  // Numbers are tried upwards from `first` and gaps are filled: with take.wav and take_2.wav
  // there, take_1.wav is chosen. A numbered file does not block the bare name.
  const std::vector<Case> cases = {
      {{}, "_", 1, "take.wav"},
      {{"take.wav"}, "_", 1, "take_1.wav"},
      {{"take.wav", "take_1.wav"}, "_", 1, "take_2.wav"},
      {{"take.wav", "take_2.wav"}, "_", 1, "take_1.wav"},
      {{"take.wav"}, " ", 2, "take 2.wav"},
      {{"take.wav", "take-1.wav"}, "-", 1, "take-2.wav"},
      {{"take_1.wav"}, "_", 1, "take.wav"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& n : c.existing) qm::atomic_write(d.path() / n, "");
    // The `false` asks for no reservation: the name is picked but no file is made, so another
    // caller could still get the same one.
    fs::path got = qm::numbered_unique_path(d.path(), "take", ".wav", c.sep, false, c.first);
    EXPECT_EQ(got, d.path() / c.expected) << c.expected;
    EXPECT_FALSE(fs::exists(got));
  }
  // A dangling symlink occupies its name too.
  TempDir d;
  fs::create_symlink(d.path() / "nowhere", d.path() / "a.txt");
  EXPECT_EQ(qm::numbered_unique_path(d.path(), "a", ".txt"), d.path() / "a_1.txt");
}

TEST(NumberedUniquePath, WidthBoundAndBareNameFollowTheRule) {
  struct Case {
    const char* what;
    std::vector<std::string> existing;
    bool bare_first;
    int min_digits;
    // Zero sets no upper bound: cases with 0 here still hand out number 1.
    long long last_number;
    std::string expected;  // "" when the range is exhausted
  };
  const std::vector<Case> cases = {
      {"padded first number, bare name skipped though free", {}, false, 2, 0, "take__01.wav"},
      {"bare name first", {}, true, 2, 0, "take.wav"},
      {"padding stops at the width", {"take__01.wav", "take__02.wav"}, false, 1, 0, "take__1.wav"},
      {"wider numbers are not cut", {"take__01.wav", "take__02.wav"}, false, 2, 2, ""},
      {"the last number is tried", {"take.wav", "take__01.wav"}, true, 2, 2, "take__02.wav"},
      {"three digits", {}, false, 3, 0, "take__001.wav"},
  };
  for (const auto& c : cases) {
    // Both modes must choose the same name; they differ in whether the file exists afterwards.
    for (bool reserve : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reserve ? " (reserving)" : ""));
      TempDir d;
      for (const auto& n : c.existing) qm::atomic_write(d.path() / n, "");
      qm::NumberedNames rule;
      rule.sep = "__";
      rule.bare_first = c.bare_first;
      rule.min_digits = c.min_digits;
      rule.last_number = c.last_number;
      rule.reserve = reserve;
      if (c.expected.empty()) {
        try {
          qm::numbered_unique_path(d.path(), "take", ".wav", rule);
          FAIL() << "an exhausted range must throw";
        } catch (const qm::OSError& e) {
          // With 01 and 02 taken and 2 as the last number nothing is left, and the error is the
          // one for an existing file.
          EXPECT_EQ(e.code(), EEXIST);
        }
        // The bare name was free, but the rule leaves it out, so it must not serve as a way out.
        EXPECT_FALSE(fs::exists(d.path() / "take.wav"));
        continue;
      }
      const fs::path got = qm::numbered_unique_path(d.path(), "take", ".wav", rule);
      EXPECT_EQ(got, d.path() / c.expected);
      EXPECT_EQ(fs::exists(got), reserve);
    }
  }
}

TEST(NumberedUniquePath, ReservingCallersNeverCollide) {
  TempDir d;
  constexpr int kThreads = 12, kEach = 25;
  // Sized before the threads start, so that each one appends to its own inner vector and no lock
  // is needed.
  std::vector<std::vector<fs::path>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(qm::numbered_unique_path(d.path(), "out", ".sfz", "_", true));
    });
  }
  for (auto& th : threads) th.join();
  std::set<fs::path> all;
  for (const auto& v : got)
    for (const auto& p : v) {
      EXPECT_TRUE(fs::exists(p)) << p;
      all.insert(p);
    }
  // A set drops duplicates, so 12 * 25 = 300 entries mean that no two callers got the same name.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(all.count(d.path() / "out.sfz"));
  // The bare name takes the first of the 300 places, so the numbers run from 1 to 299 without a
  // gap.
  EXPECT_TRUE(all.count(d.path() / ("out_" + std::to_string(kThreads * kEach - 1) + ".sfz")));
  EXPECT_THROW(qm::numbered_unique_path(d.path() / "missing", "x", ".y", "_", true), qm::FileNotFoundError);
}

TEST(ReadFile, ErrorsCarryTheirKind) {
  TempDir d;
  EXPECT_THROW(qm::read_file(d.path() / "absent"), qm::FileNotFoundError);
  try {
    qm::read_file(d.path());
    FAIL() << "reading a folder must fail";
  } catch (const qm::OSError& e) {
    // Linux lets a folder be opened for reading and refuses the read itself, so the error has to
    // be caught there too.
    EXPECT_EQ(e.code(), EISDIR);
  }
  // 196625 bytes: several blocks of 64 KiB and a short rest, which a reader working in blocks must
  // not lose or pad.
  std::string big(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  qm::atomic_write(d.path() / "big", big);
  EXPECT_EQ(qm::read_file(d.path() / "big"), big);
}

TEST(OsErrorMessage, PythonForm) {
  EXPECT_EQ(qm::os_error_message(ENOENT, "/a/b c"), "[Errno 2] No such file or directory: '/a/b c'");
  // A path that holds a single quote is put in double quotes, as Python's repr does.
  EXPECT_EQ(qm::os_error_message(EACCES, "it's"), "[Errno 13] Permission denied: \"it's\"");
  EXPECT_THROW(qm::throw_os_error(EPERM, "x"), qm::PermissionError);
  EXPECT_THROW(qm::throw_os_error(EEXIST, "x"), qm::OSError);
}

TEST(AtomicBatch, FilesAppearOnlyWhenCommittedAndNothingIsLeftWithoutCommit) {
  TempDir d;
  const fs::path a = d.path() / "a.wav", b = d.path() / "b.wav";
  qm::atomic_write(b, "old b");
  ::chmod(b.c_str(), 0600);
  // The inner lambda holds its own copy of the text, since the parameter is gone once fill
  // returns.
  const auto fill = [](std::string text) {
    return [text](int fd) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
  };
  {
    qm::AtomicBatch batch(8);
    // Returns the temporary's path, through which the contents can be read before the commit.
    const fs::path tmp_a = batch.write_fd(a, fill("first a"));
    batch.write(b, "new b");
    // Pending: readable through the temporary only; the old file is whole.
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(qm::read_file(b), "old b");
    ASSERT_TRUE(batch.pending(a));
    EXPECT_EQ(*batch.pending(a), tmp_a);
    EXPECT_EQ(qm::read_file(tmp_a), "first a");
    EXPECT_FALSE(batch.pending(d.path() / "c.wav"));
    // A second write to a pending target replaces the first.
    batch.write_fd(a, fill("second a"));
    // The replaced temporary of a.wav is already gone; otherwise there would be four entries.
    EXPECT_EQ(names_in(d.path()).size(), 3u);  // b.wav and two temporaries
    batch.commit();
    EXPECT_FALSE(batch.pending(a));
  }
  EXPECT_EQ(qm::read_file(a), "second a");
  EXPECT_EQ(qm::read_file(b), "new b");
  // The mode of the file being replaced is kept through a batch as well.
  EXPECT_EQ(mode_of(b), 0600u);

  // Dropped without a commit, or after a failing fill: nothing under a
  // name, no temporary, the earlier files untouched.
  {
    qm::AtomicBatch batch;
    batch.write_fd(d.path() / "c.wav", fill("c"));
    batch.write_fd(a, fill("lost"));
    // The failing fill throws at once and takes its own temporary with it; the two files pending
    // before it are dropped when the batch goes out of scope.
    EXPECT_THROW(batch.write_fd(d.path() / "e.wav", [](int) { throw qm::OSError("fill failed"); }), qm::OSError);
  }
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.wav", "b.wav"}));
  EXPECT_EQ(qm::read_file(a), "second a");
}

// A file written before its folder is known: its commit renames it from
// the folder it was written in into the one named later.
TEST(AtomicBatch, RetargetedFilesGoWhereTheyArePointed) {
  TempDir d;
  const fs::path staging = d.path() / "staging", named = d.path() / "named";
  fs::create_directories(staging);
  fs::create_directories(named);
  qm::atomic_write(named / "a.wav", "old a");
  ::chmod((named / "a.wav").c_str(), 0600);
  const auto fill = [](std::string text) {
    return [text](int fd) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
  };
  {
    qm::AtomicBatch batch;
    batch.write_fd(staging / "a.wav", fill("new a"));
    batch.write_fd(staging / "b.wav", fill("b"));
    batch.write_fd(named / "c.wav", fill("dropped c"));
    batch.write_fd(staging / "c.wav", fill("c"));
    batch.retarget(staging / "a.wav", named / "a.wav");
    batch.retarget(staging / "b.wav", named / "b.wav");
    batch.retarget(staging / "c.wav", named / "c.wav");  // drops the one pending there
    // The first retarget moved the entry, so nothing is pending under the staging name any more.
    EXPECT_THROW(batch.retarget(staging / "a.wav", named / "x.wav"), qm::OSError);
    EXPECT_FALSE(batch.pending(staging / "a.wav"));
    // Retargeting moves no file: the temporaries of a, b and c stay in staging until the commit.
    // The dropped c.wav had its temporary in this folder, and that one is gone.
    EXPECT_EQ(names_in(named).size(), 1u);  // the old a.wav; the others pending
    batch.commit();
  }
  EXPECT_TRUE(names_in(staging).empty());
  EXPECT_EQ(names_in(named), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
  EXPECT_EQ(qm::read_file(named / "a.wav"), "new a");
  // The mode comes from the file at the new target, not from the place where the temporary was
  // written.
  EXPECT_EQ(mode_of(named / "a.wav"), 0600u);
  EXPECT_EQ(qm::read_file(named / "c.wav"), "c");
}

TEST(AtomicBatch, FullGroupsAreCommittedAsTheyFillAndCopiesKeepModeAndTimes) {
  TempDir d;
  const fs::path source = d.path() / "src.bin";
  const std::string bytes(1 << 20, 'q');
  qm::atomic_write(source, bytes);
  ::chmod(source.c_str(), 0640);
  const struct timespec times[2] = {{1000000000, 0}, {1300000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  fs::create_directories(d.path() / "out");
  {
    // With groups of three, seven copies commit after the third and the sixth, and the seventh
    // waits as a temporary. The folder therefore shows 6 + 1 = 7 entries before the commit.
    qm::AtomicBatch batch(3);
    for (int i = 0; i < 7; ++i) batch.copy_file(source, d.path() / "out" / (std::to_string(i) + ".bin"));
    // Two full groups are in place, the seventh copy still waits.
    EXPECT_EQ(names_in(d.path() / "out").size(), 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(qm::read_file(d.path() / "out" / (std::to_string(i) + ".bin")), bytes);
    EXPECT_FALSE(fs::exists(d.path() / "out" / "6.bin"));
    // A failed copy must not disturb the one still pending, which the commit below puts in place.
    EXPECT_THROW(batch.copy_file(d.path(), d.path() / "out" / "dir.bin"), qm::OSError);
    batch.commit();
  }
  for (int i = 0; i < 7; ++i) {
    const fs::path p = d.path() / "out" / (std::to_string(i) + ".bin");
    EXPECT_EQ(qm::read_file(p), bytes);
    EXPECT_EQ(mode_of(p), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  }
  // Still seven: the last temporary became 6.bin, and the failed copy left nothing.
  EXPECT_EQ(names_in(d.path() / "out").size(), 7u);
}
