// The persisted rack and the rule for saved plug-in paths: the rule's
// reasons against a small folder fixture, the restore's readings of each
// setting, and restores of slots through the fake hosting library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/storage/plugin_path_policy.hpp"
#include "common/base64.hpp"
#include "fx_fake_library.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/fx_rack_persist.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::FakeParamSpec;
using testing::FakePluginSpec;

// A private tree outside the system temporary folder: plug-in folder, data
// folder and a temporary folder of its own; the scanner of this process is
// made to search the plug-in folder.
struct Sandbox {
  // Declared first because members are built in declaration order: root is initialised from
  // scratch.path(), and the folder must exist for as long as the paths below it are in use.
  qm::test::TempDir scratch{"qm-fx-persist", fs::current_path()};
  fs::path root = scratch.path(), plugins, data, tmp;
  Sandbox() {
    plugins = root / "plugins";
    data = root / "data";
    tmp = root / "tmp";
    for (const auto& d : {plugins, data, tmp}) fs::create_directories(d);
    ::setenv("QUILLMERE_USER_DATA", data.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Runs last, once the folders exist and both environment variables already point into this
    // tree.
    save_custom_search_paths({plugins.string()});
  }
};

// The tree is built on the first call and shared by the later ones, so its folders and the two
// environment variables stay in place across tests. Tests therefore have to clear away what they
// put into it.
Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

// --- the path rule against explicit folders

class SavedPathRule : public ::testing::Test {
 protected:
  // Rebuilds the whole fixture for each test, clearing first so that leftovers of an interrupted
  // test cannot make a link creation fail with "already exists". The folder vst3x begins with the
  // same letters as vst3 but is a sibling of it, which tells a comparison by path component from
  // one by string prefix.
  void SetUp() override {
    base_ = sandbox().root / "rule";
    fs::remove_all(base_);
    for (auto d : {"vst3", "vst3x", "data", "tmp", "Aud", "vst3/Bundle.vst3", "vst3x/Other.vst3", "data/x.vst3",
                   "tmp/up.vst3", "au/Thing.component"})
      fs::create_directories(base_ / d);
    // Two links sit inside the plug-in folder but lead out of it, so their location alone looks
    // acceptable and only the resolved target gives them away. The third does the opposite: alias
    // lies outside vst3 by name and resolves into it.
    fs::create_directory_symlink(base_ / "data/x.vst3", base_ / "vst3/ToData.vst3");
    fs::create_directory_symlink(base_ / "tmp/up.vst3", base_ / "vst3/ToTmp.vst3");
    fs::create_directory_symlink(base_ / "vst3", base_ / "alias");
  }
  void TearDown() override { fs::remove_all(base_); }
  // The three callables give the plug-in folders, the data folder and the temporary folder, in
  // that order. The roots are captured by value, since the parameter is gone once this returns;
  // the other two capture the fixture and must not be called after it.
  app::SavedPluginPathSources sources(std::vector<std::string> roots) {
    return {[roots] { return roots; }, [this] { return (base_ / "data").string(); },
            [this] { return (base_ / "tmp").string(); }};
  }
  std::string p(const std::string& rel) { return (base_ / rel).string(); }
  fs::path base_;
};

// Each refused path has to meet its own reason, so the order of the checks matters. For example,
// data/x.vst3 lies inside a listed root and still has to be refused for being in the data folder.
TEST_F(SavedPathRule, ReasonsInTheirOrder) {
  const std::string au = "it is an Audio Unit";
  // With the base folder itself as a root, data and tmp count as being inside a plug-in folder.
  // Without it, those rows could be refused for lying outside the folders and would prove nothing
  // about the data and temporary rules.
  const std::vector<std::string> roots{p("vst3"), p("au"), p("")};  // the last contains the data folder
  struct Case {
    Json path;
    bool allow_au;
    // Only the start of the message is compared; an empty optional means the path must be
    // accepted.
    std::optional<std::string> reason_start;
  } cases[] = {
      {p("vst3/Bundle.vst3"), false, std::nullopt},
      {p("alias/Bundle.vst3"), false, std::nullopt},  // through a link alias of the folder
      {42, false, "the saved plug-in path is not a file path"},
      {nullptr, false, "the saved plug-in path is not a file path"},
      {p("au/Thing.component"), false, au},
      {p("au/THING.COMPONENT/Contents/x"), false, au},
      {p("au/Thing.component"), true, std::nullopt},
      {p("data/x.vst3"), false, app::_RESTORE_INSIDE_APP_DATA},
      {p("vst3/ToData.vst3"), false, app::_RESTORE_INSIDE_APP_DATA},  // a link pointing into the data folder
      {p("tmp/up.vst3"), false, "it is inside the temporary folder"},
      {p("vst3/ToTmp.vst3"), false, "it is inside the temporary folder"},
  };
  for (const auto& c : cases) {
    auto got = app::saved_plugin_path_refusal(c.path, c.allow_au, sources(roots));
    if (!c.reason_start) {
      EXPECT_FALSE(got) << c.path << ": " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->rfind(*c.reason_start, 0), 0u) << c.path << ": " << *got;
    }
  }
}

