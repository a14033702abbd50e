// The EXS24 adapter and the region-record classification agree: one kit and
// one piano, once as parsed EXS24 documents and once as the region records an
// import would make of them, get the same map mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exs24_instrument_fixture.hpp"
#include "formats/exs24/exs24.hpp"
#include "formats/exs24/exs24_map_mode_adapter.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace exs = qm::formats::exs24;
using qm::Json;

namespace {

// One instrument in two forms that have to stay in step: spec becomes EXS24 bytes, regions is what
// an import would hold. The array initialiser matters because a default Json is null, so a kit
// without zones would not be an empty list.
struct Kit {
  exs24test::InstrumentSpec spec;
  Json regions = Json::array();
};

// Appends the same zone to both forms. The choke value reaches only the region record; on the
// EXS24 side choking comes from the exclusive_group of the group picked by index, so the caller
// must pass values that match.
void add_zone(Kit& kit, const std::string& name, std::uint8_t low, std::uint8_t high, std::uint32_t group,
              bool one_shot, bool pitch, bool loop, const Json& choke) {
  exs24test::Zone z;
  z.key_low = low;
  z.key_high = high;
  z.root_key = low;
  z.group_index = group;
  // Read before the push below, so the size is the index the new sample is about to get: 0 for the
  // first zone, 1 for the second.
  z.sample_index = static_cast<std::uint32_t>(kit.spec.samples.size());
  // The pitch bit is inverted: 0x02 is set when key tracking is off. A drum zone gives 0x03, a
  // piano zone 0x00.
  z.options = static_cast<std::uint8_t>((one_shot ? 0x01 : 0) | (pitch ? 0 : 0x02));
  z.loop_options = loop ? 1 : 0;
  z.loop_start = 100;
  z.loop_end = 4000;
  kit.spec.zones.push_back({name, z});
  kit.spec.samples.push_back({"/Samples", name + ".wav"});
  kit.regions.push_back({{"name", name},
                         {"sample", name + ".wav"},
                         {"lokey", low},
                         {"hikey", high},
                         {"pitch_keycenter", low},
                         {"lovel", 1},
                         {"hivel", 127},
                         {"oneShot", one_shot},
                         {"pitch_keytrack", pitch ? 100 : 0},
                         {"loop_mode", loop ? "loop_forward" : "loop_off"},
                         {"chokeGroup", choke}});
}

// Twelve one-key zones on keys 36 to 47. The three hats, i = 2 to 4, land on keys 38 to 40 and use
// group 1, whose exclusive group equals their choke value of 1.
Kit drum_kit() {
  Kit kit;
  kit.spec.name = "Studio Drum Kit";
  exs24test::Group channel_ten;
  channel_ten.enable_by_type = 5;
  channel_ten.midi_channel = 10;
  // Copied after the channel fields are set, so the hats differ from the rest of the kit only in
  // their exclusive group.
  exs24test::Group hats = channel_ten;
  hats.exclusive_group = 1;
  kit.spec.groups = {{"Kit", channel_ten}, {"Hats", hats}};
  const char* names[] = {"Kick",    "Snare",    "Closed HiHat", "Open HiHat",  "Pedal HiHat", "Low Tom",
                         "Mid Tom", "High Tom", "Crash Cymbal", "Ride Cymbal", "Clap",        "Rimshot"};
  for (std::uint8_t i = 0; i < 12; ++i) {
    const bool hat = i >= 2 && i <= 4;
    add_zone(kit, names[i], static_cast<std::uint8_t>(36 + i), static_cast<std::uint8_t>(36 + i), hat ? 1 : 0, true,
             false, false, hat ? Json(1) : Json(nullptr));
  }
  return kit;
}

Kit piano() {
  Kit kit;
  kit.spec.name = "Concert Grand Piano";
  kit.spec.groups = {{"Piano", {}}};
  for (std::uint8_t i = 0; i < 14; ++i) {
    // Fourteen zones of six keys that touch without overlapping: i = 0 covers 24 to 29, i = 13
    // covers 102 to 107.
    const auto low = static_cast<std::uint8_t>(24 + 6 * i);
    add_zone(kit, "Piano " + std::to_string(low), low, static_cast<std::uint8_t>(low + 5), 0, false, true, true,
             nullptr);
  }
  return kit;
}

}  // namespace

TEST(Exs24RegionsMapMode, AdapterAndRegionRecordsAgree) {
  struct Case {
    const char* what;
    Kit kit;
    const char* mode;
  } cases[] = {{"drum kit", drum_kit(), "drums"}, {"piano", piano(), "instrument"}};
  for (const auto& c : cases) {
    const auto doc = exs::parse_exs24_bytes(exs24test::instrument_file_bytes(c.kit.spec));
    const auto from_exs = exs::detect_exs24_map_mode(doc);
    const Json from_regions = qm::sampling::detect_regions_map_mode(c.kit.spec.name, c.kit.regions);
    // Pins the adapter to the expected mode first; the comparison below alone would also pass if
    // both sides agreed on a wrong one.
    EXPECT_EQ(from_exs.mode, c.mode) << c.what;
    EXPECT_EQ(from_regions["mode"], from_exs.mode) << c.what;
  }
}
