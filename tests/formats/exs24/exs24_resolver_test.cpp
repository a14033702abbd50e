/*
 * Checks the exs24 sample look-up from plain strings up to the disk: joining and classifying
 * stored paths, turning them into absolute candidates, gathering search roots, indexing a root and
 * matching path tails against that index. The text tests create no files, while the others build a
 * real tree through TempTree and compare whole path strings. The two memo classes are compared
 * with the plain functions real_path and existing, so those expected answers are computed at run
 * time. Expected lists are ordered vectors, so a change of order fails as surely as a change of
 * content. Several tests alter the tree between calls, which makes the order of their statements
 * part of the test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/errors.hpp"
#include "common/real_path.hpp"
#include "formats/exs24/exs24_resolver.hpp"

#include "tests/common/temp_dir.hpp"

namespace exs = qm::formats::exs24;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

struct TempTree {
  qm::test::TempDir scratch{"exs24_resolver"};
  // Must stay declared after scratch: members are initialised in declaration order, and this one
  // reads scratch.path().
  fs::path root = scratch.path();
  // Makes missing parent folders first, since a stream opened for writing does not. The stream is
  // a temporary, closed at the end of its statement, so the bytes are on file before the path is
  // returned.
  std::string file(const std::string& rel, const std::string& bytes = "x") const {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // An existing folder is accepted, so a test may name a folder that an earlier call already made
  // as a parent.
  std::string dir(const std::string& rel) const {
    fs::create_directories(root / rel);
    return (root / rel).string();
  }
  // Joins text only and creates nothing, so it also serves for names that are meant to be missing
  // and for link targets.
  std::string path(const std::string& rel) const { return (root / rel).string(); }
  // Two links naming each other: every look-up through them fails.
  void link_loop(const std::string& a, const std::string& b) const {
    // The first link is made before its target exists; that works because creating a symbolic link
    // does not look at the target.
    fs::create_symlink(path(b), path(a));
    fs::create_symlink(path(a), path(b));
  }
};

}  // namespace

TEST(Exs24ResolverText, JoiningFolderAndName) {
  struct Case {
    std::optional<std::string> folder, name;
    std::string joined;
  };
  // The separator follows the folder's style: a colon path gets a colon, a drive path a backslash
  // even when written with slashes, and "Disk:Samples/Piano", having both colon and slash, gets a
  // slash. A folder that ends in a separator gets no second one. One that already ends in the name
  // is returned as it is, but "C3.wav" and "c3.wav" count as different, so there the name is
  // appended. Surrounding blanks go from both parts, including the no-break and ideographic
  // spaces.
  const std::vector<Case> cases = {
      {"Macintosh HD:Samples:Piano", "C3.aif", "Macintosh HD:Samples:Piano:C3.aif"},
      {"Macintosh HD:Samples:Piano:", "C3.aif", "Macintosh HD:Samples:Piano:C3.aif"},
      {"C:\\Samples\\Piano", "C3.wav", "C:\\Samples\\Piano\\C3.wav"},
      {"C:/Samples/Piano", "C3.wav", "C:/Samples/Piano\\C3.wav"},
      {"Samples\\Piano", "C3.wav", "Samples\\Piano\\C3.wav"},
      {"/Users/u/Samples/", "C3.wav", "/Users/u/Samples/C3.wav"},
      {"/Users/u/Samples", "C3.wav", "/Users/u/Samples/C3.wav"},
      {"Samples", "C3.wav", "Samples/C3.wav"},
      {"Disk:Samples/Piano", "C3.aif", "Disk:Samples/Piano/C3.aif"},
      {"C:\\Samples\\C3.wav", "C3.wav", "C:\\Samples\\C3.wav"},
      {"Macintosh HD:Samples:C3.aif", "C3.aif", "Macintosh HD:Samples:C3.aif"},
      {"/Users/u/Samples/C3.wav", "c3.wav", "/Users/u/Samples/C3.wav/c3.wav"},
      {" \t/Users/u/Samples\u00a0", "\u3000C3.wav\n", "/Users/u/Samples/C3.wav"},
      {std::nullopt, "C3.wav", "C3.wav"},
      {"", "C3.wav", "C3.wav"},
      {"/Users/u/Samples", std::nullopt, "/Users/u/Samples"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Absent and empty stay distinct inputs here. The views point into the strings of c, which
    // outlive the call.
    const auto folder = c.folder ? std::optional<std::string_view>(*c.folder) : std::nullopt;
    const auto name = c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
    EXPECT_EQ(exs::join_original_path(folder, name), c.joined) << c.folder.value_or("<absent>");
  }
}

TEST(Exs24ResolverText, KindsAndComponents) {
  // A drive letter needs a separator after its colon to be "windows"; bare "C:" and "C:Samples"
  // read as "hfs" volumes. A leading slash outranks a later colon, so
  // "/Volumes/Disk/Old:Set/C3.aif" is "posix". Blank text falls back to "relative".
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"", "relative"},
      {"  \t", "relative"},
      {"C:\\Samples\\C3.wav", "windows"},
      {"c:/Samples/C3.wav", "windows"},
      {"\\\\server\\share\\C3.wav", "windows"},
      {"Samples\\C3.wav", "windows"},
      {"/Users/u/C3.wav", "posix"},
      {"/Volumes/Disk/Old:Set/C3.aif", "posix"},
      {"Macintosh HD:Samples:C3.aif", "hfs"},
      {"C:", "hfs"},
      {"C:Samples", "hfs"},
      {"//server/share/C3.wav", "posix"},
      {"Samples/Piano/C3.aif", "relative"},
      {"C3.aif", "relative"},
  };
  for (const auto& [raw, kind] : kinds) EXPECT_EQ(exs::classify_original_path(raw), kind) << raw;
  EXPECT_EQ(exs::classify_original_path(std::nullopt), "relative");

  struct Case {
    std::string raw, kind;
    Strings components;
  };
  // The kind is handed in and not worked out again, so "C:Samples\\C3.wav" is split as "windows"
  // here although it would not need to classify that way. Drive letters and the server and share
  // pair are dropped, while an "hfs" volume stays as the first component. Empty parts and "."
  // vanish, but ".." is kept for the caller to deal with. A slash inside an "hfs" part is not a
  // separator: "Disk:AC/DC:C3.aif" has three components.
  const std::vector<Case> cases = {
      {"C:\\Samples\\Piano\\C3.wav", "windows", {"Samples", "Piano", "C3.wav"}},
      {"C:/Samples//Piano/./C3.wav", "windows", {"Samples", "Piano", "C3.wav"}},
      {"C:Samples\\C3.wav", "windows", {"Samples", "C3.wav"}},
      {"\\\\server\\share\\Samples\\C3.wav", "windows", {"Samples", "C3.wav"}},
      {"\\Samples\\C3.wav", "windows", {"Samples", "C3.wav"}},
      {"..\\Samples\\C3.wav", "windows", {"..", "Samples", "C3.wav"}},
      {"C:\\", "windows", {}},
      {"Macintosh HD:Samples::Piano:C3.aif", "hfs", {"Macintosh HD", "Samples", "Piano", "C3.aif"}},
      {":Samples:C3.aif", "hfs", {"Samples", "C3.aif"}},
      {"Disk:AC/DC:C3.aif", "hfs", {"Disk", "AC/DC", "C3.aif"}},
      {"/Users/u/./Samples//C3.wav", "posix", {"Users", "u", "Samples", "C3.wav"}},
      {"Samples/../C3.wav", "relative", {"Samples", "..", "C3.wav"}},
      {"", "posix", {}},
      {"", "windows", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(exs::path_components(c.raw, c.kind), c.components) << c.raw;
}

TEST(Exs24ResolverText, AbsoluteCandidates) {
  // The first part is taken as the volume name, giving two guesses in this order: the path without
  // the volume, for the start-up disk, then the path below /Volumes with it. Without anything
  // after the volume there is no candidate. "/Disk:C3.aif" keeps its slash, hence the double slash
  // in "/Volumes//Disk".
  const std::vector<std::pair<std::string, Strings>> hfs = {
      {"Macintosh HD:Samples:Piano:C3.aif", {"/Samples/Piano/C3.aif", "/Volumes/Macintosh HD/Samples/Piano/C3.aif"}},
      {"Macintosh HD:C3.aif", {"/C3.aif", "/Volumes/Macintosh HD/C3.aif"}},
      {"Disk:AC/DC:C3.aif", {"/AC/DC/C3.aif", "/Volumes/Disk/AC/DC/C3.aif"}},
      {"/Disk:C3.aif", {"/C3.aif", "/Volumes//Disk/C3.aif"}},
      {"C3.aif", {}},
      {"Disk:", {}},
      {"Disk::", {}},
      {"", {}},
  };
  for (const auto& [raw, want] : hfs) EXPECT_EQ(exs::hfs_absolute_candidates(raw), want) << raw;
  // The folder that holds the volumes can be replaced; the guess without the volume is unaffected.
  EXPECT_EQ(exs::hfs_absolute_candidates("V:a:b.wav", {"/tmp/vols", std::nullopt}),
            (Strings{"/a/b.wav", "/tmp/vols/V/a/b.wav"}));

  // Only a drive with a separator or a double backslash start counts as absolute. Outer blanks are
  // trimmed, but slashes keep the form they came in.
  const std::vector<std::pair<std::string, std::optional<std::string>>> windows = {
      {"C:\\Samples\\Piano\\C3.wav", "C:\\Samples\\Piano\\C3.wav"},
      {"  c:/Samples/C3.wav  ", "c:/Samples/C3.wav"},
      {"\\\\server\\share\\Samples\\C3.wav", "\\\\server\\share\\Samples\\C3.wav"},
      {"Samples\\C3.wav", std::nullopt},
      {"C:", std::nullopt},
      {"C:Samples\\C3.wav", std::nullopt},
      {"//server/share/C3.wav", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [raw, want] : windows) EXPECT_EQ(exs::windows_absolute_candidate(raw), want) << raw;
}

TEST(Exs24ResolverPaths, DuplicatesAreJudgedResolved) {
  TempTree t;
  const auto a = t.dir("a/b");
  fs::create_directory_symlink(t.path("a/b"), t.path("link"));
  // Absent entries are skipped, and "a/./b" falls to the earlier "a/b". The missing "c" stays,
  // since being present is not a condition here.
  EXPECT_EQ(exs::unique_paths({t.path("a/b"), std::nullopt, t.path("a/./b"), t.path("c")}),
            (Strings{t.path("a/b"), t.path("c")}));
  // The first spelling wins, even when it is the link and the real folder comes second.
  EXPECT_EQ(exs::unique_paths({t.path("link"), t.path("a/b")}), (Strings{t.path("link")}));
  EXPECT_EQ(exs::dedupe({t.path("a/b"), t.path("link")}), (Strings{t.path("a/b")}));
  EXPECT_TRUE(exs::unique_paths({}).empty());
}

// The per-folder shortcut must give what real_path's own walk gives, for
// every kind of last component and folder, asked once and again (cached).
TEST(Exs24ResolverPaths, FolderRealPathsAgreeWithTheWalk) {
  TempTree t;
  t.file("lib/take.wav");
  t.file("outside/target.wav");
  t.dir("lib/sub");
  fs::create_directory_symlink(t.path("lib"), t.path("liblink"));
  fs::create_symlink(t.path("outside/target.wav"), t.path("lib/filelink.wav"));
  // The target is never created, so this link exists while everything behind it is missing.
  fs::create_symlink(t.path("lib/nowhere.wav"), t.path("lib/dangling.wav"));
  fs::create_symlink("../outside", t.path("lib/sub/up"));
  t.link_loop("lib/loop_a", "lib/loop_b");
  const Strings paths = {
      t.path("lib/take.wav"),
      t.path("liblink/take.wav"),
      t.path("lib/filelink.wav"),
      t.path("liblink/filelink.wav"),
      t.path("lib/dangling.wav"),
      t.path("lib/missing.wav"),
      t.path("nofolder/x/missing.wav"),
      t.path("lib/sub/up/target.wav"),
      t.path("lib/sub/../take.wav"),
      t.path("lib//take.wav"),
      t.path("lib/./take.wav"),
      t.path("lib/sub/.."),
      t.path("lib/sub/."),
      t.path("lib/"),
      t.path("lib/loop_a"),
      t.path("lib/loop_a/take.wav"),
      "/",
      "/tmp",
      "relative/take.wav",
      "",
  };
  exs::FolderRealPaths folders;
  for (int round = 0; round < 2; ++round) {
    for (const auto& path : paths) EXPECT_EQ(folders(path), qm::real_path(path)) << path << " round " << round;
  }
  // Three inputs leave two: the first two resolve to the same lib/take.wav and the earlier
  // spelling is kept, while the third leads to another file.
  const auto kept =
      exs::dedupe_resolved({t.path("lib/take.wav"), t.path("liblink/take.wav"), t.path("lib/filelink.wav")}, &folders);
  // Stops the test on a wrong size, so that kept[1] is never read past the end.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, t.path("lib/take.wav"));
  // Comparing a resolved path with a joined one holds only while the scratch folder's own path
  // contains no links.
  EXPECT_EQ(kept[1].resolved, t.path("outside/target.wav"));
}

TEST(Exs24ResolverPaths, SearchRoots) {
  TempTree t;
  const auto kit = t.dir("Lib/Kit");
  for (const char* sub : {"Samples", "Audio Files", "Sampler Instruments"}) {
    t.dir(std::string("Lib/Kit/") + sub);
    t.dir(std::string("Extra/") + sub);
  }
  const auto extra = t.path("Extra");
  const auto exs_path = t.file("Lib/Kit/Kit.exs");
  // Given roots come first, then the instrument's folder, then the subfolders of the instrument's
  // folder, and last those of the given root.
  EXPECT_EQ(exs::build_search_roots(exs_path, {extra}),
            (Strings{extra, kit, kit + "/Samples", kit + "/Audio Files", kit + "/Sampler Instruments",
                     extra + "/Samples", extra + "/Audio Files", extra + "/Sampler Instruments"}));
  // The last argument switches the subfolders off and leaves the order of the rest alone.
  EXPECT_EQ(exs::build_search_roots(exs_path, {extra}, false), (Strings{extra, kit}));
  EXPECT_TRUE(exs::build_search_roots(std::nullopt, {}).empty());

  // Given twice, through a link, naming the instrument's folder, missing, or a file.
  fs::create_directory_symlink(extra, t.path("extra-link"));
  t.file("plain.txt");
  EXPECT_EQ(exs::build_search_roots(
                exs_path, {extra, t.path("extra-link"), extra, kit, t.path("missing"), t.path("plain.txt")}, false),
            (Strings{extra, kit}));
  // A relative root hangs off the instrument's folder; an empty one is that folder.
  EXPECT_EQ(exs::build_search_roots(exs_path, {"Samples", ""}, false), (Strings{kit + "/Samples", kit}));
  // An instrument reached through a link anchors at its target's folder.
  fs::create_symlink(exs_path, t.path("Kit-link.exs"));
  EXPECT_EQ(exs::build_search_roots(t.path("Kit-link.exs"), {}, false), (Strings{kit}));
  // With no instrument path there is nothing to hang a relative root on, and the empty root counts
  // as relative too.
  for (const std::string relative : {"Samples", ""}) {
    try {
      exs::build_search_roots(std::nullopt, {relative});
      // Reached only if the call above returned without throwing.
      ADD_FAILURE();
    } catch (const qm::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Relative search_root requires exs_path");
    }
  }
  // A tilde root lies in the home folder.
  const char* old_home = std::getenv("HOME");
  // Copied before setenv runs, because changing the environment may invalidate the pointer from
  // getenv.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", t.path("Lib").c_str(), 1);
  const auto with_home = exs::build_search_roots(std::nullopt, {"~/Kit"}, false);
  // HOME goes back before the result is checked. A variable that was not set is removed again,
  // since setting it to empty would be a different state.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(with_home, (Strings{kit}));
}

TEST(Exs24ResolverIndex, WalkOrderLinksAndDepth) {
  TempTree t;
  const auto b = t.file("B.wav");
  const auto a = t.file("a.wav");
  const auto kick_deep = t.file("x/y/KICK.WAV");
  const auto kick = t.file("z/kick.wav");
  t.file("outside/hidden.wav");
  fs::create_directory_symlink(t.path("outside"), t.path("dirlink"));
  // Leads back to the root, so a walk that followed folder links would go round in circles.
  fs::create_directory_symlink(t.root, t.path("x/loop"));
  fs::create_symlink(t.path("a.wav"), t.path("filelink.wav"));
  fs::create_symlink(t.path("nowhere.wav"), t.path("dangling.wav"));
  // The loop adds levels 2 to 9, so deep ends as a chain of nine folders, d1 to d9.
  std::string deep = "d1";
  for (int level = 2; level <= 9; ++level) deep += "/d" + std::to_string(level);
  t.file("d1/d2/d3/d4/d5/d6/d7/d8/at8.wav");
  t.file(deep + "/at9.wav");

  const auto index = exs::index_root(t.root.string());
  EXPECT_FALSE(index.truncated);
  // Keys are folded, but the order comes from the names on disk: capital B sorts before small a by
  // byte value, where a caseless sort would put a.wav first.
  EXPECT_EQ(index.by_name.keys().front(), "b.wav");
  // The walk goes level by level. z/kick.wav lies one folder down and so precedes x/y/KICK.WAV,
  // two folders down, although x sorts before z.
  EXPECT_EQ(index.by_name.at("kick.wav"), (Strings{kick, kick_deep}));
  // Links to files are listed under their own name and path. The next check shows that the target
  // need not exist, so an indexed path is no proof of a readable file.
  EXPECT_EQ(index.by_name.at("filelink.wav"), (Strings{t.path("filelink.wav")}));
  EXPECT_EQ(index.by_name.at("dangling.wav"), (Strings{t.path("dangling.wav")}));
  // The depth limit lies between these two files: eight folders below the root is still indexed,
  // nine is not.
  EXPECT_TRUE(index.by_name.contains("at8.wav"));
  EXPECT_FALSE(index.by_name.contains("at9.wav"));
  // The folder behind a link is indexed only through its own path.
  EXPECT_EQ(index.by_name.at("hidden.wav"), (Strings{t.path("outside/hidden.wav")}));
  // A name with a single hit is still written as an array.
  EXPECT_EQ(index.to_json()["by_name"]["b.wav"], qm::Json::array({b}));
  EXPECT_EQ(index.to_json()["truncated"], false);

  // Full case folding: one key for both spellings.
  t.file("s/Stra\u00dfe.wav");
  // The sharp s folds to "ss", so both names become "strasse.wav"; plain lowercasing would leave
  // two keys.
  t.file("t/STRASSE.WAV");
  EXPECT_EQ(exs::index_root(t.root.string()).by_name.at("strasse.wav").size(), 2u);

  // Roots that cannot be listed give an empty index.
  EXPECT_TRUE(exs::index_root(t.path("missing")).by_name.empty());
  EXPECT_TRUE(exs::index_root(b).by_name.empty());
  // The superuser can read a folder whatever its mode, so the check would mean nothing there.
  if (::geteuid() != 0) {
    t.file("locked/inner.wav");
    t.file("open/other.wav");
    ::chmod(t.path("locked").c_str(), 0);
    // Just the index is built while the folder is closed; its mode is restored before the checks
    // so the tree can be entered and removed again. One unreadable folder must not cost the rest
    // of the index.
    const auto partial = exs::index_root(t.root.string());
    ::chmod(t.path("locked").c_str(), 0700);
    EXPECT_FALSE(partial.by_name.contains("inner.wav"));
    EXPECT_TRUE(partial.by_name.contains("other.wav"));
  }
}

TEST(Exs24ResolverIndex, FileLimitIsTestedBeforeAdding) {
  TempTree t;
  // Files spread over folders so the walk order is level by level.
  const auto make = [&](int count) {
    for (int i = 0; i < count; ++i) {
      char name[64];
      // Zero padding makes name order equal number order: 19999 becomes f019/19999.wav, the last
      // file walked. Each name is used once, so the number of keys equals the number of files.
      std::snprintf(name, sizeof name, "f%03d/%05d.wav", i / 1000, i);
      t.file(name, "");
    }
  };
  make(20000);
  auto index = exs::index_root(t.root.string());
  // Exactly 20000 files fit. The flag means that something was left out, not that the limit was
  // reached.
  EXPECT_FALSE(index.truncated);
  EXPECT_EQ(index.by_name.size(), 20000u);
  // f999 sorts after f019, so this is file 20001 and the one that must be dropped, while 19999.wav
  // stays.
  t.file("f999/zzzzz.wav", "");
  index = exs::index_root(t.root.string());
  EXPECT_TRUE(index.truncated);
  EXPECT_EQ(index.by_name.size(), 20000u);
  EXPECT_FALSE(index.by_name.contains("zzzzz.wav"));
  EXPECT_TRUE(index.by_name.contains("19999.wav"));
}

TEST(Exs24ResolverIndex, MatchingTailsUnderARoot) {
  TempTree t;
  const std::string lib = t.dir("Lib");
  const auto wanted = t.file("Lib/Drums/SAMPLES/kick.WAV");
  t.file("Lib/Drums/kick.wav");
  t.file("Lib/Samples/Extra/kick.wav");
  // Taken once and not renewed when a file is added further down; the later checks rely on it
  // being out of date.
  const auto index = exs::index_root(lib);
  // Parts are compared from the end without regard to case. Drums/SAMPLES/kick.WAV fits, while the
  // other two fail on the parent folder, Drums and Extra.
  EXPECT_EQ(exs::match_under_root(lib, {"Samples", "Kick.wav"}, index), (Strings{wanted}));
  // The whole tail has to match. Shorter ones are not tried here, even though "Samples/Kick.wav"
  // alone would hit; tails below produces them, longest first.
  EXPECT_EQ(exs::match_under_root(lib, {"Kit", "Samples", "Kick.wav"}, index), Strings{});
  EXPECT_EQ(exs::match_under_root(lib, {"snare.wav"}, index), Strings{});
  // A direct join wins over the index.
  const auto direct = t.file("Lib/Samples/Kick.wav");
  // The index does not know this file, so the answer can come only from looking on disk.
  EXPECT_EQ(exs::match_under_root(lib, {"Samples", "Kick.wav"}, index), (Strings{direct}));
  // No kick.wav lies directly in Lib, so the index answers with its three files; the one added
  // later is not among them.
  EXPECT_EQ(exs::match_under_root(lib, {"kick.wav"}, index).size(), 3u);

  EXPECT_EQ(exs::tails({"Kit", "Samples", "kick.wav"}),
            (std::vector<Strings>{{"Kit", "Samples", "kick.wav"}, {"Samples", "kick.wav"}, {"kick.wav"}}));
  EXPECT_EQ(exs::tails({"a"}), (std::vector<Strings>{{"a"}}));
  EXPECT_TRUE(exs::tails({}).empty());

  EXPECT_EQ(exs::existing(wanted), wanted);
  // A folder is present but does not count: only files are returned, and under the path as given.
  EXPECT_EQ(exs::existing(lib), std::nullopt);
  EXPECT_EQ(exs::existing(t.path("none")), std::nullopt);
}

// The run's folder memo must answer what a look-up of each path answers,
// whatever stands where a folder is expected, in any order of asking and
// again once learnt; it skips the look-up only below a folder it found
// missing.
TEST(Exs24ResolverIndex, FolderPresenceAnswersAsTheLookUp) {
  TempTree t;
  t.file("lib/Samples/take.wav");
  t.file("lib/plain.wav");
  t.dir("lib/take folder.wav");
  fs::create_directory_symlink(t.path("lib/Samples"), t.path("lib/samples-link"));
  fs::create_symlink(t.path("lib/gone"), t.path("lib/dangling"));
  t.link_loop("lib/loop_a", "lib/loop_b");
  // Lib/Samples/../plain.wav is found, but lib/nothing/../Samples/take.wav is not, because the
  // system must enter "nothing" before it can step back. Tidying ".." out of the text first would
  // give a wrong hit.
  const Strings paths = {
      t.path("lib/Volumes/Old/lib/Samples/take.wav"),  // missing folders
      t.path("lib/Volumes/Old/Samples/take.wav"),      // a missing folder's sibling
      t.path("lib/Volumes/take.wav"),
      t.path("lib/Samples/take.wav"),
      t.path("lib/SAMPLES/take.wav"),  // another case is another name here
      t.path("lib/Samples/missing.wav"),
      t.path("lib/Samples/take.wav"),    // a present folder's names still looked up
      t.path("lib/plain.wav/take.wav"),  // a file where a folder is expected
      t.path("lib/plain.wav/x/take.wav"),
      t.path("lib/take folder.wav"),  // a folder is not a file
      t.path("lib/take folder.wav/missing.wav"),
      t.path("lib/samples-link/missing.wav"),  // a link to a folder
      t.path("lib/samples-link/take.wav"),
      t.path("lib/dangling/take.wav"),
      t.path("lib/dangling"),
      t.path("lib/loop_a/take.wav"),
      t.path("lib/Samples/../plain.wav"),
      t.path("lib/Volumes/../plain.wav"),  // ".." does not climb out of a missing folder
      t.path("lib//Samples/take.wav"),
      t.path("lib/nothing/../Samples/take.wav"),
      "/",
      "",
      "relative/take.wav",
  };
  // One memo serves both rounds, the later repeat and all four threads, so it carries what it
  // learnt from one stage to the next.
  exs::FolderPresence folders;
  for (int round = 0; round < 2; ++round) {
    for (const auto& path : paths) EXPECT_EQ(folders.existing(path), exs::existing(path)) << path << " round " << round;
  }
  // Asked in the other order by a memo of its own on the same thread, then
  // by the first again, and from threads of their own side by side.
  exs::FolderPresence reversed;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) EXPECT_EQ(reversed.existing(*it), exs::existing(*it)) << *it;
  for (const auto& path : paths) EXPECT_EQ(folders.existing(path), exs::existing(path)) << path << " again";
  // Sized before any thread starts and never resized, so the references the threads hold stay
  // valid. Each thread fills its own list and needs no lock for it; the memo is the shared part.
  std::vector<std::vector<std::optional<std::string>>> answers(4);
  {
    std::vector<std::thread> threads;
    for (auto& mine : answers) {
      threads.emplace_back([&folders, &paths, &mine] {
        for (const auto& path : paths) mine.push_back(folders.existing(path));
      });
    }
    // Must come before the answers are read, and before the vector goes away, since destroying a
    // thread that was not joined ends the program.
    for (auto& thread : threads) thread.join();
  }
  for (const auto& mine : answers) {
    // A short list would make the index below run past its end, so the test stops here.
    ASSERT_EQ(mine.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(mine[i], exs::existing(paths[i])) << paths[i];
  }

  // Learnt within the run: a folder found missing stays missing for it,
  // while a folder found there is looked into anew.
  t.file("lib/Volumes/Old/Samples/take.wav");
  t.file("lib/Samples/late.wav");
  EXPECT_EQ(folders.existing(t.path("lib/Volumes/Old/Samples/take.wav")), std::nullopt);
  EXPECT_EQ(folders.existing(t.path("lib/Samples/late.wav")), t.path("lib/Samples/late.wav"));
  // A fresh memo has learnt nothing and finds the same file that the old one still reports as
  // missing.
  EXPECT_EQ(exs::FolderPresence().existing(t.path("lib/Volumes/Old/Samples/take.wav")),
            t.path("lib/Volumes/Old/Samples/take.wav"));
}

TEST(Exs24ResolverIndex, ContainmentComparesResolvedPaths) {
  TempTree t;
  const auto inside = t.file("root/a/x.wav");
  const auto outside = t.file("other/y.wav");
  fs::create_symlink(outside, t.path("root/a/escape.wav"));
  fs::create_directory_symlink(t.path("root"), t.path("root-link"));
  const Strings roots = {t.path("root")};
  EXPECT_TRUE(exs::is_within_roots(inside, roots));
  // A root counts as lying within itself.
  EXPECT_TRUE(exs::is_within_roots(t.path("root"), roots));
  // Both sides are resolved, so a link may stand in the path asked about or, as in the next check,
  // in the root.
  EXPECT_TRUE(exs::is_within_roots(t.path("root-link/a/x.wav"), roots));
  EXPECT_TRUE(exs::is_within_roots(inside, {t.path("root-link")}));
  // By its text this lies below the root, but the link leads to other/y.wav, and the target
  // decides.
  EXPECT_FALSE(exs::is_within_roots(t.path("root/a/escape.wav"), roots));
  EXPECT_FALSE(exs::is_within_roots(t.path("Root/a/x.wav"), roots));
  EXPECT_FALSE(exs::is_within_roots(t.path("root/../other/y.wav"), roots));
  // With no roots nothing is contained; an empty list does not mean "no limit".
  EXPECT_FALSE(exs::is_within_roots(inside, {}));
}
