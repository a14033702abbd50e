// The GIG export: planning decisions seen in the written chunks, the file
// layout, refusals that leave nothing behind, and gigtools reading the files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <filesystem>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/gig/gig_importer.hpp"
#include "gig_fixture.hpp"

namespace fs = std::filesystem;
using namespace qm::formats::gig;
using namespace qm::formats::gig::testing;
using qm::Json;

namespace {

// Gives each test a folder of its own. Sources go into src; out is not created here, so a test
// that does not make it leaves that to the export.
class GigExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's folders.
    dir_ = fs::temp_directory_path() / ("qm_gig_export_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that did not reach TearDown may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A 16-bit tone, the width whose PCM the tests compare byte for byte with the source. Tests vary
  // the length so that sources differ in size.
  std::string tone16(const std::string& name, int channels = 2, double seconds = 0.05) {
    return sox_tone(dir_ / "src", name, "-b 16 -e signed-integer", channels, seconds);
  }
  // Turns the cut fade off, so the written PCM equals the source's. The given fields are set after
  // the defaults and can override them, cutFade included.
  Json region(const std::string& path, Json fields = Json::object()) {
    Json r{{"absolute_path", path}, {"cutFade", false}};
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return r;
  }
  fs::path out(const std::string& name = "Kit.gig") const { return dir_ / "out" / name; }
  // Directory order is unspecified, so the names are sorted before they are compared. A folder
  // that does not exist gives an empty list, the same as an empty one.
  std::vector<std::string> folder_names(const fs::path& folder) const {
    std::vector<std::string> names;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                    (static_cast<unsigned char>(s.at(at + 1)) << 8));
}

// What a written region says: key and velocity range, key group, 3lnk count,
// velocity bits and zones, the used pool slots.
struct RegionView {
  // bits and zones describe the first dimension definition and are 0 when there is none. pool
  // holds count entries, without the -1 filler that pads the table.
  int lokey, hikey, lovel, hivel, key_group;
  std::uint32_t count;
  int bits, zones;
  std::vector<std::int32_t> pool;
};

// Pairs the i-th rgnh with the i-th 3lnk in file order, which holds as long as each region writes
// exactly one of both.
std::vector<RegionView> regions_of(const std::string& file) {
  const auto rgnh = payloads_of(file, "rgnh");
  const auto lnk = payloads_of(file, "3lnk");
  std::vector<RegionView> out;
  for (std::size_t i = 0; i < rgnh.size(); ++i) {
    // In the 3lnk payload the first dimension definition starts at byte 4, so its bit count is at
    // 5 and its zone count at 8.
    RegionView v{u16_at(rgnh[i], 0),
                 u16_at(rgnh[i], 2),
                 u16_at(rgnh[i], 4),
                 u16_at(rgnh[i], 6),
                 u16_at(rgnh[i], 10),
                 u32_at(lnk[i], 0),
                 static_cast<unsigned char>(lnk[i][5]),
                 static_cast<unsigned char>(lnk[i][8]),
                 {}};
    for (std::uint32_t k = 0; k < v.count; ++k) v.pool.push_back(static_cast<std::int32_t>(u32_at(lnk[i], 44 + 4 * k)));
    out.push_back(v);
  }
  return out;
}

// Byte 124 of each 3ewa payload, in file order across all regions and instruments; a caller that
// wants one region has to cut the list itself.
std::vector<int> upper_limits(const std::string& file) {
  std::vector<int> out;
  for (const std::string& ewa : payloads_of(file, "3ewa")) out.push_back(static_cast<unsigned char>(ewa.at(124)));
  return out;
}

// rfind with position 0 can match at the very start alone, which makes it a prefix test. The rest
// of a warning's text stays free to change.
bool has_warning_starting(const Json& result, const std::string& head) {
  for (const Json& w : result["warnings"])
    if (w.get<std::string>().rfind(head, 0) == 0) return true;
  return false;
}

}  // namespace

