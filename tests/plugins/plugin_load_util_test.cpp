// The instantiation rules: VST2 refusal, sub-plug-in choice, names from
// error texts, the VST3 twin, and instantiate_plugin against the real test
// bundles and stand-in classes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "plugins/plugin_load_util.hpp"
#include "qm_test_plugins.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;

// Each path either raises a ValueError with the exact message or passes silently. The extension is
// compared without regard to case, and both slash styles work as separators and may trail.
TEST(PluginLoadRules, RefusesVst2FilesOnly) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> refusal;  // the quoted base and the name, or none
  };
  // Builds the expected text from the last path component as written and the name without its
  // extension. For "C:\\VST\\My.Synth.Dll\\" these are "My.Synth.Dll" and "My.Synth": just the
  // last extension goes.
  const auto msg = [](const std::string& base, const std::string& name) {
    return "'" + base +
           "' is a VST2 plug-in. The audio engine hosts VST3 and Audio Unit only, so this file can never load. "
           "Install or select the VST3 build of " +
           name + " instead.";
  };
  // A name that is all extension, such as ".vst", stands for itself. A .so inside a .vst3 bundle
  // is accepted although a bare .so is refused, and a file inside a .vst folder is judged by its
  // own name, which has no extension here.
  const std::vector<Case> cases = {
      {"/Library/Audio/Plug-Ins/VST/Foo.vst", msg("Foo.vst", "Foo")},
      {"/Library/Audio/Plug-Ins/VST/Foo.VST/", msg("Foo.VST", "Foo")},
      {"/opt/vst/Bar.SO", msg("Bar.SO", "Bar")},
      {"C:\\Program Files\\VSTPlugins\\Foo.dll", msg("Foo.dll", "Foo")},
      {"C:\\VST\\My.Synth.Dll\\", msg("My.Synth.Dll", "My.Synth")},
      {"plain.so", msg("plain.so", "plain")},
      {".vst", msg(".vst", ".vst")},
      {"/x/.vst", msg(".vst", ".vst")},
      {"/x/A.vst3", std::nullopt},
      {"/x/A.VST3/", std::nullopt},
      {"/x/A.component", std::nullopt},
      {"/x/A.vst3/Contents/x86_64-linux/A.so", std::nullopt},
      {"/x/B.vst/Contents/MacOS/B", std::nullopt},
      {"/x/readme.txt", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<absent>"));
    if (c.refusal) {
      try {
        refuse_unhostable_format(c.path);
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), *c.refusal);
      }
    } else {
      // An absent path and an empty one land here too: neither is refused.
      EXPECT_NO_THROW(refuse_unhostable_format(c.path));
    }
  }
}

