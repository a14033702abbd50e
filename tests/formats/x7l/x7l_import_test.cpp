// Importing one performance: layers, unresolved elements, warnings and the
// import report, over a library of the builder.
#include <gtest/gtest.h>

#include <filesystem>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "x7l_builder.hpp"

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
using qm::Json;
using qm::formats::scratch::ScratchDir;
using qm::formats::scratch::sh;

namespace {

// Bank 1 refers to the library's own waveforms and bank 0 to preset ROM, whose audio is not in the
// file. The XA modes used here are 1 for Legato, 2 for release and 3 for Cycle, as the report's
// counts show.
x7ltest::Element el(std::uint16_t number, std::uint8_t xa = 0, std::uint8_t bank = 1) {
  x7ltest::Element e;
  e.waveform_number = number;
  e.xa_mode = xa;
  e.wave_bank = bank;
  return e;
}

// Piano (0x10001, two mono key banks), Stereo Pad (0x10002) and a stereo
// Reverse waveform (0x10003); performance 1 plays them in two AWM parts
// beside an FM-X and a drum part; performances 2 and 3 do not decode.
x7ltest::Library import_library() {
  // The order of the performances set at the end is part of the fixture: tests select them by
  // zero-based index and edit the main one as performances[1].
  auto lib = x7ltest::sample_library();
  x7ltest::Waveform rev;
  rev.program_id = 0x10003;
  rev.name = "0003:Rev Pad";
  x7ltest::KeyBank kb;
  kb.channels = 2;
  // Reverse playback. Both key banks carry it, which is why the report warns about 2 key banks for
  // a single stereo waveform.
  kb.loop_mode = 2;
  rev.keybanks = {kb, kb};
  rev.blobs = {x7ltest::pcm_ramp(50, 5), x7ltest::pcm_ramp(50, 6)};
  lib.waveforms.push_back(rev);

  x7ltest::Performance rom;
  rom.name = "0001:Rom Only";
  x7ltest::Part rom_part;
  // The sole element plays ROM, so this performance decodes but yields no regions. A default
  // import passes over it and takes the next one.
  rom_part.elements = {el(7, 0, 0)};
  rom.parts = {rom_part};

  x7ltest::Performance main;
  main.name = "0002:Main";
  // The title wins over the name in the project name and the report, which show "Main Title" and
  // not "Main".
  main.title = "Main Title";
  x7ltest::Part pad;
  pad.name = "Pad";
  // The same waveform twice, once as a release element: the part splits into two layers of 2
  // regions, both using the piano's two sample files.
  pad.elements = {el(1), el(1, 2)};
  x7ltest::Part second;
  second.name = "";
  // In order: Legato on the pad, Legato on the reverse waveform, Cycle on the piano, a waveform
  // number the library lacks, and a ROM element. The first three give 1 + 1 + 2 = 4 regions; the
  // last two are reported as unresolved, as elements 4 and 5 counted from 1.
  second.elements = {el(2, 1), el(3, 1), el(1, 3), el(0xff), el(5, 0, 0)};
  x7ltest::Part fmx;
  fmx.type = 2;
  // Parts of types 2 and 1 take raw element bytes, since they are not AWM. They are counted in the
  // report but never turned into layers.
  fmx.raw_elements = {"x"};
  x7ltest::Part drum;
  drum.type = 1;
  drum.raw_elements = {"y"};
  main.parts = {pad, second, fmx, drum};

  x7ltest::Performance broken;
  broken.name = "0003:Broken";
  // Decoding stops with "Unexpected end before sized block". The copy below inherits this payload,
  // so both performances fail with the same error.
  broken.payload = x7ltest::sized("z");
  x7ltest::Performance nameless = broken;
  nameless.name = "";
  lib.performances = {rom, main, broken, nameless};
  return lib;
}

class X7lImport : public ::testing::Test {
 protected:
  // Declared first because path and out are initialised from it.
  ScratchDir dir{"x7l-import"};
  std::string path = (dir / "Lib.X7L").string();
  std::string out = (dir / "out").string();
  // GoogleTest makes a new fixture object for every test, so a test may overwrite or damage this
  // library without affecting the others.
  void SetUp() override { x7ltest::write_library(path, import_library()); }
};

// Keys come back in the order the record iterates them. The callers compare that order and not
// just membership, so moving a field in the import result or report fails these tests.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

}  // namespace