TEST_F(GigExport, ResultKeysAndFileLayout) {
  const std::string a = tone16("a.wav");
  // Three bytes per frame in mono and an odd number of frames make the PCM length odd, so this
  // wave exercises the pad byte.
  const std::string b = sox_tone(dir_ / "src", "b.wav", "-b 24 -e signed-integer", 1, 0.0301);
  const Json regions =
      Json::array({region(a, {{"lokey", 60}, {"hikey", 64}}), region(b, {{"lokey", 65}, {"hikey", 70}})});
  const Json result = export_gig(regions, out("Piano.gig"));
  // The comparison below goes through the result in its own order, so both the set of keys and
  // their sequence are fixed here.
  const std::vector<std::string> keys = {"path",
                                         "instrument_name",
                                         "instrument_count",
                                         "instrument_names",
                                         "size_bytes",
                                         "regions_exported",
                                         "regions_skipped",
                                         "release_regions_skipped",
                                         "legato_regions_skipped",
                                         "round_robin_takes_skipped",
                                         "waves",
                                         "pcm_bytes",
                                         "warnings",
                                         "hardware_verified"};
  std::vector<std::string> got;
  for (auto it = result.begin(); it != result.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(result["instrument_name"], "Piano");
  EXPECT_EQ(result["instrument_names"], Json::array({"Piano"}));
  EXPECT_EQ(result["waves"], 2);
  EXPECT_EQ(result["regions_exported"], 2);
  EXPECT_EQ(result["warnings"], Json::array());
  EXPECT_EQ(result["hardware_verified"], false);

  const std::string file = read_bytes(out("Piano.gig"));
  EXPECT_EQ(result["size_bytes"], static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  // The RIFF size leaves out the id and the size field itself, eight bytes.
  EXPECT_EQ(u32_at(file, 4), file.size() - 8);
  EXPECT_EQ(file.substr(8, 4), "DLS ");
  EXPECT_EQ(file.substr(12, 4), "colh");
  EXPECT_EQ(u32_at(file, 20), 1u);
  // The length is given explicitly because the literal is mostly NUL bytes; without it the string
  // would end after the size's first byte.
  EXPECT_EQ(file.substr(24, 16), std::string("vers\x08\0\0\0\0\0\x02\0\0\0\0\0", 16));
  EXPECT_EQ(file.substr(40, 4), "ptbl");
  // The pool table is an 8-byte head, its own size and the entry count, followed by one 32-bit
  // offset per wave: 8 + 2 * 4 = 16. The offsets are thus at 56 and 60, and the next chunk starts
  // at 64.
  EXPECT_EQ(u32_at(file, 44), 16u);
  EXPECT_EQ(u32_at(file, 48), 8u);
  EXPECT_EQ(u32_at(file, 52), 2u);
  EXPECT_EQ(u32_at(file, 56), 0u);
  EXPECT_EQ(file.substr(64, 4), "LIST");
  EXPECT_EQ(file.substr(72, 4), "lins");

  // Top-level order, and the pool offsets landing on the wave entries.
  std::vector<std::string> top;
  std::size_t wvpl_at = 0;
  // Depth 1 picks the direct children of the RIFF chunk. The offset of wvpl is remembered because
  // the pool offsets are counted from inside it.
  for (const ChunkRef& c : walk_riff(file)) {
    if (c.depth == 1) top.push_back(c.id);
    if (c.id == "wvpl") wvpl_at = c.offset;
  }
  EXPECT_EQ(top, (std::vector<std::string>{"colh", "vers", "ptbl", "lins", "wvpl", "INFO"}));
  // Pool offsets count from behind the wvpl list's id, size and type, 12 bytes in, so the first
  // wave has offset 0.
  const std::size_t data_start = wvpl_at + 12;
  const std::uint32_t second = u32_at(file, 60);
  EXPECT_EQ(file.substr(data_start, 4), "LIST");
  EXPECT_EQ(file.substr(data_start + 8, 4), "wave");
  // The second wave follows the first directly, so its offset is the first entry's payload plus
  // its 8-byte chunk header.
  EXPECT_EQ(second, 8 + u32_at(file, data_start + 4));
  EXPECT_EQ(file.substr(data_start + second + 8, 4), "wave");
  // pcm_bytes covers whole wave entries with their headers and pads, not bare samples: the list's
  // size is just the four type bytes more.
  EXPECT_EQ(u32_at(file, wvpl_at + 4), 4 + result["pcm_bytes"].get<std::uint32_t>());
  // The 24-bit mono wave holds an odd PCM length: its pad byte is counted.
  EXPECT_EQ(result["pcm_bytes"].get<std::uint32_t>() % 2, 0u);
  EXPECT_EQ(file.substr(wvpl_at + 8 + u32_at(file, wvpl_at + 4), 4), "LIST");
  EXPECT_EQ(file.substr(wvpl_at + 16 + u32_at(file, wvpl_at + 4), 4), "INFO");
}

// Checks the export with the gigdump and gigextract programs, which do not share the writer's view
// of the layout. Both must be installed for the test to pass.
TEST_F(GigExport, GigtoolsReadsWhatWasPutIn) {
  const std::string s1 = tone16("layer1.wav");
  const std::string s2 = sox_tone(dir_ / "src", "layer2.wav", "-b 24 -e signed-integer", 1, 0.04);
  const std::string s3 = tone16("layer3.wav", 2, 0.03);
  const std::string flt = sox_tone(dir_ / "src", "float.wav", "-b 32 -e floating-point", 1, 0.02);
  const std::string loop = tone16("loop.wav", 1, 0.1);
  // Three regions on keys 36-59 stack by velocity and become one region. The looped region carries
  // tune, gain, pan, loop and choke group at once, and the float source has to be converted.
  const Json regions =
      Json::array({region(s1, {{"lokey", 36}, {"hikey", 59}, {"lovel", 1}, {"hivel", 40}, {"pitch_keycenter", 48}}),
                   region(s2, {{"lokey", 36}, {"hikey", 59}, {"lovel", 41}, {"hivel", 80}, {"pitch_keycenter", 50}}),
                   region(s3, {{"lokey", 36}, {"hikey", 59}, {"lovel", 81}, {"hivel", 127}, {"pitch_keycenter", 52}}),
                   region(loop, {{"lokey", 60},
                                 {"hikey", 72},
                                 {"pitch_keycenter", 66},
                                 {"tune", 2.5},
                                 {"volume", -6},
                                 {"pan", 50},
                                 {"loop_mode", "loop_forward"},
                                 {"loop_start", 100},
                                 {"loop_end", 3000},
                                 {"chokeGroup", 3}}),
                   region(flt, {{"lokey", 80}, {"hikey", 90}})});
  const Json result = export_gig(regions, out(), "Layered");
  EXPECT_EQ(result["warnings"], Json::array());
  EXPECT_EQ(result["waves"], 5);

  int status = -1;
  const std::string gig = out().string();
  const std::string dump = run_command("gigdump " + shell_quote(gig), &status);
  ASSERT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("Instrument 1) \"Layered\",  MIDIBank=0, MIDIProgram=0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Dimension[0]: Type=VELOCITY, Bits=2, Zones=3"), std::string::npos);
  // Collects what follows each occurrence of the key, up to a space, comma or line end, in the
  // order of the dump. One value appears per region or per dimension region, depending on the
  // field.
  auto values = [&dump](const std::string& key) {
    std::vector<std::string> out;
    for (std::size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1)) {
      const std::size_t from = at + key.size();
      out.push_back(dump.substr(from, dump.find_first_of(" ,\n", from) - from));
    }
    return out;
  };
  EXPECT_EQ(values("KeyRange="), (std::vector<std::string>{"36-59", "60-72", "80-90"}));
  // The merged region spans its layers, 1 to 127. Regions that give no velocities get the full 0
  // to 127.
  EXPECT_EQ(values("VelocityRange="), (std::vector<std::string>{"1-127", "0-127", "0-127"}));
  // Three layers need two bits and so four dimension regions, the fourth repeating the top layer.
  // The single regions have no velocity dimension and show 0.
  EXPECT_EQ(values("VelocityUpperLimit="), (std::vector<std::string>{"40", "80", "127", "127", "0", "0"}));
  EXPECT_EQ(values("UnityNote="), (std::vector<std::string>{"48", "50", "52", "52", "66", "60"}));
  // A tune of 2.5 semitones arrives as 250 cents.
  EXPECT_EQ(values("FineTune="), (std::vector<std::string>{"0", "0", "0", "0", "250", "0"}));
  EXPECT_EQ(values("Gain="), (std::vector<std::string>{"0dB", "0dB", "0dB", "0dB", "-6dB", "0dB"}));
  EXPECT_EQ(values("Pan="), (std::vector<std::string>{"0", "0", "0", "0", "32", "0"}));
  // The region's loop_end of 3000 is exclusive, while gigdump prints the last frame of the loop,
  // 2999.
  EXPECT_NE(dump.find("\"loop\", Group 1, 44100Hz, 1 Channels, 1 Loops (Type: normal), LoopFraction=0, "
                      "Start=100, End=2999"),
            std::string::npos);
  const auto regions_seen = regions_of(read_bytes(gig));
  ASSERT_EQ(regions_seen.size(), 3u);
  EXPECT_EQ(regions_seen[1].key_group, 3);
  // The looped wave's smpl chunk in the pool says its region's root, not 60.
  const auto smpl = payloads_of(read_bytes(gig), "smpl");
  ASSERT_EQ(smpl.size(), 1u);
  // Offset 12 of the smpl payload is the root note.
  EXPECT_EQ(u32_at(smpl[0], 12), 66u);

  // Run from inside the out folder, so the extracted files land there, named by wave number and
  // wave name.
  const std::string extract =
      run_command("cd " + shell_quote((dir_ / "out").string()) + " && gigextract Kit.gig .", &status);
  ASSERT_EQ(status, 0) << extract;
  EXPECT_EQ(wav_data(dir_ / "out" / "1_layer1.wav"), wav_data(s1));
  EXPECT_EQ(wav_data(dir_ / "out" / "2_layer2.wav"), wav_data(s2));
  EXPECT_EQ(wav_data(dir_ / "out" / "3_layer3.wav"), wav_data(s3));
  EXPECT_EQ(wav_data(dir_ / "out" / "4_loop.wav"), wav_data(loop));
  // The float source comes back as 24-bit within the dither's reach.
  const std::string got = wav_data(dir_ / "out" / "5_float.wav");
  // libsndfile expects a zeroed info block when it opens a file for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(flt.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  std::vector<double> src(static_cast<std::size_t>(info.frames));
  sf_readf_double(f, src.data(), info.frames);
  sf_close(f);
  // The float source is mono, so the output holds three bytes per source frame.
  ASSERT_EQ(got.size(), src.size() * 3);
  for (std::size_t i = 0; i < src.size(); ++i) {
    // Widens a 24-bit sample to 32 bits: a negative top byte gets FF above it, any other 00. FF FF
    // FF thus becomes -1.
    const std::int32_t v =
        static_cast<std::int32_t>(u32_at(got.substr(i * 3, 3) + std::string(1, got[i * 3 + 2] < 0 ? '\xFF' : '\0'), 0));
    // Full scale for 24 bits is 2^23 = 8388608. The allowance of 1.5 steps covers rounding plus
    // dither.
    ASSERT_LT(std::fabs(v - src[i] * 8388608.0), 1.5) << i;
  }
}

