// The KIT layout and writer: images laid by the placing algorithm parse back
// at the worked positions; kits written from sox-made sources pass the
// independent checker with the prepared audio in every wave and come back
// byte for byte through the reader and a second export; an untouched device
// kit is copied whole; grouping, choke groups and the refusals.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "common/packed_json.hpp"
#include "formats/medeli/kit_parser.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_kit_writer.hpp"
#include "formats/medeli/medeli_layout.hpp"
#include "formats/medeli/medeli_prepare.hpp"
#include "medeli_export_support.hpp"
#include "medeli_fixture.hpp"

namespace qm::formats::medeli {
namespace {

namespace fs = std::filesystem;
using scratch::make_tone;
using scratch::q;
using scratch::ScratchDir;
using scratch::sh;
using scratch::slurp;
using scratch::spit;

EncodedZone kit_zone(std::mt19937& gen, std::size_t block_size, std::pair<std::int64_t, std::int64_t> loop) {
  return test::random_zone(gen, block_size, loop, [](std::mt19937& g) {
    return std::string{0, static_cast<char>(g() % 100), static_cast<char>(0x80 | 127), 127};
  });
}

std::vector<std::int16_t> noise(std::mt19937& gen, std::size_t frames) { return test::random_wave(gen, frames); }

TEST(MedeliKitLayout, WorkedPositionsAndParseBack) {
  std::mt19937 gen(21);
  std::vector<KitSection> one{KitSection{36, {kit_zone(gen, 100, {0, 3})}, {0}, 3}};
  std::vector<LaidWave> w1{{noise(gen, 10), 44100}};
  std::string image = lay_kit_image(DEFAULT_KIT_HEADER, one, std::move(w1));
  EXPECT_EQ(u32_at(image, 32), 521u);
  EXPECT_EQ(image.size(), 541u + 20u);
  ParsedKit kit = parse_kit(image);
  EXPECT_EQ(kit.pcm0, 541);
  EXPECT_EQ(kit.sections[0].key_byte, 3);
  EXPECT_EQ(kit.sections[0].zones[0].record, one[0].zones[0].record);

  std::vector<KitSection> two{KitSection{36, {kit_zone(gen, 100, {0, 3})}, {1}, 0},
                              KitSection{40, {kit_zone(gen, 100, {2, 4})}, {0}, 12}};
  std::vector<LaidWave> w2{{noise(gen, 6), 48000}, {noise(gen, 8), 44100}};
  image = lay_kit_image(DEFAULT_KIT_HEADER, two, std::move(w2));
  EXPECT_EQ(u8_at(image, 102), 2u);
  EXPECT_EQ(u32_at(image, 104), 0u);
  EXPECT_EQ(u32_at(image, 109), 413u);  // R1, counted from T = 113
  EXPECT_EQ(image.substr(113, 10), "A5SHMEDELI");
  EXPECT_EQ(u32_at(image, 32), 939u);
  kit = parse_kit(image);
  EXPECT_EQ(kit.pcm0, 975);
  ASSERT_EQ(kit.sections.size(), 2u);
  EXPECT_EQ(kit.sections[1].key, 40);
  EXPECT_EQ(kit.sections[1].key_byte, 12);
  EXPECT_EQ(kit.sections[0].zones[0].wave, 1);
  EXPECT_EQ(kit.sections[0].zones[0].start, 12);
  EXPECT_EQ(kit.waves[0][2], 48000);
  EXPECT_EQ(kit.waves[1][3], 16);

  // A key without zones has a 7-byte body; a 120-byte block ends a section.
  std::vector<KitSection> mixed{KitSection{36, {}, {}, 0},
                                KitSection{38, {kit_zone(gen, 100, {0, 1}), kit_zone(gen, 120, {0, 2})}, {0, 0}, 5}};
  std::vector<LaidWave> w3{{noise(gen, 4), 44100}};
  image = lay_kit_image(DEFAULT_KIT_HEADER, mixed, std::move(w3));
  EXPECT_EQ(u32_at(image, 109), 138u + 7u);
  kit = parse_kit(image);
  EXPECT_TRUE(kit.sections[0].zones.empty());
  ASSERT_EQ(kit.sections[1].zones.size(), 2u);
  EXPECT_EQ(kit.sections[1].zones[1].block.size(), 120u);
  EXPECT_EQ(u8_at(kit.sections[1].zones[0].entry, 2) & 0x80, 0u);
  EXPECT_NE(u8_at(kit.sections[1].zones[1].entry, 2) & 0x80, 0u);
  {
    ScratchDir dir("medeli-kit-check");
    for (auto& sec : mixed)
      for (auto& z : sec.zones) {
        z.record.replace(128, 4, std::string("wav\x02", 4));
        z.record.replace(146, 4, test::u32_bytes(44100));
        z.block[AEG_SWITCH_OFFSET] = 0;
      }
    std::vector<LaidWave> again{{noise(gen, 4), 44100}};
    std::string good = lay_kit_image(DEFAULT_KIT_HEADER, mixed, std::move(again));
    spit(dir / "good.kit", good);
    EXPECT_EQ(test::medeli_check_error("kit", dir / "good.kit"), "");
    good[108] = 30;  // the second key below the first
    spit(dir / "bad.kit", good);
    EXPECT_NE(test::medeli_check_error("kit", dir / "bad.kit").find("keys not ascending"), std::string::npos);
  }
  std::vector<KitSection> bad{KitSection{38, {kit_zone(gen, 102, {0, 1}), kit_zone(gen, 100, {0, 2})}, {0, 0}, 0}};
  std::vector<LaidWave> w4{{noise(gen, 4), 44100}};
  EXPECT_THROW(lay_kit_image(DEFAULT_KIT_HEADER, bad, std::move(w4)), qm::ValueError);
  std::vector<KitSection> crowded(256, KitSection{1, {}, {}, 0});
  EXPECT_THROW(lay_kit_image(DEFAULT_KIT_HEADER, crowded, {}), qm::ValueError);
}

// The front handed over a piece at a time is the whole front, byte for
// byte, each section's zones let go once its body went; a kit the layout
// refuses is refused before any piece goes or its length is told.
TEST(MedeliKitLayout, FrontPutInPiecesIsTheWholeFrontAndRefusedBeforeAnyPiece) {
  std::mt19937 gen(34);
  std::vector<KitSection> sections{
      KitSection{36, {}, {}, 0},
      KitSection{
          38, {kit_zone(gen, 100, {0, 3}), kit_zone(gen, 100, {1, 5}), kit_zone(gen, 120, {0, 2})}, {2, 0, 1}, 5},
      KitSection{40, {kit_zone(gen, 100, {2, 4})}, {1}, 12}};
  const std::vector<WaveShape> waves{{6, 44100}, {8, 48000}, {10, 44100}};
  const std::string whole = lay_kit_front(DEFAULT_KIT_HEADER, sections, waves);
  std::string pieces;
  std::size_t put = 0;
  std::optional<std::uint64_t> told;
  const std::uint64_t length = put_kit_front(
      DEFAULT_KIT_HEADER, sections, waves,
      [&](std::uint64_t size) {
        EXPECT_TRUE(pieces.empty()) << "told its length after a piece went";
        told = size;
      },
      [&](std::string_view piece) {
        pieces.append(piece);
        ++put;
      });
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(length, whole.size());
  EXPECT_EQ(told, whole.size());
  EXPECT_EQ(put, sections.size() + 2);  // the key table, each body, the wave table
  for (const KitSection& section : sections) EXPECT_TRUE(section.zones.empty()) << section.key;

  // A block no multiple of 4 before the section's last zone, a wave index
  // outside the table, a loop past its wave: each refused as the whole
  // front refuses it, with nothing handed over.
  struct Refused {
    const char* what;
    std::vector<KitSection> sections;
  };
  std::vector<Refused> refused;
  refused.push_back(
      {"short block first", {KitSection{36, {kit_zone(gen, 102, {0, 1}), kit_zone(gen, 100, {0, 1})}, {0, 0}, 0}}});
  refused.push_back({"wave outside the table", {KitSection{36, {kit_zone(gen, 100, {0, 1})}, {7}, 0}}});
  refused.push_back({"loop past the wave", {KitSection{36, {kit_zone(gen, 100, {0, 40})}, {0}, 0}}});
  refused.push_back({"key byte", {KitSection{36, {kit_zone(gen, 100, {0, 1})}, {0}, 256}}});
  for (Refused& r : refused) {
    EXPECT_THROW(lay_kit_front(DEFAULT_KIT_HEADER, r.sections, waves), qm::ValueError) << r.what;
    bool anything = false;
    EXPECT_THROW(put_kit_front(
                     DEFAULT_KIT_HEADER, r.sections, waves, [&](std::uint64_t) { anything = true; },
                     [&](std::string_view) { anything = true; }),
                 qm::ValueError)
        << r.what;
    EXPECT_FALSE(anything) << r.what;
    EXPECT_FALSE(r.sections.front().zones.empty()) << r.what;
  }
}

// Sections laid as they are added, each at its place, make the whole front
// put_kit_front makes, whether the samples begin past every section, within
// them (the sections from there on wait for the end) or before the first;
// a section laid goes at once. A kit the whole front refuses is refused
// with the same words once it is finished, before its length is told.
TEST(MedeliKitLayout, SectionsLaidInTurnAreTheWholeFront) {
  std::mt19937 gen(35);
  const std::vector<KitSection> sections{
      KitSection{36, {}, {}, 0},
      KitSection{
          38, {kit_zone(gen, 100, {0, 3}), kit_zone(gen, 100, {1, 5}), kit_zone(gen, 120, {0, 2})}, {0, 1, 2}, 5},
      KitSection{40, {kit_zone(gen, 100, {2, 4})}, {3}, 12}};
  const std::vector<WaveShape> waves{{6, 44100}, {8, 48000}, {10, 44100}, {5, 44100}};
  const std::string whole = lay_kit_front(DEFAULT_KIT_HEADER, sections, waves);
  // The section ends: the key table's end, then each section's.
  const std::uint64_t first = KEYS_OFFSET + 1 + 5 * 3 + SECTION_PREFIX.size() + 7;
  for (const std::uint64_t samples_at : {std::uint64_t{1} << 20, std::uint64_t{whole.size()}, first + 1, first - 1}) {
    SCOPED_TRACE(samples_at);
    std::vector<KitSection> made = sections;
    std::vector<std::uint64_t> placed_at;
    std::uint64_t at = samples_at;
    for (const WaveShape& w : waves) placed_at.push_back(at), at += 2 * w.frames;
    std::string image;
    const auto put = [&](std::uint64_t where, std::string_view piece) {
      if (image.size() < where + piece.size()) image.resize(where + piece.size(), '\0');
      image.replace(where, piece.size(), piece);
    };
    KitFrontInTurn front(made.size(), put);
    for (KitSection& section : made) front.add(std::move(section), waves, placed_at, samples_at);
    // Before the end: every section that ends where the samples do not lie.
    const std::uint64_t base = whole.size() - 4 - WAVE_ENTRY * waves.size();
    if (samples_at >= base) EXPECT_EQ(image.size(), base);
    else if (samples_at > first) EXPECT_EQ(image.size(), first);
    else EXPECT_TRUE(image.empty()) << "a section laid where the samples lie";
    std::optional<std::uint64_t> told;
    const std::uint64_t length = front.finish(DEFAULT_KIT_HEADER, waves, [&](std::uint64_t size) { told = size; });
    EXPECT_EQ(image, whole);
    EXPECT_EQ(length, whole.size());
    EXPECT_EQ(told, whole.size());
  }

  struct Refused {
    const char* what;
    std::vector<KitSection> sections;
    std::string_view header = DEFAULT_KIT_HEADER;
  };
  std::vector<Refused> refused;
  refused.push_back({"short block first",
                     {KitSection{36, {kit_zone(gen, 100, {0, 1})}, {0}, 0},
                      KitSection{38, {kit_zone(gen, 102, {0, 1}), kit_zone(gen, 100, {0, 1})}, {0, 0}, 0}}});
  refused.push_back({"wave outside the table", {KitSection{36, {kit_zone(gen, 100, {0, 1})}, {7}, 0}}});
  refused.push_back({"loop past the wave", {KitSection{36, {kit_zone(gen, 100, {0, 40})}, {0}, 0}}});
  refused.push_back(
      {"key byte, after a sound section",
       {KitSection{35, {kit_zone(gen, 100, {0, 1})}, {1}, 0}, KitSection{36, {kit_zone(gen, 100, {0, 1})}, {0}, 256}}});
  refused.push_back({"no kit header", {KitSection{36, {kit_zone(gen, 100, {0, 1})}, {0}, 0}}, "DST V01"});
  for (Refused& r : refused) {
    SCOPED_TRACE(r.what);
    std::string said;
    try {
      lay_kit_front(r.header, r.sections, waves);
    } catch (const qm::ValueError& e) {
      said = e.what();
    }
    ASSERT_FALSE(said.empty());
    std::vector<std::uint64_t> placed_at{1000, 1012, 1028, 1048};
    KitFrontInTurn front(r.sections.size(), [](std::uint64_t, std::string_view) {});
    for (KitSection& section : r.sections) front.add(std::move(section), waves, placed_at, 1000);
    bool sized = false;
    try {
      front.finish(r.header, waves, [&](std::uint64_t) { sized = true; });
      ADD_FAILURE() << "not refused";
    } catch (const qm::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), said);
    }
    EXPECT_FALSE(sized);
  }
}

