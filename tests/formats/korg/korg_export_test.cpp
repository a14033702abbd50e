// KMP export: the planning tables, spans from sox-made sources, the file
// layout of mono and stereo, one and two layers, libgig's reading of what
// was written, and the round trip through our own reader.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/korg/korg_import.hpp"
#include "formats/korg/korg_plan.hpp"
#include "korg_test_support.hpp"

namespace qm::formats::korg {
namespace {

namespace fs = std::filesystem;
using test::q;
using test::ScratchDir;
using test::sh;
using test::slurp;
using test::spit;

// Turns the outcome of f into one string that a test can compare whole: the error's type name, a
// colon and its message, or "no error" when f returns. Refusal tests can so pin type and wording
// together. Only exceptions derived from std::exception are caught; anything else passes through
// to the test framework.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_type_name(e) + ": " + e.what();
  }
  return "no error";
}

// Folders are listed as well as files, as paths relative to dir, so an unexpected empty folder
// shows up too. The sort is needed because directory iteration has no fixed order, and the callers
// compare the result with a literal list or another listing.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a region record from JSON text plus its audio path. The text has to be a JSON object,
// "{}" when there is nothing to add, and the path is set last, so it replaces any absolute_path in
// the text. The file need not exist: some tests pass a missing one on purpose.
Json region(const fs::path& audio, const std::string& extra) {
  Json r = Json::parse(extra);
  r["absolute_path"] = audio.string();
  return r;
}

// A loop needs both a mode that means looping and two numeric points with the end above the start.
// Points alone are not enough, and neither is a mode with a missing, equal or unreadable point.
TEST(KorgPlan, LoopingFollowsTheRegionModel) {
  // The mode is compared without regard to case or outer blanks, as "LOOP_OFF" and " loop_off"
  // show. Points may be numeric strings or fractions: "10" and 20.5 still make a loop, while
  // "soon" makes none.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"loop_mode": "loop_forward", "loop_start": 100, "loop_end": 2000})", true},
      {R"({"loop_mode": "LOOP_OFF", "loop_start": 100, "loop_end": 2000})", false},
      {R"({"loop_start": 100, "loop_end": 2000})", false},
      {R"({"loop_mode": "loop_forward", "loop_start": 100, "loop_end": 100})", false},
      {R"({"loop_mode": "loop_forward", "loop_start": 100})", false},
      {R"({"loop_mode": "loop_forward", "loop_start": "soon", "loop_end": 2000})", false},
      // The model's no-loop words are no loop, stale points or not.
      {R"({"loop_mode": " loop_off", "loop_start": 10, "loop_end": 20})", false},
      {R"({"loop_mode": "none", "loop_start": 10, "loop_end": 20})", false},
      {R"({"loop_mode": "oneshot", "loop_start": 10, "loop_end": 20})", false},
      {R"({"loop_mode": "0", "loop_start": 10, "loop_end": 20})", false},
      {R"({"loop_mode": "loop_sustain", "loop_start": "10", "loop_end": 20.5})", true},
  };
  for (const auto& [r, expected] : cases) EXPECT_EQ(looping(Json::parse(r)), expected) << r;
}

// Tuning is in semitones. The whole part, rounded, is subtracted from the root and the rest
// becomes cents, so a sample tuned up gets a lower root.
TEST(KorgPlan, PitchSplitsTuningIntoKeyAndCents) {
  // Ties round to the even number, in both steps. A tune of 1.5 rounds to 2, giving 60 - 2 = 58
  // and -50 cents, while 2.5 also rounds to 2 and leaves +50. In cents, 12.5 becomes 12 and 37.5
  // becomes 38. Keys are held within 0 to 127, so root 127 with tune -2 stays at 127 instead of
  // reaching 129. A null or empty root counts as 60.
  const std::vector<std::pair<const char*, std::pair<std::int64_t, std::int64_t>>> cases = {
      {R"({"pitch_keycenter": 60, "tune": 0.25})", {60, 25}},
      {R"({"pitch_keycenter": 60, "tune": 1.0})", {59, 0}},
      {R"({"pitch_keycenter": 60, "tune": 0.5})", {60, 50}},
      {R"({"pitch_keycenter": 60, "tune": 1.5})", {58, -50}},
      {R"({"pitch_keycenter": 60, "tune": 2.5})", {58, 50}},
      {R"({"pitch_keycenter": 60, "tune": -0.5})", {60, -50}},
      {R"({"pitch_keycenter": 60, "tune": -1.5})", {62, 50}},
      {R"({"pitch_keycenter": 60, "tune": 0.125})", {60, 12}},
      {R"({"pitch_keycenter": 60, "tune": 0.375})", {60, 38}},
      {R"({"pitch_keycenter": 127, "tune": -2})", {127, 0}},
      {R"({"pitch_keycenter": 0})", {0, 0}},
      {R"({"pitch_keycenter": null, "tune": 0.1})", {60, 10}},
      {R"({"pitch_keycenter": "", "coarse_tune": 1, "fine_tune": 20})", {59, 20}},
      {R"({"pitch_keycenter": "64"})", {64, 0}},
  };
  for (const auto& [r, expected] : cases) EXPECT_EQ(pitch(Json::parse(r)), expected) << r;
  // Text that is no number is an error, unlike a null or empty root, which falls back to the
  // default.
  EXPECT_THROW(pitch(Json::parse(R"({"pitch_keycenter": "C4"})")), ValueError);
}

