// Loading: which paths load, which fail and how the failures read.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "platform/plughost/plughost.hpp"
#include "qm_test_plugins.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::plughost {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using qm::test::TempDir;

// Turns the outcome of a load into text that the tests can match. A load that succeeds gives
// "<loaded>", so a missing failure shows in the test output; an exception of another type is not
// caught and fails the test.
std::string load_error(const std::string& path) {
  try {
    load_plugin(path);
  } catch (const PluginLoadError& e) {
    return e.what();
  }
  return "<loaded>";
}

// Covers both ways in, load_plugin and the VST3Plugin constructor, and both kinds of plug-in.
TEST(LoadPlugin, TheTestBundlesLoadWithTheirNames) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  EXPECT_EQ(synth->name(), "QM Test Synth");
  EXPECT_EQ(synth->plugin_name(), "QM Test Synth");
  EXPECT_TRUE(synth->is_instrument());
  // path() gives back the path as it was passed in.
  EXPECT_EQ(synth->path(), QM_TEST_SYNTH_BUNDLE);
  auto fx = VST3Plugin(std::string(QM_TEST_FX_BUNDLE) + "/");  // a trailing separator is fine
  EXPECT_EQ(fx.name(), "QM Test FX");
  EXPECT_TRUE(fx.is_effect());
}

TEST(LoadPlugin, ASingleFileModuleLoadsToo) {
  // A module given as its library file rather than its bundle folder.
  const std::string library = std::string(QM_TEST_FX_BUNDLE) + "/Contents/" + QM_TEST_BUNDLE_ARCH + "/qm-test-fx.so";
  auto fx = load_plugin(library);
  EXPECT_EQ(fx->name(), "QM Test FX");
}

