// The catalogue routes against the real backend with a private
// application-data folder and a plug-in folder of real test bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "tests/common/tool_output.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "catalogue_support.hpp"
#include "common/json_text.hpp"
#include "qm_catalogue_engine.hpp"

namespace qm::plugins {
namespace {

using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
using test::file_bytes;
namespace fs = std::filesystem;

const std::string SHELL_UNLISTED_REASON_TEXT =
    "This Waves shell could not be listed (the scan timed out or the shell crashed). Press Rescan in Settings > "
    "VST Manager to list it again.";

class CatalogueHttp : public ::testing::Test {
 protected:
  // The VST2 library shares its file stem with the synth bundle, which gives it a twin to point
  // at. These three plug-ins are listed only in tests that name lib_ as a search folder.
  void SetUp() override {
    lib_ = box_.plugins() / "lib";
    test::copy_bundle(QM_TEST_SYNTH_BUNDLE, lib_ / "qm-test-synth.vst3");
    test::copy_bundle(QM_TEST_FX_BUNDLE, lib_ / "qm-test-fx.vst3");
    fs::copy_file(QM_TEST_VST2_LIBRARY, lib_ / "qm-test-synth.so");
    fs::create_directories(box_.root() / "home");
  }
  // Nothing creates no-engine, so a backend started with this map alone has no engine; a test that
  // needs one overwrites QM_NATIVE_FX_BINARY in its copy. HOME lies inside the box, so ~/.vst3
  // resolves there.
  std::map<std::string, std::string> env() const {
    return {{"QM_DEV_NO_AUTH", "1"},
            {"QUILLMERE_USER_DATA", (box_.root() / "appdata").string()},
            {"HOME", (box_.root() / "home").string()},
            {"QM_NATIVE_FX_BINARY", (box_.root() / "no-engine").string()}};
  }
  // A null body, the default, sends neither body nor Content-Type. A wrong status is recorded and
  // the test goes on; the body is parsed whatever the status, so refusals have to be JSON as well.
  Json call(std::uint16_t port, const std::string& method, const std::string& target, int status,
            const Json& body = nullptr) {
    auto r = body.is_null() ? http_request(port, method, target)
                            : http_request(port, method, target, {{"Content-Type", "application/json"}},
                                           to_json_text(body, JsonStyle::Http));
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return parse_json(r.body);
  }
  // Read from the cache file on disk, so a scan must have saved it first. Two equal readings mean
  // the file was not saved again between them.
  double saved_at() const {
    return parse_json(file_bytes(box_.root() / "appdata" / "plugin_scan_cache.json"))["saved_at"].get<double>();
  }

  test::CatalogueSandbox box_;
  fs::path lib_;
};

// One backend serves the whole test and each step builds on the one before, from the saved folder
// to the registry edits made and then undone. Moving a step changes the indexes and counts below
// it.
TEST_F(CatalogueHttp, ListsScansAndEditsTheRegistry) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const auto port = be.port();
  const fs::path appdata = box_.root() / "appdata";

  // Search folders: refused outside the boundary, saved as sent otherwise.
  Json refused = call(port, "POST", "/api/settings/plugin-paths", 400, Json{{"paths", {lib_.string(), "rel/x"}}});
  EXPECT_EQ(refused["detail"],
            "Refusing paths 'rel/x': files and folders are named by their full path; a relative one would be taken "
            "inside the backend's working folder.");
  // One bad entry refuses the whole request: lib_ was acceptable, yet it is not stored either.
  EXPECT_FALSE(fs::exists(appdata / "plugin_search_paths.json"));
  Json saved = call(port, "POST", "/api/settings/plugin-paths", 200, Json{{"paths", {lib_.string()}}});
  EXPECT_EQ(saved, (Json{{"status", "success"}, {"paths", {lib_.string()}}}));
  EXPECT_EQ(file_bytes(appdata / "plugin_search_paths.json"), "[\n  \"" + lib_.string() + "\"\n]");
  EXPECT_EQ(call(port, "GET", "/api/settings/plugin-paths", 200),
            (Json{{"paths", {lib_.string()}}, {"folders", {{{"path", lib_.string()}, {"exists", true}}}}}));