TEST_F(GigExport, VelocityDimensionsAndTheirWarnings) {
  const std::string s = tone16("s.wav", 1, 0.02);
  const std::string t = tone16("t.wav", 1, 0.021);
  const std::string u = tone16("u.wav", 1, 0.022);
  // A choke group of 0, the default, means the layer belongs to none.
  struct Layer {
    std::string path;
    int lovel, hivel;
    Json choke = 0;
  };
  // regions is how many regions the file should hold: 1 when the layers merge into a velocity
  // dimension, otherwise one per layer. limits lists the upper velocity of each dimension region
  // in the whole file.
  struct Case {
    std::string name;
    std::vector<Layer> layers;
    std::size_t regions;
    std::vector<int> limits;
    int key_group;
    std::vector<std::string> warnings;
  };
  const std::string gaps = "1 key range(s) have velocity layers that do not reach velocity 1 or 127";
  const std::string overlap2 = "2 region(s) share keys with another region";
  const std::string mixed = "1 key range(s) have velocity layers in different choke groups";
  // Layers merge when each starts right above the one before, whatever order they come in. A gap
  // at 1 or 127 still merges with a warning. An overlap, a hole inside such as 61 between 60 and
  // 62, or a first layer that ends at 0 keeps them apart. Mixed choke groups take the most
  // frequent one, and a tie takes the first layer's.
  const Case cases[] = {
      {"three layers", {{s, 1, 40}, {t, 41, 80}, {u, 81, 127}}, 1, {40, 80, 127, 127}, 0, {}},
      {"sorted by lovel", {{u, 81, 127}, {s, 1, 40}, {t, 41, 80}}, 1, {40, 80, 127, 127}, 0, {}},
      {"low edge gap", {{s, 10, 40}, {t, 41, 127}}, 1, {40, 127}, 0, {gaps}},
      {"high edge gap", {{s, 1, 40}, {t, 41, 100}}, 1, {40, 127}, 0, {gaps}},
      {"from zero", {{s, 0, 40}, {t, 41, 127}}, 1, {40, 127}, 0, {}},
      {"overlap", {{s, 1, 64}, {t, 60, 127}}, 2, {0, 0}, 0, {overlap2}},
      {"inner gap", {{s, 1, 60}, {t, 62, 127}}, 2, {0, 0}, 0, {overlap2}},
      {"first layer at zero", {{s, 0, 0}, {t, 1, 127}}, 2, {0, 0}, 0, {overlap2}},
      {"choke majority", {{s, 1, 40, 3}, {t, 41, 80, 5}, {u, 81, 127, 5}}, 1, {40, 80, 127, 127}, 5, {mixed}},
      {"choke tie", {{s, 1, 40, 3}, {t, 41, 127, 5}}, 1, {40, 127}, 3, {mixed}},
      {"choke agreed", {{s, 1, 40, 4}, {t, 41, 127, 4}}, 1, {40, 127}, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json regions = Json::array();
    for (const Layer& l : c.layers)
      regions.push_back(region(
          l.path, {{"lokey", 60}, {"hikey", 64}, {"lovel", l.lovel}, {"hivel", l.hivel}, {"chokeGroup", l.choke}}));
    // Every case writes to the same path, so each export after the first also replaces an existing
    // file.
    const Json result = export_gig(regions, out());
    const std::string file = read_bytes(out());
    const auto seen = regions_of(file);
    ASSERT_EQ(seen.size(), c.regions);
    EXPECT_EQ(upper_limits(file), c.limits);
    // The count is asserted first: an unexpected extra warning fails, and the loop below cannot
    // index past the end.
    ASSERT_EQ(result["warnings"].size(), c.warnings.size()) << result["warnings"].dump();
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_EQ(result["warnings"][i].get<std::string>().rfind(c.warnings[i], 0), 0u) << result["warnings"][i];
    if (c.regions == 1) {
      EXPECT_EQ(seen[0].key_group, c.key_group);
      // The lowest velocity of the first, second and last layer, which covers all of them since
      // these cases have two or three. The order given need not be the order of velocity.
      EXPECT_EQ(seen[0].lovel, std::min({c.layers[0].lovel, c.layers.back().lovel, c.layers[1].lovel}));
      EXPECT_EQ(seen[0].zones, static_cast<int>(c.layers.size()));
      // zones counts the layers and count the dimension regions, a power of two: three layers give
      // 3 zones and a count of 4.
      EXPECT_EQ(seen[0].count, c.limits.size());
    } else {
      // Left apart, each layer is a plain region without a dimension, on the same keys as the
      // other.
      EXPECT_EQ(seen[0].zones, 0);
      EXPECT_EQ(seen[0].lokey, 60);
      EXPECT_EQ(seen[1].hikey, 64);
    }
  }

  // Three layers share two waves: pool slots follow the layers, the last
  // one repeated into the fourth dimension region.
  const Json shared = Json::array({region(s, {{"lovel", 1}, {"hivel", 40}}), region(t, {{"lovel", 41}, {"hivel", 80}}),
                                   region(s, {{"lovel", 81}, {"hivel", 127}})});
  export_gig(shared, out());
  const auto seen = regions_of(read_bytes(out()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pool, (std::vector<std::int32_t>{0, 1, 0, 0}));
  EXPECT_EQ(seen[0].bits, 2);
}

// The dimension definitions of a 3lnk payload: (type, bits, bit position,
// zones) of each filled one.
std::vector<std::array<int, 4>> dimensions_of(const std::string& lnk) {
  // Goes through the five eight-byte definitions from payload offset 4. A type of 0 marks an
  // unused one and is left out; the mask in byte 3 is not reported.
  std::vector<std::array<int, 4>> out;
  for (std::size_t d = 0; d < 5; ++d) {
    // The step through unsigned char keeps type bytes above 127 positive, so 0x85 is reported as
    // 133.
    const auto byte = [&](std::size_t k) {
      return static_cast<int>(static_cast<unsigned char>(lnk.at(4 + 8 * d + k)));
    };
    if (byte(0) != 0) out.push_back({byte(0), byte(1), byte(2), byte(4)});
  }
  return out;
}

// Regions on the same keys that differ in sw_last become one region with a keyboard dimension,
// whose zones run from the lowest switch key to the highest. Layers inside an articulation add a
// velocity dimension in the bits below it.
TEST_F(GigExport, KeySwitchedArticulationsBecomeAKeyboardDimension) {
  const std::string a = tone16("a.wav", 1, 0.01), b = tone16("b.wav", 1, 0.011), c = tone16("c.wav", 1, 0.012);
  const std::string a2 = tone16("a2.wav", 1, 0.013), b2 = tone16("b2.wav", 1, 0.014);
  // more holds extra fields for one zone. They are merged in last, so they can also replace the
  // standard ones.
  struct Zone {
    std::string path;
    Json sw_last;
    int lovel = 1, hivel = 127;
    Json more = Json::object();
  };
  struct Case {
    std::string name;
    Json sw_default;
    std::vector<Zone> zones;
    std::size_t regions;
    std::vector<std::array<int, 4>> dims;      // of the first region
    std::vector<std::int32_t> pool;            // of the first region
    std::vector<int> limits;                   // velocity upper limits, first region
    std::optional<std::pair<int, int>> range;  // the instrument's key-switch range
    std::vector<std::string> warnings;         // their first words, in order
  };
  // Type 133 is the keyboard dimension: one bit at position 0 with two zones, for two neighbouring
  // switch keys.
  const std::array<int, 4> kb1 = {133, 1, 0, 2};
  const std::string start = "A GIG player starts a key-switched instrument on its lowest key switch (36)";
  const std::string lost = "GIG as written here stores no key switches";
  // With both dimensions the slot is key zone times the velocity slots plus the layer, so key 25's
  // upper layer is 1 * 2 + 1 = 3. Slots past the last zone, and keys in between that select
  // nothing, play the articulation at start: for keys 24 and 26 with default 26 the pool is 0, 1,
  // 1, 1. Switches 0 and 127 need seven bits and three layers two, 2^9 = 512 in all, so that
  // region is not merged.
  const Case cases[] = {
      {"two articulations, a note name for the one at start",
       "c1",
       {{a, 24}, {b, "c#1"}},
       1,
       {kb1},
       {0, 1},
       {0, 0},
       std::make_pair(24, 25),
       {}},
      // Three zones in two bits: the fourth dimension region plays the
      // articulation at start, which is not the lowest key.
      {"three articulations",
       37,
       {{a, 36}, {b, 37}, {c, 38}},
       1,
       {{133, 2, 0, 3}},
       {0, 1, 2, 1},
       {0, 0, 0, 0},
       std::make_pair(36, 38),
       {start}},
      {"articulations by velocity layers",
       24,
       {{a, 24, 1, 80}, {a2, 24, 81, 127}, {b, 25, 1, 80}, {b2, 25, 81, 127}},
       1,
       {{130, 1, 0, 2}, {133, 1, 1, 2}},
       {0, 1, 2, 3},
       {80, 127, 80, 127},
       std::make_pair(24, 25),
       {}},
      // One articulation with fewer layers repeats its top layer.
      {"uneven layers",
       nullptr,
       {{a, 24, 1, 80}, {a2, 24, 81, 127}, {b, 25}},
       1,
       {{130, 1, 0, 2}, {133, 1, 1, 2}},
       {0, 1, 2, 2},
       {80, 127, 127, 127},
       std::make_pair(24, 25),
       {}},
      // A key of the range that selects nothing plays the one at start.
      {"a key between the switches",
       26,
       {{a, 24}, {b, 26}},
       1,
       {{133, 2, 0, 3}},
       {0, 1, 1, 1},
       {0, 0, 0, 0},
       std::make_pair(24, 26),
       {"A GIG player starts a key-switched instrument on its lowest key switch (24)"}},
      {"a held switch is named",
       nullptr,
       {{a, 24, 1, 127, {{"sw_down", 30}}}, {b, 25}},
       1,
       {kb1},
       {0, 1},
       {0, 0},
       std::make_pair(24, 25),
       {lost}},
      // Too many dimension regions for one region: overlapping regions as
      // without key switches, said with the key range and the switches lost.
      {"over 256 dimension regions",
       nullptr,
       {{a, 0, 1, 40}, {a2, 0, 41, 80}, {c, 0, 81, 127}, {b, 127, 1, 40}, {b2, 127, 41, 127}},
       5,
       {},
       {0},
       {0},
       std::nullopt,
       {"5 region(s) share keys",
        "Keys 60-64 (sw_last=0, sw_last=127): 128 key-switch key(s) x 3 velocity layer(s) need 512",
        lost + ": 5 region(s) of 2 articulation(s)"}},
      {"overlapping layers",
       nullptr,
       {{a, 24, 1, 90}, {a2, 24, 80, 127}, {b, 25}},
       3,
       {},
       {0},
       {0},
       std::nullopt,
       {"3 region(s) share keys",
        "Keys 60-64 (sw_last=24, sw_last=25): the velocity layers of the articulation on key 24 overlap", lost}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json regions = Json::array();
    for (const Zone& z : k.zones) {
      Json fields = {{"lokey", 60}, {"hikey", 64}, {"lovel", z.lovel}, {"hivel", z.hivel}, {"sw_last", z.sw_last}};
      // A null default leaves the field out of the record altogether, which is the case of an
      // instrument that names no starting switch.
      if (!k.sw_default.is_null()) fields["sw_default"] = k.sw_default;
      fields.update(z.more);
      regions.push_back(region(z.path, fields));
    }
    const Json result = export_gig(regions, out());
    const std::string file = read_bytes(out());
    const auto seen = regions_of(file);
    ASSERT_EQ(seen.size(), k.regions);
    // Just the first region's 3lnk is checked; where the zones were not merged it must have no
    // dimension at all.
    EXPECT_EQ(dimensions_of(payloads_of(file, "3lnk").front()), k.dims);
    EXPECT_EQ(seen[0].pool, k.pool);
    std::vector<int> limits = upper_limits(file);
    // The list runs over all regions in the file. Cutting it to the expected length leaves the
    // first region's entries.
    limits.resize(k.limits.size());
    EXPECT_EQ(limits, k.limits);
    if (k.regions == 1) {
      // A merged region spans the velocities of all its articulations, here 1 to 127 in each such
      // case.
      EXPECT_EQ(seen[0].lovel, 1);
      EXPECT_EQ(seen[0].hivel, 127);
    }
    // The 3ewg chunk carries the key-switch range, so it has to be absent when the switches could
    // not be stored.
    const auto ewg = payloads_of(file, "3ewg");
    if (k.range) {
      ASSERT_EQ(ewg.size(), 1u);
      ASSERT_EQ(ewg[0].size(), 12u);
      EXPECT_EQ(u16_at(ewg[0], 8), 2);  // pitch-bend range
      // The low key is shifted up one bit and the high key is stored plain: 24 and 25 are written
      // as 48 and 25.
      EXPECT_EQ(static_cast<unsigned char>(ewg[0][10]), k.range->first << 1);
      EXPECT_EQ(static_cast<unsigned char>(ewg[0][11]), k.range->second);
    } else {
      EXPECT_TRUE(ewg.empty());
    }
    ASSERT_EQ(result["warnings"].size(), k.warnings.size()) << result["warnings"].dump();
    for (std::size_t i = 0; i < k.warnings.size(); ++i)
      EXPECT_EQ(result["warnings"][i].get<std::string>().rfind(k.warnings[i], 0), 0u) << result["warnings"][i];
  }
}

// Pins both sides of the five-bit velocity limit: 33 layers are one too many, 17 already need all
// five bits.
TEST_F(GigExport, ThirtyThreeLayersStaySeparateRegions) {
  const std::string s = tone16("s.wav", 1, 0.01);
  Json regions = Json::array();
  // The layers run 0-2, 3-5 and so on up to 93-95, and the last takes 96-127. They touch without
  // gaps or overlaps, so their number is the one thing that keeps them from merging.
  for (int i = 0; i < 33; ++i) regions.push_back(region(s, {{"lovel", i * 3}, {"hivel", i == 32 ? 127 : i * 3 + 2}}));
  const Json result = export_gig(regions, out());
  EXPECT_EQ(regions_of(read_bytes(out())).size(), 33u);
  EXPECT_TRUE(has_warning_starting(result, "33 region(s) share keys"));
  // Seventeen contiguous layers make a 32-slot, 5-bit dimension.
  regions = Json::array();
  // Layers of seven velocities starting at 1-7; the last is 113-127.
  for (int i = 0; i < 17; ++i)
    regions.push_back(region(s, {{"lovel", i * 7 + 1}, {"hivel", i == 16 ? 127 : i * 7 + 7}}));
  export_gig(regions, out());
  const auto seen = regions_of(read_bytes(out()));
  ASSERT_EQ(seen.size(), 1u);
  // 17 is more than the 16 that four bits address, so there are 2^5 = 32 slots, while the zone
  // count stays 17.
  EXPECT_EQ(seen[0].count, 32u);
  EXPECT_EQ(seen[0].bits, 5);
  EXPECT_EQ(seen[0].zones, 17);
}

TEST_F(GigExport, KeysTuningInstrumentsAndOverlaps) {
  const std::string s = tone16("s.wav", 1, 0.01);
  // Swapped keys, key aliases, and the tuning in cents.
  export_gig(Json::array({region(s, {{"lokey", 72}, {"hikey", 60}, {"tune", 0.125}}),
                          region(s, {{"low_key", 80}, {"high_key", 85}, {"coarse_tune", 1}, {"fine_tune", 50}})}),
             out());
  const std::string file = read_bytes(out());
  const auto seen = regions_of(file);
  ASSERT_EQ(seen.size(), 2u);
  // Keys given the wrong way round, 72 and 60, are put in order instead of making an empty range.
  EXPECT_EQ(std::make_pair(seen[0].lokey, seen[0].hikey), std::make_pair(60, 72));
  EXPECT_EQ(std::make_pair(seen[1].lokey, seen[1].hikey), std::make_pair(80, 85));
  const auto wsmp = payloads_of(file, "wsmp");
  // 0.125 semitones is 12.5 cents, rounded half to even to 12.
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(wsmp[0], 6)), 12);
  // These regions carry two wsmp chunks each, one for the region and one for its dimension region,
  // so index 2 belongs to the second region. One coarse semitone plus 50 cents makes 150.
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(wsmp[2], 6)), 150);
  EXPECT_EQ(u16_at(wsmp[0], 4), 60);

  // Overlaps count per instrument only.
  struct Case {
    std::vector<std::tuple<int, int, int>> ranges;  // instrument, lokey, hikey
    std::string warning;
  };
  // Ranges overlap when they share a key, within one instrument. In the last case the region on
  // 80-90 shares none and is not counted, and the same keys in instruments 0 and 1 do not clash.
  const Case cases[] = {{{{0, 60, 64}, {0, 62, 70}}, "2 region(s) share keys"},
                        {{{0, 60, 64}, {1, 62, 70}}, ""},
                        {{{0, 60, 63}, {0, 64, 70}}, ""},
                        {{{0, 60, 72}, {0, 62, 64}, {0, 80, 90}}, "2 region(s) share keys"}};
  for (const Case& c : cases) {
    Json regions = Json::array();
    for (const auto& [inst, lo, hi] : c.ranges)
      regions.push_back(region(s, {{"exportInstrumentIndex", inst}, {"lokey", lo}, {"hikey", hi}}));
    const Json result = export_gig(regions, out());
    if (c.warning.empty()) EXPECT_EQ(result["warnings"], Json::array()) << regions.dump();
    else EXPECT_TRUE(has_warning_starting(result, c.warning)) << result["warnings"].dump();
  }

  // Instruments by ascending index, labelled by their first region.
  const Json result = export_gig(
      Json::array({region(s, {{"exportInstrumentIndex", 9}, {"exportInstrumentName", " Strings "}}),
                   region(s, {{"exportInstrumentIndex", 4}, {"exportInstrumentName", "Brass"}}),
                   region(s, {{"exportInstrumentIndex", 4}, {"exportInstrumentName", "Ignored"}, {"lokey", 1}})}),
      out("Orchestra.gig"));
  // Index 4 comes before 9 although it is listed second. The label is taken from the first region
  // of each index and trimmed, so the later name "Ignored" has no effect.
  EXPECT_EQ(result["instrument_names"], Json::array({"Brass", "Strings"}));
  EXPECT_EQ(result["instrument_count"], 2);
  const std::string multi = read_bytes(out("Orchestra.gig"));
  const auto insh = payloads_of(multi, "insh");
  ASSERT_EQ(insh.size(), 2u);
  // Offset 0 of insh is the region count: the two regions with index 4 share one instrument.
  EXPECT_EQ(u32_at(insh[0], 0), 2u);
  // Instruments are numbered by their position in the file, 0 and 1, not by the indices 4 and 9
  // they came with.
  EXPECT_EQ(u32_at(insh[0], 8), 0u);
  EXPECT_EQ(u32_at(insh[1], 8), 1u);
  EXPECT_EQ(u32_at(multi, 20), 2u);
  // With a single instrument and an empty name passed in, the file's stem is used, not the
  // region's exportInstrumentName.
  const Json single = export_gig(Json::array({region(s, {{"exportInstrumentName", "Brass"}})}), out("Piano.gig"), "");
  EXPECT_EQ(single["instrument_names"], Json::array({"Piano"}));
}

