// The documents tree, project workspaces, temporary export folders and their
// guarded removal.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/storage/documents.hpp"
#include "app/storage/http_export.hpp"
#include "app/storage/workspace.hpp"
#include "common/process.hpp"
#include "common/staged_set.hpp"
#include "common/errors.hpp"
#include "storage_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::StorageEnv;
using test::StorageSandbox;
using test::write_bytes;

// ---------------------------------------------------------------------------
// Documents tree

TEST(StorageDocuments, FallsBackToAppDataWithoutDocuments) {
  // Home has no Documents folder at this point, so documents_projects_root() answers with an empty
  // string and the other calls build on the app data folder, without the "Quillmere Pro" level
  // that the documents tree has.
  StorageSandbox box;
  EXPECT_EQ(documents_projects_root(), "");
  EXPECT_EQ(default_projects_root(), box.appdata().string() + "/Projects");
  EXPECT_EQ(documents_subfolder("Output"), box.appdata().string() + "/Output");
  EXPECT_EQ(user_drum_template_path(), box.appdata().string() + "/Templates/genos-drum-template.ppf");
  // The calls above work out paths and leave the disk alone; making the folders is the job of
  // ensure_documents_tree().
  EXPECT_FALSE(fs::exists(box.appdata() / "Output"));
}

TEST(StorageDocuments, UsesTheDocumentsFolderOnceItExists) {
  StorageSandbox box;
  // This one folder is the whole difference from the test before: once it exists, the same calls
  // answer with paths under it instead of the app data folder.
  fs::create_directories(box.home() / "Documents");
  const std::string root = box.home().string() + "/Documents/Quillmere Pro";
  EXPECT_EQ(documents_projects_root(), root);
  EXPECT_EQ(default_projects_root(), root + "/Projects");
  EXPECT_EQ(documents_subfolder("DrumPresets"), root + "/DrumPresets");
  // The template sits beside "Projects", not in it.
  EXPECT_EQ(user_drum_template_path(), root + "/Templates/genos-drum-template.ppf");
  // What decides is whether Documents exists, not the product folder below it, so the answers may
  // name a root that still has to be made.
  EXPECT_FALSE(fs::exists(root));
}

TEST(StorageDocuments, DevelopmentOverride) {
  StorageSandbox box;
  fs::create_directories(box.home() / "Documents");
  // Both the ordinary Documents folder and the override's target exist, so the paths below show
  // which of the two won.
  fs::create_directories(box.home() / "Dev" / "Docs");
  {
    // Blanks around the value are trimmed and "~" stands for home: "  ~/Dev/Docs " is read as home
    // + "/Dev/Docs". The product folder is then added below it as it is below Documents.
    StorageEnv env("QM_DOCUMENTS_ROOT", "  ~/Dev/Docs ");
    EXPECT_EQ(documents_override(false), box.home().string() + "/Dev/Docs");
    EXPECT_EQ(documents_override(true), "");  // a packaged backend ignores it
    EXPECT_EQ(default_projects_root(), box.home().string() + "/Dev/Docs/Quillmere Pro/Projects");
  }
  {
    // An absolute override that names no folder still counts as set: home's Documents exists here,
    // yet the answer goes to the app data folder and not back to Documents.
    StorageEnv env("QM_DOCUMENTS_ROOT", "~/Dev/Missing");
    EXPECT_EQ(documents_projects_root(), "");
    EXPECT_EQ(default_projects_root(), box.appdata().string() + "/Projects");
  }
  // A relative or blank value counts as no override, unlike the missing folder above, so home's
  // Documents is used again.
  for (const char* ignored : {"relative/docs", "   "}) {
    StorageEnv env("QM_DOCUMENTS_ROOT", ignored);
    EXPECT_EQ(documents_override(false), "") << ignored;
    EXPECT_EQ(default_projects_root(), box.home().string() + "/Documents/Quillmere Pro/Projects") << ignored;
  }
}

