// The Kontakt entry end to end over files built byte for byte: refusal of
// encrypted files, v3 programs with and without their samples, monoliths of
// sox tones named with notes (layers, velocity layers, round robins, NCW
// kept unresolved, reuse on a second import, a family named an octave off),
// containers, raw zone records with sample names, and files it cannot read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "formats/kontakt/kontakt_v3.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "formats/kontakt/nki_importer.hpp"
#include "nki_fixture.hpp"
#include "../scratch_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using scratch::ScratchDir;
using scratch::slurp;
using scratch::spit;

// A payload of 43 bytes for the .ncw samples. The tests only ask that it be found and reported as
// undecoded, so filler is enough after the first three bytes. The length is passed explicitly for
// those three.
std::string NCW_BYTES() { return std::string("\x01\xA8\x9E", 3) + std::string(40, '\x0C'); }

// Gives each test its own scratch folder and points QUILLMERE_USER_DATA into it, so extracted
// samples land there and not in the user's own data. The variable belongs to the whole process, so
// it is put back afterwards.
class NkiImport : public ::testing::Test {
 protected:
  NkiImport() : dir_("kontakt-import") {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change. The appdata folder is only named here, not created, which lets a
    // test check that nothing was extracted.
    saved_ = std::getenv("QUILLMERE_USER_DATA") ? std::optional<std::string>(std::getenv("QUILLMERE_USER_DATA"))
                                                : std::nullopt;
    ::setenv("QUILLMERE_USER_DATA", (dir_.path() / "appdata").c_str(), 1);
  }
  // A variable that was unset is removed again instead of being set to an empty text, since the
  // two are different to a reader of the environment.
  ~NkiImport() override {
    if (saved_) ::setenv("QUILLMERE_USER_DATA", saved_->c_str(), 1);
    else ::unsetenv("QUILLMERE_USER_DATA");
  }
  // Writes the bytes first, creating the folder, and then reads the file through the other
  // overload. Call that one directly to import a file again or to try a path that does not exist.
  std::optional<Json> import(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    spit(path, bytes);
    return import(path);
  }
  std::optional<Json> import(const fs::path& path) {
    // The importer reports on standard output, so it is captured around the call. log_ holds the
    // output of the latest import only; check it before importing again.
    testing::internal::CaptureStdout();
    auto result = read_nki(path.string(), path.parent_path().string());
    log_ = testing::internal::GetCapturedStdout();
    return result;
  }
  // Makes a sine tone with the sox command, which must be installed, and returns the bytes of the
  // WAV. The counter gives each tone its own file name, so two calls in one test never overwrite
  // each other.
  std::string tone(double hz, double seconds = 0.3, const std::string& options = "-b 16 -c 1") {
    const fs::path p = dir_.path() / ("tone-" + std::to_string(counter_++) + ".wav");
    int rc = 0;
    scratch::sh("sox -n -r 44100 " + options + " " + scratch::q(p) + " synth " + std::to_string(seconds) + " sine " +
                    std::to_string(hz) + " vol 0.5",
                &rc);
    if (rc != 0) throw std::runtime_error("sox failed");
    return slurp(p);
  }
  // Declared first so that it is built before the constructor body uses its path.
  ScratchDir dir_;
  std::optional<std::string> saved_;
  std::string log_;
  int counter_ = 0;
};