// Within a layer a key belongs to one zone at most. Regions are taken from the lowest key up, and
// a later one starts just above the keys already taken: 40-52 after 36-47 becomes 48-52. A region
// with no key left is dropped and counted. On identical ranges the lower root wins, and with equal
// roots the earlier region does.
TEST(KorgPlan, LayerZonesNeverOverlap) {
  // The index in each zone is the region's position in the input, so it survives the reordering by
  // key; the zones themselves are expected in ascending key order. The skipped count covers
  // regions left without a key.
  struct Case {
    const char* regions;
    std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> zones;  // index, lo, hi
    std::int64_t skipped;
  };
  // Ranges are tidied before they are compared. In the six-key-value case with four regions, 70-60
  // is turned round to 60-70, -5 is raised to 0, 200 is lowered to 127 and a missing lokey counts
  // as 0. That last region would cover 0-5, but 0-3 is taken, so it keeps 4-5.
  const std::vector<Case> cases = {
      {R"([{"lokey": 36, "hikey": 47, "pitch_keycenter": 40}, {"lokey": 40, "hikey": 52, "pitch_keycenter": 48}])",
       {{0, 36, 47}, {1, 48, 52}},
       0},
      {R"([{"lokey": 60, "hikey": 60}, {"lokey": 0, "hikey": 127}])", {{1, 0, 127}}, 1},
      {R"([{"lokey": 60, "hikey": 72, "pitch_keycenter": 64}, {"lokey": 60, "hikey": 72, "pitch_keycenter": 62}])",
       {{1, 60, 72}},
       1},
      {R"([{"lokey": 60, "hikey": 72, "pitch_keycenter": 62}, {"lokey": 60, "hikey": 72, "pitch_keycenter": 62}])",
       {{0, 60, 72}},
       1},
      {R"([{"lokey": 20, "hikey": 30}, {"lokey": 0, "hikey": 10}])", {{1, 0, 10}, {0, 20, 30}}, 0},
      {R"([{"lokey": 70, "hikey": 60}, {"lokey": -5, "hikey": 3}, {"hikey": 200, "lokey": 100}, {"hikey": 5}])",
       {{1, 0, 3}, {3, 4, 5}, {0, 60, 70}, {2, 100, 127}},
       0},
      // A root of 0 sorts as 0: it wins over a root of 5 on the same keys.
      {R"([{"lokey": 0, "hikey": 10, "pitch_keycenter": 5}, {"lokey": 0, "hikey": 10, "pitch_keycenter": 0}])",
       {{1, 0, 10}},
       1},
      {R"([])", {}, 0},
  };
  for (const auto& c : cases) {
    const Json regions = Json::parse(c.regions);
    std::vector<LayerEntry> entries;
    // The entries point into regions, so that array has to stay alive and unchanged until the
    // zones have been compared. The audio path is the same for all of them, which leaves keys and
    // roots as the only differences.
    for (std::size_t i = 0; i < regions.size(); ++i) entries.push_back({i, &regions[i], "x.wav"});
    const auto [zones, skipped] = layer_zones(entries);
    std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> got;
    for (const auto& z : zones) got.emplace_back(z.index, z.lokey, z.hikey);
    EXPECT_EQ(got, c.zones) << c.regions;
    EXPECT_EQ(skipped, c.skipped) << c.regions;
  }
}

