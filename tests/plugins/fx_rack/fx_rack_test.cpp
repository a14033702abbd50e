// The rack: chain selection per routing group, routing changes, loading,
// the tail render and parameter access, against the fake hosting library;
// the tail of the real test effect through the hosting layer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "fx_fake_library.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "qm_test_plugins.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::FakeParamSpec;
using testing::FakePlugin;
using testing::FakePluginSpec;

class FxRackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-fx-rack-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    lib_ = std::make_shared<FakeLibrary>();
    set_hosting_library(lib_);
  }
  void TearDown() override {
    set_hosting_library(plughost_hosting_library());
    fs::remove_all(dir_);
  }
  std::string bundle(const std::string& name, FakePluginSpec spec = {}) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    lib_->specs[p.string()] = std::move(spec);
    return p.string();
  }
  static std::vector<int> indexes(const std::vector<FXSlot*>& chain) {
    std::vector<int> out;
    for (auto* s : chain) out.push_back(s->index);
    return out;
  }
  fs::path dir_;
  std::shared_ptr<FakeLibrary> lib_;
};

TEST_F(FxRackTest, ANewRack) {
  FXRack rack;
  for (int i = 0; i < MAX_SLOTS; ++i) EXPECT_EQ(rack.slot(i).index, i);
  EXPECT_TRUE(rack.live_slots().empty());
  EXPECT_FALSE(rack.has_any_fx());
  EXPECT_EQ(rack.tail_ms, 3000);
  EXPECT_TRUE(rack.export_with_fx);
  EXPECT_EQ(rack.input_gain_db, 0.0);
  EXPECT_EQ(rack.output_gain_db, 0.0);
  EXPECT_EQ(rack.fx_routing_version, 2);
  EXPECT_EQ(rack.editor_generation, 0);
}