// Regions share a wave when they lead to the same audio; how the path was spelled makes no
// difference.
TEST_F(GigExport, WavesAreSharedByFileSpanAndFades) {
  const std::string s = tone16("s.wav", 2, 0.05);
  // Two paths to one file. Comparing path texts would store the wave twice.
  fs::create_symlink(s, dir_ / "src" / "link.wav");
  const Json same = Json::array({region((dir_ / "src" / "link.wav").string()), region(s)});
  Json result = export_gig(same, out());
  EXPECT_EQ(result["waves"], 1);
  const std::string file = read_bytes(out());
  for (const auto& r : regions_of(file)) EXPECT_EQ(r.pool.at(0), 0);
  // Index 1, because the first INAM is the instrument's own, in the list written before the wave
  // pool.
  EXPECT_EQ(payloads_of(file, "INAM").at(1).substr(0, 4), "link");  // named after the first region's path

  // The first region stops at frame 900 without a loop, so it cannot play from the whole sample's
  // wave and gets one of its own.
  result = export_gig(Json::array({region(s, {{"sampleStart", 100}, {"sampleEnd", 900}}), region(s)}), out());
  EXPECT_EQ(result["waves"], 2);
  const auto seen = regions_of(read_bytes(out()));
  EXPECT_EQ(seen.at(0).pool.at(0), 0);
  EXPECT_EQ(seen.at(1).pool.at(0), 1);
  // The trimmed span is exactly the source's frames 100..899.
  EXPECT_EQ(payloads_of(read_bytes(out()), "data").at(0), wav_data(s).substr(100 * 4, 800 * 4));
}