// Sources and exports live in separate scratch folders, so a listing of out_ shows what the export
// wrote and nothing of its input. The framework builds a new fixture for each test, hence no test
// sees another's files. The sources are made with sox, which must be on the path.
class KorgExport : public ::testing::Test {
 protected:
  // The sources differ in sample format, channel count and rate, so a mix-up of any of these shows
  // in the checks. The lengths are frame counts: 20000 for mono16.wav, for example.
  void SetUp() override {
    test::make_tone(src_ / "mono16.wav", 20000);
    test::make_tone(src_ / "Grand Piano C4 soft.wav", 12000, "-b 16 -c 2", 48000);
    test::make_tone(src_ / "s24.wav", 5000, "-b 24 -c 1", 48000);
    test::make_tone(src_ / "float.wav", 8000, "-b 32 -e floating-point -c 1");
    // A sine raised by half reaches full scale, unlike the other tones, whose peak lies near
    // 16384. The s in 4000s makes sox count samples instead of seconds.
    sh("sox -r 44100 -n -r 44100 -b 32 -e floating-point -c 1 " + q(src_ / "loud.wav") +
       " synth 4000s sine 440 vol 1.5");
    test::make_tone(src_ / "quad.wav", 3000, "-b 16 -c 4");
  }
  ScratchDir src_{"src"};
  ScratchDir out_{"out"};
};

// A span is the part of the source a region plays, as 16-bit samples with the source's own rate.
// Its loop points count from the start of the span, not from the start of the file.
TEST_F(KorgExport, SpansRead) {
  const Span stereo =
      read_span(region(src_ / "Grand Piano C4 soft.wav", "{}"), (src_ / "Grand Piano C4 soft.wav").string());
  EXPECT_EQ(stereo.pcm.channels(), 2u);
  EXPECT_EQ(stereo.pcm.frames(), 12000u);
  EXPECT_EQ(stereo.rate, 48000);
  const Span mono = read_span(region(src_ / "mono16.wav", "{}"), (src_ / "mono16.wav").string());
  EXPECT_EQ(mono.pcm.shape, (std::vector<std::size_t>{20000, 1}));
  EXPECT_FALSE(mono.loop_start);
  // The region plays frames 1000 to 12000, so 11000 remain. Its loop moves with the cut: 5000 -
  // 1000 = 4000 and 9000 - 1000 = 8000.
  const Span looped = read_span(region(src_ / "mono16.wav", R"({"sampleStart": 1000, "sampleEnd": 12000,
      "loop_mode": "loop_forward", "loop_start": 5000, "loop_end": 9000})"),
                                (src_ / "mono16.wav").string());
  EXPECT_EQ(looped.pcm.frames(), 11000u);
  EXPECT_EQ(looped.loop_start, 4000);
  EXPECT_EQ(looped.loop_end, 8000);
  // Float sources come out at their level; above full scale they clip.
  auto peak = [](const Span& s) {
    int p = 0;
    for (auto v : s.pcm.data) p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
  };
  // A source at half of full scale must land near 16384 whatever its format; reading 24-bit or
  // float data at the wrong scale would miss that by far. The tolerance of 200 leaves room for
  // conversion, and cutFade is off so that the source's own level is measured.
  const Span s24 = read_span(region(src_ / "s24.wav", R"({"cutFade": false})"), (src_ / "s24.wav").string());
  EXPECT_NEAR(peak(s24), 16384, 200);
  EXPECT_EQ(s24.rate, 48000);
  const Span flt = read_span(region(src_ / "float.wav", R"({"cutFade": false})"), (src_ / "float.wav").string());
  EXPECT_NEAR(peak(flt), 16384, 200);
  const Span loud = read_span(region(src_ / "loud.wav", R"({"cutFade": false})"), (src_ / "loud.wav").string());
  // The lowest 16-bit sample is -32768, whose absolute value is 32768, so the check asks for at
  // least 32767 and not for equality.
  EXPECT_GE(peak(loud), 32767);
}

