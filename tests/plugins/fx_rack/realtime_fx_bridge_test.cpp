// The engine bridge against a stand-in engine that logs every command it gets
// and answers as the engine service does (render-file copies its input).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "common/files.hpp"
#include "native_host_support.hpp"
#include "platform/vst3/state_blob.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"
#include "qm_test_plugins.hpp"

#include <cstring>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using plugins::RealtimeFxBridge;

// Checks the exact command lines RealtimeFxBridge sends to its engine, and what it makes of the
// answers. The fixture selects a fake engine that appends each command to a log, which the tests
// read back by position; command ids count up from 1 across loads, states and renders, so an extra
// or missing command shifts the ones after it. Audio passes through files in the bridge's
// temporary folder, which goes away with stop or a failed start. The last test uses the real
// engine instead, to check sound and state together.
class RealtimeFxBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugins::set_bridge_host_binary_for_testing(fs::path(QM_FAKE_NATIVE_PEER));
    ::setenv("QM_FAKE_PEER_MODE", "engine", 1);
    ::setenv("QM_FAKE_PEER_LOG", log.c_str(), 1);
    // An empty folder with the bundle's name is enough, because start only needs the path to exist
    // and the fake engine loads nothing from it.
    fs::create_directories(plugin);
  }
  void TearDown() override {
    plugins::set_bridge_host_binary_for_testing(std::nullopt);
    ::unsetenv("QM_FAKE_PEER_MODE");
    ::unsetenv("QM_FAKE_PEER_LOG");
  }
  std::vector<std::string> commands() const { return read_lines(log); }
  // Must stay declared before log and plugin, whose initializers call dir.path; members are
  // initialized in declaration order.
  Scratch dir;
  std::string log = dir.path("engine.log");
  // The space in the name checks that a path with spaces reaches the engine in one piece.
  std::string plugin = dir.path("Echo Box.vst3");
};

TEST_F(RealtimeFxBridgeTest, RefusalsBeforeAndDuringStart) {
  {
    plugins::set_bridge_host_binary_for_testing(dir.root / "no-engine");
    RealtimeFxBridge bridge(plugin);
    EXPECT_THROW_MESSAGE(bridge.start(), "realtime FX host is not built: " + (dir.root / "no-engine").string());
    plugins::set_bridge_host_binary_for_testing(fs::path(QM_FAKE_NATIVE_PEER));
  }
  {
    RealtimeFxBridge bridge(dir.path("Nothing.vst3"));
    EXPECT_THROW_MESSAGE(bridge.start(), "no VST3 at: " + dir.path("Nothing.vst3"));
  }
  {
    ::setenv("QM_FAKE_PEER_MODE", "engine-no-detail", 1);
    RealtimeFxBridge bridge(plugin);
    // The engine refuses without giving a reason, and "no reply" fills the place of the missing
    // detail.
    EXPECT_THROW_MESSAGE(bridge.start(), "realtime FX host could not load 'Echo Box.vst3': no reply");
    EXPECT_FALSE(bridge.alive());
    EXPECT_FALSE(fs::exists(bridge.temp_dir()));
    ::setenv("QM_FAKE_PEER_MODE", "engine", 1);
  }
  {
    ::setenv("QM_FAKE_PEER_MODE", "silent", 1);  // never says ready
    RealtimeFxBridge bridge(plugin);
    bridge.set_startup_timeout_for_testing(0.3);
    EXPECT_THROW_MESSAGE(bridge.start(), "realtime FX host did not report ready");
    EXPECT_FALSE(bridge.alive());
    EXPECT_FALSE(fs::exists(bridge.temp_dir()));
    ::setenv("QM_FAKE_PEER_MODE", "engine", 1);
  }
  {
    const std::string odd = dir.path("odd\nname.vst3");
    fs::create_directories(odd);
    // The blocks above have logged load commands of their own. Removing the log leaves only this
    // run's commands for the check below; if none are logged, read_lines returns an empty list.
    fs::remove(log);
    RealtimeFxBridge bridge(odd);
    // Commands are one line each, so a newline in the path would split the load into two commands.
    // The bridge refuses before anything is sent.
    EXPECT_THROW_MESSAGE(bridge.start(), "refusing a host command that spans lines");
    EXPECT_FALSE(bridge.alive());
    for (const auto& line : commands()) EXPECT_EQ(line.rfind("load-plugin", 0), std::string::npos) << line;
  }
}

