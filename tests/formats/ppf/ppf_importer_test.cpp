// Importing PPF voices into the region model, one voice or the whole pack,
// over packs assembled by the test helper.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "ppf_test_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
namespace sc = qm::formats::scratch;
namespace fs = std::filesystem;
using qm::Json;

namespace {

// A sawtooth kept within the 16-bit range by the remainder. In C++ the remainder takes the sign of
// the dividend, so a negative step falls from 0 instead of wrapping to positive values.
std::vector<std::int16_t> ramp(std::size_t n, int step) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((step * static_cast<int>(i)) % 20000);
  return v;
}

// These three lines depend on their order, since each uses the values before it: samples, then
// waves, then their SHA-1 names. The two waves differ in length, direction and rate, so a mix-up
// is visible.
const std::vector<std::int16_t> kA = ramp(800, 5), kB = ramp(600, -9);
const std::string kWa = ppf::build_ytwv(kA, 44100), kWb = ppf::build_ytwv(kB, 22050);
const std::string kIa = qm::sha1_hex(kWa), kIb = qm::sha1_hex(kWb);

// Times and levels are passed as text and land in the XML unchanged. The tests below read an
// attack of 0.25 back as 25 in the layer and a level of -3.87 as 80.
std::string envelope(const std::string& attack, const std::string& level) {
  return "<amplitudeBlock><attackTime>" + attack + "</attackTime><decay1Time>0</decay1Time><decay1Level>" + level +
         "</decay1Level><decay2Time>0</decay2Time><decay2Level>0</decay2Level><releaseTime>0</releaseTime></amplitudeBlock>";
}

// Without a block the composition is empty, and the layer made from the element then has no
// envelope.
std::string element(const std::string& inner, const std::string& block = "") {
  return "<voiceElement>" + inner + "<blockComposition>" + block + "</blockComposition></voiceElement>";
}

// Elements 1 (an envelope) and 3 (none on its first keybank's slot, one
// later): waveforms 1 and 3 play; waveform 2 has no keybank.
std::string melodic(const std::string& name = "Strings") {
  // Keybanks match elements by position in the list. The empty second string leaves element 2
  // without one, so it makes no layer, and Element 3 ends up at layer index 1.
  const std::string elements = element("", envelope("0.25", "-3.87")) + element("") + element("", envelope("0.5", "0"));
  return t::voice_xml(
      "UNIVERSAL", name, elements,
      {t::keybank_xml(
           0, "C-2", "B2", "A2", t::sample_xml("MONO", kIa, 120, 10, 700),
           "<tuneCoarse>0</tuneCoarse><tuneFine>-25</tuneFine><pan>-0.5</pan><velocityLimitLo>1</velocityLimitLo>"
           "<velocityLimitHi>90</velocityLimitHi>"),
       "",
       t::keybank_xml(1, "C3", "G8", "C4", t::sample_xml("MONO", kIb, 0, 0, 0),
                      "<tuneCoarse>2</tuneCoarse><tuneFine>50</tuneFine>")});
}

// The drum key comes from the element's note limits, not from the keybank: the third element has
// none and so no key, though its keybank says E1. Passing "H1" gives a note name that cannot be
// parsed, which makes the whole voice fail.
std::string drums(const std::string& d1 = "D1") {
  const std::string elements =
      element("<noteLimitLo>" + d1 + "</noteLimitLo><noteLimitHi>" + d1 +
              "</noteLimitHi><drumSetup><alternateGroup>4</alternateGroup></drumSetup>") +
      element("<noteLimitLo>C1</noteLimitLo><noteLimitHi>C1</noteLimitHi>", envelope("0.1", "0")) + element("");
  return t::voice_xml("DRUM_KIT", "Kit", elements,
                      {t::keybank_xml(0, "D1", "D1", "D1", t::sample_xml("MONO", kIa)),
                       t::keybank_xml(1, "C1", "C1", "C1", t::sample_xml("MONO", kIb)),
                       t::keybank_xml(2, "E1", "E1", "E1", t::sample_xml("MONO", kIb))});
}

