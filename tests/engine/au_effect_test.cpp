// The engine's Audio Unit wrapper in process, on the test units: metadata from
// Info.plist and classic resource files, both roles, state, latency, buses,
// transport and the editor refusals; and the VST3 wrapper's forwarding.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/au_effect.hpp"
#include "engine/effect.hpp"
#include "tests/auhost/test_units.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// The path is joined as text, with no check that the bundle exists; `name` goes in without the
// ".component" suffix.
std::string fixture(const std::string& name) { return std::string(QM_TEST_FIXTURES) + "/au/" + name + ".component"; }

// Writes the low `width` bytes of `value` most significant first, as resource files store numbers:
// 256 at width 4 becomes 00 00 01 00. A write past the end grows the string with zero bytes first,
// so fields can be put in any order.
void put_be(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
  if (bytes.size() < at + static_cast<std::size_t>(width)) bytes.resize(at + static_cast<std::size_t>(width), '\0');
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
}

// A classic resource file with one "thng" resource naming these codes.
std::string rsrc_with_thng(const char* type, const char* subtype, const char* manufacturer) {
  // Data area at 256, map at 512, type list at 540. The last field written ends at byte 558, so
  // 600 bytes hold the whole layout and whatever is not written stays zero, including the data and
  // map lengths at bytes 8 and 12.
  std::string bytes(600, '\0');
  const std::uint32_t map = 512, type_list = map + 28;
  put_be(bytes, 0, 256, 4);  // data area
  put_be(bytes, 4, map, 4);
  put_be(bytes, 256, 16, 4);  // length
  put_be(bytes, 260, au::four_char_code(type), 4);
  put_be(bytes, 264, au::four_char_code(subtype), 4);
  put_be(bytes, 268, au::four_char_code(manufacturer), 4);
  // The type list's place is counted from the start of the map, hence 28 and not 540.
  put_be(bytes, map + 24, 28, 2);
  // Counts in a resource map are stored less one, so zero means one entry; the reference count
  // below follows the same rule.
  put_be(bytes, type_list, 0, 2);  // one type
  put_be(bytes, type_list + 2, au::four_char_code("thng"), 4);
  put_be(bytes, type_list + 6, 0, 2);   // one reference
  put_be(bytes, type_list + 8, 10, 2);  // its list right after the type list
  // The reference sits at 550. Its data offset is the three bytes after the id, name offset and
  // attribute byte, and counts from the data area: 0 leads to the length at 256, with the three
  // codes from 260.
  put_be(bytes, type_list + 10 + 5, 0, 3);
  return bytes;
}

// Each test gets a registry of its own, installed as the process-wide one for the length of the
// test, and a scratch folder for bundles made on the spot.
class AuEffectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    au::testing::register_test_units(registry, views);
    au::set_registry_for_testing(&registry);
  }
  // The global holds a plain pointer to a member of this fixture, so it must be cleared before the
  // fixture is destroyed. Effects local to a test body are gone by then.
  void TearDown() override { au::set_registry_for_testing(nullptr); }
  // Builds a component folder under the scratch root and returns its path. An empty argument
  // leaves that file out altogether, which is how a bundle with a resource file and no Info.plist
  // is made.
  std::string bundle(const std::string& name, const std::string& info_plist, const std::string& rsrc = "") {
    const fs::path b = root / (name + ".component");
    fs::create_directories(b / "Contents" / "Resources");
    if (!info_plist.empty()) std::ofstream(b / "Contents" / "Info.plist") << info_plist;
    if (!rsrc.empty()) std::ofstream(b / "Contents" / "Resources" / "Legacy.rsrc", std::ios::binary) << rsrc;
    return b.string();
  }
  // The codes go in as given, without a length check, so that three- and five-letter types can
  // reach the loader.
  static std::string info(const char* type, const char* subtype, const char* manufacturer) {
    return std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AudioComponents</key><array><dict>") +
           "<key>type</key><string>" + type + "</string><key>subtype</key><string>" + subtype +
           "</string><key>manufacturer</key><string>" + manufacturer + "</string></dict></array></dict></plist>";
  }
  au::Registry registry;
  au::ViewFactories views;
  // Must stay declared before `root`, which is initialised from its path.
  qm::test::TempDir scratch{"qm-au-effect"};
  fs::path root = scratch.path();
};