  Json list = call(port, "GET", "/api/plugins", 200);
  // Asserted because the indexes below rely on it. The effect sorts before the synth by name, and
  // of the two records named qm-test-synth the VST3 one comes first.
  ASSERT_EQ(list["plugins"].size(), 3u) << list.dump();
  const Json& fx = list["plugins"][0];
  const Json& synth = list["plugins"][1];
  const Json& vst2 = list["plugins"][2];
  EXPECT_EQ(fx["name"], "qm-test-fx");
  EXPECT_EQ(synth["type"], "VST3");
  EXPECT_EQ(synth["supported"], true);
  EXPECT_EQ(synth["category_auto"], synth["category"]);
  EXPECT_EQ(synth["blacklisted"], false);
  EXPECT_EQ(synth["blacklist_error"], "");
  EXPECT_EQ(vst2["type"], "VST2");
  EXPECT_EQ(vst2["supported"], false);
  EXPECT_EQ(vst2["unsupported_reason"], "VST2 is not supported by the audio engine (VST3 and AudioUnit only).");
  EXPECT_EQ(vst2["alternative_path"], (lib_ / "qm-test-synth.vst3").string());
  // No entry was posted for it: a VST2 record is served as blacklisted because of its format, with
  // unhostable_format set.
  EXPECT_EQ(vst2["blacklisted"], true);
  EXPECT_EQ(vst2["unhostable_format"], true);

  // The second list comes from the cache: nothing is saved again.
  const double first_save = saved_at();
  EXPECT_EQ(call(port, "GET", "/api/plugins", 200), list);
  EXPECT_EQ(saved_at(), first_save);
  // A new bundle in a searched folder makes the cache stale, so the next plain GET scans again: 3
  // + 1 = 4 plug-ins and a new stamp.
  test::copy_bundle(QM_TEST_FX_BUNDLE, lib_ / "Added.vst3");
  EXPECT_EQ(call(port, "GET", "/api/plugins", 200)["plugins"].size(), 4u);
  EXPECT_NE(saved_at(), first_save);

  // Registry edits are applied at serving time and saved byte for byte.
  EXPECT_EQ(call(port, "POST", "/api/plugins/blacklist", 200,
                 Json{{"path", "/gone/\u00dcber.vst3"}, {"name", "\u00dcber"}, {"error", "crashed"}}),
            (Json{{"status", "ok"}}));
  // Fields left out of the request are stored as empty strings, and the non-ASCII letter is
  // written as an escape.
  EXPECT_EQ(file_bytes(appdata / "plugin_blacklist.json"),
            "{\n  \"/gone/\\u00dcber.vst3\": {\n    \"name\": \"\\u00dcber\",\n    \"type\": \"\",\n    "
            "\"manufacturer\": \"\",\n    \"error\": \"crashed\"\n  }\n}");
  const std::string synth_path = (lib_ / "qm-test-synth.vst3").string();
  call(port, "POST", "/api/plugins/category", 200, Json{{"path", synth_path}, {"category", "effect"}});
  EXPECT_EQ(file_bytes(appdata / "plugin_category_overrides.json"), "{\n  \"" + synth_path + "\": \"effect\"\n}");
  // Category names are case-sensitive. The refused request leaves the stored override alone, as
  // the rescan below still shows effect.
  call(port, "POST", "/api/plugins/category", 422, Json{{"path", synth_path}, {"category", "Effect"}});

  Json rescanned = call(port, "POST", "/api/plugins/scan", 200);
  // Four plug-ins on disk plus the blacklist entry for a path the test did not create: 4 + 1 = 5.
  // Added.vst3 now comes first, which moves the synth from index 1 to index 2.
  EXPECT_EQ(rescanned["count"], 5);
  ASSERT_EQ(rescanned["plugins"].size(), 5u);
  EXPECT_EQ(rescanned["plugins"][2]["category"], "effect");
  EXPECT_EQ(rescanned["plugins"][2]["category_override"], "effect");
  EXPECT_EQ(rescanned["plugins"][4]["name"], "\u00dcber");
  EXPECT_EQ(rescanned["plugins"][4].size(), 6u);

