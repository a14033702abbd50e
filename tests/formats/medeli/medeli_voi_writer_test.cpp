// The VOI layout and writer: images laid from generated zones parse back
// field for field at the worked positions; voices written from sox-made
// sources pass the independent checker with the prepared audio in every
// wave, and come back byte for byte through the reader and a second export;
// an untouched device voice is copied whole; the refusals and the atomic
// write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <random>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/medeli/medeli_export_common.hpp"
#include "formats/medeli/medeli_export_file.hpp"
#include "formats/medeli/medeli_layout.hpp"
#include "formats/medeli/medeli_prepare.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "formats/medeli/medeli_voi_writer.hpp"
#include "formats/medeli/voi_parser.hpp"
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

EncodedZone generated_zone(std::mt19937& gen, std::size_t block_size, std::pair<std::int64_t, std::int64_t> loop) {
  return test::random_zone(gen, block_size, loop, [](std::mt19937& g) {
    const char a = static_cast<char>(g() % 120);
    const char b = static_cast<char>(g() % 120);
    const char c = static_cast<char>(0x80 | (g() % 128));
    const char d = static_cast<char>(g() % 128);
    return std::string{a, b, c, d};
  });
}

std::vector<std::int16_t> generated_wave(std::mt19937& gen, std::size_t frames) {
  return test::random_wave(gen, frames);
}

TEST(MedeliVoiLayout, GeneratedZonesParseBack) {
  std::mt19937 gen(7);
  std::vector<EncodedZone> zones{generated_zone(gen, 100, {2, 9}), generated_zone(gen, 104, {0, 0}),
                                 generated_zone(gen, 100, {5, 5}), generated_zone(gen, 120, {1, 30})};
  const std::vector<std::int64_t> index{1, 0, 1, 2};
  std::vector<LaidWave> waves{
      {generated_wave(gen, 10), 44100}, {generated_wave(gen, 12), 22050}, {generated_wave(gen, 31), 48000}};
  const std::vector<LaidWave> kept = waves;
  const std::string image = lay_voi_image(DEFAULT_HEADER, zones, index, std::move(waves));
  const ParsedVoice v = parse_voi(image);
  ASSERT_EQ(v.count, 4);
  EXPECT_EQ(v.header.substr(0, 32), std::string(DEFAULT_HEADER).substr(0, 32));
  EXPECT_EQ(static_cast<std::int64_t>(u32_at(image, 32)), v.base);
  std::int64_t offset = 0;
  for (std::size_t w = 0; w < kept.size(); ++w) {
    EXPECT_EQ(v.waves[w], (std::pair<std::int64_t, std::int64_t>{offset, 2 * kept[w].samples.size()}));
    EXPECT_EQ(v.rates[w], kept[w].rate);
    EXPECT_EQ(u32_at(image, static_cast<std::size_t>(v.base + 4 + 16 * w + 12)), 16u);
    EXPECT_EQ(image.substr(static_cast<std::size_t>(v.pcm0 + offset), 2 * kept[w].samples.size()),
              std::string(reinterpret_cast<const char*>(kept[w].samples.data()), 2 * kept[w].samples.size()));
    offset += static_cast<std::int64_t>(2 * kept[w].samples.size());
  }
  EXPECT_EQ(v.pcm0 + offset, static_cast<std::int64_t>(image.size()));
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const ParsedZone& z = v.zones[i];
    EXPECT_EQ(z.record, zones[i].record) << i;
    std::string entry = zones[i].entry;
    entry[2] = static_cast<char>((entry[2] & 0x7F) | (i == 3 ? 0x80 : 0));
    EXPECT_EQ(z.entry.substr(0, 4), entry) << i;
    EXPECT_EQ(z.block.size(), zones[i].block.size()) << i;
    EXPECT_EQ(z.block.substr(20), zones[i].block.substr(20)) << i;
    EXPECT_EQ(z.block.substr(0, 8), zones[i].block.substr(0, 8)) << i;
    EXPECT_EQ(z.wave, index[i]);
    EXPECT_EQ(z.start, v.waves[static_cast<std::size_t>(index[i])].first);
    EXPECT_EQ(z.loop_start, z.start + 2 * zones[i].loop.first);
    EXPECT_EQ(z.loop_end, z.start + 2 * zones[i].loop.second);
  }
}

TEST(MedeliVoiLayout, WorkedPositions) {
  std::mt19937 gen(3);
  std::vector<LaidWave> one{{generated_wave(gen, 8), 44100}};
  std::string image = lay_voi_image(DEFAULT_HEADER, {generated_zone(gen, 100, {0, 4})}, {0}, std::move(one));
  EXPECT_EQ(u32_at(image, 32), 514u);
  EXPECT_EQ(u32_at(image, 402 + 4), 2u);
  EXPECT_NE(u8_at(image, 402 + 2) & 0x80, 0u);
  EXPECT_EQ(parse_voi(image).pcm0, 534);

  std::vector<LaidWave> shared{{generated_wave(gen, 8), 44100}};
  image = lay_voi_image(DEFAULT_HEADER, {generated_zone(gen, 100, {0, 4}), generated_zone(gen, 100, {1, 2})}, {0, 0},
                        std::move(shared));
  const ParsedVoice v = parse_voi(image);
  EXPECT_EQ(u32_at(image, 558 + 4), 4u);
  EXPECT_EQ(u32_at(image, 558 + 12), 29u);
  EXPECT_EQ(u8_at(image, 558 + 2) & 0x80, 0u);
  EXPECT_EQ(v.base, 782);
  EXPECT_EQ(v.pcm0, 802);
  EXPECT_EQ(v.waves.size(), 1u);
  EXPECT_EQ(v.zones[0].start, v.zones[1].start);
}