TEST_F(NkiImport, EncryptedFilesAreRefusedBeforeAnyReader) {
  std::string bytes(2000, '\0');
  // The marker fills bytes 509 to 511, the last place where it still lies wholly within the first
  // 512 bytes.
  bytes.replace(509, 3, "RSA");
  const auto refused = import(dir_.path() / "Locked.nki", bytes);
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)["regions"].empty());
  EXPECT_EQ((*refused)["layers"], Json::array({"Sustain"}));
  const Json& report = (*refused)["import_report"];
  EXPECT_EQ(report["encrypted"], true);
  EXPECT_EQ(report["sample_storage"], "encrypted");
  EXPECT_EQ(report["error"], std::string(NKI_DRM_ERROR));
  EXPECT_EQ(report["errors"], Json::array({std::string(NKI_DRM_ERROR)}));
  EXPECT_NE(log_.find("is DRM encrypted. Non-encrypted NKI files only."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "appdata")) << "nothing extracted";

  struct Case {
    std::size_t at;
    std::string marker;
    bool refused;
  };
  // A marker counts only when all of it lies inside its window. RSA at 509 and Protected at 503
  // both end at 512 and are refused; one byte further on they are not. ENCR at 1000 is found, but
  // at 1021 it would end at 1025, past 1024.
  for (const Case& c : std::vector<Case>{{509, "RSA", true},
                                         {510, "RSA", false},
                                         {503, "Protected", true},
                                         {504, "Protected", false},
                                         {1000, "ENCR", true},
                                         {1021, "ENCR", false}}) {
    // 1100 bytes leave room for the farthest marker, so replace never has to grow the data.
    std::string data(1100, '\0');
    data.replace(c.at, c.marker.size(), c.marker);
    EXPECT_EQ(is_nki_encrypted(data), c.refused) << c.marker << " at " << c.at;
  }
}

TEST_F(NkiImport, PathsThatCannotBeRead) {
  EXPECT_FALSE(import(dir_.path() / "missing.nki"));
  EXPECT_EQ(log_, "[NKI IMPORTER] File not found: " + (dir_.path() / "missing.nki").string() + "\n");
  fs::create_directories(dir_.path() / "folder.nki");
  EXPECT_FALSE(import(dir_.path() / "folder.nki"));
  // Only the start of the line is compared, because what follows the colon is the system's own
  // error text. rfind with position 0 matches nowhere but at the beginning.
  EXPECT_EQ(log_.rfind("[NKI IMPORTER] Error reading " + (dir_.path() / "folder.nki").string() + ": ", 0), 0u);
  // A sparse file just past the limit is refused without being read.
  const fs::path huge = dir_.path() / "huge.nki";
  { std::ofstream(huge) << ""; }
  // One byte over the limit is the smallest size that must be refused. The stream above sits in
  // its own block so that the file is closed before it is resized.
  fs::resize_file(huge, NKI_MAX_FILE_BYTES + 1);
  EXPECT_FALSE(import(huge));
  EXPECT_EQ(log_, "[NKI IMPORTER] Error reading " + huge.string() + ": file is larger than 8 GiB\n");
  // The reason is there for the answer, too.
  EXPECT_EQ(last_nki_read_refusal(), "huge.nki cannot be read: file is larger than 8 GiB");
  // A later import replaces the stored reason, so the text about the huge file must be gone.
  EXPECT_FALSE(import(dir_.path() / "missing.nki"));
  EXPECT_EQ(last_nki_read_refusal(), "missing.nki does not exist");
}

TEST_F(NkiImport, V3ProgramsWithAndWithoutTheirSamples) {
  const fs::path inst = dir_.path() / "Keys";
  fs::create_directories(inst / "Samples");
  spit(inst / "Samples" / "Keys C3.wav", tone(261.63));
  Zone z;
  z.low_key = 55;
  z.high_key = 65;
  // The folder in the path is relative to the instrument, so this leads to the Samples folder made
  // beside Keys.nki.
  z.file_ex2 = file_ex2("Samples", "Keys C3.wav");
  const auto native = import(inst / "Keys.nki", v3_file(zlib_stream(program_xml("Keys", {z}))));
  ASSERT_TRUE(native);
  EXPECT_EQ((*native)["import_report"]["kontakt_v3"], true);
  // The region points at the user's own sample where it lies, not at a copy in the data folder.
  EXPECT_EQ((*native)["regions"][0]["absolute_path"], (inst / "Samples" / "Keys C3.wav").string());
  EXPECT_EQ(slurp((*native)["regions"][0]["absolute_path"].get<std::string>()),
            slurp(inst / "Samples" / "Keys C3.wav"));

  // All samples missing: the v3 reader answers nothing and the later kinds take over.
  z.file_ex2 = file_ex2("Samples", "Gone.wav");
  // The same zone now names a file that exists nowhere, in an instrument folder of its own. The
  // import must still give an answer, as an undecoded patch and without the v3 mark.
  const auto fallen = import(dir_.path() / "Empty" / "Empty.nki", v3_file(zlib_stream(program_xml("E", {z}))));
  ASSERT_TRUE(fallen);
  EXPECT_FALSE((*fallen)["import_report"].contains("kontakt_v3"));
  EXPECT_EQ((*fallen)["import_report"]["kontakt_patch"], true);
}