TEST_F(FxRackTest, ChainsPerRoutingGroup) {
  FXRack rack;
  const char* routes[] = {R"({"type": "all"})", R"({"type": "group", "groupId": "g1"})",
                          R"({"type": "group", "groupId": "g2"})", R"({"type": "all"})"};
  for (int i = 0; i < 4; ++i) {
    rack.load_slot(i, bundle("fx" + std::to_string(i) + ".vst3"));
    rack.set_routing(i, Json::parse(routes[i]));
  }
  rack.set_routing(5, Json::parse(R"({"type": "group", "groupId": "g3"})"));  // empty slot
  struct Case {
    std::optional<std::string> group;
    std::vector<int> chain;
  } cases[] = {{"g1", {1, 0, 3}}, {"g2", {2, 0, 3}}, {std::nullopt, {0, 3}}, {"nobody", {0, 3}}, {"g3", {0, 3}}};
  for (const auto& c : cases) EXPECT_EQ(indexes(rack.active_slots(c.group)), c.chain) << c.group.value_or("none");
  EXPECT_EQ(indexes(rack.live_slots()), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(rack.has_group_routing());

  rack.slot(0).bypass = true;
  rack.slot(3).enabled = false;
  EXPECT_EQ(indexes(rack.active_slots(std::string("g1"))), (std::vector<int>{1}));
  for (auto off : {0, 1}) {
    if (off == 0) rack.bypass_all = true;
    else rack.enabled = false;
    EXPECT_TRUE(rack.live_slots().empty());
    EXPECT_TRUE(rack.active_slots(std::string("g1")).empty());
    EXPECT_FALSE(rack.has_fx(std::string("g1")));
    EXPECT_FALSE(rack.has_any_fx());
    EXPECT_TRUE(rack.has_group_routing());
    rack.bypass_all = false;
    rack.enabled = true;
  }
  rack.remove_slot(1);
  rack.remove_slot(2);
  EXPECT_FALSE(rack.has_group_routing());  // slot 5 routes to g3 but holds nothing
}

TEST_F(FxRackTest, RoutingChangesAndIndexChecks) {
  FXRack rack;
  const Json all = Json::parse(R"({"type": "all", "groupId": null})");
  struct Case {
    const char* routing;
    Json expected;
  } cases[] = {{R"({"type": "group", "group_id": "g1"})", Json::parse(R"({"type": "group", "groupId": "g1"})")},
               {R"({"type": "group"})", all},
               {R"({"type": "group", "groupId": ""})", all},
               {R"("group")", all},
               {"null", all}};
  for (const auto& c : cases) {
    rack.fx_routing_version = 1;
    EXPECT_EQ(rack.set_routing(3, Json::parse(c.routing)), c.expected) << c.routing;
    EXPECT_EQ(rack.slot(3).routing, c.expected);
    EXPECT_EQ(rack.fx_routing_version, 2);
  }
  struct Bad {
    std::function<void()> call;
    const char* message;
  } bad[] = {{[&] { rack.set_routing(8, Json()); }, "slot_index out of range: 8"},
             {[&] { rack.remove_slot(-1); }, "slot_index out of range: -1"},
             {[&] { rack.load_slot(8, "/x.vst3"); }, "slot_index out of range: 8"},
             {[&] { rack.describe_parameters(8); }, "slot_index out of range: 8"},
             {[&] { rack.verify_parameters(-1); }, "slot_index out of range: -1"},
             {[&] { rack.set_parameter(8, "gain", 1.0); }, "slot_index out of range: 8"}};
  for (const auto& b : bad) {
    try {
      b.call();
      ADD_FAILURE() << b.message;
    } catch (const SlotIndexError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  rack.remove_slot(0);  // an empty slot is fine
  EXPECT_EQ(rack.slot(0).routing, all);
}

TEST_F(FxRackTest, LoadingKeepsTheSlotOnFailureAndItsRoutingOnReplacement) {
  FXRack rack;
  int hooked = -1;
  rack.set_after_load_hook([&](int i) { hooked = i; });
  rack.set_routing(2, Json::parse(R"({"type": "group", "groupId": "g1"})"));
  const std::string first = bundle("First.vst3");
  rack.load_slot(2, first);
  EXPECT_EQ(hooked, 2);
  try {
    rack.load_slot(2, (dir_ / "Gone.vst3").string());
    FAIL();
  } catch (const qm::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Plugin file not found: " + (dir_ / "Gone.vst3").string());
  }
  EXPECT_THROW(rack.load_slot(2, "/plugins/Old.dll"), qm::ValueError);
  EXPECT_EQ(rack.slot(2).plugin_path, first);
  rack.load_slot(2, bundle("Second.vst3"));
  EXPECT_EQ(rack.slot(2).group_id(), "g1");
}

TEST_F(FxRackTest, RoutingMigrationAndPruning) {
  FXRack rack;
  ::testing::internal::CaptureStdout();
  const std::vector<int> changed = rack.apply_routing_migration(Json::parse(R"([
      {"slot_index": 1, "type": "group", "group_id": "g1", "reason": "legacy layer"},
      {"slot_index": 9, "type": "group", "group_id": "g2"},
      {"slot_index": "2", "type": "group", "group_id": "g2"},
      {"slot_index": 4, "type": "group", "group_id": "g4", "reason": ""}])"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(changed, (std::vector<int>{1, 4}));
  EXPECT_EQ(rack.slot(1).group_id(), "g1");
  EXPECT_FALSE(rack.slot(2).group_id().has_value());
  EXPECT_EQ(out.rfind("[FXRack] routing migration slot 1: legacy layer -> ", 0), 0u) << out;
  EXPECT_NE(out.find("[FXRack] routing migration slot 4: migrated -> "), std::string::npos) << out;
  EXPECT_EQ(rack.fx_routing_version, 2);
  EXPECT_TRUE(rack.apply_routing_migration(Json(), Json(5)).empty());
  EXPECT_EQ(rack.fx_routing_version, 5);
  rack.apply_routing_migration(Json::array(), Json(0));
  EXPECT_EQ(rack.fx_routing_version, 2);

  rack.set_routing(2, Json::parse(R"({"type": "group", "groupId": "g2"})"));
  rack.set_routing(5, Json::parse(R"({"type": "group", "groupId": "g3"})"));
  rack.fx_routing_version = 7;
  EXPECT_EQ(rack.prune_routing(Json::parse(R"(["g1", "", 7])")), (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(rack.slot(1).group_id(), "g1");
  EXPECT_EQ(rack.fx_routing_version, 7);
  EXPECT_EQ(rack.prune_routing(Json::array()), (std::vector<int>{1}));
}

TEST_F(FxRackTest, TailRenderTable) {
  // A plain gain: no tail at all, so none is kept, whatever was asked for.
  FXRack rack;
  rack.load_slot(0, bundle("Plain.vst3"));
  const AudioBuffer<float> in(2, 48000, 0.5f);
  struct Case {
    std::optional<int> tail_ms;
    std::size_t frames;
  } cases[] = {{std::nullopt, 48000}, {3000, 48000}, {0, 48000}, {40, 48000}};
  for (const auto& c : cases)
    EXPECT_EQ(rack.process_with_tail(in, 48000, c.tail_ms).frames(), c.frames) << c.tail_ms.value_or(-1);
  // Nothing active: the input itself.
  FXRack empty;
  EXPECT_EQ(empty.process_with_tail(AudioBuffer<float>(1, 10, 0.25f), 48000).frames(), 10u);

  // A slot that never falls quiet keeps the whole tail; one that returns
  // short blocks is padded in both passes.
  FakePluginSpec loud;
  loud.render = [](const AudioBuffer<float>& a, FakePlugin&, int) {
    return AudioBuffer<float>(a.channels(), a.frames(), 0.1f);
  };
  FXRack hum;
  hum.load_slot(0, bundle("Hum.vst3", loud));
  EXPECT_EQ(hum.process_with_tail(in, 48000, 1000).frames(), 48000u + 48000u);
  FakePluginSpec shorter;
  shorter.out_frames = 100;
  FXRack shortr;
  shortr.load_slot(0, bundle("Short.vst3", shorter));
  const AudioBuffer<float> out = shortr.process_with_tail(in, 48000, 1000);
  EXPECT_EQ(out.frames(), 48000u);  // its tail is silence
  EXPECT_EQ(out.at(0, 99), 0.5f);
  EXPECT_EQ(out.at(0, 100), 0.0f);

  // A ring of 3000 frames per channel at its own level: the tail joins pass 1
  // frame for frame on each channel and ends with the ring's last frame.
  FakePluginSpec ring;
  ring.render = [](const AudioBuffer<float>& a, FakePlugin&, int) {
    AudioBuffer<float> o(a.channels(), a.frames(), 0.0f);
    for (std::size_t c = 0; c < a.channels(); ++c)
      for (std::size_t f = 0; f < std::min<std::size_t>(3000, a.frames()); ++f) o.at(c, f) = 0.25f * (c + 1);
    return o;
  };
  FXRack ringing;
  ringing.load_slot(0, bundle("Ring.vst3", ring));
  const AudioBuffer<float> rung = ringing.process_with_tail(in, 48000, 1000);
  ASSERT_EQ(rung.frames(), 48000u + 3000u);
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(rung.at(c, 48000 + 2999), 0.25f * (c + 1)) << c;
    EXPECT_EQ(rung.at(c, 47999), 0.0f) << c;
  }
}

TEST_F(FxRackTest, AFailingSlotIsSkippedInEachTailPass) {
  // Both render paths: buffers of the plug-ins' own, and rows the rack owns
  // (where the failing slot scribbles on its output rows before it throws).
  for (const bool rows : {false, true}) {
    FakePluginSpec failing;
    failing.process_failure = "engine gone";
    failing.renders_into = rows;
    FakePluginSpec doubler;
    doubler.gain = 2.0f;
    doubler.renders_into = rows;
    FXRack rack;
    rack.load_slot(2, bundle("Bad.vst3", failing));
    rack.load_slot(3, bundle("Double.vst3", doubler));
    ::testing::internal::CaptureStdout();
    const AudioBuffer<float> out = rack.process_with_tail(AudioBuffer<float>(2, 4800, 0.25f), 48000, 100);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[FXRack] tail pass-1 slot 2: engine gone\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[FXRack] tail pass-2 slot 2: engine gone\n"), std::string::npos) << log;
    ASSERT_EQ(out.frames(), 4800u) << rows;  // the tail is silent: none of it is kept
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_EQ(out.at(c, 10), 0.5f) << rows;  // the next slot got the failed slot's input
      EXPECT_EQ(out.at(c, 4799), 0.5f) << rows;
    }
    EXPECT_THROW(rack.process_continuous(AudioBuffer<float>(2, 8, 0.1f), 48000), qm::RuntimeError);
    EXPECT_EQ(rack.process(AudioBuffer<float>(2, 8, 0.1f), 48000).at(0, 0), 0.2f);  // absorbed per slot
  }
}

// Chains of every length parity, with a slot that passes its input through
// and one that fails, give the same audio through the rack's rows as through
// the plug-ins' own buffers; a slot that cannot render into rows sends the
// whole render down the buffer path.
TEST_F(FxRackTest, RowsAndBuffersRenderTheSameChains) {
  struct Case {
    const char* name;
    std::vector<const char*> chain;  // "x2": doubles, "mute": passes through, "bad": fails
    float gain;
  } cases[] = {{"one", {"x2"}, 2.0f},
               {"two", {"x2", "x2"}, 4.0f},
               {"three with a pass-through", {"x2", "mute", "x2"}, 4.0f},
               {"a failure between two", {"x2", "bad", "x2"}, 4.0f},
               {"a failure first", {"bad", "x2"}, 2.0f}};
  AudioBuffer<float> in(2, 1000, 0.0f);
  for (std::size_t f = 0; f < 1000; ++f) {
    in.at(0, f) = 0.001f * static_cast<float>(f);
    in.at(1, f) = -0.0005f * static_cast<float>(f);
  }
  // The failing slots log; what they say is checked elsewhere.
  const auto quietly = [](FXRack& rack, const AudioBuffer<float>& audio, int tail_ms) {
    ::testing::internal::CaptureStdout();
    AudioBuffer<float> out = rack.process_with_tail(audio, 48000, tail_ms);
    ::testing::internal::GetCapturedStdout();
    return out;
  };
  for (const Case& c : cases) {
    std::vector<AudioBuffer<float>> renders;
    for (const bool rows : {false, true}) {
      FXRack rack;
      for (std::size_t i = 0; i < c.chain.size(); ++i) {
        FakePluginSpec spec;
        spec.renders_into = rows;
        const std::string kind = c.chain[i];
        if (kind == "bad") spec.process_failure = "engine gone";
        if (kind == "x2") spec.gain = 2.0f;
        rack.load_slot(static_cast<int>(i), bundle(kind + std::to_string(i) + (rows ? "r" : "b") + ".vst3", spec));
        if (kind == "mute") rack.slot(static_cast<int>(i)).silent_in_process = true;
      }
      renders.push_back(quietly(rack, in, 100));
    }
    ASSERT_EQ(renders[0].frames(), 1000u) << c.name;  // the chains have no tail
    ASSERT_EQ(renders[1].frames(), renders[0].frames()) << c.name;
    for (std::size_t ch = 0; ch < 2; ++ch)
      for (std::size_t f = 0; f < renders[0].frames(); ++f) {
        ASSERT_EQ(renders[1].at(ch, f), renders[0].at(ch, f)) << c.name << " " << ch << " " << f;
        ASSERT_EQ(renders[0].at(ch, f), f < 1000 ? c.gain * in.at(ch, f) : 0.0f) << c.name << " " << ch << " " << f;
      }
  }
  // One slot of the buffer kind among row slots.
  FakePluginSpec into, plain;
  into.renders_into = true;
  into.gain = 2.0f;
  plain.gain = 3.0f;
  plain.out_frames = 1200;  // a longer result, which only the buffer path keeps
  FXRack mixed;
  mixed.load_slot(0, bundle("Into.vst3", into));
  mixed.load_slot(1, bundle("Plain.vst3", plain));
  const AudioBuffer<float> out = quietly(mixed, in, 0);
  ASSERT_EQ(out.frames(), 1200u);
  EXPECT_EQ(out.at(0, 999), 6.0f * in.at(0, 999));
  EXPECT_EQ(out.at(0, 1100), 0.25f);
}

// A block renders where it lies when every slot of the chain renders into
// rows: the caller's memory comes back holding what each slot rendered once,
// in order. From a slot that renders only into buffers of its own on, the
// chain goes on from that slot's buffer, and the audio is the same.
TEST_F(FxRackTest, ABlockRendersWhereItLiesThroughSlotsThatRenderIntoRows) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, float>> chain;  // renders into rows, gain
    bool in_place;
  } cases[] = {{"one", {{true, 2.0f}}, true},
               {"three", {{true, 2.0f}, {true, -3.0f}, {true, 0.5f}}, true},
               {"a buffer slot between", {{true, 2.0f}, {false, -3.0f}, {true, 0.5f}}, false},
               {"a buffer slot first", {{false, 2.0f}, {true, -3.0f}}, false}};
  for (const Case& c : cases) {
    FXRack rack;
    float gain = 1.0f;
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      FakePluginSpec spec;
      spec.renders_into = c.chain[i].first;
      spec.gain = c.chain[i].second;
      gain *= spec.gain;
      rack.load_slot(static_cast<int>(i), bundle(std::string(c.name) + std::to_string(i) + ".vst3", spec));
    }
    for (const std::size_t frames : {512u, 1500u}) {
      AudioBuffer<float> block(2, frames);
      for (std::size_t f = 0; f < frames; ++f) {
        block.at(0, f) = 0.001f * static_cast<float>(f);
        block.at(1, f) = -0.002f * static_cast<float>(f);
      }
      const AudioBuffer<float> in = block;
      const float* memory = block.data();
      const AudioBuffer<float> out = rack.process_continuous(std::move(block), 48000);
      EXPECT_EQ(out.data() == memory, c.in_place) << c.name;
      ASSERT_EQ(out.channels(), 2u) << c.name;
      ASSERT_EQ(out.frames(), frames) << c.name;
      for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t f = 0; f < frames; ++f)
          ASSERT_EQ(out.at(ch, f), gain * in.at(ch, f)) << c.name << " " << frames << " " << ch << " " << f;
    }
  }
}