TEST_F(RealtimeFxBridgeTest, RendersThroughTemporaryFilesWithMatchedReplies) {
  RealtimeFxBridge bridge(plugin);
  bridge.start();
  EXPECT_TRUE(bridge.plugin_loaded());
  EXPECT_EQ(commands().at(0), "load-plugin 1 " + plugin);

  AudioBuffer<float> mono(1, 300);
  for (std::size_t i = 0; i < 300; ++i) mono.at(0, i) = 0.5f * std::sin(0.02f * static_cast<float>(i));
  AudioBuffer<float> out = bridge.process(mono, 44100);
  ASSERT_EQ(out.channels(), 2u);
  ASSERT_EQ(out.frames(), 300u);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 300; ++i) ASSERT_FLOAT_EQ(out.at(c, i), mono.at(0, i));
  const fs::path tmp = bridge.temp_dir();
  // The output path comes first, then a tab, then the input path. The id 2 appears in both file
  // names, as the load took id 1.
  EXPECT_EQ(commands().at(1), "render-file 2 0 " + (tmp / "out2.wav").string() + "\t" + (tmp / "in2.wav").string());
  EXPECT_EQ(count_entries(tmp, ""), 0);  // both render files removed

  AudioBuffer<float> three(3, 10);
  // Three different levels tell dropping from mixing: the outputs stay at exactly 0.1 and 0.2, so
  // the third channel is left out and not folded in.
  for (std::size_t i = 0; i < 10; ++i) {
    three.at(0, i) = 0.1f;
    three.at(1, i) = 0.2f;
    three.at(2, i) = 0.3f;
  }
  AudioBuffer<float> held = bridge.process_stream(three, 48000);
  EXPECT_FLOAT_EQ(held.at(0, 9), 0.1f);
  EXPECT_FLOAT_EQ(held.at(1, 9), 0.2f);
  EXPECT_EQ(held.channels(), 2u);
  // The word "hold" sets a stream block apart from the plain file render above.
  EXPECT_EQ(commands().at(2),
            "render-file 3 0 hold " + (tmp / "out3.wav").string() + "\t" + (tmp / "in3.wav").string());

  // Nothing to render: the engine is not asked and no id is taken.
  AudioBuffer<float> empty = bridge.process(AudioBuffer<float>(1, 0), 48000);
  EXPECT_EQ(empty.channels(), 2u);
  EXPECT_EQ(empty.frames(), 0u);
  EXPECT_EQ(commands().size(), 3u);
  bridge.process(mono, 48000);
  // The id is 4 and not 5, which shows that the empty render used none up.
  EXPECT_EQ(commands().at(3).rfind("render-file 4 0 ", 0), 0u);

  bridge.stop();
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(commands().back(), "quit");
  bridge.stop();  // a second stop changes nothing
  EXPECT_THROW_MESSAGE(bridge.process(mono, 48000), "realtime FX host is not running");
}

TEST_F(RealtimeFxBridgeTest, StateGoesToTheEngineAndComesBack) {
  const std::string state = dir.path("slot0.bin");
  atomic_write(state, "QMV1abc");
  RealtimeFxBridge bridge(plugin, state);
  EXPECT_TRUE(bridge.supports_state());
  EXPECT_FALSE(bridge.supports_parameters());
  bridge.start();
  // The seven state bytes travel as twelve characters of Base64, so no byte of a state can break
  // the one-line command.
  EXPECT_EQ(commands().at(1), "set-state 2 0 UU1WMWFiYw==");
  bridge.process(AudioBuffer<float>(2, 4), 48000);
  EXPECT_EQ(commands().at(2).rfind("render-file 3 0 ", 0), 0u);  // the state took id 2

  const std::string saved = dir.path("saved.bin");
  EXPECT_TRUE(bridge.save_state(saved));
  // The fake engine answers with a state of its own, so the file shows what the engine returned
  // and not the bytes loaded at the start.
  EXPECT_EQ(read_file(saved), "QMV1xy");
  const std::string refused = dir.path("refused.bin");
  atomic_write(refused, "REFUSE");
  EXPECT_FALSE(bridge.load_state(refused));
  // A refused state leaves the engine running, and the next load is accepted.
  EXPECT_TRUE(bridge.load_state(saved));

  RealtimeFxBridge refusing(plugin, refused);
  // The same refusal that only makes load_state return false is an exception during start, and the
  // engine is shut down with it.
  EXPECT_THROW_MESSAGE(refusing.start(),
                       "realtime FX host could not restore the state of 'Echo Box.vst3': state refused");
  EXPECT_FALSE(refusing.alive());
}