  // The word auto is not stored as a value: it removes the override, which leaves an empty object
  // in the file.
  call(port, "POST", "/api/plugins/category", 200, Json{{"path", synth_path}, {"category", "auto"}});
  EXPECT_EQ(file_bytes(appdata / "plugin_category_overrides.json"), "{}");
  // The path is percent-encoded UTF-8: %2F is the slash and %C3%9C the accented capital U. It has
  // to decode to the very key posted above for the entry to go.
  call(port, "DELETE", "/api/plugins/blacklist?path=%2Fgone%2F%C3%9Cber.vst3", 200);
  EXPECT_EQ(file_bytes(appdata / "plugin_blacklist.json"), "{}");
  Json after = call(port, "GET", "/api/plugins", 200);
  EXPECT_EQ(after["plugins"].size(), 4u);
  EXPECT_EQ(after["plugins"][2]["category_override"], "");

  Json dirs = call(port, "GET", "/api/settings/default-output-dir", 200);
  EXPECT_EQ(dirs["output_dir"], dirs["projects_dir"]);
  for (const char* key : {"output_dir", "output_files_dir", "drum_presets_dir"}) {
    EXPECT_TRUE(fs::is_directory(dirs[key].get<std::string>())) << key;
  }
  EXPECT_FALSE(dirs.contains("legacy_output_dir"));
}

// A caller changes the list by reading it, editing it and posting it back
// whole: a folder absent at that moment (a drive not mounted, ~/.vst3 not
// made yet) is answered as stored, marked absent, and so survives the round
// trip; the scan still searches only the folders that exist.
TEST_F(CatalogueHttp, AbsentFoldersAreAnsweredAsStoredAndSurviveARoundTrip) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const auto port = be.port();
  const fs::path file = box_.root() / "appdata" / "plugin_search_paths.json";
  const std::string absent = (box_.plugins() / "on-a-drive-not-mounted").string();
  const std::string later = "~/.vst3";

  call(port, "POST", "/api/settings/plugin-paths", 200, Json{{"paths", {lib_.string(), absent, later}}});
  const Json got = call(port, "GET", "/api/settings/plugin-paths", 200);
  // The tilde comes back unexpanded and the order is the one sent; a client that got an expanded
  // path here would store that instead on its next save.
  EXPECT_EQ(got["paths"], (Json{lib_.string(), absent, later}));
  EXPECT_EQ(got["folders"], (Json{{{"path", lib_.string()}, {"exists", true}},
                                  {{"path", absent}, {"exists", false}},
                                  {{"path", later}, {"exists", false}}}));
  const Json listed = call(port, "GET", "/api/plugins", 200);
  EXPECT_EQ(listed["plugins"].size(), 3u) << listed.dump();

  // The answer posted back as it came keeps every folder in the file.
  call(port, "POST", "/api/settings/plugin-paths", 200, Json{{"paths", got["paths"]}});
  EXPECT_EQ(parse_json(file_bytes(file)), (Json{lib_.string(), absent, later}));
  // Made later, the folder counts as existing with no new POST.
  fs::create_directories(box_.root() / "home" / ".vst3");
  // The stored text is still ~/.vst3, so existence is worked out at request time, with the tilde
  // resolved against the HOME passed in env().
  EXPECT_EQ(call(port, "GET", "/api/settings/plugin-paths", 200)["folders"][2],
            (Json{{"path", later}, {"exists", true}}));
}

// A plug-in folder holds code the backend loads: one another user may write
// is refused with its reason, and the stored list stays as it was.
TEST_F(CatalogueHttp, AFolderAnotherUserMayWriteIsRefused) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const fs::path shared = box_.plugins() / "shared";
  fs::create_directories(shared);
  // Set explicitly, since the mode given by create_directories depends on the umask, which usually
  // takes away write access for others.
  fs::permissions(shared, fs::perms::all);
  const Json refused = call(be.port(), "POST", "/api/settings/plugin-paths", 400, Json{{"paths", {shared.string()}}});
  EXPECT_EQ(refused["detail"], "Plug-in folders hold code the backend loads, so no other user may write them: " +
                                   shared.string() + ": " + shared.string() + " is writable by every user.");
  EXPECT_FALSE(fs::exists(box_.root() / "appdata" / "plugin_search_paths.json"));
}