// The rules run in order and the first that settles the choice wins. Comparison ignores case and
// surrounding blanks, but the name comes back exactly as listed, so " drums fx " keeps its spaces.
TEST(PluginLoadRules, ChoosesTheSubPluginByStemThenSingleNonFxThenPrefix) {
  struct Case {
    std::string path;
    std::vector<std::string> names;
    std::string chosen;
  };
  // For Piano.vst3 no name equals "piano" and three are non-FX. "Organ" shares no prefix, "Piano
  // Grand" starts with the stem and is listed before "Piano Upright", so it is chosen. When no
  // prefix matches either, the first name is taken.
  const std::vector<Case> cases = {
      // equality wins, FX variants included
      {"/p/Drums.vst3", {"Drums FX", "Drums"}, "Drums"},
      {"/p/Drums FX.vst3", {"Drums", " drums fx "}, " drums fx "},
      // no equal name, one non-FX name
      {"/p/Drums.vst3", {"Drums Kit FX", "Drums Kit"}, "Drums Kit"},
      {"/any/Thing.vst3", {"A Surround", "B"}, "B"},
      {"/any/Thing.vst3", {"Reverb MFX", "Verb Effect", "Delay"}, "Delay"},
      // several non-FX names: the first sharing a prefix with the stem, either way round
      {"/p/Piano.vst3", {"Organ", "Piano Grand", "Piano Upright"}, "Piano Grand"},
      {"/p/Piano Grand Deluxe.vst3", {"Organ", "Piano Grand", "Strings"}, "Piano Grand"},
      {"/p/Piano.vst3", {"Organ", "Strings"}, "Organ"},
      // all FX variants, no prefix: the first name
      {"/p/Zeta.vst3", {"Alpha FX", "Beta Effect"}, "Alpha FX"},
      {"/p/Beta.vst3", {"Alpha FX", "Beta Effect"}, "Beta Effect"},
      // a trailing separator leaves an empty stem: every name starts with it
      {"/p/Strings.vst3/", {"Organ", "Strings"}, "Organ"},
      // fx inside a word is not a variant; " fx " inside is
      {"/p/Q.vst3", {"Efx Chain", "Drum fx bus"}, "Efx Chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(choose_sub_plugin_name(c.path, c.names), c.chosen);
  }
}

TEST(PluginLoadRules, NamesFromErrorTextsAndTheClassQuery) {
  using V = std::vector<std::string>;
  // Without the "following values" phrase the text yields no names, even though it speaks of
  // several plug-ins.
  EXPECT_EQ(parse_names_from_error("contains 2 plugins"), V{});
  // Quoted text ahead of the phrase is not a plug-in name, so "Early" is skipped.
  EXPECT_EQ(parse_names_from_error("\"Early\" contains 2; pass plugin_name with one of the following values: "
                                   "\"QM Test Synth\", \"QM Test FX\""),
            (V{"QM Test Synth", "QM Test FX"}));
  // Empty quotes are dropped, and so is a quote that is never closed.
  EXPECT_EQ(parse_names_from_error("following values: \"\", \"A\" and \"B\" then \"unclosed"), (V{"A", "B"}));

  PluginClass with_query;
  with_query.get_plugin_names_for_file = [](const std::string&) { return V{"From Query"}; };
  PluginClass empty_query;
  empty_query.get_plugin_names_for_file = [](const std::string&) { return V{}; };
  PluginClass failing_query;
  failing_query.get_plugin_names_for_file = [](const std::string&) -> V { throw RuntimeError("unreadable"); };
  PluginClass no_query;
  const std::string text = "pass plugin_name, one of the following values: \"From Text\"";
  // A query that returns names takes precedence over the error text.
  EXPECT_EQ(names_for_file(&with_query, "/p/x.vst3", text), V{"From Query"});
  // An empty answer, a throwing query, a missing query and a null class all fall back to the text.
  // The vector type is spelled out because a bare braced list mixing pointers and nullptr has no
  // deducible type.
  for (const PluginClass* cls : std::vector<const PluginClass*>{&empty_query, &failing_query, &no_query, nullptr})
    EXPECT_EQ(names_for_file(cls, "/p/x.vst3", text), V{"From Text"});

  // The scan marker is matched without regard to case.
  EXPECT_TRUE(is_au_scan_failure("Unsupported Plugin Format Or Scan Failure: /x.component"));
  // Audio Units being unavailable is a different error from a failed scan, and it must not start
  // the VST3 fallback.
  EXPECT_FALSE(is_au_scan_failure(plughost::AUDIO_UNIT_UNAVAILABLE));
}

// Gives each test its own temporary tree with sibling Components and VST3 folders, the layout in
// which a twin is looked up.
class PluginLoadTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's tree.
    root = fs::temp_directory_path() / ("qm_load_rules_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root);
    fs::create_directories(root / "Components");
    fs::create_directories(root / "VST3");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a real bundle linked into
  // the tree survives.
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(PluginLoadTree, FindsTheVst3TwinBesideComponents) {
  fs::create_directories(root / "VST3" / "Echo.vst3");
  std::ofstream(root / "VST3" / "Solo.vst3") << "x";  // a file counts too
  // The .component is never created on disk: the twin is derived from the path, and just the VST3
  // side has to exist.
  const std::string echo = (root / "Components" / "Echo.component").string();
  EXPECT_EQ(vst3_twin_for_component(echo), (root / "VST3" / "Echo.vst3").string());
  // A trailing slash does not change which twin is found.
  EXPECT_EQ(vst3_twin_for_component(echo + "/"), (root / "VST3" / "Echo.vst3").string());
  EXPECT_EQ(vst3_twin_for_component((root / "Components" / "Solo.component").string()),
            (root / "VST3" / "Solo.vst3").string());
  EXPECT_EQ(vst3_twin_for_component((root / "Components" / "Missing.component").string()), std::nullopt);
  // The folder name must be exactly "Components". On a file system that ignores case this call
  // finds the existing folder and creates nothing, yet the lower-case spelling in the path still
  // gives no twin.
  fs::create_directories(root / "components");
  EXPECT_EQ(vst3_twin_for_component((root / "components" / "Echo.component").string()), std::nullopt);
  EXPECT_EQ(vst3_twin_for_component(std::nullopt), std::nullopt);
  EXPECT_EQ(vst3_twin_for_component(""), std::nullopt);
}

// Which loader a stand-in was asked for; not a std::exception, so it passes
// through instantiate_plugin untouched.
struct LoaderCalled {
  std::string which;
  std::string path;
  std::optional<std::string> name;
};

// Each loader throws its tag and arguments instead of returning a plug-in, so a test can see the
// choice without loading anything. The empty second member leaves the classes without a name
// query.
HostingLibrary recording_library() {
  HostingLibrary lib;
  lib.load_plugin = [](const std::string& p, const std::optional<std::string>& n) -> PluginPtr {
    throw LoaderCalled{"generic", p, n};
  };
  lib.vst3_plugin = PluginClass{[](const std::string& p, const std::optional<std::string>& n) -> PluginPtr {
                                  throw LoaderCalled{"vst3", p, n};
                                },
                                {}};
  lib.audio_unit_plugin = PluginClass{[](const std::string& p, const std::optional<std::string>& n) -> PluginPtr {
                                        throw LoaderCalled{"au", p, n};
                                      },
                                      {}};
  return lib;
}

TEST(PluginLoadRules, PicksTheClassByThePathAndRefusesVst2BeforeLoading) {
  struct Case {
    std::string path;
    std::string which;
  };
  // The extension may sit on an inner path component and in either case:
  // "/p/A.vst3/Contents/x/A.so" goes to the VST3 class because of its parent bundle. A path with
  // neither extension goes to the generic loader.
  const std::vector<Case> cases = {
      {"/p/A.vst3", "vst3"},
      {"/p/A.VST3", "vst3"},
      {"/p/A.vst3/Contents/x/A.so", "vst3"},
      {"/p/B.component", "au"},
      {"/p/B.Component/Contents", "au"},
      {"/p/C.bundle", "generic"},
      {"/p/A.vst3/", "vst3"},
  };
  const HostingLibrary lib = recording_library();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      (void)instantiate_plugin(c.path, lib);
      ADD_FAILURE() << "no loader called";
    } catch (const LoaderCalled& called) {
      EXPECT_EQ(called.which, c.which);
      // The path reaches the loader as given, trailing slash included.
      EXPECT_EQ(called.path, c.path);
      // The first attempt names no plug-in; a name is passed on a retry.
      EXPECT_EQ(called.name, std::nullopt);
    }
  }
  // An absent class leaves the generic loader.
  HostingLibrary no_classes = recording_library();
  no_classes.vst3_plugin.reset();
  try {
    (void)instantiate_plugin("/p/A.vst3", no_classes);
    ADD_FAILURE();
  } catch (const LoaderCalled& called) {
    EXPECT_EQ(called.which, "generic");
  }
  // Had a loader been reached, LoaderCalled would have been thrown and the type check would fail,
  // so this also proves that the refusal comes first.
  EXPECT_THROW((void)instantiate_plugin("/p/Old.dll", lib), ValueError);
}