// Four ways to be outside: a sibling sharing the prefix "vst3", the plug-in folder itself, a path
// with a ".." component even though it leads back to an accepted bundle, and a name directly in
// the base folder. All give exactly the same reason.
TEST_F(SavedPathRule, OutsideTheFolders) {
  const std::vector<std::string> roots{p("vst3")};
  for (const std::string& path : {p("vst3x/Other.vst3"), p("vst3"), p("vst3/../vst3/Bundle.vst3"), p("elsewhere.vst3")})
    EXPECT_EQ(app::saved_plugin_path_refusal(path, false, sources(roots)), std::string(app::_RESTORE_OUTSIDE_ROOTS))
        << path;
}

// An OSError from a source must not escape the check: it becomes a refusal with the error's text
// in brackets, so a folder that cannot be determined counts against the path. The second half
// supplies a valid root containing the bundle, which lets the check get as far as the data folder.
TEST_F(SavedPathRule, FailingSourcesBecomeReasons) {
  app::SavedPluginPathSources no_roots{[]() -> std::vector<std::string> { throw qm::OSError("denied"); },
                                       [] { return std::string(); }, [] { return std::string(); }};
  EXPECT_EQ(app::saved_plugin_path_refusal(p("vst3/Bundle.vst3"), false, no_roots),
            "the plug-in folders could not be read (denied)");
  app::SavedPluginPathSources no_data{[this] { return std::vector<std::string>{p("vst3")}; },
                                      []() -> std::string { throw qm::OSError("no home"); },
                                      [] { return std::string(); }};
  EXPECT_EQ(app::saved_plugin_path_refusal(p("vst3/Bundle.vst3"), false, no_data),
            "the Quillmere data folder could not be resolved (no home)");
}

TEST(InsidePluginRoot, CaseAndNormalFormDoNotMatter) {
  // "é" composed in the folder, decomposed in the path.
  EXPECT_TRUE(_inside_plugin_root("/Plug/Caf\x65\xcc\x81/X.vst3", {"/plug/caf\xc3\xa9"}));
  // The sharp s has to match "SS", which needs full case folding and not just lower-casing. The
  // literal is split because a hex escape takes every hex digit that follows: unsplit, the "e"
  // would be read as part of \x9f.
  EXPECT_TRUE(_inside_plugin_root("/PLUG/STRASSE/x.vst3", {"/plug/stra\xc3\x9f"
                                                           "e"}));
  // A ".." component refuses the path even where it would resolve to a place inside the root.
  EXPECT_FALSE(_inside_plugin_root("/plug/x/./../x/a.vst3", {"/plug/x"}));
  // An empty root matches nothing, and a path equal to a root is not inside it.
  EXPECT_FALSE(_inside_plugin_root("/plug/x.vst3", {"", "/plug/x.vst3"}));
  // Backslashes separate components too, the suffix is matched in any letter case, and the
  // matching component need not be the last. The next line shows that the component has to end
  // with the suffix, not merely contain it.
  EXPECT_TRUE(_is_audio_unit_path("C:\\Plug\\A.Component\\Contents"));
  EXPECT_FALSE(_is_audio_unit_path("/plug/a.componentx"));
}