// The render into a caller's buffer gives process_with_tail's audio whatever
// the buffer held: empty, larger and full of NaN (its memory is reused), or
// smaller; on both render paths, for chains of either parity (the tail pass
// starts from silence in a different buffer), a chain where nothing renders
// and one whose tail is not silent.
TEST_F(FxRackTest, RenderingIntoAReusedBufferGivesTheSameAudio) {
  const char* chains[][2] = {{"x2", nullptr},   {"x2", "x2"},      {"bad", "x2"},
                             {"mute", nullptr}, {"ring", nullptr}, {"x2", "ring"}};
  AudioBuffer<float> in(2, 1000, 0.0f);
  for (std::size_t f = 0; f < 1000; ++f) {
    in.at(0, f) = 0.001f * static_cast<float>(f);
    in.at(1, f) = -0.0005f * static_cast<float>(f);
  }
  const auto ring = [](const AudioBuffer<float>& a, FakePlugin&, int) {
    AudioBuffer<float> o(a.channels(), a.frames(), 0.0f);
    for (std::size_t c = 0; c < a.channels(); ++c)
      for (std::size_t f = 0; f < std::min<std::size_t>(3000, a.frames()); ++f) o.at(c, f) = 0.25f * (c + 1);
    return o;
  };
  const float nan = std::nanf("");
  int made = 0;
  for (const auto& chain : chains)
    for (const bool rows : {false, true}) {
      FXRack rack;
      std::string name;
      for (int i = 0; i < 2 && chain[i]; ++i) {
        const std::string kind = chain[i];
        name += kind + " ";
        FakePluginSpec spec;
        spec.renders_into = rows;
        if (kind == "bad") spec.process_failure = "engine gone";
        if (kind == "x2") spec.gain = 2.0f;
        if (kind == "ring") spec.render = ring;
        rack.load_slot(i, bundle(kind + std::to_string(made++) + ".vst3", spec));
        if (kind == "mute") rack.slot(i).silent_in_process = true;
      }
      name += rows ? "(rows)" : "(buffers)";
      ::testing::internal::CaptureStdout();  // the failing slot logs
      const AudioBuffer<float> expected = rack.process_with_tail(in, 48000, 100);
      std::vector<AudioBuffer<float>> outs;
      outs.emplace_back();
      outs.emplace_back(3, 9000, nan);
      outs.emplace_back(1, 10, nan);
      for (AudioBuffer<float>& out : outs) rack.process_with_tail_into(in, 48000, 100, std::nullopt, out);
      ::testing::internal::GetCapturedStdout();
      // A chain with a ring keeps part of its tail; the others keep none.
      ASSERT_EQ(expected.frames() > in.frames(), name.find("ring") != std::string::npos) << name;
      for (std::size_t k = 0; k < outs.size(); ++k) {
        const AudioBuffer<float>& out = outs[k];
        ASSERT_EQ(out.channels(), expected.channels()) << name << " buffer " << k;
        ASSERT_EQ(out.frames(), expected.frames()) << name << " buffer " << k;
        for (std::size_t c = 0; c < out.channels(); ++c)
          for (std::size_t f = 0; f < out.frames(); ++f)
            ASSERT_EQ(out.at(c, f), expected.at(c, f)) << name << " buffer " << k << " " << c << " " << f;
      }
    }
}

