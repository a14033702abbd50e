// The registry files (blacklist, category overrides) and the served list
// that lays them over a scan.
#include <gtest/gtest.h>

#include <chrono>

#include "app/app_state.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "catalogue_support.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "plugins/catalogue/catalogue_routes.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"
#include "plugins/catalogue/scanner/host_marks.hpp"

namespace qm::plugins {
namespace {

using test::file_bytes;
using test::put_file;
namespace fs = std::filesystem;

// Gives each test two private folders: "appdata", named by an environment variable, for the files
// in current use, and "base", the storage base directory, for the old blacklist. The tests drive
// the loaders, setters and route functions, then compare the registry snapshots with the bytes on
// disk. The registry itself belongs to the whole process, so a fresh sandbox alone does not
// isolate a test.
class CatalogueRegistry : public testing::Test {
 protected:
  CatalogueRegistry()
      : data_("QUILLMERE_USER_DATA", (box_.root() / "appdata").string()), old_base_(app::storage_base_dir()) {}
  void SetUp() override {
    app::set_storage_base_dir((box_.root() / "base").string());
    auto& reg = app::plugin_registry();
    // The maps outlive a test, so they are emptied here under the registry's lock; otherwise
    // entries of an earlier test would show up in the snapshots. plugin_host_build is not cleared
    // here: a test that sets it has to reset it.
    std::lock_guard lock(reg.lock);
    reg.blacklist = Json::object();
    reg.category_overrides = Json::object();
  }
  void TearDown() override { app::set_storage_base_dir(old_base_); }
  fs::path current() const { return box_.root() / "appdata" / "plugin_blacklist.json"; }
  fs::path legacy() const { return box_.root() / "base" / "plugin_blacklist.json"; }
  fs::path overrides() const { return box_.root() / "appdata" / "plugin_category_overrides.json"; }

  // The order of these members matters: data_ is built from box_.root(), so box_ has to be
  // declared first. Destruction runs the other way round, and data_ ends while the sandbox still
  // exists.
  test::CatalogueSandbox box_;
  test::ScopedEnv data_;
  // Read in the constructor, before SetUp points the base at the sandbox. TearDown puts it back,
  // or later tests in this process would go on using a folder of a finished one.
  std::string old_base_;
};

// The current file wins as soon as it holds a JSON object; only otherwise is the legacy file read,
// and then also written to the current place. With "[1]" as the current file, a legacy file
// replaces it, while without one the map ends empty and "[1]" stays on disk.
TEST_F(CatalogueRegistry, BlacklistLoadsFromTheCurrentFileElseTheLegacyOne) {
  const std::string entry = R"({"/p/A.vst3": {"name": "A", "type": "VST3", "manufacturer": "", "error": "boom"}})";
  struct Case {
    const char* what;
    std::optional<std::string> current, legacy;
    Json expected;
    // Compared byte for byte, so that a needless rewrite shows: in the "both" case the compact
    // one-line text must survive, where a pass through the writer would have indented it.
    std::optional<std::string> current_after;  // nullopt: no file
  };
  const Json a = parse_json(entry);
  // The copy is not a byte copy: the one-line legacy entry comes out indented by two blanks, with
  // its keys still in the order they had (name, type, manufacturer, error).
  const std::string copied =
      "{\n  \"/p/A.vst3\": {\n    \"name\": \"A\",\n    \"type\": \"VST3\",\n    \"manufacturer\": \"\",\n    "
      "\"error\": \"boom\"\n  }\n}";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt, Json::object(), std::nullopt},
      {"legacy only: copied", std::nullopt, entry, a, copied},
      {"both: current only", R"({"/p/B": {"name": "B"}})", entry, parse_json(R"({"/p/B": {"name": "B"}})"),
       R"({"/p/B": {"name": "B"}})"},
      {"current an array: legacy", "[1]", entry, a, copied},
      {"current an array, no legacy", "[1]", std::nullopt, Json::object(), "[1]"},
      {"entries that are not records dropped", R"({"/p/x": 3, "/p/B": {"name": "B"}, "/p/y": "z"})", std::nullopt,
       parse_json(R"({"/p/B": {"name": "B"}})"), R"({"/p/x": 3, "/p/B": {"name": "B"}, "/p/y": "z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one sandbox, so both files go first. The map in memory is not cleared:
    // "current an array, no legacy" follows a case that loaded /p/A and still expects an empty
    // map, which shows that a load replaces the map even when it finds nothing usable.
    fs::remove(current());
    fs::remove(legacy());
    if (c.current) put_file(current(), *c.current);
    if (c.legacy) put_file(legacy(), *c.legacy);
    testing::internal::CaptureStdout();
    load_blacklist();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(blacklist_snapshot(), c.expected);
    EXPECT_EQ(fs::exists(current()), c.current_after.has_value());
    if (c.current_after) {
      EXPECT_EQ(file_bytes(current()), *c.current_after);
    }
    // The move to the new place is a copy; the legacy file has to stay where it was.
    if (c.legacy) {
      EXPECT_TRUE(fs::exists(legacy()));
    }
  }
}

// Loading the blacklist also clears leftovers of interrupted writes from the data folder. Age is
// the criterion tested: a temporary last written five minutes ago goes, one written just now
// stays. The exact limit between the two is not fixed here.
TEST_F(CatalogueRegistry, StartUpSweepsTemporariesOfAKilledWriter) {
  const fs::path stale = box_.root() / "appdata" / ".plugin_blacklist.json.tmp-0123456789ab";
  const fs::path fresh = box_.root() / "appdata" / ".plugin_scan_cache.json.tmp-0123456789ac";
  put_file(stale, "{\"half");
  put_file(fresh, "{\"half");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // Has to follow put_file, since writing the file sets its time to now and would undo the
  // backdating.
  fs::last_write_time(stale, old);
  load_blacklist();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));  // may belong to a writer still at work
}

