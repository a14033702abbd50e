// POST /api/samples/duplicate-file over HTTP: names from the operation word,
// byte-identical copies with the source's mode and times, refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "api/processing/processing_duplicate.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

using test::ProcessingServer;

// Null, empty and all-punctuation words fall back to "copy". A hyphen and an inner underscore
// survive, underscores at either end are stripped, and a run of replaced characters leaves one
// underscore.
TEST(ProcessingDuplicate, OperationWordsAreCleaned) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "copy"},
      {"", "copy"},
      {"Reverse Tail!", "Reverse_Tail"},
      {"___", "copy"},
      {"?!.", "copy"},
      {"\xc3\x89"
       "cho",
       "cho"},  // an accented capital is replaced, then stripped
      {"pre-edit_2", "pre-edit_2"},
      {"a  \xe2\x80\x94  b", "a_b"},  // one run of blanks and a dash character
      {"_x_", "x"},
  };
  for (const auto& [operation, word] : cases) {
    EXPECT_EQ(clean_operation_word(operation), word) << operation.value_or("<null>");
  }
}

// A failed stat is reported but does not end the test: the caller then gets the zeroed struct, so
// its own comparisons run against zeros.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ProcessingDuplicate, CopiesBytesModeAndTimes) {
  ProcessingServer server;
  // The space and the capital extension are deliberate: both must come back unchanged in the
  // copy's name, unlike the operation word, which is cleaned.
  const fs::path src = test::make_sine(server.work() / "My Kick.WAV", 0.5, "-t wav -b 24");
  ::chmod(src.c_str(), 0640);
  // utimensat takes the access time first and the modification time second. The two differ by
  // years, so a copy that swapped them would fail, and the nanoseconds catch one that keeps whole
  // seconds only.
  const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  // This comes after the file is written, because writing would move the modification time again.
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  auto reply = server.post("/api/samples/duplicate-file", Json{{"sample_path", src.string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path copy = server.work() / "My Kick_copy__01.WAV";
  EXPECT_EQ(reply.body, (Json{{"status", "success"}, {"path", copy.string()}}));
  // Both files are read with stat before cmp opens them, since reading can move an access time.
  const struct stat a = stat_of(src), b = stat_of(copy);
  test::run("cmp " + test::q(src) + " " + test::q(copy));
  // The mask drops the file type bits, leaving the permission bits and the set-id and sticky bits.
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
  EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
  // Compared with the literal and not with the source, whose own access time may have moved on
  // when the route read it.
  EXPECT_EQ(b.st_atim.tv_sec, 1600000000);

  reply =
      server.post("/api/samples/duplicate-file", Json{{"sample_path", src.string()}, {"operation", "Reverse Tail!"}});
  // Numbers are counted per resulting name, so a new operation word starts at 01 although a "copy"
  // already exists.
  EXPECT_EQ(reply.body.value("path", ""), (server.work() / "My Kick_Reverse_Tail__01.WAV").string());
  reply = server.post("/api/samples/duplicate-file", Json{{"sample_path", src.string()}, {"operation", nullptr}});
  // A null operation means "copy" just as a missing one does. 01 is taken by the first request, so
  // this one gets 02.
  EXPECT_EQ(reply.body.value("path", ""), (server.work() / "My Kick_copy__02.WAV").string());
}

TEST(ProcessingDuplicate, LinksAndOddNamesLandBesideTheRealFile) {
  ProcessingServer server;
  const fs::path real_dir = server.work() / "library";
  fs::create_directories(real_dir);
  const fs::path real = test::make_sine(real_dir / "pad.wav", 0.5);
  fs::create_symlink(real, server.work() / "link.wav");
  auto reply = server.post("/api/samples/duplicate-file", Json{{"sample_path", (server.work() / "link.wav").string()}});
  // The copy takes its folder and its stem from the file the link points to, not from the link.
  EXPECT_EQ(reply.body.value("path", ""), (real_dir / "pad_copy__01.wav").string());

  // Any audio extension passes, even one no reader here decodes.
  qm::test::write_bytes(server.work() / "strings.ncw", "opaque");
  reply = server.post("/api/samples/duplicate-file", Json{{"sample_path", (server.work() / "strings.ncw").string()}});
  EXPECT_EQ(reply.body.value("path", ""), (server.work() / "strings_copy__01.ncw").string());
  EXPECT_EQ(qm::test::read_bytes(server.work() / "strings_copy__01.ncw"), "opaque");
}

TEST(ProcessingDuplicate, RefusalsWriteNothing) {
  ProcessingServer server;
  qm::test::write_bytes(server.work() / "notes.txt", "hello");
  // This file exists, but beside the work folder and not in it, so its refusal is about the place
  // and not about a missing file.
  qm::test::write_bytes(server.root() / "outside.wav", "x");
  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {(server.work() / "notes.txt").string(), 400, "Only audio files can be duplicated."},
      {"", 400, "Missing path."},
      {(server.root() / "outside.wav").string(), 400, "Path is outside allowed directories."},
      {(server.work() / "gone.wav").string(), 404, "Audio file not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = server.post("/api/samples/duplicate-file", Json{{"sample_path", c.path}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.at("detail"), c.detail);
  }
  // The one entry is notes.txt itself. Counting entries also catches a leftover under a name the
  // test could not foresee.
  EXPECT_EQ(std::distance(fs::directory_iterator(server.work()), fs::directory_iterator()), 1);
}

// An operation word longer than a file name may be still names a copy.
TEST(ProcessingDuplicate, ALongOperationWordIsCutToANameTheDiskTakes) {
  ProcessingServer server;
  const fs::path source = test::make_sine(server.work() / "tone.wav", 0.1);
  auto reply = server.post("/api/samples/duplicate-file",
                           Json{{"sample_path", source.string()}, {"operation", std::string(70000, 'x')}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path copy = reply.body.at("path").get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(copy));
  // 255 bytes is the longest file name common Linux file systems take.
  EXPECT_LE(copy.filename().string().size(), 255u);
  // rfind from position 0 tests the prefix only. The stem stays whole and the operation word gives
  // way, keeping its start.
  EXPECT_EQ(copy.filename().string().rfind("tone_xxx", 0), 0u) << copy;
}

TEST(ProcessingDuplicate, AFolderWithAnAudioNameIsRefusedAndLeavesNothing) {
  ProcessingServer server;
  // A folder with an audio name passes the path check but is no file to copy.
  fs::create_directories(server.work() / "bundle.wav");
  auto reply =
      server.post("/api/samples/duplicate-file", Json{{"sample_path", (server.work() / "bundle.wav").string()}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body.at("detail"), (server.work() / "bundle.wav").string() + " is a folder, not a regular file.");
  EXPECT_FALSE(fs::exists(server.work() / "bundle_copy__01.wav"));
  // The one entry left is the folder itself, so a temporary file of any name would show here.
  EXPECT_EQ(std::distance(fs::directory_iterator(server.work()), fs::directory_iterator()), 1) << "no debris";
}

TEST(ProcessingDuplicate, AnUnreadableSourceGivesItsClaimedNameBack) {
  ProcessingServer server;
  const fs::path locked = test::make_sine(server.work() / "locked.wav", 0.5);
  ::chmod(locked.c_str(), 0);
  // Root can read a file of mode 0, and then the failure this test needs cannot be produced.
  if (::access(locked.c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights that ignore modes";
  auto reply = server.post("/api/samples/duplicate-file", Json{{"sample_path", locked.string()}});
  // A file the user's rights do not let us read is the request's trouble.
  EXPECT_EQ(reply.status, 400);
  // The number 01 must be free again after the failure, or a later copy would skip it and an empty
  // file could stay behind.
  EXPECT_FALSE(fs::exists(server.work() / "locked_copy__01.wav"));
  ::chmod(locked.c_str(), 0644);
}

}  // namespace
}  // namespace qm::api