TEST_F(FxRackTest, ParameterAccessCountsChanges) {
  FakePluginSpec spec;
  spec.params = {FakeParamSpec{"gain", ParamValue(Json(1.0))},
                 FakeParamSpec{"lock", ParamValue(Json(0.0)), {}, {}, true}};
  FXRack rack;
  try {
    rack.verify_parameters(1);
    FAIL();
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No FX plugin loaded in this slot.");
  }
  rack.load_slot(1, bundle("P.vst3", spec));
  EXPECT_EQ(rack.describe_parameters(1).size(), 2u);
  rack.set_parameter(1, "gain", 0.5);
  rack.set_parameter(1, "gain", 0.7);
  EXPECT_THROW(rack.set_parameter(1, "lock", 1.0), qm::ValueError);
  EXPECT_EQ(rack.editor_generation, 2);
  // From a request thread the verification runs as a main-thread task.
  Json result;
  std::thread request([&] { result = rack.verify_parameters(1, std::vector<std::string>{"gain"}); });
  while (result.is_null()) {
    wait_for_fx_main_thread_work(0.05);
    pump_fx_main_thread_tasks();
  }
  request.join();
  EXPECT_EQ(result.size(), 1u);
}

TEST(FxRackSingleton, OneRackForEveryThread) {
  FXRack* seen[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &get_fx_rack(); });
  for (auto& t : threads) t.join();
  for (auto* r : seen) EXPECT_EQ(r, seen[0]);
}