TEST(StorageDocuments, LegacyRoot) {
  StorageSandbox box;
  EXPECT_EQ(legacy_documents_root(), "");
  // A name that exists is not enough; the legacy root has to be a folder, so a regular file in its
  // place gives an empty answer.
  write_bytes(box.home() / "Documents" / "Quillmere", "a file, not a folder");
  EXPECT_EQ(legacy_documents_root(), "");
  // The file has to go first, because create_directories() cannot turn an existing file into a
  // folder.
  fs::remove(box.home() / "Documents" / "Quillmere");
  fs::create_directories(box.home() / "Documents" / "Quillmere");
  EXPECT_EQ(legacy_documents_root(), box.home().string() + "/Documents/Quillmere");
  // With the override only the override folder is looked at.
  fs::create_directories(box.work() / "docs");
  // Home's legacy folder from above still exists, so the empty answer that follows shows it is
  // passed over while the override is set.
  StorageEnv env("QM_DOCUMENTS_ROOT", box.work().string() + "/docs");
  EXPECT_EQ(legacy_documents_root(), "");
  fs::create_directories(box.work() / "docs" / "Quillmere");
  EXPECT_EQ(legacy_documents_root(), box.work().string() + "/docs/Quillmere");
}

TEST(StorageDocuments, UnknownSubfolderIsRefused) {
  StorageSandbox box;
  // Caught by hand because the message is checked too. Lower-case "projects" is no known name,
  // although the tree has a folder called "Projects".
  try {
    documents_subfolder("projects");
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown documents subfolder: 'projects'");
  }
  // The argument is looked up as a name and not joined as a path, so text that climbs out of the
  // root is refused like any other unknown name.
  EXPECT_THROW(documents_subfolder("../Projects"), qm::ValueError);
}

TEST(StorageDocuments, EnsureTreeCreatesAndReports) {
  StorageSandbox box;
  fs::create_directories(box.home() / "Documents");
  Json tree = ensure_documents_tree();
  const std::string root = box.home().string() + "/Documents/Quillmere Pro";
  // Both sides are compared as text, so a key too many fails the test just as a wrong path does.
  EXPECT_EQ(
      tree.dump(),
      Json({{"Projects", root + "/Projects"}, {"Output", root + "/Output"}, {"DrumPresets", root + "/DrumPresets"}})
          .dump());
  for (const char* name : {"Projects", "Output", "DrumPresets"}) EXPECT_TRUE(fs::is_directory(root + "/" + name));
  EXPECT_NO_THROW(ensure_documents_tree());  // existing folders are fine
}

TEST(StorageDocuments, EnsureTreeLogsFoldersItCannotMake) {
  if (::geteuid() == 0) {
    // Root ignores permission bits; a file in the way blocks creation instead.
  }
  StorageSandbox box;
  fs::create_directories(box.home() / "Documents");
  // With a regular file where the root belongs, none of the three folders can be made below it.
  write_bytes(box.home() / "Documents" / "Quillmere Pro", "a file in the way");
  testing::internal::CaptureStdout();
  Json tree = ensure_documents_tree();
  std::string out = testing::internal::GetCapturedStdout();
  // A failure is logged and not thrown, and the result still lists all three folders. A caller
  // cannot take an entry in it as proof that the folder exists.
  EXPECT_EQ(tree.size(), 3u);
  const std::string root = box.home().string() + "/Documents/Quillmere Pro";
  for (const char* name : {"Projects", "Output", "DrumPresets"}) {
    // Each folder gets its own log line. The match ends at the colon, leaving the reason that
    // follows unchecked.
    EXPECT_NE(out.find(std::string("[PROJECT FILES] could not create ") + name + " folder " + root + "/" + name + ": "),
              std::string::npos)
        << out;
  }
}

// ---------------------------------------------------------------------------
// Workspaces

