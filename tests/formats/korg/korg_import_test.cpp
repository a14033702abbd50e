// Import: KSF audio and loops, KMP zones into regions with WAVs equal to the
// KSF data, the search order, missing and hostile names, shared workspaces,
// refused sample formats, and KSC lists; libgig's reading as a cross-check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "formats/korg/korg_import.hpp"
#include "formats/korg/korg_parse.hpp"
#include "korg_test_support.hpp"

namespace qm::formats::korg {
namespace {

namespace fs = std::filesystem;
using test::kmp_bytes;
using test::ksf_bytes;
using test::q;
using test::ScratchDir;
using test::sh;
using test::slurp;
using test::spit;

// Puts the exception's type and message into one string, so a single comparison checks both. A
// call that returns normally gives a text no error can equal, and something thrown that is not a
// std::exception passes through to gtest.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_type_name(e) + ": " + e.what();
  }
  return "no error";
}

// With the default step and offset, up to 1021 samples stay within 16 bits (-5000 + 1020 * 37 =
// 32740). Different steps and offsets give audio that cannot be mistaken for another sample's.
std::vector<std::int16_t> ramp(std::size_t n, int step = 37, int offset = -5000) {
  std::vector<std::int16_t> pcm(n);
  for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>(offset + static_cast<int>(i) * step);
  return pcm;
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// The WAV's samples equal the KSF's data as sox reads it raw.
bool wav_equals_ksf_data(const fs::path& wav, const fs::path& ksf, int rate, ScratchDir& dir) {
  const std::string bytes = slurp(ksf);
  // Finds the tag by a plain byte search and takes the first hit, so the sample name before it
  // must not contain these four letters.
  const auto smd1 = bytes.find("SMD1");
  // Skips the 8-byte chunk header and the 12 format bytes. What follows is taken as audio to the
  // end of the file, so SMD1 has to be the last chunk.
  spit(dir / "data.raw", bytes.substr(smd1 + 8 + 12));
  // The sox options spell out the KSF layout: signed, 16-bit, big-endian (-B), one channel. The
  // result is a WAV made without the importer. Both helper files land in the given folder and are
  // overwritten by the next call, so that folder must not be one whose contents a test lists.
  sh("sox -t raw -r " + std::to_string(rate) + " -e signed -b 16 -B -c 1 " + q(dir / "data.raw") + " " +
     q(dir / "ref.wav"));
  return test::same_pcm(wav, dir / "ref.wav");
}

TEST(KorgImport, KsfAudioAndLoops) {
  ScratchDir dir("ksfread");
  const auto pcm = ramp(1000);
  const fs::path ksf = dir / "a.KSF";
  write_ksf(ksf, pcm, 22050, "a", 100, 200);
  const auto [data, rate] = read_ksf_pcm(ksf);
  EXPECT_EQ(rate, 22050);
  // The samples come back as raw bytes, two per frame, already swapped from the file's big-endian
  // order to the WAV's little-endian one.
  ASSERT_EQ(data.size(), 2000u);
  EXPECT_EQ(std::memcmp(data.data(), pcm.data(), data.size()), 0);  // little-endian host
  // The writer stores the exclusive end 200 as 199, and the reader adds the one back, so a loop
  // survives the round trip.
  EXPECT_EQ(read_ksf_loop(ksf), std::make_optional(std::pair<std::int64_t, std::int64_t>(100, 200)));

  struct Case {
    std::string bytes;
    std::optional<std::pair<std::int64_t, std::int64_t>> loop;
  };
  // The last two numbers are the stored start and the inclusive end. 199 reads as 200, and 5000 is
  // cut to the 1000 frames there are. An end of 99 becomes 100, equal to the start and so empty,
  // while 100..100 is a loop of one frame. A start of 1000 lies past the last frame. Attribute
  // 0x20 turns the loop off whatever the bounds say. The last row has an SMP1 body one byte short
  // and no audio; it gives no loop and no error.
  const std::vector<Case> cases = {
      {ksf_bytes(ramp(1000), 44100, 0, 100, 199), std::make_pair(100, 200)},
      {ksf_bytes(ramp(1000), 44100, 0x20, 100, 199), std::nullopt},
      {ksf_bytes(ramp(1000), 44100, 0, 100, 5000), std::make_pair(100, 1000)},
      {ksf_bytes(ramp(1000), 44100, 0, 100, 99), std::nullopt},
      {ksf_bytes(ramp(1000), 44100, 0, 1000, 1200), std::nullopt},
      {ksf_bytes(ramp(1000), 44100, 0, 100, 100), std::make_pair(100, 101)},
      // The frames the data holds limit the loop too.
      {ksf_bytes(ramp(1000), 44100, 0, 10, 900).substr(0, 48 + 12 + 2 * 500 + 8), std::nullopt},
      {chunk("SMP1", std::string(31, '\0')) + chunk("SMD1", std::string(12, '\0')), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = dir / ("c" + std::to_string(i) + ".KSF");
    std::string bytes = cases[i].bytes;
    // The special row is picked by its position, so a row added ahead of it means changing this
    // index here and in the check below.
    if (i == 6) {
      // Cut the data to 500 frames while the header still says 1000.
      const auto smd1 = bytes.find("SMD1");
      // Rebuilding the chunk gives it a length that matches its shorter body (12 + 1000 bytes); a
      // bare cut would make the chunk walk fail with an overrun before any loop was read.
      bytes = bytes.substr(0, smd1) + chunk("SMD1", bytes.substr(smd1 + 8, 12) + std::string(1000, '\x01'));
    }
    spit(p, bytes);
    const auto loop = read_ksf_loop(p);
    if (i == 6) {
      // The stored end 900 reads as 901, which the header's 1000 frames would allow, but 1000
      // bytes of audio hold 500 frames, and that lower limit wins. The expected value in the table
      // row is not used here.
      EXPECT_EQ(loop, std::make_optional(std::pair<std::int64_t, std::int64_t>(10, 500)));
    } else {
      EXPECT_EQ(loop, cases[i].loop) << i;
    }
  }
  // An odd trailing byte is dropped; an empty sample gives no data.
  spit(dir / "odd.KSF", chunk("SMD1", std::string("\0\0\xAC\x44\x20\0\x01\x10\0\0\0\x01", 12) + "\x12\x34\x56"));
  // Of the three audio bytes 12 34 56, the first two form a frame, returned with its bytes
  // swapped; 56 has no partner.
  EXPECT_EQ(read_ksf_pcm(dir / "odd.KSF").first, "\x34\x12");
}

TEST(KorgImport, KsfRefusals) {
  ScratchDir dir("ksfbad");
  struct Case {
    std::string bytes, message;
  };
  // The numbers after the loop bounds are channels and bits, by default one and 16. In the 0x30
  // row, 0x10 is the bit that marks compressed data and 0x20 merely switches the loop off, as the
  // rows with 0x20 that fail for other reasons show.
  const std::vector<Case> cases = {
      {chunk("SMP1", std::string(32, '\0')), ": no SMD1 audio chunk (not a recognized .KSF)"},
      {chunk("SMD1", std::string(11, '\0')), ": SMD1 chunk shorter than its own header"},
      {ksf_bytes(ramp(10), 44100, 0x20, 0, 9, 1, 8),
       ": unsupported KSF sample format (1 channel(s), 8-bit); only uncompressed 16-bit mono samples can be read"},
      {ksf_bytes(ramp(10), 44100, 0x20, 0, 9, 2, 16),
       ": unsupported KSF sample format (2 channel(s), 16-bit); only uncompressed 16-bit mono samples can be read"},
      {ksf_bytes(ramp(10), 44100, 0x30, 0, 9),
       ": unsupported KSF sample format (1 channel(s), 16-bit, compressed); only uncompressed 16-bit mono samples "
       "can be read"},
      {ksf_bytes(ramp(10), 0, 0x20, 0, 9), ": sample rate 0 (not a usable .KSF)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = dir / ("bad" + std::to_string(i) + ".KSF");
    spit(p, cases[i].bytes);
    EXPECT_EQ(error_of([&] { read_ksf_pcm(p); }), "KorgKmpImportError: " + p.string() + cases[i].message);
  }
  // The header promises 20 bytes but the cut leaves 12 of them (20 - 8), so the chunk runs past
  // the end. That message comes from the chunk walk, which does not know the path, hence no file
  // name in it.
  spit(dir / "over.KSF", chunk("SMD1", std::string(20, '\0')).substr(0, 20));
  EXPECT_EQ(error_of([&] { read_ksf_loop(dir / "over.KSF"); }), "KorgKmpImportError: Chunk b'SMD1' overruns the file");

  // A KMP whose KSF is refused fails as a whole.
  spit(dir / "K.KMP", kmp_bytes("K", {{60, 127, 0, "bad3.KSF"}}));
  // bad3.KSF is the two-channel file written by the loop above and lies beside K.KMP, so it is
  // found and then refused. Unlike a missing sample, which is merely listed, it stops the import.
  EXPECT_NE(error_of([&] { read_kmp(dir / "K.KMP", dir / "ws"); }).find("unsupported KSF sample format"),
            std::string::npos);
}

class KorgKmpImport : public ::testing::Test {
 protected:
  // /lib/PIANO.KMP with MS000000.KSF in PIANO/ and beside, MS000001.KSF
  // missing, MS000002.KSF beside only.
  void SetUp() override {
    fs::create_directories(lib_ / "PIANO");
    write_ksf(lib_ / "PIANO" / "MS000000.KSF", ramp(800), 44100, "zero", 100, 600);
    // This copy has the same name but 50 frames instead of 800, so a wrong search order shows up
    // in the audio and the WAV's size.
    write_ksf(lib_ / "MS000000.KSF", ramp(50), 44100, "decoy", std::nullopt, std::nullopt);
    write_ksf(lib_ / "MS000002.KSF", ramp(300, 11, 200), 48000, "two", std::nullopt, std::nullopt);
    spit(lib_ / "PIANO.KMP", kmp_bytes("Piano", {{0, 35, 0, std::string(SKIPPED_SAMPLE)},
                                                 {48, 59, 12, "MS000000.KSF"},
                                                 {60, 64, 0, "MS000001.KSF"},
                                                 {67, 127, -25, "MS000002.KSF"}}));
  }
  // The library lies in a folder of its own: a list entry may name a file
  // beside the library (../Escape.KMP), and that file goes with the folder.
  ScratchDir outer_{"korg"};
  // The initializer uses outer_, so outer_ must stay declared before this member: members are
  // built in declaration order and destroyed in reverse, which also removes the inner folder
  // first.
  ScratchDir lib_{"lib", outer_.path()};
  ScratchDir ws_{"ws"};
};

TEST_F(KorgKmpImport, ZonesBecomeRegionsWithTheirWavs) {
  // Neither folder level exists yet; the import has to create both.
  const fs::path extract = ws_ / "deep" / "folder";
  const Json result = read_kmp((lib_ / "PIANO.KMP").string(), extract.string());
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  // The comparison covers the order of the keys as well as their names, so moving a field in the
  // result breaks it.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "project_name", "regions", "layers", "zones_total",
                                            "zones_resolved", "missing_samples", "key_mapping_mode"}));
  EXPECT_EQ(result["name"], "Piano");
  // The file has four records, but the placeholder is not counted as a zone. Of the remaining
  // three, one has no KSF.
  EXPECT_EQ(result["zones_total"], 3);
  EXPECT_EQ(result["zones_resolved"], 2);
  EXPECT_EQ(strings(result["missing_samples"]), std::vector<std::string>{"MS000001.KSF"});
  EXPECT_EQ(result["key_mapping_mode"], "native");
  EXPECT_EQ(result["layers"][0]["name"], "Main");
  EXPECT_EQ(result["layers"][0]["regions"], result["regions"]);
  const Json& regions = result["regions"];
  ASSERT_EQ(regions.size(), 2u);
  const Json& a = regions[0];
  const Json& b = regions[1];
  // Ids number the regions that were kept, not the records: the fourth record becomes kmp_rgn_2.
  EXPECT_EQ(a["id"], "kmp_rgn_1");
  EXPECT_EQ(b["id"], "kmp_rgn_2");
  // A zone starts one key above the previous record's top, and the placeholder still takes up its
  // keys: 35 + 1 = 36.
  EXPECT_EQ(std::make_tuple(a["lokey"], a["hikey"], a["pitch_keycenter"]),
            std::make_tuple(Json(36), Json(59), Json(48)));
  // The missing sample's zone keeps 60..64 in the same way, leaving a silent gap; the next region
  // starts at 65 and does not spread downwards.
  EXPECT_EQ(std::make_tuple(b["lokey"], b["hikey"], b["pitch_keycenter"]),
            std::make_tuple(Json(65), Json(127), Json(67)));
  // The tune field is in semitones, so the record's 12 cents become 0.12 and -25 become -0.25.
  EXPECT_EQ(a["tune"], 0.12);
  EXPECT_EQ(b["tune"], -0.25);
  // The cents again in the fields an export request carries (it has no "tune").
  EXPECT_EQ(std::make_pair(a["coarse_tune"], a["fine_tune"]), std::make_pair(Json(0), Json(12)));
  EXPECT_EQ(std::make_pair(b["coarse_tune"], b["fine_tune"]), std::make_pair(Json(0), Json(-25)));
  EXPECT_EQ(a["loop_mode"], "loop_forward");
  EXPECT_EQ(a["loop_start"], 100);
  // The region's end is exclusive: the KSF stores 599.
  EXPECT_EQ(a["loop_end"], 600);
  EXPECT_EQ(b["loop_mode"], "loop_off");
  EXPECT_EQ(a["originalSampleReference"], "MS000000.KSF");
  EXPECT_EQ(a["decode_status"], "decoded");
  EXPECT_EQ(b["sample_rate"], 48000);
  // The stem folder's copy wins over the one beside the KMP.
  const fs::path wav_a = a["absolute_path"].get<std::string>();
  EXPECT_EQ(wav_a, extract / "MS000000.wav");
  EXPECT_TRUE(wav_equals_ksf_data(wav_a, lib_ / "PIANO" / "MS000000.KSF", 44100, ws_));
  EXPECT_TRUE(wav_equals_ksf_data(b["absolute_path"].get<std::string>(), lib_ / "MS000002.KSF", 48000, ws_));
  // A plain WAV: RIFF, a 16-byte "fmt " and "data", nothing else.
  EXPECT_EQ(fs::file_size(wav_a), 44u + 1600u);
  EXPECT_EQ(slurp(wav_a).substr(36, 4), "data");
}