// A program inflates to up to 64 MiB from a file a thousandth of that, and
// each zone would become a region record: a program of more zones than the
// format counts is refused from the count alone, naming it, where a 0.3 MiB
// file of 240,000 tiny zones cost 2 GB and a 260 MB answer.
TEST_F(NkiImport, AProgramOfMoreZonesThanTheFormatCountsIsRefusedBeforeAnyIsBuilt) {
  const fs::path inst = dir_.path() / "Many";
  fs::create_directories(inst / "Samples");
  // The tone is very short because all the zones share this one file and only their number
  // matters.
  spit(inst / "Samples" / "One.wav", tone(261.63, 0.05));
  Zone z;
  z.file_ex2 = file_ex2("Samples", "One.wav");
  // The counter works on the inflated XML alone, with no sample lookup, which is what allows a
  // refusal before any region is built.
  EXPECT_EQ(kontakt_v3_zone_count(program_xml("Many", std::vector<Zone>(3, z))), 3u);
  // One more than the limit: 65536 zones against the 65535 allowed.
  const std::vector<Zone> zones(MAX_ZONES + 1, z);
  const auto refused = import(inst / "Many.nki", v3_file(zlib_stream(program_xml("Many", zones))));
  EXPECT_FALSE(refused);
  EXPECT_EQ(last_nki_read_refusal(),
            "Many.nki holds 65536 zones, more than the 65535 a Kontakt v3 instrument may hold");
  // The same zone three times is read normally, so the refusal above came from the number of zones
  // and not from what they hold.
  const auto read = import(inst / "Few.nki", v3_file(zlib_stream(program_xml("Few", std::vector<Zone>(3, z)))));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["regions"].size(), 3u);
}

