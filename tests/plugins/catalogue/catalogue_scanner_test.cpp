// The scanner's search folders, folder walk, scan cache, driver and host
// marks, on private plug-in trees made from the real test bundles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "catalogue_support.hpp"
#include "common/json_text.hpp"
#include "plugins/catalogue/scanner/driver.hpp"
#include "plugins/catalogue/scanner/host_marks.hpp"
#include "plugins/catalogue/scanner/probes.hpp"
#include "plugins/catalogue/scanner/scan_cache.hpp"
#include "plugins/catalogue/scanner/walk.hpp"

namespace qm::plugins {
namespace {

using test::CatalogueSandbox;
using test::file_bytes;
using test::put_file;
namespace fs = std::filesystem;

// Keeps the order of the records. at() throws for a record without a path, so a malformed one
// fails the test instead of being passed over.
std::vector<std::string> paths_of(const PluginList& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at("path").get<std::string>());
  return out;
}

// Sorts its own copy. Folder iteration has no fixed order, so walks that find several plug-ins are
// compared through this on both sides.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---------------------------------------------------------------------------
// Search folders

TEST(CatalogueSearchPaths, FallsBackFromTheUserFileToTheShippedListToTheBuiltInFolders) {
  CatalogueSandbox box;
  auto& s = box.settings();
  const fs::path a = box.root() / "a", b = box.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // The VST3 folders come first, then the VST2 ones. This is the last fallback, used while neither
  // the user's file nor the shipped list exists.
  const std::vector<std::string> builtin = {s.search_dirs_vst3[0], s.search_dirs_vst3[1], s.search_dirs_vst2[0],
                                            s.search_dirs_vst2[1]};
  EXPECT_FALSE(configured_search_paths(s).has_value());
  EXPECT_EQ(get_custom_search_paths(s), builtin);

  // From here on the shipped list names only folder b, so b in an expected result means that the
  // user's file was passed over.
  put_file(s.paths_defaults_file, "[\"" + b.string() + "\"]");
  struct Case {
    const char* what;
    std::string user_file;
    std::vector<std::string> expected;
    bool logs;
  };
  // A user list counts if at least one of its folders exists; missing ones are dropped and
  // duplicates kept. JSON of the wrong shape falls back in silence, while text that does not
  // parse, or an entry that is no string, is logged. Such an entry spoils the whole list: in [3,
  // a] the existing folder a is not used.
  const std::vector<Case> cases = {
      {"empty array", "[]", {b.string()}, false},
      {"object", "{\"a\": 1}", {b.string()}, false},
      {"string", "\"" + a.string() + "\"", {b.string()}, false},
      {"null", "null", {b.string()}, false},
      {"invalid JSON", "[\"" + a.string(), {b.string()}, true},
      {"a number before an existing folder", "[3, \"" + a.string() + "\"]", {b.string()}, true},
      {"only missing folders", "[\"" + (box.root() / "gone").string() + "\"]", {b.string()}, false},
      {"an existing folder twice and a missing one",
       "[\"" + a.string() + "\", \"" + (box.root() / "gone").string() + "\", \"" + a.string() + "\"]",
       {a.string(), a.string()},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(s.paths_config_file, c.user_file);
    testing::internal::CaptureStdout();
    auto got = get_custom_search_paths(s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.expected);
    if (c.logs) {
      EXPECT_NE(out.find("Error loading custom search paths from " + s.paths_config_file.string() + ": "),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// Saving keeps the list as the user typed it, with "~", duplicates and absent folders; expansion
// and filtering happen on reading. Three entries are stored here and two come back, because
// /nowhere does not exist while the repeated ~/Plugins stays twice.
TEST(CatalogueSearchPaths, HomeFoldersAreExpandedOnReadAndStoredAsGiven) {
  CatalogueSandbox box;
  auto& s = box.settings();
  const fs::path home = box.root() / "home";
  fs::create_directories(home / "Plugins");
  // Points "~" at the sandbox, so the result does not depend on the home folder of whoever runs
  // the test.
  test::ScopedEnv env("HOME", home.string());
  save_custom_search_paths({"~/Plugins", "~/Plugins", "/nowhere/\u00dcber"}, s);
  EXPECT_EQ(file_bytes(s.paths_config_file), "[\n  \"~/Plugins\",\n  \"~/Plugins\",\n  \"/nowhere/\\u00dcber\"\n]");
  struct stat st {};
  ASSERT_EQ(::stat(s.paths_config_file.c_str(), &st), 0);
  // The list may be read and written by its owner alone. The mask 0777 leaves only the permission
  // bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string expanded = (home / "Plugins").string();
  EXPECT_EQ(get_custom_search_paths(s), (std::vector<std::string>{expanded, expanded}));
  // Nothing but the list is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.app_data_dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"plugin_search_paths.json"});
}

TEST(CatalogueSearchPaths, AFailedSaveRaisesAndLeavesNoTemporary) {
  CatalogueSandbox box;
  auto& s = box.settings();
  // A folder where the list goes: the rename is refused, whatever our rights.
  fs::create_directories(s.paths_config_file / "keep");
  EXPECT_THROW(save_custom_search_paths({"/new"}, s), OSError);
  EXPECT_TRUE(fs::is_directory(s.paths_config_file / "keep"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.app_data_dir)) names.push_back(e.path().filename().string());
  // The one name left is the blocking folder itself; a temporary of the failed save would appear
  // as a second one.
  EXPECT_EQ(names, std::vector<std::string>{"plugin_search_paths.json"});
  // The folder of the list missing altogether.
  s.paths_config_file = box.root() / "gone" / "plugin_search_paths.json";
  // The save does not create a missing parent folder but reports it as an error.
  EXPECT_THROW(save_custom_search_paths({"/new"}, s), OSError);
}

TEST(CatalogueSearchPaths, TheListBoundsWherePluginsAreLoadedFrom) {
  CatalogueSandbox box;
  auto& s = box.settings();
  fs::create_directories(box.root() / "link-target");
  fs::create_directory_symlink(s.app_data_dir, box.root() / "data-link");
  struct Case {
    std::string path;
    bool refused;
  };
  // Paths are judged by where they lead. "/usr/../" comes down to "/", data-link resolves to the
  // data folder, and the sandbox root is refused because the data folder lies inside it. Existence
  // is no condition: "not-yet-made" is accepted. So are /usr/lib/vst3 and /usr/local/lib/vst,
  // although the trees around them are refused below.
  const std::vector<Case> cases = {
      {"relative/folder", true},
      {"", true},
      {"/", true},
      {"/usr/../", true},
      {s.app_data_dir.string(), true},
      {(s.app_data_dir / "sub").string(), true},
      {box.root().string(), true},
      {(box.root() / "data-link").string(), true},
      {(box.root() / "plugins").string(), false},
      {"/usr/lib/vst3", false},
      {"/usr/local/lib/vst", false},
      {(box.root() / "not-yet-made").string(), false},
  };
  // System trees a scan would crawl whole: every library there would be
  // read as a plug-in candidate.
  for (const char* tree :
       {"/usr", "/usr/", "/usr/lib", "/usr/local", "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu/vst", "/etc",
        "/etc/vst3", "/proc/self/fd", "/sys/module", "/dev/shm", "/opt", "/var"}) {
    SCOPED_TRACE(tree);
    // A plug-in-like last name is not enough: /etc/vst3 and /lib/x86_64-linux-gnu/vst are refused
    // with the rest. The message quotes the path as given, so "/usr/" keeps its slash.
    const auto refusal = search_path_refusal(tree, s);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("not a system tree: " + std::string(tree)), std::string::npos) << *refusal;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refusal = search_path_refusal(c.path, s);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      // The whole text is compared, with the path as the caller wrote it, even when it is empty or
      // a link.
      EXPECT_EQ(*refusal,
                "Plug-in folders must be absolute and may not be '/', the data folder or a folder around it: " +
                    c.path);
    }
  }
}

// The list a caller edits and posts back whole: as stored, absent folders
// included, from the same source the scan takes it from.
TEST(CatalogueSearchPaths, TheStoredListKeepsAbsentFoldersAndSaysWhichExist) {
  CatalogueSandbox box;
  auto& s = box.settings();
  const fs::path a = box.root() / "a", b = box.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string gone = (box.root() / "gone").string();
  using Folders = std::vector<std::pair<std::string, bool>>;
  // Reads the settings by reference on each call, so it sees the files as the current case has
  // just written them. Pairs are used because they compare and print directly.
  auto stored = [&s] {
    Folders out;
    for (const auto& f : stored_search_paths(s)) out.emplace_back(f.path, f.exists);
    return out;
  };
  Folders builtin;
  // With no list stored, the built-in folders are reported as well, each with a flag that says
  // whether it exists.
  for (const auto& d : default_search_dirs(s)) builtin.emplace_back(d, fs::is_directory(d));
  EXPECT_EQ(stored(), builtin);

  struct Case {
    const char* what;
    std::string shipped;
    std::string user_file;
    Folders expected;
  };
  // Unlike the list used for scanning, this one does not drop absent folders, and a list of
  // nothing but absent ones still counts as the user's. Only an empty list, or one that cannot be
  // read such as [3], gives way to the shipped one. Otherwise an editor that posts the list back
  // would delete folders that are merely unmounted.
  const std::vector<Case> cases = {
      {"only absent folders", "", "[\"" + gone + "\"]", {{gone, false}}},
      {"absent between present ones, twice",
       "",
       "[\"" + a.string() + "\", \"" + gone + "\", \"" + gone + "\"]",
       {{a.string(), true}, {gone, false}, {gone, false}}},
      {"~ kept as stored", "", "[\"~/nothing-here\"]", {{"~/nothing-here", false}}},
      {"an empty list gives the shipped one", "[\"" + b.string() + "\"]", "[]", {{b.string(), true}}},
      {"an unreadable list gives the shipped one", "[\"" + gone + "\"]", "[3]", {{gone, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(s.paths_defaults_file, ec);
    // An empty "shipped" means that no shipped file exists. The one from the previous case is
    // removed above, or it would serve as the fallback here too.
    if (!c.shipped.empty()) put_file(s.paths_defaults_file, c.shipped);
    put_file(s.paths_config_file, c.user_file);
    testing::internal::CaptureStdout();
    EXPECT_EQ(stored(), c.expected);
    testing::internal::GetCapturedStdout();
  }
}

// A plug-in folder is code the backend loads: one that a user other than
// this one (or root) may write, or make where it does not exist yet, is
// refused with the folder that lets them. Folders above it may be sticky,
// as /tmp is: there another can neither rename nor remove ours.
TEST(CatalogueSearchPaths, AFolderAnotherUserMayWriteOrMakeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  CatalogueSandbox box;
  auto& s = box.settings();
  const fs::path base = box.root() / "writers";
  fs::create_directories(base);
  // The mode is set with chmod because create_directories is subject to the umask, which would
  // strip the write bits these cases depend on. The default uid 0 is the test's own user, since
  // the test runs only as root.
  auto folder = [&base](const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    const fs::path p = base / name;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const fs::path everyone = folder("everyone", 0777);
  const fs::path group = folder("group", 0775, 0, 12345);
  const fs::path other_owner = folder("other-owner", 0755, 65534, 65534);
  const fs::path sticky = folder("sticky", 01777);
  // The parent already exists with its mode 01777, so only "mine" is created and changed here.
  const fs::path own_in_sticky = folder("sticky/mine", 0755);
  const fs::path own_in_everyone = folder("everyone/mine", 0755);
  const fs::path own_group = folder("own-group", 0775, 0, 0);
  struct Case {
    std::string path;
    std::string writer;  // the folder named in the refusal and why; empty: accepted
  };
  // An absent folder is judged by the nearest one above it that exists. A folder of our own with
  // mode 0755 is still refused under "everyone", since others could rename it there, but accepted
  // under "sticky". "sticky/not-yet" is refused because anyone could create it first. Group write
  // access passes for gid 0 and is refused for gid 12345.
  const std::vector<Case> cases = {
      {everyone.string(), everyone.string() + " is writable by every user"},
      {group.string(), group.string() + " is writable by the group 12345"},
      {other_owner.string(), other_owner.string() + " is owned by another user (uid 65534)"},
      {(other_owner / "not-yet").string(), other_owner.string() + " is owned by another user (uid 65534)"},
      {(everyone / "not-yet").string(), everyone.string() + " is writable by every user"},
      {own_in_everyone.string(), everyone.string() + " is writable by every user"},
      {(sticky / "not-yet").string(), sticky.string() + " is writable by every user"},
      {own_in_sticky.string(), ""},
      {own_group.string(), ""},
      {(base / "not-yet" / "deeper").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto refusal = search_path_refusal(c.path, s);
    if (c.writer.empty()) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value());
      // The refusal names both the path asked for and the folder that causes it; the two differ
      // when the cause lies further up.
      EXPECT_EQ(*refusal, "Plug-in folders hold code the backend loads, so no other user may write them: " + c.path +
                              ": " + c.writer + ".");
    }
  }
}

// ---------------------------------------------------------------------------
// Folder walk

// A tree with nested folders, a link back to the root, a dot-folder, a
// bundle inside a bundle, a ".bak" folder, a single-file VST3 and VST2
// libraries, one of them named like a VST3 bundle.
class CatalogueWalk : public testing::Test {
 protected:
  // Copies the real bundles under names that each test one rule of the walk. "Hidden.VST3" checks
  // letter case and dot-folders, "Extra.vst3" and "InAu.vst3" lie inside other bundles and must
  // stay unseen, and "Synth.vst3.bak" only looks like a bundle, so the walk has to enter it.
  void SetUp() override {
    root_ = box_.plugins() / "tree";
    test::copy_bundle(QM_TEST_SYNTH_BUNDLE, root_ / "qm-test-synth.vst3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, root_ / "Nested" / "Deeper" / "qm-test-fx.vst3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, root_ / ".hidden" / "Hidden.VST3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, root_ / "Suite.vst3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, root_ / "Suite.vst3" / "Contents" / "Extra.vst3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, root_ / "Synth.vst3.bak" / "My.Inner.vst3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, root_ / "Old.component" / "InAu.vst3");
    // Leads back to the root: a walk that follows links without remembering where it has been
    // would not end, or would list the same plug-ins again under longer paths.
    fs::create_directory_symlink(root_, root_ / "loop");
    put_file(root_ / "Solo.vst3", "not a bundle");
    fs::create_directories(root_ / "vst2");
    fs::copy_file(QM_TEST_VST2_LIBRARY, root_ / "vst2" / "qm-test-synth.so");
    fs::create_directories(root_ / "Acme");
    fs::copy_file(QM_TEST_VST2_LIBRARY, root_ / "Acme" / "Plug.SO");
    // Libraries that are no VST2 plug-in: a VST3 module's binary (no VST2
    // entry point), an empty file, text and a truncated copy of a plug-in.
    for (const auto& entry : fs::recursive_directory_iterator(QM_TEST_FX_BUNDLE)) {
      // Expects the bundle to hold a single ".so": for a second one copy_file would throw, because
      // the target already exists.
      if (entry.path().extension() == ".so") fs::copy_file(entry.path(), root_ / "Acme" / "Vst3Module.so");
    }
    put_file(root_ / "Acme" / "Empty.so", "");
    put_file(root_ / "Acme" / "Notes.so", "not a library");
    // The first 200 bytes of a real plug-in: it starts like a library, but what its header refers
    // to is cut off. The check has to reject it without reading past the end.
    std::string cut(200, '\0');
    std::ifstream(QM_TEST_VST2_LIBRARY, std::ios::binary).read(cut.data(), static_cast<std::streamsize>(cut.size()));
    put_file(root_ / "Acme" / "Cut.so", cut);
  }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }

  CatalogueSandbox box_;
  fs::path root_;
};

// Five bundles are expected. The two nested in other bundles, the paths through "loop" and the
// single file Solo.vst3 must not appear.
TEST_F(CatalogueWalk, BundleWalkFindsEveryBundleOnceAndNeverEntersOne) {
  PluginList found = scan_bundle_dirs(root_.string(), ".vst3", "VST3");
  EXPECT_EQ(sorted(paths_of(found)),
            sorted({p("qm-test-synth.vst3"), p("Nested/Deeper/qm-test-fx.vst3"), p(".hidden/Hidden.VST3"),
                    p("Suite.vst3"), p("Synth.vst3.bak/My.Inner.vst3")}));
  for (const auto& r : found) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // Pins the fields and their order as the walk delivers them. Category and host support are not
    // there yet, and the manufacturer is a placeholder.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "type", "manufacturer"}));
    EXPECT_EQ(r["type"], "VST3");
    EXPECT_EQ(r["manufacturer"], "Other / Unknown");
  }
  auto named = [&](const std::string& path) {
    for (const auto& r : found) {
      if (r["path"] == path) return r["name"].get<std::string>();
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(named(p(".hidden/Hidden.VST3")), "Hidden");
  // Only the last extension is cut off, so a dot inside the name survives: "My.Inner.vst3" gives
  // "My.Inner".
  EXPECT_EQ(named(p("Synth.vst3.bak/My.Inner.vst3")), "My.Inner");
  // A folder's own bundles come before those found deeper.
  auto pos = [&](const std::string& path) {
    auto all = paths_of(found);
    return std::find(all.begin(), all.end(), path) - all.begin();
  };
  EXPECT_LT(pos(p("qm-test-synth.vst3")), pos(p("Nested/Deeper/qm-test-fx.vst3")));
}

TEST_F(CatalogueWalk, FileWalksSkipBundlesAndKeepLinkPaths) {
  // The file walk is the counterpart of the bundle walk: it takes regular files only, so among all
  // the ".vst3" names in the tree just Solo.vst3 remains.
  EXPECT_EQ(paths_of(scan_plugin_files(root_.string(), ".vst3", "VST3")), std::vector<std::string>{p("Solo.vst3")});
  PluginList libs = scan_dll_files(root_.string(), "linux");
  // The extension is matched without regard to case ("Plug.SO"), but on Linux the content decides:
  // Vst3Module, Empty, Notes and Cut all end in ".so" and are left out. So are the libraries
  // inside the bundles.
  EXPECT_EQ(sorted(paths_of(libs)), sorted({p("vst2/qm-test-synth.so"), p("Acme/Plug.SO")}));
  for (const auto& r : libs) EXPECT_EQ(r["type"], "VST2");
  // Another platform looks for another extension, so the ".so" files do not count there.
  EXPECT_TRUE(scan_dll_files(root_.string(), "win32").empty());

  // A link to a bundle elsewhere is recorded under the link's own path.
  fs::create_directory_symlink(root_ / "Nested" / "Deeper" / "qm-test-fx.vst3", box_.plugins() / "Link.vst3");
  // Starts one level above the tree, so the linked bundle can be reached by its real path and by
  // the link. The set comparison shows that no path is listed twice.
  PluginList linked = scan_bundle_dirs(box_.plugins().string(), ".vst3", "VST3");
  auto all = paths_of(linked);
  EXPECT_NE(std::find(all.begin(), all.end(), (box_.plugins() / "Link.vst3").string()), all.end());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST_F(CatalogueWalk, OtherFormatsAndMissingRoots) {
  // ".vst" walk: bundles of other formats are not entered.
  test::copy_bundle(QM_TEST_FX_BUNDLE, root_ / "Synth.vst3" / "Inside.vst");
  fs::create_directories(root_ / "Synth.component" / "Also.vst");
  fs::create_directories(root_ / "plain" / "Found.vst");
  // "Inside.vst" and "Also.vst" lie within bundles of other formats, which leaves one result. A
  // walk for one format therefore has to know the extensions of the others.
  EXPECT_EQ(paths_of(scan_bundle_dirs(root_.string(), ".vst", "VST2")), std::vector<std::string>{p("plain/Found.vst")});
  EXPECT_TRUE(scan_bundle_dirs((box_.root() / "missing").string(), ".vst3", "VST3").empty());
  // A root that is a file gives an empty list, like a missing one, and not an error.
  EXPECT_TRUE(scan_plugin_files(p("Solo.vst3"), ".vst3", "VST3").empty());
  // On Windows a ".DLL" file is a VST2 plug-in named by its stem.
  put_file(root_ / "win" / "Synth.DLL", "MZ");
  // No content check like the one on Linux applies here: a file of two bytes is enough to be
  // listed.
  PluginList dlls = scan_dll_files((root_ / "win").string(), "win32");
  ASSERT_EQ(dlls.size(), 1u);
  EXPECT_EQ(dlls[0]["name"], "Synth");
}

// ---------------------------------------------------------------------------
// Scan cache

class CatalogueCache : public testing::Test {
 protected:
  // One configured folder with one bundle, so the fingerprint under test is small and known.
  void SetUp() override {
    folder_ = box_.plugins() / "vst3";
    test::copy_bundle(QM_TEST_SYNTH_BUNDLE, folder_ / "Synth.vst3");
    box_.configure({folder_});
  }
  PluginList sample() {
    // A record made by hand, not by a scan: the cache stores the list it is given, and only the
    // folders decide whether it still holds.
    return {Json{{"name", "Synth"}, {"path", (folder_ / "Synth.vst3").string()}, {"type", "VST3"}}};
  }
  CatalogueSandbox box_;
  fs::path folder_;
};

TEST_F(CatalogueCache, SavedCatalogueIsOneProtocolLineThatLoadsWhileNothingChanged) {
  auto& s = box_.settings();
  EXPECT_FALSE(load_cache(s).has_value());
  PluginList plugins = sample();
  plugins[0]["name"] = "\u00dcber";
  save_cache(plugins, s);
  const std::string text = file_bytes(s.cache_file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"\\u00dcber\""), std::string::npos);
  // The order of the keys is part of the format checked here, with "saved_at" first. The text is
  // compared before parsing, so the blank after the colon counts as well.
  EXPECT_EQ(text.rfind("{\"saved_at\": ", 0), 0u) << text;
  Json data = parse_json(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"saved_at", "version", "mtimes", "plugins"}));
  // Tied to the "version 8" case further down: when the format's number is raised, both places
  // have to follow.
  EXPECT_EQ(data["version"], 9);
  // The fingerprint holds the modification time of the search folder and of the entries in it. A
  // bundle is one entry, and its inside is left out, so a check need not open each bundle.
  EXPECT_TRUE(data["mtimes"].contains(folder_.string()));
  EXPECT_TRUE(data["mtimes"].contains((folder_ / "Synth.vst3").string()));
  // Nothing inside the bundle is fingerprinted.
  EXPECT_FALSE(data["mtimes"].contains((folder_ / "Synth.vst3" / "Contents").string()));
  auto loaded = load_cache(s);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(Json(*loaded), Json(plugins));

  // Hidden entries, desktop.ini and thumbs.db in any case do not count;
  // files replaced inside a bundle do not either.
  fs::create_directories(folder_ / ".git");
  put_file(folder_ / "Desktop.INI", "x");
  put_file(folder_ / "THUMBS.db", "x");
  // Re-save so the folder's own time matches, then change only ignored things.
  save_cache(plugins, s);
  // These writes leave the search folder's own time alone: they reuse existing names or happen
  // deeper down. Only the times of ignored entries change, so the cache has to stay valid.
  put_file(folder_ / ".git" / "index", "y");
  put_file(folder_ / "Desktop.INI", "yy");
  put_file(folder_ / "Synth.vst3" / "Contents" / "Resources" / "new.txt", "z");
  EXPECT_TRUE(load_cache(s).has_value());
}

// The cases build on each other, as each change stays in the tree. Every round therefore saves
// first and checks that the cache loads before it makes its change.
TEST_F(CatalogueCache, ChangesThatMakeTheCacheStale) {
  auto& s = box_.settings();
  struct Case {
    const char* what;
    std::function<void()> change;
    bool stale;
  };
  const fs::path missing = box_.plugins() / "later";
  // A new entry changes the time of the folder that holds it. Deep.vst3 touches A/B, which is
  // still in the fingerprint; Deeper.vst3 touches only A/B/C, a level further down, and goes
  // unnoticed. That holds because C already exists: creating it would have changed A/B.
  const std::vector<Case> cases = {
      {"a new bundle in a search folder", [&] { test::copy_bundle(QM_TEST_FX_BUNDLE, folder_ / "Fx.vst3"); }, true},
      {"a bundle three levels down", [&] { test::copy_bundle(QM_TEST_FX_BUNDLE, folder_ / "A" / "B" / "Deep.vst3"); },
       true},
      {"a bundle four levels down, in an existing folder",
       [&] { test::copy_bundle(QM_TEST_FX_BUNDLE, folder_ / "A" / "B" / "C" / "Deeper.vst3"); }, false},
      {"a configured folder created",
       [&] {
         // The list of folders changes here, so the case saves again before it creates the folder.
         // This way the creation alone makes the cache stale, not the new configuration.
         box_.configure({folder_, missing});
         save_cache(sample(), s);
         fs::create_directories(missing);
       },
       true},
  };
  fs::create_directories(folder_ / "A" / "B" / "C");
  // Older than any save below, so a change shows whatever the clock's grain.
  for (const fs::path& p : {folder_ / "A", folder_ / "A" / "B", folder_ / "A" / "B" / "C"}) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save_cache(sample(), s);
    ASSERT_TRUE(load_cache(s).has_value());
    c.change();
    EXPECT_EQ(!load_cache(s).has_value(), c.stale);
  }
}

TEST_F(CatalogueCache, DamagedOrForeignFilesAreMisses) {
  auto& s = box_.settings();
  save_cache(sample(), s);
  Json data = parse_json(file_bytes(s.cache_file));
  // Each text is the good file with one thing wrong, so a miss can be traced to that one cause.
  // The lambdas are called on the spot and work on a copy, which leaves "data" intact for the next
  // case.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"version 8",
       [&] {
         Json d = data;
         d["version"] = 8;
         return to_json_text(d, JsonStyle::Protocol);
       }()},
      {"no plugins",
       [&] {
         Json d = data;
         d.erase("plugins");
         return to_json_text(d, JsonStyle::Protocol);
       }()},
      {"a folder missing from the fingerprint",
       [&] {
         Json d = data;
         d["mtimes"].erase(folder_.string());
         return to_json_text(d, JsonStyle::Protocol);
       }()},
      {"empty file", ""},
      {"array", "[]"},
      {"truncated", to_json_text(data, JsonStyle::Protocol).substr(0, 40)},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    put_file(s.cache_file, text);
    EXPECT_FALSE(load_cache(s).has_value());
  }
  invalidate_cache(s);
  EXPECT_FALSE(fs::exists(s.cache_file));
  // The second call finds no file any more and must not throw.
  invalidate_cache(s);
}

TEST_F(CatalogueCache, MissingFoldersAreRecordedAsZero) {
  auto& s = box_.settings();
  const fs::path missing = box_.plugins() / "absent";
  box_.configure({folder_});
  Fingerprint fp;
  // For a missing folder this helper adds nothing at all. The zero entry comes from
  // scan_dir_mtimes below, which has to keep absent search folders in the map so that their later
  // creation shows.
  add_entry_mtimes(missing.string(), fp, 2);
  EXPECT_TRUE(fp.empty());
  // With no user list to read, the four built-in folders are used.
  s.paths_config_file = box_.root() / "none.json";  // built-in folders, none exists
  Fingerprint builtin = scan_dir_mtimes(s);
  ASSERT_EQ(builtin.size(), 4u);
  for (const auto& [path, t] : builtin) EXPECT_EQ(t, 0.0) << path;
  save_cache({}, s);
  // The zero is written as "0" and not "0.0".
  EXPECT_NE(file_bytes(s.cache_file).find("\"" + s.search_dirs_vst3[0] + "\": 0, "), std::string::npos);
  auto empty = load_cache(s);
  // An empty catalogue is a hit, different from a miss, which gives no value. Otherwise a computer
  // without plug-ins would be scanned again at each call.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------
// Driver

class CatalogueDriver : public testing::Test {
 protected:
  void SetUp() override {
    // The retry of failed probes is remembered for the whole process, so it is reset here, or the
    // result would depend on which tests ran before.
    reset_reprobe_for_tests();
    folder_ = box_.plugins() / "lib";
    test::copy_bundle(QM_TEST_SYNTH_BUNDLE, folder_ / "qm-test-synth.vst3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, folder_ / "sub" / "qm-test-fx.vst3");
    // Has the same stem as the VST3 bundle next to it, so the scan has a VST2 build with a twin to
    // point at.
    fs::copy_file(QM_TEST_VST2_LIBRARY, folder_ / "qm-test-synth.so");
  }
  CatalogueSandbox box_;
  fs::path folder_;
};

TEST_F(CatalogueDriver, ScansOnceThenAnswersFromTheCacheUntilAFolderChanges) {
  auto& s = box_.settings();
  // The folder twice and a subfolder of it: every plug-in once.
  box_.configure({folder_, folder_, folder_ / "sub"});
  // The counter belongs to the process and includes scans of earlier tests, so only differences
  // from this value mean anything.
  const std::size_t walks = scan_count_for_tests();
  PluginList first = get_installed_plugins(false, s);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["name"], "qm-test-fx");
  // Sorted by lower-cased name, which puts "qm-test-fx" before "qm-test-synth". The path is the
  // one below "sub", found once although the folder is configured both by itself and through its
  // parent.
  EXPECT_EQ(first[0]["path"], (folder_ / "sub" / "qm-test-fx.vst3").string());
  // Equal lower-cased names keep the order found: the VST3 walk comes first.
  EXPECT_EQ(first[1]["type"], "VST3");
  EXPECT_EQ(first[2]["type"], "VST2");
  EXPECT_EQ(first[2]["supported"], false);
  EXPECT_EQ(first[2]["unsupported_reason"], VST2_UNSUPPORTED_REASON);
  EXPECT_EQ(first[2]["alternative_path"], (folder_ / "qm-test-synth.vst3").string());
  EXPECT_EQ(first[2]["alternative_type"], "VST3");
  // The binaries decide the bundles; the VST2 namesake follows its VST3.
  EXPECT_EQ(first[0]["category"], "effect");
  EXPECT_EQ(first[1]["category"], "instrument");
  EXPECT_EQ(first[2]["category"], "instrument");
  EXPECT_EQ(scan_count_for_tests(), walks + 1);

  // Nothing changed on disk, so this answer comes from the cache: the same records, and the
  // counter stands still.
  EXPECT_EQ(Json(get_installed_plugins(false, s)), Json(first));
  EXPECT_EQ(scan_count_for_tests(), walks + 1);

  test::copy_bundle(QM_TEST_FX_BUNDLE, folder_ / "Another.vst3");
  EXPECT_EQ(get_installed_plugins(false, s).size(), 4u);
  EXPECT_EQ(scan_count_for_tests(), walks + 2);
  // The first argument forces a scan even though the cache written a moment ago is still valid.
  EXPECT_EQ(get_installed_plugins(true, s).size(), 4u);
  EXPECT_EQ(scan_count_for_tests(), walks + 3);
}

TEST_F(CatalogueDriver, ConcurrentCallersShareOneScan) {
  auto& s = box_.settings();
  box_.configure({folder_});
  const std::size_t walks = scan_count_for_tests();
  std::vector<Json> answers(4);
  std::vector<std::thread> callers;
  // Each thread writes to its own element. The vector has its full size before the first thread
  // starts and does not grow, so the references stay valid, and the answers are read only after
  // all joins.
  for (auto& answer : answers) callers.emplace_back([&] { answer = Json(get_installed_plugins(false, s)); });
  for (auto& t : callers) t.join();
  // One caller scans and the other three have to take its result. Without a lock around check and
  // scan, several would find no cache and walk the folders at once.
  EXPECT_EQ(scan_count_for_tests(), walks + 1);
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(answers[0].size(), 3u);
}

TEST_F(CatalogueDriver, SearchPlanAndKindsPerPlatform) {
  auto& s = box_.settings();
  SearchPlan builtin = search_plan(s);
  ASSERT_EQ(builtin.size(), 4u);
  // A built-in folder is searched for its own format only, while a configured one, as below, is
  // searched for each format of the platform.
  EXPECT_EQ(builtin[0], (std::pair<std::string, std::vector<std::string>>{s.search_dirs_vst3[0], {"vst3"}}));
  EXPECT_EQ(builtin[2].second, std::vector<std::string>{"vst2"});
  box_.configure({folder_});
  EXPECT_EQ(search_plan(s), (SearchPlan{{folder_.string(), {"vst3", "vst2"}}}));

  fs::create_directories(folder_ / "Mac.vst");
  fs::create_directories(folder_ / "Mac.component");
  put_file(folder_ / "One.vst3", "single file");
  auto types = [&](const std::string& kind) {
    std::vector<std::string> out;
    // Asks for one kind directly, without the plan. That is why "au" finds Mac.component even on
    // Linux, where the plan does not contain it.
    for (const auto& r : scan_kind(folder_.string(), kind, s))
      out.push_back(last_path_component(r["path"].get<std::string>()));
    return sorted(out);
  };
  EXPECT_EQ(types("vst3"), sorted({"qm-test-synth.vst3", "qm-test-fx.vst3", "One.vst3"}));
  EXPECT_EQ(types("vst2"), std::vector<std::string>{"qm-test-synth.so"});
  EXPECT_EQ(types("au"), std::vector<std::string>{"Mac.component"});
  // The same tree gives other results on macOS: the single file One.vst3 no longer counts, VST2
  // means ".vst" folders instead of ".so" files, and the plan gains "au".
  s.platform = "darwin";
  EXPECT_EQ(types("vst3"), sorted({"qm-test-synth.vst3", "qm-test-fx.vst3"}));
  EXPECT_EQ(types("vst2"), std::vector<std::string>{"Mac.vst"});
  EXPECT_EQ(search_plan(s)[0].second, (std::vector<std::string>{"vst3", "vst2", "au"}));
}

TEST_F(CatalogueDriver, CachedProbeFailuresAreRetriedOncePerProcess) {
  auto& s = box_.settings();
  box_.configure({folder_});
  PluginList cached = get_installed_plugins(false, s);
  // Index 1 is the VST3 synth. The mark goes into the cache by hand, as if its probe had failed in
  // an earlier run.
  cached[1]["probe_failed"] = true;
  save_cache(cached, s);
  const std::size_t walks = scan_count_for_tests();
  // Without an engine the retry changes nothing but drops the mark.
  PluginList retried = get_installed_plugins(false, s);
  EXPECT_FALSE(retried[1].contains("probe_failed"));
  EXPECT_EQ(scan_count_for_tests(), walks);
  // An unlisted shell asks for a full scan, but only once per process.
  retried[0]["probe_failed"] = true;
  // Meant for a bundle whose plug-ins could not be listed: probing the one record again is not
  // enough, the folders have to be walked. The call above has already used up this process's
  // retry, so the mark is still there and no scan runs.
  retried[0]["unsupported_reason"] = SHELL_UNLISTED_REASON;
  save_cache(retried, s);
  EXPECT_EQ(get_installed_plugins(false, s)[0]["probe_failed"], true);
  EXPECT_EQ(scan_count_for_tests(), walks);
  reset_reprobe_for_tests();
  // After the reset the retry is due again and becomes a full scan. The record is built anew, so
  // the mark is gone and the counter goes up by one.
  EXPECT_FALSE(get_installed_plugins(false, s)[0].contains("probe_failed"));
  EXPECT_EQ(scan_count_for_tests(), walks + 1);
}

// ---------------------------------------------------------------------------
// Host marks

Json rec(const std::string& name, const std::string& type, const std::string& path) {
  return Json{{"name", name}, {"path", path}, {"type", type}};
}

// Builds the smallest header the architecture check reads: "MZ", at byte 60 the offset of the
// signature in little-endian order, and at that offset "PE", two zero bytes and the machine
// number. Offset 128 is stored as 80 00 00 00 and machine 0x8664 as 64 86. The size must be at
// least 64, because bytes 60 to 63 are written unchecked.
std::string pe_file(std::uint16_t machine, std::uint32_t offset = 128, bool signature = true, std::size_t size = 512) {
  std::string bytes(size, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  // Signature and machine number take six bytes from the offset on; if they do not fit, they are
  // left out instead of being written past the end.
  if (offset + 6 <= bytes.size() && signature) {
    bytes[offset] = 'P';
    bytes[offset + 1] = 'E';
    bytes[offset + 4] = static_cast<char>(machine & 0xFF);
    bytes[offset + 5] = static_cast<char>(machine >> 8);
  }
  return bytes;
}

TEST(CatalogueHostMarks, TwinsAndReasons) {
  // " synth" has a leading blank and a small letter and still has to match "Synth". The twin is an
  // AU, which is accepted on "linux" as well as on "darwin".
  PluginList plugins = {rec("Synth", "VST2", "/p/Synth.so"), rec(" synth", "AU", "/p/synth.component"),
                        rec("Lonely", "VST2", "/p/Lonely.so"), rec("Fx", "VST3", "/p/Fx.vst3"),
                        rec("Odd", "", "/p/Odd")};
  // A record without a type counts as unsupported and does not throw, whereas a missing name does,
  // as the last check shows.
  plugins[4].erase("type");
  for (const char* platform : {"linux", "darwin"}) {
    SCOPED_TRACE(platform);
    // Marking writes into the records, so each platform gets its own copy.
    PluginList marked = plugins;
    mark_host_support(marked, platform);
    EXPECT_EQ(marked[0]["supported"], false);
    EXPECT_EQ(marked[0]["unsupported_reason"], VST2_UNSUPPORTED_REASON);
    EXPECT_EQ(marked[0]["alternative_path"], "/p/synth.component");
    EXPECT_EQ(marked[0]["alternative_type"], "AU");
    EXPECT_EQ(marked[2]["alternative_path"], "");
    EXPECT_EQ(marked[2]["alternative_type"], "");
    for (int i : {1, 3}) {
      EXPECT_EQ(marked[i]["supported"], true);
      EXPECT_EQ(marked[i]["unsupported_reason"], "");
      EXPECT_EQ(marked[i]["alternative_path"], "");
    }
    EXPECT_EQ(marked[4]["supported"], false);
  }
  PluginList nameless = {Json{{"path", "/x"}, {"type", "VST3"}}};
  EXPECT_THROW(mark_host_support(nameless), KeyError);
}

// A VST2 build points at the loadable record of the same plug-in: its name
// (or its file's) as that record's class name or as the file name of its
// bundle, letter case and separators aside, a class name first.
TEST(CatalogueHostMarks, AVst2BuildFindsItsTwinByClassOrBundleName) {
  // A bundle with several classes gives one record per class. The path then carries "|class=" and
  // an id, and the real folder is in bundle_path, so the file name cannot simply be taken from the
  // path.
  auto class_of = [](const std::string& name, const std::string& bundle, const std::string& id) {
    Json r = rec(name, "VST3", bundle + "|class=" + id);
    r["bundle_path"] = bundle;
    return r;
  };
  // "Dry" tests the precedence: "Dry_.vst3" also reads "dry" once separators are dropped and
  // stands earlier in the list, yet the AU with the class name "Dry" has to win.
  PluginList plugins = {
      rec("QM Test FX", "VST3", "/p/qm-test-fx.vst3"),
      rec("QM Ramp FX", "VST3", "/p/qm-test-ramp-fx.vst3"),  // its class named apart from its bundle
      class_of("Duo Echo", "/p/Duo Pack.vst3", "A1"),
      class_of("Duo Synth", "/p/Duo Pack.vst3", "A2"),
      rec("Wet", "VST3", "/p/Dry_.vst3"),
      rec("Dry", "AU", "/p/Dry.component"),
  };
  struct Case {
    const char* vst2;
    const char* twin;
    const char* type;
  } cases[] = {
      {"qm-test-fx", "/p/qm-test-fx.vst3", "VST3"},            // the class name, case and separators aside
      {"qm_test_ramp_fx", "/p/qm-test-ramp-fx.vst3", "VST3"},  // the bundle's file name
      {"duo-synth", "/p/Duo Pack.vst3|class=A2", "VST3"},      // a class of a bundle of several
      {"DuoPack", "/p/Duo Pack.vst3|class=A1", "VST3"},        // the bundle: its first class
      {"dry", "/p/Dry.component", "AU"},                       // a class name before a file name
      {"QM Test", "", ""},                                     // no part of a name
  };
  // The VST2 records follow the six loadable ones, so case i is found at 6 + i below. That number
  // has to change with the length of the list above.
  for (const Case& c : cases) plugins.push_back(rec(c.vst2, "VST2", std::string("/v/") + c.vst2 + ".so"));
  mark_host_support(plugins, "linux");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& vst2 = plugins[6 + i];
    SCOPED_TRACE(cases[i].vst2);
    EXPECT_EQ(vst2["alternative_path"], cases[i].twin);
    EXPECT_EQ(vst2["alternative_type"], cases[i].type);
  }
}

TEST(CatalogueHostMarks, WindowsArchitectureOfBundlesAndFiles) {
  CatalogueSandbox box;
  const fs::path b = box.plugins();
  // A bundle is judged by its folders ending in "-win". Good has the x64 binary under its own
  // name; Renamed has the right folder, but the file inside is named otherwise, and is refused
  // like Arm. Mac has no such folder and Hidden only one starting with a dot, so nothing is held
  // against them.
  put_file(b / "Good.vst3" / "Contents" / "x86_64-win" / "Good.vst3", "MZ");
  put_file(b / "Arm.vst3" / "Contents" / "arm64-win" / "Arm.vst3", "MZ");
  put_file(b / "Renamed.vst3" / "Contents" / "x86_64-win" / "Other.vst3", "MZ");
  put_file(b / "Mac.vst3" / "Contents" / "MacOS" / "Mac", "x");
  put_file(b / "Hidden.vst3" / "Contents" / ".x-win" / "Hidden.vst3", "x");
  put_file(b / "x86.vst3", pe_file(0x014C));
  put_file(b / "arm.vst3", pe_file(0xAA64));
  put_file(b / "x64.vst3", pe_file(0x8664));
  // 63 bytes, one short of holding the whole offset field at bytes 60 to 63.
  put_file(b / "short.vst3", pe_file(0x014C).substr(0, 63));
  std::string no_mz = pe_file(0x014C);
  no_mz[0] = 'X';
  put_file(b / "nomz.vst3", no_mz);
  // The signature is complete, as bytes 4091 to 4096 lie well inside the 5000, and the machine is
  // one that is refused elsewhere. The empty answer shows that an offset this far into the file is
  // not followed.
  put_file(b / "far.vst3", pe_file(0x014C, 4091, true, 5000));
  put_file(b / "nosig.vst3", pe_file(0x014C, 128, false));
  // An empty reason means no objection, not proof of a working plug-in: a file that is missing,
  // too short or without a valid header also gets one. The slash after "Good.vst3/" must not keep
  // the bundle's name from being found.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"Good.vst3/", ""},
      {"Arm.vst3", VST3_WIN_NO_X64_REASON},
      {"Renamed.vst3", VST3_WIN_NO_X64_REASON},
      {"Mac.vst3", ""},
      {"Hidden.vst3", ""},
      {"x86.vst3", VST3_WIN_32BIT_REASON},
      {"arm.vst3", VST3_WIN_ARM64_REASON},
      {"x64.vst3", ""},
      {"short.vst3", ""},
      {"nomz.vst3", ""},
      {"far.vst3", ""},
      {"nosig.vst3", ""},
      {"missing.vst3", ""},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(win_vst3_arch_reason((b / name).string()), reason);
  }
  // On "win32" a 32-bit VST3 is unsupported and no VST2 twin points at it.
  PluginList plugins = {rec("Comp", "VST2", (b / "Comp.dll").string()), rec("comp", "VST3", (b / "x86.vst3").string())};
  // Copied before the first marking, so both platforms start from unmarked records. On macOS the
  // same file is not checked for a Windows architecture, which makes it a valid twin.
  PluginList on_mac = plugins;
  mark_host_support(plugins, "win32");
  EXPECT_EQ(plugins[1]["supported"], false);
  EXPECT_EQ(plugins[1]["unsupported_reason"], VST3_WIN_32BIT_REASON);
  EXPECT_EQ(plugins[0]["alternative_path"], "");
  mark_host_support(on_mac, "darwin");
  EXPECT_EQ(on_mac[1]["supported"], true);
  EXPECT_EQ(on_mac[0]["alternative_path"], (b / "x86.vst3").string());
}

// On Linux a bundle is hostable only with the binary the loader opens for
// this machine; one without it (or with another's) is listed unsupported,
// saying which file is missing, each of its classes alike.
TEST(CatalogueHostMarks, ALinuxBundleWithoutItsBinaryIsUnsupported) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the fixture's bundles hold x86_64 binaries";
#endif
  CatalogueSandbox box;
  const fs::path b = box.plugins();
  // The literal is split after \x7f because E is a hexadecimal digit: written in one piece, the
  // escape would take it in as well.
  put_file(b / "Good.vst3" / "Contents" / "x86_64-linux" / "Good.so", "\x7f"
                                                                      "ELF");
  put_file(b / "Renamed.vst3" / "Contents" / "x86_64-linux" / "Other.so", "\x7f"
                                                                          "ELF");
  put_file(b / "Arm.vst3" / "Contents" / "aarch64-linux" / "Arm.so", "\x7f"
                                                                     "ELF");
  put_file(b / "Empty.vst3" / "Contents" / "Resources" / "moduleinfo.json", "{}");
  put_file(b / "plain.so", "\x7f"
                           "ELF");
  // The expected binary is Contents/x86_64-linux/ plus the bundle's stem and ".so". Renamed has
  // the folder but another file name, Arm another machine's folder, and Empty neither. A "|class="
  // ending is cut off before the lookup, and plain.so passes because it is a file, not a bundle.
  const struct {
    std::string path;
    std::string missing;  // empty: supported
  } cases[] = {
      {(b / "Good.vst3").string(), ""},
      {(b / "Good.vst3").string() + "|class=A1", ""},
      {(b / "plain.so").string(), ""},
      {(b / "Renamed.vst3").string(), (b / "Renamed.vst3" / "Contents" / "x86_64-linux" / "Renamed.so").string()},
      {(b / "Arm.vst3").string(), (b / "Arm.vst3" / "Contents" / "x86_64-linux" / "Arm.so").string()},
      {(b / "Empty.vst3").string() + "|class=A2",
       (b / "Empty.vst3" / "Contents" / "x86_64-linux" / "Empty.so").string()},
  };
  PluginList plugins;
  for (const auto& c : cases) plugins.push_back(rec("P", "VST3", c.path));
  // Taken before the marks for "linux" are written, so the check for macOS below does not see
  // them.
  PluginList on_mac = plugins;
  mark_host_support(plugins, "linux");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(plugins[i]["supported"], cases[i].missing.empty());
    const std::string reason = plugins[i]["unsupported_reason"].get<std::string>();
    if (cases[i].missing.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      // Only the part that names the file is compared, so the words around it can change without
      // breaking the test.
      EXPECT_NE(reason.find(cases[i].missing + " is missing"), std::string::npos) << reason;
    }
  }
  // Another system's bundles are not judged by this one's binary folder.
  mark_host_support(on_mac, "darwin");
  for (const Json& p : on_mac) EXPECT_EQ(p["supported"], true);
}

}  // namespace
}  // namespace qm::plugins