TEST_F(KorgKmpImport, LibgigReadsTheSameMapping) {
  const Json result = read_kmp((lib_ / "PIANO.KMP").string(), (ws_ / "x").string());
  // korg2gig looks in the stem folder only and stops at missing samples.
  fs::create_directories(lib_ / "FULL");
  fs::copy_file(lib_ / "PIANO" / "MS000000.KSF", lib_ / "FULL" / "MS000000.KSF");
  fs::copy_file(lib_ / "MS000002.KSF", lib_ / "FULL" / "MS000002.KSF");
  // The first zone has no record below it, so it reaches down to key 0. Both readers should report
  // 0-59 with root 48 and 60-127 with root 67.
  spit(lib_ / "FULL.KMP", kmp_bytes("Full", {{48, 59, 12, "MS000000.KSF"}, {67, 127, -25, "MS000002.KSF"}}));
  int rc = 0;
  const std::string conversion = sh("cd " + q(lib_.path()) + " && korg2gig -f FULL.KMP " + q(ws_ / "full.gig"), &rc);
  ASSERT_EQ(rc, 0) << conversion;
  const std::string dump = sh("gigdump " + q(ws_ / "full.gig"));
  std::vector<std::string> gig;
  // The two alternatives pick up a region's key range and its tuning as separate matches, in the
  // order gigdump prints them. The list built from our result must push its strings in that same
  // order and spelling.
  const Regex line(R"(KeyRange=(\d+)-(\d+)|UnityNote=(-?\d+), FineTune=(-?\d+))");
  for (const auto& m : line.find_all(dump)) gig.push_back(*m.group(0));
  const Json ours = read_kmp((lib_ / "FULL.KMP").string(), (ws_ / "full").string());
  std::vector<std::string> mine;
  for (const auto& r : ours["regions"]) {
    mine.push_back("KeyRange=" + std::to_string(r["lokey"].get<int>()) + "-" + std::to_string(r["hikey"].get<int>()));
    // The tune is a floating-point number of semitones, so it is rounded, not truncated: 0.29 *
    // 100 comes out just below 29 and a plain cast would give 28.
    mine.push_back("UnityNote=" + std::to_string(r["pitch_keycenter"].get<int>()) +
                   ", FineTune=" + std::to_string(static_cast<int>(std::lround(r["tune"].get<double>() * 100))));
  }
  EXPECT_EQ(gig, mine) << dump.substr(0, 3000);
  EXPECT_EQ(result["zones_resolved"], 2);
}