// No engine runs here, so makers and categories come from what lies on disk. A folder between the
// VST3 root and the bundle names the maker (Acme), a vendor in moduleinfo.json wins over that
// folder, and a bundle directly in the root gets Other / Unknown.
TEST_F(CatalogueHttp, MakersAndCategoriesOfAVst3Folder) {
  const fs::path vst3 = box_.plugins() / "VST3";
  test::copy_bundle(QM_TEST_SYNTH_BUNDLE, vst3 / "qm-test-synth.vst3");
  test::copy_bundle(QM_TEST_FX_BUNDLE, vst3 / "Acme" / "qm-test-fx.vst3");
  test::copy_bundle(QM_TEST_FX_BUNDLE, vst3 / "Acme" / "Vendor Fx.vst3");
  // The padded vendor text is reduced to a short maker name, and the Acme folder around the bundle
  // has no say.
  test::put_file(vst3 / "Acme" / "Vendor Fx.vst3" / "Contents" / "moduleinfo.json",
                 R"({"Name": "Vendor Fx", "vendor": "  Waves Audio Ltd "})");
  fs::copy_file(QM_TEST_VST2_LIBRARY, vst3 / "qm-test-synth.so");
  test::put_file(box_.root() / "appdata" / "plugin_search_paths.json", "[\"" + vst3.string() + "\"]");
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  Json list = call(be.port(), "GET", "/api/plugins", 200)["plugins"];
  ASSERT_EQ(list.size(), 4u) << list.dump();
  std::vector<std::string> got;
  for (const auto& p : list) {
    got.push_back(p["name"].get<std::string>() + " | " + p["type"].get<std::string>() + " | " +
                  p["manufacturer"].get<std::string>() + " | " + p["category"].get<std::string>() + " | " +
                  p["category_auto"].get<std::string>());
  }
  // The order ignores case: by plain byte values the capital V would put Vendor Fx first.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "qm-test-fx | VST3 | Acme | effect | effect",
                     "qm-test-synth | VST3 | Other / Unknown | instrument | instrument",
                     "qm-test-synth | VST2 | Other / Unknown | instrument | instrument",
                     "Vendor Fx | VST3 | Waves | effect | effect",
                 }));
}

// Six plug-in files give nine records: four classes of the newer shell, one each for adelay and
// quietfx, two for Multi, and the shell that cannot be listed. The older copy of the shell adds
// nothing.
TEST_F(CatalogueHttp, ProbesAndShellsThroughTheEngine) {
  const fs::path dir = box_.plugins() / "probed";
  test::copy_bundle(QM_TEST_MULTI_BUNDLE, dir / "Multi.vst3", true);
  test::copy_bundle(QM_TEST_SHELL_BUNDLE, dir / "WaveShell1-VST3 14.12.vst3", true);
  test::copy_bundle(QM_TEST_SHELL_BUNDLE, dir / "WaveShell1-VST3 15.3.vst3", true);
  test::copy_bundle(QM_TEST_NOFACTORY_BUNDLE, dir / "WaveShell3-VST3 9.vst3", true);
  // One class and no moduleinfo, under a file name that reads as an effect's
  // and a binary that says so too: the engine still names its class.
  test::copy_bundle(QM_TEST_LONG_DELAY_FX_BUNDLE, dir / "adelay.vst3", true);
  // A single-file module, the plain library where a bundle folder would be:
  // the engine names its class too.
  for (const auto& entry : fs::directory_iterator(fs::path(QM_TEST_QUIET_FX_BUNDLE) / "Contents" / QM_TEST_BUNDLE_ARCH))
    fs::copy_file(entry.path(), dir / "quietfx.vst3");
  test::put_file(box_.root() / "appdata" / "plugin_search_paths.json", "[\"" + dir.string() + "\"]");
  auto with_engine = env();
  with_engine["QM_NATIVE_FX_BINARY"] = QM_CATALOGUE_ENGINE;
  BackendProcess be(with_engine, free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  Json list = call(be.port(), "GET", "/api/plugins", 200)["plugins"];
  std::vector<std::string> got;
  for (const auto& p : list) {
    got.push_back(p["name"].get<std::string>() + " | " + p["category"].get<std::string>() + " | " +
                  p.value("shell_path", std::string("-")));
  }
  const std::string newer = (dir / "WaveShell1-VST3 15.3.vst3").string();
  // Both shell copies hold the same classes, and all four are taken from 15.3. Names are those of
  // the classes; only the unlisted shell shows its file name.
  EXPECT_EQ(got, (std::vector<std::string>{"Bass Slapper Stereo | instrument | " + newer,
                                           "CLA-76 Stereo | effect | " + newer, "H-Reverb Stereo | effect | " + newer,
                                           "Plain Stereo | effect | " + newer, "QM Long Delay FX | effect | -",
                                           "QM Quiet FX | effect | -", "QM Test FX | effect | -",
                                           "QM Test Synth | instrument | -", "WaveShell3-VST3 9 | effect | -"}));
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[8]["supported"], false);
  EXPECT_EQ(list[8]["unsupported_reason"], SHELL_UNLISTED_REASON_TEXT);
  EXPECT_EQ(list[8]["probe_failed"], true);
  EXPECT_EQ(list[4]["path"], (dir / "adelay.vst3").string());
  EXPECT_EQ(list[5]["path"], (dir / "quietfx.vst3").string());
  // The bundle of two classes without a moduleinfo: the engine lists them.
  EXPECT_EQ(list[6]["path"], (dir / "Multi.vst3").string() + "|class=51A1C0DE7E575A029A1B2C3D00000001");
  // The class ID is appended to path alone, which keeps the two records of one bundle apart;
  // bundle_path stays a path that exists on disk.
  EXPECT_EQ(list[6]["bundle_path"], (dir / "Multi.vst3").string());

  // The unlisted shell asks for one rescan in this process, not two.
  const double first = saved_at();
  // The failed shell makes this GET scan again and save, so the stamp moves. The next one finds
  // the single retry spent and answers from the cache.
  call(be.port(), "GET", "/api/plugins", 200);
  const double second = saved_at();
  EXPECT_NE(second, first);
  call(be.port(), "GET", "/api/plugins", 200);
  EXPECT_EQ(saved_at(), second);
}

