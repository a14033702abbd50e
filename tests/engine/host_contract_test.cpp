// What every place that makes or renews a plug-in instance offers it, seen
// from inside one: the host-contract bundle calls back into each interface
// the VST3 host contract promises (the host application and its interface
// support, the component handler and its companions, the connection between
// processor and controller, parameter changes and the process context) from
// each entry point (initialize, setComponentState, setState,
// setParamNormalized, setActive, process, the processor's message), and
// logs whether it found it. The table's rows are the hosts' roads: the
// in-process host (the FX rack's slots, their renewal per render and state
// restore, the sampling roads and the instrument selection's worker) and
// the engine (its slots, file renders and the native bake).
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include "contract_log.hpp"
#include "engine/effect.hpp"
#include "platform/plughost/plughost.hpp"
#include "platform/vst3/class_choice.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/probes.hpp"
#include "qm_test_plugins.hpp"

namespace qm::vst3 {
namespace {

using testplug::ContractLog;

constexpr double RATE = 48000.0;

ContractLog* loaded_log() {
  const std::string library = std::string(QM_TEST_CONTRACT_BUNDLE) + "/Contents/" QM_TEST_BUNDLE_ARCH +
                              "/qm-test-contract.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto find = reinterpret_cast<testplug::ContractLogFunction>(::dlsym(handle, testplug::CONTRACT_LOG_SYMBOL));
  ::dlclose(handle);  // the host keeps the library loaded
  return find ? find() : nullptr;
}

// The bundle's class of that name, as a "|class=<id>" path.
std::string class_path(const std::string& name) {
  std::string error;
  auto module = Module::create(QM_TEST_CONTRACT_BUNDLE, error);
  if (!module) return {};
  for (const auto& c : module->factory().classes())
    if (c.name == name) return std::string(QM_TEST_CONTRACT_BUNDLE) + CLASS_SELECTOR + c.id_text();
  return {};
}

std::vector<float> ramp(int frames) {
  std::vector<float> v(static_cast<std::size_t>(frames) * 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i % 64) / 64.0f;
  return v;
}

qm::AudioBuffer<float> planar(int frames) { return qm::AudioBuffer<float>(2, static_cast<std::size_t>(frames), 0.25f); }

// One road: what it does with the plug-in while the log is watched. It
// keeps its instances alive until the log has been read.
struct Road {
  const char* name;
  bool sets_values;  // a host calls setParamNormalized only for a value it sets
  std::function<void(std::vector<std::shared_ptr<void>>&)> run;
};

void render_fx_twice(plughost::Plugin& fx) {
  fx.process(planar(2048), RATE, 512, true);
  fx.process(planar(2048), RATE, 512, true);  // a reset after audio: a new instance
}

const std::vector<Road>& roads() {
  static const std::vector<Road> table = {
      {"in-process slot load and parameter set", true,
       [](auto& keep) {
         auto fx = plughost::load_plugin(class_path("QM Contract FX"), std::nullopt, plughost::PluginRole::Effect);
         for (auto& p : fx->parameters()) p.set_raw_value(0.75);
         fx->process(planar(1024), RATE, 512, false);
         keep.push_back(std::shared_ptr<plughost::Plugin>(std::move(fx)));
       }},
      {"in-process renewal per render", false,
       [](auto& keep) {
         auto fx = plughost::load_plugin(class_path("QM Contract FX"), std::nullopt, plughost::PluginRole::Effect);
         render_fx_twice(*fx);
         fx->start_fresh(RATE);
         fx->process(planar(1024), RATE, 512, false);
         keep.push_back(std::shared_ptr<plughost::Plugin>(std::move(fx)));
       }},
      {"in-process state restore", true,
       [](auto& keep) {
         auto a = plughost::load_plugin(class_path("QM Contract FX"), std::nullopt, plughost::PluginRole::Effect);
         a->parameters().front().set_raw_value(0.2);
         const std::string state = a->raw_state();
         auto b = plughost::load_plugin(class_path("QM Contract FX"), std::nullopt, plughost::PluginRole::Effect);
         b->set_raw_state(state);
         b->process(planar(1024), RATE, 512, true);
         keep.push_back(std::shared_ptr<plughost::Plugin>(std::move(a)));
         keep.push_back(std::shared_ptr<plughost::Plugin>(std::move(b)));
       }},
      {"in-process effect that takes events too", false,
       [](auto& keep) {
         auto fx = plughost::load_plugin(class_path("QM Contract Both"), std::nullopt, plughost::PluginRole::Effect);
         render_fx_twice(*fx);
         keep.push_back(std::shared_ptr<plughost::Plugin>(std::move(fx)));
       }},
      {"in-process instrument (sampling roads, selection worker)", false,
       [](auto& keep) {
         auto synth =
             plughost::load_plugin(class_path("QM Contract Synth"), std::nullopt, plughost::PluginRole::Instrument);
         plughost::RenderOptions o;
         o.duration = 0.1;
         o.sample_rate = RATE;
         o.num_channels = 2;
         o.reset = true;
         synth->render({plughost::MidiMessage::note_on(0, 60, 100, 0.0)}, o);
         synth->set_raw_state(synth->raw_state());
         synth->render({plughost::MidiMessage::note_on(0, 60, 100, 0.0)}, o);
         keep.push_back(std::shared_ptr<plughost::Plugin>(std::move(synth)));
       }},
      {"engine slot, file render and bake", false,
       [](auto& keep) {
         auto fx = std::make_shared<Effect>();
         std::string error;
         ASSERT_TRUE(fx->load(class_path("QM Contract FX"), error, plugin::Role::Fx)) << error;
         ASSERT_TRUE(fx->prepare_stereo(RATE, 512, error, plugin::Role::Fx)) << error;
         auto audio = ramp(512);
         ASSERT_TRUE(fx->process_stereo(audio.data(), audio.data(), 512, error)) << error;
         ASSERT_TRUE(fx->start_fresh());  // a new instance after audio
         ASSERT_TRUE(fx->process_stereo(audio.data(), audio.data(), 512, error)) << error;
         std::string state;
         ASSERT_TRUE(fx->get_state(state, error)) << error;
         auto restored = std::make_shared<Effect>();
         ASSERT_TRUE(restored->load(class_path("QM Contract FX"), error, plugin::Role::Fx)) << error;
         ASSERT_TRUE(restored->set_state(state, error)) << error;
         ASSERT_TRUE(restored->prepare_stereo(RATE, 512, error, plugin::Role::Fx)) << error;
         ASSERT_TRUE(restored->process_stereo(audio.data(), audio.data(), 512, error)) << error;
         keep.push_back(fx);
         keep.push_back(restored);
       }},
      {"engine instrument", false,
       [](auto& keep) {
         auto synth = std::make_shared<Effect>();
         std::string error;
         ASSERT_TRUE(synth->load(class_path("QM Contract Synth"), error, plugin::Role::Instrument)) << error;
         ASSERT_TRUE(synth->prepare_stereo(RATE, 512, error, plugin::Role::Instrument)) << error;
         std::vector<float> out(1024);
         ASSERT_TRUE(synth->process_instrument_rt(out.data(), 512, nullptr, 0, nullptr));
         ASSERT_TRUE(synth->start_fresh());
         ASSERT_TRUE(synth->process_instrument_rt(out.data(), 512, nullptr, 0, nullptr));
         keep.push_back(synth);
       }},
  };
  return table;
}

// The interfaces each entry point must find: the controller's handler
// where a controller is called after its initialize, the rest everywhere
// the plug-in was called.
bool expected(std::size_t entry, std::size_t iface) {
  using namespace testplug;
  switch (iface) {
    case IFACE_HOST_APPLICATION:
    case IFACE_INTERFACE_SUPPORT: return entry != ENTRY_PROCESS;
    case IFACE_COMPONENT_HANDLER:
    case IFACE_HANDLER2:
    case IFACE_UNIT_HANDLER:
      return entry == ENTRY_SET_COMPONENT_STATE || entry == ENTRY_SET_PARAM_NORMALIZED || entry == ENTRY_NOTIFY;
    case IFACE_CONNECTION: return entry == ENTRY_SET_ACTIVE || entry == ENTRY_NOTIFY;
    case IFACE_PARAMETER_CHANGES:
    case IFACE_PROCESS_CONTEXT: return entry == ENTRY_PROCESS;
  }
  return false;
}

TEST(HostContract, EveryRoadOffersEveryInterfaceBeforeThePluginMayCallIt) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    std::vector<std::shared_ptr<void>> keep;
    // The log exists once the library is loaded; a first road loads it.
    if (ContractLog* log = loaded_log()) log->clear();
    road.run(keep);
    ContractLog* log = loaded_log();
    ASSERT_NE(log, nullptr) << "the road did not load the contract bundle";
    for (std::size_t e = 0; e < testplug::ENTRY_COUNT; ++e)
      for (std::size_t i = 0; i < testplug::IFACE_COUNT; ++i) {
        const auto& cell = log->cells[e][i];
        const std::string where = std::string(testplug::CONTRACT_INTERFACE_NAMES[i]) + " from " +
                                  testplug::CONTRACT_ENTRY_NAMES[e];
        EXPECT_EQ(cell.missing.load(), 0) << where << " was called without it";
        if (expected(e, i) && (e != testplug::ENTRY_SET_PARAM_NORMALIZED || road.sets_values)) {
          EXPECT_GT(cell.offered.load(), 0) << where << " was never reached on this road";
        }
      }
    log->clear();
  }
}