Json drum(const std::string& name, const fs::path& path, Json extra = Json::object()) {
  Json r{{"name", name}, {"absolute_path", path.string()}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

struct DrumSources {
  ScratchDir dir{"medeli-kit"};
  Json regions = Json::array();
  DrumSources() {
    make_tone(dir / "kick.wav", 2000, "-b 16 -c 1");
    sh("sox -n -r 44100 -b 16 -c 2 " + q(dir / "snare.wav") + " synth 1500s sine 300 sine 500 vol 0.4");
    sh("sox -D " + q(dir / "kick.wav") + " " + q(dir / "twin.wav") + " remix 1 1");
    make_tone(dir / "hat48.wav", 2400, "-b 16 -c 1", 48000);
    make_tone(dir / "tom96.wav", 4800, "-b 24 -c 1", 96000);
    regions.push_back(drum(
        "Kick", dir / "kick.wav",
        {{"drum_key", 36}, {"chokeGroup", 3}, {"ampeg_attack", 0.5}, {"ampeg_decay", 1.0}, {"ampeg_sustain", 50}}));
    regions.push_back(drum("Kick RR2", dir / "kick.wav", {{"drum_key", 36}, {"roundRobinIndex", 2}}));
    regions.push_back(drum("Snare", dir / "snare.wav", {{"drum_key", 38}, {"choke_group", 9}}));
    regions.push_back(drum("Twin", dir / "twin.wav", {{"drum_key", 40}, {"exclusive_group", 12}}));
    regions.push_back(drum("Hat", dir / "hat48.wav", {{"drum_key", 42}}));
    regions.push_back(drum("Tom", dir / "tom96.wav", {{"drum_key", 45}, {"tune", -2.25}}));
    regions.push_back(drum("Pad", dir / "kick.wav",
                           {{"drum_key", 47}, {"loop_mode", "loop_forward"}, {"loop_start", 500}, {"loop_end", 1500}}));
    regions.push_back(drum("Range", dir / "kick.wav", {{"lokey", 50}, {"hikey", 52}}));
    regions.push_back(drum("Zero", dir / "kick.wav", {{"drum_key", 0}}));
    regions.push_back(drum("Loud", dir / "kick.wav", {{"drum_key", 55}, {"lovel", 64}, {"hivel", 127}, {"volume", 6}}));
    regions.push_back(drum("Soft", dir / "kick.wav", {{"drum_key", 55}, {"lovel", 1}, {"hivel", 63}}));
  }
};

TEST(MedeliKitWriter, WrittenKitsPassTheCheckerAndComeBackByteForByte) {
  DrumSources s;
  const fs::path out = s.dir / "kit.kit";
  const Json report = export_kit(s.regions, out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"keys", "zones", "waves", "conversions", "dither", "warnings",
                                            "skipped_round_robin", "skipped_key0", "level_clipped", "choke_remapped",
                                            "choke_merged", "path", "bytes", "hardware_verified"}));
  EXPECT_EQ(report["keys"], 10);
  EXPECT_EQ(report["zones"], 13);
  EXPECT_EQ(report["waves"], 12);
  EXPECT_EQ(report["skipped_round_robin"], Json::array({"Kick RR2"}));
  EXPECT_EQ(report["skipped_key0"], Json::array({"Zero"}));
  EXPECT_EQ(report["level_clipped"], Json::array({"Loud"}));
  EXPECT_EQ(report["choke_remapped"], (Json{{"9", 1}, {"12", 2}}));
  EXPECT_EQ(report["choke_merged"], Json::array());
  ASSERT_EQ(report["conversions"].size(), 1u);
  EXPECT_EQ(report["conversions"][0]["region"], "Tom");
  EXPECT_EQ(report["bytes"], static_cast<std::int64_t>(fs::file_size(out)));
  EXPECT_EQ(report["hardware_verified"], false);

  const Json checked = test::medeli_check("kit", out);
  ASSERT_TRUE(checked.is_object());
  const Json& sections = checked["sections"];
  std::vector<int> section_keys, key_bytes;
  for (const Json& sec : sections) {
    section_keys.push_back(sec["key"]);
    key_bytes.push_back(sec["key_byte"]);
  }
  EXPECT_EQ(section_keys, (std::vector<int>{36, 38, 40, 42, 45, 47, 50, 51, 52, 55}));
  EXPECT_EQ(key_bytes, (std::vector<int>{3, 1, 2, 0, 0, 0, 0, 0, 0, 0}));

  // Each zone plays its region's prepared audio, right channel first.
  std::map<int, std::vector<std::pair<std::string, std::vector<std::int16_t>>>> expected;
  for (const Json& r : s.regions) {
    const std::string name = r["name"];
    if (name == "Kick RR2" || name == "Zero") continue;
    const fs::path path = r["absolute_path"].get<std::string>();
    const bool keep = name != "Tom";
    const PreparedSample p = prepare(r, path, keep, true);
    std::vector<int> on_keys = name == "Range" ? std::vector<int>{50, 51, 52}
                                               : std::vector<int>{r["drum_key"].get<int>()};
    for (int key : on_keys)
      for (std::size_t c : p.channels.size() == 2 ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0})
        expected[key].emplace_back(name, wave_from(p.channels[c], p.start, p.end, p.loop).wave);
  }
  std::swap(expected[55][0], expected[55][1]);  // velocity order: Soft before Loud
  for (const Json& sec : sections) {
    const auto& want = expected[sec["key"].get<int>()];
    ASSERT_EQ(sec["zones"].size(), want.size()) << sec["key"];
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Json& z = sec["zones"][i];
      EXPECT_EQ(z["name"], want[i].first);
      EXPECT_EQ(z["wave_sha256"], test::wave_digest(want[i].second)) << want[i].first;
      EXPECT_EQ(z["lokey"], 0);
      EXPECT_EQ(z["hikey"], 127);
      const int rate = checked["waves"][z["wave"].get<std::size_t>()]["rate"];
      EXPECT_EQ(rate, want[i].first == "Hat" ? 48000 : 44100) << want[i].first;
    }
  }
  const Json& snare = sections[1]["zones"];
  EXPECT_EQ(snare[0]["side"], "R");
  EXPECT_EQ(snare[0]["layer"], 1);
  EXPECT_EQ(snare[1]["side"], "L");
  EXPECT_EQ(snare[1]["layer"], 2);
  EXPECT_EQ(sections[2]["zones"][0]["wave"], sections[2]["zones"][1]["wave"]);  // the twin's channels
  EXPECT_EQ(sections[0]["zones"][0]["aeg"], "7f807f154023007f007f");
  EXPECT_EQ(sections[4]["zones"][0]["pitch"], -2);  // whole semitones only, no root term
  EXPECT_EQ(sections[4]["zones"][0]["fine"], -25);
  EXPECT_EQ(sections[9]["zones"][0]["layer"], 1);
  EXPECT_EQ(sections[9]["zones"][1]["layer"], 3);

  // Imported and exported again, untouched: the same file.
  const Json imported = read_kit(out, s.dir / "store");
  const fs::path again = s.dir / "again.kit";
  const Json second = export_kit(imported["regions"], again);
  EXPECT_EQ(second["conversions"], Json::array());
  EXPECT_EQ(sh("cmp " + q(out) + " " + q(again) + " && echo same"), "same\n");
}

