// The voice reader over packs assembled by the test helper: regions and
// diagnostics, the WAV files it writes (checked with libsndfile and
// sndfile-info), their names, and reads from several threads at once.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_support.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_voice_reader.hpp"
#include "ppf_test_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
namespace sc = qm::formats::scratch;
namespace fs = std::filesystem;
using qm::Json;

namespace {

// Assembles complete packs in a scratch folder, reads them with ppf::read_ppf, and checks the
// returned Json, the error messages and the WAV files on disk. The sound comes from ramps, kept
// within 16 bits by the modulo, which are encoded once and identified by the SHA-1 of their
// encoded bytes. Voice XML names its waves by these ids and the wave blobs carry the same bytes,
// which is how a keybank finds its sound. A test builds voice and wave blobs, writes them as a
// pack and reads it into a folder of its own, so that file names and folder contents can be
// compared exactly.
std::vector<std::int16_t> ramp(std::size_t n, int step, int start = 0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((start + step * static_cast<int>(i)) % 30000);
  return v;
}

// Returns interleaved samples. On a file that cannot be opened it records a failure, returns an
// empty vector and leaves channels and rate as they were, because EXPECT_NE does not end the
// function.
std::vector<std::int16_t> read_wav(const fs::path& p, int& channels, int& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << p;
  if (f == nullptr) return {};
  // The whole format word is compared, so another container variant or bit depth fails too.
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The buffer is sized in samples, frames times channels, while sf_readf_short counts in frames.
  std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, out.data(), info.frames);
  sf_close(f);
  channels = info.channels;
  rate = info.samplerate;
  return out;
}

// The order of the members matters: they are initialised as declared, so the ramps must precede
// the encoded waves and these must precede their ids. The right ramp is ten frames shorter than
// the left, which provokes the pair diagnostics and the cut to 990 frames.
struct Waves {
  std::vector<std::int16_t> a = ramp(1000, 7), l = ramp(1000, 3, 5), r = ramp(990, -2, 100);
  std::string wa = ppf::build_ytwv(a, 44100), wl = ppf::build_ytwv(l, 48000), wr = ppf::build_ytwv(r, 48000);
  std::string ia = qm::sha1_hex(wa), il = qm::sha1_hex(wl), ir = qm::sha1_hex(wr);
};

// Built on first use and shared by all tests, so a voice and the wave blobs made separately from
// it agree on the ids.
const Waves& waves() {
  static const Waves w;
  return w;
}

// Keybanks 0 to 2 are usable: a looped mono wave, the same wave as a one-shot with blanks around
// its id, and a stereo pair. Keybanks 3 to 7 each break one rule about sample positions and must
// be skipped. All eight share the one element, whose attack is 0.5.
std::string melodic_voice() {
  const Waves& w = waves();
  const std::string element = "<voiceElement><blockComposition><amplitudeBlock><attackTime>0.5</attackTime>"
                              "<decay1Time>0</decay1Time><decay1Level>0</decay1Level><decay2Time>0</decay2Time>"
                              "<decay2Level>0</decay2Level><releaseTime>0</releaseTime></amplitudeBlock>"
                              "</blockComposition></voiceElement>";
  return t::voice_xml(
      "UNIVERSAL", "Keys", element,
      {t::keybank_xml(0, "C-2", "B2", "C3", t::sample_xml("MONO", w.ia, 12, 10, 900)) +
       t::keybank_xml(1, "C3", "G8", "", t::sample_xml("", " " + w.ia + " ", 0, 10, 900), "<oneShot>ON</oneShot>") +
       t::keybank_xml(2, "C4", "C5", "D4",
                      t::sample_xml("LEFT", w.il, 0, 10, 900) + t::sample_xml("RIGHT", w.ir, 0, 10, 899),
                      "<velocityLimitLo>0</velocityLimitLo><velocityLimitHi>200</velocityLimitHi>"
                      "<tuneCoarse>-1</tuneCoarse><tuneFine>25</tuneFine><pan>0.5</pan>") +
       t::keybank_xml(3, "C1", "C1", "", t::sample_xml("MONO", w.ia) + t::sample_xml("LEFT", w.il)) +
       t::keybank_xml(4, "C1", "C1", "", "") +
       t::keybank_xml(5, "C1", "C1", "", t::sample_xml("LEFT", w.il) + t::sample_xml("SURROUND", "nope")) +
       t::keybank_xml(6, "C1", "C1", "",
                      t::sample_xml("LEFT", w.il) + t::sample_xml("left", w.il) + t::sample_xml("RIGHT", w.ir)) +
       t::keybank_xml(7, "C1", "C1", "", t::sample_xml("LEFT", "missing"))});
}