// Each audio class of a bundle is a record of its own with its own maker
// (read from a JSON5 moduleinfo); a maker's folder under ~/.vst3 names the
// maker of a bundle without one.
TEST_F(CatalogueHttp, EachClassOfABundleIsARecordWithItsOwnMaker) {
  const fs::path dir = box_.root() / "home" / ".vst3";
  test::copy_bundle(QM_TEST_DUO_BUNDLE, dir / "qm-test-duo.vst3");
  test::copy_bundle(QM_TEST_SYNTH_BUNDLE, dir / "Folder Maker" / "qm-test-synth.vst3");
  // One class, named in a moduleinfo: the class's name lists it, not the file's.
  test::copy_bundle(QM_TEST_FX_BUNDLE, dir / "adelay.vst3");
  // The adjacent literals join into one JSON text. The top-level Name and the class Name differ in
  // case, which shows which of the two is listed.
  test::put_file(dir / "adelay.vst3" / "Contents" / "Resources" / "moduleinfo.json",
                 R"({"Name": "adelay", "Factory Info": {"Vendor": "Delay Co"}, "Classes": [{"CID": ")"
                 "51A1C0DE7E575A029A1B2C3D00000001"
                 R"(", "Category": "Audio Module Class", "Name": "ADelay", "Sub Categories": ["Fx", "Delay"]}]})");
  test::put_file(box_.root() / "appdata" / "plugin_search_paths.json", "[\"" + dir.string() + "\"]");
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  Json list = call(be.port(), "GET", "/api/plugins", 200)["plugins"];
  std::vector<std::string> got;
  for (const auto& p : list)
    got.push_back(p["name"].get<std::string>() + " | " + p["path"].get<std::string>() + " | " +
                  p["category"].get<std::string>() + " | " + p["manufacturer"].get<std::string>());
  const std::string duo = (dir / "qm-test-duo.vst3").string();
  // A class ID is appended to the path only where a bundle holds several classes, so ADelay keeps
  // the bare path. ADelay has no vendor on its class and takes the factory's; the synth has no
  // moduleinfo and takes the folder above it.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ADelay | " + (dir / "adelay.vst3").string() + " | effect | Delay Co",
                     "QM Duo FX | " + duo + "|class=" QM_DUO_FX_ID " | effect | Duo Effects Co",
                     "QM Duo Synth | " + duo + "|class=" QM_DUO_SYNTH_ID " | instrument | Duo Synth Makers",
                     "qm-test-synth | " + (dir / "Folder Maker" / "qm-test-synth.vst3").string() +
                         " | instrument | Folder Maker",
                 }));
}