// Words are matched exactly: "Instrument" is dropped for its capital letter, "auto" because it is
// not one of the two stored values, and 3 because it is no string. The second load shows that a
// file of the wrong shape empties the map instead of leaving /a and /e from the first.
TEST_F(CatalogueRegistry, OverridesKeepOnlyTheTwoCategories) {
  put_file(overrides(), R"({"/a": "instrument", "/b": "Instrument", "/c": "auto", "/d": 3, "/e": "effect"})");
  load_category_overrides();
  EXPECT_EQ(category_overrides_snapshot(), parse_json(R"({"/a": "instrument", "/e": "effect"})"));
  put_file(overrides(), "[]");
  load_category_overrides();
  EXPECT_EQ(category_overrides_snapshot(), Json::object());
}

TEST_F(CatalogueRegistry, WritesAreAsciiIndentedAndReplacedWhole) {
  // With the data folder gone, the setter has to create it before it can write.
  fs::remove_all(box_.root() / "appdata");
  Json entry{{"name", "\u00dcber"}, {"type", "VST3"}, {"manufacturer", ""}, {"error", ""}};
  set_blacklist_entry("/p/U.vst3", entry);
  EXPECT_EQ(file_bytes(current()),
            "{\n  \"/p/U.vst3\": {\n    \"name\": \"\\u00dcber\",\n    \"type\": \"VST3\",\n    \"manufacturer\": "
            "\"\",\n    \"error\": \"\"\n  }\n}");
  // An empty optional erases the entry. Erasing the last one leaves a file holding "{}" instead of
  // removing the file.
  set_blacklist_entry("/p/U.vst3", std::nullopt);
  EXPECT_EQ(file_bytes(current()), "{}");
  // The architecture cache is written with one blank per level.
  write_plugin_state_json((box_.root() / "appdata" / "arch.json").string(),
                          [] {
                            // The value is handed over as a callable that builds it, and the last
                            // argument is the indent width: 1 here, where the blacklist file above
                            // has two blanks per level.
                            return Json{{"k", Json{{"x", 1}}}};
                          },
                          1);
  EXPECT_EQ(file_bytes(box_.root() / "appdata" / "arch.json"), "{\n \"k\": {\n  \"x\": 1\n }\n}");
}