// A class listed as an instrument by the catalogue's rule
// ("Spatial|Fx|Up-Downmix|Instrument") that names Fx and takes audio is an
// effect to every effect host, by its own subcategories and buses, and
// still an instrument to a sampler; a plain instrument is none.
TEST(HostContract, AClassThatNamesFxAndTakesAudioLoadsAsAnEffect) {
  struct Case {
    const char* name;
    bool effect;
  };
  for (const Case& c :
       {Case{"QM Contract Both", true}, Case{"QM Contract Synth", false}, Case{"QM Contract FX", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = class_path(c.name);
    std::string error;
    EXPECT_EQ(is_loadable_audio_effect(path, error), c.effect) << error;
    if (!c.effect) {
      EXPECT_EQ(error, std::string("The VST3 class ") + c.name + " is an instrument, not an audio effect.");
      continue;
    }
    EXPECT_FALSE(plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect)->is_instrument());
    Effect engine_fx;
    ASSERT_TRUE(engine_fx.load(path, error, plugin::Role::Fx)) << error;
    EXPECT_TRUE(engine_fx.prepare_stereo(RATE, 512, error, plugin::Role::Fx)) << error;
  }
  EXPECT_TRUE(plughost::load_plugin(class_path("QM Contract Both"), std::nullopt, plughost::PluginRole::Instrument)
                  ->is_instrument());
}

}  // namespace
}  // namespace qm::vst3
