// Finding the sample a processing request names: as given, below the program
// folder, in the scoped sample folders, then in the allowed roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http/http_core.hpp"
#include "app/storage/sample_paths.hpp"
#include "storage_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::StorageSandbox;
using test::write_bytes;

// Each case builds a small folder tree, asks resolve_processing_sample_path for a sample and
// checks both the path chosen and the ordered list of places tried. The later cases go through
// require_processing_sample_path, which gives the real path or throws an HttpError whose status
// tells why. The StorageSandbox has to be made first, because it points the program folder at
// scratch space and installs an empty set of allowed roots for the lookups. Roots a case relies on
// are registered before the call that needs them.
TEST(StorageSamplePaths, AbsolutePathAsGiven) {
  StorageSandbox box;
  write_bytes(box.work() / "real" / "a.wav", "x");
  // The link gives one file two spellings, via/a.wav and real/a.wav, so the checks below can tell
  // a path kept as given from one resolved.
  fs::create_directory_symlink(box.work() / "real", box.work() / "via");
  const std::string given = (box.work() / "via" / "a.wav").string();
  // Outer spaces are dropped before the lookup: `tried` holds the bare path.
  SampleResolution r = resolve_processing_sample_path("  " + given + " ");
  ASSERT_TRUE(r.path);
  EXPECT_EQ(*r.path, given);
  EXPECT_EQ(r.tried, std::vector<std::string>{given});
  // Resolving worked with no root registered; requiring needs one. The root is the real folder,
  // not the link, so the path has to be resolved before it is compared with the roots.
  box.roots().register_root((box.work() / "real").string());
  EXPECT_EQ(require_processing_sample_path(given), (box.work() / "real" / "a.wav").string());
}

TEST(StorageSamplePaths, RelativeToTheProgramFolder) {
  StorageSandbox box;
  write_bytes(box.base() / "Samples" / "b.wav", "x");
  // The tried spelling passes through Imports, so that folder must exist for the file system to
  // follow it. The answer is normalised, while `tried` keeps the `..`.
  fs::create_directories(box.base() / "Imports");
  SampleResolution r = resolve_processing_sample_path("Imports/../Samples/b.wav");
  ASSERT_TRUE(r.path);
  EXPECT_EQ(*r.path, box.base().string() + "/Samples/b.wav");
  EXPECT_EQ(r.tried, std::vector<std::string>{box.base().string() + "/Imports/../Samples/b.wav"});
}

TEST(StorageSamplePaths, StalePathFoundInScopedFolders) {
  StorageSandbox box;
  const std::string base = box.base().string();
  write_bytes(box.base() / "Samples" / "Slices" / "s.wav", "x");
  SampleResolution r = resolve_processing_sample_path("/old/place/s.wav");
  ASSERT_TRUE(r.path);
  EXPECT_EQ(*r.path, base + "/Samples/Slices/s.wav");
  // The places appear in search order and the list ends at the hit: Imports, which comes after
  // Slices in a full search, is absent.
  EXPECT_EQ(r.tried,
            (std::vector<std::string>{"/old/place/s.wav", base + "/Samples/s.wav", base + "/Samples/Slices/s.wav"}));

  // A project folder is searched first.
  write_bytes(box.work() / "proj" / "Samples" / "s.wav", "x");
  // The copy in the program folder's Slices is still there, so only the order of the search
  // decides this answer.
  r = resolve_processing_sample_path("/old/place/s.wav", (box.work() / "proj").string());
  ASSERT_TRUE(r.path);
  EXPECT_EQ(*r.path, (box.work() / "proj" / "Samples" / "s.wav").string());
  EXPECT_EQ(r.tried.size(), 3u);
}

TEST(StorageSamplePaths, AllowedRootSearchNeedsOneAnswer) {
  StorageSandbox box;
  // The two copies lie at different depths, one in a root's Samples folder and one directly in a
  // root, so both places are covered by the search.
  write_bytes(box.work() / "lib1" / "Samples" / "dup.wav", "1");
  write_bytes(box.work() / "lib2" / "dup.wav", "2");
  write_bytes(box.work() / "lib3" / "Samples" / "one.wav", "3");
  write_bytes(box.work() / "real" / "linked.wav", "4");
  fs::create_directories(box.work() / "lib4");
  // Only lib4 is a root; the link's target lies in `real`, which is not registered.
  fs::create_symlink(box.work() / "real" / "linked.wav", box.work() / "lib4" / "linked.wav");
  for (const char* lib : {"lib1", "lib2", "lib3", "lib4"}) box.roots().register_root((box.work() / lib).string());

  // No scoped folder holds dup.wav, so the search reaches the roots. Two candidates give no answer
  // rather than the first one found.
  EXPECT_FALSE(resolve_processing_sample_path("dup.wav").path);  // two different files
  // The same file through a root and its nested root counts once.
  box.roots().register_root((box.work() / "lib3" / "Samples").string());
  // lib3 reaches the file as Samples/one.wav and the nested root as one.wav: two hits, one real
  // path, hence one answer.
  SampleResolution one = resolve_processing_sample_path("/gone/one.wav");
  ASSERT_TRUE(one.path);
  EXPECT_EQ(*one.path, (box.work() / "lib3" / "Samples" / "one.wav").string());
  // Found only through a root: answered as its real path.
  SampleResolution linked = resolve_processing_sample_path("linked.wav");
  ASSERT_TRUE(linked.path);
  EXPECT_EQ(*linked.path, (box.work() / "real" / "linked.wav").string());
}

