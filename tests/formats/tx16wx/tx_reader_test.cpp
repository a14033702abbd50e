/*
 * Runs read_txprog and read_txperf over complete files in scratch folders and checks the JSON they
 * return along with the line they print. Documents are built as element trees and written as XML
 * next to real or deliberately bad samples; small helpers then read them back and pair result with
 * log. The program tests tell layered instruments from drum kits and cover missing, unsupported
 * and surplus content. The performance tests reuse the program writers, since a performance is a
 * list of slots whose programs are loaded, then merged or passed through.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "model/sample_metadata.hpp"
#include "tx_fixture.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using fixture::El;
using scratch::ScratchDir;

struct Read {
  std::optional<Json> result;
  std::string log;
};

// from_txperf marks a program that is loaded as a performance slot, where weaker signs are enough
// for a drum kit. The capture opens and closes in here, so a test must not hold one of its own
// during the call.
Read read_program(const fs::path& path, bool from_txperf = false) {
  testing::internal::CaptureStdout();
  Read r;
  r.result = read_txprog(path.string(), std::nullopt, from_txperf);
  r.log = testing::internal::GetCapturedStdout();
  return r;
}

Read read_performance(const fs::path& path) {
  testing::internal::CaptureStdout();
  Read r;
  r.result = read_txperf(path.string());
  r.log = testing::internal::GetCapturedStdout();
  return r;
}

// Returns the keys in stored order, not sorted, so that a comparison with a list also catches a
// key that moved.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

El el(const std::string& name, std::vector<std::pair<std::string, std::string>> attrs, std::vector<El> kids = {}) {
  return {name, std::move(attrs), std::move(kids)};
}

// Embeds sampler metadata in a WAV file that must already exist; root is a MIDI note, and loop
// arguments left out are passed on as JSON null. The function is void because ASSERT_TRUE needs
// it. A failure ends this helper but not the calling test.
void smpl(const fs::path& wav, int root, Json loop_start = nullptr, Json loop_end = nullptr, Json mode = nullptr) {
  model::WavSamplerOptions options;
  options.loop_start = loop_start;
  options.loop_end = loop_end;
  options.loop_mode = mode;
  ASSERT_TRUE(model::embed_wav_sampler_metadata(wav, root, options));
}

// A layered program returns exactly these keys in this order. Drum kits and merged performances
// append their own behind them.
const std::vector<std::string> RESULT_KEYS = {"project_name",       "layer_group_name",      "regions",      "layers",
                                              "unresolved_regions", "extracted_samples_dir", "import_report"};
// Unresolved records for waves and for matrices are held to the same shape, so a consumer can
// treat both alike.
const std::vector<std::string> UNRESOLVED_KEYS = {
    "id",        "name",           "originalSampleReference", "resolvedAudioPath", "sourceAudioPath", "absolute_path",
    "is_linked", "mapping_source", "resolution_status",       "decode_status",     "decode_error",    "playable"};

TEST(TxReadProgram, LayeredProgramEndToEnd) {
  ScratchDir dir("txread");
  fixture::write_wav(dir / "Samples" / "Pad_C3.wav");
  fixture::write_wav(dir / "Samples" / "Pad_C4.wav");
  // The root in the file, 57, differs on purpose from the C4 (60) that the program declares, to
  // show which one is used.
  smpl(dir / "Samples" / "Pad_C4.wav", 57, 100, 5000, "loop_bidi");
  fixture::write_wav(dir / "Keys.wav");
  // The file's loop, 10 to 800, competes with the program's 20 to 400 for the same wave.
  smpl(dir / "Keys.wav", 50, 10, 800, "loop_forward");
  // The .ncw file exists but counts as an unsupported format, which is a different outcome from a
  // missing file.
  fixture::write_file(dir / "Samples" / "Comp.ncw", "not audio");
  // Has a playable extension but no usable audio, so finding the file and decoding it can be told
  // apart.
  fixture::write_file(dir / "Broken.wav", "RIFF....WAVEjunk");
  using fixture::region;
  // Zones are numbered through the whole program: Pads holds 1 to 3 and Keys holds 4 to 8. Wave 9
  // is not declared, zone 5 names no wave and zone 6 uses the .ncw file, which leaves zones 1, 2,
  // 4, 7 and 8 as the five regions.
  const El prog = fixture::program(
      "Piano", {fixture::wave("0", "C:\\Old\\Pad_C3.wav", "C3"), fixture::wave("1", "Pad_C4.wav", "C4"),
                fixture::looped_wave("2", "Keys.wav", "D3", 20, 400), fixture::wave("3", "Comp.ncw"),
                fixture::wave("4", "Broken.wav"), el("wave", {{"id", "5"}, {"path", "Keys.wav"}, {"start", "512"}}),
                el("soundshape", {{"id", "ss"}, {"pan", "80%"}, {"volume", "-3 dB"}},
                   {el("aeg", {{"attack", "10ms"}, {"release", "300ms"}, {"sustain", "-6 dB"}})}),
                fixture::group({{"name", "Pads"}, {"pan", "30%"}, {"soundshape", "ss"}},
                               {region({{"wave", "0"}}, {fixture::bounds("C3", "B3")}),
                                region({{"wave", "1"}, {"fine", "7"}, {"coarse", "-1"}, {"shift", "2"}}),
                                region({{"wave", "9"}})}),
                fixture::group({{"name", "Keys"}, {"playmode", "Release"}},
                               {region({{"wave", "2"}}, {fixture::bounds("D3", "D3", 1, 100)}), region({}),
                                region({{"wave", "3"}}), region({{"wave", "4"}}), region({{"wave", "5"}})}),
                fixture::group({{"name", "Pads"}}, {}), fixture::group({{"name", "Empty"}}, {})});
  fixture::write_file(dir / "Piano.txprog", fixture::document("program", prog));
  const Read r = read_program(dir / "Piano.txprog");
  ASSERT_TRUE(r.result) << r.log;
  const Json& res = *r.result;
  EXPECT_EQ(keys(res), RESULT_KEYS);
  // The second group named Pads adds no second layer, while the empty group keeps its own. The
  // report below therefore counts four instruments but three groups.
  EXPECT_EQ(res["layers"], (Json{"Pads", "Keys", "Empty"}));
  // Broken.wav is among the 5: the log counts regions whose file was found in a playable format,
  // even if decoding failed.
  EXPECT_EQ(r.log, "[TXPROG IMPORTER] Successfully parsed " + (dir / "Piano.txprog").string() +
                       ": 5 playable regions, 2 missing, 1 unsupported\n");
  const Json& regions = res["regions"];
  ASSERT_EQ(regions.size(), 5u);
  // Pads: bounds from the bounds child; pan 80 + 30 + 0 clamps at 100.
  const Json& pad = regions[0];
  EXPECT_EQ(pad["id"], "txprog_rgn_1");
  EXPECT_EQ(pad["sample"], (dir / "Samples" / "Pad_C3.wav").string());
  EXPECT_EQ(pad["lokey"], 48);
  EXPECT_EQ(pad["hikey"], 59);
  EXPECT_EQ(pad["pitch_keycenter"], 48);  // the bounds have no root: the wave's
  EXPECT_EQ(pad["pan"], 100.0);
  EXPECT_EQ(pad["volume"], -3.0);
  EXPECT_EQ(pad["mapping_source"], "native");
  EXPECT_EQ(pad["layerIndex"], 0);
  EXPECT_EQ(pad["group_name"], "Pads");
  // The shape's sustain of -6 dB becomes a percentage of full level: 100 * 10^(-6/20) is about
  // 50.1187.
  EXPECT_NEAR(pad["ampeg_sustain"].get<double>(), 50.1187, 1e-4);
  // Neither the program nor the file holds a loop for this wave.
  EXPECT_EQ(pad["loop_mode"], "loop_off");
  EXPECT_EQ(pad["decode_status"], "decoded");
  EXPECT_TRUE(pad["trigger"].is_null());
  // No bounds at all: the wave's root for all three, fallback mapping; the
  // file's bidirectional loop becomes a forward one; shift is not applied.
  const Json& pad2 = regions[1];
  EXPECT_EQ(pad2["lokey"], 60);
  EXPECT_EQ(pad2["pitch_keycenter"], 60);
  EXPECT_EQ(pad2["mapping_source"], "fallback");
  EXPECT_EQ(pad2["loop_mode"], "loop_forward");
  EXPECT_EQ(pad2["loop_start"], 100);
  EXPECT_EQ(pad2["loop_end"], 5000);
  EXPECT_EQ(pad2["coarse_tune"], -1);
  EXPECT_EQ(pad2["fine_tune"], 7);
  // Keys: release trigger, the program's loop wins over the file's.
  const Json& keys_region = regions[2];
  EXPECT_EQ(keys_region["layerIndex"], 1);
  EXPECT_EQ(keys_region["trigger"], "release");
  EXPECT_EQ(keys_region["loop_start"], 20);
  EXPECT_EQ(keys_region["loop_end"], 400);
  EXPECT_EQ(keys_region["hivel"], 100);
  // A playable extension that does not decode stays, not playable.
  const Json& broken = regions[3];
  EXPECT_FALSE(broken["playable"].get<bool>());
  // With nothing decoded the record still carries a rate, 44100, and a length of 0, so readers of
  // these fields find numbers.
  EXPECT_EQ(broken["sample_rate"], 44100);
  EXPECT_EQ(broken["sample_length"], 0);
  // The wave's start is given under two keys with the same value. A wave without a start leaves
  // the key out instead of writing null or 0.
  EXPECT_EQ(regions[4]["start"], 512);
  EXPECT_EQ(regions[4]["trimStart"], 512);
  EXPECT_FALSE(regions[0].contains("start"));
  EXPECT_FALSE(regions[0].contains("roundRobinIndex"));

  const Json& unresolved = res["unresolved_regions"];
  ASSERT_EQ(unresolved.size(), 3u);
  for (const auto& u : unresolved) EXPECT_EQ(keys(u), UNRESOLVED_KEYS);
  // Unresolved zones use the same counter as regions, so ids stay unique over both lists and show
  // the place in the program.
  EXPECT_EQ(unresolved[0]["id"], "txprog_rgn_3");  // the zones seen so far
  // An undeclared wave has no path to take a name from, so the reference itself, "9", serves as
  // the name.
  EXPECT_EQ(unresolved[0]["name"], "9");
  EXPECT_EQ(unresolved[0]["resolution_status"], "missing");
  EXPECT_EQ(unresolved[0]["decode_error"], "no file resolved");
  // The zone names no wave at all. Its name is made from the group and the running zone number,
  // and missingFiles lists it as "zone 5".
  EXPECT_EQ(unresolved[1]["name"], "Keys_5");
  EXPECT_EQ(unresolved[2]["resolution_status"], "unsupported_container");
  EXPECT_EQ(unresolved[2]["decode_status"], "unsupported_codec");

  const Json& report = res["import_report"];
  EXPECT_EQ(report["missingFiles"], (Json{"9", "zone 5"}));
  // 5 regions and 3 unresolved records; the .ncw zone counts as unresolved although it is not in
  // missingFiles.
  EXPECT_EQ(report["totalRegions"], 8);
  EXPECT_EQ(report["resolvedSamples"], 5);
  EXPECT_EQ(report["unresolvedSamples"], 3);
  EXPECT_EQ(report["instruments_found"], 4);
  EXPECT_EQ(report["groups_found"], 3);
  EXPECT_EQ(report["group_source"], "txprog_xml_groups");
  EXPECT_EQ(report["zones_seen"], 8);
  EXPECT_EQ(report["zones_skipped"], 3);
  // Some regions bring their own bounds and others fall back to the wave's root, so the mapping is
  // neither fully native nor fully fallback.
  EXPECT_EQ(report["zone_mapping_mode"], "partial");
  EXPECT_FALSE(report.contains("wave_matrices"));
  EXPECT_EQ(report["warnings"][0], "1 referenced sample(s) are in a format that cannot be decoded.");
  // The complete report of a program without matrices. The drum kit test relies on the same order
  // when it looks for group_source at index 13.
  const std::vector<std::string> report_keys = {"totalRegions",
                                                "totalSampleReferences",
                                                "resolvedSamples",
                                                "unresolvedSamples",
                                                "unsupportedSamples",
                                                "missingFiles",
                                                "missingFilesCount",
                                                "warnings",
                                                "errors",
                                                "sample_storage",
                                                "instruments_found",
                                                "groups_found",
                                                "group_names",
                                                "group_source",
                                                "zones_seen",
                                                "zones_skipped",
                                                "zone_mapping_mode",
                                                "zone_mapping_native_regions",
                                                "zone_mapping_fallback_regions",
                                                "zone_mapping_fallback",
                                                "zone_mapping_source",
                                                "linkedRegions",
                                                "decodedRegions",
                                                "playableRegions",
                                                "missingRegions",
                                                "unsupportedCodecRegions",
                                                "decodeFailedRegions",
                                                "notTestedRegions",
                                                "nativeMappedRegions",
                                                "fallbackMappedRegions",
                                                "uniqueSampleFiles"};
  EXPECT_EQ(keys(report), report_keys);
}

// A drum kit: two matrix keys and one single-wave key, every name with a family letter.
void write_kit(const ScratchDir& dir, const std::string& root_name = "My Kit") {
  for (const char* f : {"k1.wav", "k2.wav", "k3.wav", "s1.wav", "h1.wav"}) fixture::write_wav(dir / "Samples" / f);
  // The one sample with a loop of its own, so that a loop in the result can be traced to the file.
  smpl(dir / "Samples" / "k1.wav", 60, 10, 900, "loop_forward");
  // Rows at 0, 63 and 95 hold 3, 2 and 1 cells, which gives velocities 1-63, 64-95 and 96-127 with
  // round robins of different length.
  fixture::write_file(dir / "Matrices" / "Kick.txmatrix",
                      fixture::document("wavematrix",
                                        fixture::matrix("B_Kick",
                                                        {fixture::wave("0", "k1.wav", "C4"),
                                                         fixture::wave("1", "k2.wav"), fixture::wave("2", "k3.wav")},
                                                        {{0, {"0", "1", "2"}}, {63, {"0", "1"}}, {95, {"2"}}}),
                                        fixture::Style{}));
  // The row source is "Mod" instead of velocity, which must lead to a warning and not to a
  // rejected matrix. The inner name, "Open Hat", differs from the file name so that tests can see
  // which one is used.
  fixture::write_file(dir / "Matrices" / "Hat.txmatrix",
                      fixture::document("wavematrix", fixture::matrix("Open Hat", {fixture::wave("0", "h1.wav")},
                                                                      {{0, {"0"}}}, "Mod")));
  const std::string aeg_line(CONSTANT_AEG);
  // The groups stand in the order F#2, C2, D2, so a result ordered by key cannot come from
  // document order. The matrix paths are bare names although the files lie in Matrices, which
  // brings the folder search into play.
  const El prog{
      "program",
      {{"name", root_name}},
      {el("wavematrix", {{"id", "m1"}, {"path", "Kick.txmatrix"}}),
       el("wavematrix", {{"id", "m2"}, {"path", "Hat.txmatrix"}}), fixture::wave("w", "s1.wav", "E4"),
       el("soundshape", {{"id", "def"}},
          {el("aeg", {{"level2", "0 dB"},
                      {"level1", "0 dB"},
                      {"release-shape", "-50%"},
                      {"release", "50.0ms"},
                      {"decay2-shape", "-50%"},
                      {"sustain", "0 dB"},
                      {"decay2", "500ms"},
                      {"decay1-shape", "-50%"},
                      {"decay1", "500ms"},
                      {"attack-shape", "-50%"},
                      {"attack", "0ms"}})}),
       fixture::group({{"name", "H_HiHat"}, {"choke-group", "1"}},
                      {fixture::region({{"matrix", "m2"}}, {fixture::bounds("F#2", "F#2")})}),
       fixture::group({{"name", "Kit"}, {"soundshape", "def"}},
                      {fixture::region({{"matrix", "m1"}}, {fixture::bounds("C2", "C2")})}),
       fixture::group({{"name", "S_Snare"}}, {fixture::region({{"wave", "w"}}, {fixture::bounds("D2", "D2")})})}};
  fixture::write_file(dir / "Kit.txprog", fixture::document("program", prog));
}

TEST(TxReadProgram, DrumKitPayload) {
  ScratchDir dir("txkit");
  write_kit(dir);
  const Read r = read_program(dir / "Kit.txprog");
  ASSERT_TRUE(r.result) << r.log;
  const Json& res = *r.result;
  std::vector<std::string> want = RESULT_KEYS;
  want.insert(want.end(), {"mode", "instruments", "map_mode_detection"});
  EXPECT_EQ(keys(res), want);
  EXPECT_EQ(res["mode"], "drums");
  // A matrix key is named after its matrix and a single-wave key after its group, which is why
  // "Kit" does not appear here.
  EXPECT_EQ(res["layers"], (Json{"B_Kick", "S_Snare", "Open Hat"}));  // by key: C2, D2, F#2
  const Json& regions = res["regions"];
  // Six kick cells, one snare and one hat.
  ASSERT_EQ(regions.size(), 8u);
  // Kick cells: root is the key, loop from the file's smpl chunk, envelope of
  // the writer's default nulled, round robins 1..3 then 1..2.
  EXPECT_EQ(regions[0]["pitch_keycenter"], 36);
  EXPECT_EQ(regions[0]["loop_start"], 10);
  EXPECT_TRUE(regions[0]["ampeg_release"].is_null());
  EXPECT_EQ(regions[0]["group_name"], "Kit");
  EXPECT_EQ(regions[0]["layerName"], "B_Kick");
  std::vector<int> rr, seq;
  // The first six regions are the kick's cells, row by row. Numbering starts again at 1 in each
  // row.
  for (int i = 0; i < 6; ++i) rr.push_back(regions[i]["roundRobinIndex"].get<int>());
  EXPECT_EQ(rr, (std::vector<int>{1, 2, 3, 1, 2, 1}));
  EXPECT_EQ(regions[0]["lovel"], 1);
  EXPECT_EQ(regions[0]["hivel"], 63);
  EXPECT_EQ(regions[5]["lovel"], 96);
  // layerIndex follows the layers sorted by key, so the snare is 1 although its group stands last
  // in the file.
  EXPECT_EQ(regions[6]["layerIndex"], 1);
  EXPECT_EQ(regions[6]["pitch_keycenter"], 38);  // a drum key's root is its key, not the wave's E4
  // A region has the key when its group sets a choke group and leaves it out otherwise. The layer
  // objects below carry it even for the kick, whose group sets none.
  EXPECT_FALSE(regions[6].contains("chokeGroup"));
  EXPECT_EQ(regions[7]["layerIndex"], 2);
  EXPECT_EQ(regions[7]["chokeGroup"], 1);
  EXPECT_EQ(regions[7]["txMatrixName"], "Open Hat");

  const Json& instrument = res["instruments"][0];
  EXPECT_EQ(keys(instrument), (std::vector<std::string>{"name", "voiceType", "drumKeyAssignments", "layers"}));
  EXPECT_EQ(instrument["name"], "My Kit");
  EXPECT_EQ(instrument["voiceType"], "DRUM_KIT");
  const Json& layers = instrument["layers"];
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(keys(layers[0]), (std::vector<std::string>{"name", "chokeGroup", "regions", "roundRobinCount"}));
  // The kick has six regions, but the count is the longest row: three cells in the softest layer.
  EXPECT_EQ(layers[0]["roundRobinCount"], 3);  // the widest row, whatever the regions
  EXPECT_EQ(layers[0]["regions"].size(), 6u);
  EXPECT_EQ(layers[1]["roundRobinCount"], 1);
  EXPECT_EQ(layers[2]["chokeGroup"], 1);
  // Keyed by the MIDI note written as a string, because JSON object keys are text.
  const Json& assignments = instrument["drumKeyAssignments"];
  // The family letter decides the icon and is cut from the shown name: "B_Kick" becomes kick and
  // "Kick".
  EXPECT_EQ(assignments["36"], (Json{{"midiNote", 36}, {"iconType", "kick"}, {"subName", "Kick"}}));
  EXPECT_EQ(assignments["38"], (Json{{"midiNote", 38}, {"iconType", "snare"}, {"subName", "Snare"}}));
  // The family came from the group's name: its icon, the whole name as sub-name.
  EXPECT_EQ(assignments["42"], (Json{{"midiNote", 42}, {"iconType", "hihat"}, {"subName", "Open Hat"}}));
  // Compared as a whole, so a changed confidence, reason or extra field fails here.
  EXPECT_EQ(res["map_mode_detection"], (Json{{"mode", "drums"},
                                             {"source", "file-declared"},
                                             {"confidence", 1.0},
                                             {"auto_apply", true},
                                             {"reasons", {"TX16Wx wave-matrix drum kit: every zone is one key"}},
                                             {"warnings", Json::array()}}));
  const Json& report = res["import_report"];
  EXPECT_EQ(report["group_source"], "txprog_wave_matrices");
  EXPECT_EQ(report["drum_kit"], true);
  EXPECT_EQ(report["drum_keys"], 3);
  EXPECT_EQ(report["wave_matrices"], 2);
  EXPECT_EQ(report["warnings"][0],
            "Wave matrix 'Open Hat' switches rows by 'Mod', not velocity; its rows were imported as velocity layers.");
  const auto k = keys(report);
  // The matrix source replaces the value at its usual index, 13, instead of being added at the
  // end. Keys that belong to drum kits alone come last.
  EXPECT_EQ(std::find(k.begin(), k.end(), "group_source") - k.begin(), 13);
  EXPECT_EQ(k.back(), "drum_keys");

  // Without a root name the kit takes the file's stem.
  ScratchDir unnamed("txkit");
  write_kit(unnamed, "");
  const Read u = read_program(unnamed / "Kit.txprog");
  ASSERT_TRUE(u.result);
  EXPECT_EQ((*u.result)["instruments"][0]["name"], "Kit");
}

TEST(TxReadProgram, DrumDetectionAndMissingMatrices) {
  ScratchDir dir("txplan");
  const auto program = [&](const std::string& name, const std::vector<El>& children) {
    fixture::write_file(dir / name, fixture::document("program", fixture::program("P", children)));
    return dir / name;
  };
  using fixture::region;
  // The file is not written anywhere, so this matrix is declared but cannot be loaded.
  const El decl = el("wavematrix", {{"id", "m"}, {"path", "Kicks\\Kick 01.txmatrix"}});
  // A path of "." names a folder and has no file name to offer, which exercises the fallback for
  // names.
  const El dot = el("wavematrix", {{"id", "d"}, {"path", "."}});
  // No family names: a drum kit only as a performance slot.
  const fs::path plain_names = program(
      "a.txprog", {decl,
                   fixture::group({{"name", "Kit"}}, {region({{"matrix", "m"}}, {fixture::bounds("C2", "C2")}),
                                                      region({{"matrix", "m"}}, {fixture::bounds("D2", "D2")}),
                                                      region({{"matrix", "7"}}, {fixture::bounds("E2", "E2")}),
                                                      region({{"matrix", "d"}}, {fixture::bounds("F2", "F2")})}),
                   dot});
  const Read alone = read_program(plain_names);
  ASSERT_TRUE(alone.result);
  // Every zone is one key on a matrix, but the names carry no family letter, and for a program
  // read on its own that is not enough.
  EXPECT_FALSE(alone.result->contains("mode"));
  EXPECT_EQ((*alone.result)["layers"], (Json{"Kit"}));
  const Json& u = (*alone.result)["unresolved_regions"];
  ASSERT_EQ(u.size(), 4u);
  EXPECT_EQ(keys(u[0]), UNRESOLVED_KEYS);
  EXPECT_EQ(u[0]["id"], "txprog_rgn_1");
  EXPECT_EQ(u[1]["id"], "txprog_rgn_2");
  // The name is the last part of the reference, split at the backslash, while missingFiles keeps
  // the reference as written.
  EXPECT_EQ(u[0]["name"], "Kick 01.txmatrix");
  EXPECT_EQ(u[0]["decode_error"], "wave matrix not found or unreadable");
  EXPECT_EQ(u[2]["originalSampleReference"], "matrix 7");
  // "." yields no name, so the group and zone number take its place: fourth zone of Kit.
  EXPECT_EQ(u[3]["name"], "Kit_4");
  // One entry per failed zone and no merging, so the shared matrix appears twice.
  EXPECT_EQ((*alone.result)["import_report"]["missingFiles"],
            (Json{"Kicks\\Kick 01.txmatrix", "Kicks\\Kick 01.txmatrix", "matrix 7", "."}));
  // The same file with from_txperf set is a kit, although none of its matrices could be loaded.
  const Read slot = read_program(plain_names, true);
  ASSERT_TRUE(slot.result);
  EXPECT_EQ((*slot.result)["mode"], "drums");
  // One layer per key, so equal names may repeat. An unreadable matrix lends its file name without
  // the extension; where there is none, the id is used.
  EXPECT_EQ((*slot.result)["layers"], (Json{"Kick 01", "Kick 01", "Matrix 7", "Matrix d"}));
  // Family letters but no matrix zone: layered by group names.
  const Read no_matrix = read_program(
      program("b.txprog", {fixture::group({{"name", "B_Kick"}}, {region({}, {fixture::bounds("C2", "C2")})}),
                           fixture::group({{"name", "S_Snare"}}, {region({}, {fixture::bounds("D2", "D2")})})}));
  EXPECT_FALSE(no_matrix.result->contains("mode"));
  // One zone over two keys, or one without a low key, makes it ordinary.
  const Read wide = read_program(
      program("c.txprog",
              {decl, fixture::group({{"name", "B_K"}}, {region({{"matrix", "m"}}, {fixture::bounds("C2", "C2")}),
                                                        region({}, {fixture::bounds("C2", "D2")})})}),
      true);
  EXPECT_FALSE(wide.result->contains("mode"));
  // The high key alone does not pin the zone to a single key.
  const Read lowless = read_program(
      program("d.txprog", {decl, fixture::group({{"name", "B_K"}}, {region({{"matrix", "m"}, {"high-key", "E2"}})})}),
      true);
  EXPECT_FALSE(lowless.result->contains("mode"));
}

TEST(TxReadProgram, WarningsInOrderAndUnreachableCells) {
  ScratchDir dir("txwarn");
  fixture::write_wav(dir / "Samples" / "a.wav");
  fixture::write_file(dir / "Samples" / "c.ncw", "x");
  fixture::write_file(dir / "Broken.txmatrix", "<wavematrix><row>");
  // Both rows have the value 63, so the first covers 64 to 63 and its two cells cannot sound,
  // while the second covers 64 to 127. The axis is "Mod" to bring in that warning too.
  fixture::write_file(dir / "Matrices" / "Mod.txmatrix",
                      fixture::document("wavematrix", fixture::matrix("Modded", {fixture::wave("0", "a.wav")},
                                                                      {{63, {"0", "0"}}, {63, {"0"}}}, "Mod")));
  using fixture::region;
  // The matrix zone spans two keys, C2 and D2, which keeps this program out of drum mode. Matrix b
  // is declared but used by no zone, and its warning must still appear.
  const El prog = fixture::program(
      "P", {el("wavematrix", {{"id", "b"}, {"path", "Broken.txmatrix"}}),
            el("wavematrix", {{"id", "m"}, {"path", "Mod.txmatrix"}}), fixture::wave("c", "c.ncw"),
            fixture::group({{"name", "G"}}, {region({{"wave", "c"}}),
                                             region({{"matrix", "m"}}, {fixture::bounds("C2", "D2", 1, 127)})})});
  fixture::write_file(dir / "W.txprog", fixture::document("program", prog));
  const Read r = read_program(dir / "W.txprog");
  ASSERT_TRUE(r.result) << r.log;
  const Json& w = (*r.result)["import_report"]["warnings"];
  // Further warnings may follow; the first four and their order are what is fixed here. The ASSERT
  // keeps the indexed reads below in range.
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(w[0], "1 referenced sample(s) are in a format that cannot be decoded.");
  EXPECT_EQ(w[1], "Wave matrix 'Broken.txmatrix' could not be read and was skipped.");
  EXPECT_EQ(w[2],
            "Wave matrix 'Modded' switches rows by 'Mod', not velocity; its rows were imported as velocity layers.");
  EXPECT_EQ(w[3], "2 wave matrix cell(s) have an empty velocity range and can never sound; they were not imported.");
  // The .ncw zone is unresolved and two cells are unreachable, so one cell is left, starting at
  // 64.
  EXPECT_EQ((*r.result)["regions"].size(), 1u);
  EXPECT_EQ((*r.result)["regions"][0]["lovel"], 64);
  // One ordinary zone plus three matrix cells. Cells that can never sound are counted as seen
  // although they are not imported.
  EXPECT_EQ((*r.result)["import_report"]["zones_seen"], 4);
  // The declared matrices are counted, including the one that could not be read.
  EXPECT_EQ((*r.result)["import_report"]["wave_matrices"], 2);
}

TEST(TxReadProgram, EmptyProgramAndBoundedWork) {
  ScratchDir dir("txempty");
  fixture::write_file(dir / "E.txprog", fixture::document("program", fixture::program("E", {})));
  const Read r = read_program(dir / "E.txprog");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.log, "[TXPROG IMPORTER] Successfully parsed " + (dir / "E.txprog").string() +
                       ": 0 playable regions, 0 missing, 0 unsupported\n");
  // A program without groups still gets one layer, under a default name. The report then says one
  // instrument but no groups.
  EXPECT_EQ((*r.result)["layers"], (Json{"Sustain"}));
  const Json& report = (*r.result)["import_report"];
  EXPECT_EQ(report["instruments_found"], 1);
  EXPECT_EQ(report["groups_found"], 0);
  EXPECT_EQ(report["zone_mapping_mode"], "fallback");
  // One zone more than the limit: the rest is not imported, and said so.
  std::string big = "<program><group name=\"G\">";
  // The regions name no wave, so each imported one ends up unresolved, and the length of that list
  // shows where the import stopped.
  for (int i = 0; i < MAX_TXPROG_ZONES + 1; ++i) big += "<region/>";
  fixture::write_file(dir / "Big.txprog", big + "</group></program>");
  const Read b = read_program(dir / "Big.txprog");
  ASSERT_TRUE(b.result);
  // The surplus zone is not counted as seen either; the warning is the one trace of it.
  EXPECT_EQ((*b.result)["import_report"]["zones_seen"], MAX_TXPROG_ZONES);
  EXPECT_EQ((*b.result)["unresolved_regions"].size(), static_cast<std::size_t>(MAX_TXPROG_ZONES));
  const Json& w = (*b.result)["import_report"]["warnings"];
  EXPECT_EQ(w[0], "The program holds more than 65536 zones and wave-matrix cells; the rest was not imported.");
  EXPECT_FALSE(read_program(dir / "none.txprog").result);
}

// A program saved on another machine: its waves are file URLs of that
// machine's drive, while the library lies two folders above the program
// here. Each sample is found by the longest tail of its reference that
// exists, and a reference whose tail is nowhere stays unresolved.
TEST(TxReadProgram, SamplesOfAnotherMachineFoundByTheirTailPath) {
  ScratchDir dir("txmoved");
  // The samples folder lies two levels above the program's folder, so looking beside the program
  // is not enough.
  const fs::path program = dir / "Programs" / "Kits" / "Moved.txprog";
  fixture::write_wav(dir / "samples" / "Kit" / "Snare 1.wav");
  fixture::write_wav(dir / "samples" / "Kit" / "Kick.wav");
  // Same leaf, other folder: the longer tail decides which Kick is meant.
  fixture::write_wav(dir / "Programs" / "Kits" / "Other" / "Kick.wav");
  const std::string machine = "file:///C:/Users/someone/Documents/TX16Wx/samples/Kit/";
  // A library buried forty folders deep there is found by its short tail.
  std::string deep = "file:///D:";
  // Adds f0 to f39, none of which exists here, so the search has to get past many longer tails.
  for (int i = 0; i < 40; ++i) deep += "/f" + std::to_string(i);
  deep += "/samples/Kit/";
  fixture::write_file(
      program,
      fixture::document(
          "program",
          fixture::program(
              "Moved",
              {fixture::wave("0", machine + "Snare%201.wav"), fixture::wave("1", machine + "Kick.wav"),
               fixture::wave("2", machine + "Gone.wav"), fixture::wave("3", deep + "Snare%201.wav"),
               fixture::group({{"name", "G"}}, {fixture::region({{"wave", "0"}}, {fixture::bounds("C3", "C3")}),
                                                fixture::region({{"wave", "1"}}, {fixture::bounds("D3", "D3")}),
                                                fixture::region({{"wave", "2"}}, {fixture::bounds("E3", "E3")}),
                                                fixture::region({{"wave", "3"}}, {fixture::bounds("F3", "F3")})})})));
  const Read r = read_program(program);
  ASSERT_TRUE(r.result);
  const Json& regions = (*r.result)["regions"];
  // Three of four zones resolve. On failure the whole result is printed, because the count alone
  // would not tell which sample was lost.
  ASSERT_EQ(regions.size(), 3u) << r.result->dump();
  EXPECT_EQ(regions[0]["absolute_path"], (dir / "samples" / "Kit" / "Snare 1.wav").string());
  EXPECT_EQ(regions[1]["absolute_path"], (dir / "samples" / "Kit" / "Kick.wav").string());
  // Zone 3 (Gone.wav) is not in this list, so the third region is zone 4, which reaches the same
  // file as zone 1 by the deep reference.
  EXPECT_EQ(regions[2]["absolute_path"], (dir / "samples" / "Kit" / "Snare 1.wav").string());
  EXPECT_EQ((*r.result)["unresolved_regions"].size(), 1u);
}

// --- Performances ---

void write_layer_program(const fs::path& path, const std::string& group, const std::string& sample) {
  fixture::write_wav(path.parent_path() / sample);
  fixture::write_file(
      path, fixture::document("program", fixture::program("P", {fixture::wave("0", sample),
                                                                fixture::group({{"name", group}},
                                                                               {fixture::region({{"wave", "0"}}),
                                                                                fixture::region({{"wave", "x"}})})})));
}

// Makes the XML of a performance. Elements other than slots may be passed too, and an empty name
// tests the fallback to the file name.
std::string performance(const std::vector<El>& slots, const std::string& name = "Perf") {
  return fixture::document("performance", El{"performance", {{"name", name}}, slots});
}

TEST(TxReadPerformance, OutcomesAndMerge) {
  ScratchDir dir("txperf");
  write_layer_program(dir / "Lead.txprog", "Lead", "lead.wav");
  write_layer_program(dir / "Bass.txprog", "Bass", "bass.wav");
  write_kit(dir);

  // The slot is nested inside another element, so it is not one of the performance's own slots and
  // must not be counted.
  fixture::write_file(dir / "none.txperf", performance({el("other", {}, {el("slot", {{"program", "Lead.txprog"}})})}));
  const Read none = read_performance(dir / "none.txperf");
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.log, "[TXPERF IMPORTER] " + (dir / "none.txperf").string() + ": 0 slot(s), 0 imported\n");
  EXPECT_EQ(keys(*none.result), RESULT_KEYS);
  // A performance without slots is still a result, in the shape of a program's, with the problem
  // listed under errors.
  EXPECT_EQ((*none.result)["import_report"]["errors"], (Json{"The performance has no slots."}));
  EXPECT_EQ((*none.result)["import_report"]["slots_found"], 0);

  // Three slots, the first unresolvable: numbers and prefixes stay 2 and 3.
  fixture::write_file(dir / "three.txperf",
                      performance({el("slot", {}), el("slot", {{"name", "Bass"}, {"program", "Bass.txprog"}}),
                                   el("slot", {{"program", "C:\\elsewhere\\Lead.txprog"}})}));
  // The third slot refers to a Windows folder that does not exist here; its program is found by
  // file name beside the performance.
  const Read three = read_performance(dir / "three.txperf");
  ASSERT_TRUE(three.result) << three.log;
  const Json& m = *three.result;
  std::vector<std::string> want = RESULT_KEYS;
  want.push_back("instruments");
  EXPECT_EQ(keys(m), want);
  // The merged result is named after the file, while the name in the XML, "Perf", is kept in the
  // report as performance_name.
  EXPECT_EQ(m["project_name"], "three");
  EXPECT_EQ(m["layers"], (Json{"Bass", "Lead"}));
  ASSERT_EQ(m["regions"].size(), 2u);
  // Both programs call their first region txprog_rgn_1, so merging needs the slot number in front
  // to keep ids unique. The number is the slot's place in the file, not its place among the loaded
  // ones.
  EXPECT_EQ(m["regions"][0]["id"], "txperf_s2_txprog_rgn_1");
  EXPECT_EQ(m["regions"][1]["id"], "txperf_s3_txprog_rgn_1");
  // In the merged list the index counts through the layers of all loaded slots, so Lead is 1. The
  // copy below its instrument counts within that instrument and stays 0, while both carry the same
  // id.
  EXPECT_EQ(m["regions"][1]["layerIndex"], 1);
  EXPECT_EQ(m["unresolved_regions"][1]["id"], "txperf_s3_txprog_rgn_2");
  EXPECT_EQ(m["instruments"][1]["layers"][0]["regions"][0]["id"], "txperf_s3_txprog_rgn_1");
  EXPECT_EQ(m["instruments"][1]["layers"][0]["regions"][0]["layerIndex"], 0);
  EXPECT_EQ(m["instruments"][1]["name"], "Lead");
  const Json& report = m["import_report"];
  // A slot without a name is called by its number, which is why "Slot 1" shows up twice.
  EXPECT_EQ(report["warnings"][0], "Slot 1 (Slot 1): program '' was not found.");
  // Slot 2 resolves one of its two zones. That must not turn into a warning about the slot; the
  // missing reference is in missingFiles instead.
  for (const auto& w : report["warnings"]) EXPECT_FALSE(w.get<std::string>().starts_with("Slot 2 (Bass): 1 of 2"));
  EXPECT_EQ(report["group_source"], "txperf_slots");
  EXPECT_EQ(report["slots_found"], 3);
  EXPECT_EQ(report["slots_imported"], 2);
  EXPECT_EQ(report["performance_name"], "Perf");
  EXPECT_EQ(report["missingFiles"], (Json{"x", "x"}));
  // Two zones from each of the two programs that loaded.
  EXPECT_EQ(report["zones_seen"], 4);

  // One loadable slot: its own result, the performance's name, problems last.
  fixture::write_file(dir / "one.txperf", performance({el("slot", {{"program", "Kit.txprog"}}),
                                                       el("slot", {{"name", "Gone"}, {"program", "gone.txprog"}})},
                                                      ""));
  // One loadable slot needs no merge, so the ids keep their plain form and the kit's drum mode
  // comes through. The slot that failed still leaves a warning, after the program's own.
  const Read one = read_performance(dir / "one.txperf");
  ASSERT_TRUE(one.result);
  EXPECT_EQ((*one.result)["project_name"], "one");
  EXPECT_EQ((*one.result)["mode"], "drums");
  EXPECT_EQ((*one.result)["regions"][0]["id"], "txprog_rgn_1");
  EXPECT_EQ((*one.result)["import_report"]["warnings"].back(), "Slot 2 (Gone): program 'gone.txprog' was not found.");
  EXPECT_EQ((*one.result)["import_report"]["performance_name"], "one");

  // Two drum kits: drums; a kit beside a layered program: not.
  fixture::write_file(dir / "kits.txperf",
                      performance({el("slot", {{"program", "Kit.txprog"}}), el("slot", {{"program", "Kit.txprog"}})}));
  const Read kits = read_performance(dir / "kits.txperf");
  // Loading the same program twice is allowed. The slot prefix keeps the two copies apart, down to
  // the regions below their instruments.
  EXPECT_EQ((*kits.result)["mode"], "drums");
  EXPECT_EQ((*kits.result)["instruments"][1]["layers"][0]["regions"][0]["id"], "txperf_s2_txprog_rgn_1");
  fixture::write_file(dir / "mixed.txperf",
                      performance({el("slot", {{"program", "Kit.txprog"}}), el("slot", {{"program", "Lead.txprog"}})}));
  const Read mixed = read_performance(dir / "mixed.txperf");
  // One layered slot is enough to drop the drum mode for the whole, but the kit's own instrument
  // keeps its DRUM_KIT voice type.
  EXPECT_FALSE(mixed.result->contains("mode"));
  EXPECT_EQ((*mixed.result)["instruments"][0]["voiceType"], "DRUM_KIT");
  EXPECT_FALSE(read_performance(dir / "missing.txperf").result);
}

TEST(TxReadPerformance, SlotLimit) {
  ScratchDir dir("txperflimit");
  write_layer_program(dir / "Lead.txprog", "Lead", "lead.wav");
  // Two slots over the limit, all with the same valid program, so a slot that is not imported can
  // only be due to the limit.
  std::vector<El> slots(MAX_TXPERF_SLOTS + 2, el("slot", {{"program", "Lead.txprog"}}));
  fixture::write_file(dir / "many.txperf", performance(slots));
  const Read r = read_performance(dir / "many.txperf");
  ASSERT_TRUE(r.result);
  const Json& report = (*r.result)["import_report"];
  // slots_found counts what the file holds and slots_imported what was read; the difference, 2, is
  // the number in the warning.
  EXPECT_EQ(report["slots_found"], MAX_TXPERF_SLOTS + 2);
  EXPECT_EQ(report["slots_imported"], MAX_TXPERF_SLOTS);
  EXPECT_EQ(report["warnings"][0], "2 further slot(s) were not read: the import limit is 128 slots and 65536 regions.");
}

}  // namespace
}  // namespace qm::formats::tx16wx