TEST_F(NkiImport, MonolithsBecomeLayeredRegions) {
  // The stereo tone differs from c3 in depth and channels as well as in name, so comparing bytes
  // at the end shows whether a region was given the wrong payload.
  const std::string c3 = tone(261.63), e3 = tone(329.63), c3_stereo = tone(261.63, 0.3, "-b 24 -c 2");
  std::vector<MonoEntry> entries = {
      {"Piano_C3.wav", c3},  // scientific names under the Kontakt default: C3 is 60
      {"Piano_E3.wav", e3},
      {"Strings C37F0000_1.wav", c3_stereo},  // automatic names: velocity ceiling 127, round robins
      {"Strings C37F0000_2.wav", c3_stereo},
      {"Strings C33F0000.wav", c3_stereo},
      {"Pad.ncw", NCW_BYTES()},
      {"Instrument.nki", frame16("hsin", 1, dsin(2, std::string(40, 'z')))},
  };
  // The names of the Strings entries carry the note and then the top velocity in hexadecimal: 7F
  // is 127 and 3F is 63. The last digit separates two takes of the same note and velocity.
  const std::string bytes = monolith(entries);
  const fs::path path = dir_.path() / "Lib" / "Grand.nki";
  const auto result = import(path, bytes);
  ASSERT_TRUE(result) << log_;
  const Json& r = *result;
  EXPECT_EQ(r["layers"], Json::array({"Piano", "Strings", "Pad"}));
  ASSERT_EQ(r["regions"].size(), 5u);
  const Json& piano = r["regions"][0];
  EXPECT_EQ(piano["id"], "nki_mono_0001");
  EXPECT_EQ(piano["pitch_keycenter"], 60);
  EXPECT_EQ(piano["lokey"], 0);
  // Piano has roots 60 and 64, and the keys between them are shared at the middle: (60 + 64) / 2 =
  // 62 ends the first region and 63 starts the second. The lowest region reaches down to key 0.
  EXPECT_EQ(piano["hikey"], 62);
  EXPECT_EQ(piano["sourceNoteName"], "C3");
  EXPECT_EQ(piano["sourceNoteConvention"], "kontakt_c3_60");
  EXPECT_EQ(r["regions"][1]["lokey"], 63);
  // Regions keep the order of the table, so the soft Strings sample comes last although its
  // velocities are lowest.
  const Json& s1 = r["regions"][2];
  const Json& s2 = r["regions"][3];
  const Json& soft = r["regions"][4];
  EXPECT_EQ(s1["round_robin"], 0);
  EXPECT_EQ(s2["round_robin"], 1);
  // The ceilings 63 and 127 split the velocities into 1-63 and 64-127: each layer starts just
  // above the one below. The two round robins share the upper layer.
  EXPECT_EQ(soft["lovel"], 1);
  EXPECT_EQ(soft["hivel"], 63);
  EXPECT_EQ(s1["lovel"], 64);
  EXPECT_EQ(s1["hivel"], 127);
  ASSERT_EQ(r["unresolved_regions"].size(), 1u);
  const Json& pad = r["unresolved_regions"][0];
  EXPECT_EQ(pad["resolution_status"], "unsupported_container");
  EXPECT_EQ(pad["detail"], "NCW payload was extracted but needs a decoder");
  const Json& report = r["import_report"];
  EXPECT_EQ(report["sample_storage"], "monolith");
  EXPECT_EQ(report["ncw_samples"], 1);
  EXPECT_EQ(report["requires_ncw_decode"], true);
  // Both tags come from the embedded Instrument.nki, where the DSIN frame lies inside the hsin
  // frame, so the scan has to look into payloads.
  EXPECT_EQ(report["patch_chunk_tags"], (Json{{"hsin", 1}, {"DSIN", 1}}));
  EXPECT_EQ(report["zone_mapping_source"], "fallback:wav_smpl+filename");
  // Seven entries, but six samples: the embedded instrument is not written out as one. The
  // undecoded NCW does count.
  EXPECT_EQ(report["samples_written"], 6);
  EXPECT_NE(std::find(report["warnings"].begin(), report["warnings"].end(),
                      "1 sample(s) are NCW (Kontakt compressed audio); they were extracted byte-exact but cannot be "
                      "played until an NCW decoder exists."),
            report["warnings"].end());
  // Every region plays the embedded bytes, from the content-named folder.
  const fs::path folder = r["extracted_samples_dir"].get<std::string>();
  EXPECT_EQ(folder.parent_path().filename(), "NKI");
  EXPECT_EQ(slurp(piano["absolute_path"].get<std::string>()), c3);
  EXPECT_EQ(slurp(soft["absolute_path"].get<std::string>()), c3_stereo);

  // The file is read again without being rewritten. The samples from the first pass are found and
  // reused, and the regions must be equal down to their paths, so saved references stay valid.
  const auto again = import(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["import_report"]["samples_written"], 0);
  EXPECT_EQ((*again)["import_report"]["samples_reused"], 6);
  EXPECT_EQ((*again)["regions"], r["regions"]);
}