// Zones that start at offsets into one sample (as a bank's zones start into
// its samples) share one wave where a dimension region can start into it and
// play on to its end or loop within it; a zone that stops short of the end
// without a loop, or starts further in than the 16-bit start offset reaches,
// keeps a wave of its own. Each zone plays the source's frames from its own
// start: in the file's bytes, as gigdump reads them and as our reader gives
// the regions back.
TEST_F(GigExport, ZonesStartingIntoOneSampleShareItsWave) {
  const std::string s = tone16("s.wav", 1, 0.5);     // 22,050 frames
  const std::string l = tone16("long.wav", 1, 2.0);  // 88,200 frames
  // Expected values for one zone: the source frame where its stored wave begins, and how far into
  // that wave the zone starts. A shared wave begins at 0 and has the offset; a zone with its own
  // wave has it the other way round.
  struct Case {
    const char* what;
    Json region;
    std::int64_t wave_start;  // of the wave it plays, in the source
    std::int64_t offset;      // its start into that wave
  };
  // Cut fades on (the default): a zone into a shared wave starts without one.
  const auto zone = [&](const std::string& path, int key, Json fields) {
    // Sets no cutFade, unlike the fixture's region(). One key per zone lets the read-back below
    // find it again by lokey.
    Json r{{"absolute_path", path}, {"lokey", key}, {"hikey", key}, {"pitch_keycenter", key}};
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  // The looping zone can share despite its end at 12000, because playback stays inside 5000-9000
  // and does not get there. The zone cut at 8000 would run on past its end, and 70000 is above
  // 65535, the largest offset 16 bits hold.
  const Case cases[] = {
      {"the whole sample", zone(s, 40, {}), 0, 0},
      {"from 1000 to the end", zone(s, 41, {{"sampleStart", 1000}}), 0, 1000},
      {"from 3000, looping 5000-9000, cut at 12000",
       zone(s, 42,
            {{"sampleStart", 3000},
             {"sampleEnd", 12000},
             {"loop_mode", "loop_forward"},
             {"loop_start", 5000},
             {"loop_end", 9000}}),
       0, 3000},
      // A wave of its own keeps its fade: none here, to compare its frames.
      {"from 2000, cut at 8000, no loop", zone(s, 43, {{"sampleStart", 2000}, {"sampleEnd", 8000}, {"cutFade", false}}),
       2000, 0},
      {"a long sample whole", zone(l, 44, {}), 0, 0},
      {"a long sample from 10000", zone(l, 45, {{"sampleStart", 10000}}), 0, 10000},
      {"a long sample from 70000, past the offset's reach", zone(l, 46, {{"sampleStart", 70000}, {"cutFade", false}}),
       70000, 0},
  };
  Json regions = Json::array();
  for (const Case& c : cases) regions.push_back(c.region);
  const Json result = export_gig(regions, out());
  EXPECT_EQ(result["warnings"], Json::array());
  // s whole, s 2000-8000, long whole, long from 70000.
  EXPECT_EQ(result["waves"], 4);

  const std::string file = read_bytes(out());
  const auto ewa = payloads_of(file, "3ewa");
  const auto seen = regions_of(file);
  ASSERT_EQ(seen.size(), std::size(cases));
  ASSERT_EQ(ewa.size(), std::size(cases));
  const auto waves = payloads_of(file, "data");
  // Maps each pool slot to the source frame where its wave begins, as given by the first zone seen
  // on it.
  std::map<std::int32_t, std::int64_t> wave_start_of;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(u16_at(ewa[i], 104), cases[i].offset);
    const std::int32_t pool = seen[i].pool.at(0);
    // emplace() leaves an existing entry alone and returns it, so a later zone on the same slot is
    // compared with what the first one recorded.
    const auto [at, fresh] = wave_start_of.emplace(pool, cases[i].wave_start);
    EXPECT_EQ(at->second, cases[i].wave_start) << "two zones of one wave, their waves starting apart";
    // The wave holds the source from its start to the source's end, or to
    // the zone's own end where it keeps its wave.
    const std::string src = wav_data(cases[i].region["absolute_path"].get<std::string>());
    // sampleEnd limits the stored wave for zones that keep their own. The looping zone has one
    // too, but plays the shared wave, which runs to the end of the source. Dividing by 2 turns
    // bytes into frames, as the sources are 16-bit mono.
    const std::int64_t end = cases[i].region.contains("sampleEnd") && cases[i].wave_start != 0
                                 ? cases[i].region["sampleEnd"].get<std::int64_t>()
                                 : static_cast<std::int64_t>(src.size() / 2);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two long strings of raw PCM.
    EXPECT_TRUE(waves.at(static_cast<std::size_t>(pool)) ==
                src.substr(static_cast<std::size_t>(cases[i].wave_start) * 2,
                           static_cast<std::size_t>(end - cases[i].wave_start) * 2));
  }

  int status = -1;
  const std::string dump = run_command("gigdump " + shell_quote(out().string()), &status);
  ASSERT_EQ(status, 0) << dump;
  std::vector<std::string> offsets, want;
  const std::string key = "SampleStartOffset=";
  // Takes the offsets out of the dump in file order. The zones were given by rising key and make
  // one dimension region each, so the lists match by position.
  for (std::size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    offsets.push_back(dump.substr(from, dump.find_first_of(" ,\n", from) - from));
  }
  for (const Case& c : cases) want.push_back(std::to_string(c.offset));
  EXPECT_EQ(offsets, want);

  // Read back, each zone plays the source's frames from where it started.
  const std::optional<Json> back = read_gig(out(), dir_ / "back");
  ASSERT_TRUE(back.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Points into the regions of back, which stays unchanged and alive for as long as the pointer
    // is used.
    const Json* found = nullptr;
    for (const Json& r : (*back)["regions"])
      if (r["lokey"] == c.region["lokey"]) found = &r;
    ASSERT_NE(found, nullptr);
    const std::string played = wav_data((*found)["absolute_path"].get<std::string>());
    // A zone that starts at the head of its wave may come without trimStart, which counts as 0.
    const std::int64_t from = found->value("trimStart", std::int64_t{0});
    EXPECT_EQ(from, c.offset);
    const std::string src = wav_data(c.region["absolute_path"].get<std::string>());
    const std::int64_t start = c.region.value("sampleStart", std::int64_t{0});
    // What is left of the wave behind the zone's start, in bytes. For a shared wave this reaches
    // the end of the source, also past a zone's own sampleEnd.
    const std::size_t length = played.size() - static_cast<std::size_t>(from) * 2;
    EXPECT_TRUE(played.substr(static_cast<std::size_t>(from) * 2) ==
                src.substr(static_cast<std::size_t>(start) * 2, length));
    if (c.region.contains("loop_start")) {
      // Loop points read back count from the start of the wave, not from the zone's offset into
      // it: 5000 stays 5000 although the zone starts at 3000.
      EXPECT_EQ((*found)["loop_start"], c.region["loop_start"].get<std::int64_t>() - c.wave_start);
      EXPECT_EQ((*found)["loop_end"], c.region["loop_end"].get<std::int64_t>() - c.wave_start);
    }
  }
}