// Follows one mono export from the report through the raw bytes, libgig's dump and the project's
// own reader. Each looks at the same two zones, so an error that writer and reader share would
// still show against the bytes or against libgig.
TEST_F(KorgExport, MonoOneLayerLayoutAndKsfData) {
  // The first region plays 9000 - 2000 = 7000 frames and loops from 1000 to 6000 within them. The
  // second has root 64 and tune 1.25, which is stored as root 63 with 25 cents.
  const Json regions = Json::array({
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 40, "lokey": 36, "hikey": 47, "sampleStart": 2000,
          "sampleEnd": 9000, "cutFade": false, "loop_mode": "loop_forward", "loop_start": 3000, "loop_end": 8000})"),
      region(src_ / "float.wav", R"({"pitch_keycenter": 64, "lokey": 60, "hikey": 72, "tune": 1.25,
          "export_source_path": "/elsewhere/Real Name.wav"})"),
  });
  // The path is resolved before anything is created, so "sub/.." leaves no folder named sub
  // behind. The .KMP extension is added, and the blanks around the instrument name are dropped.
  const Json report =
      export_kmp(regions, (out_.path() / "sub" / ".." / "Grand").string(), std::string("  Grand Piano  "));
  // The keys are collected into a vector because their order is part of the expectation, not just
  // their presence.
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kmp_path", "ksf_dir", "kmp_files", "zones_written", "zones_skipped",
                                            "warnings"}));
  EXPECT_EQ(report["kmp_path"], (out_ / "Grand.KMP").string());
  EXPECT_EQ(report["ksf_dir"], (out_ / "Grand").string());
  // The paths are passed through dump() so that quotes or backslashes in them are escaped before
  // the text is parsed.
  EXPECT_EQ(report["kmp_files"], Json::parse("[{\"kmp_path\": " + Json((out_ / "Grand.KMP").string()).dump() +
                                             ", \"ksf_dir\": " + Json((out_ / "Grand").string()).dump() +
                                             ", \"zones\": 2, \"velocity\": [1, 127], \"channel\": \"mono\"}]"));
  EXPECT_EQ(report["zones_written"], 2);
  // The float source goes into the 16-bit KSF: the answer says so.
  EXPECT_EQ(report["warnings"],
            Json::array({"KSF holds 16-bit samples: 1 sample(s) were written at 16 bits: float.wav (FLOAT)."}));
  // KSF files are numbered by the position of their record in the KMP, placeholders included. The
  // placeholders take 0 and 2 here and have no file, which leaves 1 and 3 for the zones.
  EXPECT_EQ(listing(out_.path()),
            (std::vector<std::string>{"Grand", "Grand.KMP", "Grand/MS000001.KSF", "Grand/MS000003.KSF"}));
  // Records: placeholder 0..35, zone, placeholder 48..59, zone; nothing above 72.
  const std::string kmp = slurp(out_ / "Grand.KMP");
  // The records start at byte 34 and take 18 bytes apiece, so four of them make a file of 106
  // bytes.
  ASSERT_EQ(kmp.size(), 34u + 18u * 4u);
  EXPECT_EQ(kmp.substr(8, 16), "Grand Piano     ");
  // Byte 24 holds the number of records, and placeholders count: two zones and two gaps give 4.
  EXPECT_EQ(test::hex(kmp.substr(24, 1)), "04");
  // A record begins with root, top key and tune, and its file name starts at byte 6. It has no low
  // key: a zone begins just above the previous record's top key. That is why gaps need
  // placeholders; without the one ending at 0x23, key 35, the first zone would reach down to key
  // 0.
  EXPECT_EQ(test::hex(kmp.substr(34, 6)) + " " + kmp.substr(40, 12), "00 23 00 00 40 00 SKIPPEDSAMPL");
  EXPECT_EQ(test::hex(kmp.substr(52, 6)) + " " + kmp.substr(58, 12), "28 2F 00 00 40 00 MS000001.KSF");
  EXPECT_EQ(test::hex(kmp.substr(70, 6)) + " " + kmp.substr(76, 12), "30 3B 00 00 40 00 SKIPPEDSAMPL");
  // 0x3F is root 63, 0x48 is top key 72 and 0x19 is 25 cents.
  EXPECT_EQ(test::hex(kmp.substr(88, 6)) + " " + kmp.substr(94, 12), "3F 48 19 00 40 00 MS000003.KSF");

  // The KSF holds exactly the span (widened to nothing: the loop lies inside).
  const fs::path ksf = out_ / "Grand" / "MS000001.KSF";
  // Sample data follows a 60-byte header at two bytes a frame, so 7000 frames give 14060 bytes.
  EXPECT_EQ(fs::file_size(ksf), 60u + 2u * 7000u);
  // With the header cut off, the data is bare samples, and sox has to be told the format: signed
  // 16-bit, high byte first.
  spit(out_ / "data.raw", slurp(ksf).substr(60));
  sh("sox -t raw -r 44100 -e signed -b 16 -B -c 1 " + q(out_ / "data.raw") + " " + q(out_ / "ksf.wav"));
  // The second number of trim is a length, not an end: 7000 frames from 2000 reach frame 9000, the
  // region's sampleEnd.
  sh("sox " + q(src_ / "mono16.wav") + " " + q(out_ / "ref.wav") + " trim 2000s 7000s");
  EXPECT_TRUE(test::same_pcm(out_ / "ksf.wav", out_ / "ref.wav"));
  // The sample is named after export_source_path, not after float.wav, the file it was read from.
  // The name is padded with blanks to 16 bytes.
  EXPECT_EQ(slurp(out_ / "Grand" / "MS000003.KSF").substr(8, 16), "Real Name       ");

  bool ok = false;
  const std::string dump = test::korgdump(out_ / "Grand.KMP", &ok);
  EXPECT_TRUE(ok) << dump;
  EXPECT_NE(dump.find("Grand/MS000001.KSF'\n            OriginalKey=40, TopKey=47\n            Transpose=0, Tune=0,"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("Grand/MS000003.KSF'\n            OriginalKey=63, TopKey=72\n            Transpose=0, Tune=25,"),
            std::string::npos)
      << dump;
  const std::string one = test::korgdump(ksf, &ok);
  // libgig reports the last frame inside the loop, while regions give the frame after it. The
  // region's end of 8000 becomes 8000 - 2000 = 6000, and so 5999 here.
  EXPECT_NE(one.find("LoopStart=1000, LoopEnd=5999"), std::string::npos) << one;
  EXPECT_NE(one.find("SampleRate=44100, LoopTune=0, Channels=1, BitDepth=16, SamplePoints=7000"), std::string::npos)
      << one;

  // Our reader gives back the planned keys, roots with their tune, and the loop.
  const Json back = read_kmp((out_ / "Grand.KMP").string(), (out_ / "ws").string());
  // Four records come back as two regions, since placeholders are not regions. The assertion stops
  // the test before the indexing below could go past the end.
  ASSERT_EQ(back["regions"].size(), 2u);
  const Json& a = back["regions"][0];
  const Json& b = back["regions"][1];
  EXPECT_EQ(std::make_tuple(a["lokey"], a["hikey"], a["pitch_keycenter"], a["loop_start"], a["loop_end"]),
            std::make_tuple(Json(36), Json(47), Json(40), Json(1000), Json(6000)));
  // The reader cannot know the original root 64 with tune 1.25. It returns the equivalent root 63
  // with tune 0.25, which sounds at the same pitch.
  EXPECT_EQ(std::make_tuple(b["lokey"], b["hikey"], b["pitch_keycenter"], b["tune"]),
            std::make_tuple(Json(60), Json(72), Json(63), Json(0.25)));
}