// Adding, replacing and removing an entry each change the map and the file together. When the file
// cannot be written, the call has to throw and the map has to return to its earlier content, so
// memory and disk do not drift apart.
TEST_F(CatalogueRegistry, AFailedWriteIsReportedAndUndone) {
  set_blacklist_entry("/p/A", Json{{"name", "A"}});
  set_blacklist_entry("/p/B", Json{{"name", "B"}});
  fs::remove(current());
  fs::create_directories(current());  // a folder stands where the file goes
  EXPECT_THROW(set_blacklist_entry("/p/C", Json{{"name", "C"}}), OSError);
  EXPECT_THROW(set_blacklist_entry("/p/A", Json{{"name", "A2"}}), OSError);
  EXPECT_THROW(set_blacklist_entry("/p/A", std::nullopt), OSError);
  // The text comparison covers the order too: /p/A has to come before /p/B again, which would fail
  // if the undone removal had put /p/A back at the end.
  EXPECT_EQ(to_json_text(blacklist_snapshot(), JsonStyle::Protocol),
            R"({"/p/A": {"name": "A"}, "/p/B": {"name": "B"}})");
  // The route answers 500 with the reason.
  try {
    // The detail is a fixed opening followed by the system's reason, which varies. Hence
    // rfind(prefix, 0) == 0, a "starts with" test, in place of comparing the whole text.
    add_to_blacklist(Json{{"path", "/p/D"}, {"name", "D"}});
    ADD_FAILURE() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.detail().get<std::string>().rfind("Could not save the plug-in blacklist: ", 0), 0u);
  }
  // This write still succeeds, because the overrides file is not blocked yet. Only then does a
  // folder take its place, so the "auto" below, which would remove the override, fails and must
  // leave "effect" in the map.
  set_category_override("/p/A", "effect");
  fs::remove(overrides());
  fs::create_directories(overrides());
  try {
    set_plugin_category(Json{{"path", "/p/A"}, {"category", "auto"}});
    ADD_FAILURE() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.detail().get<std::string>().rfind("Could not save the category overrides: ", 0), 0u);
  }
  EXPECT_EQ(category_overrides_snapshot(), Json({{"/p/A", "effect"}}));
  // No temporary is left beside the targets.
  for (const auto& e : fs::directory_iterator(box_.root() / "appdata")) {
    EXPECT_FALSE(is_atomic_temporary_name(e.path().filename().string())) << e.path();
  }
}

// The category is compared with its letter case, and an empty path is refused with the same
// message although its category is valid. The check comes before the write, so no overrides file
// appears.
TEST_F(CatalogueRegistry, CategoryRouteRefusesOtherWords) {
  for (const Json& body :
       {Json{{"path", "/p/A"}, {"category", "Effect"}}, Json{{"path", ""}, {"category", "effect"}}}) {
    try {
      set_plugin_category(body);
      ADD_FAILURE() << "accepted " << body.dump();
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "category must be instrument, effect or auto");
    }
  }
  EXPECT_FALSE(fs::exists(overrides()));
}

// ---------------------------------------------------------------------------
// Served list

Json rec(const std::string& name, const std::string& type, const std::string& path) {
  // The category stands for what the scan found by itself. It is "instrument" in each record, so
  // an override to "effect" can be told apart from the automatic value.
  return Json{{"name", name}, {"path", path}, {"type", type}, {"manufacturer", "M"}, {"category", "instrument"}};
}