// The checker itself catches what it is there to catch.
TEST(MedeliVoiLayout, TheCheckerRefusesBrokenConventions) {
  ScratchDir dir("medeli-voi-check");
  std::mt19937 gen(9);
  std::vector<LaidWave> waves{{generated_wave(gen, 8), 44100}, {generated_wave(gen, 6), 44100}};
  std::vector<EncodedZone> zones{generated_zone(gen, 100, {0, 2}), generated_zone(gen, 100, {0, 3})};
  for (auto& z : zones) z.record.replace(128, 4, std::string("wav\x02", 4));
  zones[0].block[44] = zones[0].block[45] = 64;
  zones[1].block[44] = zones[1].block[45] = 64;
  const std::string good = lay_voi_image(DEFAULT_HEADER, zones, {0, 1}, std::move(waves));
  spit(dir / "good.voi", good);
  EXPECT_EQ(test::medeli_check_error("voi", dir / "good.voi"), "");
  const ParsedVoice v = parse_voi(good);
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> breaks = {
      {"last-zone flag", [](std::string& b) { b[558 + 8 + 2] = static_cast<char>(b[558 + 8 + 2] & 0x7F); }},
      {"bits per sample", [&](std::string& b) { b[static_cast<std::size_t>(v.base + 4 + 12)] = 24; }},
      {"record and block loop points", [](std::string& b) { b[242 + 136] = static_cast<char>(b[242 + 136] + 1); }},
      {"left zone not right after its right partner", [](std::string& b) { b[574 + 44] = 0; }},
  };
  for (const auto& [what, damage] : breaks) {
    std::string bad = good;
    damage(bad);
    spit(dir / "bad.voi", bad);
    EXPECT_NE(test::medeli_check_error("voi", dir / "bad.voi").find(what), std::string::npos) << what;
  }
}

TEST(MedeliVoiLayout, RefusesWhatTheReaderWouldRefuse) {
  std::mt19937 gen(5);
  const auto lay = [&](std::vector<EncodedZone> zones, std::vector<std::int64_t> index, std::size_t frames) {
    std::vector<LaidWave> w{{generated_wave(gen, frames), 44100}};
    return lay_voi_image(DEFAULT_HEADER, zones, index, std::move(w));
  };
  // A 102-byte block can end the voice, not stand before another block.
  EXPECT_NO_THROW(lay({generated_zone(gen, 100, {0, 1}), generated_zone(gen, 102, {0, 1})}, {0, 0}, 4));
  EXPECT_THROW(lay({generated_zone(gen, 102, {0, 1}), generated_zone(gen, 100, {0, 1})}, {0, 0}, 4), qm::ValueError);
  EXPECT_THROW(lay({generated_zone(gen, 100, {0, 5})}, {0}, 4), qm::ValueError);
  EXPECT_THROW(lay({generated_zone(gen, 100, {0, 1})}, {1}, 4), qm::ValueError);
  EXPECT_THROW(lay({}, {}, 4), qm::ValueError);
  std::string bad(DEFAULT_HEADER);
  bad[0] = 'X';
  std::vector<LaidWave> w{{generated_wave(gen, 4), 44100}};
  EXPECT_THROW(lay_voi_image(bad, {generated_zone(gen, 100, {0, 1})}, {0}, std::move(w)), VoiExportError);

  // 65535 zones are the most the count holds.
  std::vector<EncodedZone> many(65535, generated_zone(gen, 100, {0, 1}));
  std::vector<std::int64_t> zeros(many.size(), 0);
  std::vector<LaidWave> w1{{generated_wave(gen, 4), 44100}};
  EXPECT_EQ(parse_voi(lay_voi_image(DEFAULT_HEADER, many, zeros, std::move(w1))).count, 65535);
  many.push_back(many.front());
  zeros.push_back(0);
  std::vector<LaidWave> w2{{generated_wave(gen, 4), 44100}};
  try {
    lay_voi_image(DEFAULT_HEADER, many, zeros, std::move(w2));
    ADD_FAILURE() << "65536 zones laid";
  } catch (const VoiExportError& e) {
    EXPECT_STREQ(e.what(), "too many zones for the format");
  }
}