TEST_F(KorgKmpImport, MissingHostileAndSharedSamples) {
  // Every KSF missing: no regions, yet the folder exists.
  spit(lib_ / "GONE.KMP", kmp_bytes("Gone", {{60, 60, 0, "NOPE.KSF"}, {61, 61, 0, "NOPE.KSF"}}));
  const Json gone = read_kmp((lib_ / "GONE.KMP").string(), (ws_ / "gone").string());
  EXPECT_TRUE(gone["regions"].empty());
  EXPECT_TRUE(fs::is_directory(ws_ / "gone"));
  // Missing samples are listed once per zone, so a name used twice appears twice.
  EXPECT_EQ(strings(gone["missing_samples"]), (std::vector<std::string>{"NOPE.KSF", "NOPE.KSF"}));

  // Names that climb out of the folders are never read.
  write_ksf(ws_ / "outside.KSF", ramp(10), 44100, "o", std::nullopt, std::nullopt);
  fs::create_directories(lib_ / "sub");
  spit(lib_ / "sub" / "EVIL.KMP",
       kmp_bytes("Evil", {{60, 60, 0, "../MS000002.KSF"}, {61, 61, 0, (ws_ / "outside.KSF").string().substr(0, 12)}}));
  const Json evil = read_kmp((lib_ / "sub" / "EVIL.KMP").string(), (ws_ / "evil").string());
  EXPECT_TRUE(evil["regions"].empty());
  // Such names are reported like absent samples; they do not make the import fail.
  EXPECT_EQ(evil["missing_samples"].size(), 2u);

  // Zones sharing one KSF share one WAV.
  spit(lib_ / "SHARE.KMP", kmp_bytes("Share", {{60, 60, 0, "MS000002.KSF"}, {61, 61, 0, "MS000002.KSF"}}));
  const Json shared = read_kmp((lib_ / "SHARE.KMP").string(), (ws_ / "share").string());
  ASSERT_EQ(shared["regions"].size(), 2u);
  EXPECT_EQ(shared["regions"][0]["absolute_path"], shared["regions"][1]["absolute_path"]);
}