test::FixtureZone fixture_zone(const std::string& name, std::uint32_t wave, std::array<std::uint8_t, 4> keys,
                               std::uint32_t ls, std::uint32_t le) {
  test::FixtureZone z;
  z.name = name;
  z.wave = wave;
  z.keys = keys;
  z.loop_start = ls;
  z.loop_end = le;
  z.block = std::string(DEFAULT_KIT_BLOCK);
  return z;
}

test::KitFixture device_kit(std::mt19937& gen) {
  test::KitFixture f;
  f.header[40] = 0x21;
  f.header[90] = 0x07;
  f.waves = {test::FixtureWave{noise(gen, 300)}, test::FixtureWave{noise(gen, 200), 48000},
             test::FixtureWave{noise(gen, 250)}};
  test::FixtureZone a = fixture_zone("Crash", 0, {0, 0, 127 | 0x80, 127}, 296, 299);
  test::FixtureZone soft = fixture_zone("Soft", 1, {0, 0, 127, 63}, 196, 199);
  test::FixtureZone loud = fixture_zone("Loud", 2, {0, 63, 127 | 0x80, 127}, 246, 249);
  loud.block += std::string(20, '\x05');  // a 120-byte block ends its section
  f.keys = {test::KitKey{49, {a}, 12}, test::KitKey{57, {soft, loud}, 0}};
  return f;
}