TEST_F(NkiImport, AFamilyNamedAnOctaveOffIsCorrected) {
  // MIDI 60, 64 and 67 tones (C3, E3, G3 in the file's Kontakt convention)
  // named C4, E4 and G4: the names say 72, 76 and 79.
  const std::vector<MonoEntry> entries = {
      {"Bell_C4.wav", tone(261.63, 1.0)}, {"Bell_E4.wav", tone(329.63, 1.0)}, {"Bell_G4.wav", tone(392.00, 1.0)}};
  // The tones last a full second here, longer than the fixture's default, because their pitch is
  // measured and compared with the names.
  const auto result = import(dir_.path() / "Bells" / "Bells.nki", monolith(entries));
  ASSERT_TRUE(result);
  // The names give 72 and 79; the correction of -12 brings them to 60 and 67. The whole family
  // moves together, and rootKeySource records that the root no longer comes from the name alone.
  EXPECT_EQ((*result)["regions"][0]["pitch_keycenter"], 60);
  EXPECT_EQ((*result)["regions"][2]["pitch_keycenter"], 67);
  EXPECT_EQ((*result)["regions"][0]["rootKeySource"], "filename+octave_calibrated");
  EXPECT_NE(
      log_.find(
          "[NKI IMPORTER] Octave calibration: 'Bell' filename roots corrected by -12 semitones (3/3 probes agree)"),
      std::string::npos)
      << log_;
}

TEST_F(NkiImport, AnUnreadableTableFallsBackToTheContainerPath) {
  // Both signatures are in place, but the only entry holds 64 letters instead of a WAV. The
  // importer must say that it fell back and still return an answer.
  std::string bytes = monolith({{"a.wav", std::string(64, 'x')}});
  const auto result = import(dir_.path() / "Broken" / "Broken.nki", bytes);
  ASSERT_TRUE(result);
  EXPECT_NE(
      log_.find("[NKI IMPORTER] Monolith signature found but the TOC is unreadable; falling back to the generic scan."),
      std::string::npos);
  EXPECT_EQ((*result)["import_report"]["sample_storage"], "kontakt_patch");
}

TEST_F(NkiImport, ContainersReportWhyNothingWasMapped) {
  const fs::path folder = dir_.path() / "Kit";
  fs::create_directories(folder / "Samples");
  spit(folder / "Samples" / "Kick.wav", tone(60.0));
  // The size field is written as 0 first, since the full length is known only once the frame is
  // built. It is then filled in with 88: a 16-byte header, 12 for the DSIN header and 60 of
  // payload.
  std::string file = le32(0) + le32(0) + le32(1) + "hsin" + dsin(1, std::string(60, 'q'));
  file.replace(0, 4, le32(static_cast<std::uint32_t>(file.size())));
  const auto result = import(folder / "Kit.nki", file);
  ASSERT_TRUE(result);
  const Json& report = (*result)["import_report"];
  EXPECT_EQ(report["kontakt_container"], true);
  EXPECT_EQ(report["zone_mapping_readable"], false);
  // The sample beside the file is found and counted, but with no readable zones it must not be
  // turned into a region by guesswork.
  EXPECT_EQ(report["linked_samples_found"], 1);
  EXPECT_TRUE((*result)["regions"].empty());
}