// The two entries pair with the two elements in order. The first element is a single key, D1, with
// a pan and a choke group; the second is empty, so its keybank has to manage with its own limits.
std::string drum_voice() {
  const Waves& w = waves();
  const std::string elements =
      "<voiceElement><noteLimitLo>D1</noteLimitLo><noteLimitHi>D1</noteLimitHi><pan>0.25</pan>"
      "<drumSetup><alternateGroup>2</alternateGroup></drumSetup></voiceElement><voiceElement/>";
  return t::voice_xml("DRUM_KIT", "Kit", elements,
                      {t::keybank_xml(0, "C3", "C4", "E3", t::sample_xml("MONO", w.ia), "<pan>0.5</pan>"),
                       t::keybank_xml(1, "C3", "C4", "E3", t::sample_xml("MONO", w.ia), "<pan>1.5</pan>")});
}

std::string voice_of(const std::string& type, const std::string& name, const std::string& keybanks) {
  return t::voice_xml(type, name, "", {keybanks});
}

// Each test gets a fresh fixture and so a fresh folder. The user data folder is redirected into
// it, which keeps voice XML cached by one test out of the next; the variable holds for the whole
// process and is removed afterwards.
struct PpfVoiceReader : ::testing::Test {
  void SetUp() override { ::setenv("QUILLMERE_USER_DATA", (dir.path() / "data").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUILLMERE_USER_DATA"); }

  // Puts the pack title first and then the blobs in the order given; voice indexes follow that
  // order. A second pack in the same test needs a name of its own to stand beside the first.
  fs::path write_pack(const std::vector<std::string>& blobs, const std::string& name = "pack.ppf") {
    std::vector<std::string> top = {t::raw_chunk("ETIT", "Test Pack")};
    top.insert(top.end(), blobs.begin(), blobs.end());
    const fs::path p = dir / name;
    sc::spit(p, t::pack(top));
    return p;
  }
  // The order is mono, left, right, and tests pick single waves by index, so it must not change.
  std::vector<std::string> wave_blobs(const std::string& left_title = "Piano L",
                                      const std::string& right_title = "Piano R") {
    const Waves& w = waves();
    return {t::wave_blob(w.wa, "Piano"), t::wave_blob(w.wl, left_title), t::wave_blob(w.wr, right_title)};
  }
  std::string refusal(const fs::path& pack, std::int64_t index = 0) { return refusal_into(pack, dir / "out", index); }
  // Returns the error's message, or "(read)" when the read succeeds, so both outcomes can be
  // compared as strings. Exceptions other than PpfError pass through.
  std::string refusal_into(const fs::path& pack, const fs::path& out, std::int64_t index = 0) {
    try {
      (void)ppf::read_ppf(pack, out, {index});
    } catch (const ppf::PpfError& e) {
      return e.what();
    }
    return "(read)";
  }
  sc::ScratchDir dir{"ppf-reader"};
};

}  // namespace

TEST_F(PpfVoiceReader, MelodicVoiceRegionsDiagnosticsAndFiles) {
  const Waves& w = waves();
  auto blobs = wave_blobs();
  blobs.insert(blobs.begin(), t::voice_blob(melodic_voice()));
  blobs.push_back(t::wave_blob("FORM-bad", std::nullopt, std::string(40, 'e')));  // a checksum mismatch
  const auto pack = write_pack(blobs);
  // Neither folder exists yet, so the reader has to create both levels.
  const fs::path out = dir / "out" / "deeper";
  const Json res = ppf::read_ppf(pack, out);

  std::vector<std::string> keys;
  for (const auto& [k, v] : res.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pack_title", "voice_name", "voice_type", "mode", "voice_count", "regions",
                                            "assets", "diagnostics", "uvf_key"}));
  EXPECT_EQ(res["pack_title"], "Test Pack");
  EXPECT_EQ(res["voice_name"], "Keys");
  EXPECT_EQ(res["mode"], "melodic");
  EXPECT_EQ(res["voice_count"], 1);
  // The key is the SHA-1 of the voice's XML text; it is null when the XML cannot be cached, which
  // a later test covers.
  EXPECT_EQ(res["uvf_key"], qm::sha1_hex(melodic_voice()));
  // The order is part of the check: the pack's own finding comes first, then the keybanks in
  // sequence. Keybank 2 gives two lines, one for metadata taken from LEFT and one for interleaving
  // the shorter count, min(1000, 990) = 990.
  EXPECT_EQ(
      res["diagnostics"],
      Json::array(
          {"EUID/SHA1 mismatch on wave '" + std::string(40, 'e') + "'",
           "keybank 2: L/R metadata mismatch (loopEndPoint: L=900 R=899; COMM.frames: L=1000 R=990) \u2014 using LEFT's values",
           "keybank 2: frame counts differ (L=1000 R=990) \u2014 interleaving 990",
           "keybank 3: MONO mixed with LEFT/RIGHT \u2014 keybank skipped", "keybank 4: no samples \u2014 skipped",
           "keybank 5: unknown sample position(s) ['LEFT', 'SURROUND'] \u2014 keybank skipped",
           "keybank 6: duplicate sample positions \u2014 keybank skipped",
           "keybank 7: LEFT without RIGHT \u2014 keybank skipped"}));
  const Json& regions = res["regions"];
  // Eight keybanks less the five skipped leave three, so regions 0, 1 and 2 come from keybanks 0,
  // 1 and 2.
  ASSERT_EQ(regions.size(), 3u);
  std::vector<std::string> region_keys;
  for (const auto& [k, v] : regions[0].items()) region_keys.push_back(k);
  EXPECT_EQ(region_keys,
            (std::vector<std::string>{"keybank",     "element",     "asset",    "channels",     "sample_rate",
                                      "frames",      "lokey",       "hikey",    "lovel",        "hivel",
                                      "root",        "center_note", "volume",   "pan",          "tune",
                                      "fixed_pitch", "one_shot",    "drum_key", "adsr",         "choke_group",
                                      "loop_mode",   "loop_start",  "loop_end", "sample_start", "ppf_wave_euid"}));
  EXPECT_EQ(regions[0]["asset"], (out / "Piano.wav").string());
  EXPECT_EQ(regions[1]["asset"], regions[0]["asset"]);  // one file for a shared wave
  // With C3 as 60, C-2 is 0 and B2 is 59.
  EXPECT_EQ(regions[0]["lokey"], 0);
  EXPECT_EQ(regions[0]["hikey"], 59);
  EXPECT_EQ(regions[0]["root"], 60);
  EXPECT_EQ(regions[0]["loop_mode"], "loop_forward");
  EXPECT_EQ(regions[0]["loop_start"], 10);
  EXPECT_EQ(regions[0]["loop_end"], 900);
  EXPECT_EQ(regions[0]["sample_start"], 12);
  EXPECT_EQ(regions[0]["adsr"]["attack"], 50);
  EXPECT_EQ(regions[0]["ppf_wave_euid"], w.ia);
  EXPECT_EQ(regions[1]["root"], 60);               // no centre note
  EXPECT_EQ(regions[1]["loop_mode"], "loop_off");  // one-shot
  EXPECT_EQ(regions[1]["loop_start"], nullptr);
  const Json& pair = regions[2];
  EXPECT_EQ(pair["asset"], (out / "Piano L.wav").string());
  EXPECT_EQ(pair["channels"], 2);
  // This is LEFT's declared count, in line with the diagnostic; the file itself holds the 990
  // interleaved frames checked below.
  EXPECT_EQ(pair["frames"], 1000);
  EXPECT_EQ(pair["sample_rate"], 48000);
  EXPECT_EQ(pair["lovel"], 0);
  // The limit of 200 is brought down to 127, while the stored 0 stays.
  EXPECT_EQ(pair["hivel"], 127);
  // Coarse tuning counts semitones and fine tuning hundredths: -1 + 25 / 100 = -0.75. The pan is
  // scaled by 100, so 0.5 becomes 50.
  EXPECT_EQ(pair["tune"], -0.75);
  EXPECT_EQ(pair["pan"], 50.0);
  EXPECT_EQ(pair["root"], 74);
  EXPECT_EQ(pair["center_note"], 74);
  EXPECT_EQ(pair["ppf_wave_euid"], w.il + "|" + w.ir);
  // Each file is listed once, although two regions use Piano.wav. The list is not in region order:
  // "Piano L.wav" comes first because a blank sorts before a full stop.
  EXPECT_EQ(res["assets"], Json::array({(out / "Piano L.wav").string(), (out / "Piano.wav").string()}));

  int channels = 0, rate = 0;
  // The file holds the complete wave; the sample start of 12 and the loop points live in the
  // region and cut nothing away.
  EXPECT_EQ(read_wav(out / "Piano.wav", channels, rate), w.a);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 44100);
  const auto stereo = read_wav(out / "Piano L.wav", channels, rate);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 48000);
  ASSERT_EQ(stereo.size(), 2u * 990u);
  // Frame f has its left sample at 2f and its right one at 2f + 1, so swapped channels or a
  // shifted start would fail here.
  for (std::size_t f = 0; f < 990; ++f) {
    ASSERT_EQ(stereo[2 * f], w.l[f]);
    ASSERT_EQ(stereo[2 * f + 1], w.r[f]);
  }
  // A second look at the header by a separate tool. The searched texts include its column spacing,
  // so a change in that layout would fail the test without any change in the WAV.
  const std::string info = sc::sh("sndfile-info " + sc::q(out / "Piano L.wav"));
  EXPECT_NE(info.find("Frames      : 990"), std::string::npos) << info;
  EXPECT_NE(info.find("Bit Width     : 16"), std::string::npos) << info;
}