TEST(MedeliKitWriter, DeviceKitCopiedWholeAndAResampledSampleReEncoded) {
  ScratchDir dir("medeli-kit-device");
  std::mt19937 gen(31);
  spit(dir / "Device.kit", test::build_kit(device_kit(gen)));
  const Json imported = read_kit(dir / "Device.kit", dir / "store");
  ASSERT_EQ(imported["regions"].size(), 3u);
  export_kit(imported["regions"], dir / "copy.kit");
  EXPECT_EQ(slurp(dir / "copy.kit"), slurp(dir / "Device.kit"));

  // The crash's sample replaced by a 48 kHz version: its stored rate no
  // longer holds, so it is encoded anew at its own rate.
  Json regions = imported["regions"];
  const fs::path crash = regions[0]["absolute_path"].get<std::string>();
  sh("sox " + q(crash) + " -r 48000 " + q(dir / "crash48.wav") + " rate");
  regions[0]["absolute_path"] = (dir / "crash48.wav").string();
  export_kit(regions, dir / "edited.kit");
  const ParsedKit before = parse_kit(slurp(dir / "Device.kit")), after = parse_kit(slurp(dir / "edited.kit"));
  ASSERT_EQ(after.sections.size(), 2u);
  EXPECT_EQ(after.sections[0].key_byte, 12);
  const ParsedZone& z = after.sections[0].zones[0];
  EXPECT_EQ(after.waves[static_cast<std::size_t>(z.wave)][2], 48000);
  EXPECT_EQ(z.block.size(), 100u);
  // The new wave was made before the imported ones that go ahead of it in
  // the table: its samples still come out whole, in their own place.
  {
    const std::string edited = slurp(dir / "edited.kit");
    const PreparedSample p = prepare(regions[0], dir / "crash48.wav", true, true);
    const std::vector<std::int16_t> want = wave_from(p.channels[0], p.start, p.end, p.loop).wave;
    const auto& entry = after.waves[static_cast<std::size_t>(z.wave)];
    ASSERT_EQ(entry[1], static_cast<std::int64_t>(2 * want.size()));
    std::vector<std::int16_t> got(want.size());
    for (std::size_t f = 0; f < got.size(); ++f) {
      const auto at = static_cast<std::size_t>(after.pcm0 + entry[0]) + 2 * f;
      got[f] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(edited[at]) |
                                                                    (static_cast<unsigned char>(edited[at + 1]) << 8)));
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(after.sections[1].zones, [&] {
    auto zones = before.sections[1].zones;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      zones[i].block.replace(8, 12, after.sections[1].zones[i].block.substr(8, 12));
      zones[i].wave = after.sections[1].zones[i].wave;
      zones[i].start = after.sections[1].zones[i].start;
      zones[i].loop_start = after.sections[1].zones[i].loop_start;
      zones[i].loop_end = after.sections[1].zones[i].loop_end;
    }
    return zones;
  }());
}