Json region(const std::string& name, const fs::path& path, Json extra = Json::object()) {
  Json r{{"name", name}, {"absolute_path", path.string()}, {"lokey", 36},
         {"hikey", 59},  {"pitch_keycenter", 48},          {"lovel", 1},
         {"hivel", 127}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Sources of every kind the writer takes, as regions.
struct Sources {
  ScratchDir dir{"medeli-voi"};
  Json regions = Json::array();
  Sources() {
    make_tone(dir / "mono.wav", 3000, "-b 16 -c 1");
    sh("sox -D " + q(dir / "mono.wav") + " " + q(dir / "stereo.wav") + " remix 1 1");
    sh("sox -n -r 44100 -b 16 -c 2 " + q(dir / "right.wav") + " synth 2500s sine 300 sine 500 vol 0.4");
    make_tone(dir / "48.wav", 4800, "-b 16 -c 1", 48000);
    make_tone(dir / "882.wav", 8820, "-b 16 -c 2", 88200);
    make_tone(dir / "96.wav", 9600, "-b 24 -c 1", 96000);
    make_tone(dir / "float.wav", 3000, "-e floating-point -b 32 -c 1");
    const Json loop{{"loop_mode", "loop_forward"}, {"loop_start", 1000}, {"loop_end", 2000}};
    regions.push_back(region("Mono", dir / "mono.wav", loop));
    regions.push_back(region("Twin", dir / "stereo.wav"));  // two identical channels
    regions.push_back(region("Wide", dir / "right.wav", {{"lokey", 60}, {"hikey", 72}, {"pan", -30}}));
    regions.push_back(region("R48", dir / "48.wav", {{"lovel", 64}, {"volume", 3.0}}));
    regions.push_back(
        region("R882", dir / "882.wav",
               {{"lovel", 1}, {"hivel", 63}, {"loop_mode", "loop_forward"}, {"loop_start", 2000}, {"loop_end", 6001}}));
    regions.push_back(region("R96", dir / "96.wav", {{"ampeg_attack", 0.5}, {"ampeg_release", 1.0}}));
    regions.push_back(region("Float", dir / "float.wav", {{"sampleStart", 100}}));
    regions.push_back(region("Off", dir / "mono.wav", {{"trigger", "release"}, {"tune", -0.25}}));
  }
};

TEST(MedeliVoiWriter, WrittenVoicesPassTheCheckerAndComeBackByteForByte) {
  Sources s;
  const fs::path out = s.dir / "voice.voi";
  const Json report = export_voi(s.regions, out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"zones", "waves", "conversions", "dither", "warnings", "level_clipped",
                                      "skipped_note_on", "note_on_warnings", "path", "bytes", "hardware_verified"}));
  EXPECT_EQ(report["zones"], 11);
  EXPECT_EQ(report["waves"], 10);  // the twin's two channels share one
  EXPECT_EQ(report["bytes"], static_cast<std::int64_t>(fs::file_size(out)));
  EXPECT_EQ(report["path"], out.string());
  EXPECT_EQ(report["hardware_verified"], false);
  EXPECT_EQ(report["level_clipped"], Json::array({"R48"}));
  ASSERT_EQ(report["conversions"].size(), 4u);  // 48 k, 88.2 k, 96 k and the float file
  EXPECT_EQ(report["conversions"][0]["region"], "R48");
  // The dither's summary, then the audio past the loops the voice leaves out.
  ASSERT_EQ(report["warnings"].size(), 2u);
  EXPECT_EQ(report["warnings"][0], report["dither"]["summary"]);
  EXPECT_NE(report["warnings"][1].get<std::string>().find("looped sample(s) end at their loop end"), std::string::npos)
      << report["warnings"];
  // The records the voice keeps of its regions' reductions until the report
  // are the ones their samples' preparation makes, value for value.
  Json conversions = Json::array();
  std::vector<Json> reductions;
  for (const Json& r : s.regions) {
    const Json record = reduction_record(r, prepare(r, r["absolute_path"].get<std::string>()).report);
    if (is_conversion(record)) conversions.push_back(record);
    if (auto kept = summarised_reduction(record)) reductions.push_back(*kept);
  }
  EXPECT_EQ(report["conversions"].dump(), conversions.dump());
  EXPECT_EQ(report["dither"].dump(), dither_report(reductions).dump());

  const Json checked = test::medeli_check("voi", out);
  ASSERT_TRUE(checked.is_object());
  // Each zone plays the prepared audio of its region's channel, right first.
  std::vector<std::pair<std::string, std::vector<std::int16_t>>> expected;
  for (const Json& r : s.regions) {
    const PreparedSample p = prepare(r, r["absolute_path"].get<std::string>());
    for (std::size_t c : p.channels.size() == 2 ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0})
      expected.emplace_back(r["name"], wave_from(p.channels[c], p.start, p.end, p.loop).wave);
  }
  const Json& zones = checked["zones"];
  ASSERT_EQ(zones.size(), expected.size());
  for (std::size_t i = 0; i < zones.size(); ++i) {
    EXPECT_EQ(zones[i]["name"], expected[i].first) << i;
    EXPECT_EQ(zones[i]["wave_sha256"], test::wave_digest(expected[i].second)) << i;
    EXPECT_EQ(zones[i]["record_rate"], 44100) << i;
  }
  const std::vector<int> layers{1, 1, 2, 1, 2, 3, 5, 6, 1, 1, 7};
  const std::vector<std::string> sides{"both", "R", "L", "R", "L", "both", "R", "L", "both", "both", "both"};
  for (std::size_t i = 0; i < zones.size(); ++i) {
    EXPECT_EQ(zones[i]["layer"], layers[i]) << i;
    EXPECT_EQ(zones[i]["side"], sides[i]) << i;
  }
  EXPECT_EQ(zones[1]["wave"], zones[2]["wave"]);
  EXPECT_NE(zones[3]["wave"], zones[4]["wave"]);
  EXPECT_EQ(zones[10]["release"], true);
  EXPECT_EQ(zones[8]["aeg_on"], true);
  EXPECT_EQ(zones[0]["loop_end"].get<int>() - zones[0]["loop_start"].get<int>(), 1000);
  for (const Json& w : checked["waves"]) EXPECT_EQ(w["rate"], 44100);

  // Imported and exported again, untouched: the same file.
  const Json imported = read_voi(out, s.dir / "store");
  const fs::path again = s.dir / "again.voi";
  const Json second = export_voi(imported["regions"], again);
  EXPECT_EQ(second["conversions"], Json::array());
  EXPECT_EQ(sh("cmp " + q(out) + " " + q(again) + " && echo same"), "same\n");
}