TEST_F(X7lImport, PerformanceIntoLayers) {
  const auto res = x7l::read_x7l(path, out);
  // A fatal check, because the optional is dereferenced right below.
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(keys_of(*res),
            (std::vector<std::string>{"project_name", "layer_group_name", "regions", "layers", "layers_meta",
                                      "unresolved_regions", "extracted_samples_dir", "import_report"}));
  EXPECT_EQ((*res)["project_name"], "Test Library - Main Title");
  EXPECT_EQ((*res)["layers"].dump(), R"x(["Pad","Pad (Release)","Part 2"])x");
  EXPECT_EQ((*res)["layers_meta"].dump(),
            R"([{"name":"Pad","releaseTrigger":false,"partIndex":1,"regionCount":2},)"
            R"x({"name":"Pad (Release)","releaseTrigger":true,"partIndex":1,"regionCount":2},)x"
            R"({"name":"Part 2","releaseTrigger":false,"partIndex":2,"regionCount":4}])");
  // The missing waveform is named by its full id, 0x10000 plus the element's number 0xff. The ROM
  // entry carries a "waveform" field instead, holding the number as stored in the element.
  EXPECT_EQ((*res)["unresolved_regions"].dump(),
            R"([{"part":"Part 2","element":4,"reason":"Waveform 0x000100ff not in this library"},)"
            R"({"part":"Part 2","element":5,"waveform":5,"reason":"Preset ROM waveform — audio lives in the )"
            R"(instrument, not the library file"}])");
  const auto& regions = (*res)["regions"];
  // Fatal as well: the lines below index up to regions[5].
  ASSERT_EQ(regions.size(), 8u);
  std::vector<std::pair<std::int64_t, bool>> layer_and_release;
  for (const auto& r : regions) layer_and_release.emplace_back(r["layerIndex"], r["release_trigger"]);
  // Regions follow layer order, 2 + 2 + 4, and the release flag is set just for layer 1, the
  // release layer.
  EXPECT_EQ(layer_and_release,
            (std::vector<std::pair<std::int64_t, bool>>{
                {0, false}, {0, false}, {1, true}, {1, true}, {2, false}, {2, false}, {2, false}, {2, false}}));
  // Index 4 opens the third layer. The waveform keeps its own name here, while layerName is that
  // of the part's layer.
  EXPECT_EQ(regions[4]["x7l_waveform_name"], "Stereo Pad");
  EXPECT_EQ(regions[4]["layerName"], "Part 2");
  EXPECT_EQ(regions[5]["loop_mode"], "loop_off");  // Reverse plays forward, unlooped
  EXPECT_EQ(regions[5]["channels"], 2);

  const auto& rep = (*res)["import_report"];
  // The number of fields and a few positions pin the layout of the report; the table below checks
  // values by key, so its own order does not matter.
  EXPECT_EQ(keys_of(rep).size(), 50u);
  EXPECT_EQ(keys_of(rep).front(), "totalRegions");
  EXPECT_EQ(keys_of(rep)[9], "format");
  EXPECT_EQ(keys_of(rep)[44], "unresolved_regions_count");
  EXPECT_EQ(keys_of(rep).back(), "zone_mapping_source");
  // Samples are counted per voice, not per region: 2 mono piano voices and 2 stereo ones make 4
  // resolved, though 8 regions use them. The unknown waveform is the 1 unresolved, giving 5
  // references, and the ROM element is counted apart as unsupported. Six key banks make these 4
  // voices because each stereo voice takes two. The 7 active elements are 2 in the first part and
  // 5 in the second; FM-X and drum parts add none.
  const std::pair<const char*, Json> expected[] = {{"totalRegions", 8},
                                                   {"totalSampleReferences", 5},
                                                   {"resolvedSamples", 4},
                                                   {"unresolvedSamples", 1},
                                                   {"unsupportedSamples", 1},
                                                   {"missingFilesCount", 0},
                                                   {"errors", Json::array()},
                                                   {"ysfc_version", "V5.00"},
                                                   {"library_name", "Test Library"},
                                                   {"sample_storage", "extracted"},
                                                   {"performance_index", 1},
                                                   {"performance_name", "Main Title"},
                                                   {"performance_count", 4},
                                                   {"performances_read", 2},
                                                   {"performances_failed", 2},
                                                   {"part_count", 4},
                                                   {"awm_parts", 2},
                                                   {"fm_x_parts", 1},
                                                   {"non_awm_parts", 2},
                                                   {"active_element_count", 7},
                                                   {"release_element_count", 1},
                                                   {"release_regions", 2},
                                                   {"preset_rom_elements", 1},
                                                   {"unsupported_xa_elements", 3},
                                                   {"unsupported_xa_modes", Json::parse(R"({"Cycle":1,"Legato":2})")},
                                                   {"waveforms_extracted", 3},
                                                   {"voices_extracted", 4},
                                                   {"total_keybanks", 6},
                                                   {"extracted_keybanks", 6},
                                                   {"mapped_keybanks", 6},
                                                   {"missing_keybanks", Json::array()},
                                                   {"missing_keybanks_count", 0},
                                                   {"samples_written", 4},
                                                   {"samples_reused", 0},
                                                   {"stereo_voices", 2},
                                                   {"stereo_pairs", 2},
                                                   {"mono_voices", 2},
                                                   {"ambiguous_channel_groups", 0},
                                                   {"ambiguous_channel_fields", Json::array()},
                                                   {"unresolved_regions_count", 2},
                                                   {"zone_mapping_mode", "native"},
                                                   {"zone_mapping_native_regions", 8},
                                                   {"zone_mapping_fallback", false},
                                                   {"zone_mapping_source", "x7l_keybank_zones"}};
  // The key is streamed into the failure message, since the loop would otherwise not show which
  // field differs.
  for (const auto& [key, value] : expected) EXPECT_EQ(rep[key], value) << key;
  // Indices here count from 0, and the error text starts with the exception type.
  EXPECT_EQ(rep["failed_performances"].dump(),
            R"([{"index":2,"name":"Broken","error":"ValueError: Unexpected end before sized block"},)"
            R"({"index":3,"name":"","error":"ValueError: Unexpected end before sized block"}])");
  // Order and wording are both fixed. The expected list goes through dump() too, so non-ASCII or
  // quoted characters are escaped alike on both sides. A failed performance without a name appears
  // as "#3", its zero-based index.
  EXPECT_EQ(rep["warnings"].dump(),
            Json::array({"2 key bank(s) use Reverse playback, which is not applied on import.",
                         "2 part(s) are FM-X or another non-AWM type: they are synthesised, carry no samples, and "
                         "were not imported.",
                         "1 element(s) play Yamaha preset ROM waveforms, whose audio is not stored in the .X7L file "
                         "and cannot be imported.",
                         "3 element(s) use an XA mode that is not applied on import (Cycle x1, Legato x2); their "
                         "samples are mapped, but the note-selection behaviour is not reproduced.",
                         "Within a validated channel group the first key bank is assumed Left and the second Right "
                         "(file order). The pairing is verified; the L/R order is not.",
                         "2 of 4 performance(s) in this library could not be decoded and were skipped: Broken, #3"})
                .dump());
  // The files are real WAVs, and a second import reuses every one.
  EXPECT_NE(
      sh("sndfile-info " + qm::formats::scratch::q(regions[0]["sample"].get<std::string>())).find("Channels    : 1"),
      std::string::npos);
  // Same library and same folder, so the 4 files of the first import are found and none is written
  // again.
  const auto again = x7l::read_x7l(path, out);
  EXPECT_EQ((*again)["import_report"]["samples_reused"], 4);
  EXPECT_EQ((*again)["import_report"]["samples_written"], 0);
}