// The test effect's echo halves every 0.1 s: the tail ends with its last
// frame above -90 dBFS, and a longer tail finds nothing more to keep.
TEST(FxRackPlughost, TheTestEffectsTailEndsWithItsLastSound) {
  FXRack rack;
  rack.load_slot(0, QM_TEST_FX_BUNDLE);
  AudioBuffer<float> in(2, 48000);
  for (std::size_t f = 0; f < 48000; ++f)
    in.at(0, f) = in.at(1, f) = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * f / 48000.0));
  const AudioBuffer<float> out = rack.process_with_tail(in, 48000, 3000);
  ASSERT_GT(out.frames(), 48000u + 4800u);
  ASSERT_LT(out.frames(), 48000u + 144000u);
  const std::size_t last = out.frames() - 1;
  EXPECT_GE(std::max(std::fabs(out.at(0, last)), std::fabs(out.at(1, last))), _SILENCE_AMP);
  EXPECT_EQ(rack.process_with_tail(in, 48000, 5000).frames(), out.frames());
}

// The test effect's echo carries from one render to the next: a rack that
// renders region after region into one reused buffer gives, region for
// region, what a rack rendering fresh results gives, with one insert and
// with two (the tail pass starts in a different buffer).
TEST(FxRackPlughost, RegionAfterRegionIntoOneBufferGivesTheFreshRenders) {
  std::vector<AudioBuffer<float>> regions;
  for (const std::size_t frames : {10001u, 3000u, 7000u}) {
    AudioBuffer<float> in(2, frames);
    for (std::size_t f = 0; f < frames; ++f) {
      in.at(0, f) = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * f / 48000.0));
      in.at(1, f) = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * (220.0 + frames / 100) * f / 48000.0));
    }
    regions.push_back(std::move(in));
  }
  for (const int slots : {1, 2}) {
    FXRack fresh, reused;
    for (FXRack* rack : {&fresh, &reused})
      for (int i = 0; i < slots; ++i) rack->load_slot(i, QM_TEST_FX_BUNDLE);
    AudioBuffer<float> out(2, 30000, std::nanf(""));
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const AudioBuffer<float> expected = fresh.process_with_tail(regions[r], 48000, 1500);
      reused.process_with_tail_into(regions[r], 48000, 1500, std::nullopt, out);
      ASSERT_GT(expected.frames(), regions[r].frames() + 2400) << slots << " " << r;  // an echo to cut
      ASSERT_EQ(out.frames(), expected.frames()) << slots << " " << r;
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < out.frames(); ++f)
          ASSERT_EQ(out.at(c, f), expected.at(c, f)) << slots << " region " << r << " " << c << " " << f;
    }
  }
}

}  // namespace
}  // namespace qm::plugins

