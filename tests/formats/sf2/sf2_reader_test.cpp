// The bank reader: generator merging, drum-mode fields, file names, banks made
// by our writer read back (regions and bit-exact samples), banks built byte by
// byte for what the writer never makes, and damaged banks.
#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <random>
#include <map>
// GCC 12 reports std::regex's own internals as maybe uninitialized once
// they are inlined here; the library is not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>
#include <tuple>

#include "formats/sf2/sf2_drum_mode.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/extracted_wav.hpp"
#include "sf2_bank_builder.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using ::testing::HasSubstr;

// Two tests use this bank where the system has it installed. The sf2dump comparison leaves it out
// when it is missing and the damage test skips itself, so neither fails for lack of it.
const fs::path TIM_BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Each row gives the four generator maps to merge_sf2_generators and looks up one generator in the
// result. The rows pin down which levels replace each other, which add, which words are read
// signed, and where a sum is held to a limit.
TEST(Sf2Merge, LevelsCombineAsOffsets) {
  struct Case {
    const char* what;
    // These are passed to the merge in the order declared here. A value in the fourth map replaces
    // the same generator in the third (200 over 100 stays 200), while a value from the first two
    // is added as an offset.
    GeneratorMap pg, pl, ig, il;
    int op;
    // Empty means that the generator must be missing from the merged values altogether, which is
    // different from being there with the value 0.
    std::optional<std::int64_t> value;
  };
  // Words above 32767 stand for negative numbers in signed generators: 65336 is 65336 - 65536 =
  // -200, and with the preset's offset of 100 the pan is -100. Limits apply to the sum, not to its
  // parts: 1000 + 1000 of generator 37 gives 1440, and 50 - 100 of generator 56 gives 0. Generator
  // 5 is unsigned, so 65535 stays as it is.
  const std::vector<Case> cases = {
      {"local replaces global, never added", {}, {}, {{17, 100}}, {{17, 200}}, 17, 200},
      {"signed pan plus offset", {}, {{17, 100}}, {}, {{17, 65336}}, 17, -100},
      {"offset where the instrument lacks it", {}, {{48, 30}}, {}, {}, 48, 30},
      {"signed attack, global offset", {{34, 2000}}, {}, {}, {{34, 64536}}, 34, 1000},
      {"no clamp on pan", {}, {{17, 300}}, {}, {{17, 400}}, 17, 700},
      {"fine tune reads signed", {}, {}, {}, {{52, 65535}}, 52, -1},
      {"unsigned generator stays unsigned", {}, {}, {}, {{5, 65535}}, 5, 65535},
      {"preset-only generators dropped", {}, {{58, 60}, {54, 1}, {0, 100}}, {}, {}, 58, std::nullopt},
      {"instrument keeps its own root key", {}, {{58, 60}}, {}, {{58, 40}}, 58, 40},
      // A preset may lower the attenuation: -10 cB read signed, not 65526.
      {"signed preset attenuation", {}, {{48, 65526}}, {}, {{48, 100}}, 48, 90},
      {"attenuation sum held at 0", {}, {{48, 65526}}, {}, {{48, 5}}, 48, 0},
      {"sustain sum held at 1440", {}, {{37, 1000}}, {}, {{37, 1000}}, 37, 1440},
      {"scale tuning sum held at 0", {}, {{56, 65436}}, {}, {{56, 50}}, 56, 0},
  };
  for (const auto& c : cases) {
    const auto m = merge_sf2_generators(c.pg, c.pl, c.ig, c.il);
    const auto it = m.values.find(c.op);
    EXPECT_EQ(it == m.values.end() ? std::nullopt : std::optional<std::int64_t>(it->second), c.value) << c.what;
    // No row sets a key or velocity range (generators 43 and 44), so nothing can rule a zone out,
    // whatever the other values are.
    EXPECT_TRUE(m.playable) << c.what;
  }
}

// The preset's range and the instrument's are intersected, separately for keys and velocities, and
// a zone whose ranges do not meet in either one is unplayable.
TEST(Sf2Merge, RangesIntersectAndDecidePlayability) {
  // A range word holds the low bound in its low byte and the high bound in the next one: word(48,
  // 72) is 48 + 72 * 256 = 18480.
  auto word = [](int lo, int hi) { return static_cast<std::int64_t>(lo | hi << 8); };
  struct Case {
    GeneratorMap preset, inst;
    // An empty range is expected both when no range was given and when the two do not meet, so
    // `playable` is what tells these cases apart.
    std::optional<Range> key, vel;
    bool playable;
  };
  // 48-72 with 36-60 leaves 48-60, and ranges that share one key leave that key, 60-60. 48-72 with
  // 36-47 leaves nothing. 65535 reads as 255-255, not clamped to 127. In the last row the keys
  // still meet at 10-20, but velocities 0-63 and 64-127 do not, which alone makes the zone
  // unplayable.
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt, std::nullopt, true},
      {{{43, word(48, 72)}}, {{43, word(36, 60)}}, Range{48, 60}, std::nullopt, true},
      {{{43, word(60, 72)}}, {{43, word(40, 60)}}, Range{60, 60}, std::nullopt, true},
      {{{43, word(48, 72)}}, {{43, word(36, 47)}}, std::nullopt, std::nullopt, false},
      {{{43, word(72, 60)}}, {}, Range{60, 72}, std::nullopt, true},  // reversed bytes are swapped
      {{{43, 65535}}, {}, Range{255, 255}, std::nullopt, true},
      {{{43, word(0, 127)}, {44, word(0, 63)}},
       {{43, word(10, 20)}, {44, word(64, 127)}},
       Range{10, 20},
       std::nullopt,
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto m = merge_sf2_generators({}, cases[i].preset, {}, cases[i].inst);
    EXPECT_EQ(m.key_range, cases[i].key) << i;
    EXPECT_EQ(m.vel_range, cases[i].vel) << i;
    EXPECT_EQ(m.playable, cases[i].playable) << i;
    // The range words must not stay among the merged values: they are two packed bytes, and code
    // going through the values would take them for plain amounts.
    EXPECT_EQ(m.values.count(43) + m.values.count(44), 0u) << i;
  }
  // An instrument global range is replaced by the local one, not narrowed.
  const auto m = merge_sf2_generators({}, {}, {{43, word(0, 10)}}, {{43, word(50, 60)}});
  // Intersecting 0-10 with 50-60 would have left no range at all, so getting 50-60 back shows that
  // the global range took no part.
  EXPECT_EQ(m.key_range, (Range{50, 60}));
}