TEST_F(AuEffectTest, LoadFindsTheComponentFromItsMetadata) {
  struct Case {
    std::string path;
    std::string error;  // empty: loads
  } cases[] = {
      {fixture("QmTestGain"), ""},
      {bundle("Legacy", "", rsrc_with_thng("aufx", "QmGn", "QmTs")), ""},
      {bundle("NotAu", "", rsrc_with_thng("xxfx", "QmGn", "QmTs")),
       "Audio Unit metadata has no AudioComponents entry."},
      {bundle("Truncated", "", rsrc_with_thng("aufx", "QmGn", "QmTs").substr(0, 530)),
       "Audio Unit metadata has no AudioComponents entry."},
      {fixture("NotAnAU"), "Audio Unit metadata has no AudioComponents entry."},
      {bundle("Short", info("afx", "QmGn", "QmTs")), "Audio Unit metadata contains an invalid component description."},
      {bundle("Long", info("aufxx", "QmGn", "QmTs")), "Audio Unit metadata contains an invalid component description."},
      {bundle("Unknown", info("aufx", "Nope", "QmTs")), "Audio Unit is not registered with macOS."},
  };
  // A fresh effect and error string per case: a loaded effect refuses a second load, and an old
  // message would spoil the check that success leaves the error empty.
  for (const auto& c : cases) {
    au::Effect fx;
    std::string error;
    EXPECT_EQ(fx.load(c.path, error), c.error.empty()) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  au::Effect twice;
  std::string error;
  ASSERT_TRUE(twice.load(fixture("QmTestGain"), error));
  EXPECT_FALSE(twice.load(fixture("QmTestGain"), error));
  EXPECT_EQ(error, "An Audio Unit is already loaded.");

  // The fixture's registry is out of use from here to the end of the test; TearDown setting null
  // again changes nothing.
  au::set_registry_for_testing(nullptr);  // the platform's: none here
  au::Effect none;
  EXPECT_FALSE(none.load(fixture("QmTestGain"), error));
  EXPECT_EQ(error, "Audio Unit plug-ins are not available on this platform");
}

TEST_F(AuEffectTest, EffectRoleRendersBlocksAndKeepsItsState) {
  au::Effect fx;
  std::string error;
  ASSERT_TRUE(fx.load(fixture("QmTestGain"), error));
  // The refused role must leave the unit loaded and usable, since the same object is prepared as
  // an effect right after.
  EXPECT_FALSE(fx.prepare_stereo(48000.0, 512, error, plugin::Role::Instrument));
  EXPECT_EQ(error, "Audio Unit is not a music device or music effect.");
  ASSERT_TRUE(fx.prepare_stereo(48000.0, 512, error, plugin::Role::Fx)) << error;
  EXPECT_TRUE(fx.ready());
  EXPECT_TRUE(fx.output_buses().empty());
  // Interleaved stereo with room for 513 frames, one more than was prepared. The 9.0 fill is a
  // value the unit would not produce from this input, so an untouched output can be told from a
  // rendered one.
  std::vector<float> in(2 * 513), out(2 * 513, 9.0f);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i % 2 ? -0.25f : 0.5f);
  EXPECT_FALSE(fx.process_stereo_rt(in.data(), out.data(), 513));
  EXPECT_EQ(out[0], 9.0f);  // a refused block leaves the output alone
  ASSERT_TRUE(fx.process_stereo_rt(in.data(), out.data(), 512));
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], -0.25f);

  std::string state;
  ASSERT_TRUE(fx.get_state(state, error));
  EXPECT_EQ(state.substr(0, 8), "bplist00");
  au::Effect other;
  ASSERT_TRUE(other.load(fixture("QmTestGain"), error));
  // The receiving effect is loaded but never prepared: restoring a state does not need a prepared
  // unit.
  EXPECT_TRUE(other.set_state(state, error));
  EXPECT_FALSE(other.set_state("not a plist", error));
  EXPECT_EQ(error, "Not an Audio Unit state plist.");

  EXPECT_FALSE(fx.open_editor(error));
  EXPECT_EQ(error, "Audio Unit editor factory is unavailable.");
}

TEST_F(AuEffectTest, LatencyTempoAndTransport) {
  au::Effect delay;
  std::string error;
  ASSERT_TRUE(delay.load(fixture("QmTestDelay"), error));
  ASSERT_TRUE(delay.prepare_stereo(48000.0, 256, error, plugin::Role::Fx));
  EXPECT_EQ(delay.latency_frames(), 0);
  EXPECT_FALSE(delay.open_editor(error));
  EXPECT_EQ(error, "This Audio Unit has no Cocoa editor.");

  // A state that sets 480 samples of latency: the listener marks it, the restore reads it.
  au::Effect source;
  ASSERT_TRUE(source.load(fixture("QmTestDelay"), error));
  std::string state;
  ASSERT_TRUE(source.get_state(state, error));
  au::Plist plist = au::parse_plist(state);
  // The dictionary takes over the new node, so it is not freed here; `plist` still owns the whole
  // tree.
  plist_dict_set_item(plist_dict_get_item(plist.get(), "data"), "Latency", plist_new_real(480.0));
  ASSERT_TRUE(delay.set_state(au::binary_plist_bytes(plist), error)) << error;
  EXPECT_EQ(delay.latency_frames(), 480);

  struct Tempo {
    double bpm, stored;
  } tempos[] = {{10.0, 30.0}, {1000.0, 300.0}, {INFINITY, 300.0}, {90.0, 90.0}};
  // Tempos are held to 30 to 300, infinity included. The 90 has to come last, because the
  // transport report below is checked against it.
  for (const auto& t : tempos) {
    delay.set_tempo(t.bpm);
    EXPECT_EQ(delay.host_tempo(), t.stored) << t.bpm;
  }
  std::vector<float> in(2 * 256, 0.0f), out(2 * 256);
  ASSERT_TRUE(delay.process_stereo_rt(in.data(), out.data(), 256));
  EXPECT_TRUE(delay.transport_report().changed);  // the first block
  ASSERT_TRUE(delay.process_stereo_rt(in.data(), out.data(), 256));
  EXPECT_FALSE(delay.transport_report().changed);
  EXPECT_EQ(delay.transport_report().tempo, 90.0);
  // Two blocks of 256 have been played. Without the rewind the next report would read 768; with it
  // the position restarts at 0 and reads 256 after one block.
  delay.rewind_transport();
  ASSERT_TRUE(delay.process_stereo_rt(in.data(), out.data(), 256));
  EXPECT_TRUE(delay.transport_report().changed);
  EXPECT_EQ(delay.transport_report().sample_position, 256.0);  // rewound, then one block
  ASSERT_TRUE(delay.process_stereo_rt(in.data(), out.data(), 256));
  EXPECT_FALSE(delay.transport_report().changed);
}