// --- the rack's persisted form

class FxRackPersistTest : public ::testing::Test {
 protected:
  // The sandbox is requested before anything else so that the environment and search folders are
  // set before a rack exists. The hosting library is process-wide, hence the swap back in
  // TearDown.
  void SetUp() override {
    sandbox();
    lib_ = std::make_shared<FakeLibrary>();
    set_hosting_library(lib_);
  }
  // The racks are locals of the test bodies, so they are already destroyed when the library is
  // swapped back. The bundles are removed one by one because the sandbox outlives the test.
  void TearDown() override {
    set_hosting_library(plughost_hosting_library());
    for (const auto& p : made_) fs::remove_all(p);
  }
  // Creates the bundle as a real folder, so that it exists on disk, and registers its spec under
  // the same string that is returned. The fake library looks specs up by exact path; a different
  // spelling would silently get the default spec.
  std::string bundle(const std::string& name, FakePluginSpec spec = {}, fs::path dir = {}) {
    fs::path p = (dir.empty() ? sandbox().plugins : dir) / name;
    fs::create_directories(p);
    made_.push_back(p);
    lib_->specs[p.string()] = std::move(spec);
    return p.string();
  }
  std::shared_ptr<FakeLibrary> lib_;
  std::vector<fs::path> made_;
};

TEST_F(FxRackPersistTest, ANewRacksReportAndPersistedForm) {
  FXRack rack;
  Json d = rack.to_dict();
  Json p = rack.to_persist();
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  // The comparison covers the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "bypass_all", "tail_ms", "export_with_fx", "output_gain_db",
                                            "input_gain_db", "fxRoutingVersion", "slots"}));
  EXPECT_EQ(d["editorGeneration"], 0);
  EXPECT_EQ(p["tail_ms"], 3000);
  EXPECT_EQ(p["fxRoutingVersion"], 2);
  EXPECT_TRUE(p["output_gain_db"].is_number_float());
  ASSERT_EQ(p["slots"].size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const Json& s = p["slots"][i];
    EXPECT_EQ(s["index"], i);
    EXPECT_TRUE(s["plugin_path"].is_null() && s["state"].is_null() && s["native_state"].is_null() &&
                s["parameters"].is_null());
    // The report leaves the state out altogether, where the persisted form carries the key with
    // null.
    EXPECT_FALSE(d["slots"][i].contains("state"));
  }
}

// Shows which settings tolerate bad input and where they are limited. Gains are held between -48
// and 12, so 20 becomes 12.0 and -100 becomes -48.0; unreadable text, null and "nan" give 0.0. The
// tail drops its fraction (2500.9 gives 2500) and is held between 0 and 30000. A missing or
// unreadable routing version reads as 1, although a new rack writes 2.
TEST_F(FxRackPersistTest, RackSettingsAreReadTheirOwnWay) {
  struct Case {
    const char* data;
    int tail;
    double out_gain, in_gain;
    int version;
    bool enabled, bypass_all;
  } cases[] = {
      {"{}", 3000, 0.0, 0.0, 1, true, false},
      {R"({"export_with_fx": false, "enabled": 0, "bypass_all": "yes"})", 3000, 0.0, 0.0, 1, false, true},
      {R"({"output_gain_db": 20, "input_gain_db": -100, "fxRoutingVersion": "2"})", 3000, 12.0, -48.0, 2, true, false},
      {R"({"output_gain_db": "-6", "input_gain_db": "loud", "fxRoutingVersion": "x"})", 3000, -6.0, 0.0, 1, true,
       false},
      {R"({"output_gain_db": null, "input_gain_db": "", "fxRoutingVersion": null})", 3000, 0.0, 0.0, 1, true, false},
      {R"({"output_gain_db": "nan", "tail_ms": 2500.9})", 2500, 0.0, 0.0, 1, true, false},
      {R"({"tail_ms": " 4000 "})", 4000, 0.0, 0.0, 1, true, false},
      {R"({"tail_ms": 1000000000})", 30000, 0.0, 0.0, 1, true, false},
      {R"({"tail_ms": -5})", 0, 0.0, 0.0, 1, true, false},
  };
  for (const auto& c : cases) {
    FXRack rack;
    // Set to false beforehand so that the final check proves restore turned it on, even for the
    // record that says false.
    rack.export_with_fx = false;
    EXPECT_TRUE(rack.restore(Json::parse(c.data)).empty()) << c.data;
    EXPECT_EQ(rack.tail_ms, c.tail) << c.data;
    EXPECT_EQ(rack.output_gain_db, c.out_gain) << c.data;
    EXPECT_EQ(rack.input_gain_db, c.in_gain) << c.data;
    EXPECT_EQ(rack.fx_routing_version, c.version) << c.data;
    EXPECT_EQ(rack.enabled, c.enabled) << c.data;
    EXPECT_EQ(rack.bypass_all, c.bypass_all) << c.data;
    EXPECT_TRUE(rack.export_with_fx) << c.data;
  }
}