// A zone record has no level: the zones with a volume are counted in one
// line, and the KSF keeps the sample's own level.
TEST_F(KorgExport, ZoneVolumesAreNamedWithTheirCount) {
  // Two of the four regions have a volume other than 0 dB, -6.0 and 2.5. A volume of 0 and a
  // missing one lose nothing in the file, so they must not be counted.
  const Json regions = Json::array({
      region(src_ / "mono16.wav",
             R"({"pitch_keycenter": 5, "lokey": 0, "hikey": 10, "volume": -6.0, "cutFade": false})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 15, "lokey": 11, "hikey": 20, "volume": 0})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 25, "lokey": 21, "hikey": 30, "volume": 2.5})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 35, "lokey": 31, "hikey": 40})"),
  });
  const Json report = export_kmp(regions, (out_.path() / "Levels").string());
  std::vector<std::string> said;
  // Only the lines about volume are kept, so other warnings cannot disturb the comparison.
  for (const Json& w : report["warnings"])
    if (w.get<std::string>().find("volume") != std::string::npos) said.push_back(w);
  EXPECT_EQ(said, (std::vector<std::string>{"KMP stores no zone volume: 2 region(s) were written at 0 dB, their "
                                            "volume not written; set it on the keyboard."}));
  spit(out_ / "data.raw", slurp(out_ / "Levels" / "MS000001.KSF").substr(60));
  sh("sox -t raw -r 44100 -e signed -b 16 -B -c 1 " + q(out_ / "data.raw") + " " + q(out_ / "ksf.wav"));
  EXPECT_TRUE(test::same_pcm(out_ / "ksf.wav", src_ / "mono16.wav"));

  // Exported without the two that have a level, the remaining regions must produce no volume
  // warning at all, not one with a count of zero.
  const Json plain = export_kmp(Json::array({regions[1], regions[3]}), (out_.path() / "Plain").string());
  for (const Json& w : plain["warnings"]) EXPECT_EQ(w.get<std::string>().find("volume"), std::string::npos) << w;
}