TEST(StorageWorkspace, ProjectFolderNames) {
  // Characters unfit for a folder name become "_", a run of them just one, and blanks, dots and
  // underscores are then trimmed from both ends. "../x" turns into ".._x" and ends as "x"; " ._. "
  // is trimmed to nothing and takes the default name, as a null does. Text outside ASCII is kept.
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {"  My:Song?. ", "My_Song"},
      {"a//b", "a_b"},
      {"../x", "x"},
      {" ._. ", "Quillmere_Project"},
      {std::nullopt, "Quillmere_Project"},
      {"A<>|B", "A_B"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_folder_name(c.in), c.out) << c.in.value_or("<null>");
}

TEST(StorageWorkspace, OrdinaryFolderIsTheWorkspace) {
  StorageSandbox box;
  testing::internal::CaptureStdout();
  // The project name counts only when the folder has to be replaced. An ordinary folder is taken
  // as given, with "~" expanded.
  std::string ws = get_project_workspace_path("~/Music/Song", "Ignored Name");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ws, box.home().string() + "/Music/Song");
  // Compared whole, so a remapping line would fail the test.
  EXPECT_EQ(out, "[PROJECT FILES] projectWorkspace=" + ws + "\n[ALLOWED ROOTS] added " + ws + "\n");
  // The workspace is entered among the allowed roots, and persisted there, before it exists on
  // disk. Creating it is left to others.
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_EQ(box.roots().persisted(), std::vector<std::string>{ws});
}

TEST(StorageWorkspace, EmptyAndLegacyFoldersAreRemapped) {
  StorageSandbox box;
  const std::string base = box.base().string();
  // Under the documents root, never beside the program.
  const std::string projects = default_projects_root();
  // base + "/Projects" is itself one of the folders remapped below. If the default root were the
  // same folder, those checks could not tell a remapped path from an untouched one.
  EXPECT_NE(projects, base + "/Projects");
  testing::internal::CaptureStdout();
  // A blank folder is treated as none given: the workspace is named after the project, and the
  // exact log below has no remapping line because there was no folder to move away from.
  EXPECT_EQ(get_project_workspace_path("   ", "Song"), projects + "/Song");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[PROJECT FILES] projectWorkspace=" + projects + "/Song\n[ALLOWED ROOTS] added " + projects + "/Song\n");

  fs::create_directories(box.base() / "output");
  // The link lies outside the base folder, so it is recognised as a legacy folder by where it
  // leads and not by its text.
  fs::create_symlink(box.base() / "output", box.work() / "out-link");
  // Each of these is shared by all projects, so it is swapped for a folder of the project's own.
  // The log quotes the folder as it was given, less the blanks around it: the trailing slash and
  // the link's own path stay.
  for (std::string raw : {base, base + "/output", base + "/exports", base + "/Samples", base + "/Projects/",
                          (box.work() / "out-link").string()}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_project_workspace_path(" " + raw + " ", "My:Song"), projects + "/My_Song") << raw;
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[PROJECT FILES] legacy shared folder remapped: " + raw + " -> " + projects + "/My_Song\n"),
              std::string::npos)
        << out;
  }
}

TEST(StorageWorkspace, PrivateStoreIsRemappedIntoProjects) {
  StorageSandbox box;
  const std::string store = box.appdata().string() + "/materialized-audio/SF2/abc-m1";
  fs::create_directories(store);
  EXPECT_TRUE(in_private_audio_store(store));
  EXPECT_TRUE(in_private_audio_store(box.appdata().string() + "/materialized-audio"));
  // The store is matched by whole path components. A plain comparison of leading characters would
  // wrongly take in this sibling, whose name begins with the store's.
  EXPECT_FALSE(in_private_audio_store(box.appdata().string() + "/materialized-audio-2"));
  testing::internal::CaptureStdout();
  std::string ws = get_project_workspace_path(store, "Kit");
  std::string out = testing::internal::GetCapturedStdout();
  // Home has no Documents folder in this test, so the default projects root is the one in the app
  // data folder.
  EXPECT_EQ(ws, box.appdata().string() + "/Projects/Kit");
  EXPECT_NE(out.find("[PROJECT FILES] private app storage remapped: " + store + " -> " + ws), std::string::npos);

  // user_output_dir() moves a path out of the private store just as the workspace call does, but
  // leaves the shared output folder as it is, where get_project_workspace_path() would remap it.
  // No path gives an empty string.
  EXPECT_EQ(user_output_dir(store, "Kit"), ws);
  EXPECT_EQ(user_output_dir(box.base().string() + "/output", "Kit"), box.base().string() + "/output");
  EXPECT_EQ(user_output_dir(std::nullopt, "Kit"), "");
}