namespace qm::plugins {
namespace {

// The hosting layer's plug-ins without their rendering into rows: a rack on
// this library takes its buffer path.
class BuffersOnlyLibrary : public FxHostingLibrary {
  class Plugin : public HostedPlugin {
   public:
    explicit Plugin(std::unique_ptr<HostedPlugin> inner) : inner_(std::move(inner)) {}
    bool is_instrument() const override { return inner_->is_instrument(); }
    std::optional<std::string> name() const override { return inner_->name(); }
    HostedParameterMap parameters() override { return inner_->parameters(); }
    std::optional<ParamValue> get_parameter(const std::string& n) override { return inner_->get_parameter(n); }
    void set_parameter(const std::string& n, const Json& v) override { inner_->set_parameter(n, v); }
    std::string raw_state() override { return inner_->raw_state(); }
    void set_raw_state(std::string_view bytes) override { inner_->set_raw_state(bytes); }
    int latency_samples() override { return inner_->latency_samples(); }
    std::optional<int> tail_samples(int rate) override { return inner_->tail_samples(rate); }
    AudioBuffer<float> process(const AudioBuffer<float>& audio, int rate, bool reset) override {
      return inner_->process(audio, rate, reset);
    }

   private:
    std::unique_ptr<HostedPlugin> inner_;
  };