// Within one KMP, samples of one name from different folders get their own
// WAVs, a sample with the same bytes as one already converted shares its
// WAV, and what a killed import left half-written is swept.
TEST_F(KorgKmpImport, SameNamesInOneInstrumentAndLeftovers) {
  fs::create_directories(lib_ / "PIANO" / "sub");
  fs::create_directories(lib_ / "PIANO" / "cp");
  // Three files are called S.KSF: this one, a different one in sub and a byte-for-byte copy in cp.
  // They separate the two questions of whether a name is taken and whether the content is already
  // converted.
  write_ksf(lib_ / "PIANO" / "S.KSF", ramp(800), 44100, "top", std::nullopt, std::nullopt);
  write_ksf(lib_ / "PIANO" / "sub" / "S.KSF", ramp(500, 5, 100), 44100, "sub", std::nullopt, std::nullopt);
  fs::copy_file(lib_ / "PIANO" / "S.KSF", lib_ / "PIANO" / "cp" / "S.KSF");
  spit(lib_ / "PIANO.KMP",
       kmp_bytes("Piano", {{48, 59, 0, "S.KSF"}, {60, 64, 0, "sub/S.KSF"}, {65, 127, 0, "cp/S.KSF"}}));
  const fs::path extract = ws_ / "one";
  fs::create_directories(extract);
  const fs::path stale = extract / ".S.wav.tmp-0123456789ab";
  spit(stale, "half a WAV");
  // Sets both the access and the modification time far back, so the file counts as left over from
  // an earlier run and not as one being written now.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);

  const Json result = read_kmp((lib_ / "PIANO.KMP").string(), extract.string());
  const Json& regions = result["regions"];
  ASSERT_EQ(regions.size(), 3u);
  const fs::path first = regions[0]["absolute_path"].get<std::string>();
  const fs::path second = regions[1]["absolute_path"].get<std::string>();
  EXPECT_EQ(first, extract / "S.wav");
  // The name S.wav is already taken by other audio, so the second file gets a number instead of
  // overwriting the first, whose region still points to it.
  EXPECT_EQ(second, extract / "S_2.wav");
  EXPECT_EQ(regions[2]["absolute_path"], regions[0]["absolute_path"]);
  EXPECT_TRUE(wav_equals_ksf_data(first, lib_ / "PIANO" / "S.KSF", 44100, ws_));
  EXPECT_TRUE(wav_equals_ksf_data(second, lib_ / "PIANO" / "sub" / "S.KSF", 44100, ws_));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(extract)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. The sorted list then proves three things at once: the
  // stale file is gone, the copy got no WAV of its own, and the import left no temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"S.wav", "S_2.wav"}));
}