// A key's copied zones take none of its layers: a region encoded anew after
// one that was copied is on the key's first layer, although its velocities
// are the key's second pair. Zones are encoded ahead of their turn on the
// layer the key would give them were all its regions new, so this is the
// case where that guess is wrong.
TEST(MedeliKitWriter, ReEncodedRegionAfterACopiedOneTakesTheFirstLayer) {
  ScratchDir dir("medeli-kit-layers");
  std::mt19937 gen(47);
  spit(dir / "Device.kit", test::build_kit(device_kit(gen)));
  Json regions = read_kit(dir / "Device.kit", dir / "store")["regions"];
  ASSERT_EQ(regions.size(), 3u);
  ASSERT_EQ(regions[2]["name"], "Loud");
  const fs::path loud = regions[2]["absolute_path"].get<std::string>();
  sh("sox " + q(loud) + " -r 48000 " + q(dir / "loud48.wav") + " rate");
  regions[2]["absolute_path"] = (dir / "loud48.wav").string();
  const fs::path out = dir / "edited.kit";
  export_kit(regions, out);

  const Json checked = test::medeli_check("kit", out);
  ASSERT_TRUE(checked.is_object());
  const Json& zones = checked["sections"][1]["zones"];
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0]["name"], "Soft");
  EXPECT_EQ(zones[1]["name"], "Loud");
  EXPECT_EQ(zones[1]["layer"], 1);
  EXPECT_EQ(checked["waves"][zones[1]["wave"].get<std::size_t>()]["rate"], 48000);
  const ParsedKit before = parse_kit(slurp(dir / "Device.kit")), after = parse_kit(slurp(out));
  EXPECT_EQ(after.sections[1].zones[0].block, before.sections[1].zones[0].block);  // Soft copied as it was
}