// Each kind of bad path has its own message, so a user can tell a wrong folder from a broken or
// unsupported plug-in.
TEST(LoadPlugin, BadPathsFailWithAClearReason) {
  TempDir tmp;
  const fs::path plain_dir = tmp.path() / "Presets";
  fs::create_directories(plain_dir);
  const fs::path empty_bundle = tmp.path() / "Empty.vst3";
  // The folder for the binary exists but is empty, so the failure is about the missing binary and
  // not about the bundle's name or layout.
  fs::create_directories(empty_bundle / "Contents" / QM_TEST_BUNDLE_ARCH);
  const fs::path text_file = tmp.path() / "notes.vst3";
  std::ofstream(text_file) << "not a library";

  struct Case {
    std::string path;
    std::string expected;
  };
  // The last two rows are judged by their ending alone, in any case and with a trailing slash, and
  // the test creates neither path. The text file carries the .vst3 ending, so it gets as far as
  // being opened as a library.
  const Case cases[] = {
      {(tmp.path() / "Missing.vst3").string(), "The plug-in path does not exist: "},
      {plain_dir.string(), "Not a VST3 bundle (the folder name does not end in .vst3)"},
      {empty_bundle.string(), std::string("The VST3 bundle holds no ") + QM_TEST_BUNDLE_ARCH + " binary"},
      {QM_TEST_NOFACTORY_BUNDLE, "exports no GetPluginFactory, so it is not a VST3 plug-in"},
      {QM_TEST_VST2_LIBRARY, "This is a VST2 plug-in, which cannot be hosted; select its VST3 build instead"},
      {text_file.string(), "Could not load the plug-in binary"},
      {"/Library/Audio/Plug-Ins/Components/Some.component", "Audio Unit plug-ins are not available on this platform"},
      {"/x/Some.COMPONENT/", "Audio Unit plug-ins are not available on this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string error = load_error(c.path);
    EXPECT_THAT(error, HasSubstr(c.expected));
  }
  // The message also names the path that was missing.
  EXPECT_THAT(load_error((tmp.path() / "Missing.vst3").string()), HasSubstr("Missing.vst3"));
}

TEST(LoadPlugin, AudioUnitClassAlwaysFails) {
  EXPECT_THROW(AudioUnitPlugin("/tmp/Some.component"), PluginLoadError);
  EXPECT_THROW(AudioUnitPlugin::get_plugin_names_for_file("/tmp/Some.component"), PluginLoadError);
  // This block only reads the message. That the constructor throws at all is already checked
  // above, so no failure is needed after it.
  try {
    AudioUnitPlugin p("/tmp/Some.component");
  } catch (const PluginLoadError& e) {
    EXPECT_THAT(e.what(), HasSubstr(AUDIO_UNIT_UNAVAILABLE));
  }
}

// With several plug-ins and no name the load fails and lists the choices; a name from that list
// then picks one.
TEST(LoadPlugin, ABundleWithSeveralPluginsNeedsAName) {
  const std::string error = load_error(QM_TEST_MULTI_BUNDLE);
  // The instantiation rules pick a plug-in from exactly these words.
  EXPECT_THAT(error, HasSubstr("plugin_name"));
  EXPECT_THAT(error, HasSubstr("contains"));
  // The names are quoted and stand in the same order in which get_plugin_names_for_file returns
  // them.
  EXPECT_THAT(error, HasSubstr("following values: \"QM Test Synth\", \"QM Test FX\""));

  EXPECT_EQ(VST3Plugin::get_plugin_names_for_file(QM_TEST_MULTI_BUNDLE),
            (std::vector<std::string>{"QM Test Synth", "QM Test FX"}));
  auto fx = load_plugin(QM_TEST_MULTI_BUNDLE, "QM Test FX");
  EXPECT_FALSE(fx->is_instrument());
  auto synth = VST3Plugin(QM_TEST_MULTI_BUNDLE, "QM Test Synth");
  EXPECT_TRUE(synth.is_instrument());
  // An unknown name is an error; the load does not fall back to the first plug-in.
  EXPECT_THROW(load_plugin(QM_TEST_MULTI_BUNDLE, "QM Test Organ"), PluginLoadError);
  EXPECT_THROW(VST3Plugin::get_plugin_names_for_file("/nonexistent/X.vst3"), PluginLoadError);
}

// A class id picks one class whatever its place; a role picks the role's
// first class, so an instrument host never starts the effect listed first.
TEST(LoadPlugin, AClassIdOrARolePicksTheClassOfABundle) {
  const std::string duo = QM_TEST_DUO_BUNDLE;
  // The id is appended to the path as "|class=", with or without a slash before it. It outranks
  // the role: the third row asks for an effect but names the synth's id, and gets the synth.
  struct Case {
    std::string path;
    PluginRole role = PluginRole::Any;
    const char* name = "";
    bool instrument = false;
  } cases[] = {
      {duo, PluginRole::Instrument, "QM Duo Synth", true},
      {duo, PluginRole::Effect, "QM Duo FX", false},
      {duo + "/|class=" QM_DUO_SYNTH_ID, PluginRole::Effect, "QM Duo Synth", true},
      {duo + "|class=" QM_DUO_FX_ID, PluginRole::Any, "QM Duo FX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // No plug-in name is passed, so the id or the role alone makes the choice.
    auto plugin = load_plugin(c.path, std::nullopt, c.role);
    EXPECT_EQ(plugin->name(), c.name);
    EXPECT_EQ(plugin->is_instrument(), c.instrument);
  }
  // The suffix stays in path(), so loading that path again picks the same class.
  EXPECT_EQ(load_plugin(duo + "|class=" QM_DUO_SYNTH_ID)->path(), duo + "|class=" QM_DUO_SYNTH_ID);
  // An id the bundle does not hold fails, and no other class is taken instead. The bare path
  // below, with neither id nor role, asks for a name as the other bundle did.
  EXPECT_THAT(load_error(duo + "|class=51A1C0DE7E575A019A1B2C3D00000002"), HasSubstr("no audio class with the id"));
  EXPECT_THAT(load_error(duo), HasSubstr("plugin_name"));
}

TEST(LoadPlugin, ManyInstancesLoadAndUnloadCleanly) {
  // Each load opens the module; the last instance to go unloads it.
  for (int round = 0; round < 3; ++round) {
    // Two instances of one module and one of another live side by side, and one of the pair goes
    // while its twin stays.
    auto a = load_plugin(QM_TEST_SYNTH_BUNDLE);
    auto b = load_plugin(QM_TEST_SYNTH_BUNDLE);
    auto c = load_plugin(QM_TEST_FX_BUNDLE);
    auto pa = a->parameter("Gain");
    // From here on only pa holds the first instance. Writing and reading the value below would
    // touch freed memory if a parameter did not share ownership of its plug-in.
    a.reset();
    // A parameter keeps its instance alive.
    pa.set_value(1.5);
    EXPECT_DOUBLE_EQ(pa.value(), 1.5);
  }
}

// Covers an instrument and an effect; both must raise the dedicated exception type, not a general
// plug-in error.
TEST(ShowEditor, PluginsWithoutAnEditorSaySo) {
  for (const char* bundle : {QM_TEST_SYNTH_BUNDLE, QM_TEST_FX_BUNDLE}) {
    auto plugin = load_plugin(bundle);
    try {
      plugin->show_editor();
      // A normal return must fail the test, as the catch below would otherwise be skipped without
      // a trace.
      ADD_FAILURE() << "show_editor returned";
    } catch (const EditorUnavailableError& e) {
      // The text is compared in full, not as a part of a longer message.
      EXPECT_STREQ(e.what(), "This VST3 does not provide an editor.");
    }
  }
}

}  // namespace
}  // namespace qm::plughost