// The record has to be checked completely before anything is assigned. In the fourth one the first
// slot entry is fine and the second is not, yet "enabled" must not have been applied. A null tail
// is an error here, unlike a null gain.
TEST_F(FxRackPersistTest, MalformedRecordsFailWithTheRackUntouched) {
  FXRack rack;
  const std::string path = bundle("Keep.vst3");
  rack.load_slot(0, path);
  // Differs from the default of 3000, so a reset to defaults would be noticed as well as a partial
  // restore.
  rack.tail_ms = 1234;
  for (const char* data : {R"([1])", R"({"tail_ms": null, "enabled": false})", R"({"tail_ms": "long"})",
                           R"({"slots": [{}, 5], "enabled": false})", R"({"slots": {"0": {}}})"}) {
    EXPECT_THROW(rack.restore(Json::parse(data)), qm::Error) << data;
    EXPECT_EQ(rack.tail_ms, 1234) << data;
    EXPECT_TRUE(rack.enabled) << data;
    EXPECT_EQ(rack.slot(0).plugin_path, path) << data;
  }
}

// Both slots load the same path, but each gets its own instance with a copy of the spec, so their
// values are independent. The values set differ from the initial 0.5. The fake's state text holds
// no parameter values, so they can only come back through the saved parameters.
TEST_F(FxRackPersistTest, RoundTripKeepsPluginsStateParametersAndRouting) {
  FakePluginSpec spec;
  spec.params = {FakeParamSpec("mix", Json(0.5)), FakeParamSpec("feedback", Json(0.5))};
  const std::string path = bundle("Echo.vst3", spec);
  FXRack rack;
  rack.load_slot(0, path);
  rack.load_slot(3, path);
  rack.set_routing(3, Json::parse(R"({"type": "group", "groupId": "g1"})"));
  rack.set_parameter(0, "mix", 0.25);
  rack.set_parameter(3, "feedback", 0.75);
  rack.slot(3).bypass = true;
  rack.tail_ms = 800;
  const Json saved = rack.to_persist();

  FXRack back;
  EXPECT_TRUE(back.restore(saved).empty());
  const Json again = back.to_persist();
  EXPECT_EQ(again, saved);
  EXPECT_EQ(again["slots"][0]["parameters"]["mix"], 0.25);
  EXPECT_EQ(again["slots"][3]["parameters"]["feedback"], 0.75);
  EXPECT_EQ(back.active_slots(std::string("g1")).size(), 1u);  // slot 3 is bypassed
}