// A bank stacks zones over overlapping key ranges (a pad's three layers on
// 0-101, 0-108 and 0-127): a KMP plays one zone a key, so each keeps only
// the keys the zones below it leave, which is said with their count.
TEST_F(KorgExport, ZonesThatOverlapOthersKeysAreNamedWithTheKeysTheyLose) {
  // No velocity is given, so all four share one layer. The zone on 0-101 keeps its keys, the one
  // on 0-108 is left with 102-108 and the one on 0-127 with 109-127. The last, 110-120, then finds
  // nothing free. That makes three written, two of them shortened, and one left out.
  const Json regions = Json::array({
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 84, "lokey": 0, "hikey": 108})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 76, "lokey": 0, "hikey": 101})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 84, "lokey": 0, "hikey": 127})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 40, "lokey": 110, "hikey": 120})"),
  });
  const Json report = export_kmp(regions, (out_ / "Pad.KMP").string(), std::string("Pad"));
  EXPECT_EQ(report["zones_written"], 3);
  EXPECT_EQ(report["warnings"], Json::parse(R"([
    "1 region(s) left out: their keys are already played by another region of the same velocity layer, and a KMP plays one zone a key, so a region stacked on another to sound louder now sounds once, quieter.",
    "2 region(s) play on part of their keys only: their lower keys are already played by another region of the same velocity layer, and a KMP plays one zone a key."])"))
      << report["warnings"].dump(1);
}

// One region list yields one KMP for each velocity layer and channel, here two layers by two
// channels. The list also holds three regions that must be refused, each for a different reason.
TEST_F(KorgExport, StereoAndLayersLayout) {
  // Velocities are tidied like keys: 0-63 becomes 1-63, a missing lovel joins that same layer, and
  // the reversed 127 and 64 become 64-127. The region on keys 10-20 falls inside 0-64 of its own
  // layer, so it has no key left.
  const Json regions = Json::array({
      region(src_ / "Grand Piano C4 soft.wav", R"({"pitch_keycenter": 60, "lokey": 0, "hikey": 64, "lovel": 0,
          "hivel": 63})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 70, "lokey": 65, "hikey": 127, "hivel": 63})"),
      region(src_ / "quad.wav", R"({"pitch_keycenter": 60, "lovel": 127, "hivel": 64, "lokey": 0, "hikey": 127})"),
      region(src_ / "absent.wav", R"({"pitch_keycenter": 61})"),
      region(src_ / "mono16.wav", R"({"lokey": 3})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 50, "lokey": 10, "hikey": 20, "hivel": 63})"),
  });
  const Json report = export_kmp(regions, (out_ / "Grand.KMP").string(), std::string("An Instrument Name Longer"));
  // Condenses each file entry to name, channel, velocity range and zone count, so that one
  // comparison covers the order of the files as well: by layer, then left before right.
  std::vector<std::string> kmps;
  for (const auto& f : report["kmp_files"])
    kmps.push_back(fs::path(f["kmp_path"].get<std::string>()).filename().string() + " " +
                   f["channel"].get<std::string>() + " " + f["velocity"].dump() + " " +
                   std::to_string(f["zones"].get<int>()));
  EXPECT_EQ(kmps, (std::vector<std::string>{"Grand_V1_L.KMP L [1,63] 2", "Grand_V1_R.KMP R [1,63] 2",
                                            "Grand_V2_L.KMP L [64,127] 1", "Grand_V2_R.KMP R [64,127] 1"}));
  // Zones are counted once, not per channel: two in the first layer and one in the second, though
  // the four KMPs hold six zone records together.
  EXPECT_EQ(report["zones_written"], 3);
  EXPECT_EQ(report["zones_skipped"],
            Json::parse(R"([{"root_key": 61, "reason": "no audio file"}, {"reason": "no root key"},
                            {"reason": "keys already covered in its velocity layer"}])"));
  EXPECT_EQ(report["warnings"], Json::parse(R"([
    "KMP stores no velocity: one KMP per velocity layer was written. Set each oscillator's velocity range on the keyboard: V1 = 1-63, V2 = 64-127.",
    "KSF is mono: each stereo sample was written as an _L and an _R KMP. On the keyboard, put them on two oscillators panned left and right.",
    "1 region(s) left out: their keys are already played by another region of the same velocity layer, and a KMP plays one zone a key, so a region stacked on another to sound louder now sounds once, quieter."])"));
  for (const char* dir : {"Grand_V1_L", "Grand_V1_R"})
    EXPECT_EQ(listing(out_ / dir), (std::vector<std::string>{"MS000000.KSF", "MS000001.KSF"})) << dir;
  // The header keeps 16 characters: no tag reaches it for a long name.
  EXPECT_EQ(slurp(out_ / "Grand_V2_R.KMP").substr(8, 16), "An Instrument Na");
  // Sample names: 14 characters of the stem, then the channel mark.
  EXPECT_EQ(slurp(out_ / "Grand_V1_L" / "MS000000.KSF").substr(8, 16), "Grand Piano C4-L");
  // "Grand Piano C4" is exactly 14 characters, so " soft" is cut and the mark fills the last two.
  // A shorter stem is padded first, which keeps the mark at the same place.
  EXPECT_EQ(slurp(out_ / "Grand_V1_R" / "MS000000.KSF").substr(8, 16), "Grand Piano C4-R");
  EXPECT_EQ(slurp(out_ / "Grand_V1_R" / "MS000001.KSF").substr(8, 16), "mono16        -R");

  // Each channel's KSF data is that channel of the source.
  struct Channel {
    // The channel counts from 1, as sox's remix does. The rate has to be listed because it is
    // needed to wrap the headerless data again.
    std::string dir, source;
    int rate, channel;
  };
  const std::vector<Channel> checks = {{"Grand_V1_L", "Grand Piano C4 soft.wav", 48000, 1},
                                       {"Grand_V1_R", "Grand Piano C4 soft.wav", 48000, 2},
                                       {"Grand_V2_L", "quad.wav", 44100, 1},
                                       {"Grand_V2_R", "quad.wav", 44100, 2}};
  // The first sample is MS000000 in all four folders, since both layers start at key 0 and need no
  // placeholder in front.
  for (const auto& c : checks) {
    spit(out_ / "d.raw", slurp(out_ / c.dir / "MS000000.KSF").substr(60));
    sh("sox -t raw -r " + std::to_string(c.rate) + " -e signed -b 16 -B -c 1 " + q(out_ / "d.raw") + " " +
       q(out_ / "d.wav"));
    sh("sox " + q(src_ / c.source) + " " + q(out_ / "r.wav") + " remix " + std::to_string(c.channel));
    EXPECT_TRUE(test::same_pcm(out_ / "d.wav", out_ / "r.wav")) << c.dir;
  }
  // The mono source feeds both channels; the four-channel one gives its first two.
  EXPECT_EQ(slurp(out_ / "Grand_V1_L" / "MS000001.KSF").substr(60),
            slurp(out_ / "Grand_V1_R" / "MS000001.KSF").substr(60));
  bool ok = false;
  for (const char* kmp : {"Grand_V1_L.KMP", "Grand_V1_R.KMP", "Grand_V2_L.KMP", "Grand_V2_R.KMP"}) {
    const std::string dump = test::korgdump(out_ / kmp, &ok);
    EXPECT_TRUE(ok) << kmp << "\n" << dump;
  }

  // libgig's converter reads the first layer's mapping and rates.
  int rc = 0;
  // The command changes into out_ first because the KMP is given by its bare name.
  const std::string conversion =
      sh("cd " + q(out_.path()) + " && korg2gig -f Grand_V1_L.KMP " + q(out_ / "v1.gig"), &rc);
  // Without a converted file the dump below would have nothing to read, so a failure ends the test
  // here and shows the converter's output.
  ASSERT_EQ(rc, 0) << conversion;
  const std::string gig = sh("gigdump " + q(out_ / "v1.gig"));
  std::vector<std::string> found;
  // Matches are kept in the order gigdump prints them, sample rates first and then the key range
  // and root of each zone. The low key 65 is not stored in the KMP; libgig derives it from the
  // previous top key, 64.
  for (const auto& m : Regex(R"(KeyRange=\d+-\d+|UnityNote=\d+, FineTune=-?\d+|, \d+Hz, 1 Channels)").find_all(gig))
    found.push_back(*m.group(0));
  EXPECT_EQ(found,
            (std::vector<std::string>{", 48000Hz, 1 Channels", ", 44100Hz, 1 Channels", "KeyRange=0-64",
                                      "UnityNote=60, FineTune=0", "KeyRange=65-127", "UnityNote=70, FineTune=0"}))
      << gig.substr(0, 3000);
}