// Seven scanned records become eight served ones: the Kontakt AU is hidden, which leaves six in
// scan order, and two blacklist entries without a served record are added at the end. served[i] is
// therefore scan[i + 1] for i from 0 to 5, and indexes 6 and 7 are the orphans.
TEST_F(CatalogueRegistry, ServedListHidesKontaktAuPointsAtTwinsAndMarksUnhostables) {
  PluginList scan = {rec("Kontakt 7", "AU", "/p/Kontakt 7.COMPONENT"),
                     rec("Kontakt 7", "VST3", "/p/Kontakt 7.vst3"),
                     rec("Synth", "VST2", "/p/Synth.so"),
                     rec("QM Synth Engine", "VST3", "/p/synth.vst3"),  // its class named apart from its file
                     rec("Lonely", "VST2", "/p/Lonely.so"),
                     rec("Old", "VST3", "/p/Old.vst3"),
                     rec("Mine", "VST2", "/p/Mine.so")};
  // Runs before "Old" is changed by hand, because marking writes the support fields itself. The
  // 32-bit reason belongs to the win32 marks and would not come out of a pass for "linux".
  mark_host_support(scan, "linux");
  scan[5]["supported"] = false;
  scan[5]["unsupported_reason"] = VST3_WIN_32BIT_REASON;
  add_to_blacklist(Json{{"path", "/p/Mine.so"}, {"name", "Mine"}, {"error", "crashed"}});
  add_to_blacklist(Json{{"path", "/p/Kontakt 7.COMPONENT"}, {"name", ""}});
  {
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    // Put straight into the map to get an entry with no "name" key at all. The block ends the lock
    // before the calls below, which work on the same registry.
    reg.blacklist["/gone/Orphan.vst3"] = Json{{"error", "old"}};
  }
  set_plugin_category(Json{{"path", "/p/synth.vst3"}, {"category", "effect"}});

  PluginList served = served_plugin_list(scan);
  for (auto& p : served) blacklist_unhostable(p);
  ASSERT_EQ(served.size(), 8u);
  EXPECT_EQ(served[0]["path"], "/p/Kontakt 7.vst3");

  const Json& vst2 = served[1];
  // The VST2 record "Synth" finds this twin by file name: the class is called "QM Synth Engine",
  // but "synth.vst3" has the same stem when letter case is ignored.
  EXPECT_EQ(vst2["alternative_path"], "/p/synth.vst3");
  EXPECT_EQ(vst2["alternative_type"], "VST3");
  EXPECT_EQ(vst2["blacklisted"], true);
  EXPECT_EQ(vst2["blacklist_error"],
            "VST2 cannot be hosted: the audio engine loads VST3 and Audio Unit only. Use the VST3/AU build instead: "
            "/p/synth.vst3");
  EXPECT_EQ(vst2["unhostable_format"], true);
  EXPECT_EQ(vst2["unsupported_reason"], VST2_UNSUPPORTED_REASON);

  const Json& twin = served[2];
  // An override replaces the served category, while category_auto keeps the scan's value, so the
  // client can show both and offer the way back.
  EXPECT_EQ(twin["category"], "effect");
  EXPECT_EQ(twin["category_auto"], "instrument");
  EXPECT_EQ(twin["category_override"], "effect");
  EXPECT_EQ(twin["blacklisted"], false);
  EXPECT_FALSE(twin.contains("unhostable_format"));

  EXPECT_EQ(served[3]["blacklist_error"], "VST2 cannot be hosted: the audio engine loads VST3 and Audio Unit only.");
  EXPECT_EQ(served[3]["alternative_path"], "");
  EXPECT_EQ(served[4]["blacklist_error"], VST3_WIN_32BIT_REASON);
  // Also a VST2 build, but it has its own blacklist entry: the recorded "crashed" is kept and the
  // format reason does not overwrite it.
  EXPECT_EQ(served[5]["blacklist_error"], "crashed");
  EXPECT_FALSE(served[5].contains("unhostable_format"));

  // Orphans in the blacklist's order, exactly six keys.
  EXPECT_EQ(
      to_json_text(served[6], JsonStyle::Protocol),
      R"({"path": "/p/Kontakt 7.COMPONENT", "name": "", "type": "", "manufacturer": "", "blacklisted": true, "blacklist_error": ""})");
  EXPECT_EQ(
      to_json_text(served[7], JsonStyle::Protocol),
      R"({"path": "/gone/Orphan.vst3", "name": "Orphan.vst3", "type": "", "manufacturer": "", "blacklisted": true, "blacklist_error": "old"})");

  // "auto" removes the override, and the same scan list then gives "instrument" again, so the
  // first call did not write the override into it. One orphan is gone, hence 7 = 6 + 1. Removing a
  // path that is not listed is no error.
  set_plugin_category(Json{{"path", "/p/synth.vst3"}, {"category", "auto"}});
  remove_from_blacklist(Json{{"path", "/gone/Orphan.vst3"}});
  remove_from_blacklist(Json{{"path", "/never/there"}});
  PluginList again = served_plugin_list(scan);
  EXPECT_EQ(again.size(), 7u);
  EXPECT_EQ(again[2]["category"], "instrument");
  EXPECT_EQ(again[2]["category_override"], "");
}