TEST(StorageSamplePaths, FoldersAndTrailingSlashesAreNoHit) {
  StorageSandbox box;
  // A folder carrying the wanted name sits exactly where the scoped search looks, so a mere
  // existence check would wrongly accept it.
  fs::create_directories(box.base() / "Samples" / "x.wav");
  SampleResolution r = resolve_processing_sample_path("/nowhere/x.wav");
  EXPECT_FALSE(r.path);
  // With a trailing slash there is no file name to search for, so the given path is the only place
  // tried.
  r = resolve_processing_sample_path("/nowhere/dir/");
  EXPECT_FALSE(r.path);
  EXPECT_EQ(r.tried, std::vector<std::string>{"/nowhere/dir/"});
}

TEST(StorageSamplePaths, RequireAnswers) {
  StorageSandbox box;
  const std::string base = box.base().string();
  fs::create_directories(box.work() / "zz");
  fs::create_directories(box.work() / "aa");
  // zz is registered before aa, yet the message expected below names only aa's places: roots are
  // not taken in order of registration. It lists six places: the given path, three scoped folders
  // and two for aa.
  box.roots().register_root((box.work() / "zz").string());
  box.roots().register_root((box.work() / "aa").string());
  try {
    require_processing_sample_path("/gone/m.wav");
    // Without this, a call that returned normally would skip the catch block and pass unnoticed.
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 404);
    const std::string aa = (box.work() / "aa").string();
    EXPECT_EQ(e.detail().get<std::string>(), "Audio file not found: /gone/m.wav (tried: /gone/m.wav, " + base +
                                                 "/Samples/m.wav, " + base + "/Samples/Slices/m.wav, " + base +
                                                 "/Imports/m.wav, " + aa + "/m.wav, " + aa + "/Samples/m.wav)");
  }
  // Spaces alone count as no path at all, which answers 422 and not the 404 of a file that was
  // looked for.
  for (const char* blank : {"", "   "}) {
    try {
      require_processing_sample_path(std::string(blank));
      FAIL();
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail().get<std::string>(), "sample_path is empty: name the sample file to process.");
    }
  }
  // This file exists but lies below neither zz nor aa, so the refusal is about its place.
  write_bytes(box.work() / "outside" / "o.wav", "x");
  try {
    require_processing_sample_path((box.work() / "outside" / "o.wav").string());
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail().get<std::string>(), "Path is outside allowed directories.");
  }
}

// A path that names something other than a regular file is searched no
// further; a stale path is found again by its name only for reading, and a
// route that writes beside its sample does so only inside a folder the write
// gate admits (the data folder stands for one it refuses).
TEST(StorageSamplePaths, WhatEachUseTakes) {
  StorageSandbox box;
  write_bytes(box.work() / "elsewhere" / "Samples" / "m.wav", "x");
  // A regular p.wav within reach of a name search: if the lookup went on past the pipe, it would
  // find this one and the null path below would fail.
  write_bytes(box.work() / "elsewhere" / "Samples" / "p.wav", "x");
  write_bytes(box.appdata() / "lib" / "r.wav", "x");
  fs::create_directories(box.work() / "named");
  ASSERT_EQ(::mkfifo((box.work() / "named" / "p.wav").c_str(), 0600), 0);
  box.roots().register_root((box.work() / "elsewhere").string());
  box.roots().register_root((box.work() / "named").string());
  box.roots().register_root((box.appdata() / "lib").string());
  // The `gone` folder is never made, so only the name m.wav can lead to a file.
  const std::string moved = (box.work() / "gone" / "m.wav").string();
  const std::string pipe = (box.work() / "named" / "p.wav").string();
  const std::string refused = (box.appdata() / "lib" / "r.wav").string();
  const std::string found = fs::canonical(box.work() / "elsewhere" / "Samples" / "m.wav").string();

  const SampleResolution at_pipe = resolve_processing_sample_path(pipe);
  EXPECT_TRUE(at_pipe.names_no_file);
  EXPECT_FALSE(at_pipe.path);
  EXPECT_EQ(at_pipe.tried, std::vector<std::string>{pipe});

  // `answer` is compared only when the call returns; rows expecting an error leave it empty and
  // check the status alone.
  struct Case {
    std::string path;
    SampleUse use;
    int status;  // 0: answered with `answer`
    std::string answer;
  };
  // Three paths by three uses. 400 means the path names no regular file, 404 that a stale path is
  // not searched for under that use, 403 that the folder may be read but not written into.
  const Case cases[] = {
      {pipe, SampleUse::Read, 400, ""},       {pipe, SampleUse::Source, 400, ""},
      {pipe, SampleUse::Beside, 400, ""},     {moved, SampleUse::Read, 0, found},
      {moved, SampleUse::Source, 404, ""},    {moved, SampleUse::Beside, 404, ""},
      {refused, SampleUse::Read, 0, refused}, {refused, SampleUse::Source, 0, refused},
      {refused, SampleUse::Beside, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " use " + std::to_string(static_cast<int>(c.use)));
    try {
      const std::string real = require_processing_sample_path(c.path, c.use);
      // An unexpected success fails here and prints the path; an unexpected error fails in the
      // catch block, where 0 never matches its status.
      EXPECT_EQ(c.status, 0) << real;
      EXPECT_EQ(real, c.answer);
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), c.status) << e.detail().dump();
    }
  }

  // A reading route names the file it used when it is not the one named.
  Json moved_reply = Json::object();
  name_sample_used(moved_reply, moved, found);
  // The empty default turns a missing key into a failed comparison instead of an exception.
  EXPECT_EQ(moved_reply.value("resolved_path", std::string()), found);
  Json named_reply = Json::object();
  name_sample_used(named_reply, refused, refused);
  EXPECT_FALSE(named_reply.contains("resolved_path"));
}

}  // namespace
}  // namespace qm::app