TEST_F(GigExport, RefusalsLeaveNothingBehind) {
  const std::string good = tone16("good.wav");
  const fs::path target = out();
  fs::create_directories(target.parent_path());
  // An older file at the target must outlive every refusal below; its bytes are checked at the
  // end.
  write_bytes(target, "older file");

  // Returns the message of a refusal, or a fixed text when the export went through. Any other type
  // of exception escapes and fails the test.
  auto refusal = [&](const Json& regions) -> std::string {
    try {
      export_gig(regions, target);
    } catch (const GIGExportError& e) {
      return e.what();
    }
    return "no refusal";
  };
  EXPECT_EQ(refusal(Json::array()), "No region has a resolved audio file to export");
  // Null in place of a list is treated like an empty one.
  EXPECT_EQ(refusal(nullptr), "No region has a resolved audio file to export");
  // A path that does not exist, a folder, and a record without an absolute path all count as
  // unresolved.
  EXPECT_EQ(refusal(Json::array({region((dir_ / "src" / "missing.wav").string()), region((dir_ / "src").string()),
                                 Json{{"sample", "good.wav"}}})),
            "No region has a resolved audio file to export");
  // The source is readable here, so the message has to give the real reason, that the region
  // sounds at note-off, and not a missing file.
  const std::string release = refusal(Json::array({region(good, {{"release_trigger", true}})}));
  EXPECT_EQ(release.rfind("Nothing GIG can play at note-on: 1 Note Off (release) region(s) were left out: GIG", 0), 0u)
      << release;

  write_bytes(dir_ / "src" / "junk.wav", "RIFF\x04\0\0\0WAVEjunk");
  // One unreadable source refuses the whole export even though the other region is good. A missing
  // source would just be skipped.
  const std::string junk = refusal(Json::array({region(good), region((dir_ / "src" / "junk.wav").string())}));
  EXPECT_EQ(junk.rfind("Could not read junk.wav: ", 0), 0u) << junk;

  // The third of five waves decodes short of its header: the file is
  // refused while writing, after two waves went into the temporary.
  std::vector<std::string> paths;
  // The third source is FLAC, two seconds long, so that cutting the file leaves a header that
  // still promises 2 * 44100 = 88200 frames.
  for (int i = 0; i < 5; ++i)
    paths.push_back(i == 2 ? sox_tone(dir_ / "src", "cut.flac", "-b 16 -e signed-integer", 2, 2.0)
                           : tone16("w" + std::to_string(i) + ".wav"));
  {
    const std::string flac = read_bytes(paths[2]);
    write_bytes(paths[2], flac.substr(0, flac.size() / 2));
  }
  Json five = Json::array();
  for (const std::string& p : paths) five.push_back(region(p));
  // The damage shows once decoding runs out, not when the file is opened, so this refusal comes
  // after output has begun.
  const std::string cut = refusal(five);
  EXPECT_EQ(cut.rfind("Could not read cut.flac: ", 0), 0u) << cut;
  EXPECT_NE(cut.find("frames where the header announced 88200"), std::string::npos) << cut;

  EXPECT_EQ(read_bytes(target), "older file");
  // The target is the one name left in the folder, so the half-written temporary was removed as
  // well.
  EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"Kit.gig"});
}