struct PpfImport : ::testing::Test {
  // Extracted audio goes under the folder named by this variable. Pointing it into the scratch
  // folder keeps the tests' files there.
  void SetUp() override { ::setenv("QUILLMERE_USER_DATA", (dir.path() / "data").c_str(), 1); }
  // The scratch folder goes away with the fixture, so the variable must not outlive it.
  void TearDown() override { ::unsetenv("QUILLMERE_USER_DATA"); }
  // Writes a pack with the title, the voices in order, then both common waves and the extra ones.
  // The second wave is left untitled on purpose, so that its regions have to be named after the
  // voice.
  fs::path pack_of(const std::vector<std::string>& voices, const std::string& file = "Expansion.ppf",
                   const std::vector<std::string>& waves = {}) {
    std::vector<std::string> top = {t::raw_chunk("ETIT", "Pack Title")};
    for (const auto& v : voices) top.push_back(t::voice_blob(v));
    top.push_back(t::wave_blob(kWa, "Tone A"));
    top.push_back(t::wave_blob(kWb));
    top.insert(top.end(), waves.begin(), waves.end());
    sc::spit(dir / file, t::pack(top));
    return dir / file;
  }
  sc::ScratchDir dir{"ppf-import"};
};

// Gives the keys in the order the record holds them, so the comparisons below pin that order as
// well as the set.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

}  // namespace