TEST_F(RealtimeFxBridgeTest, NoParametersAndTheEnginesEditorRefusal) {
  RealtimeFxBridge bridge(plugin);
  Json first = bridge.set_parameter("Gain", 1);
  // Changing the returned object must not leak into the next answer, which is compared in full
  // below.
  first["ok"] = true;
  EXPECT_EQ(bridge.set_parameter("Gain", 1),
            Json({{"found", false}, {"ok", false}, {"error", "the realtime host has no parameter channel"}}));
  EXPECT_EQ(bridge.list_parameters(), Json::array());
  EXPECT_FALSE(bridge.raise_editor());  // not running
  bridge.start();
  EXPECT_THROW_MESSAGE(bridge.open_editor(), "Plug-in editor windows are not available on this platform.");
  EXPECT_FALSE(bridge.raise_editor());
  EXPECT_FALSE(bridge.close_editor());
}

// The real engine and the test effect with a state of Gain 2 and Mix 0: the
// bridged render doubles its input, within 24-bit resolution.
TEST(RealtimeFxBridgeEngine, RendersThroughTheRealEngineWithTheSlotsState) {
  Scratch dir;
  // A 4-byte version and three 8-byte doubles make 28 bytes without padding. A struct would
  // usually be padded to 32, and the doubles begin at the unaligned offset 4, so the parts are
  // copied in with memcpy.
  std::string component(4 + 3 * 8, '\0');
  const std::int32_t version = 1;
  const double values[3] = {1.0, 0.0, 0.0};
  std::memcpy(component.data(), &version, 4);
  std::memcpy(component.data() + 4, values, sizeof values);
  const std::string state = dir.path("slot0.bin");
  atomic_write(state, vst3::pack_state_blob(component, ""));

  // This test has no fixture, so it sets the engine program itself and has to reset it at the end.
  plugins::set_bridge_host_binary_for_testing(fs::path(QM_REALTIME_FX_PROGRAM));
  RealtimeFxBridge bridge(QM_TEST_FX_BUNDLE, state);
  bridge.start();
  AudioBuffer<float> mono(1, 4800);
  for (std::size_t i = 0; i < mono.frames(); ++i)
    mono.at(0, i) = 0.25f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * static_cast<float>(i) / 48000.0f);
  AudioBuffer<float> out = bridge.process(mono, 48000);
  ASSERT_EQ(out.channels(), 2u);
  ASSERT_EQ(out.frames(), mono.frames());
  // One 24-bit step is about 1.2e-7. Rounding the input is off by at most half a step, doubled by
  // the gain, and rounding the output adds another half: about 1.8e-7, well inside 1e-6.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < mono.frames(); ++i) ASSERT_NEAR(out.at(c, i), 2.0f * mono.at(0, i), 1e-6f) << i;

  // Held blocks continue one another: two halves join into the whole render.
  AudioBuffer<float> first(1, 2400), second(1, 2400);
  for (std::size_t i = 0; i < 2400; ++i) {
    first.at(0, i) = mono.at(0, i);
    second.at(0, i) = mono.at(0, 2400 + i);
  }
  AudioBuffer<float> a = bridge.process_stream(first, 48000);
  AudioBuffer<float> b = bridge.process_stream(second, 48000);
  EXPECT_NEAR(a.at(0, 100), out.at(0, 100), 1e-6f);
  // Frame 100 of the second half is frame 2400 + 100 = 2500 of the whole render.
  EXPECT_NEAR(b.at(1, 100), out.at(1, 2500), 1e-6f);

  // The engine's own detail reaches the caller.
  EXPECT_THROW_MESSAGE(bridge.open_editor(), "This VST3 does not provide an editor.");
  const std::string saved = dir.path("saved.bin");
  ASSERT_TRUE(bridge.save_state(saved));
  std::string read_component, read_controller, error;
  ASSERT_TRUE(vst3::unpack_state_blob(read_file(saved), read_component, read_controller, error)) << error;
  // The component part must come back byte for byte, which shows that the engine took the state
  // and that rendering did not change it.
  EXPECT_EQ(read_component, component);
  bridge.stop();
  plugins::set_bridge_host_binary_for_testing(std::nullopt);
}

}  // namespace
}  // namespace qm::test