TEST_F(X7lImport, BrokenAndChosenPerformances) {
  // Choosing a performance that does not decode is not an exception: the result holds a lone
  // "Sustain" layer without metadata, and the decoding error goes into the report.
  const auto broken = x7l::read_x7l(path, out, 2);
  EXPECT_EQ((*broken)["layers"].dump(), R"(["Sustain"])");
  EXPECT_TRUE((*broken)["layers_meta"].empty());
  EXPECT_EQ((*broken)["import_report"]["errors"].dump(), R"(["ValueError: Unexpected end before sized block"])");
  EXPECT_EQ((*broken)["import_report"]["zone_mapping_mode"], "fallback");
  // A string selects by name, ignoring case and the "0001:" prefix. A ROM performance can be
  // chosen this way although the default import passes over it; it then extracts no waveforms.
  const auto rom = x7l::read_x7l(path, out, "rom only");
  EXPECT_EQ((*rom)["import_report"]["performance_index"], 0);
  EXPECT_EQ((*rom)["import_report"]["waveforms_extracted"], 0);
  const auto nameless = x7l::read_x7l(path, "", 3);
  // The label counts from 1, so index 3 becomes "Performance 4".
  EXPECT_EQ((*nameless)["project_name"], "Test Library - Performance 4");
  // An index past the four performances throws, and so does a name that matches none; neither
  // falls back to the default choice.
  EXPECT_THROW(x7l::read_x7l(path, out, 9), qm::ValueError);
  EXPECT_THROW(x7l::read_x7l(path, out, "nothing"), qm::ValueError);
}

