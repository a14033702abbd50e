// Modules, factories, probes, providers and bus negotiation against the
// test bundles.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "platform/vst3/buses.hpp"
#include "platform/vst3/midi_mapping.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/plug_provider.hpp"
#include "platform/vst3/probes.hpp"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "qm_test_plugins.hpp"

namespace qm::vst3 {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ModuleTest, ReadsTheFactoryClassList) {
  std::string error;
  auto module = Module::create(QM_TEST_MULTI_BUNDLE, error);
  ASSERT_TRUE(module) << error;
  // Module::create() is given the bundle directory; library_path() names the shared library found
  // inside it.
  EXPECT_EQ(module->library_path(), bundle_library_path(QM_TEST_MULTI_BUNDLE));
  EXPECT_EQ(module->factory().info().vendor, "Quillmere Test");
  const auto& classes = module->factory().classes();
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0].name, "QM Test Synth");
  EXPECT_EQ(classes[0].category, AUDIO_MODULE_CLASS);
  EXPECT_THAT(classes[0].sub_categories, ElementsAre("Instrument", "Synth"));
  EXPECT_TRUE(classes[0].has_sub_category("Instrument"));
  // The class between the synth and the effect is not an audio module, so code that wants a
  // plug-in must filter the list and not rely on positions.
  EXPECT_FALSE(classes[1].is_audio_module());
  EXPECT_EQ(classes[2].sub_categories_text(), "Fx|Delay");
  EXPECT_EQ(classes[0].vendor, "Quillmere Test");
  // INLINE_UID stores its four longs big-endian on every platform.
  EXPECT_EQ(classes[0].id_text(), "51A1C0DE7E575A019A1B2C3D00000001");
}

TEST(ModuleTest, ClassIdTextIsTwoUppercaseDigitsPerByte) {
  ClassInfo c;
  // Sixteen different bytes show a swapped position, and the values cover the leading zero (1
  // becomes 01), the letters (10 becomes 0A) and the carry to 10 for 16.
  for (int i = 0; i < 16; ++i) c.id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(c.id_text(), "0102030405060708090A0B0C0D0E0F10");
}

TEST(ModuleTest, BundleLibraryPath) {
  // The trailing slash is dropped before the bundle's name is taken. The name keeps its space and
  // changes .vst3 for .so.
  EXPECT_EQ(bundle_library_path("/p/My Synth.vst3/"),
            std::string("/p/My Synth.vst3/Contents/") + QM_TEST_BUNDLE_ARCH + "/My Synth.so");
  EXPECT_EQ(bundle_architecture(), QM_TEST_BUNDLE_ARCH);
}

TEST(Probes, ListAudioClassesAndSubCategories) {
  std::vector<std::string> out;
  std::string error;
  ASSERT_TRUE(vst3_audio_classes(QM_TEST_MULTI_BUNDLE, out, error)) << error;
  // Id, name and sub-categories are separated by tabs, in the factory's order, and the non-audio
  // class between the two is left out.
  EXPECT_THAT(out, ElementsAre("51A1C0DE7E575A019A1B2C3D00000001\tQM Test Synth\tInstrument|Synth",
                               "51A1C0DE7E575A029A1B2C3D00000001\tQM Test FX\tFx|Delay"));
  out.clear();
  ASSERT_TRUE(vst3_audio_subcategories(QM_TEST_FX_BUNDLE, out, error));
  EXPECT_THAT(out, ElementsAre("Fx|Delay"));
  // An effect probe takes the bundle's first effect class: an instrument is none.
  EXPECT_TRUE(is_loadable_audio_effect(QM_TEST_MULTI_BUNDLE, error)) << error;
  EXPECT_FALSE(is_loadable_audio_effect(QM_TEST_SYNTH_BUNDLE, error));
  EXPECT_EQ(error, "The VST3 bundle contains only instrument classes, no audio-effect class.");
}

TEST(Probes, FailuresKeepTheLoadersReason) {
  std::vector<std::string> out;
  std::string error;
  EXPECT_FALSE(is_loadable_audio_effect(QM_TEST_NOFACTORY_BUNDLE, error));
  EXPECT_THAT(error, HasSubstr("exports no GetPluginFactory"));
  EXPECT_FALSE(vst3_audio_classes("/nonexistent/Thing.component", out, error));
  EXPECT_THAT(error, HasSubstr("does not exist"));
  EXPECT_FALSE(vst3_audio_subcategories(QM_TEST_VST2_LIBRARY, out, error));
  EXPECT_THAT(error, HasSubstr("VST2"));
  // The same vector went through both failed listings, so a failure adds no partial entries.
  EXPECT_TRUE(out.empty());
}

// Member order matters: destruction runs in reverse, so the module, which holds the plug-in's
// code, goes last, and the host outlives the provider that was set up with it.
struct Loaded {
  Module::Ptr module;
  HostApplication host;
  std::unique_ptr<PlugProvider> provider;
  RelaySlots relays;
  IPtr<IAudioProcessor> processor;