// A loop of a few frames, which the voice would read as a zone played once,
// comes back a loop over the same frames; envelope stages beyond the
// longest time a zone holds are counted, one region once.
TEST(MedeliVoiWriter, ShortLoopsComeBackAndStagesPastTheLongestAreNamed) {
  ScratchDir dir("medeli-voi-short");
  make_tone(dir / "tone.wav", 3000, "-b 16 -c 1");
  const fs::path tone = dir / "tone.wav";
  const Json regions = Json::array({
      region("Short", tone,
             {{"lokey", 36}, {"hikey", 47}, {"loop_mode", "loop_forward"}, {"loop_start", 1000}, {"loop_end", 1011}}),
      region("Release", tone, {{"lokey", 48}, {"hikey", 59}, {"ampeg_release", 25.0}}),
      region("Both", tone, {{"lokey", 60}, {"hikey", 71}, {"ampeg_attack", 20.0}, {"ampeg_decay", 30.0}}),
      region("Longest", tone, {{"lokey", 72}, {"hikey", 83}, {"ampeg_decay", 17.1401}, {"ampeg_release", 17.0}}),
  });
  const Json report = export_voi(regions, dir / "v.voi");
  std::vector<std::string> said;
  for (const Json& w : report["warnings"])
    if (w.get<std::string>().find("longest") != std::string::npos) said.push_back(w);
  EXPECT_EQ(said, (std::vector<std::string>{"2 region(s) hold an amp envelope stage longer than 17.1 s, the longest a "
                                            "MEDELI zone holds; it was written at that length."}));

  // The independent checker finds the zone's loop over three periods.
  const Json checked = test::medeli_check("voi", dir / "v.voi");
  ASSERT_TRUE(checked.is_object());
  const Json& zones = checked["zones"];
  const auto zone = std::find_if(zones.begin(), zones.end(), [](const Json& z) { return z["name"] == "Short"; });
  ASSERT_NE(zone, zones.end());
  EXPECT_EQ((*zone)["loop_end"].get<int>() - (*zone)["loop_start"].get<int>(), 33);

  const Json back = read_voi(dir / "v.voi", dir / "back")["regions"];
  const auto found = std::find_if(back.begin(), back.end(), [](const Json& r) { return r["name"] == "Short"; });
  ASSERT_NE(found, back.end());
  const Json& shorter = *found;
  EXPECT_EQ(shorter["loop_mode"], "loop_forward");
  const std::int64_t start = shorter["loop_start"].get<std::int64_t>(), end = shorter["loop_end"].get<std::int64_t>();
  EXPECT_EQ(start, 1000);
  EXPECT_EQ(end - start, 33);  // three periods of 11
  const std::vector<std::int16_t> source = test::sox_samples(tone, dir / "source.raw");
  const std::vector<std::int16_t> played =
      test::sox_samples(shorter["absolute_path"].get<std::string>(), dir / "played.raw");
  ASSERT_GE(played.size(), static_cast<std::size_t>(end));
  for (std::int64_t i = 0; i < end; ++i)
    EXPECT_EQ(played[static_cast<std::size_t>(i)],
              source[static_cast<std::size_t>(i < start ? i : start + (i - start) % 11)])
        << i;
}

