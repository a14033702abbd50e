// Allowed roots: registration rules, the state file's exact bytes, start-up
// cleaning and migration, lookups and the checked resolution of a path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "app/storage/allowed_roots.hpp"
#include "app/app_assembly.hpp"
#include "app/storage_setup.hpp"
#include "http/http_core.hpp"
#include "common/process.hpp"
#include "common/staged_set.hpp"
#include "common/text.hpp"
#include "runtime/runtime_config.hpp"
#include "storage_support.hpp"

namespace qm::app {
namespace {

using namespace qm::runtime;

namespace fs = std::filesystem;
using test::read_bytes;
using test::StorageSandbox;
using test::write_bytes;

std::string http_detail(const std::function<void()>& body, int* status) {
  try {
    body();
  } catch (const http::HttpError& e) {
    *status = e.status();
    return e.detail().get<std::string>();
  }
  *status = 0;
  return {};
}

TEST(StorageRoots, RegistrationResolvesLinksAndWritesOncePerNewRoot) {
  StorageSandbox box;
  fs::create_directories(box.work() / "real");
  fs::create_symlink(box.work() / "real", box.work() / "link");
  box.roots().register_root((box.work() / "link").string());
  const std::string real = (box.work() / "real").string();
  EXPECT_EQ(box.roots().persisted(), std::vector<std::string>{real});
  EXPECT_EQ(read_bytes(box.roots_file()), "[\"" + real + "\"]");

  // A second registration of the same folder does not rewrite the file.
  fs::remove(box.roots_file());
  box.roots().register_root(real);
  EXPECT_FALSE(fs::exists(box.roots_file()));

  box.roots().register_root(std::nullopt);
  box.roots().register_root("");
  EXPECT_EQ(box.roots().snapshot().size(), 1u);
  EXPECT_FALSE(fs::exists(box.roots_file()));
}

TEST(StorageRoots, BroadFoldersAreNeverRoots) {
  StorageSandbox box;
  // Whoever asks: the disk root, the home folder and its ancestors, and
  // folders one level deep never become roots.
  for (std::string path :
       {std::string("/"), box.home().string(), box.root().string(), std::string("/usr"), std::string("/Users")}) {
    box.roots().register_root(path);
    box.roots().register_session_root(path);
    EXPECT_TRUE(too_broad_root(path)) << path;
  }
  EXPECT_TRUE(box.roots().snapshot().empty());
  EXPECT_FALSE(too_broad_root((box.home() / "Music").string()));
  EXPECT_FALSE(too_broad_root("/Volumes/Disk"));
}

TEST(StorageRoots, SampleParentsAreSessionOnly) {
  StorageSandbox box;
  write_bytes(box.work() / "kit" / "a.wav", "x");
  write_bytes(box.work() / "kit" / "notes.txt", "x");
  write_bytes(box.home() / "b.wav", "x");
  fs::create_directories(box.work() / "folder.wav");

  box.roots().register_sample_parent((box.work() / "kit" / "notes.txt").string());  // not audio
  box.roots().register_sample_parent((box.work() / "kit" / "missing.wav").string());
  box.roots().register_sample_parent((box.work() / "folder.wav").string());  // not a file
  EXPECT_TRUE(box.roots().snapshot().empty());
  // A sample in a folder the write gate refuses (the home folder itself)
  // opens the sample alone, never its folder.
  const std::string in_home = (box.home() / "b.wav").string();
  box.roots().register_sample_parent(in_home);
  EXPECT_EQ(box.roots().snapshot(), std::vector<std::string>{in_home});
  EXPECT_TRUE(box.roots().inside(in_home));
  EXPECT_FALSE(box.roots().inside((box.home() / "c.wav").string()));
  EXPECT_TRUE(box.roots().is_session_only(in_home));

  box.roots().register_sample_parent((box.work() / "kit" / "a.wav").string());
  const std::string kit = (box.work() / "kit").string();
  EXPECT_EQ(box.roots().snapshot(), (std::vector<std::string>{in_home, kit}));
  EXPECT_TRUE(box.roots().is_session_only(kit));
  EXPECT_FALSE(fs::exists(box.roots_file()));

  // An explicit registration later keeps it session-only and out of the file.
  box.roots().register_root(kit);
  EXPECT_TRUE(box.roots().is_session_only(kit));
  EXPECT_TRUE(box.roots().persisted().empty());

  // A persisted root is not made session-only by meeting a sample in it.
  const std::string other = (box.work() / "other").string();
  write_bytes(box.work() / "other" / "c.WAV", "x");
  box.roots().register_root(other);
  box.roots().register_sample_parent(other + "/c.WAV");
  EXPECT_FALSE(box.roots().is_session_only(other));
  EXPECT_EQ(read_bytes(box.roots_file()), "[\"" + other + "\"]");
}

TEST(StorageRoots, FileTextIsSortedAsciiOneLine) {
  // Code-point order puts "Z" before "a" and "é" after both.
  std::vector<std::string> roots{"/x/\xc3\xa9t\xc3\xa9", "/x/a b",    "/x/Z", "/x/q\"uo\\te", "/x/a b", "/x/tab\there",
                                 "/x/\xf0\x9f\x8e\xb9",  "/x/del\x7f"};
  EXPECT_EQ(allowed_roots_file_text(roots),
            "[\"/x/Z\", \"/x/a b\", \"/x/del\\u007f\", \"/x/q\\\"uo\\\\te\", \"/x/tab\\there\", "
            "\"/x/\\u00e9t\\u00e9\", \"/x/\\ud83c\\udfb9\"]");
  EXPECT_EQ(allowed_roots_file_text({}), "[]");
}

TEST(StorageRoots, PersistedFileHoldsPersistedRootsOnly) {
  StorageSandbox box;
  fs::create_directories(box.work() / "b");
  fs::create_directories(box.work() / "\xc3\xa9");
  write_bytes(box.work() / "s" / "x.flac", "x");
  box.roots().register_root((box.work() / "b").string());
  box.roots().register_root((box.work() / "\xc3\xa9").string());
  box.roots().register_sample_parent((box.work() / "s" / "x.flac").string());
  const std::string w = box.work().string();
  EXPECT_EQ(read_bytes(box.roots_file()), "[\"" + w + "/b\", \"" + w + "/\\u00e9\"]");
  // The replacement is atomic: no temporary is left beside the file.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(box.appdata())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(StorageRoots, PersistFailureKeepsTheRootForTheSession) {
  StorageSandbox box;
  // The application-data "folder" is a file: the write fails silently.
  auto roots = std::make_shared<AllowedRoots>((box.work() / "blocker" / "f.json").string(), "");
  write_bytes(box.work() / "blocker", "not a folder");
  fs::create_directories(box.work() / "r");
  EXPECT_NO_THROW(roots->register_root((box.work() / "r").string()));
  EXPECT_TRUE(roots->inside((box.work() / "r" / "x.wav").string()));
}

TEST(StorageRoots, LoadDropsVanishedScratchAndBroadRoots) {
  StorageSandbox box;
  const std::string tmp = real_path(box.tmp().string());
  fs::create_directories(tmp + "/alive");
  fs::create_directories(box.work() / "cache" / "sf2_export_1_abc");
  Json stored =
      Json::array({tmp + "/gone", tmp + "/alive", box.work().string() + "/vanished-user-folder",
                   box.work().string() + "/cache/sf2_export_1_abc", box.work().string() + "/cache/sf2_export_2_gone",
                   box.home().string(), "/", "/Users", 7, nullptr});
  write_bytes(box.roots_file(), stored.dump());
  box.roots().load();
  std::vector<std::string> expected{box.work().string() + "/cache/sf2_export_1_abc",
                                    box.work().string() + "/vanished-user-folder", tmp + "/alive"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(box.roots().persisted(), expected);
  // Rewritten without the dropped entries (and without the non-strings).
  EXPECT_EQ(read_bytes(box.roots_file()), allowed_roots_file_text(expected));
}

TEST(StorageRoots, LoadLeavesACleanFileAlone) {
  StorageSandbox box;
  // Non-string members alone cause no rewrite.
  const std::string original = "[\"" + box.work().string() + "/kept\", 3, {\"a\": 1}]";
  write_bytes(box.roots_file(), original);
  box.roots().load();
  EXPECT_EQ(box.roots().persisted(), std::vector<std::string>{box.work().string() + "/kept"});
  EXPECT_EQ(read_bytes(box.roots_file()), original);
}

TEST(StorageRoots, LegacyFileMigratesAndEmptyCurrentFileWins) {
  {
    StorageSandbox box;
    const std::string legacy = "[\"" + box.work().string() + "/old\"]";
    write_bytes(box.legacy_roots_file(), legacy);
    box.roots().load();
    EXPECT_EQ(read_bytes(box.roots_file()), legacy);
    EXPECT_EQ(read_bytes(box.legacy_roots_file()), legacy);
  }
  {
    StorageSandbox box;
    write_bytes(box.roots_file(), "[]");
    write_bytes(box.legacy_roots_file(), "[\"" + box.work().string() + "/old\"]");
    box.roots().load();
    EXPECT_TRUE(box.roots().snapshot().empty());
    EXPECT_EQ(read_bytes(box.roots_file()), "[]");
  }
  {
    // A top-level object gives its member names.
    StorageSandbox box;
    write_bytes(box.legacy_roots_file(), "{\"" + box.work().string() + "/obj\": true}");
    box.roots().load();
    EXPECT_EQ(box.roots().persisted(), std::vector<std::string>{box.work().string() + "/obj"});
  }
  for (const char* unreadable : {"not json", "42", "true", "null"}) {
    // Unreadable current file: the legacy one is tried.
    StorageSandbox box;
    write_bytes(box.roots_file(), unreadable);
    write_bytes(box.legacy_roots_file(), "[\"" + box.work().string() + "/old\"]");
    box.roots().load();
    EXPECT_EQ(box.roots().persisted(), std::vector<std::string>{box.work().string() + "/old"}) << unreadable;
  }
}

TEST(StorageRoots, StartupRegistersTheDefaultFolders) {
  StorageSandbox box;
  write_bytes(box.roots_file(), "not json");
  test::StorageEnv skip("QUILLMERE_SKIP_PREWARM", "1");
  install_storage_services();
  StartupPlatform platform = default_startup_platform();
  platform.base_dir = box.base().string();
  platform.schedule = [](double, std::function<void()>) {};
  http::App app;
  run_module_startup(app, module_startup_services(), platform);
  std::vector<std::string> expected;
  for (const char* name : {"output", "Samples", "Imports", "exports", "scratch", "Projects"}) {
    expected.push_back(box.base().string() + "/" + name);
  }
  expected.push_back(box.appdata().string() + "/materialized-audio");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(allowed_roots()->persisted(), expected);
  EXPECT_EQ(read_bytes(box.roots_file()), allowed_roots_file_text(expected));
}

// Each root once and none under another, whatever the file held; a folder
// registered below a root leaves the file alone, a parent folds its children.
TEST(StorageRoots, RootsAreKeptOnceAndNoneUnderAnother) {
  StorageSandbox box;
  const std::string w = box.work().string();
  for (const char* sub : {"lib/proj/exports", "lib/new", "lib b/x", "other/deep"})
    fs::create_directories(w + "/" + sub);
  // "/lib b" sorts between "/lib" and "/lib/proj": the fold looks at every
  // ancestor, not only at the root kept last.
  write_bytes(box.roots_file(), Json::array({w + "/lib/proj", w + "/lib", w + "/lib b", w + "/lib",
                                             w + "/lib/proj/exports", w + "/lib b/x", w + "/other/deep", w + "/lib b"})
                                    .dump());
  box.roots().load();
  const std::vector<std::string> folded{w + "/lib", w + "/lib b", w + "/other/deep"};
  EXPECT_EQ(box.roots().persisted(), folded);
  EXPECT_EQ(read_bytes(box.roots_file()), allowed_roots_file_text(folded));
  EXPECT_EQ(allowed_roots_file_text({w + "/lib/x", w + "/lib", w + "/lib"}), "[\"" + w + "/lib\"]");
  EXPECT_TRUE(box.roots().inside(w + "/lib/proj/exports/a.wav"));

  // A folder below a root: allowed already, the file is not written again.
  fs::remove(box.roots_file());
  box.roots().register_root(w + "/lib/new");
  EXPECT_FALSE(fs::exists(box.roots_file()));
  EXPECT_EQ(box.roots().persisted(), folded);
  // A parent of a root takes its place.
  box.roots().register_root(w + "/other");
  const std::vector<std::string> refolded{w + "/lib", w + "/lib b", w + "/other"};
  EXPECT_EQ(read_bytes(box.roots_file()), allowed_roots_file_text(refolded));
  // A refusal lists the folded roots, not every folder below them.
  const Json listed = box.roots().outside_refusal().members()["allowed_roots"];
  EXPECT_EQ(listed, Json(refolded));
}

// The start-up sweeps look below the roots: a folder an export was made into
// may have been folded into a root above it. Links are not followed, hidden
// folders not entered, and the walk keeps to its depth and entry budgets.
TEST(StorageRoots, SweepFoldersWalkBelowRootsWithinBounds) {
  StorageSandbox box;
  const fs::path a = box.work() / "a";
  fs::create_directories(a / "b" / "c" / "d");
  fs::create_directories(a / ".hidden" / "x");
  fs::create_directories(box.work() / "elsewhere" / "y");
  fs::create_symlink(box.work() / "elsewhere", a / "link");
  write_bytes(a / "file.wav", "x");
  const fs::path z = box.work() / "z";
  for (const char* sub : {"1", "2", "3"}) fs::create_directories(z / sub);
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::string A = a.string(), Z = z.string();
  struct Case {
    SweepBounds bounds;
    std::vector<std::string> roots;
    std::vector<std::string> expected;  // sorted; empty: check the count only
    std::size_t count;
  } cases[] = {
      {{}, {A}, {A, A + "/b", A + "/b/c", A + "/b/c/d"}, 4},
      {{2, 5000, 50000}, {A}, {A, A + "/b", A + "/b/c"}, 3},
      {{0, 5000, 50000}, {A, Z}, {A, Z}, 2},
      // Two of z's three folders read: z and at most two below it.
      {{4, 2, 50000}, {Z}, {}, 3},
      // The total budget spent on the first root: the second is still swept.
      {{4, 5000, 1}, {Z, A}, {}, 3},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = sweep_folders(c.roots, c.bounds);
    if (!c.expected.empty()) {
      EXPECT_EQ(sorted(got), sorted(c.expected)) << c.bounds.max_depth;
    }
    EXPECT_LE(got.size(), c.count) << c.bounds.entries_per_root;
    for (const std::string& root : c.roots) EXPECT_NE(std::find(got.begin(), got.end(), root), got.end()) << root;
  }
}

TEST(StorageRoots, StartupSweepFindsAKilledExportBelowAFoldedRoot) {
  StorageSandbox box;
  test::StorageEnv skip("QUILLMERE_SKIP_PREWARM", "1");
  const std::string lib = box.work().string() + "/lib";
  const std::string out = lib + "/proj/exports/kmp";
  fs::create_directories(out);
  write_bytes(box.roots_file(), Json::array({lib, out}).dump());
  // The set a killed export was staging in its output folder.
  const ProcessStamp me = current_process_stamp();
  const std::string gone = process_stamp_tag(ProcessStamp{me.pid, me.start_ticks + 1});
  const fs::path staged = fs::path(out) / (std::string(STAGED_SET_PREFIX) + gone + "-dddddd");
  write_bytes(staged / "MS000001.KSF", "half a sample");
  install_storage_services();
  module_startup_services().load_allowed_roots();
  EXPECT_EQ(read_bytes(box.roots_file()), allowed_roots_file_text({lib}));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::is_directory(out));
}

TEST(StorageRoots, VanishedScratchRootRules) {
  StorageSandbox box;
  const std::vector<std::string> bases{"/scratch/base"};
  struct Case {
    std::string root;
    bool vanished;
  } cases[] = {
      {"/scratch/base", true},           {"/scratch/base/x", true},
      {"/scratch/basement/x", false},  // a sibling that shares the prefix
      {"/elsewhere/x", false},           {"/elsewhere/cache/sf2_export_2024", true},
      {"/elsewhere/cache/other", false}, {"/elsewhere/Cache/sf2_export_x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vanished_scratch_root(c.root, bases), c.vanished) << c.root;
  fs::create_directories(box.work() / "cache" / "sf2_export_live");
  EXPECT_FALSE(vanished_scratch_root((box.work() / "cache" / "sf2_export_live").string(), bases));
}

TEST(StorageRoots, LookupMatchesWholeComponents) {
  StorageSandbox box;
  fs::create_directories(box.work() / "a" / "b");
  box.roots().register_root((box.work() / "a" / "b").string());
  const std::string root = (box.work() / "a" / "b").string();
  EXPECT_TRUE(box.roots().inside(root));
  EXPECT_TRUE(box.roots().inside(root + "/c"));
  EXPECT_TRUE(box.roots().inside(root + "/c/d.wav"));
  EXPECT_FALSE(box.roots().inside(root + "c"));
  EXPECT_FALSE(box.roots().inside((box.work() / "a").string()));
  EXPECT_FALSE(box.roots().inside(""));
}

TEST(StorageRoots, SystemAndKeyFoldersNeverBecomeRoots) {
  StorageSandbox box;
  fs::create_directories(box.home() / ".ssh");
  fs::create_directory_symlink(box.home() / ".ssh", box.work() / "innocent");
  const std::string home = box.home().string();
  // A folder outside the user's own places may be read from (a drive, a
  // library folder), but a request may not make it a folder to write into.
  struct Case {
    std::string path;
    bool refused;
    bool write_refused;
  } cases[] = {
      {"/etc/ssl", true, true},
      {"/etc", true, true},
      {"/proc/self", true, true},
      {"/sys/kernel", true, true},
      {"/dev/shm", true, true},
      {"/boot/grub", true, true},
      {"/run/user/1000", true, true},
      {home + "/.ssh", true, true},
      {home + "/.gnupg/private-keys-v1.d", true, true},
      {(box.work() / "innocent" / "keys").string(), true, true},
      {"/run/media/me/Drive/Library", false, true},
      {"/etcetera/lib", false, true},
      {home + "/.sshx/lib", false, false},
      {(box.work() / "lib").string(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sensitive_root_refusal(c.path).has_value(), c.refused);
    box.roots().register_root(c.path);
    box.roots().register_session_root(c.path);
    EXPECT_EQ(box.roots().inside(real_path(c.path)), !c.refused);
    int status = 0;
    const std::string detail = http_detail([&] { require_registrable_root(c.path); }, &status);
    EXPECT_EQ(status, c.write_refused ? 403 : 0);
    if (c.write_refused) {
      EXPECT_NE(detail.find("Refusing to write into " + real_path(c.path)), std::string::npos) << detail;
    }
  }
  // A state file written before the rule loses them at start-up.
  box.reset_roots();
  write_bytes(box.roots_file(), "[\"/etc/ssl\", \"" + home + "/.ssh\", \"" + (box.work() / "lib").string() + "\"]");
  box.roots().load();
  EXPECT_EQ(box.roots().snapshot(), std::vector<std::string>{(box.work() / "lib").string()});
  EXPECT_EQ(read_bytes(box.roots_file()), allowed_roots_file_text({(box.work() / "lib").string()}));
}

TEST(StorageRoots, NonUtf8FolderNamesAreRefusedNotGarbled) {
  StorageSandbox box;
  // Latin-1 "Bänke": a name the state file could not carry across a restart.
  const fs::path latin1 = box.work() / std::string("B\xe4nke");
  fs::create_directories(latin1);
  testing::internal::CaptureStdout();
  box.roots().register_root(latin1.string());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(box.roots().inside(latin1.string()));
  EXPECT_NE(log.find("not valid UTF-8"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(box.roots_file()));
  int status = 0;
  const std::string detail = http_detail([&] { require_registrable_root(latin1.string()); }, &status);
  EXPECT_EQ(status, 400);
  EXPECT_NE(detail.find("not valid UTF-8"), std::string::npos) << detail;
  EXPECT_TRUE(is_valid_utf8(detail));
  // A session-only root is never written down, so it may keep its bytes.
  box.roots().register_session_root(latin1.string());
  EXPECT_TRUE(box.roots().inside(latin1.string()));
  // UTF-8 names are kept and come back byte for byte after a restart.
  const fs::path utf8 = box.work() / "B\xc3\xa4nke";
  box.roots().register_root(utf8.string());
  box.reset_roots();
  box.roots().load();
  EXPECT_EQ(box.roots().snapshot(), std::vector<std::string>{utf8.string()});
}

TEST(StorageRoots, SafeResolvePathChecksInOrder) {
  StorageSandbox box;
  const std::string root = (box.work() / "lib").string();
  write_bytes(box.work() / "lib" / "in.wav", "x");
  write_bytes(box.work() / "outside" / "out.wav", "x");
  fs::create_symlink(box.work() / "outside" / "out.wav", box.work() / "lib" / "escape.wav");
  fs::create_symlink(box.work() / "lib" / "in.wav", box.work() / "outside" / "into.wav");
  box.roots().register_root(root);

  int status = 0;
  struct Case {
    std::optional<std::string> path;
    int status;
    std::string detail;
  } cases[] = {
      {std::nullopt, 400, "Missing path."},
      {"", 400, "Missing path."},
      {(box.work() / "outside" / "out.wav").string(), 400, "Path is outside allowed directories."},
      {(box.work() / "outside" / "missing.wav").string(), 400, "Path is outside allowed directories."},
      {root + "/missing.wav", 404, "Audio file not found."},
      {root + "/escape.wav", 400, "Path is outside allowed directories."},
  };
  for (const auto& c : cases) {
    std::string detail = http_detail([&] { box.roots().safe_resolve_path(c.path); }, &status);
    EXPECT_EQ(status, c.status) << c.path.value_or("<null>");
    EXPECT_EQ(detail, c.detail) << c.path.value_or("<null>");
  }
  EXPECT_EQ(box.roots().safe_resolve_path(root + "/../lib/in.wav"), root + "/in.wav");
  // A link from outside into a root resolves to the file inside it.
  EXPECT_EQ(box.roots().safe_resolve_path((box.work() / "outside" / "into.wav").string()), root + "/in.wav");
}

TEST(StorageRoots, AnOutsideRefusalListsEveryRootAndNamesItsOwnFile) {
  StorageSandbox box;
  fs::create_directories(box.work() / "b-lib");
  fs::create_directories(box.work() / "a-session");
  write_bytes(box.work() / "outside" / "x.wav", "x");
  box.roots().register_root((box.work() / "b-lib").string());
  box.roots().register_session_root((box.work() / "a-session").string());

  try {
    box.roots().safe_resolve_path((box.work() / "outside" / "x.wav").string());
    FAIL() << "a file outside every root passed";
  } catch (const http::HttpError& refusal) {
    EXPECT_EQ(refusal.status(), 400);
    EXPECT_EQ(refusal.detail(), "Path is outside allowed directories.");
    // Session roots too: they are what may be read now.
    EXPECT_EQ(refusal.members()["allowed_roots"],
              (Json::array({(box.work() / "a-session").string(), (box.work() / "b-lib").string()})));
    const std::string hint = refusal.members()["hint"];
    EXPECT_NE(hint.find(box.roots_file()), std::string::npos) << hint;
    EXPECT_NE(hint.find("POST /api/browse-folder"), std::string::npos) << hint;
  }
}

TEST(StorageRoots, SafeResolvePathChecksTheFileThatOpens) {
  StorageSandbox box;
  const std::string root = (box.work() / "lib").string();
  // lib/link leads to outside/deep; "lib/link/../x.wav" opens outside/x.wav,
  // never lib/x.wav, so it must be judged as the outside file.
  write_bytes(box.work() / "lib" / "x.wav", "inside");
  write_bytes(box.work() / "outside" / "x.wav", "outside");
  fs::create_directories(box.work() / "outside" / "deep");
  fs::create_directory_symlink(box.work() / "outside" / "deep", box.work() / "lib" / "link");
  // A dangling link inside the root naming a file outside: once that file
  // appears it is what opens, so the link is judged by where it points.
  fs::create_symlink(box.work() / "outside" / "later.wav", box.work() / "lib" / "dangling.wav");
  // A dangling link whose target would lie inside the root.
  fs::create_symlink(box.work() / "lib" / "gone.wav", box.work() / "outside" / "to-gone.wav");
  box.roots().register_root(root);

  int status = 0;
  struct Case {
    std::string path;
    int status;
    std::string detail;
  } cases[] = {
      {root + "/link/../x.wav", 400, "Path is outside allowed directories."},
      {root + "/dangling.wav", 400, "Path is outside allowed directories."},
      {(box.work() / "outside" / "to-gone.wav").string(), 404, "Audio file not found."},
  };
  for (const auto& c : cases) {
    std::string detail = http_detail([&] { box.roots().safe_resolve_path(c.path); }, &status);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(detail, c.detail) << c.path;
  }
  // What the check answers is the file the open reads.
  write_bytes(box.work() / "lib" / "gone.wav", "back");
  const std::string resolved = box.roots().safe_resolve_path((box.work() / "outside" / "to-gone.wav").string());
  EXPECT_EQ(resolved, root + "/gone.wav");
  EXPECT_EQ(test::read_bytes(resolved), "back");
}

TEST(StorageRoots, ConcurrentRegistrationsAllReachTheFile) {
  StorageSandbox box;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&box, t] {
      for (int i = 0; i < 10; ++i) {
        box.roots().register_root((box.work() / ("t" + std::to_string(t)) / std::to_string(i)).string());
        (void)box.roots().inside((box.work() / "t0" / "0" / "x").string());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto persisted = box.roots().persisted();
  EXPECT_EQ(persisted.size(), 80u);
  EXPECT_EQ(read_bytes(box.roots_file()), allowed_roots_file_text(persisted));
}

TEST(StorageRoots, StateFilePairs) {
  StorageSandbox box;
  auto [current, legacy] = state_file("plugin_blacklist.json");
  EXPECT_EQ(current, box.appdata().string() + "/plugin_blacklist.json");
  EXPECT_EQ(legacy, box.base().string() + "/plugin_blacklist.json");
  EXPECT_FALSE(fs::exists(current));
}

}  // namespace
}  // namespace qm::app

namespace qm::app {
namespace {

// A folder named only to search in is kept only where the write gate
// admits it (the data folder stands for a place it refuses), and a sample
// met only below a refused search folder opens no folder of its own; what
// a request picked is kept as before.
TEST(StorageRootDoor, SearchedFoldersAndWhatIsFoundInThemOpenOnlyAdmittedPlaces) {
  test::StorageSandbox box;
  test::write_bytes(box.work() / "lib" / "a.wav", "x");
  test::write_bytes(box.appdata() / "lib" / "s.wav", "x");
  test::write_bytes(box.work() / "kit" / "k.wav", "x");
  const std::string admitted = (box.work() / "lib").string();
  const std::string refused = (box.appdata() / "lib").string();
  {
    PendingRootScope scope;
    keep_place(admitted, PlaceOrigin::Searched);
    keep_place(refused, PlaceOrigin::Searched);
    keep_sample_folder(refused + "/s.wav");
    keep_sample_folder((box.work() / "kit" / "k.wav").string());
    scope.commit();
  }
  const std::vector<std::string> roots = box.roots().snapshot();
  EXPECT_NE(std::find(roots.begin(), roots.end(), admitted), roots.end());
  EXPECT_NE(std::find(roots.begin(), roots.end(), (box.work() / "kit").string()), roots.end());
  EXPECT_FALSE(box.roots().inside(refused + "/s.wav"));
  // Picked by the user, the same folder is a root.
  keep_place(refused, PlaceOrigin::Picked);
  EXPECT_TRUE(box.roots().inside(refused + "/s.wav"));
}

// A folder a request wrote into is kept where the gate admits it and in
// the backend's own data folder, never in a system tree.
TEST(StorageRootDoor, MadeFoldersAreKeptOnlyWhereWritingIsAllowed) {
  test::StorageSandbox box;
  struct Case {
    fs::path folder;
    bool kept;
  };
  const std::string tag = "qm-root-door-" + std::to_string(::getpid());
  const Case cases[] = {
      {box.work() / "out", true},
      {box.appdata() / "materialized-audio" / "x", true},
      {fs::path("/usr/share") / tag, false},
      {fs::path("/etc") / tag, false},
  };
  for (const Case& c : cases) {
    if (c.kept) fs::create_directories(c.folder);
    keep_place(c.folder.string(), PlaceOrigin::Made);
    EXPECT_EQ(box.roots().inside((c.folder / "f.wav").string()), c.kept) << c.folder;
  }
}

// Nothing is held past a request that fails: a refused request registers
// no root.
TEST(StorageRootDoor, ARequestThatFailsKeepsNothing) {
  test::StorageSandbox box;
  fs::create_directories(box.work() / "ws");
  {
    PendingRootScope scope;
    keep_place((box.work() / "ws").string(), PlaceOrigin::Made);
    EXPECT_TRUE(box.roots().inside((box.work() / "ws" / "a.wav").string()));
  }
  EXPECT_FALSE(box.roots().inside((box.work() / "ws" / "a.wav").string()));
  EXPECT_FALSE(fs::exists(box.roots_file()));
}

}  // namespace
}  // namespace qm::app