// Covers the small rules that turn raw header and generator values into usable ones: a value
// outside its range is clamped, replaced by a default or dropped, depending on the field.
TEST(Sf2DrumFields, NormalisationRules) {
  EXPECT_TRUE(is_sf2_drum_preset(128));
  EXPECT_TRUE(is_sf2_drum_preset("128"));
  // The bank may come as a number or as text. Its neighbours 127 and 129, null and other text all
  // count as no drum bank, without throwing.
  for (const Json& b : {Json(0), Json(127), Json(129), Json(nullptr), Json("kit")}) EXPECT_FALSE(is_sf2_drum_preset(b));

  struct Root {
    Json over, pitch;
    int root;
    std::size_t warnings;
  };
  // An override in 0-127 wins, and the sample's pitch is then not judged: 0 with pitch 200 gives 0
  // and no warning. An override of -1 or 128 counts as none, so the pitch decides. A pitch of 255
  // or null cannot be used either and becomes 60, which is the one case that warns.
  for (const auto& c : std::vector<Root>{{-1, 60, 60, 0},
                                         {0, 200, 0, 0},
                                         {127, 60, 127, 0},
                                         {128, 40, 40, 0},
                                         {-1, 255, 60, 1},
                                         {-1, nullptr, 60, 1}}) {
    const auto [root, warnings] = normalize_sf2_root_key(c.over, c.pitch);
    EXPECT_EQ(root, c.root) << c.over << " " << c.pitch;
    EXPECT_EQ(warnings.size(), c.warnings) << c.over << " " << c.pitch;
  }
  struct Mode {
    Json value;
    int mode;
    const char* loop;
  };
  // The expected modes are the low two bits of the number: 5 is binary 101 and gives 1, and -1 has
  // all bits set and gives 3. Mode 2 keeps its number but plays without a loop. Text counts as
  // mode 0.
  for (const auto& c : std::vector<Mode>{{0, 0, "loop_off"},
                                         {1, 1, "loop_continuous"},
                                         {2, 2, "loop_off"},
                                         {3, 3, "loop_sustain"},
                                         {5, 1, "loop_continuous"},
                                         {-1, 3, "loop_sustain"},
                                         {"x", 0, "loop_off"}}) {
    const auto m = decode_sf2_sample_mode(c.value);
    EXPECT_EQ(m.mode, c.mode) << c.value;
    EXPECT_EQ(m.loop_mode, c.loop) << c.value;
  }
  // Class 0 means that the region belongs to no exclusive class, so it comes back empty, not as
  // group 0. 128 is past the last valid class and is dropped instead of being clamped to 127.
  EXPECT_EQ(normalize_exclusive_class(0), std::nullopt);
  EXPECT_EQ(normalize_exclusive_class(127), 127);
  EXPECT_EQ(normalize_exclusive_class(128), std::nullopt);
  // Scale tuning is clamped to 0-1200, unlike the class above, and null gives the usual 100 cents
  // per key.
  EXPECT_EQ(normalize_scale_tuning(-50), 0);
  EXPECT_EQ(normalize_scale_tuning(5000), 1200);
  EXPECT_EQ(normalize_scale_tuning(nullptr), 100);

  // The sample's correction of 200 is held to 127 before it enters the sum: 2 semitones are 200
  // cents, less 30 of fine tune, plus 127, which makes 297. Summing first would have given 370.
  const auto f = build_sf2_drum_fields({128, 1, 100, 5, -1, 60, 200, 2, -30});
  EXPECT_EQ(f.sample_pitch_correction, 127);
  EXPECT_EQ(f.total_tune_cents, 200 - 30 + 127);
  EXPECT_TRUE(f.is_drum_preset);
}

// Holds the two ways of writing the fields into a region side by side: one keeps the region's own
// loop_mode and puts the bank's under sf2LoopMode, the other overwrites loop_mode.
TEST(Sf2DrumFields, ApplyWritesKeysAndMergesWarnings) {
  const Json region = {
      {"pitch_keycenter", 10}, {"loop_mode", "loop_forward"}, {"chokeGroup", 9}, {"warnings", {"other", "other"}}};
  // An original pitch of 255 with no override sets off the root key warning, so this set of fields
  // has something to merge into the region's list.
  const auto warned = build_sf2_drum_fields({0, 1, 100, 0, -1, 255, 0, 0, 0});
  const Json out = apply_sf2_drum_fields_preserving_app_loop_mode(region, warned);
  EXPECT_EQ(out["pitch_keycenter"], 60);
  EXPECT_EQ(out["chokeGroup"], 9);  // no class: the region's own stays
  // Merging drops repeats: the region's two "other" entries become one, and the new warning goes
  // after them.
  EXPECT_EQ(out["warnings"], Json({"other", "invalid_sample_original_pitch"}));
  EXPECT_EQ(out["loop_mode"], "loop_forward");
  EXPECT_EQ(out["sf2LoopMode"], "loop_continuous");
  EXPECT_EQ(region["pitch_keycenter"], 10);         // input untouched
  EXPECT_EQ(out.begin().key(), "pitch_keycenter");  // present keys keep their place

  // These fields carry no warning, a valid class and an override key, the reverse of the set
  // above.
  const auto quiet = build_sf2_drum_fields({0, 0, 100, 5, 64, 60, 0, 0, 0});
  const Json plain = apply_sf2_drum_fields_to_region(region, quiet);
  // With nothing to merge the list is left alone, so even its repeated entry stays.
  EXPECT_EQ(plain["warnings"], Json({"other", "other"}));
  EXPECT_EQ(plain["chokeGroup"], 5);
  EXPECT_EQ(plain["loop_mode"], "loop_off");

  // Each call must give a value of its own: a caller that adds a reason to its copy must not
  // change what the next call returns.
  Json first = build_sf2_map_mode_detection(0);
  first["reasons"].push_back("changed");
  EXPECT_EQ(build_sf2_map_mode_detection(0)["reasons"].size(), 1u);
  // Bank 128 given as text overrules an earlier detection of "instrument", while for bank 0 the
  // earlier detection is passed through unchanged, even with a mode that means nothing.
  EXPECT_EQ(build_sf2_map_mode_detection("128", Json{{"mode", "instrument"}})["mode"], "drums");
  EXPECT_EQ(build_sf2_map_mode_detection(0, Json{{"mode", "x"}}), (Json{{"mode", "x"}}));
}