TEST_F(KorgKmpImport, TwoInstrumentsInOneWorkspaceKeepTheirOwnAudio) {
  ScratchDir other("other");
  fs::create_directories(other / "ORGAN");
  // Same file name as the piano's sample but different audio, as happens when two libraries number
  // their samples alike.
  write_ksf(other / "ORGAN" / "MS000000.KSF", ramp(400, -3, 9000), 44100, "organ", std::nullopt, std::nullopt);
  spit(other / "ORGAN.KMP", kmp_bytes("Organ", {{60, 127, 0, "MS000000.KSF"}}));
  const fs::path shared = ws_ / "shared";
  const Json piano = read_kmp((lib_ / "PIANO.KMP").string(), shared.string());
  const Json organ = read_kmp((other / "ORGAN.KMP").string(), shared.string());
  const fs::path piano_wav = piano["regions"][0]["absolute_path"].get<std::string>();
  const fs::path organ_wav = organ["regions"][0]["absolute_path"].get<std::string>();
  EXPECT_EQ(piano_wav.filename(), "MS000000.wav");
  // The name is taken by the earlier import with different content, so the organ moves to a
  // numbered name and the piano's WAV stays valid.
  EXPECT_EQ(organ_wav.filename(), "MS000000_2.wav");
  EXPECT_TRUE(wav_equals_ksf_data(piano_wav, lib_ / "PIANO" / "MS000000.KSF", 44100, ws_));
  EXPECT_TRUE(wav_equals_ksf_data(organ_wav, other / "ORGAN" / "MS000000.KSF", 44100, ws_));
  // Importing the piano again reuses its identical WAV.
  const Json again = read_kmp((lib_ / "PIANO.KMP").string(), shared.string());
  EXPECT_EQ(again["regions"][0]["absolute_path"], piano["regions"][0]["absolute_path"]);
  // Without the content check, a repeated import would add a new numbered copy each time.
  EXPECT_FALSE(fs::exists(shared / "MS000000_3.wav"));
}