 public:
  std::optional<PluginLoadFn> bind() override {
    return PluginLoadFn([](const std::string& path) -> std::unique_ptr<HostedPlugin> {
      return std::make_unique<Plugin>(plughost_hosted_plugin(path));
    });
  }
};

// A stereo signal of `frames` frames, two sines, starting at `start`.
AudioBuffer<float> two_sines(std::size_t frames, std::size_t start = 0) {
  AudioBuffer<float> in(2, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(start + f) / 48000.0;
    in.at(0, f) = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * t));
    in.at(1, f) = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 660.0 * t));
  }
  return in;
}

// Renders of three inserts of the test effect with echoes of different
// lengths, made by `render`, through the hosting layer's rows and through
// its buffers alone: the same audio sample for sample.
void expect_rows_and_buffers_agree(const std::function<std::vector<AudioBuffer<float>>(FXRack&)>& render) {
  std::vector<std::vector<AudioBuffer<float>>> renders;
  for (const bool rows : {true, false}) {
    set_hosting_library(rows ? plughost_hosting_library() : std::make_shared<BuffersOnlyLibrary>());
    FXRack rack;
    for (int i = 0; i < 3; ++i) {
      rack.load_slot(i, QM_TEST_FX_BUNDLE);
      rack.set_parameter(i, "feedback", 0.3 + 0.2 * i);
    }
    renders.push_back(render(rack));
  }
  set_hosting_library(plughost_hosting_library());
  ASSERT_EQ(renders[0].size(), renders[1].size());
  for (std::size_t r = 0; r < renders[0].size(); ++r) {
    const AudioBuffer<float>& a = renders[0][r];
    const AudioBuffer<float>& b = renders[1][r];
    ASSERT_EQ(a.channels(), b.channels());
    ASSERT_EQ(a.frames(), b.frames()) << r;
    for (std::size_t c = 0; c < a.channels(); ++c)
      for (std::size_t f = 0; f < a.frames(); ++f) ASSERT_EQ(a.at(c, f), b.at(c, f)) << r << " " << c << " " << f;
  }
}

// Two renders in a row: the echo of the first runs into the second.
TEST(FxRackPlughost, RowsAndBuffersGiveTheSameTailSampleForSample) {
  const AudioBuffer<float> in = two_sines(10001);
  expect_rows_and_buffers_agree([&](FXRack& rack) {
    std::vector<AudioBuffer<float>> renders = {rack.process_with_tail(in, 48000, 1500),
                                               rack.process_with_tail(in, 48000, 1500)};
    for (const auto& r : renders) EXPECT_GT(r.frames(), in.frames() + 2400);  // an echo to cut
    return renders;
  });
}

// A stream whose blocks render where they lie, in the plug-in's own block
// length, shorter and longer (a block of two of the plug-in's blocks and a
// part), gives the stream the buffer path gives, echoes carried from block
// to block.
TEST(FxRackPlughost, RowsAndBuffersGiveTheSameStreamSampleForSample) {
  expect_rows_and_buffers_agree([](FXRack& rack) {
    std::vector<AudioBuffer<float>> blocks;
    std::size_t at = 0;
    for (const std::size_t frames : {512u, 512u, 300u, 1300u, 512u, 7u, 4800u}) {
      blocks.push_back(rack.process_continuous(two_sines(frames, at), 48000));
      at += frames;
    }
    return blocks;
  });
}

}  // namespace
}  // namespace qm::plugins