TEST_F(PpfVoiceReader, DrumModeKeysPansAndChokeGroups) {
  const auto pack = write_pack({t::voice_blob(drum_voice()), wave_blobs()[0]});
  const Json res = ppf::read_ppf(pack, dir / "out");
  EXPECT_EQ(res["mode"], "drums");
  const Json& r = res["regions"];
  ASSERT_EQ(r.size(), 2u);
  // The element's single key D1 is 38 and replaces the keybank's range C3 to C4 as well as the
  // root. The centre note E3 is still reported, as 64.
  EXPECT_EQ(r[0]["lokey"], 38);
  EXPECT_EQ(r[0]["hikey"], 38);
  EXPECT_EQ(r[0]["root"], 38);
  EXPECT_EQ(r[0]["center_note"], 64);
  EXPECT_EQ(r[0]["drum_key"], 38);
  EXPECT_EQ(r[0]["choke_group"], 2);
  // Keybank and element pan are added: 0.5 + 0.25 = 0.75, reported as 75.
  EXPECT_EQ(r[0]["pan"], 75.0);
  EXPECT_EQ(r[1]["lokey"], 60);  // no drum key: the note limits
  EXPECT_EQ(r[1]["root"], 64);
  // A pan of 1.5 is limited to 1 before or after scaling, giving 100.
  EXPECT_EQ(r[1]["pan"], 100.0);
  EXPECT_EQ(r[1]["drum_key"], nullptr);
  EXPECT_EQ(r[1]["element"], 2);
}