TEST_F(KorgKmpImport, KscLists) {
  // The folder named after the KSC is searched before the KSC's own folder.
  fs::create_directories(lib_ / "SET");
  fs::create_directories(lib_ / "SET" / "PIANO");
  fs::copy_file(lib_ / "PIANO" / "MS000000.KSF", lib_ / "SET" / "PIANO" / "MS000000.KSF");
  // Another PIANO.KMP lies in the library folder itself; its inner name is Piano, so the name in
  // the result tells which of the two was opened.
  spit(lib_ / "SET" / "PIANO.KMP", kmp_bytes("Set Piano", {{60, 127, 0, "MS000000.KSF"}}));
  spit(lib_ / "BROKEN.KMP", chunk("MSP1", msp1("b", 0)));
  // The entries mix bare carriage returns with CR LF, and the comment line yields no instrument,
  // which leaves six entries.
  spit(lib_ / "SET.KSC", "#KORG Script Version 1.0\rMISSING.KMP\r\nPIANO.KMP\rBROKEN.KMP\r../Escape.KMP\rx/..\r"
                         "sub/../PIANO.KMP\r");
  // This file really exists where ../Escape.KMP points, so the entry's failure below comes from
  // refusing the name and not from a file that is absent.
  spit(lib_.path().parent_path() / "Escape.KMP", kmp_bytes("Escape", {}));
  const Json result = read_ksc((lib_ / "SET.KSC").string(), (ws_ / "set").string());
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_name", "instruments", "extracted_samples_dir"}));
  EXPECT_EQ(result["project_name"], "SET");
  EXPECT_EQ(result["extracted_samples_dir"], (ws_ / "set").string());
  const Json& list = result["instruments"];
  ASSERT_EQ(list.size(), 6u);
  // A bad entry stays in the list at its place with an error and empty regions, so the other
  // instruments still load.
  EXPECT_EQ(list[0], Json::parse(R"({"name": "MISSING.KMP", "error": "file not found", "regions": []})"));
  EXPECT_EQ(list[1]["name"], "Set Piano");
  // Region ids start again at 1 for each instrument, so they are unique within an instrument but
  // not across the list.
  EXPECT_EQ(list[1]["regions"][0]["id"], "kmp_rgn_1");
  // Each instrument extracts into a subfolder named after its KMP, which keeps equal sample names
  // of different instruments apart.
  EXPECT_EQ(fs::path(list[1]["regions"][0]["absolute_path"].get<std::string>()).parent_path(), ws_ / "set" / "PIANO");
  EXPECT_EQ(list[2]["name"], "BROKEN.KMP");
  EXPECT_EQ(list[2]["error"], (lib_ / "BROKEN.KMP").string() + ": no RLP1 zone list (not a recognized .KMP)");
  // Entries that climb out, end in a parent step or contain one are answered as if absent. The
  // last would shorten to the existing PIANO.KMP, so entries are not simplified before the lookup.
  for (std::size_t i : {3u, 4u, 5u}) EXPECT_EQ(list[i]["error"], "file not found") << i;
  EXPECT_FALSE(fs::exists(ws_ / "Escape"));

  // A byte-order mark stays part of the first entry; a list of nothing is refused.
  spit(lib_ / "BOM.KSC", "\xEF\xBB\xBFPIANO.KMP\n");
  // PIANO.KMP exists, but with the three mark bytes in front the name no longer matches it.
  EXPECT_EQ(read_ksc((lib_ / "BOM.KSC").string(), (ws_ / "bom").string())["instruments"][0]["error"], "file not found");
  spit(lib_ / "EMPTY.KSC", "# nothing\n\n");
  EXPECT_EQ(error_of([&] { read_ksc((lib_ / "EMPTY.KSC").string(), (ws_ / "e").string()); }),
            "KorgKmpImportError: " + (lib_ / "EMPTY.KSC").string() + ": no .KMP references found");
  // An instrument listed with folder parts gets a folder of its last component's stem.
  fs::create_directories(lib_ / "deep");
  fs::copy_file(lib_ / "PIANO.KMP", lib_ / "deep" / "Grand.KMP");
  fs::create_directories(lib_ / "deep" / "Grand");
  // The copied KMP still names the piano's samples, and this is the one placed where it can be
  // found, so the first region comes from it.
  fs::copy_file(lib_ / "MS000002.KSF", lib_ / "deep" / "Grand" / "MS000002.KSF");
  spit(lib_ / "D.KSC", "deep/Grand.KMP\nPIANO.KMP\n");
  const Json deep = read_ksc((lib_ / "D.KSC").string(), (ws_ / "d").string());
  // The middle folder deep is dropped: the result is d/Grand, not d/deep/Grand.
  EXPECT_EQ(fs::path(deep["instruments"][0]["regions"][0]["absolute_path"].get<std::string>()).parent_path(),
            ws_ / "d" / "Grand");
  EXPECT_EQ(deep["instruments"][1]["regions"][0]["id"], "kmp_rgn_1");
}

}  // namespace
}  // namespace qm::formats::korg