TEST_F(PpfImport, OneMelodicVoice) {
  const auto path = pack_of({melodic()});
  const fs::path output = dir / "never-created";
  // The output folder is accepted but not used for the samples, so it must not appear.
  const Json inst = ppf::read_ppf_instrument(path, output);
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(keys_of(inst), (std::vector<std::string>{"format", "project_name", "regions", "layers", "layer_adsr",
                                                     "layer_choke", "ppf_uvf_key", "ppf_source_path", "ppf_voice_index",
                                                     "extracted_samples_dir", "mode", "import_report"}));
  EXPECT_EQ(keys_of(inst["import_report"]),
            (std::vector<std::string>{"instrumentName", "packTitle", "format", "voiceType", "mode", "voiceCount",
                                      "voiceIndex", "sampleCount", "totalRegions", "playableRegions", "diagnostics",
                                      "extracted_samples_dir"}));
  const std::string digest = qm::sha256_hex(sc::slurp(path));
  // The folder is named by the SHA-256 of the whole pack file and a fixed suffix, so equal packs
  // share it wherever they lie.
  const fs::path folder = dir / "data" / "materialized-audio" / "PPF" / (digest + "-m1");
  EXPECT_EQ(inst["extracted_samples_dir"], folder.string());
  EXPECT_EQ(inst["import_report"]["extracted_samples_dir"], folder.string());
  EXPECT_EQ(inst["ppf_source_path"], path.string());
  EXPECT_EQ(inst["project_name"], "Strings");
  EXPECT_EQ(inst["mode"], "melodic");
  // Layers are numbered after their elements, so the skipped second element leaves a gap in the
  // names but not in the indexes.
  EXPECT_EQ(inst["layers"], Json::array({"Element 1", "Element 3"}));
  EXPECT_EQ(inst["layer_adsr"][0]["attack"], 25);
  EXPECT_EQ(inst["layer_adsr"][0]["decay1Level"], 80);
  EXPECT_EQ(inst["layer_adsr"][1]["attack"], 50);
  EXPECT_EQ(inst["layer_choke"], Json::array({nullptr, nullptr}));
  // The key is the SHA-1 of the voice's XML, so it changes with an edit to the voice but not to a
  // wave.
  EXPECT_EQ(inst["ppf_uvf_key"], qm::sha1_hex(melodic()));
  const Json& report = inst["import_report"];
  EXPECT_EQ(report["packTitle"], "Pack Title");
  EXPECT_EQ(report["voiceType"], "UNIVERSAL");
  EXPECT_EQ(report["sampleCount"], 2);
  EXPECT_EQ(report["totalRegions"], 2);
  EXPECT_EQ(report["playableRegions"], 2);

  const Json& r0 = inst["regions"][0];
  const Json& r1 = inst["regions"][1];
  EXPECT_EQ(r0["id"], "ppf_rgn_v0_1");
  EXPECT_EQ(r1["id"], "ppf_rgn_v0_2");
  EXPECT_EQ(r0["name"], "Tone A");
  EXPECT_EQ(r1["name"], "Strings_002");  // an untitled wave: the voice title and a number
  // Note names count from C-2 as 0, so A2 is (2 + 2) * 12 + 9 = 57 and B2 is 59.
  EXPECT_EQ(r0["lokey"], 0);
  EXPECT_EQ(r0["hikey"], 59);
  EXPECT_EQ(r0["pitch_keycenter"], 57);
  EXPECT_EQ(r0["hivel"], 90);
  // A coarse tune of 0 and a fine one of -25 make -25 cents. That is stored as -1 semitone and +75
  // cents, keeping the fine part positive, while "tune" holds the sum in semitones. The second
  // region's 2 and 50 need no such shift.
  EXPECT_EQ(r0["coarse_tune"], -1);
  EXPECT_EQ(r0["fine_tune"], 75.0);
  EXPECT_EQ(r0["tune"], -0.25);
  EXPECT_EQ(r0["pan"], -50.0);
  EXPECT_EQ(r0["loop_mode"], "loop_forward");
  // The loop start of 10 lies before the sample start of 120, and both come through as written in
  // the voice.
  EXPECT_EQ(r0["loop_start"], 10);
  EXPECT_EQ(r0["loop_end"], 700);
  EXPECT_EQ(r0["sample_start"], 120);
  EXPECT_EQ(r0["trimStart"], 120);
  EXPECT_EQ(r0["layerIndex"], 0);
  EXPECT_EQ(r0["layerName"], "Element 1");
  EXPECT_EQ(r0["mapping_source"], "native");
  EXPECT_EQ(r0["decode_status"], "decoded");
  EXPECT_EQ(r0["playable"], true);
  EXPECT_EQ(r0["ppf_keybank"], 0);
  EXPECT_EQ(r0["ppf_wave_euid"], kIa);
  EXPECT_EQ(r0["ppf_center_note"], 57);
  // These keys belong to other kinds of region and must be absent here, not null.
  EXPECT_FALSE(r0.contains("low_key"));
  EXPECT_FALSE(r0.contains("drum_key"));
  // The frame count may be left out, but if present it must be the wave's 800.
  EXPECT_FALSE(r0.contains("frames") && r0["frames"] != 800);
  EXPECT_EQ(r1["layerIndex"], 1);
  EXPECT_EQ(r1["layerName"], "Element 3");
  EXPECT_EQ(r1["coarse_tune"], 2);
  EXPECT_EQ(r1["fine_tune"], 50.0);
  // A start of 0 is given as null, and a loop from 0 to 0 turns looping off.
  EXPECT_EQ(r1["trimStart"], nullptr);
  EXPECT_EQ(r1["loop_mode"], "loop_off");
  EXPECT_EQ(r1["sample_rate"], 22050);
  // The region's sample decodes to the wave's samples, bit for bit.
  SF_INFO info{};
  SNDFILE* f = sf_open(r1["absolute_path"].get<std::string>().c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(info.frames));
  // The read counts frames, and the buffer has one slot for each, which is enough because the wave
  // is mono.
  sf_readf_short(f, pcm.data(), info.frames);
  sf_close(f);
  EXPECT_EQ(pcm, kB);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

TEST_F(PpfImport, RepeatedImportsShareTheFolderAndWriteNothing) {
  // Both voices use the same two waves, so the second import meets files that the first has
  // already written.
  const auto path = pack_of({melodic(), melodic("Second")});
  const Json first = ppf::read_ppf_instrument(path, dir / "o");
  const fs::path wav = first["regions"][0]["absolute_path"].get<std::string>();
  struct stat before {};
  ASSERT_EQ(::stat(wav.c_str(), &before), 0);
  const Json all = ppf::read_ppf_all(path, dir / "o");
  EXPECT_EQ(all["instruments"][0]["layers"][0]["regions"][0]["absolute_path"], wav.string());
  struct stat after {};
  ASSERT_EQ(::stat(wav.c_str(), &after), 0);
  // An equal inode shows that the file was not replaced, and an equal time that it was not
  // rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A copy with one byte changed lands elsewhere.
  std::string bytes = sc::slurp(path);
  bytes[6] = '\x01';  // a header of 256 bytes: still a valid pack
  // Byte 6 belongs to the header's big-endian length, so setting it to 1 makes the length 0x100.
  // The same 256 bytes have to follow the length field, or the chunks after it would be misread.
  bytes.insert(8, std::string(256, '\0'));
  sc::spit(dir / "copy.ppf", bytes);
  EXPECT_NE(ppf::read_ppf_instrument(dir / "copy.ppf", dir / "o")["extracted_samples_dir"],
            first["extracted_samples_dir"]);
  // A file that no longer decodes stays a region but is not playable.
  sc::spit(wav, "not audio");
  // The file is found in its place and is not written again, so the spoiled content stays. The
  // region is still counted in the total, but not among the playable ones.
  const Json again = ppf::read_ppf_instrument(path, dir / "o");
  EXPECT_EQ(again["import_report"]["totalRegions"], 2);
  EXPECT_EQ(again["import_report"]["playableRegions"], 1);
  EXPECT_EQ(again["regions"][0]["playable"], false);
}

TEST_F(PpfImport, DrumLayersAndOneVoiceAlone) {
  const auto path = pack_of({drums(), melodic(""), drums()});
  // Voices are picked by an index from 0, so this is the second of the two kits.
  const Json kit = ppf::read_ppf_instrument(path, dir / "o", {2});
  EXPECT_EQ(kit["mode"], "drums");
  // Drum layers are sorted by key, not by element: C1 is 36 and D1 38, so the first region, on D1,
  // lands in layer 1.
  EXPECT_EQ(kit["layers"], Json::array({"C1", "D1"}));
  EXPECT_EQ(kit["regions"][0]["layerIndex"], 1);
  EXPECT_EQ(kit["regions"][0]["id"], "ppf_rgn_v2_1");
  EXPECT_EQ(kit["regions"][1]["layerIndex"], 0);
  EXPECT_EQ(kit["regions"][2]["layerIndex"], 0);  // no drum key: layer 0
  // Choke groups and envelopes follow the sorted layers. D1 brings the group 4 and no envelope; C1
  // has an attack of 0.1, read as 10, and no group.
  EXPECT_EQ(kit["layer_choke"], Json::array({nullptr, 4}));
  EXPECT_EQ(kit["layer_adsr"][0]["attack"], 10);
  EXPECT_EQ(kit["layer_adsr"][1], nullptr);
  // Read alone, voice 2 claims "Kit 2" after voice 0 took "Kit".
  EXPECT_EQ(kit["regions"][1]["name"], "Kit 2_002");
  // Nameless voice: the pack title claimed.
  EXPECT_EQ(ppf::read_ppf_instrument(path, dir / "o", {1})["project_name"], "Pack Title");
  try {
    (void)ppf::read_ppf_instrument(path, dir / "o", {3});
    // Reached when nothing was thrown, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const ppf::PpfError& e) {
    // Index 3 is the first one past the end of a pack of three.
    EXPECT_STREQ(e.what(), "voice index 3 out of range \u2014 pack holds 3 voice(s)");
  }
  // A drum voice without any drum key, a melodic one without element numbers.
  const auto plain =
      pack_of({t::voice_xml("DRUM_KIT", "K", "", {t::keybank_xml(0, "C1", "C2", "C1", t::sample_xml("MONO", kIa))}),
               t::voice_xml("UNIVERSAL", "M", "", {t::keybank_xml(0, "C1", "C2", "C1", t::sample_xml("MONO", kIa))})},
              "plain.ppf");
  // With no elements to name the layer after, a drum voice falls back to "Layer 1" and a melodic
  // one to "Element 1".
  EXPECT_EQ(ppf::read_ppf_instrument(plain, dir / "o", {0})["layers"], Json::array({"Layer 1"}));
  EXPECT_EQ(ppf::read_ppf_instrument(plain, dir / "o", {1})["layers"], Json::array({"Element 1"}));
}

TEST_F(PpfImport, WholePackSkipsFailingVoices) {
  const auto path =
      pack_of({drums(), drums("H1"), melodic(), melodic(), drums(),
               t::voice_xml("", "Typeless", "", {t::keybank_xml(0, "C1", "C1", "C1", t::sample_xml("MONO", kIa))})});
  const Json project = ppf::read_ppf_all(path, dir / "o");
  EXPECT_EQ(keys_of(project),
            (std::vector<std::string>{"instruments", "activeInstrumentId", "project_name", "mode", "import_report"}));
  const Json& instruments = project["instruments"];
  // Six voices go in and the one with "H1" drops out without stopping the rest.
  ASSERT_EQ(instruments.size(), 5u);
  EXPECT_EQ(instruments[0]["instrumentId"], "ppf_instrument_0");
  // Ids keep the voice's place in the pack, so the skipped voice leaves a gap: the second
  // instrument is number 2.
  EXPECT_EQ(instruments[1]["instrumentId"], "ppf_instrument_2");
  EXPECT_EQ(project["activeInstrumentId"], "ppf_instrument_0");
  // The project is named after the file without its extension, not after the pack's title.
  EXPECT_EQ(project["project_name"], "Expansion");
  // drums, melodic, melodic, drums, melodic(typeless): melodic wins 3 to 2.
  EXPECT_EQ(project["mode"], "melodic");
  const Json& report = project["import_report"];
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"format", "instrumentName", "voiceCount", "instruments_created",
                                                       "totalRegions", "modes", "skipped"}));
  EXPECT_EQ(report["modes"].dump(), R"({"drums":2,"melodic":3})");
  EXPECT_EQ(report["voiceCount"], 6);
  EXPECT_EQ(report["instruments_created"], 5);
  // The message counts voices from 1, so "voice 2" is index 1.
  EXPECT_EQ(report["skipped"], Json::array({"voice 2: unparseable note name 'H1'"}));
  // Counts the regions in the layers themselves, to hold the reported total against what was
  // delivered.
  std::int64_t sum = 0;
  for (const auto& inst : instruments)
    for (const auto& layer : inst["layers"]) sum += static_cast<std::int64_t>(layer["regions"].size());
  EXPECT_EQ(report["totalRegions"], sum);

  const Json& kit = instruments[0];
  EXPECT_EQ(keys_of(kit), (std::vector<std::string>{"instrumentId", "name", "layers", "selectedLayerId", "sourceFormat",
                                                    "sourceInstrumentIndex", "ppfUvfKey", "ppfSourcePath",
                                                    "ppfVoiceIndex", "voiceType"}));
  EXPECT_EQ(kit["voiceType"], "DRUM_KIT");
  // In the whole-pack form a missing choke group or envelope leaves its key out, where the
  // one-voice form has null.
  EXPECT_EQ(kit["layers"][1]["chokeGroup"], 4);
  EXPECT_FALSE(kit["layers"][0].contains("chokeGroup"));
  EXPECT_FALSE(kit["layers"][1].contains("adsr"));
  EXPECT_FALSE(kit["layers"][1]["regions"][0].contains("ppf_eg_fields"));
  const Json& strings = instruments[1];
  EXPECT_EQ(strings["layers"][0]["layerId"], "ppf_layer_2_0");
  EXPECT_EQ(strings["selectedLayerId"], "ppf_layer_2_0");
  EXPECT_EQ(strings["ppfVoiceIndex"], 2);
  const Json& layer = strings["layers"][0];
  EXPECT_EQ(layer["adsr"]["attack"], 25);
  // Taken by value, so the change made to it below stays out of the project.
  Json region = layer["regions"][0];
  // The region keeps the attack in seconds, 0.25, while the layer's adsr holds the same attack as
  // 25.
  EXPECT_EQ(region["ampeg_attack"], 0.25);
  EXPECT_EQ(region["ampeg_sustain"], 80.0);
  EXPECT_EQ(region["ppf_eg_fields"]["ampeg_attack"], 0.25);
  region["ppf_eg_fields"]["ampeg_attack"] = 9.0;
  EXPECT_EQ(region["ampeg_attack"], 0.25);  // a separate copy
  EXPECT_EQ(instruments[2]["name"], "Strings");
  // The voice without a type still imports and counts as melodic, but no voiceType key is written.
  EXPECT_FALSE(instruments[4].contains("voiceType"));

  // Two voices of one name: the second's untitled waves are named after "Same 2".
  const std::string x = t::simple_wave({1, 2, 3}), y = t::simple_wave({4, 5, 6});
  auto voice = [](const std::string& wave) {
    return t::voice_xml("UNIVERSAL", "Same", "",
                        {t::keybank_xml(0, "C1", "C1", "C1", t::sample_xml("MONO", qm::sha1_hex(wave)))});
  };
  const auto same = pack_of({voice(x), voice(y)}, "same.ppf", {t::wave_blob(x), t::wave_blob(y)});
  const Json both = ppf::read_ppf_all(same, dir / "o")["instruments"];
  // The instruments keep the plain name; the number added to tell the voices apart shows just in
  // the names of the waves.
  EXPECT_EQ(both[0]["name"], "Same");
  EXPECT_EQ(both[1]["name"], "Same");
  EXPECT_EQ(both[0]["layers"][0]["regions"][0]["name"], "Same_001");
  EXPECT_EQ(both[1]["layers"][0]["regions"][0]["name"], "Same 2_001");
}