TEST_F(PpfVoiceReader, VoiceTypesTitlesAndRefusals) {
  const Waves& w = waves();
  const std::string mono = t::keybank_xml(0, "C3", "C3", "C3", t::sample_xml("MONO", w.ia));
  const std::string pair =
      t::keybank_xml(0, "C3", "C3", "C3", t::sample_xml("LEFT", w.il) + t::sample_xml("RIGHT", w.ir));
  const auto pack = write_pack(
      {t::voice_blob(voice_of("EKB_LEGACY", "Same", mono)), t::voice_blob(voice_of("FOO", "Same", pair)),
       t::voice_blob(voice_of("UNIVERSAL", "", pair)),
       t::voice_blob(voice_of("UNIVERSAL", "Gone", t::keybank_xml(0, "C3", "C3", "", t::sample_xml("MONO", "f00d")))),
       t::voice_blob(voice_of("UNIVERSAL", "Skips", t::keybank_xml(3, "C3", "C3", "", "")))},
      "types.ppf");
  // Untitled waves: the files are named after the claimed voice titles.
  sc::spit(pack, t::pack({t::raw_chunk("ETIT", "Test Pack"), t::voice_blob(voice_of("EKB_LEGACY", "Same", mono)),
                          t::voice_blob(voice_of("FOO", "Same", pair)), t::voice_blob(voice_of("UNIVERSAL", "", pair)),
                          t::voice_blob(voice_of("UNIVERSAL", "Gone",
                                                 t::keybank_xml(0, "C3", "C3", "", t::sample_xml("MONO", "f00d")))),
                          t::voice_blob(voice_of("UNIVERSAL", "Skips", t::keybank_xml(3, "C3", "C3", "", ""))),
                          t::wave_blob(w.wa), t::wave_blob(w.wl), t::wave_blob(w.wr)}));
  const Json legacy = ppf::read_ppf(pack, dir / "a");
  EXPECT_EQ(legacy["mode"], "melodic");
  // A legacy type is read as melodic but leaves a note, and an unknown type below does the same
  // with another text.
  EXPECT_EQ(legacy["diagnostics"], Json::array({"voiceType EKB_LEGACY (legacy melodic) \u2014 user-approved mapping"}));
  EXPECT_EQ(legacy["regions"][0]["asset"], (dir / "a" / "Same_001.wav").string());
  // Read alone, voice 1 claims the titles before it first: "Same 2".
  const Json foo = ppf::read_ppf(pack, dir / "b", {1});
  EXPECT_EQ(foo["diagnostics"][0], "unknown voiceType 'FOO' \u2014 falling back to melodic");
  EXPECT_EQ(foo["regions"][0]["asset"], (dir / "b" / "Same 2_001.wav").string());
  // An empty set passed in replaces the titles that earlier voices would have claimed, so voice 1
  // gets "Same" and not "Same 2".
  std::set<std::string> empty;
  EXPECT_EQ(ppf::read_ppf(pack, dir / "c", {1, nullptr, &empty})["regions"][0]["asset"],
            (dir / "c" / "Same_001.wav").string());
  // Each read adds the title it claimed to the set, so three reads in order end with the names a
  // lone read works out for itself. The third voice has no name and claims the pack title.
  std::set<std::string> shared;
  for (int i = 0; i < 3; ++i) (void)ppf::read_ppf(pack, dir / "d", {i, nullptr, &shared});
  EXPECT_EQ(shared, (std::set<std::string>{"Same", "Same 2", "Test Pack"}));
  // No name anywhere: the pack title, and the claimed title as the voice's name.
  const Json nameless = ppf::read_ppf(pack, dir / "e", {2});
  EXPECT_EQ(nameless["voice_name"], "Test Pack");

  // A reference to a wave that is not in the pack ends the read, unlike the position problems,
  // which merely skip their keybank.
  EXPECT_EQ(refusal(pack, 3), "keybank references missing wave 'f00d'");
  // Once every keybank has been skipped there is nothing to return, so the diagnostics gathered so
  // far are carried in the error.
  EXPECT_EQ(refusal(pack, 4), "voice produced no usable keybanks; diagnostics: keybank 3: no samples \u2014 skipped");
  // The values lie just outside the valid range 0 to 4. The output folder must not exist
  // afterwards, so the index has to be checked before anything is created.
  for (std::int64_t bad : {-1, 5}) {
    const fs::path out = dir / ("never" + std::to_string(bad));
    try {
      (void)ppf::read_ppf(pack, out, {bad});
      ADD_FAILURE();
    } catch (const ppf::PpfError& e) {
      EXPECT_EQ(std::string(e.what()),
                "voice index " + std::to_string(bad) + " out of range \u2014 pack holds 5 voice(s)");
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(PpfVoiceReader, PairTitles) {
  const Waves& w = waves();
  const std::string pair =
      t::keybank_xml(0, "C3", "C3", "C3", t::sample_xml("LEFT", w.il) + t::sample_xml("RIGHT", w.ir));
  // The left title names the file whenever it is there, with its channel suffix left on; the right
  // title serves only when the left one is empty. "Piano" with "Piano R" thus gives Piano.wav.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Piano", "Piano R", "Piano.wav"}, {"Piano L", "Piano R", "Piano L.wav"}, {"", "Bass R", "Bass R.wav"}};
  int n = 0;
  for (const auto& [lt, rt, file] : cases) {
    const auto pack =
        write_pack({t::voice_blob(voice_of("UNIVERSAL", "V", pair)), t::wave_blob(w.wl, lt), t::wave_blob(w.wr, rt)},
                   "pair" + std::to_string(n) + ".ppf");
    const fs::path out = dir / ("pair" + std::to_string(n++));
    EXPECT_EQ(ppf::read_ppf(pack, out)["regions"][0]["asset"], (out / file).string());
  }
}

TEST_F(PpfVoiceReader, RereadsReuseFilesAndThreadsShareOneFolder) {
  auto blobs = wave_blobs();
  blobs.insert(blobs.begin(), t::voice_blob(melodic_voice()));
  const auto path = write_pack(blobs);
  // Parsed once and handed to all threads by pointer, so it has to outlive the joins below.
  const auto pack = ppf::parse_ppf(ppf::read_pack_file(path));
  const fs::path out = dir / "shared";
  // Sized before the threads start, so no element moves while they run and each thread writes to
  // its own.
  std::vector<Json> results(8);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it; everything else is shared by
  // reference.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = ppf::read_ppf(path, out, {0, &pack}); });
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r["assets"], results[0]["assets"]);
  // Counts files left over with ".part" in their path. None may remain once all eight readers are
  // done, even though they wrote to the same names.
  std::size_t parts = 0;
  for (const auto& e : fs::directory_iterator(out)) parts += e.path().string().find(".part") != std::string::npos;
  EXPECT_EQ(parts, 0u);
  int channels = 0, rate = 0;
  EXPECT_EQ(read_wav(out / "Piano.wav", channels, rate), waves().a);

  // The inode shows whether the file was replaced and the modification time whether it was written
  // to; both must stay the same when an identical file is already there.
  struct stat before {};
  ASSERT_EQ(::stat((out / "Piano.wav").c_str(), &before), 0);
  EXPECT_EQ(ppf::read_ppf(path, out, {0, &pack})["assets"], results[0]["assets"]);
  struct stat after {};
  ASSERT_EQ(::stat((out / "Piano.wav").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A file deleted in between is written again under its name.
  fs::remove(out / "Piano.wav");
  EXPECT_EQ(ppf::read_ppf(path, out, {0, &pack})["assets"], results[0]["assets"]);
  EXPECT_EQ(read_wav(out / "Piano.wav", channels, rate), waves().a);
}

TEST_F(PpfVoiceReader, AVoiceXmlThatCannotBeCachedStillReads) {
  // A plain file now occupies the path of the user data folder, so no folder or file can be
  // created below it. It has to be placed before the read; the voice still loads, with a null key.
  sc::spit(dir / "data", "a file where the data folder should be");
  const auto pack = write_pack({t::voice_blob(drum_voice()), wave_blobs()[0]});
  const Json res = ppf::read_ppf(pack, dir / "out");
  EXPECT_EQ(res["uvf_key"], nullptr);
  EXPECT_EQ(res["regions"].size(), 2u);
}

TEST_F(PpfVoiceReader, AFailingKeybankEndsTheReadWithTheFilesBeforeItComplete) {
  const Waves& w = waves();
  // The mono wave again with COMM declaring 8 bits: it parses, it cannot be
  // decoded.
  std::string w8 = w.wa;
  // Changing one byte changes the SHA-1, so this wave has an id of its own, and the ids in the
  // voice and in the blob are both taken after the change.
  w8[27] = 8;
  // Two sound keybanks come first, one mono and one stereo; their files are what must be left
  // behind when a later keybank fails.
  const std::string good =
      t::keybank_xml(0, "C3", "C3", "", t::sample_xml("MONO", w.ia)) +
      t::keybank_xml(1, "C4", "C4", "", t::sample_xml("LEFT", w.il) + t::sample_xml("RIGHT", w.ir));
  const std::string missing = t::keybank_xml(3, "C5", "C5", "", t::sample_xml("MONO", "f00d"));
  const std::string undecodable = t::keybank_xml(2, "C5", "C5", "", t::sample_xml("MONO", qm::sha1_hex(w8)));
  struct Case {
    std::string after_good, error;
  };
  const Case cases[] = {
      {missing, "keybank references missing wave 'f00d'"},
      // The first failing keybank decides, whatever fails later.
      {undecodable + missing, "unsupported YTWV bit depth 8"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path out = dir / ("failing" + std::to_string(n));
    // Both packs hold all four waves, so the "f00d" reference is the only missing one, and the
    // wave with 8 bits is found but cannot be decoded.
    const auto pack = write_pack({t::voice_blob(voice_of("UNIVERSAL", "Keys", good + c.after_good)), wave_blobs()[0],
                                  wave_blobs()[1], wave_blobs()[2], t::wave_blob(w8, "Eight")},
                                 "failing" + std::to_string(n++) + ".ppf");
    EXPECT_EQ(refusal_into(pack, out), c.error);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(out)) files.insert(e.path().filename().string());
    // Exactly these two names may exist: no file for the failing keybank and no unfinished one.
    EXPECT_EQ(files, (std::set<std::string>{"Piano.wav", "Piano L.wav"})) << c.error;
    int channels = 0, rate = 0;
    EXPECT_EQ(read_wav(out / "Piano.wav", channels, rate), w.a);
    const auto stereo = read_wav(out / "Piano L.wav", channels, rate);
    ASSERT_EQ(stereo.size(), 2u * 990u);
    // Checks that the stereo file was completed and not merely begun before the error ended the
    // read.
    for (std::size_t f = 0; f < 990; ++f) {
      ASSERT_EQ(stereo[2 * f], w.l[f]);
      ASSERT_EQ(stereo[2 * f + 1], w.r[f]);
    }
  }
}