TEST(MedeliVoiWriter, DeviceVoiceCopiedWholeAndOneEditStaysLocal) {
  ScratchDir dir("medeli-voi-device");
  test::VoiFixture f;
  std::mt19937 gen(11);
  f.header[20] = 0x33;
  f.header[200] = 0x44;
  f.waves = {test::FixtureWave{generated_wave(gen, 400)}, test::FixtureWave{generated_wave(gen, 300)},
             test::FixtureWave{generated_wave(gen, 200)}};
  test::FixtureZone a, b, c;
  a.name = "Low";
  a.keys = {0, 0, 59, 127};
  a.wave = 0, a.loop_start = 100, a.loop_end = 362;
  b.name = "Mid";
  b.keys = {59, 0, 71, 127};
  b.wave = 1, b.loop_start = 0, b.loop_end = 3;
  c.name = "High";
  c.keys = {71, 0, 127 | 0x80, 127};
  c.wave = 2, c.loop_start = 50, c.loop_end = 150;
  c.block = std::string(DEFAULT_BLOCK) + std::string(20, '\x11');  // a 120-byte last block
  for (auto* z : {&a, &b, &c}) z->block[53] = 4;
  f.zones = {a, b, c};
  spit(dir / "Device.voi", test::build_voi(f));
  const Json imported = read_voi(dir / "Device.voi", dir / "store");
  ASSERT_EQ(imported["regions"].size(), 3u);

  export_voi(imported["regions"], dir / "copy.voi");
  EXPECT_EQ(slurp(dir / "copy.voi"), slurp(dir / "Device.voi"));

  Json edited = imported["regions"];
  edited[1]["hikey"] = 70;
  export_voi(edited, dir / "edited.voi");
  const ParsedVoice before = parse_voi(slurp(dir / "Device.voi")), after = parse_voi(slurp(dir / "edited.voi"));
  ASSERT_EQ(after.count, 3);
  EXPECT_EQ(after.header, before.header);
  for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    EXPECT_EQ(after.zones[i].record, before.zones[i].record) << i;
    EXPECT_EQ(after.zones[i].block.substr(20), before.zones[i].block.substr(20)) << i;
    EXPECT_EQ(after.zones[i].entry.substr(0, 4), before.zones[i].entry.substr(0, 4)) << i;
  }
  EXPECT_EQ(u8_at(after.zones[1].entry, 2), 70u);
  EXPECT_NE(after.zones[1].block, before.zones[1].block);
  // The edited zone's wave is prepared anew and goes after the copied ones:
  // the copied zones keep their samples, the edited one plays its prepared
  // audio.
  const Json was = test::medeli_check("voi", dir / "Device.voi"), is = test::medeli_check("voi", dir / "edited.voi");
  ASSERT_TRUE(was.is_object() && is.is_object());
  for (std::size_t i : {std::size_t{0}, std::size_t{2}})
    EXPECT_EQ(is["zones"][i]["wave_sha256"], was["zones"][i]["wave_sha256"]) << i;
  const PreparedSample p = prepare(edited[1], edited[1]["absolute_path"].get<std::string>());
  EXPECT_EQ(is["zones"][1]["wave_sha256"], test::wave_digest(wave_from(p.channels[0], p.start, p.end, p.loop).wave));
}

TEST(MedeliVoiWriter, SameNamedImportsKeepTheirOwnWaves) {
  ScratchDir dir("medeli-voi-same");
  std::mt19937 gen(13);
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  Json regions = Json::array();
  for (const char* folder : {"one", "two"}) {
    test::VoiFixture f;
    f.waves = {test::FixtureWave{generated_wave(gen, 300)}};
    f.zones[0].loop_end = 200;
    f.zones[0].loop_start = 100;
    f.zones[0].name = folder;
    spit(dir / folder / "a.voi", test::build_voi(f));
    const Json imported = read_voi(dir / folder / "a.voi", dir / "store" / folder);
    for (const Json& r : imported["regions"]) regions.push_back(r);
  }
  ASSERT_EQ(regions[0]["medeli"]["source"], regions[1]["medeli"]["source"]);
  const Json report = export_voi(regions, dir / "both.voi");
  EXPECT_EQ(report["waves"], 2);
  const Json checked = test::medeli_check("voi", dir / "both.voi");
  ASSERT_TRUE(checked.is_object());
  EXPECT_NE(checked["zones"][0]["wave_sha256"], checked["zones"][1]["wave_sha256"]);
}

TEST(MedeliVoiWriter, Refusals) {
  ScratchDir dir("medeli-voi-refuse");
  make_tone(dir / "a.wav", 1000, "-b 16 -c 1");
  const auto refusal = [](const Json& regions) -> std::string {
    try {
      build_voi(regions);
    } catch (const VoiExportError& e) {
      return e.what();
    }
    return "no refusal";
  };
  EXPECT_EQ(refusal(Json::array()), "nothing to export");
  EXPECT_EQ(
      refusal(Json::array({Json{{"name", "L"}, {"type", "legato_up"}, {"absolute_path", (dir / "a.wav").string()}}})),
      "Nothing the MEDELI voice can play: 1 legato region(s) were left out: the MEDELI voice as written here "
      "has no legato trigger, so they would sound on every note.");
  EXPECT_EQ(refusal(Json::array({Json{{"absolute_path", (dir / "none.wav").string()}}})), "None: audio file not found");
  EXPECT_EQ(refusal(Json::array({Json{{"name", "Rel"}, {"sample", "a.wav"}}})), "Rel: audio file not found");
  EXPECT_EQ(refusal(Json::array({Json{{"name", "Dir"}, {"sample", dir.path().string()}}})),
            "Dir: audio file not found");
  EXPECT_EQ(build_voi(Json::array({Json{{"name", "Abs"}, {"absolute_path", ""}, {"sample", (dir / "a.wav").string()}}}))
                .second["zones"],
            1);

  std::string header(DEFAULT_HEADER);
  header[0] = 'W';
  try {
    build_voi(Json::array({Json{{"name", "a"}, {"absolute_path", (dir / "a.wav").string()}}}), header);
    ADD_FAILURE() << "a foreign header was used";
  } catch (const VoiExportError& e) {
    EXPECT_STREQ(e.what(), "header template is not a VOI V01 header");
  }
}