TEST_F(GigExport, MissingSourcesAreSkippedWithAWarning) {
  const std::string good = tone16("good.wav");
  const Json result = export_gig(
      Json::array({region(good), region((dir_ / "src" / "gone.wav").string()), Json{{"sample", "relative.wav"}}}),
      out());
  // The vanished file and the record with a relative name are both skipped, and the one good
  // region is enough for a file.
  EXPECT_EQ(result["regions_skipped"], 2);
  EXPECT_EQ(result["regions_exported"], 1);
  EXPECT_EQ(result["warnings"], Json::array({"2 region(s) had no resolved audio file and were skipped."}));
  // A resolver of the caller's own decides where samples live.
  const Json resolved = export_gig(Json::array({Json{{"sample", "good.wav"}}}), out(), nullptr,
                                   [&](const Json& r) -> std::optional<std::string> {
                                     // Gets the record and returns a path, here built from the
                                     // sample field that the default lookup could not place.
                                     return (dir_ / "src" / r["sample"].get<std::string>()).string();
                                   });
  EXPECT_EQ(resolved["regions_exported"], 1);
}

TEST_F(GigExport, SizeLimitRefusedBeforeAnythingIsWritten) {
  // Two sparse WAV files whose headers announce 2.1 GB of PCM each.
  const std::uint32_t data_bytes = 2254857828u;  // 2.1 GiB
  for (const char* name : {"big1.wav", "big2.wav"}) {
    std::string header = "RIFF";
    // Appends a 32-bit number, lowest byte first, as RIFF stores it.
    auto u32 = [&header](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The RIFF size counts the 36 header bytes behind it plus the PCM.
    u32(36 + data_bytes);
    header += "WAVEfmt ";
    u32(16);
    // Format 1, which is PCM, with two channels. At 16 bits that gives the 4 bytes per frame used
    // in the rate and alignment fields below.
    header += std::string("\x01\x00\x02\x00", 4);
    u32(44100);
    u32(44100 * 4);
    header += std::string("\x04\x00\x10\x00", 4);
    header += "data";
    u32(data_bytes);
    const fs::path p = dir_ / "src" / name;
    write_bytes(p, header);
    // Extends the file to the length its header announces without writing the samples, so the
    // reader sees a complete file and little disk is used.
    fs::resize_file(p, header.size() + data_bytes);
  }
  try {
    export_gig(
        Json::array({region((dir_ / "src" / "big1.wav").string()), region((dir_ / "src" / "big2.wav").string())}),
        out());
    FAIL() << "a 4.2 GiB file was written";
  } catch (const GIGExportError& e) {
    // Twice 2254857828 bytes is 4509715656, which divided by 2^30 gives the 4.20 in the message.
    EXPECT_EQ(std::string(e.what()),
              "This instrument would make a 4.20 GB .gig; a GIG (RIFF) file cannot be larger than 4 GB. Export "
              "fewer or shorter samples.");
  }
  // Holds whether the folder was never created or is empty, since folder_names() gives an empty
  // list for both.
  EXPECT_EQ(folder_names(dir_ / "out"), std::vector<std::string>{});
}

TEST(GigOverlapCount, CountsEachOverlappingPositionOnce) {
  using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    Ranges ranges;
    std::int64_t want;
  };
  // Counts ranges that meet at least one other, not pairs: three equal ranges give 3, and one wide
  // range over four narrow ones gives 5. Both ends are inclusive, so 60-64 and 64-70 meet while
  // 60-63 and 64-70 do not.
  const Case cases[] = {{{}, 0},
                        {{{60, 64}}, 0},
                        {{{60, 64}, {64, 70}}, 2},
                        {{{60, 63}, {64, 70}}, 0},
                        {{{60, 64}, {60, 64}}, 2},
                        {{{60, 64}, {60, 64}, {60, 64}}, 3},
                        {{{60, 72}, {62, 64}, {80, 90}}, 2},
                        {{{0, 127}, {1, 2}, {10, 20}, {30, 40}, {50, 60}}, 5}};
  for (const Case& c : cases) EXPECT_EQ(count_overlapping_ranges(c.ranges), c.want);
  // Each offset becomes four bytes, lowest first, so 70 is 46 00 00 00. 4294967295 is the largest
  // that fits; one more is refused instead of wrapping to 0.
  EXPECT_EQ(pool_offset_words({0, 70, 4294967295LL}), std::string("\0\0\0\0\x46\0\0\0\xFF\xFF\xFF\xFF", 12));
  EXPECT_THROW(pool_offset_words({4294967296LL}), qm::ValueError);
}