TEST_F(X7lImport, MissingOrBrokenLibraries) {
  const auto missing = (dir / "missing.X7L").string();
  // Capture has to start before the first failing import, as the text of all three is compared as
  // one string.
  testing::internal::CaptureStdout();
  // A path that is missing, not a library or a directory gives an empty optional and one printed
  // line, not an exception.
  EXPECT_FALSE(x7l::read_x7l(missing).has_value());
  x7ltest::write_bytes((dir / "bad.X7L").string(), "not a library");
  EXPECT_FALSE(x7l::read_x7l((dir / "bad.X7L").string()).has_value());
  fs::create_directories(dir / "folder.X7L");
  EXPECT_FALSE(x7l::read_x7l((dir / "folder.X7L").string()).has_value());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "[X7L IMPORTER] File not found: " + missing + "\n[X7L IMPORTER] Error reading " +
                         (dir / "bad.X7L").string() + ": Not a YAMAHA-YSFC file\n[X7L IMPORTER] Error reading " +
                         (dir / "folder.X7L").string() + ": [Errno 21] Is a directory: '" +
                         (dir / "folder.X7L").string() + "'\n");
  // Unlike the three cases above, a readable library without performances throws, so callers have
  // to handle both outcomes.
  auto empty = x7ltest::sample_library();
  empty.performances.clear();
  x7ltest::write_library(path, empty);
  try {
    x7l::read_x7l(path, out);
    // Returning early is fine here, since the test has changed no process-wide state.
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "X7L library contains no performances");
  }
}

TEST_F(X7lImport, UnwrittenSamplesAndUnmappedKeyBanks) {
  auto lib = import_library();
  // The Pad part's elements play keys 0..40 only: the piano's upper key
  // bank (60..127) is cut away.
  lib.performances[1].parts[0].elements[0].note_high = 40;
  // The release element plays the piano too, so it needs the same limit; otherwise it would still
  // map the upper key bank.
  lib.performances[1].parts[0].elements[1].note_high = 40;
  lib.performances[1].parts[1].elements = {el(2)};
  x7ltest::write_library(path, lib);
  const auto first = x7l::read_x7l(path, out);
  // The last region belongs to the pad, the one element left in the second part. The path is
  // copied into a string and blocked for the next import by a directory of the same name.
  const std::string blocked = (*first)["regions"].back()["sample"];
  fs::remove(blocked);
  fs::create_directories(blocked);
  const auto res = x7l::read_x7l(path, out);
  const auto& rep = (*res)["import_report"];
  EXPECT_EQ(rep["missingFilesCount"], 1);
  EXPECT_EQ(rep["missingFiles"][0], fs::path(blocked).filename().string());
  // Three voices are in use and the pad's fails. The piano's upper voice still counts as resolved,
  // because it was written even though no region plays it.
  EXPECT_EQ(rep["resolvedSamples"], 2);
  // A key bank is listed when either half is absent: 65537 (0x10001) bank 2 was extracted but not
  // mapped, while both banks of 65538 (0x10002) were mapped but not extracted.
  EXPECT_EQ(rep["missing_keybanks"].dump(),
            R"([{"waveform_program_id":65537,"keybank_index":2},{"waveform_program_id":65538,"keybank_index":1},)"
            R"({"waveform_program_id":65538,"keybank_index":2}])");
  EXPECT_EQ(rep["warnings"][0], "1 sample(s) could not be written to " + out + ".");
  EXPECT_EQ(rep["warnings"].back(),
            "3 key bank(s) of this performance's waveforms were not both extracted and mapped.");
}

TEST_F(X7lImport, DefaultFolderIsMadeOnlyWhenWritten) {
  const char* saved = std::getenv("QUILLMERE_USER_DATA");
  // Keeps the value itself, because the pointer from getenv may not survive the setenv below.
  const std::string keep = saved ? saved : "";
  ::setenv("QUILLMERE_USER_DATA", (dir / "appdata").c_str(), 1);
  const auto rom = x7l::read_x7l(path, std::nullopt, 0);
  // The ROM performance has no samples to write, so not even the default folder's X7L parent
  // appears.
  EXPECT_FALSE(fs::exists(dir / "appdata" / "materialized-audio" / "X7L"));
  // This import does write samples, and the folder it reports is a subfolder directly below X7L,
  // not X7L itself.
  const auto res = x7l::read_x7l(path, std::string());
  EXPECT_TRUE(fs::is_directory((*res)["extracted_samples_dir"].get<std::string>()));
  EXPECT_EQ(fs::path((*res)["extracted_samples_dir"].get<std::string>()).parent_path(),
            dir / "appdata" / "materialized-audio" / "X7L");
  // The variable belongs to the whole process, so later tests would see the scratch path. If it
  // was unset before, it is removed and not set to an empty value. The checks above are non-fatal,
  // so a failed one still reaches this point.
  if (saved) ::setenv("QUILLMERE_USER_DATA", keep.c_str(), 1);
  else ::unsetenv("QUILLMERE_USER_DATA");
}