// A record without a name is not skipped or given a default: the whole call throws.
TEST_F(CatalogueRegistry, RecordsWithoutANameStopTheServedList) {
  PluginList scan = {Json{{"path", "/p/x"}, {"supported", true}}};
  EXPECT_THROW(served_plugin_list(scan), KeyError);
}

// A new host build gives every plug-in a fresh chance: failure records of
// another (or an unknown) build go at start, the user's own entries stay.
TEST_F(CatalogueRegistry, StartDropsFailuresOfOtherHostBuilds) {
  // Six records cover the rule. A non-empty "kind" makes an entry a failure; with "kind" absent
  // (M) or empty (K) it counts as the user's and stays, whatever its host. For build
  // "aaaaaaaaaaaaaaaa", S, H and E go, which makes 3; with no fingerprint F cannot be matched
  // either, which makes 4.
  const std::string manual = R"({"name": "M", "type": "VST3", "manufacturer": "", "error": "by hand"})";
  const std::string fresh = R"({"name": "F", "kind": "crash", "host": "aaaaaaaaaaaaaaaa", "failures": 1})";
  const std::string stale = R"({"name": "S", "kind": "error", "host": "bbbbbbbbbbbbbbbb", "failures": 2})";
  const std::string hostless = R"({"name": "H", "kind": "crash", "failures": 1})";
  const std::string emptyhost = R"({"name": "E", "kind": "crash", "host": "", "failures": 1})";
  const std::string kindless = R"({"name": "K", "kind": "", "host": "bbbbbbbbbbbbbbbb"})";
  const std::string all = "{\"/p/M\": " + manual + ", \"/p/F\": " + fresh + ", \"/p/S\": " + stale +
                          ", \"/p/H\": " + hostless + ", \"/p/E\": " + emptyhost + ", \"/p/K\": " + kindless + "}";
  struct Case {
    const char* what;
    std::string build;  // this run's fingerprint; empty: could not be taken
    std::string file;
    std::vector<std::string> kept;
    int cleared;  // 0: no line and the file left untouched
  };
  const std::vector<Case> cases = {
      {"other builds and hostless records go, in order", "aaaaaaaaaaaaaaaa", all, {"/p/M", "/p/F", "/p/K"}, 3},
      {"no fingerprint: every failure goes", "", all, {"/p/M", "/p/K"}, 4},
      {"same build: nothing to do",
       "aaaaaaaaaaaaaaaa",
       "{\"/p/M\": " + manual + ", \"/p/F\": " + fresh + "}",
       {"/p/M", "/p/F"},
       0},
      {"manual entries only", "", "{\"/p/M\": " + manual + "}", {"/p/M"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(current(), c.file);
    testing::internal::CaptureStdout();
    load_blacklist();
    {
      auto& reg = app::plugin_registry();
      std::lock_guard lock(reg.lock);
      // Set after the load and before the clean-up, which compares each failure's "host" with this
      // value.
      reg.plugin_host_build = c.build;
    }
    drop_failures_from_other_hosts();
    const std::string out = testing::internal::GetCapturedStdout();
    const Json loaded = parse_json(c.file);
    Json expected = Json::object();
    for (const auto& path : c.kept) expected[path] = loaded[path];
    EXPECT_EQ(blacklist_snapshot(), expected);
    EXPECT_EQ(blacklist_snapshot().dump(), expected.dump()) << "the order of the map is kept";
    if (c.cleared > 0) {
      EXPECT_NE(out.find("[BLACKLIST] cleared " + std::to_string(c.cleared) +
                         " failure(s) recorded by an earlier plug-in host build\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(parse_json(file_bytes(current())), expected);
    } else {
      EXPECT_EQ(out.find("cleared"), std::string::npos) << out;
      // The files are written compactly, so a save with the usual indentation would change the
      // bytes even if the entries were the same.
      EXPECT_EQ(file_bytes(current()), c.file) << "nothing written";
    }
  }
  auto& reg = app::plugin_registry();
  std::lock_guard lock(reg.lock);
  // SetUp does not touch this field, so the last case's build would otherwise reach later tests.
  reg.plugin_host_build.reset();
}

}  // namespace
}  // namespace qm::plugins