TEST_F(GigExport, KilledExportLeavesOnlyASweepableTemporary) {
  const std::string s = tone16("long.wav", 2, 3.0);
  Json regions = Json::array();
  // 400 regions with different sample starts, on keys kept within 0..127 by the remainder, give
  // the child enough to plan and write for the kill to land in the middle.
  for (int i = 0; i < 400; ++i)
    regions.push_back(region(s, {{"sampleStart", i}, {"lokey", i % 128}, {"hikey", i % 128}}));
  const fs::path target = out();
  fs::create_directories(target.parent_path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child swallows any exception and leaves through _exit, so it does not return into the test
  // framework, run TearDown and delete the folder the parent is watching.
  if (child == 0) {
    try {
      export_gig(regions, target);
    } catch (...) {
    }
    ::_exit(0);
  }
  // Kill it once the temporary exists, mid-write.
  bool seen = false;
  // Looks about every millisecond, up to 2000 times. Any name in the folder counts, as it was
  // empty before the fork.
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = !folder_names(target.parent_path()).empty();
    if (!seen) ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  // Waiting reaps the child and makes sure it has stopped touching the folder. It comes before the
  // assertions, so a failed one does not leave a child behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  // Tells a child ended by the signal from one that finished normally; in the latter case the
  // checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the export finished before it could be killed";
  // The final name must not show up before the file is complete, so a killed export leaves no
  // partial .gig under it.
  EXPECT_FALSE(fs::exists(target));
  for (const std::string& name : folder_names(target.parent_path()))
    EXPECT_TRUE(qm::is_atomic_temporary_name(name)) << name;
  // An age of zero seconds makes even the temporary of a moment ago count as stale.
  qm::sweep_stale_temporaries(target.parent_path(), {}, std::chrono::seconds(0));
  EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{});
}

// Records handed over are let go once planned, and what is written from them
// is what the caller's own list gives, byte for byte: instruments whose
// lists' sizes are summed ahead of their regions (names of odd and even
// length), velocity layers, key switches whose records a warning names, and
// records the plan leaves out or cannot resolve.
TEST_F(GigExport, RecordsHandedOverWriteTheSameFileAndAreLetGo) {
  const std::string a = tone16("a.wav", 1, 0.01), b = tone16("b.wav", 2, 0.013);
  // kept tells, for each record, whether it must come back unchanged (true) or replaced by null
  // (false).
  struct Case {
    std::string name;
    Json regions;
    std::vector<bool> kept;  // which records stay after the export, by position
  };
  // In the last case the held switch sw_down raises a warning that names the records of the
  // key-switched group, so those two stay. The third has no switch and is let go.
  const Case cases[] = {
      {"one region", Json::array({region(a)}), {false}},
      {"instruments with names of odd and even length",
       Json::array({region(a, {{"exportInstrumentIndex", 2}, {"exportInstrumentName", "Odd"}}),
                    region(b, {{"exportInstrumentIndex", 1}, {"exportInstrumentName", "Even"}, {"lokey", 40}}),
                    region(a, {{"exportInstrumentIndex", 1}, {"lokey", 50}, {"hikey", 52}})}),
       {false, false, false}},
      {"velocity layers, a release region and a missing source",
       Json::array({region(a, {{"lovel", 1}, {"hivel", 63}}), region(b, {{"lovel", 64}, {"hivel", 127}}),
                    region(a, {{"release_trigger", true}}), region(dir_ / "src" / "gone.wav")}),
       {false, false, false, false}},
      {"a key-tracking fold, in the handed records themselves",
       Json::array({region(a, {{"lokey", 61}, {"hikey", 61}, {"pitch_keycenter", 60}, {"pitch_keytrack", 50}}),
                    region(b, {{"lokey", 62}, {"hikey", 70}, {"pitch_keytrack", 0}})}),
       {false, false}},
      {"key switches, one the file cannot hold",
       Json::array(
           {region(a, {{"sw_last", 24}, {"sw_down", 30}}), region(b, {{"sw_last", 25}}), region(a, {{"lokey", 70}})}),
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on the case's own list first, which gives the reference file and result.
    const Json given = export_gig(c.regions, out("Given.gig"), "Set");
    // A copy is handed over because export_gig_taking() changes the list it gets, and the original
    // is needed for the comparison below.
    Json handed = c.regions;
    // Same file name and instrument name in another folder, so the two files can be equal to the
    // byte.
    const Json taken = export_gig_taking(handed, dir_ / "taken" / "Given.gig", "Set");
    EXPECT_EQ(read_bytes(dir_ / "taken" / "Given.gig"), read_bytes(out("Given.gig")));
    Json given_rest = given, taken_rest = taken;
    // The path is the one entry that must differ, because the folders do. Everything else,
    // warnings and counts included, has to agree.
    given_rest.erase("path");
    taken_rest.erase("path");
    EXPECT_EQ(taken_rest, given_rest);
    // Records that are let go turn into null in place. The list keeps its length, so positions
    // still match those of the input.
    ASSERT_EQ(handed.size(), c.regions.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(handed[i], c.kept[i] ? c.regions[i] : Json(nullptr)) << i;
  }
}