TEST(Sf2WavNames, SafeAndCaseInsensitivelyUnique) {
  // The set is shared by all the calls below, so their order matters: "kick" becomes kick_1
  // because "Kick" was taken just before it, and "KICK" then gets the next number. Each name keeps
  // its own case, though the comparison ignores case.
  std::set<std::string> used;
  EXPECT_EQ(model::safe_wav_name("Piano C4", used), "Piano C4.wav");
  EXPECT_EQ(model::safe_wav_name("Kick/Snare*", used), "Kick_Snare_.wav");
  EXPECT_EQ(model::safe_wav_name("Kick", used), "Kick.wav");
  EXPECT_EQ(model::safe_wav_name("kick", used), "kick_1.wav");
  EXPECT_EQ(model::safe_wav_name("KICK", used), "KICK_2.wav");
  // An empty name falls back to "sample". One of blanks alone does too, and gets a number because
  // the plain name is already in use.
  EXPECT_EQ(model::safe_wav_name("", used), "sample.wav");
  EXPECT_EQ(model::safe_wav_name("  \t", used), "sample_1.wav");
  // The slashes become underscores, so the name cannot lead out of the folder it is joined to. The
  // dots may stay, being harmless without a separator.
  EXPECT_EQ(model::safe_wav_name("../../etc", used), ".._.._etc.wav");
  EXPECT_EQ(model::safe_wav_name("Grüße\tB", used), "Grüße_B.wav");
  // The stem is cut to 48 characters before the extension is added, so the file name is 52 long.
  EXPECT_EQ(model::safe_wav_name(std::string(60, 'a'), used), std::string(48, 'a') + ".wav");
}