TEST_F(FxRackPersistTest, SlotProblemsAreCollectedInSlotOrder) {
  FakePluginSpec synth;
  synth.is_instrument = true;
  // Inside the sandbox but beside its plug-in folder, so the bundle exists and is refused for its
  // place alone.
  const std::string outside_dir = (sandbox().root / "elsewhere").string();
  const std::string outside = bundle("Foo.vst3", {}, outside_dir);
  const std::string instrument = bundle("Synth.vst3", synth);
  const std::string missing = (sandbox().plugins / "Gone.vst3").string();
  // The fifth entry stays empty: it leaves its slot without a plug-in and adds no error, which is
  // why four errors are expected.
  Json data = Json::parse(R"({"slots": [{}, {}, {}, {}, {}]})");
  data["slots"][0] = {{"plugin_path", missing}};
  data["slots"][1] = {{"plugin_path", instrument}};
  data["slots"][2] = {{"plugin_path", outside},
                      {"bypass", true},
                      {"enabled", false},
                      {"routing", {{"type", "group"}, {"groupId", "g7"}}}};
  // The position in the list decides the slot: the "index" of 0 is ignored and the error names
  // slot 3. With no text path there is no file name either, so the message shows "?".
  data["slots"][3] = {{"plugin_path", 7}, {"index", 0}};

  FXRack rack;
  const std::string kept = bundle("Kept.vst3");
  rack.load_slot(5, kept);
  std::ostringstream log;
  auto* old = std::cerr.rdbuf(log.rdbuf());
  auto errors = rack.restore(data);
  // Put back before the first assertion, since a failed ASSERT returns at once and would leave
  // std::cerr writing to a destroyed buffer.
  std::cerr.rdbuf(old);

  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "Slot 0: plugin file missing at '" + missing + "'");
  EXPECT_EQ(errors[1].rfind("Slot 1 (Synth.vst3): ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2], "Slot 2 (Foo.vst3): not loaded, " + std::string(_RESTORE_OUTSIDE_ROOTS) + ": '" + outside + "'");
  EXPECT_EQ(errors[3], "Slot 3 (?): not loaded, the saved plug-in path is not a file path: '7'");
  EXPECT_NE(log.str().find("[FX RESTORE] slot 2 refused: "), std::string::npos);
  EXPECT_NE(log.str().find("path='" + outside + "'"), std::string::npos);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(rack.slot(i).plugin) << i;
  // A refused plug-in does not discard the rest of its entry: bypass, enabled and routing are
  // still applied.
  EXPECT_TRUE(rack.slot(2).bypass);
  EXPECT_FALSE(rack.slot(2).enabled);
  EXPECT_EQ(rack.slot(2).routing["groupId"], "g7");
  EXPECT_EQ(rack.slot(5).plugin_path, kept);  // no entry: untouched
}

TEST_F(FxRackPersistTest, EntriesPastTheEighthAreIgnoredAndTheRescueRunsAfterwards) {
  const std::string path = bundle("Eight.vst3");
  Json data = {{"slots", Json::array()}};
  for (int i = 0; i < 10; ++i) data["slots"].push_back({{"plugin_path", path}});
  data["slots"][9] = 3;  // never read
  FXRack rack;
  std::vector<int> rescued;
  rack.set_after_load_hook([&](int i) {
    // Another thread must be able to take the lock: the rescue takes it itself.
    bool free = false;
    // The attempt is made from a second thread because a try_lock by a thread that already holds
    // the mutex would not answer the question. The join comes before the result is read, so there
    // is no race on it.
    std::thread([&] {
      free = rack._lock.try_lock();
      if (free) rack._lock.unlock();
    }).join();
    EXPECT_TRUE(free) << i;
    rescued.push_back(i);
  });
  EXPECT_TRUE(rack.restore(data).empty());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rack.slot(i).plugin_path, path);
  // The hook runs exactly once for each loaded slot, in ascending order.
  EXPECT_EQ(rescued, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(FxRackPersistTest, NativeStateComesBackAndAHostThatCannotStartLeavesTheInProcessInstance) {
  const std::string path = bundle("Native.vst3");
  const std::string missing = (sandbox().plugins / "Gone.vst3").string();
  // The length is given explicitly because the text contains a zero byte (6 + 1 + 5 = 12); built
  // from the literal alone, the string would end after "native".
  const std::string blob = qm::base64_encode(std::string("native\0bytes", 12));
  // The entries differ in one respect each: a host is wanted but cannot start, no host is wanted,
  // the plug-in is gone, and the state is not valid base64. Only the first and third report an
  // error. The second keeps its state without trying a host, and the fourth loads its plug-in and
  // drops the state.
  Json data = {{"slots", Json::array()}};
  data["slots"].push_back({{"plugin_path", path}, {"native_state", blob}, {"native_host", true}});
  data["slots"].push_back({{"plugin_path", path}, {"native_state", blob}, {"native_host", false}});
  data["slots"].push_back({{"plugin_path", missing}, {"native_state", blob}, {"native_host", true}});
  data["slots"].push_back({{"plugin_path", path}, {"native_state", "QQ="}, {"native_host", true}});  // bad padding

  FXRack rack;
  set_bridge_host_binary_for_testing(sandbox().root / "no-engine");  // neither engine nor Audio Unit build
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  const auto errors = rack.restore(data);
  std::cout.rdbuf(old);
  // The override is process-wide, so it is lifted straight after the restore, before an assertion
  // can end the test early.
  set_bridge_host_binary_for_testing(std::nullopt);

  ASSERT_EQ(errors.size(), 2u) << out.str();
  EXPECT_EQ(errors[0],
            "Slot 0: saved settings could not be reattached to the native plugin host (No Audio Unit version of 'Fake "
            "FX' is installed, so its editor cannot be hosted. Only the AU build can be.)");
  EXPECT_EQ(errors[1], "Slot 2: plugin file missing at '" + missing + "'");
  struct Expect {
    bool plugin;
    std::optional<std::string> native_state;
  } expect[] = {{true, blob}, {true, blob}, {false, std::nullopt}, {true, std::nullopt}};
  for (int i = 0; i < 4; ++i) {
    FXSlot& s = rack.slot(i);
    EXPECT_EQ(static_cast<bool>(s.plugin), expect[i].plugin) << i;
    EXPECT_FALSE(s.has_native_host()) << i;
    EXPECT_EQ(s.get_native_state_b64(), expect[i].native_state) << i;
  }
  // The written state is saved again with the project.
  EXPECT_EQ(rack.to_persist()["slots"][1]["native_state"], blob);
  // The slot whose host failed still renders in process.
  AudioBuffer<float> in(1, 64, 0.5f);
  EXPECT_EQ(rack.slot(0).process(in, 48000).at(0, 10), 0.5f);
}

TEST_F(FxRackPersistTest, OnlyASilentInsertIsOfferedToANativeHost) {
  FakePluginSpec silent;
  // A gain of zero makes every rendered sample zero, which is what counts as silent here.
  silent.gain = 0.0f;
  FXRack rack;
  rack.load_slot(0, bundle("Loud.vst3"));
  rack.load_slot(1, bundle("Mute.vst3", silent));                    // no installed Audio Unit build
  set_bridge_host_binary_for_testing(sandbox().root / "no-engine");  // no real-time engine either
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  // Slot 7 was never loaded, so this covers the empty slot, which has to answer false and not
  // throw.
  const bool empty = rack.host_natively_if_silent(7);
  const bool loud = rack.host_natively_if_silent(0);
  const bool mute = rack.host_natively_if_silent(1);
  std::cout.rdbuf(old);
  set_bridge_host_binary_for_testing(std::nullopt);
  EXPECT_FALSE(empty || loud || mute);
  // All three calls return false, so the log tells the cases apart: the loud slot is not
  // mentioned, while the silent one was recognised and only then found no host. It keeps its
  // in-process plug-in.
  EXPECT_EQ(out.str().find("slot 0"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("[FXRack] slot 1: 'Fake FX' renders silence"), std::string::npos) << out.str();
  EXPECT_FALSE(rack.slot(1).has_native_host());
  EXPECT_TRUE(rack.slot(1).plugin);
}

}  // namespace
}  // namespace qm::plugins