// Records handed over are let go once the zones are chosen, all but the
// zones' own, and what is written from them is what the caller's own list
// gives, byte for byte: stereo layers, a region without audio, one without
// a root key and one whose keys were taken.
TEST_F(KorgExport, RecordsHandedOverWriteTheSameFilesAndAreLetGo) {
  // The first three regions become zones and the last three do not, one for each reason to be
  // refused. The flags in zone follow the same order, so both lists must be changed together.
  const Json regions = Json::array({
      region(src_ / "Grand Piano C4 soft.wav", R"({"pitch_keycenter": 60, "lokey": 0, "hikey": 64, "hivel": 63})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 70, "lokey": 65, "hikey": 127, "hivel": 63})"),
      region(src_ / "loud.wav", R"({"pitch_keycenter": 60, "lovel": 64, "hivel": 127})"),
      region(src_ / "absent.wav", R"({"pitch_keycenter": 61})"),
      region(src_ / "mono16.wav", R"({"lokey": 3})"),
      region(src_ / "mono16.wav", R"({"pitch_keycenter": 50, "lokey": 10, "hikey": 20, "hivel": 63})"),
  });
  const std::vector<bool> zone = {true, true, true, false, false, false};
  const Json given = export_kmp(regions, (out_ / "given" / "Grand.KMP").string(), std::string("Grand"));
  // The call changes the array it is given, so it works on a copy and regions stays intact for the
  // comparisons.
  Json handed = regions;
  const Json taken = export_kmp_taking(handed, (out_ / "taken" / "Grand.KMP").string(), std::string("Grand"));
  const std::vector<std::string> files = listing(out_ / "given");
  EXPECT_EQ(listing(out_ / "taken"), files);
  // The listing includes folders, which have no content to read; their names were already compared
  // above.
  for (const std::string& f : files)
    if (fs::is_regular_file(out_ / "given" / f)) {
      EXPECT_EQ(slurp(out_ / "taken" / f), slurp(out_ / "given" / f)) << f;
    }
  std::string report = taken.dump();
  // The two reports differ only in the folder name, so it is swapped before comparing. The loop
  // ends because the replacement does not contain the text searched for; both are seven characters
  // long.
  for (std::size_t at; (at = report.find("/taken/")) != std::string::npos;) report.replace(at, 7, "/given/");
  EXPECT_EQ(report, given.dump());
  ASSERT_EQ(handed.size(), regions.size());
  // Records let go become null in place instead of being erased, so the array keeps its size and
  // the zones keep their positions.
  for (std::size_t i = 0; i < zone.size(); ++i) EXPECT_EQ(handed[i], zone[i] ? regions[i] : Json(nullptr)) << i;
}