TEST_F(NkiImport, RawZoneRecordsAndSampleNamesUseTheGenericReader) {
  const fs::path folder = dir_.path() / "Raw";
  fs::create_directories(folder / "Samples");
  spit(folder / "Samples" / "Hit.wav", tone(440.0));
  spit(folder / "Samples" / "Crash.ncw", NCW_BYTES());
  // Three names: the first two paired with two zone records by position.
  std::string bytes = "head\x01Missing.wav\x01Hit.wav\x01"
                      "Crash.ncw\x01";
  // Each record is the word zone, five values and zero padding. In the second, 0x3D is 61 and 0x40
  // is 64, the low key and root expected below. The name literal above is split before Crash
  // because its C would otherwise be read as part of the hex escape.
  bytes += "zone" + std::string("\x30\x3C\x36\x01\x64", 5) + std::string(27, '\0');
  bytes += "zone" + std::string("\x3D\x48\x40\x10\x7F", 5) + std::string(27, '\0');
  const auto result = import(folder / "Raw.nki", bytes);
  ASSERT_TRUE(result);
  const Json& r = *result;
  ASSERT_EQ(r["regions"].size(), 1u);
  // The number in the id follows the position of the name, not the count of playable regions.
  // Missing.wav took the first record and became nki_rgn_1, so Hit.wav keeps 2 although it is the
  // only one that plays.
  EXPECT_EQ(r["regions"][0]["id"], "nki_rgn_2");
  EXPECT_EQ(r["regions"][0]["lokey"], 61);
  EXPECT_EQ(r["regions"][0]["pitch_keycenter"], 64);
  EXPECT_EQ(r["regions"][0]["mapping_source"], "fallback");
  ASSERT_EQ(r["unresolved_regions"].size(), 2u);
  EXPECT_EQ(r["unresolved_regions"][0]["id"], "nki_rgn_1");
  EXPECT_EQ(r["unresolved_regions"][0]["resolution_status"], "missing");
  EXPECT_EQ(r["unresolved_regions"][0]["decode_error"], "no file resolved");
  // Crash.ncw is the third name and has no zone record. It is still listed as unresolved, so the
  // user learns that the sample exists.
  EXPECT_EQ(r["unresolved_regions"][1]["resolution_status"], "unsupported_container");
  const Json& report = r["import_report"];
  EXPECT_EQ(report["missingFiles"], Json::array({"Missing.wav"}));
  EXPECT_EQ(report["unsupportedSamples"], 1);
  EXPECT_EQ(report["zone_mapping_source"], "fallback:chunk_scan+filename");
  EXPECT_NE(log_.find("[NKI IMPORTER] Parsed " + (folder / "Raw.nki").string() +
                      ": 1 playable regions, 1 missing, 1 unsupported"),
            std::string::npos);
}

TEST_F(NkiImport, FilesWithNothingOfKontaktSayWhatTheyAreNot) {
  // A sample folder beside the file is none of its business.
  fs::create_directories(dir_.path() / "Wav" / "Samples");
  spit(dir_.path() / "Wav" / "Samples" / "Kick.wav", tone(60.0));
  struct Case {
    const char* what;
    fs::path file;
    std::string bytes;
    std::string storage;
  } cases[] = {
      {"empty", dir_.path() / "empty.nki", "", "not_kontakt"},
      {"a WAV", dir_.path() / "Wav" / "take.nki", tone(440.0), "not_kontakt"},
      {"text", dir_.path() / "notes.nkm", "just some words", "not_kontakt"},
      // One Kontakt frame is enough to be taken for an undecoded patch.
      {"a lone frame", dir_.path() / "frame.nki", "pad" + dsin(1, std::string(16, 'q')), "kontakt_patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = import(c.file, c.bytes);
    ASSERT_TRUE(result);
    const Json& report = (*result)["import_report"];
    EXPECT_EQ(report["sample_storage"], c.storage);
    EXPECT_TRUE((*result)["regions"].empty());
    // The lone frame is taken for a patch, so the checks below, which describe a file with nothing
    // of Kontakt in it, do not apply.
    if (c.storage != "not_kontakt") continue;
    EXPECT_EQ(report["kontakt_patch"], false);
    EXPECT_EQ(report["error"],
              "This file is not a Kontakt instrument: it holds no Kontakt program, monolith or patch data.");
    EXPECT_EQ(report["errors"], Json::array({report["error"]}));
    // Null even for take.nki, which does have a Samples folder beside it.
    EXPECT_TRUE(report["linked_samples_dir"].is_null());
    EXPECT_EQ(report["warnings"], Json::array());
  }
}

TEST_F(NkiImport, RandomBytesAndEmptyFilesNeverFail) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. Sizes run from 1
  // to 5000 bytes, and each round uses its own folder so that one file can't affect the next.
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    std::string bytes(1 + rng() % 5000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const auto result = import(dir_.path() / ("r" + std::to_string(round)) / "x.nki", bytes);
    // Noise must still give an answer with a regions array, since callers read that key without
    // checking the kind of file.
    ASSERT_TRUE(result);
    EXPECT_TRUE((*result)["regions"].is_array());
  }
}

}  // namespace
}  // namespace qm::formats::kontakt