// Loading a bundle with several plug-ins fails at first, then the names are gathered, one is
// chosen and the load is repeated with it.
TEST(PluginLoadRules, RetriesAMultiPluginBundleWithTheChosenName) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& m) { lines.push_back(m); };
  PluginPtr plugin = instantiate_plugin(QM_TEST_MULTI_BUNDLE, HostingLibrary::real(), log);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->name(), "QM Test Synth");
  // One line means one retry. It lists the names in the order found, followed by the choice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "bundle holds 2 plugins ['QM Test Synth', 'QM Test FX']; loading 'QM Test Synth'");

  // Without the class's name query the names come from the error text.
  HostingLibrary no_query = HostingLibrary::real();
  // An empty function counts as no query, which forces the names to be parsed from the first
  // error's message.
  no_query.vst3_plugin->get_plugin_names_for_file = {};
  plugin = instantiate_plugin(QM_TEST_MULTI_BUNDLE, no_query);
  EXPECT_EQ(plugin->name(), "QM Test Synth");

  // A multi-plug-in error that names nothing is the first error.
  HostingLibrary nameless;
  int second_attempts = 0;
  nameless.vst3_plugin =
      PluginClass{[&](const std::string&, const std::optional<std::string>& n) -> PluginPtr {
                    // A name is present on a retry alone, so this counts second attempts and not
                    // the first.
                    if (n) ++second_attempts;
                    throw plughost::PluginLoadError("The bundle contains 3 plugins; pass plugin_name");
                  },
                  [](const std::string&) { return std::vector<std::string>{}; }};
  try {
    (void)instantiate_plugin("/p/Many.vst3", nameless);
    ADD_FAILURE();
  } catch (const plughost::PluginLoadError& e) {
    EXPECT_STREQ(e.what(), "The bundle contains 3 plugins; pass plugin_name");
  }
  // The query returns nothing and the message has no list of values, so there is no name to retry
  // with and the original error comes out.
  EXPECT_EQ(second_attempts, 0);
}