// The export lays its kit straight into the staged file, reading placed
// waves back from it to share a twin's channels or to move them behind the
// imported ones; the image built in memory is laid the same way. Both give
// the same bytes and report for kits that take each of those roads, the
// folder holds nothing but the kit after, and a refusal once waves are in
// the staged file leaves the old kit as it was and nothing beside it.
TEST(MedeliKitWriter, StagedFileAndImageInMemoryLayTheSameKit) {
  DrumSources s;
  std::mt19937 gen(53);
  spit(s.dir / "Device.kit", test::build_kit(device_kit(gen)));
  const Json imported = read_kit(s.dir / "Device.kit", s.dir / "store")["regions"];
  ASSERT_EQ(imported.size(), 3u);
  Json edited = imported;
  sh("sox " + q(edited[0]["absolute_path"].get<std::string>()) + " -r 48000 " + q(s.dir / "crash48.wav") + " rate");
  edited[0]["absolute_path"] = (s.dir / "crash48.wav").string();
  struct Case {
    std::string name;
    Json regions;
  };
  int n = 0;
  for (const Case& c :
       {Case{"new waves, a twin shared, the front longer than its room", s.regions},
        Case{"a new wave made before the imported ones", edited}, Case{"imported waves only", imported}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = s.dir / ("out" + std::to_string(n++));
    fs::create_directories(folder);
    const auto [image, built] = build_kit(c.regions);
    Json report = export_kit(c.regions, folder / "k.kit");
    EXPECT_EQ(slurp(folder / "k.kit"), image);
    EXPECT_EQ(report["bytes"], static_cast<std::int64_t>(image.size()));
    for (const char* added : {"path", "bytes", "hardware_verified"}) report.erase(added);
    EXPECT_EQ(report, built);
    // Records the writer may let go: the same kit and report (its long
    // lists handed over packed, in their order), and every record gone by
    // the end.
    Json handed = c.regions;
    KitReportLists lists;
    Json let_go = export_kit_letting_go(handed, folder / "handed.kit", &lists);
    EXPECT_EQ(slurp(folder / "handed.kit"), image);
    for (const char* added : {"path", "bytes", "hardware_verified"}) let_go.erase(added);
    EXPECT_TRUE(let_go["conversions"].empty());
    EXPECT_TRUE(let_go["dither"]["waves"].empty());
    lists.conversions.each([&](Json&& record) { let_go["conversions"].push_back(std::move(record)); });
    lists.dither_waves.each([&](Json&& record) { let_go["dither"]["waves"].push_back(std::move(record)); });
    EXPECT_EQ(let_go, built);
    ASSERT_EQ(handed.size(), c.regions.size());
    for (const Json& record : handed) EXPECT_TRUE(record.is_null()) << record.dump();
    fs::remove(folder / "handed.kit");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"k.kit"});
  }

  // The last key's file gone: the waves of every key before it are already
  // in the staged file when the refusal comes.
  const fs::path folder = s.dir / "refused";
  fs::create_directories(folder);
  spit(folder / "k.kit", "the old kit");
  Json failing = s.regions;
  failing[failing.size() - 1]["absolute_path"] = (s.dir / "gone.wav").string();
  EXPECT_THROW(export_kit(failing, folder / "k.kit"), std::exception);
  EXPECT_EQ(slurp(folder / "k.kit"), "the old kit");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"k.kit"});
}

// A range region plays on every key of its range, each key tuned from its
// own distance to the region's root, as a region set on that key alone:
// the region is listed on each key, not copied, so its key must still be
// the section's when its zones are made.
// What a kit key cannot hold is named with its count: a key's one group
// given to a drum with another or none, the audio after a looped drum's
// loop end, an attack or decay beyond the longest time (a kit zone has no
// release to lose). A loop of a few frames comes back a loop.
TEST(MedeliKitWriter, WhatAKitKeyCannotHoldIsNamed) {
  ScratchDir dir("medeli-kit-held");
  make_tone(dir / "hit.wav", 3000, "-b 16 -c 1");
  const fs::path hit = dir / "hit.wav";
  const Json loop{{"loop_mode", "loop_forward"}, {"loop_start", 1000}, {"loop_end", 1011}};
  Json looped = drum("Loop", hit, {{"drum_key", 46}});
  looped.update(loop);
  const Json regions = Json::array({
      drum("Closed", hit, {{"drum_key", 42}, {"lovel", 1}, {"hivel", 63}, {"chokeGroup", 1}}),
      drum("Open", hit, {{"drum_key", 42}, {"lovel", 64}, {"hivel", 127}}),
      drum("Pedal", hit, {{"drum_key", 44}, {"chokeGroup", 1}}),
      looped,
      drum("Long decay", hit, {{"drum_key", 50}, {"ampeg_decay", 20.0}}),
      drum("Long release", hit, {{"drum_key", 51}, {"ampeg_release", 30.0}}),
  });
  const Json report = build_kit(regions).second;
  const auto said = [&](const std::string& words) {
    std::vector<std::string> lines;
    for (const Json& w : report["warnings"])
      if (w.get<std::string>().find(words) != std::string::npos) lines.push_back(w);
    return lines;
  };
  EXPECT_EQ(said("choke group"), (std::vector<std::string>{"1 drum(s) were written with another drum's choke group: "
                                                           "a MEDELI kit key holds one Exclusive Group for all its "
                                                           "drums."}));
  EXPECT_EQ(said("loop end"), (std::vector<std::string>{"1 looped drum(s) end at their loop end: 1989 frame(s) after "
                                                        "the loop ends are not in the kit."}));
  // The route adds the envelope line; the writer's list holds no other.
  EXPECT_EQ(said("longest").size(), 0u);
  EXPECT_EQ(long_stages_warning(regions, false),
            "1 region(s) hold an amp envelope stage longer than 17.1 s, the longest a MEDELI zone holds; it was "
            "written at that length.");

  export_kit(regions, dir / "held.kit");
  const Json back = read_kit(dir / "held.kit", dir / "store")["regions"];
  const auto found = std::find_if(back.begin(), back.end(), [](const Json& r) { return r["drum_key"] == 46; });
  ASSERT_NE(found, back.end());
  EXPECT_EQ((*found)["loop_mode"], "loop_forward");
  EXPECT_EQ((*found)["loop_start"], 1000);
  EXPECT_EQ((*found)["loop_end"], 1033);
  for (const Json& r : back)
    if (r["drum_key"] == 42) {
      EXPECT_EQ(r["chokeGroup"], 1) << r["name"];
    }
}