// A caller that hands its records over gets the very voice and report of
// one whose list is read where it lies, warnings read of the records
// included (merged presets, key tracking folded into a zone's pitch, which
// makes a list of the writer's own); the records of the voice's zones are
// left null.
TEST(MedeliVoiWriter, HandedRegionsWriteTheVoiceAListReadInPlaceWrites) {
  Sources s;
  Json merged = s.regions;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    merged[i]["sf2PresetIndex"] = static_cast<std::int64_t>(i % 2);
    merged[i]["sf2PresetBank"] = 0;
    merged[i]["sf2PresetProgram"] = static_cast<std::int64_t>(i % 2);
    merged[i]["sf2PresetName"] = i % 2 == 0 ? "Piano" : "Organ";
  }
  Json folded = s.regions;
  folded[0]["lokey"] = 61;
  folded[0]["hikey"] = 61;
  folded[0]["pitch_keycenter"] = 60;
  folded[0]["pitch_keytrack"] = 50;
  folded[2]["pitch_keytrack"] = 0;
  // Values of every kind the handed records are held in between their
  // selection and their turn: texts read as numbers, negative and signed
  // zero levels, reals that no shorter float holds, names outside ASCII,
  // numbers made by code rather than read, and members the writer never
  // reads. Read back, each must play as the record it was.
  Json typed = s.regions;
  typed[0]["tune"] = "0.37";
  typed[0]["sampleEnd"] = "2900";
  typed[1]["name"] = "Fl\u00fbte r\u00e9 \u266a";
  typed[1]["volume"] = -0.0;
  typed[2]["pan"] = "-12.5";
  typed[2]["volume"] = -1.7;
  typed[3]["coarse_tune"] = Json(static_cast<std::int64_t>(2));
  typed[3]["fine_tune"] = -13;
  typed[5]["ampeg_sustain"] = 0.1;
  typed[5]["ampeg_decay"] = 1e-300;
  typed[6]["release_trigger"] = true;
  typed[6]["unread"] =
      Json{{"list", Json::array({1, 2.5, nullptr, "x", false})}, {"huge", std::numeric_limits<std::uint64_t>::max()}};
  typed[7]["cutFade"] = false;
  for (const Json* regions : {&s.regions, &merged, &folded, &typed}) {
    const fs::path read_in_place = s.dir / "in_place.voi", handed = s.dir / "handed.voi";
    Json report = export_voi(*regions, read_in_place);
    Json given = *regions;
    Json handed_report = export_voi(std::move(given), handed);
    EXPECT_EQ(slurp(handed), slurp(read_in_place));
    report.erase("path");
    handed_report.erase("path");
    EXPECT_EQ(handed_report.dump(), report.dump());
    if (regions == &merged) {
      EXPECT_NE(report["warnings"].back().get<std::string>().find("source preset(s)"), std::string::npos);
    }
    if (regions == &folded) {
      EXPECT_EQ(given, folded);  // the fold's own list was taken apart instead
    } else {
      ASSERT_EQ(given.size(), regions->size());
      for (const Json& left : given) EXPECT_TRUE(left.is_null()) << left;
    }
  }
}

// Long samples whose conversions hold many times their wave's length are
// prepared a few at a time, between small ones prepared side by side: the
// voice still holds every region's prepared audio in region order, handed
// records or not, and the two voices are the same bytes.
TEST(MedeliVoiWriter, LongSamplesPreparedAFewAtATimeStillMakeTheVoiceInOrder) {
  ScratchDir dir("medeli-voi-large");
  make_tone(dir / "long.wav", 200000, "-b 16 -c 1", 22050);
  make_tone(dir / "long_stereo.wav", 120000, "-b 16 -c 2", 32000);
  make_tone(dir / "short.wav", 2000, "-b 16 -c 1", 22050);
  make_tone(dir / "plain.wav", 3000, "-b 16 -c 1");
  Json regions = Json::array();
  const std::vector<std::string> files{"long.wav", "short.wav", "plain.wav", "long_stereo.wav", "short.wav"};
  for (int i = 0; i < 24; ++i) {
    const std::string& file = files[static_cast<std::size_t>(i) % files.size()];
    Json extra{{"lokey", i}, {"hikey", i}, {"pitch_keycenter", i}};
    if (i % 3 == 0) extra.update({{"loop_mode", "loop_forward"}, {"loop_start", 500}, {"loop_end", 1900}});
    regions.push_back(region("Z" + std::to_string(i), dir / file, extra));
  }
  const fs::path read_in_place = dir / "in_place.voi", handed = dir / "handed.voi";
  const Json report = export_voi(regions, read_in_place);
  Json given = regions;
  export_voi(std::move(given), handed);
  EXPECT_EQ(slurp(handed), slurp(read_in_place));

  std::vector<std::pair<std::string, std::vector<std::int16_t>>> expected;
  for (const Json& r : regions) {
    const PreparedSample p = prepare(r, r["absolute_path"].get<std::string>());
    for (std::size_t c : p.channels.size() == 2 ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0})
      expected.emplace_back(r["name"], wave_from(p.channels[c], p.start, p.end, p.loop).wave);
  }
  EXPECT_EQ(report["zones"], static_cast<std::int64_t>(expected.size()));
  const Json checked = test::medeli_check("voi", read_in_place);
  ASSERT_TRUE(checked.is_object());
  const Json& zones = checked["zones"];
  ASSERT_EQ(zones.size(), expected.size());
  for (std::size_t i = 0; i < zones.size(); ++i) {
    EXPECT_EQ(zones[i]["name"], expected[i].first) << i;
    EXPECT_EQ(zones[i]["wave_sha256"], test::wave_digest(expected[i].second)) << i;
  }
}