  // Loads the bundle's first class, whatever its kind. If a step throws, the destructor does not
  // run and the members are released in reverse order by themselves.
  explicit Loaded(const char* bundle) {
    std::string error;
    module = Module::create(bundle, error);
    if (!module) throw std::runtime_error(error);
    provider = std::make_unique<PlugProvider>(module, module->factory().classes().front());
    if (!provider->setup_component_and_controller(&host, relays)) throw std::runtime_error("setup failed");
    // The temporary FUnknownPtr drops its reference at the end of this statement. The assignment
    // takes one of its own first, so the processor stays valid. It is null if the component has no
    // such interface.
    processor = FUnknownPtr<IAudioProcessor>(provider->component()).getInterface();
  }
  ~Loaded() {
    // The relays go first, while both sides still exist to be disconnected. The processor's
    // reference is dropped next, before the provider gives up the component.
    relays.disconnect();
    processor = nullptr;
    provider.reset();
  }
};

TEST(Provider, SeparateControllerIsCreatedAndConnected) {
  Loaded synth(QM_TEST_SYNTH_BUNDLE);
  EXPECT_TRUE(synth.provider->setup_note().empty());
  EXPECT_FALSE(synth.provider->single_component());
  ASSERT_NE(synth.provider->controller(), nullptr);
  // The two interfaces have different types, so both are cast to their common base to compare the
  // objects.
  EXPECT_NE(static_cast<FUnknown*>(synth.provider->controller()), static_cast<FUnknown*>(synth.provider->component()));
  ASSERT_NE(synth.relays.component_side, nullptr);
  EXPECT_TRUE(synth.relays.component_side->connected());
  EXPECT_TRUE(synth.relays.controller_side->connected());
}

TEST(Provider, MidiMapOfTheSeparateController) {
  Loaded synth(QM_TEST_SYNTH_BUNDLE);
  const auto map = read_midi_map(synth.provider->controller());
  EXPECT_TRUE(map.any);
  for (int channel = 0; channel < 16; ++channel) {
    EXPECT_EQ(map.lookup(channel, 7), std::optional<ParamID>(4u));  // Volume
    EXPECT_EQ(map.lookup(channel, 1), std::nullopt);
  }
  EXPECT_EQ(map.lookup(0, 74), std::nullopt);  // outside the slots
  // Channels run from 0 to 15, and a lookup outside them finds nothing instead of reading past the
  // table.
  EXPECT_EQ(map.lookup(16, 7), std::nullopt);
  // A slot is not the controller number itself: 129 sits in slot 6.
  EXPECT_EQ(MidiControllerMap::slot_of(129), 6);
  Loaded fx(QM_TEST_FX_BUNDLE);
  EXPECT_FALSE(read_midi_map(fx.provider->controller()).any);
  // A missing controller gives an empty map, so callers need no null check of their own.
  EXPECT_FALSE(read_midi_map(nullptr).any);
}

TEST(Provider, SingleComponentIsItsOwnController) {
  Loaded fx(QM_TEST_FX_BUNDLE);
  EXPECT_TRUE(fx.provider->single_component());
  // One object plays both parts, so there is nothing to relay and the slots stay empty.
  EXPECT_EQ(fx.relays.component_side, nullptr);
  EXPECT_EQ(fx.provider->controller()->getParameterCount(), 3);
}

TEST(Buses, InstrumentGetsItsStereoMainOutput) {
  Loaded synth(QM_TEST_SYNTH_BUNDLE);
  InstrumentBuses buses;
  std::string error;
  ASSERT_TRUE(negotiate_instrument_buses(synth.provider->component(), synth.processor, 256, buses, error)) << error;
  ASSERT_EQ(buses.output_bus_list.size(), 1u);
  // first_channel counts from 1, not 0, while the indices into output_bus_list and output_storage
  // start at 0.
  EXPECT_EQ(buses.output_bus_list[0].first_channel, 1);
  EXPECT_EQ(buses.output_bus_list[0].channels, 2);
  EXPECT_EQ(buses.output_bus_list[0].name, "Main Out");
  EXPECT_EQ(buses.max_block, 256);
  EXPECT_EQ(buses.output_storage[0].channels[1].size(), 256u);
  // The report writes the raw result codes: result=0 is kResultOk.
  EXPECT_THAT(buses.routing_report, HasSubstr("setBusArrangements result=0 (bus 0 stereo; other formats preserved)"));
  EXPECT_THAT(buses.routing_report, HasSubstr("activate out[0]=1 result=0"));
  // A block size of 0 is refused although the same instrument has just been negotiated with 256.
  EXPECT_FALSE(negotiate_instrument_buses(synth.provider->component(), synth.processor, 0, buses, error));
  EXPECT_EQ(error, "Invalid instrument block size.");
  // Activation uses the negotiated block size of 256 and is undone before Loaded releases the
  // processor and component.
  ASSERT_TRUE(activate_processing(synth.provider->component(), synth.processor, true, 48000, 256, kRealtime, error));
  deactivate_processing(synth.provider->component(), synth.processor);
}

TEST(Buses, EffectNegotiatesStereoAndRefusesAnInstrument) {
  Loaded fx(QM_TEST_FX_BUNDLE);
  int in = 0, out = 0;
  std::string error;
  ASSERT_TRUE(negotiate_effect_buses(fx.provider->component(), fx.processor, in, out, error)) << error;
  EXPECT_EQ(in, 2);
  EXPECT_EQ(out, 2);
  Loaded synth(QM_TEST_SYNTH_BUNDLE);
  // The synth has a stereo main output, but that alone does not make it an effect: a stereo input
  // is needed as well.
  EXPECT_FALSE(negotiate_effect_buses(synth.provider->component(), synth.processor, in, out, error));
  EXPECT_EQ(error, "VST3 does not expose a stereo audio input and output.");
}

}  // namespace
}  // namespace qm::vst3