TEST(MedeliKitWriter, RangeRegionTunedOnEachKeyOfItsRange) {
  ScratchDir dir("medeli-kit-range");
  make_tone(dir / "tom.wav", 3000, "-b 16 -c 1");
  const Json range = drum("Tom", dir / "tom.wav", {{"lokey", 50}, {"hikey", 52}, {"pitch_keycenter", 60}});
  export_kit(Json::array({range}), dir / "range.kit");
  const Json checked = test::medeli_check("kit", dir / "range.kit");
  ASSERT_TRUE(checked.is_object());
  ASSERT_EQ(checked["sections"].size(), 3u);
  std::set<Json> pitches;
  for (int key : {50, 51, 52}) {
    SCOPED_TRACE(key);
    Json alone = range;
    alone.erase("lokey");
    alone.erase("hikey");
    alone["drum_key"] = key;
    const fs::path out = dir / ("alone" + std::to_string(key) + ".kit");
    export_kit(Json::array({alone}), out);
    const Json want = test::medeli_check("kit", out);
    ASSERT_TRUE(want.is_object());
    const Json& got = checked["sections"][static_cast<std::size_t>(key - 50)];
    EXPECT_EQ(got["key"], key);
    for (const char* field : {"pitch", "fine"})
      EXPECT_EQ(got["zones"][0][field], want["sections"][0]["zones"][0][field]) << field;
    pitches.insert(got["zones"][0]["pitch"]);
  }
  EXPECT_EQ(pitches.size(), 3u);  // each key its own tuning
}

// Tens of megabytes of waves, written while the image's memory is made
// ready ahead of them, and converted to more samples than their files hold,
// so that the image outgrows what was reserved for it and moves mid-build.
TEST(MedeliKitWriter, LargeKitOutgrowingItsReservation) {
  ScratchDir dir("medeli-kit-large");
  Json regions = Json::array();
  for (int i = 0; i < 3; ++i) {
    const fs::path wav = dir / ("long" + std::to_string(i) + ".wav");
    make_tone(wav, 1600000 + 1000 * i, "-b 16 -c 1", 32000);
    regions.push_back(drum("Long" + std::to_string(i), wav, {{"drum_key", 36 + i}}));
  }
  const fs::path out = dir / "large.kit";
  const Json report = export_kit(regions, out);
  EXPECT_EQ(report["conversions"].size(), 3u);
  const Json checked = test::medeli_check("kit", out);
  ASSERT_TRUE(checked.is_object());
  ASSERT_EQ(checked["sections"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& r = regions[i];
    const PreparedSample p = prepare(r, r["absolute_path"].get<std::string>(), false, true);
    const Json& zones = checked["sections"][i]["zones"];
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0]["wave_sha256"], test::wave_digest(wave_from(p.channels[0], p.start, p.end, p.loop).wave)) << i;
  }
}