// The header is settled from the records before they go, yet a region the
// voice cannot take is still refused before a damaged header map, as when
// the header was settled last.
TEST(MedeliVoiWriter, ARegionsRefusalComesBeforeTheHeadersForHandedRecords) {
  ScratchDir dir("medeli-voi-order");
  make_tone(dir / "a.wav", 1000, "-b 16 -c 1");
  const Json regions = Json::array(
      {Json{{"name", "a"}, {"absolute_path", (dir / "a.wav").string()}, {"medeli", {{"header_diff", {{"x", 1}}}}}},
       Json{{"name", "Gone"}, {"absolute_path", (dir / "gone.wav").string()}}});
  for (const bool hand : {false, true}) {
    Json given = regions;
    try {
      if (hand) export_voi(std::move(given), dir / "v.voi");
      else export_voi(given, dir / "v.voi");
      ADD_FAILURE() << "no refusal";
    } catch (const VoiExportError& e) {
      EXPECT_STREQ(e.what(), "Gone: audio file not found") << hand;
    }
    EXPECT_FALSE(fs::exists(dir / "v.voi"));
  }
}

TEST(MedeliVoiWriter, HeaderTemplates) {
  ScratchDir dir("medeli-voi-header");
  make_tone(dir / "a.wav", 1000, "-b 16 -c 1");
  Json r{{"name", "a"}, {"absolute_path", (dir / "a.wav").string()}, {"medeli", {{"header_diff", {{"20", 7}}}}}};
  Json r2 = r;
  r2["medeli"]["header_diff"] = {{"21", 9}};
  r2["lovel"] = 64;
  const Json both = Json::array({r, r2});
  EXPECT_EQ(u8_at(build_voi(both).first, 20), 7u);
  EXPECT_EQ(u8_at(build_voi(both).first, 21), 0u);  // only the first map applies
  std::string given(DEFAULT_HEADER);
  given[100] = 0x5A;
  const std::string with_given = build_voi(both, given).first;
  EXPECT_EQ(u8_at(with_given, 100), 0x5Au);
  EXPECT_EQ(u8_at(with_given, 20), 0u);  // the map is ignored then
  for (std::size_t size : {239u, 241u})
    EXPECT_EQ(build_voi(both, std::string(size, 'x')).first.substr(0, 32), std::string(DEFAULT_HEADER).substr(0, 32));

  for (const char* pos : {"-1", "240", "x"}) {
    Json bad = r;
    bad["medeli"]["header_diff"] = {{pos, 1}};
    try {
      export_voi(Json::array({bad}), dir / "bad.voi");
      ADD_FAILURE() << pos;
    } catch (const VoiExportError&) {
      ADD_FAILURE() << "a refusal for a damaged map";
    } catch (const qm::ValueError& e) {
      EXPECT_EQ(e.what(), "header difference entry " + std::string(pos) + ": out of range");
    }
    EXPECT_FALSE(fs::exists(dir / "bad.voi"));
  }
  Json big = r;
  big["medeli"]["header_diff"] = {{"5", 256}};
  EXPECT_THROW(build_voi(Json::array({big})), qm::ValueError);
  Json offset = r;
  offset["medeli"]["header_diff"] = {{"33", 200}};
  // The offset field is written last, whatever the map says.
  EXPECT_EQ(build_voi(Json::array({offset})).first, build_voi(Json::array({r})).first.replace(20, 1, 1, '\0'));
}

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MedeliVoiWriter, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ScratchDir dir("medeli-voi-write");
  make_tone(dir / "a.wav", 1000, "-b 16 -c 1");
  const Json regions = Json::array({Json{{"name", "a"}, {"absolute_path", (dir / "a.wav").string()}}});
  fs::create_directories(dir / "out" / "folder.voi");
  EXPECT_THROW(export_voi(regions, dir / "out" / "folder.voi"), qm::Error);
  EXPECT_TRUE(fs::is_directory(dir / "out" / "folder.voi"));
  EXPECT_EQ(folder_entries(dir / "out"), std::vector<std::string>{"folder.voi"});

  spit(dir / "out" / "old.voi", "old");
  const std::string image = build_voi(regions).first;
  EXPECT_THROW(write_export_image(dir / "out" / "old.voi", image, [] { throw qm::OSError("disk full"); }), qm::OSError);
  EXPECT_EQ(slurp(dir / "out" / "old.voi"), "old");
  EXPECT_EQ(folder_entries(dir / "out"), (std::vector<std::string>{"folder.voi", "old.voi"}));
  export_voi(regions, dir / "out" / "old.voi");
  EXPECT_EQ(slurp(dir / "out" / "old.voi"), image);

  // A region refused after others were written into the temporary.
  Json later_refused = Json::array();
  for (int i = 0; i < 20; ++i) later_refused.push_back(regions[0]);
  later_refused.push_back(Json{{"name", "Gone"}, {"absolute_path", (dir / "gone.wav").string()}});
  EXPECT_THROW(export_voi(later_refused, dir / "out" / "old.voi"), VoiExportError);
  EXPECT_EQ(slurp(dir / "out" / "old.voi"), image);
  EXPECT_EQ(folder_entries(dir / "out"), (std::vector<std::string>{"folder.voi", "old.voi"}));
}