TEST_F(AuEffectTest, InstrumentRoleBusesEventsAndAux) {
  au::Effect synth;
  std::string error;
  ASSERT_TRUE(synth.load(fixture("QmTestSynth"), error));
  ASSERT_TRUE(synth.prepare_stereo(48000.0, 256, error, plugin::Role::Instrument)) << error;
  auto buses = synth.output_buses();
  ASSERT_EQ(buses.size(), 2u);
  // Channels are numbered from 1 across the buses: the first stereo bus takes 1 and 2, so the
  // second starts at 3.
  EXPECT_EQ(buses[0].first_channel, 1);
  EXPECT_EQ(buses[1].first_channel, 3);
  EXPECT_EQ(buses[1].name, "Aux");

  // A note-on far beyond the block lands on its last frame; a system message is skipped.
  midi::Message events[2] = {{0xF0, 0, 0, 0}, {0x90, 69, 127, 10000}};
  std::vector<float> out(2 * 256), aux(2 * 256, 7.0f);
  ASSERT_TRUE(synth.process_instrument_rt(out.data(), 256, events, 2, aux.data()));
  for (float v : aux) ASSERT_EQ(v, 0.0f);  // no aux bus chosen: zeros
  // The note began on frame 255 of the previous block, too late to measure there. It has had no
  // note-off, so this block, without events of its own, is the one that must sound.
  ASSERT_TRUE(synth.process_instrument_rt(out.data(), 256, nullptr, 0, nullptr));
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.1f);

  EXPECT_FALSE(synth.set_aux_output_bus(5, error));
  EXPECT_EQ(error, "Ambience output must be a stereo output bus.");
  ASSERT_TRUE(synth.set_aux_output_bus(1, error)) << error;
  EXPECT_EQ(synth.aux_output_bus(), 1);
  std::vector<float> main(2 * 256), ambience(2 * 256);
  // Both buses are filled by the same call, so their peaks come from the same stretch of the held
  // note and can be compared.
  ASSERT_TRUE(synth.process_instrument_rt(main.data(), 256, nullptr, 0, ambience.data()));
  float main_peak = 0.0f, aux_peak = 0.0f;
  for (std::size_t i = 0; i < main.size(); ++i) {
    main_peak = std::max(main_peak, std::fabs(main[i]));
    aux_peak = std::max(aux_peak, std::fabs(ambience[i]));
  }
  EXPECT_NEAR(aux_peak, main_peak / 2.0f, 0.02f);
  // Bus 0 is the main output, so choosing it turns the aux output off, reported as -1.
  ASSERT_TRUE(synth.set_aux_output_bus(0, error));
  EXPECT_EQ(synth.aux_output_bus(), -1);

  au::Effect gain;
  ASSERT_TRUE(gain.load(fixture("QmTestGain"), error));
  ASSERT_TRUE(gain.prepare_stereo(48000.0, 256, error, plugin::Role::Fx));
  EXPECT_FALSE(gain.set_aux_output_bus(1, error));
  EXPECT_EQ(error, "No instrument is loaded.");
}

// The path alone sends the load to the Audio Unit side; the caller uses the same calls as for a
// VST3 plug-in.
TEST_F(AuEffectTest, TheVst3WrapperForwardsComponentPaths) {
  vst3::Effect fx;
  std::string error;
  ASSERT_TRUE(fx.load(fixture("QmTestGain"), error, plugin::Role::Fx)) << error;
  EXPECT_FALSE(fx.instance_id().empty());
  ASSERT_TRUE(fx.prepare_stereo(44100.0, 512, error, plugin::Role::Fx)) << error;
  EXPECT_TRUE(fx.ready());
  std::vector<float> in(2 * 64, 0.3f), out(2 * 64);
  ASSERT_TRUE(fx.process_stereo(in.data(), out.data(), 64, error));
  EXPECT_FLOAT_EQ(out[5], 0.3f);
  std::string state;
  ASSERT_TRUE(fx.get_state(state, error));
  EXPECT_EQ(state.substr(0, 8), "bplist00");  // no "QMV1" framing for Audio Units
  EXPECT_TRUE(fx.set_state(state, error));
}

}  // namespace
}  // namespace qm::test