TEST(StorageFolders, WorkspaceInASystemOrKeyFolderIsForbidden) {
  StorageSandbox box;
  // "~/.ssh" is refused only if "~" is expanded before the folder is judged.
  for (const std::string& out : {std::string("/etc/ssl"), std::string("~/.ssh"), std::string("/proc/sys")}) {
    SCOPED_TRACE(out);
    try {
      get_project_workspace_path(out, "Song");
      // ADD_FAILURE() lets the loop go on to the remaining folders, where FAIL() would leave the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 403);
    }
    // The refusal has to come before the folder is entered among the allowed roots; otherwise a
    // request answered with 403 would still have opened the folder to later ones.
    EXPECT_TRUE(box.roots().snapshot().empty());
  }
}

TEST(StorageWorkspace, Subfolders) {
  StorageSandbox box;
  // One capture spans all four calls, so the comparison at the end fixes both the order of the log
  // lines and their number, one per call. The optional second argument adds a level below
  // "exports".
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_project_samples_dir("/w"), "/w/Samples");
  EXPECT_EQ(get_project_processed_dir("/w"), "/w/processed");
  EXPECT_EQ(get_project_exports_dir("/w"), "/w/exports");
  EXPECT_EQ(get_project_exports_dir("/w", "sf2"), "/w/exports/sf2");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[PROJECT FILES] samplesDir=/w/Samples\n[PROJECT FILES] processedDir=/w/processed\n"
                 "[PROJECT FILES] exportsDir=/w/exports\n[PROJECT FILES] exportsDir=/w/exports/sf2\n");
}

// ---------------------------------------------------------------------------
// Temporary export folders

bool name_starts(const std::string& path, const std::string& prefix) {
  // rfind() with position 0 can match at the very start only, which makes it a starts-with test.
  // The parent folders are dropped first, so they cannot match by chance.
  return fs::path(path).filename().string().rfind(prefix, 0) == 0;
}