TEST_F(PpfImport, WholePackFailuresAndFirstVoiceSkipped) {
  const auto first_bad = pack_of({drums("H1"), drums()}, "first.ppf");
  // The active instrument is the first that was imported, not the first in the pack.
  EXPECT_EQ(ppf::read_ppf_all(first_bad, dir / "o")["activeInstrumentId"], "ppf_instrument_1");
  // A failure that is no PpfError carries its type: a wave the writer refuses.
  const std::string zero_rate = t::simple_wave({1, 2, 3}, 1, 0);
  const auto typed =
      pack_of({t::voice_xml("UNIVERSAL", "Z", "",
                            {t::keybank_xml(0, "C1", "C1", "C1", t::sample_xml("MONO", qm::sha1_hex(zero_rate)))}),
               drums()},
              "typed.ppf", {t::wave_blob(zero_rate, "Zero")});
  const Json skipped = ppf::read_ppf_all(typed, dir / "o")["import_report"]["skipped"];
  ASSERT_EQ(skipped.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(skipped[0].get<std::string>().rfind("voice 1: ValueError: ", 0), 0u) << skipped[0];
  // Seven failing voices: exactly the first five reasons.
  const auto all_bad = pack_of(std::vector<std::string>(7, drums("H1")), "bad.ppf");
  try {
    (void)ppf::read_ppf_all(all_bad, dir / "o");
    ADD_FAILURE();
  } catch (const ppf::PpfError& e) {
    // With no voice left the import throws instead of returning an empty project. The reasons are
    // joined by semicolons and stop after the fifth, though seven voices fail.
    std::string expected = "no voice in this pack could be imported; ";
    for (int v = 1; v <= 5; ++v)
      expected += (v > 1 ? "; " : "") + std::string("voice ") + std::to_string(v) + ": unparseable note name 'H1'";
    EXPECT_EQ(std::string(e.what()), expected);
  }
  sc::spit(dir / "junk.ppf", "RIFF....");
  EXPECT_THROW((void)ppf::read_ppf_all(dir / "junk.ppf", dir / "o"), ppf::PpfError);
}

TEST_F(PpfImport, AWholePackImportOfALongPackLandsWhereOneVoiceDoes) {
  // Over 8 MiB of wave: the whole-pack import hashes it piece by piece
  // behind the read; the one-voice import hashes the bytes it has read.
  const std::string long_wave = ppf::build_ytwv(ramp(5'000'000, 3), 44100);
  const auto path = pack_of({melodic()}, "Long.ppf", {t::wave_blob(long_wave, "Long")});
  // Guards the premise: with a shorter pack the test would still pass but would no longer reach
  // the piecewise path.
  ASSERT_GT(fs::file_size(path), std::uintmax_t{8} << 20);
  const Json one = ppf::read_ppf_instrument(path, dir / "o");
  const Json all = ppf::read_ppf_all(path, dir / "o");
  const fs::path wav = all["instruments"][0]["layers"][0]["regions"][0]["absolute_path"].get<std::string>();
  // The folder name holds the file's digest, so equal folders mean that both ways of hashing gave
  // the same result.
  EXPECT_EQ(wav.parent_path().string(), one["extracted_samples_dir"].get<std::string>());
}

namespace {

// The frames of a 16-bit WAV, interleaved.
std::vector<std::int16_t> wav_frames(const fs::path& path, int& channels) {
  // A file that cannot be opened gives an empty list and leaves the channel count as it was. The
  // buffer holds frames times channels because the read call counts frames, each with a sample for
  // every channel.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, out.data(), info.frames);
  sf_close(f);
  channels = info.channels;
  return out;
}

}  // namespace

// Waves too large to be read with the pack's structure are read as they
// are checked and as their files are written: every file must still hold
// its wave whole, for a wave two voices share, for both halves of a pair,
// and a wave whose content does not match its name must still be caught.
TEST_F(PpfImport, LargeWavesAreReadWholeWhenTheyAreUsed) {
  // Each ramp has its own step, so samples taken from the wrong wave or cut short would not
  // compare equal.
  const std::vector<std::int16_t> mono = ramp(70'001, 7), left = ramp(50'000, 11), right = ramp(50'000, -13);
  const std::string wm = ppf::build_ytwv(mono, 44100), wl = ppf::build_ytwv(left, 44100),
                    wr = ppf::build_ytwv(right, 44100);
  const std::string wrong = ppf::build_ytwv(ramp(40'000, 17), 44100);
  // Takes the name of the mono wave and changes its last digit. The result still has 40 hex
  // digits, cannot equal that wave's own name, and does not match the content it is given to.
  const std::string wrong_id = qm::sha1_hex(wm).substr(0, 39) + (qm::sha1_hex(wm).back() == 'a' ? "b" : "a");
  auto mono_voice = [&](const std::string& name) {
    return t::voice_xml("UNIVERSAL", name, "",
                        {t::keybank_xml(0, "C1", "C1", "C1", t::sample_xml("MONO", qm::sha1_hex(wm)))});
  };
  // A left and a right sample in one keybank form a single region, whose file has two channels.
  const std::string stereo = t::voice_xml(
      "UNIVERSAL", "Wide", "",
      {t::keybank_xml(0, "C2", "C2", "C2",
                      t::sample_xml("LEFT", qm::sha1_hex(wl)) + t::sample_xml("RIGHT", qm::sha1_hex(wr)))});
  const auto path = pack_of({mono_voice("First"), stereo, mono_voice("Second")}, "Large.ppf",
                            {t::wave_blob(wm, "Big"), t::wave_blob(wl, "L"), t::wave_blob(wr, "R"),
                             t::wave_blob(wrong, "Wrong", wrong_id)});
  const Json project = ppf::read_ppf_all(path, dir / "o");
  const Json& instruments = project["instruments"];
  // The misnamed wave is in the pack but no voice plays it, so all three voices still import.
  ASSERT_EQ(instruments.size(), 3u) << project.dump();
  int channels = 0;
  // Instruments 0 and 2 share the mono wave, so its content must be complete for both.
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    const fs::path wav = instruments[i]["layers"][0]["regions"][0]["absolute_path"].get<std::string>();
    EXPECT_EQ(wav_frames(wav, channels), mono) << wav;
    EXPECT_EQ(channels, 1);
  }
  // Builds the expected pair frame by frame, left before right, so swapped halves would fail.
  std::vector<std::int16_t> both;
  for (std::size_t f = 0; f < left.size(); ++f) {
    both.push_back(left[f]);
    both.push_back(right[f]);
  }
  const fs::path pair = instruments[1]["layers"][0]["regions"][0]["absolute_path"].get<std::string>();
  EXPECT_EQ(wav_frames(pair, channels), both);
  EXPECT_EQ(channels, 2);
  // The check reads the waves too: the one named wrongly is found.
  const ppf::PpfPack pack = ppf::parse_ppf(ppf::read_pack_image(path));
  ASSERT_EQ(pack.sha1_mismatches.size(), 1u);
  // The report gives the name the wave was stored under and the hash its content really has.
  EXPECT_EQ(pack.sha1_mismatches[0].euid, wrong_id);
  EXPECT_EQ(pack.sha1_mismatches[0].sha1, qm::sha1_hex(wrong));
}