// Runs the reader on a bank file or on bytes built in memory and keeps what it printed, so that a
// test can check the result and the log of the same import together.
class Sf2Reader : public Sf2Test {
 protected:
  // Each call replaces log_, so checks on the output of one import have to come before the next
  // read(). Tests that call the reader's other entry points must capture the output themselves.
  std::optional<Json> read(const fs::path& bank, const fs::path& out) {
    StdoutCapture capture;
    auto result = read_sf2(bank, out);
    log_ = capture.take();
    return result;
  }
  std::optional<Json> read_bytes(const std::string& bytes, const std::string& name = "t.sf2") {
    // The stream is a temporary, closed at the end of this statement, so the whole bank is on disk
    // before it is read. The extracted samples go under "out", whatever the bank's name is.
    std::ofstream(path(name), std::ios::binary) << bytes;
    return read(path(name), path("out"));
  }
  // Every frame of the WAV as integers at the file's own width.
  static std::vector<int> frames_of(const fs::path& wav, int& channels, int& format) {
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << wav;
    // The failed check above does not end the function, so it returns no frames here and leaves
    // the caller's channels and format as they were.
    if (!f) return {};
    channels = info.channels;
    format = info.format & SF_FORMAT_SUBMASK;
    std::vector<int> data(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_int(f, data.data(), info.frames);
    sf_close(f);
    // libsndfile scales integers to the full 32 bits, so a 16-bit point of -300 is read as -300 *
    // 65536 and the shift by 16 brings it back, sign included. Every format other than 16-bit PCM
    // is shifted as if it were 24 bits wide, so a test should check the format along with the
    // points.
    const int shift = format == SF_FORMAT_PCM_16 ? 16 : 8;
    for (auto& v : data) v >>= shift;
    return data;
  }
  // What the last read() printed.
  std::string log_;
};

// Follows three samples through the writer and back, and holds the extracted points against two
// references: the bank's own sample data and the files that sf2extract makes of it. A second
// import into the same folder then must not add a file.
TEST_F(Sf2Reader, WriterBankReadsBackWithBitExactSamples) {
  const fs::path mono = sox_tone(dir_, "mono.wav", 440, 0.2);
  const fs::path stereo = sox_tone(dir_, "stereo.wav", 330, 0.15, 2);
  const fs::path looped = sox_tone(dir_, "loop.wav", 220, 0.3);
  // The root keys 60, 67 and 76 differ, so the regions can be told apart by them later in whatever
  // order the reader lists them.
  Json regions = Json::array(
      {region_for(mono, 60, {{"lokey", 48}, {"hikey", 64}, {"hivel", 90}}),
       region_for(stereo, 67, {{"lokey", 65}, {"hikey", 72}}),
       region_for(
           looped, 76,
           {{"lokey", 73}, {"hikey", 84}, {"loop_start", 100}, {"loop_end", 9000}, {"loop_mode", "loop_continuous"}})});
  const fs::path bank_path = path("Writer Bank.sf2");
  {
    // The writer's output is captured in a block of its own, which ends before read() starts the
    // capture that fills log_.
    StdoutCapture quiet;
    ASSERT_TRUE(write_sf2(bank_path, regions)) << get_last_sf2_write_error();
  }
  const auto result = read(bank_path, path("out"));
  ASSERT_TRUE(result) << log_;
  const Json& got = (*result)["regions"];
  ASSERT_EQ(got.size(), 3u) << log_;
  EXPECT_EQ((*result)["project_name"], "Writer Bank");
  EXPECT_THAT(log_, HasSubstr("[SF2] Layer group name: 'Writer Bank'"));
  std::map<int, Json> by_root;
  for (const auto& r : got) by_root[r["pitch_keycenter"].get<int>()] = r;
  // Two regions with the same root key would have overwritten each other in the map, so this also
  // proves that each has kept its own.
  ASSERT_EQ(by_root.size(), 3u);
  EXPECT_EQ(by_root[60]["lokey"], 48);
  EXPECT_EQ(by_root[60]["hikey"], 64);
  EXPECT_EQ(by_root[60]["hivel"], 90);
  EXPECT_EQ(by_root[67]["channels"], 2);
  // The loop was written as "loop_continuous" and is read back under the reader's name for it. Its
  // points must come back unchanged, with no shift by one at the end.
  EXPECT_EQ(by_root[76]["loop_mode"], "loop_forward");
  EXPECT_EQ(by_root[76]["loop_start"], 100);
  EXPECT_EQ(by_root[76]["loop_end"], 9000);
  EXPECT_EQ(by_root[60]["loop_mode"], "loop_off");
  EXPECT_EQ(by_root[60]["sf2DrumPreset"], false);

  // Each extracted file holds exactly the bank's points of its sample(s).
  const Bank bank(bank_path);
  // The sample header table ends with a terminal record of 46 bytes like the others, which
  // describes no sample and is not counted.
  const std::size_t headers = bank.count("shdr", 46) - 1;
  for (const auto& r : got) {
    int channels = 0, format = 0;
    const auto data = frames_of(r["absolute_path"].get<std::string>(), channels, format);
    EXPECT_EQ(format, SF_FORMAT_PCM_16);
    // Regions do not carry their header's index, so it is found by name. Exactly one match is
    // required, or the points could be compared with those of another sample.
    std::vector<std::size_t> ids;
    for (std::size_t h = 0; h < headers; ++h) {
      const auto s = bank.shdr(h);
      if (r["name"] == s.name) ids.push_back(h);
    }
    ASSERT_EQ(ids.size(), 1u) << r["name"];
    auto left = bank.shdr(ids[0]);
    // Start and end count points of one channel, so a stereo file holds twice as many values as
    // its left sample has points.
    ASSERT_EQ(data.size(), (left.end - left.start) * static_cast<std::size_t>(channels)) << r["name"];
    for (std::size_t f = 0; f < left.end - left.start; ++f) {
      ASSERT_EQ(data[f * channels], bank.smpl_point(left.start + f)) << r["name"] << " frame " << f;
      // The file interleaves the channels: frame 3 has its left point at index 6 and its right one
      // at index 7. The right points lie elsewhere in the bank, in the sample that the left header
      // links to.
      if (channels == 2) {
        ASSERT_EQ(data[f * 2 + 1], bank.smpl_point(bank.shdr(left.link).start + f)) << f;
      }
    }
  }

  // The same frames as gigtools' sf2extract gives: it counts headers from 1
  // and writes a stereo pair as one file named without the "_L".
  fs::create_directories(path("x"));
  ASSERT_EQ(run_tool({"sf2extract", bank_path.string(), path("x").string()}, dir_).status, 0);
  for (const auto& r : got) {
    int channels = 0, format = 0, ref_channels = 0;
    const auto ours = frames_of(r["absolute_path"].get<std::string>(), channels, format);
    std::string name = r["name"].get<std::string>();
    // Stops at `headers` when no name matches, which the check below turns into a failure before
    // the index is used.
    std::size_t h = 0;
    while (h < headers && bank.shdr(h).name != name) ++h;
    ASSERT_LT(h, headers) << name;
    if (channels == 2) name.resize(name.size() - 2);
    // `format` is overwritten here by that of the reference file. This does no harm, since
    // frames_of() has already scaled our own points.
    const auto ref = frames_of(path("x") / (std::to_string(h + 1) + "_" + name + ".wav"), ref_channels, format);
    EXPECT_EQ(ref_channels, channels) << name;
    EXPECT_TRUE(ref == ours) << name;
  }

  // The same bytes imported again reuse every file: no numbered copies.
  std::set<fs::path> before(fs::directory_iterator(path("out/Samples")), {});
  const auto again = read(bank_path, path("out"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["regions"][0]["absolute_path"], got[0]["absolute_path"]);
  std::set<fs::path> after(fs::directory_iterator(path("out/Samples")), {});
  EXPECT_EQ(before, after);
}

// A kit written into bank 128 must be recognised as drums from the bank alone, and its choke group
// must survive both as a number and in the layer's name.
TEST_F(Sf2Reader, DrumKitInBank128WithPresetsAsInstruments) {
  const fs::path kick = sox_tone(dir_, "kick.wav", 60, 0.1), snare = sox_tone(dir_, "snare.wav", 200, 0.1);
  Json regions = Json::array({region_for(kick, 36, {{"chokeGroup", 1}}), region_for(snare, 38)});
  {
    StdoutCapture quiet;
    Sf2WriteOptions options;
    options.drum_kit = true;
    ASSERT_TRUE(write_sf2(path("kit.sf2"), regions, options)) << get_last_sf2_write_error();
  }
  const auto result = read(path("kit.sf2"), path("out"));
  ASSERT_TRUE(result) << log_;
  EXPECT_EQ((*result)["map_mode_detection"]["mode"], "drums");
  EXPECT_EQ((*result)["import_report"]["drum_preset"], true);
  EXPECT_THAT(log_, HasSubstr("percussion bank 128 present: True"));
  // The choke checks run only for the region with root 36. Without this flag the test would pass
  // if that region were missing.
  bool choked = false;
  for (const auto& r : (*result)["regions"]) {
    EXPECT_EQ(r["sf2DrumPreset"], true);
    EXPECT_FALSE(r.contains("_layerKey"));
    if (r["pitch_keycenter"] == 36) {
      choked = true;
      EXPECT_EQ(r["chokeGroup"], 1);
      EXPECT_THAT(r["layerName"].get<std::string>(), HasSubstr("(Choke 1)"));
    }
  }
  EXPECT_TRUE(choked);
}

// One zone with its values chosen so that each conversion gives a number that can be worked out by
// hand.
TEST_F(Sf2Reader, HandBuiltZonesConvertAsDecided) {
  // Preset attenuation -10 cB over instrument 100 cB; 50 + 99 cents of tune.
  auto b = one_zone_bank(400, {{48, 100}, {52, 99}, {54, 1}, {2, 300}, {3, -300}}, {{48, 65526}, {17, 100}},
                         {"tone", 0, 400, 10, 390, 22050, 64, 50});
  const auto r = read_bytes(b.bytes());
  ASSERT_TRUE(r) << log_;
  const Json& region = (*r)["regions"][0];
  // 100 - 10 = 90 cB of attenuation are 9 dB, and a volume is the negative of that.
  EXPECT_DOUBLE_EQ(region["volume"].get<double>(), -9.0);
  // Pan comes from the preset alone here. The bank counts 500 to one side and the region 100, so
  // 100 becomes 20.
  EXPECT_DOUBLE_EQ(region["pan"].get<double>(), 20.0);
  // The sum of 149 cents is split into whole semitones and the rest, 1 and 49, while
  // totalTuneCents keeps it in one piece.
  EXPECT_EQ(region["coarse_tune"], 1);
  EXPECT_EQ(region["fine_tune"], 49);
  EXPECT_EQ(region["pitch_keycenter"], 64);
  EXPECT_EQ(region["totalTuneCents"], 149);
  // The loop collapsed under its offsets (310 .. 90): no loop, mode kept aside.
  EXPECT_EQ(region["loop_mode"], "loop_off");
  EXPECT_EQ(region["sf2LoopMode"], "loop_continuous");
  EXPECT_TRUE(region["loop_start"].is_null());
  int ch = 0, fmt = 0;
  const auto data = frames_of(region["absolute_path"].get<std::string>(), ch, fmt);
  // The loop offsets of 300 must not trim the sample: all 400 points are extracted, and the checks
  // on the first and last show that neither end has moved.
  ASSERT_EQ(data.size(), 400u);
  EXPECT_EQ(data[0], -300);
  EXPECT_EQ(data[399], 399 * 7 - 300);
}

// None of these stereo links leads to a usable partner, so each left or right sample that can be
// read has to become a mono region of its own instead of being dropped.
TEST_F(Sf2Reader, SampleTypesAndLinks) {
  BankBuilder b;
  for (int i = 0; i < 200; ++i) b.smpl.push_back(static_cast<std::int16_t>(i - 100));
  // The last sample links to this one, but this one links to sample 1, so the link does not hold
  // in both directions and the two make no pair, although their types would fit.
  b.samples = {{"left_L", 0, 50, 0, 0, 44100, 60, 0, 1, 4},  // linked to a ROM right sample
               {"rom", 50, 100, 0, 0, 44100, 60, 0, 0, 0x8002},
               {"packed", 100, 150, 0, 0, 44100, 60, 0, 0, 0x11},
               {"far_L", 150, 200, 0, 0, 44100, 60, 0, 999, 4},  // link out of range
               {"right", 0, 50, 0, 0, 44100, 60, 0, 0, 2}};      // linked to a left sample that links elsewhere
  // Generator 53 names the sample by index. Index 42 is past the five samples, and 2 stands twice
  // so that one unusable sample is met by two zones.
  b.instruments = {{"Inst", {{{53, 0}}, {{53, 1}}, {{53, 2}}, {{53, 2}}, {{53, 3}}, {{53, 4}}, {{53, 42}}}}};
  b.presets = {{"P", 0, 0, {{{41, 0}}}}};
  const auto r = read_bytes(b.bytes());
  ASSERT_TRUE(r) << log_;
  const Json& regions = (*r)["regions"];
  // No pair among them: the two left samples and the right one play alone.
  ASSERT_EQ(regions.size(), 3u) << log_;
  for (const auto& region : regions) {
    EXPECT_EQ(region["channels"], 1) << region["name"];
    EXPECT_EQ(region["pan"], 0.0);
  }
  EXPECT_EQ(regions[2]["name"], "right");
  EXPECT_EQ((*r)["import_report"]["zones_seen"], 7);
  // The ROM sample, the compressed one twice and index 42 make four skipped zones, which leaves
  // three of the seven.
  EXPECT_EQ((*r)["import_report"]["zones_skipped"], 4);
  // The compressed sample is named once although two zones use it.
  EXPECT_EQ(log_.find("'packed'"), log_.rfind("'packed'"));
  // The comparison above also holds when the name is not in the log at all, both searches then
  // giving npos. This check proves that it was printed.
  EXPECT_THAT(log_, HasSubstr("[SF2] Skipping compressed sample 'packed'"));
}

TEST_F(Sf2Reader, SampleRatesOutsideWhatAFileMayCarryAreSkippedByName) {
  // A damaged header's rate used to be written into the WAV as it stood
  // (0 became 1 Hz), and every conversion of that WAV then asked for
  // gigabytes. The bounds themselves still import.
  struct Case {
    const char* name;
    std::uint32_t rate;
    bool imported;
  };
  // The limits are inclusive: 1000 and 768000 Hz are imported, and the values one step outside,
  // 999 and 768001, are not.
  const Case cases[] = {
      {"zero", 0, false},     {"all_ones", 0xFFFFFFFFu, false}, {"below", 999, false},     {"above", 768001, false},
      {"lowest", 1000, true}, {"highest", 768000, true},        {"ordinary", 44100, true},
  };
  BankBuilder b;
  for (int i = 0; i < 700; ++i) b.smpl.push_back(static_cast<std::int16_t>(i % 50));
  RawInstrument inst{"Inst", {}};
  std::uint32_t at = 0;
  for (const Case& c : cases) {
    // Each sample takes 80 points and the next starts 100 further on, so seven of them fit in the
    // 700 points and none shares points with its neighbour.
    b.samples.push_back({c.name, at, at + 80, 0, 0, c.rate, 60, 0, 0, 1});
    // The sample was pushed just before, so the last index is its own. Zones and samples therefore
    // run in the same order.
    inst.bags.push_back({{53, static_cast<int>(b.samples.size() - 1)}});
    at += 100;
  }
  // The zero-rate sample is used by two zones: it is still named once.
  inst.bags.push_back({{53, 0}});
  b.instruments = {inst};
  b.presets = {{"P", 0, 0, {{{41, 0}}}}};
  const auto r = read_bytes(b.bytes());
  ASSERT_TRUE(r) << log_;
  std::set<std::string> imported;
  for (const Json& region : (*r)["regions"]) {
    imported.insert(region["name"].get<std::string>());
    SF_INFO info{};
    SNDFILE* f = sf_open(region["absolute_path"].get<std::string>().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    for (const Case& c : cases) {
      if (region["name"] == c.name) {
        // An imported file must carry the very rate of the header, not one moved to a limit or to
        // a common rate.
        EXPECT_EQ(info.samplerate, static_cast<int>(c.rate)) << c.name;
      }
    }
  }
  const Json& report = (*r)["import_report"];
  // Four samples have a bad rate and the one with rate 0 is used twice, so five zones fall away.
  // The report still holds a single warning for all of them.
  EXPECT_EQ(report["zones_skipped"], 5) << log_;
  ASSERT_EQ(report["warnings"].size(), 1u) << report.dump();
  const std::string warning = report["warnings"][0].get<std::string>();
  EXPECT_THAT(warning, HasSubstr("4 sample(s) skipped (5 zone(s))"));
  for (const Case& c : cases) {
    EXPECT_EQ(imported.count(c.name), c.imported ? 1u : 0u) << c.name;
    // Checks both directions: a skipped sample has to be named and an imported one must not be.
    // The quotes keep a name from matching as part of another word.
    EXPECT_EQ(warning.find(std::string("'") + c.name + "'") != std::string::npos, !c.imported) << c.name;
  }
  // The rate is printed as the unsigned 32-bit number it is. A signed conversion on the way would
  // show -1.
  EXPECT_THAT(warning, HasSubstr("'all_ones' (4294967295 Hz)"));
  EXPECT_EQ(log_.find("Skipping sample 'zero'"), log_.rfind("Skipping sample 'zero'"));
}

TEST_F(Sf2Reader, BankWhoseEverySampleHasNoUsableRateIsRefusedWithTheReason) {
  BankBuilder b;
  for (int i = 0; i < 100; ++i) b.smpl.push_back(static_cast<std::int16_t>(i));
  b.samples = {{"zero", 0, 80, 0, 0, 0, 60, 0, 0, 1}};
  b.instruments = {{"Inst", {{{53, 0}}}}};
  b.presets = {{"P", 0, 0, {{{41, 0}}}}};
  const auto r = read_bytes(b.bytes());
  // Either no result or one without regions is accepted here. What matters is that the reason can
  // be asked for afterwards.
  EXPECT_TRUE(!r || (*r)["regions"].empty());
  EXPECT_THAT(last_sf2_read_refusal(), HasSubstr("samples declare a sample rate outside 1000-768000 Hz (1 zone(s))"));
}

// Zones are found through 16-bit bag indices: a bank of more preset or
// instrument headers than they reach is refused from its table sizes, before
// a header is read, where millions of empty ones cost 11-41 times the file.
TEST_F(Sf2Reader, HeadersPastWhatTheBagIndicesReachAreRefusedFromTheTableSize) {
  struct Case {
    const char* table;
    std::size_t headers;
    const char* refusal;  // empty: the bank reads
  };
  for (const Case& c :
       {Case{"preset", MAX_SF2_HEADERS, ""}, Case{"instrument", MAX_SF2_HEADERS, ""},
        Case{"preset", MAX_SF2_HEADERS + 1, "the bank holds 65537 preset headers, more than the 65536"},
        Case{"instrument", MAX_SF2_HEADERS + 1, "the bank holds 65537 instrument headers, more than the 65536"}}) {
    auto b = one_zone_bank(64, {});
    // The resize keeps the one working entry at the front and fills up with empty ones, so the
    // count is exact: 65536 is still read and 65537 is refused.
    if (std::string(c.table) == "preset") b.presets.resize(c.headers, RawPreset{"Empty", 1, 0, {}});
    else b.instruments.resize(c.headers, RawInstrument{"Empty", {}});
    const auto r = read_bytes(b.bytes());
    if (*c.refusal == '\0') {
      ASSERT_TRUE(r) << c.table << " " << c.headers << ": " << last_sf2_read_refusal();
      // The empty headers add no regions, so the one from the working zone is all there is.
      EXPECT_EQ((*r)["regions"].size(), 1u) << c.table;
    } else {
      EXPECT_FALSE(r) << c.table;
      EXPECT_THAT(last_sf2_read_refusal(), HasSubstr(c.refusal)) << c.table;
    }
  }
}

// With an sm24 chunk the upper 16 bits of a point come from smpl and the low 8 from sm24, and the
// extracted 24-bit file must hold both parts unchanged.
TEST_F(Sf2Reader, TwentyFourBitPointsStayExact) {
  auto b = one_zone_bank(64, {});
  std::string lo;
  // Spreads the low bytes over the whole range, many of them above 127, so that reading them as
  // signed would show up.
  for (std::size_t i = 0; i < b.smpl.size(); ++i) lo.push_back(static_cast<char>(i * 37 + 255));
  b.smpl[5] = 32767;  // full scale: a float round trip would move it
  b.smpl[6] = -32768;
  b.sm24 = lo;
  const auto r = read_bytes(b.bytes());
  ASSERT_TRUE(r) << log_;
  int ch = 0, fmt = 0;
  const auto data = frames_of((*r)["regions"][0]["absolute_path"].get<std::string>(), ch, fmt);
  // Checked before the points, since frames_of() scales them by this format.
  ASSERT_EQ(fmt, SF_FORMAT_PCM_24);
  ASSERT_EQ(data.size(), 64u);
  // The low byte is unsigned and always added, for negative points too. Point 5 is 32767 * 256 +
  // 184 = 8388536, and point 6 is -32768 * 256 + 221 = -8388387.
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_EQ(data[i], b.smpl[i] * 256 + static_cast<unsigned char>(lo[i])) << i;
}

// Goes through the ways in which an import can end early or take a detour, and ties each to the
// line it prints, from damaged chunks to paths that are no regular file.
TEST_F(Sf2Reader, RefusalsPrintTheirLine) {
  BankBuilder no_presets = one_zone_bank(100, {});
  no_presets.with_presets = false;
  const std::string good = one_zone_bank(100, {}).bytes();
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;
    // Two rows are not refusals: a bank without preset tables and one with a RIFF size of 0 are
    // still read.
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", "", "[SF2] Not a valid SF2 file:", false},
      {"short", "RIFF\0\0\0\0sfb", "[SF2] Not a valid SF2 file:", false},
      {"wave", std::string("RIFF\4\0\0\0WAVE", 12), "[SF2] Not a valid SF2 file:", false},
      {"bare", std::string("RIFF\4\0\0\0sfbk", 12), "[SF2] No smpl chunk found.", false},
      {"no pdta", BankBuilder::chunk("RIFF", "sfbk" + BankBuilder::list("sdta", BankBuilder::chunk("smpl", "ab"))),
       "[SF2] No pdta chunk found.", false},
      {"no shdr", BankBuilder::chunk("RIFF", "sfbk" + BankBuilder::list("sdta", BankBuilder::chunk("smpl", "ab")) +
                                                 BankBuilder::list("pdta", BankBuilder::chunk("inst", "x"))),
       "[SF2] Missing required pdta subchunk(s).", false},
      // A later list replaces the generator table with one of 5 bytes.
      {"odd igen", good + BankBuilder::list("pdta", BankBuilder::chunk("igen", std::string(5, '\1'))),
       "[SF2] Error parsing", false},
      {"no preset tables", no_presets.bytes(), "[SF2] No preset hierarchy; falling back to instrument order.", true},
      {"form size 0", [&] {
         // Clears the four size bytes after "RIFF". The bank must still import, so the reader
         // cannot depend on that size being right.
         std::string s = good;
         s.replace(4, 4, std::string(4, '\0'));
         return s;
       }(), "[SF2] Result: 1 regions", true},
  };
  for (const auto& c : cases) {
    const auto r = read_bytes(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    EXPECT_THAT(log_, HasSubstr(c.line)) << c.what;
  }
  // A missing file is the quiet case: no result and nothing printed, while a folder in place of a
  // bank is reported.
  EXPECT_FALSE(read(path("missing.sf2"), path("out")));
  EXPECT_EQ(log_, "");
  fs::create_directories(path("folder.sf2"));
  EXPECT_FALSE(read(path("folder.sf2"), path("out")));
  EXPECT_THAT(log_, HasSubstr("[SF2] Error parsing " + path("folder.sf2").string() + ": "));
  // An output folder that cannot hold "Samples" ends the import with its error.
  std::ofstream(path("blocked")) << "a file";
  std::ofstream(path("ok.sf2"), std::ios::binary) << good;
  EXPECT_FALSE(read(path("ok.sf2"), path("blocked")));
  EXPECT_THAT(log_, HasSubstr("[SF2] Error parsing " + path("ok.sf2").string() + ": "));
  // The package's twin passes its folder on; without one the import fails
  // rather than extracting into the working folder.
  {
    StdoutCapture capture;
    // Called directly, not through read(), so its output has to be captured here and does not
    // reach log_.
    const auto via_twin = read_sf2_wrapper(path("ok.sf2"), path("twin"));
    capture.take();
    ASSERT_TRUE(via_twin.has_value());
    // Both imports go to the same folder. The second one finds the files of the first and reuses
    // them, which is why even the absolute paths in the two results are equal.
    EXPECT_EQ(via_twin->dump(), read(path("ok.sf2"), path("twin"))->dump());
    EXPECT_TRUE(fs::is_directory(path("twin") / "Samples"));
  }
  {
    const fs::path here = fs::current_path();
    fs::create_directories(path("cwd"));
    fs::current_path(path("cwd"));
    StdoutCapture capture;
    const auto no_folder = read_sf2_wrapper(path("ok.sf2"));
    const std::string said = capture.take();
    // The working folder belongs to the whole process, so it is put back before anything is
    // checked, and a failed check cannot leave the later tests in the wrong place.
    fs::current_path(here);
    EXPECT_FALSE(no_folder.has_value());
    EXPECT_THAT(said, HasSubstr("[SF2] Error parsing " + path("ok.sf2").string() + ": "));
    // Nothing may have been extracted here, not even an empty "Samples" folder.
    EXPECT_TRUE(fs::is_empty(path("cwd")));
  }
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. A reader that opened it that way before looking at the file type would hang this test.
  ASSERT_EQ(::mkfifo(path("fifo.sf2").c_str(), 0600), 0);
  EXPECT_FALSE(read(path("fifo.sf2"), path("out")));  // returns instead of blocking on the pipe
  EXPECT_THAT(log_, HasSubstr("not a regular file"));
}

// Pairs two odd hierarchies: one without presets, which is read by its instruments, and one that
// multiplies its zones past the limit on regions.
TEST_F(Sf2Reader, FallbackAndRegionCap) {
  BankBuilder b = one_zone_bank(100, {});
  b.with_presets = false;
  const auto r = read_bytes(b.bytes());
  ASSERT_TRUE(r);
  // With no preset there is no bank number to report, so it is null and not 0, which would be a
  // real bank. The lone instrument is then counted as the one preset found.
  EXPECT_TRUE((*r)["regions"][0]["sf2PresetBank"].is_null());
  EXPECT_EQ((*r)["import_report"]["presets_found"], 1);
  EXPECT_THAT(log_, HasSubstr("[SF2] Preset banks: unknown (percussion bank 128 present: False)"));

  // A hierarchy multiplying zones past any instrument fails fast.
  BankBuilder big = one_zone_bank(100, {});
  // 400 preset zones that each play an instrument of 400 zones make 160000 regions, past the limit
  // of 100000, from tables of only a few hundred entries.
  big.instruments[0].bags.assign(400, RawGens{{53, 0}});
  big.presets[0].bags.assign(400, RawGens{{41, 0}});
  // Fast in the work done, the CPU time of the process, which a loaded
  // machine does not stretch as it does the wall time.
  const std::clock_t t0 = std::clock();
  EXPECT_FALSE(read_bytes(big.bytes(), "big.sf2"));
  EXPECT_THAT(log_, HasSubstr("more than 100000 regions"));
  EXPECT_LT(static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC, 60.0);
}

// What sf2dump says a bank plays: per preset zone, each instrument zone with a
// sample (not a right channel or ROM one) whose ranges meet the preset
// zone's, as (lokey, hikey, lovel, hivel, root key). An independent reading
// of the same bytes to hold the reader's region list against.
using ZoneKey = std::tuple<int, int, int, int, int>;
// Reads the dump line by line. A heading sets the section, a name line chooses the list that
// `zones` points to, each "Region" line adds a zone to it, and the lines after that fill in the
// last zone. The preset zones are combined with their instruments' zones only at the end, because
// everything they refer to by name must be known by then.
std::multiset<ZoneKey> sf2dump_zones(const std::string& dump, bool with_root) {
  struct Zone {
    std::string instrument_or_sample;
    // A range that the dump gives as "None" leaves these defaults, the full 0-127. Root -1 means
    // that the zone does not override its sample's pitch.
    int lokey = 0, hikey = 127, lovel = 0, hivel = 127, root = -1;
  };
  std::map<std::string, std::pair<std::string, int>> samples;  // name -> (type, pitch)
  std::map<std::string, std::vector<Zone>> instruments;
  std::vector<std::vector<Zone>> presets;
  std::istringstream in(dump);
  std::string line, section, current_sample, current_inst;
  // Stays null until the first instrument or preset, so zone lines before that are ignored.
  std::vector<Zone>* zones = nullptr;
  // The patterns are static so that they are compiled on the first call only, as building a
  // std::regex is slow next to using it.
  static const std::regex sample_head(R"(^\t(.*) \(Depth: \d+, SampleRate: \d+, Pitch: (\d+),)");
  static const std::regex sample_type(R"(Sample Type: ([A-Za-z ]+), Sample Link)");
  static const std::regex inst_head(R"(^\t(.*) \(Instrument bag: \d+\)$)");
  static const std::regex preset_head(R"(^\t(.*) \(Preset: \d+, Bank: \d+, Preset bag: \d+\)$)");
  static const std::regex zone_sample(R"(^\t\t    Sample: (.*?), Fine Tune: -?\d+(, Overriding Root Key: (\d+))?)");
  static const std::regex zone_inst(R"(^\t\t    Instrument: (.*)$)");
  // Groups 2 and 3 are the key bounds, 5 and 6 the velocity bounds. They stay unmatched when the
  // dump says "None".
  static const std::regex ranges(R"(Key range=(None|(\d+)-(\d+)), Velocity range=(None|(\d+)-(\d+)))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.rfind("Samples (", 0) == 0) section = "s";
    else if (line.rfind("Instruments (", 0) == 0) section = "i";
    else if (line.rfind("Presets (", 0) == 0) section = "p";
    else if (section == "s" && std::regex_search(line, m, sample_head)) {
      current_sample = m[1];
      // The type is printed on a later line than the name and pitch, so it starts empty and is
      // filled in through current_sample.
      samples[current_sample] = {"", std::stoi(m[2])};
    } else if (section == "s" && std::regex_search(line, m, sample_type)) {
      samples[current_sample].first = m[1];
    } else if (section == "i" && std::regex_search(line, m, inst_head)) {
      zones = &instruments[m[1]];
    } else if (section == "p" && std::regex_search(line, m, preset_head)) {
      // Adding a preset may move the earlier ones in memory, so `zones` is pointed at the new last
      // one right after. The instruments' lists stay in place, since a std::map does not move its
      // entries.
      presets.emplace_back();
      zones = &presets.back();
    } else if (line.rfind("\t\tRegion ", 0) == 0 && zones) {
      zones->emplace_back();
    } else if (zones && !zones->empty() && std::regex_search(line, m, zone_sample)) {
      zones->back().instrument_or_sample = m[1];
      if (m[3].matched) zones->back().root = std::stoi(m[3]);
    } else if (zones && !zones->empty() && std::regex_search(line, m, zone_inst)) {
      zones->back().instrument_or_sample = m[1];
    } else if (zones && !zones->empty() && std::regex_search(line, m, ranges)) {
      if (m[2].matched) zones->back().lokey = std::stoi(m[2]), zones->back().hikey = std::stoi(m[3]);
      if (m[5].matched) zones->back().lovel = std::stoi(m[5]), zones->back().hivel = std::stoi(m[6]);
    }
  }
  std::multiset<ZoneKey> out;
  for (const auto& preset : presets)
    for (const Zone& pz : preset) {
      if (pz.instrument_or_sample.empty()) continue;  // a global zone
      // A name that the dump did not list gives an empty list here, and so no zones.
      for (const Zone& iz : instruments[pz.instrument_or_sample]) {
        const auto found = samples.find(iz.instrument_or_sample);
        if (iz.instrument_or_sample.empty() || found == samples.end()) continue;
        const std::string& type = found->second.first;
        // A stereo pair is one region in the reader's list and is counted through its left sample,
        // so counting the right one as well would double it.
        if (type.find("Right") != std::string::npos || type.find("Rom") != std::string::npos) continue;
        const int lokey = std::max(pz.lokey, iz.lokey), hikey = std::min(pz.hikey, iz.hikey);
        const int lovel = std::max(pz.lovel, iz.lovel), hivel = std::min(pz.hivel, iz.hivel);
        // The bounds are inclusive: 48-64 with 64-80 leaves the single key 64 and still plays,
        // while 48-63 with 64-80 gives 64 above 63 and does not.
        if (lokey > hikey || lovel > hivel) continue;
        // The zone's own root key comes first, even when it is 0, then the sample's pitch. Without
        // roots both sides use -1, so the field cannot make them differ.
        const int root = with_root ? (iz.root >= 0 ? iz.root : found->second.second) : -1;
        out.insert({lokey, hikey, lovel, hivel, root});
      }
    }
  return out;
}

// Brings the reader's regions into the same form as sf2dump_zones(). A multiset keeps equal zones
// apart by their count and makes the order of the regions irrelevant.
std::multiset<ZoneKey> reader_zones(const Json& result, bool with_root) {
  std::multiset<ZoneKey> out;
  for (const Json& r : result["regions"])
    out.insert({r["lokey"].get<int>(), r["hikey"].get<int>(), r["lovel"].get<int>(), r["hivel"].get<int>(),
                with_root ? r["pitch_keycenter"].get<int>() : -1});
  return out;
}

// Compares the whole region list with that of an independent tool, where the other tests look at
// single values.
TEST_F(Sf2Reader, RegionsAgreeWithSf2dump) {
  // Our writer's bank (mono, a stereo pair, velocity layers) with root keys,
  // then the General MIDI bank (drums in bank 128, global zones, overriding
  // root keys) by ranges.
  const fs::path mono = sox_tone(dir_, "mono.wav", 440, 0.1);
  const fs::path stereo = sox_tone(dir_, "stereo.wav", 330, 0.1, 2);
  // The first two regions share their keys and differ in velocity, 0-90 against 91-127, so a
  // reader that mixed up or dropped velocity ranges would not match.
  Json regions = Json::array({region_for(mono, 60, {{"lokey", 48}, {"hikey", 64}, {"hivel", 90}}),
                              region_for(mono, 62, {{"lokey", 48}, {"hikey", 64}, {"lovel", 91}}),
                              region_for(stereo, 70, {{"lokey", 65}, {"hikey", 80}})});
  Sf2WriteOptions options;
  options.project_name = "Dump";
  const fs::path ours = path("ours.sf2");
  ASSERT_TRUE(write_sf2(ours, regions, options)) << get_last_sf2_write_error();
  std::vector<std::pair<fs::path, bool>> banks = {{ours, true}};
  if (fs::exists(TIM_BANK)) banks.push_back({TIM_BANK, false});
  for (const auto& [bank, with_root] : banks) {
    const auto dump = run_tool({"sf2dump", bank.string()}, dir_);
    ASSERT_EQ(dump.status, 0) << dump.err;
    // Each bank gets a folder of its own, so that files from one import cannot be taken for those
    // of the other.
    const auto result = read(bank, path("out_" + bank.stem().string()));
    ASSERT_TRUE(result) << log_.substr(0, 2000);
    const auto expected = sf2dump_zones(dump.out, with_root);
    // If the dump's wording no longer matched the patterns, the expected list would be empty. This
    // stops the test there instead of blaming the reader.
    ASSERT_FALSE(expected.empty()) << bank;
    EXPECT_EQ((*result)["regions"].size(), expected.size()) << bank;
    EXPECT_TRUE(reader_zones(*result, with_root) == expected) << bank;
  }
}

// First makes sure that the intact bank is read, then feeds damaged copies of it to the reader.
// What a damaged copy yields is left open, as long as the call returns.
TEST_F(Sf2Reader, DamagedRealBankNeverCrashes) {
  if (!fs::exists(TIM_BANK)) GTEST_SKIP() << "TimGM6mb bank not installed";
  const std::string bank = slurp(TIM_BANK);
  const auto whole = read(TIM_BANK, path("tim"));
  ASSERT_TRUE(whole) << log_.substr(0, 2000);
  EXPECT_GT((*whole)["regions"].size(), 100u);
  EXPECT_EQ((*whole)["map_mode_detection"]["mode"], "drums");
  EXPECT_EQ((*whole)["import_report"]["samples_found"], Bank(TIM_BANK).count("shdr", 46) - 1);

  // Truncated inside the hydra and inside the sample data; corrupted bytes in
  // the tables. Each gives a result or a clean refusal.
  const std::size_t pdta = bank.find("pdta");
  std::vector<std::string> damaged;
  // 13 bytes end just past the 12-byte RIFF header, half the size cuts the file far from both
  // ends, and the rest stop in or after the start of the tables, the last one 30 bytes before the
  // end.
  for (std::size_t cut : {std::size_t(13), std::size_t(100), bank.size() / 2, pdta + 50, pdta + 1000, bank.size() - 30})
    damaged.push_back(bank.substr(0, cut));
  // The fixed seed makes the same damage on every run, so a failure at some index can be repeated.
  std::mt19937 rng(29);
  for (int k = 0; k < 4; ++k) {
    std::string s = bank;
    // Positions run from "pdta" to the last byte, so the tables are hit and the sample data before
    // them stays whole. The modulo keeps each position inside the string.
    for (int j = 0; j < 40; ++j) s[pdta + rng() % (bank.size() - pdta)] = static_cast<char>(rng());
    damaged.push_back(s);
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto r = read_bytes(damaged[i], "damaged.sf2");
    // A result is as good as a refusal here, but a refusal must say something in the log.
    if (!r) {
      EXPECT_THAT(log_, HasSubstr("[SF2] ")) << i;
    }
    // Clears the extracted files, so that each damaged bank starts from an empty folder and the
    // samples of the many imports do not pile up on disk.
    fs::remove_all(path("out"));
  }
}

}  // namespace
}  // namespace qm::formats::sf2