TEST(StorageTempDirs, BuildFoldersAreOwnerOnlyAndNamedForTheirOwner) {
  StorageSandbox box;
  const ExportBuildFolder first;
  // The named workspace does not exist. The build folder then goes into the temporary folder, and
  // the workspace is not created for its sake.
  const ExportBuildFolder second(box.work().string() + "/missing-workspace");
  const std::string a = first.path(), b = second.path();
  EXPECT_NE(a, b);
  for (const auto& dir : {a, b}) {
    EXPECT_EQ(fs::path(dir).parent_path(), box.tmp());
    EXPECT_TRUE(name_starts(dir, "quillmere_sf2_export_")) << dir;
    EXPECT_TRUE(fs::is_directory(dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What is left must give the
    // owner full access and nobody else any.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(box.work() / "missing-workspace"));
  // The stamp: yyyymmdd_hhmmss then "_" and the unique part.
  std::string name = fs::path(a).filename().string().substr(std::string("quillmere_sf2_export_").size());
  // An assertion that ends the test, because the checks below read up to name[15]. A stamp such as
  // "20240101_000000_" takes exactly 16 characters: eight digits, "_", six digits, "_".
  ASSERT_GE(name.size(), 16u);
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) EXPECT_TRUE(std::isdigit(name[i])) << name;
  EXPECT_EQ(name[8], '_');
  EXPECT_EQ(name[15], '_');
}

TEST(StorageTempDirs, WorkspaceCacheFolders) {
  StorageSandbox box;
  fs::create_directories(box.work() / "ws");
  const ExportBuildFolder folder((box.work() / "ws").string());
  // When the workspace exists, the folder is made in its "cache" subfolder, which is created on
  // the way, and has a shorter prefix than one in the temporary folder.
  EXPECT_EQ(fs::path(folder.path()).parent_path(), box.work() / "ws" / "cache");
  EXPECT_TRUE(name_starts(folder.path(), "sf2_export_"));
}

// Build folders of killed exports are swept by the next export into the
// same place and by the start-up sweep; a live owner's folder, a name that
// names no owner and anything that is no folder stay.
TEST(StorageTempDirs, BuildFoldersOfGoneOwnersAreSwept) {
  StorageSandbox box;
  const ProcessStamp me = current_process_stamp();
  // This process's id with another start: an earlier process, now gone.
  const std::string gone = process_stamp_tag(ProcessStamp{me.pid, me.start_ticks + 1});
  const std::string live = process_stamp_tag(me);
  const fs::path ws = box.work() / "ws";
  // A folder that is swept, with the prefix build folders have there. Both places get the same
  // entries and the same checks.
  struct Place {
    fs::path folder;
    std::string prefix;
  } places[] = {{ws / "cache", "sf2_export_"}, {box.tmp(), "quillmere_sf2_export_"}};
  // Lays out four entries: a gone owner's folder with content, a live owner's, one whose name
  // holds no owner tag, and a plain file tagged for the gone owner. A sweep may take the first one
  // alone.
  const auto lay_out = [&](const Place& p) {
    fs::create_directories(p.folder / (p.prefix + "20240101_000000_" + gone + "_aaaaaa") / "Samples");
    write_bytes(p.folder / (p.prefix + "20240101_000000_" + gone + "_aaaaaa") / "Samples" / "x.wav", "x");
    fs::create_directories(p.folder / (p.prefix + "20240101_000001_" + live + "_bbbbbb"));
    fs::create_directories(p.folder / (p.prefix + "20240101_000002_cccccc"));
    write_bytes(p.folder / (p.prefix + "20240101_000003_" + gone + "_file"), "not a folder");
  };
  const auto check = [&](const Place& p) {
    EXPECT_FALSE(fs::exists(p.folder / (p.prefix + "20240101_000000_" + gone + "_aaaaaa")));
    EXPECT_TRUE(fs::is_directory(p.folder / (p.prefix + "20240101_000001_" + live + "_bbbbbb")));
    EXPECT_TRUE(fs::is_directory(p.folder / (p.prefix + "20240101_000002_cccccc")));
    EXPECT_TRUE(fs::is_regular_file(p.folder / (p.prefix + "20240101_000003_" + gone + "_file")));
  };
  // This also brings the workspace itself into being, by way of its cache folder. Without it the
  // export below would build in the temporary folder and the cache would not be swept.
  for (const Place& p : places) lay_out(p);
  // The next export into each place sweeps it first.
  const ExportBuildFolder cache_folder(ws.string());
  const ExportBuildFolder temp_folder;
  const std::string in_cache = cache_folder.path(), in_temp = temp_folder.path();
  for (const Place& p : places) check(p);
  // The new folder has this process's tag between underscores, the same form as the live entry
  // above, which is how a sweep can tell that its owner still runs.
  EXPECT_NE(fs::path(in_cache).filename().string().find("_" + live + "_"), std::string::npos) << in_cache;
  EXPECT_NE(fs::path(in_temp).filename().string().find("_" + live + "_"), std::string::npos) << in_temp;
  // The start-up sweep: the temporary folder, the roots' cache folders and
  // the sets killed exports staged in the roots.
  for (const Place& p : places) lay_out(p);
  // A staged set lies directly in the root, not in its cache folder, and has its owner's tag right
  // after the prefix.
  const fs::path staged = ws / (std::string(STAGED_SET_PREFIX) + gone + "-dddddd");
  fs::create_directories(staged);
  write_bytes(staged / "x.wav", "x");
  // A file a killed export was writing beside its output (its lock went with
  // it), and one whose writer still holds the lock.
  const fs::path killed = ws / ".Set.x7l.tmp-0123456789ab";
  const fs::path writing = ws / ".Other.x7l.tmp-0123456789ac";
  write_bytes(killed, "half a library");
  write_bytes(writing, "being written");
  // A flock() lock belongs to the open file description, so the sweep finds the file locked even
  // though it runs in the same process. The descriptor stays open until the checks are done, since
  // closing it would release the lock.
  const int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The second root does not exist; the sweep has to pass over it without throwing.
  sweep_export_build_debris({ws.string(), (box.work() / "no-such-root").string()});
  for (const Place& p : places) check(p);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(writing));
  ::close(held);
}

// Each export owns its build folders: they go with the object that made
// them however the export ends, a nested export's with it alone, and the
// thread that ends the owner is of no account (exports overlap, and an
// export's helpers make folders for it).
TEST(StorageTempDirs, AnExportsFoldersGoWithItsOwnObjectOnEveryWayOut) {
  StorageSandbox box;
  fs::create_directories(box.work() / "ws");
  // Declared outside the try block, so the paths outlive the objects that own the folders.
  std::vector<std::string> made;
  try {
    const ExportBuildFolder in_temp;
    const ExportBuildFolder in_cache((box.work() / "ws").string());
    made = {in_temp.path(), in_cache.path()};
    write_bytes(fs::path(made[0]) / "deep" / "file.wav", "x");
    // Unwinding destroys both objects before the handler runs, so the folders must be gone without
    // any cleanup in the handler.
    throw std::runtime_error("export failed");
  } catch (const std::runtime_error&) {
  }
  for (const auto& dir : made) EXPECT_FALSE(fs::exists(dir)) << dir;
  // The cache folder the export made went with its last build folder.
  EXPECT_FALSE(fs::exists(box.work() / "ws" / "cache"));
  {
    const ExportBuildFolder outer;
    std::string inner_path;
    {
      const ExportBuildFolder inner;
      inner_path = inner.path();
    }
    EXPECT_FALSE(fs::exists(inner_path));
    EXPECT_TRUE(fs::exists(outer.path()));
    made = {outer.path()};
  }
  EXPECT_FALSE(fs::exists(made[0]));
  // Made on a helper thread, ended on another: gone all the same; and an
  // early removal is the only one.
  std::optional<ExportBuildFolder> helpers;
  // The optional lets one thread build the object and another destroy it. Each join() comes before
  // the next use, so the object is never touched by two threads at once.
  std::thread([&] { helpers.emplace((box.work() / "ws").string()); }).join();
  const std::string theirs = helpers->path();
  std::thread([&] { helpers.reset(); }).join();
  EXPECT_FALSE(fs::exists(theirs));
  ExportBuildFolder early;
  // True means that this call removed the folder; a repeat answers false. path() keeps its value
  // after the removal, which the check between the two relies on.
  EXPECT_TRUE(early.remove());
  EXPECT_FALSE(fs::exists(early.path()));
  EXPECT_FALSE(early.remove());
}

TEST(StorageTempDirs, SafeCleanupRefusals) {
  StorageSandbox box;
  fs::create_directories(box.home() / "Music" / "Album");
  fs::create_directories(box.work() / "ws" / "cache" / "stray");
  fs::create_directories(box.work() / "ws" / "cache" / "sf2_export_20270101_000000_1-1_AbCdEf");
  fs::create_directories(box.root() / "tmp2" / "x");
  write_bytes(box.tmp() / "file.txt", "x");
  // Each path is refused. An empty log marks the quiet refusals: no path, an empty one, a regular
  // file, a path that does not exist. The others are logged with one of three reasons: a protected
  // folder, a place outside the temporary and cache folders, or a folder no export of this run
  // made.
  struct Case {
    std::optional<std::string> path;
    std::string log;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {(box.tmp() / "file.txt").string(), ""},
      {(box.tmp() / "missing").string(), ""},
      {box.home().string(), "[PROJECT FILES] cleanup REFUSED (protected dir): " + box.home().string() + "\n"},
      {box.base().string(), "[PROJECT FILES] cleanup REFUSED (protected dir): " + box.base().string() + "\n"},
      {"/", "[PROJECT FILES] cleanup REFUSED (protected dir): /\n"},
      {(box.home() / "Music" / "Album").string(),
       "[PROJECT FILES] cleanup REFUSED (not a temp/cache dir): " + (box.home() / "Music" / "Album").string() + "\n"},
      // The temporary folder itself and a sibling sharing its name's prefix.
      {box.tmp().string(), "[PROJECT FILES] cleanup REFUSED (not a temp/cache dir): " + box.tmp().string() + "\n"},
      {(box.root() / "tmp2" / "x").string(),
       "[PROJECT FILES] cleanup REFUSED (not a temp/cache dir): " + (box.root() / "tmp2" / "x").string() + "\n"},
      // In a cache folder, but made by no export of this run: a stray
      // folder, and a build folder named for another process.
      {(box.work() / "ws" / "cache" / "stray").string(),
       "[PROJECT FILES] cleanup REFUSED (not made by an export of this run): " +
           (box.work() / "ws" / "cache" / "stray").string() + "\n"},
      {(box.work() / "ws" / "cache" / "sf2_export_20270101_000000_1-1_AbCdEf").string(),
       "[PROJECT FILES] cleanup REFUSED (not made by an export of this run): " +
           (box.work() / "ws" / "cache" / "sf2_export_20270101_000000_1-1_AbCdEf").string() + "\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(safe_cleanup_temp_dir(c.path)) << c.path.value_or("<null>");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.path.value_or("<null>");
  }
  // The answer false alone would not show that the content was spared, so the folders are looked
  // up afterwards.
  EXPECT_TRUE(fs::exists(box.home() / "Music" / "Album"));
  EXPECT_TRUE(fs::exists(box.work() / "ws" / "cache" / "stray"));
  EXPECT_TRUE(fs::exists(box.root() / "tmp2" / "x"));
}

TEST(StorageTempDirs, SafeCleanupRemovesABuildFolderWithoutFollowingLinks) {
  StorageSandbox box;
  fs::create_directories(box.work() / "ws");
  write_bytes(box.home() / "precious" / "keep.wav", "x");
  ExportBuildFolder folder((box.work() / "ws").string());
  const std::string dir = folder.path();
  // The link must be deleted as an entry of the build folder. Following it would empty a folder of
  // the user's that lies outside.
  fs::create_directory_symlink(box.home() / "precious", fs::path(dir) / "link");
  write_bytes(fs::path(dir) / "x.wav", "x");
  EXPECT_TRUE(safe_cleanup_temp_dir(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(box.home() / "precious" / "keep.wav"));
  EXPECT_FALSE(folder.remove());  // gone already: nothing else is touched
  // A link to a build folder is resolved to it.
  ExportBuildFolder other;
  fs::create_directory_symlink(other.path(), box.work() / "other-link");
  // The link itself lies outside the temporary and cache folders, so the call can succeed only by
  // judging the folder it leads to.
  EXPECT_TRUE(safe_cleanup_temp_dir((box.work() / "other-link").string()));
  EXPECT_FALSE(fs::exists(other.path()));
  // The owner's own removal does not follow links either.
  ExportBuildFolder owned;
  fs::create_directory_symlink(box.home() / "precious", fs::path(owned.path()) / "link");
  EXPECT_TRUE(owned.remove());
  EXPECT_FALSE(fs::exists(owned.path()));
  EXPECT_TRUE(fs::exists(box.home() / "precious" / "keep.wav"));
}

}  // namespace
}  // namespace qm::app