// With the engine naming the classes of every bundle, a VST2 build still
// points at its loadable twin: by its bundle's file name where the class is
// named apart from it, by the class name in a bundle of several.
TEST_F(CatalogueHttp, AVst2BuildPointsAtItsTwinWhenTheEngineNamesTheClasses) {
  const fs::path dir = box_.plugins() / "twins";
  test::copy_bundle(QM_TEST_RAMP_FX_BUNDLE, dir / "qm-test-ramp-fx.vst3");  // its class: "QM Ramp FX"
  test::copy_bundle(QM_TEST_MULTI_BUNDLE, dir / "Multi.vst3", true);        // "QM Test FX", "QM Test Synth"
  // The first shares its stem with a bundle file, the second matches a class name once underscores
  // and spaces count as equal, and the third matches nothing.
  for (const char* name : {"qm-test-ramp-fx.so", "QM_Test_Synth.so", "Lonely.so"})
    fs::copy_file(QM_TEST_VST2_LIBRARY, dir / name);
  test::put_file(box_.root() / "appdata" / "plugin_search_paths.json", "[\"" + dir.string() + "\"]");
  auto with_engine = env();
  with_engine["QM_NATIVE_FX_BINARY"] = QM_CATALOGUE_ENGINE;
  BackendProcess be(with_engine, free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const Json list = call(be.port(), "GET", "/api/plugins", 200)["plugins"];
  std::map<std::string, Json> by_name;
  for (const auto& p : list) by_name[p["name"].get<std::string>()] = p;
  // The bundle is listed under its class name, so qm-test-ramp-fx below can find it only by the
  // file name.
  ASSERT_EQ(by_name.count("QM Ramp FX"), 1u) << list.dump();
  struct Case {
    const char* vst2;
    std::string twin;
  } cases[] = {
      {"qm-test-ramp-fx", (dir / "qm-test-ramp-fx.vst3").string()},
      {"QM_Test_Synth", (dir / "Multi.vst3").string() + "|class=51A1C0DE7E575A019A1B2C3D00000001"},
      {"Lonely", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vst2);
    const Json& vst2 = by_name[c.vst2];
    EXPECT_EQ(vst2["type"], "VST2");
    EXPECT_EQ(vst2["alternative_path"], c.twin);
    EXPECT_EQ(vst2["alternative_type"], c.twin.empty() ? "" : "VST3");
  }
}

TEST_F(CatalogueHttp, RegistryFilesAreReadAtStart) {
  const fs::path appdata = box_.root() / "appdata";
  // The value 7 is not a record and is dropped at start with a log line; the second entry lacks a
  // name and is kept, which makes 3 + 1 = 4 records below.
  test::put_file(appdata / "plugin_blacklist.json", R"({"/gone/A.vst3": 7, "/gone/B.vst3": {"error": "x"}})");
  test::put_file(appdata / "plugin_category_overrides.json", R"({"/x": "effect", "/y": "auto"})");
  test::put_file(appdata / "plugin_search_paths.json", "[\"" + lib_.string() + "\"]");
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  Json list = call(be.port(), "GET", "/api/plugins", 200);
  ASSERT_EQ(list["plugins"].size(), 4u) << list.dump();
  EXPECT_EQ(list["plugins"][3]["path"], "/gone/B.vst3");
  EXPECT_EQ(list["plugins"][3]["name"], "B.vst3");
  EXPECT_NE(be.out().find("[BLACKLIST] dropped 1 blacklist entries that are not records"), std::string::npos)
      << be.out();
}

// sha256sum prints the digest, 64 hex digits, ahead of the file name. The double dash ends the
// options and the quotes let the path hold spaces; the path must not contain a single quote.
std::string sha256sum_of(const fs::path& file) {
  return qm::test::tool_output("sha256sum -- '" + file.string() + "'").substr(0, 64);
}

// A new host build gives every plug-in a fresh chance: the backend drops the
// failure records of other builds at start and keeps the user's entries.
TEST_F(CatalogueHttp, StartDropsFailureRecordsOfOtherHostBuilds) {
  const fs::path appdata = box_.root() / "appdata";
  const fs::path host = box_.root() / "host-engine";
  // 3 << 20 is 3,145,728 bytes of filler between a head and a tail, so a fingerprint of the first
  // part alone, or one that lost the end, would not match.
  const std::string host_bytes = "engine build\n" + std::string(3 << 20, '\x5a') + "tail";
  test::put_file(host, host_bytes);
  // What the fingerprint covers, hashed by the system tool.
  test::put_file(box_.root() / "hashed", "app=7.1.2\n" + host_bytes);
  // The fingerprint is the first 16 of the 64 hex digits. The version in the hashed text has to
  // equal the QM_APP_VERSION given to the backend below.
  const std::string build = sha256sum_of(box_.root() / "hashed").substr(0, 16);
  ASSERT_EQ(build.size(), 16u);

  // What decides is kind and host: Manual has neither and counts as the user's own, Current names
  // this build, Stale names another, Hostless has a kind without a host, and Odd is not a record
  // at all.
  const std::string blacklist =
      R"({"/p/Manual.vst3": {"name": "Manual", "type": "VST3", "manufacturer": "", "error": "by hand"},)"
      R"( "/p/Current.vst3": {"name": "Current", "error": "boom", "kind": "crash", "host": ")" +
      build +
      R"(", "failures": 1},)"
      R"( "/p/Stale.vst3": {"name": "Stale", "error": "old", "kind": "error", "host": "0123456789abcdef"},)"
      R"( "/p/Hostless.vst3": {"name": "Hostless", "error": "older", "kind": "crash"},)"
      R"( "/p/Odd.vst3": 5})";
  struct Case {
    const char* what;
    std::string host_file;
    std::vector<std::string> kept;
    std::string line;
  };
  // In the first case Stale and Hostless make up the 2 cleared; Odd goes too but is not counted.
  // In the second the host file cannot be read from its start, so no failure can be tied to the
  // current build and Current is dropped as well.
  const std::vector<Case> cases = {
      {"fingerprinted",
       host.string(),
       {"/p/Manual.vst3", "/p/Current.vst3"},
       "[BLACKLIST] cleared 2 failure(s) recorded by an earlier plug-in host build"},
      {"host unreadable", "/proc/self/mem", {"/p/Manual.vst3"}, "[BLACKLIST] could not fingerprint the plug-in host: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each start below changes the file, so every round puts the full set back first.
    test::put_file(appdata / "plugin_blacklist.json", blacklist);
    auto e = env();
    e["QM_NATIVE_FX_BINARY"] = c.host_file;
    e["QM_APP_VERSION"] = "7.1.2";
    e["QUILLMERE_SKIP_PREWARM"] = "1";
    BackendProcess be(e, free_port());
    ASSERT_TRUE(be.wait_ready()) << be.err();
    Json list = call(be.port(), "GET", "/api/plugins", 200);
    std::vector<std::string> listed;
    for (const auto& plugin : list["plugins"]) {
      if (plugin["blacklisted"] == true) listed.push_back(plugin["path"].get<std::string>());
    }
    // The sorted copy is for the served list, which has an order of its own; c.kept stays in the
    // order of the file for the check on disk.
    std::vector<std::string> kept = c.kept;
    std::sort(listed.begin(), listed.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listed, kept) << list.dump();
    EXPECT_NE(be.out().find(c.line), std::string::npos) << be.out();
    Json saved = parse_json(file_bytes(appdata / "plugin_blacklist.json"));
    std::vector<std::string> on_disk;
    for (const auto& [path, entry] : saved.items()) on_disk.push_back(path);
    // Compared without sorting: Manual still comes before Current, so dropping entries keeps the
    // file's order.
    EXPECT_EQ(on_disk, c.kept);
  }

  // A second start of the same build finds nothing to drop and writes nothing.
  const std::string before =
      R"({"/p/Manual.vst3": {"name": "Manual", "error": "by hand"}, "/p/Current.vst3": {"name": "Current", )"
      R"("error": "boom", "kind": "crash", "host": ")" +
      build + R"("}})";
  // The text has no line breaks, while the backend saves with line breaks and indents. Equal bytes
  // at the end therefore show that the file was not written again, not merely that its contents
  // match.
  test::put_file(appdata / "plugin_blacklist.json", before);
  auto e = env();
  e["QM_NATIVE_FX_BINARY"] = host.string();
  e["QM_APP_VERSION"] = "7.1.2";
  e["QUILLMERE_SKIP_PREWARM"] = "1";
  BackendProcess be(e, free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  EXPECT_EQ(be.out().find("cleared"), std::string::npos) << be.out();
  EXPECT_EQ(file_bytes(appdata / "plugin_blacklist.json"), before);
}

}  // namespace
}  // namespace qm::plugins