TEST_F(KorgExport, RefusalsAndPathRules) {
  const fs::path dest = out_ / "never";
  // The folder is made beforehand so that the emptiness check below has a real folder to look at.
  fs::create_directories(dest);
  // An empty list, a region without a root key and a null in place of a list all end in the same
  // error: nothing is left to export.
  for (const char* regions : {"[]", R"([{"lokey": 1}])", "null"}) {
    EXPECT_EQ(error_of([&] { export_kmp(Json::parse(regions), (dest / "X.KMP").string()); }),
              "KorgKmpExportError: No regions with a resolvable root key and audio file.");
  }
  EXPECT_EQ(error_of([&] {
              export_kmp(Json::array({region(src_ / "gone.wav", R"({"pitch_keycenter": 60})")}),
                         (dest / "X.KMP").string());
            }),
            "KorgKmpExportError: No regions with a resolvable root key and audio file.");
  // A source that cannot be read stops the export before anything is written.
  spit(src_ / "broken.wav", "RIFF but not really");
  // The readable region comes first, so an export that wrote each sample as soon as it was read
  // would already have left files when the second one failed.
  const Json mixed = Json::array({region(src_ / "mono16.wav", R"({"pitch_keycenter": 60, "hikey": 60})"),
                                  region(src_ / "broken.wav", R"({"pitch_keycenter": 70, "lokey": 61})")});
  // Only the fact of an error is pinned here, since its wording comes from reading the audio and
  // not from the export's own rules.
  EXPECT_NE(error_of([&] { export_kmp(mixed, (dest / "X.KMP").string()); }), "no error");
  // This covers the refusals above too, as they all aimed at the same folder.
  EXPECT_TRUE(fs::is_empty(dest));
  // A path rule of the caller's, and an out_path without extension.
  const Json report = export_kmp(Json::array({Json::parse(R"({"pitch_keycenter": 60, "id": "a"})")}),
                                 (out_ / "Plain").string(), std::string("   "),
                                 [&](const Json&) { return Json((src_ / "mono16.wav").string()); });
  // The region has no path of its own; the callback supplies it. A name of blanks counts as none,
  // so the header takes the stem of the output file, "Plain".
  EXPECT_EQ(report["kmp_path"], (out_ / "Plain.KMP").string());
  EXPECT_EQ(slurp(out_ / "Plain.KMP").substr(8, 16), "Plain           ");
  // A lower-case extension stays for every file of the export.
  const Json lower = export_kmp(Json::array({region(src_ / "Grand Piano C4 soft.wav", R"({"pitch_keycenter": 60})")}),
                                (out_ / "low.kmp").string());
  // Entry 1 is the right channel. With a single velocity layer the name gets only the channel mark
  // and no _V1.
  EXPECT_EQ(lower["kmp_files"][1]["kmp_path"], (out_ / "low_R.kmp").string());
  // Checks that no temporary file from writing is left beside the finished ones.
  for (const auto& e : fs::directory_iterator(out_.path()))
    EXPECT_FALSE(is_atomic_temporary_name(e.path().filename().string())) << e.path();
}

}  // namespace
}  // namespace qm::formats::korg