// Both outputs of a laid image against the same pieces laid into a plain
// string: writes past the end (the gap reads as zeros), overwrites, and
// stretches moved up and down over themselves, across the end and through a
// buffer smaller than the stretch.
TEST(MedeliImageOutput, PiecesAndMovesLandWhereTheyAreMeant) {
  ScratchDir dir("medeli-image-output");
  struct Step {
    enum { WRITE, MOVE } kind;
    std::uint64_t at, to, length;
  };
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<std::pair<const char*, std::vector<Step>>> cases{
      {"write after a gap", {{Step::WRITE, 5, 0, 10}}},
      {"overwrite across the end", {{Step::WRITE, 0, 0, 20}, {Step::WRITE, 15, 0, 10}}},
      {"move up over itself", {{Step::WRITE, 0, 0, 30}, {Step::MOVE, 4, 9, 17}}},
      {"move down over itself", {{Step::WRITE, 0, 0, 30}, {Step::MOVE, 9, 2, 17}}},
      {"move past the end", {{Step::WRITE, 0, 0, 12}, {Step::MOVE, 2, 20, 10}}},
      {"move nothing", {{Step::WRITE, 0, 0, 12}, {Step::MOVE, 2, 7, 0}}},
  };
  for (const auto& [name, steps] : cases) {
    std::string expected;
    for (const Step& step : steps) {
      if (step.kind == Step::WRITE) {
        const std::string piece = text.substr(step.at % 7, step.length);
        if (expected.size() < step.at + piece.size()) expected.resize(step.at + piece.size(), '\0');
        expected.replace(step.at, piece.size(), piece);
      } else {
        const std::string stretch = expected.substr(step.at, step.length);
        if (expected.size() < step.to + step.length) expected.resize(step.to + step.length, '\0');
        expected.replace(step.to, stretch.size(), stretch);
      }
    }
    const auto lay = [&](ImageOutput& out) {
      out.expect(8);
      for (const Step& step : steps) {
        if (step.kind == Step::WRITE) out.write(step.at, text.substr(step.at % 7, step.length));
        else out.move(step.at, step.to, step.length);
      }
      out.finish(expected.size());
    };
    MemoryImage memory;
    lay(memory);
    EXPECT_EQ(memory.take(), expected) << name;
    const fs::path path = dir / "image.bin";
    {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      FileImage file(fd, path, 3);
      lay(file);
      ::close(fd);
    }
    EXPECT_EQ(slurp(path), expected) << name;
  }
}

// A voice laid in memory and one laid into its file are the same bytes,
// whether the room left for the front was right (all stereo), too long (two
// channels of one wave) or too short (copied waves before the new ones).
TEST(MedeliVoiWriter, TheFileAndTheImageAreTheSameBytes) {
  Sources s;
  test::VoiFixture f;
  std::mt19937 gen(17);
  f.waves = {test::FixtureWave{generated_wave(gen, 500)}, test::FixtureWave{generated_wave(gen, 300)}};
  test::FixtureZone a, b;
  a.name = "Low", b.name = "High";
  a.block[53] = b.block[53] = 4;
  a.keys = {0, 0, 59, 127};
  a.wave = 0, a.loop_start = 100, a.loop_end = 400;
  b.keys = {59, 0, 127 | 0x80, 127};
  b.wave = 1, b.loop_start = 0, b.loop_end = 200;
  f.zones = {a, b};
  spit(s.dir / "Device.voi", test::build_voi(f));
  Json mixed = read_voi(s.dir / "Device.voi", s.dir / "store")["regions"];
  mixed[1]["hikey"] = 120;  // made anew, after the copied wave
  mixed.push_back(s.regions[2]);
  const std::vector<std::pair<const char*, Json>> voices{
      {"all stereo", Json::array({s.regions[2], s.regions[4]})},
      {"one wave for two channels", s.regions},
      {"copied and new", mixed},
  };
  for (const auto& [name, regions] : voices) {
    const fs::path out = s.dir / "agree.voi";
    const Json report = export_voi(regions, out);
    const std::string image = build_voi(regions).first;
    EXPECT_EQ(slurp(out), image) << name;
    EXPECT_EQ(report["bytes"], static_cast<std::int64_t>(image.size())) << name;
    EXPECT_TRUE(test::medeli_check("voi", out).is_object()) << name;
  }
}

}  // namespace
}  // namespace qm::formats::medeli