// More regions than one hand-over to the preparing threads takes, so that
// later ones are read and prepared while earlier ones are placed: every
// zone still plays its own region's audio, the waves come in turn order
// (keys ascending, each key's layers by velocity, not in input order), and
// a refusal is the one of the first failing region in that turn, with
// nothing written.
TEST(MedeliKitWriter, RegionsPreparedAheadComeOutInTurn) {
  ScratchDir dir("medeli-kit-ahead");
  Json regions = Json::array();
  for (int i = 15; i >= 0; --i) {
    const fs::path wav = dir / ("s" + std::to_string(i) + ".wav");
    make_tone(wav, 48000 + 100 * i, i == 5 ? "-b 16 -c 2" : "-b 16 -c 1", 48000);
    const bool loud = i % 2 == 1;
    regions.push_back(drum("S" + std::to_string(i), wav,
                           {{"drum_key", 36 + i / 2}, {"lovel", loud ? 64 : 1}, {"hivel", loud ? 127 : 63}}));
  }
  const fs::path out = dir / "ahead.kit";
  const Json report = export_kit(regions, out);
  EXPECT_EQ(report["keys"], 8);
  EXPECT_EQ(report["zones"], 17);
  const Json checked = test::medeli_check("kit", out);
  ASSERT_TRUE(checked.is_object());
  ASSERT_EQ(checked["sections"].size(), 8u);
  std::int64_t last_wave = -1;
  for (std::size_t k = 0; k < 8; ++k) {
    const Json& sec = checked["sections"][k];
    EXPECT_EQ(sec["key"], 36 + static_cast<int>(k));
    std::vector<std::string> want_names;
    std::vector<std::string> want_digests;
    for (int i : {2 * static_cast<int>(k), 2 * static_cast<int>(k) + 1}) {
      const Json& r = regions[static_cast<std::size_t>(15 - i)];
      const PreparedSample p = prepare(r, r["absolute_path"].get<std::string>(), true, true);
      for (std::size_t c : p.channels.size() == 2 ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0}) {
        want_names.push_back(r["name"]);
        want_digests.push_back(test::wave_digest(wave_from(p.channels[c], p.start, p.end, p.loop).wave));
      }
    }
    ASSERT_EQ(sec["zones"].size(), want_names.size()) << k;
    for (std::size_t z = 0; z < want_names.size(); ++z) {
      const Json& zone = sec["zones"][z];
      EXPECT_EQ(zone["name"], want_names[z]);
      EXPECT_EQ(zone["wave_sha256"], want_digests[z]) << want_names[z];
      EXPECT_EQ(zone["wave"].get<std::int64_t>(), last_wave + 1) << want_names[z];
      last_wave = zone["wave"].get<std::int64_t>();
    }
  }

  spit(dir / "broken.wav", "not a sound file at all");
  struct Case {
    int gone, broken;  // the regions given a missing and an unreadable file
    std::string error;
  };
  for (const Case& c : {Case{9, 14, "S9: audio file not found"}, Case{12, 3, "broken.wav"}}) {
    Json failing = regions;
    failing[static_cast<std::size_t>(15 - c.gone)]["absolute_path"] = (dir / "gone.wav").string();
    failing[static_cast<std::size_t>(15 - c.broken)]["absolute_path"] = (dir / "broken.wav").string();
    const fs::path target = dir / ("failing" + std::to_string(c.gone) + ".kit");
    try {
      export_kit(failing, target);
      ADD_FAILURE() << "no refusal for " << c.gone;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
  }
  // A zone the format cannot tune is refused in its region's turn too,
  // although its zones were encoded while other regions were prepared.
  struct Untunable {
    int untunable, gone;
    std::string error;
  };
  for (const Untunable& c :
       {Untunable{2, 13, "S2: root/tune out of the format's range"}, Untunable{13, 2, "S2: audio file not found"}}) {
    Json failing = regions;
    failing[static_cast<std::size_t>(15 - c.untunable)]["tune"] = 300;
    failing[static_cast<std::size_t>(15 - c.gone)]["absolute_path"] = (dir / "gone.wav").string();
    try {
      build_kit(failing);
      ADD_FAILURE() << "no refusal for " << c.untunable;
    } catch (const VoiExportError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(MedeliKitWriter, GroupingAndChokeGroups) {
  ScratchDir dir("medeli-kit-group");
  make_tone(dir / "a.wav", 500, "-b 16 -c 1");
  const fs::path a = dir / "a.wav";
  const Json regions =
      Json::array({drum("Low", a, {{"lokey", -5}, {"hikey", 2}}), drum("Reversed", a, {{"lokey", 40}, {"hikey", 38}}),
                   drum(std::string(), a, {{"drum_key", 60}, {"chokeGroup", 20}})});
  Json nameless = regions;
  nameless[2].erase("name");
  const Json report = build_kit(nameless).second;
  EXPECT_EQ(report["keys"], 4);  // 1, 2, 40, 60
  EXPECT_EQ(report["skipped_key0"], Json::array({"Low"}));
  EXPECT_EQ(report["choke_remapped"], (Json{{"20", 1}}));
  const ParsedKit kit = parse_kit(build_kit(nameless).first);
  std::vector<std::int64_t> keys;
  for (const auto& sec : kit.sections) keys.push_back(sec.key);
  EXPECT_EQ(keys, (std::vector<std::int64_t>{1, 2, 40, 60}));
  EXPECT_EQ(kit.sections[3].key_byte, 1);

  Json many = Json::array();
  for (int g = 1; g <= 10; ++g)
    many.push_back(
        drum("g" + std::to_string(g), a, {{"drum_key", 30 + g}, {"chokeGroup", g == 9 ? 10 : (g == 10 ? 20 : g)}}));
  const Json crowded = build_kit(many).second;
  EXPECT_EQ(crowded["choke_merged"], Json::array({10, 20}));
  EXPECT_EQ(crowded["choke_remapped"], (Json{{"10", 8}, {"20", 8}}));
}

TEST(MedeliKitWriter, Refusals) {
  ScratchDir dir("medeli-kit-refuse");
  make_tone(dir / "a.wav", 500, "-b 16 -c 1");
  const auto refusal = [](const Json& regions) -> std::string {
    try {
      build_kit(regions);
    } catch (const VoiExportError& e) {
      return e.what();
    }
    return "no refusal";
  };
  const fs::path a = dir / "a.wav";
  EXPECT_EQ(refusal(Json::array()), "nothing to export");
  EXPECT_EQ(
      refusal(Json::array({drum("Z", a, {{"drum_key", 0}}), drum("R", a, {{"drum_key", 36}, {"roundRobinIndex", 2}})})),
      "nothing to export");
  EXPECT_EQ(refusal(Json::array({Json{{"drum_key", 36}, {"absolute_path", (dir / "none.wav").string()}}})),
            "None: audio file not found");
  EXPECT_EQ(refusal(Json::array({Json{{"name", "Rel"}, {"drum_key", 36}, {"sample", "a.wav"}}})),
            "Rel: audio file not found");

  for (const char* pos : {"102", "-1"}) {
    Json r = drum("H", a, {{"drum_key", 36}, {"medeli", {{"kit_header_diff", {{pos, 1}}}}}});
    try {
      export_kit(Json::array({r}), dir / "bad.kit");
      ADD_FAILURE() << pos;
    } catch (const VoiExportError&) {
      ADD_FAILURE() << "a refusal for a damaged map";
    } catch (const qm::ValueError& e) {
      EXPECT_EQ(e.what(), "header difference entry " + std::string(pos) + ": out of range");
    }
    EXPECT_FALSE(fs::exists(dir / "bad.kit"));
  }
  // Only the first region's differences shape the header; the offset stays W.
  const Json diffs =
      Json::array({drum("A", a, {{"drum_key", 36}, {"medeli", {{"kit_header_diff", {{"40", 9}, {"33", 7}}}}}}),
                   drum("B", a, {{"drum_key", 38}, {"medeli", {{"kit_header_diff", {{"41", 9}}}}}})});
  const std::string image = build_kit(diffs).first;
  EXPECT_EQ(u8_at(image, 40), 9u);
  EXPECT_EQ(u8_at(image, 41), u8_at(DEFAULT_KIT_HEADER, 41));
  EXPECT_EQ(u32_at(image, 32), static_cast<std::uint32_t>(image.size() - 4 - 16 * 2 - 2 * (500 + 6) * 2));

  fs::create_directories(dir / "out" / "folder.kit");
  EXPECT_THROW(export_kit(Json::array({drum("A", a, {{"drum_key", 36}})}), dir / "out" / "folder.kit"), qm::Error);
  EXPECT_TRUE(fs::is_directory(dir / "out" / "folder.kit"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm::formats::medeli