// A failure that is not about several plug-ins must reach the caller unaltered, with no retry and
// nothing logged.
TEST(PluginLoadRules, OtherLoadFailuresPassThroughUnchanged) {
  const std::string missing = "/nonexistent/qm/Nothing.vst3";
  std::string direct;
  try {
    // Loads the same path directly to obtain the reference message, so the test need not repeat
    // the library's wording.
    plughost::VST3Plugin p(missing);
  } catch (const std::exception& e) {
    direct = e.what();
  }
  // Guards the comparison below: an empty text would mean that the direct load did not fail.
  ASSERT_FALSE(direct.empty());
  for (const std::string& path : {missing, std::string(QM_TEST_NOFACTORY_BUNDLE)}) {
    std::vector<std::string> lines;
    try {
      (void)instantiate_plugin(path, HostingLibrary::real(), [&](const std::string& m) { lines.push_back(m); });
      ADD_FAILURE() << path;
    } catch (const plughost::PluginLoadError& e) {
      // The reference message belongs to the missing path; for the bundle without a factory the
      // error type and the silent log are what is checked.
      if (path == missing) {
        EXPECT_EQ(e.what(), direct);
      }
    }
    EXPECT_TRUE(lines.empty());
  }
}

// An Audio Unit class whose scan always fails, beside the real VST3 class.
HostingLibrary unscannable_audio_units(int& au_calls) {
  HostingLibrary lib = HostingLibrary::real();
  lib.audio_unit_plugin =
      PluginClass{[&au_calls](const std::string& p, const std::optional<std::string>&) -> PluginPtr {
                    ++au_calls;
                    // This text contains the marker that is_au_scan_failure looks for, which is
                    // what opens the way to the fallback.
                    throw plughost::PluginLoadError("Unsupported plugin format or scan failure: " + p);
                  },
                  {}};
  return lib;
}

TEST_F(PluginLoadTree, FallsBackFromAnUnscannableAudioUnitToItsVst3Twin) {
  // The link puts the real effect bundle under the name derived from qm-test-fx.component, so the
  // twin loads for real.
  fs::create_directory_symlink(QM_TEST_FX_BUNDLE, root / "VST3" / "qm-test-fx.vst3");
  const std::string au = (root / "Components" / "qm-test-fx.component").string();
  int au_calls = 0;
  std::vector<std::string> lines;
  PluginPtr plugin =
      instantiate_plugin(au, unscannable_audio_units(au_calls), [&](const std::string& m) { lines.push_back(m); });
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->name(), "QM Test FX");
  // The Audio Unit is tried once and not again after the fallback.
  EXPECT_EQ(au_calls, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"AU could not be scanned; falling back to VST3 " +
                                            (root / "VST3" / "qm-test-fx.vst3").string()});
  // The same without a log function.
  EXPECT_EQ(instantiate_plugin(au, unscannable_audio_units(au_calls))->name(), "QM Test FX");
}

// When the twin fails as well, the caller gets the Audio Unit's error, since that is the file it
// asked for; the twin's failure appears in the log.
TEST_F(PluginLoadTree, AFailedTwinLeavesTheAudioUnitsError) {
  // The folder exists, so it is found as a twin and tried, but there is nothing in it to load.
  fs::create_directories(root / "VST3" / "Broken.vst3");  // no binary inside
  const std::string au = (root / "Components" / "Broken.component").string();
  int au_calls = 0;
  std::vector<std::string> lines;
  try {
    (void)instantiate_plugin(au, unscannable_audio_units(au_calls), [&](const std::string& m) { lines.push_back(m); });
    ADD_FAILURE();
  } catch (const plughost::PluginLoadError& e) {
    // The path in the message ends in .component, which shows that the error is the first one and
    // not the twin's.
    EXPECT_EQ(std::string(e.what()), "Unsupported plugin format or scan failure: " + au);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "AU could not be scanned; falling back to VST3 " + (root / "VST3" / "Broken.vst3").string());
  // rfind with position 0 tests for a prefix; the rest of the line depends on the loader's own
  // message.
  EXPECT_EQ(lines[1].rfind("VST3 fallback failed: ", 0), 0u) << lines[1];

  // No twin, or an error without the scan marker: no fallback at all.
  lines.clear();
  EXPECT_THROW((void)instantiate_plugin((root / "Components" / "Alone.component").string(),
                                        unscannable_audio_units(au_calls),
                                        [&](const std::string& m) { lines.push_back(m); }),
               plughost::PluginLoadError);
  EXPECT_TRUE(lines.empty());
  // The Broken.vst3 folder is still there, so a twin could be found. The real class reports Audio
  // Units as unavailable, which lacks the scan marker, so the twin is not tried and the log stays
  // empty.
  try {
    (void)instantiate_plugin(au, HostingLibrary::real(), [&](const std::string& m) { lines.push_back(m); });
    ADD_FAILURE();
  } catch (const plughost::PluginLoadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(plughost::AUDIO_UNIT_UNAVAILABLE, 0), 0u) << e.what();
  }
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace qm::plugins
