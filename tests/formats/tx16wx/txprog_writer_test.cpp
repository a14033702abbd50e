/*
 * Checks the program writer through the text it produces, the log it prints, the result it returns
 * and the error it leaves behind. Most tests go through one helper that captures the log, calls
 * the writer and loads the resulting file. Some then compare strings or parsed XML, while others
 * pass the file to the reader and compare the regions that come back. The writer stores wave ids
 * in the region array it is given, so a test that needs unmarked input has to build a new array.
 * Captures of standard output must not overlap, so each one ends before another begins.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "../scratch_support.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"
#include "tx_fixture.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// The three upper-case namespace words and the UUID are filled in by the golden test before it
// compares. The UUID stands in two places, the shape's own id and the group's reference to it, and
// both must receive the same value. The comparison is exact, so attribute order, line wraps and
// the final line break all count.
const char* const GOLDEN = R"gold(<?xml version="1.0" encoding="UTF-8"?>
<tx:program xmlns:tx="PROGRAM-NS" xmlns:xsi="XSI-NS" xsi:schemaLocation="SCHEMA-LOC" tx:created-by="30700" tx:quality="Default" tx:name="Piano">
  <tx:wave tx:root="C4" tx:id="0" tx:path="Piano Samples/Piano_C4.wav">
     <tx:loop tx:name="1" tx:start="1000" tx:end="44000" tx:mode="Forward"/>
  </tx:wave>
  <tx:wave tx:root="E4" tx:id="1" tx:path="Piano Samples/Piano_E4.wav"/>
  <tx:bounds tx:high-vel="127" tx:high-key="G9" tx:low-vel="0" tx:low-key="C-1"/>
  <tx:soundshape tx:unison-cyclic-spread="false" tx:unison-spread="0Ct" tx:unison-depth="100%" tx:unison-pan="100%"
     tx:glide-mode="Held" tx:pwm="0%" tx:volume="0 dB" tx:id="3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b"
     tx:unison-start="0ms" tx:name="Piano Sustain" tx:unison="1" tx:pan="0%">
     <tx:aeg tx:level2="0 dB" tx:level1="0 dB" tx:release-shape="-50%" tx:release="50ms" tx:decay2-shape="-50%"
        tx:sustain="0 dB" tx:decay2="500ms" tx:decay1-shape="-50%" tx:decay1="500ms" tx:attack-shape="-50%"
        tx:attack="0ms"/>
     <tx:send tx:level="0 dB"/>
     <tx:send tx:level="0 dB"/>
     <tx:send tx:level="0 dB"/>
     <tx:modulation/>
  </tx:soundshape>
  <tx:group tx:soundshape="3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b" tx:color="antiquewhite" tx:scale="100" tx:output="--" tx:noteprio="Last" tx:quality="Default" tx:playback="Resample" tx:polymode="Poly" tx:playmode="Normal" tx:fine="0" tx:coarse="0" tx:choke-group="0" tx:pan="0%" tx:volume="0 dB" tx:name="Piano Sustain">
    <tx:region tx:fine="0" tx:root="C4" tx:wave="0" tx:loop="0" tx:pan="0%" tx:attenuation="0 dB" tx:mode="DFD">
      <tx:bounds tx:high-vel="127" tx:high-key="D4" tx:low-vel="1" tx:low-key="C-1"/>
    </tx:region>
    <tx:region tx:fine="0" tx:root="E4" tx:wave="1" tx:pan="10%" tx:attenuation="0 dB" tx:mode="DFD">
      <tx:bounds tx:high-vel="127" tx:high-key="G9" tx:low-vel="1" tx:low-key="D#4"/>
    </tx:region>
  </tx:group>
</tx:program>
)gold";

// The expected log at the debug level: a summary for the whole program, then a block for the
// group. The soundshape id here is replaced by the one read from the written file, which also ties
// the log to the program.
const char* const GOLDEN_REPORT = R"gold([TX16 GROUP VALIDATION]
- Quillmere group count: 1
- Quillmere group names: ['Piano Sustain']
- tx:group count: 1
- tx:group names: ['Piano Sustain']
- regions per tx:group: {'Piano Sustain': 2}
- total tx:region count: 2
- wave count (unique sample files): 2
- groups with only one region: []
- suspicious (tx:group count == region count — looks like one group per region instead of per group): False
[KORG STRICT TX16 SOUND SETTINGS]
- group name: Piano Sustain
- soundshape id: 3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b
- attack: 0ms
- decay: 500ms
- sustain: 0 dB
- release: 50ms
- volume: 0 dB
- pan: 0%
- tune/fine/coarse: 0/0
- reused soundshape: False
)gold";

// The search resumes behind the inserted text, so a replacement that contains the search text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa". The search text must not be empty,
// because an empty one matches at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A failed write leaves the result empty. The text is whatever stands at the path afterwards, so
// after a failure it is either empty or the content of a file that was there before.
struct Written {
  std::optional<TxprogWriteResult> result;
  std::string text;
  std::string log;
};

// Written with the log at the debug level, where the per-group reports are.
Written write(const fs::path& path, Json& regions, const std::string& project, std::string_view tmpl = "full",
              bool strict = false, bool prefix = true, std::string_view samples = "Samples", bool detail = true) {
  // The regions come in by reference and not const, because the writer adds its wave ids to them
  // and some tests read those afterwards.
  qm::set_log_detail(detail);
  testing::internal::CaptureStdout();
  Written w;
  w.result = write_txprog(path.string(), samples, regions, project, tmpl, strict, prefix);
  w.log = testing::internal::GetCapturedStdout();
  // Leaves the detail level off whatever it was before, so one test's setting does not reach the
  // next.
  qm::set_log_detail(false);
  // A write that fails may leave no file, and then the text stays empty.
  if (fs::exists(path)) w.text = scratch::slurp(path);
  return w;
}

// Two regions whose key ranges meet without a gap, 0 to 62 and 63 to 127. In the golden text these
// bounds read C-1 to D4 and D#4 to G9. Only the first region has a loop and only the second has a
// pan, so each optional part is seen both present and absent. Every call builds a new array
// without the marks of an earlier write.
Json piano_regions() {
  return Json::array({{{"sample", "Piano_C4.wav"},
                       {"pitch_keycenter", 60},
                       {"lokey", 0},
                       {"hikey", 62},
                       {"lovel", 1},
                       {"hivel", 127},
                       {"loop_mode", "loop_forward"},
                       {"loop_start", 1000},
                       {"loop_end", 44000}},
                      {{"sample", "Piano_E4.wav"},
                       {"pitch_keycenter", 64},
                       {"lokey", 63},
                       {"hikey", 127},
                       {"lovel", 1},
                       {"hivel", 127},
                       {"pan", 10}}});
}

// The waves come first in the file and carry a tx:id too, so the search for the id starts at the
// shape. The 7 skips the characters of the attribute name, equals sign and opening quote, and 36
// is the length of a UUID in text form. The program must contain a soundshape.
std::string soundshape_id(const std::string& text) {
  const auto at = text.find("<tx:soundshape tx:unison");
  const auto id = text.find("tx:id=\"", at) + 7;
  return text.substr(id, 36);
}

TEST(TxprogWriter, GoldenPianoProgramAndReports) {
  ScratchDir dir("txwrite");
  Json regions = piano_regions();
  const Written w = write(dir / "Piano.txprog", regions, "Piano", "minimal", false, true, "Piano Samples");
  ASSERT_TRUE(w.result) << get_last_txprog_write_error().value_or("");
  // The id differs from run to run, so the expected texts take it from the output. Its form is
  // checked separately at the end of the test.
  const std::string id = soundshape_id(w.text);
  std::string golden = replace_all(GOLDEN, "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", id);
  golden = replace_all(golden, "PROGRAM-NS", "http://www.tx16wx.com/3.0/program");
  golden = replace_all(golden, "XSI-NS", "http://www.w3.org/2001/XMLSchema-instance");
  golden = replace_all(golden, "SCHEMA-LOC", "http://www.tx16wx.com/3.0/ program");
  EXPECT_EQ(w.text, golden);
  EXPECT_EQ(w.log, replace_all(GOLDEN_REPORT, "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", id));
  // At the default level the group report stays and the block per group goes.
  Json again = piano_regions();
  // This write needs a second array, since the first one already carries wave ids from the write
  // before.
  const Written quiet = write(dir / "Quiet.txprog", again, "Piano", "minimal", false, true, "Piano Samples", false);
  ASSERT_TRUE(quiet.result);
  EXPECT_NE(quiet.log.find("[TX16 GROUP VALIDATION]\n"), std::string::npos) << quiet.log;
  EXPECT_EQ(quiet.log.find("[KORG STRICT TX16 SOUND SETTINGS]"), std::string::npos) << quiet.log;
  EXPECT_EQ(w.result->expected_layer_count, 1);
  EXPECT_EQ(w.result->expected_layer_names, std::vector<std::string>{"Piano Sustain"});
  EXPECT_EQ(w.result->skipped_release_count, 0);
  EXPECT_TRUE(w.result->warnings.empty());
  // The ids are stored as strings, and they equal the tx:id values of the two waves in the golden
  // text.
  EXPECT_EQ(regions[0]["_txprog_wave_id"], "0");
  EXPECT_EQ(regions[1]["_txprog_wave_id"], "1");
  // The id is a version-4 UUID.
  EXPECT_EQ(id[14], '4');
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group and holds the
  // version. Index 19 is the first digit of the fourth group and holds the variant, which limits
  // it to 8, 9, a or b. The id in the golden text has 4 and 9 there.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // A successful write leaves no error, so callers can tell the outcome from this value as well.
  EXPECT_EQ(get_last_txprog_write_error(), std::nullopt);
}

// Each case fails for a different reason: nothing to export, a value that cannot be converted, a
// directory that does not exist and a number that is not finite.
TEST(TxprogWriter, FailuresLeaveNothingBehind) {
  ScratchDir dir("txwrite");
  Json none = Json::array();
  const Written empty = write(dir / "E.txprog", none, "E");
  EXPECT_FALSE(empty.result);
  // With no regions the writer stops before it prints any report, even with the detail level on.
  EXPECT_EQ(empty.log, "");
  EXPECT_EQ(get_last_txprog_write_error(), "No exportable regions (Sustain/Legato) found.");
  EXPECT_FALSE(fs::exists(dir / "E.txprog"));
  // A key bound that is no number fails the write; an existing program stays.
  scratch::spit(dir / "Keep.txprog", "previous");
  // Key bounds must be numbers or numeric text. A note name such as C4 is not translated, and the
  // conversion error becomes the message.
  Json bad = Json::array({{{"sample", "a.wav"}, {"lokey", "C4"}}});
  const Written b = write(dir / "Keep.txprog", bad, "K");
  EXPECT_FALSE(b.result);
  EXPECT_EQ(get_last_txprog_write_error(), "invalid literal for int() with base 10: 'C4'");
  EXPECT_EQ(scratch::slurp(dir / "Keep.txprog"), "previous");
  Json ok = piano_regions();
  // The writer does not create missing parent directories. The message itself is left open here,
  // and the test asks only that there is one.
  const Written missing_dir = write(dir / "no" / "such" / "P.txprog", ok, "P");
  EXPECT_FALSE(missing_dir.result);
  EXPECT_TRUE(get_last_txprog_write_error().has_value());
  Json inf = Json::array({{{"sample", "a.wav"}, {"fine_tune", "inf"}}});
  EXPECT_FALSE(write(dir / "I.txprog", inf, "I").result);
}

// Element and attribute names of every element, in document order.
std::vector<std::string> names_in_order(const std::string& text) {
  // A failed parse is reported with EXPECT, because the ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str()));
  std::vector<std::string> out;
  struct Walker : pugi::xml_tree_walker {
    std::vector<std::string>* out;
    bool for_each(pugi::xml_node& n) override {
      // Returning true keeps the traversal going, and false would end it. Nodes other than
      // elements are passed over, not treated as the end.
      if (n.type() != pugi::node_element) return true;
      std::string line = n.name();
      // Values are left out, so each line shows which attributes an element has and in what order,
      // independent of ids and numbers.
      for (const auto& a : n.attributes()) line += std::string(" ") + a.name();
      out->push_back(line);
      return true;
    }
  } walker;
  walker.out = &out;
  doc.traverse(walker);
  return out;
}

// Runs two modes with three templates, six programs in all. The first two regions share a sample
// and a layer but differ in root, start and coarse tune, and the third is a release region with a
// loop.
TEST(TxprogWriter, LayoutInBothModesAndAllTemplates) {
  ScratchDir dir("txwrite");
  for (const bool strict : {false, true}) {
    for (const std::string_view tmpl : {"full", "minimal", "korg_strict"}) {
      Json regions = Json::array({{{"sample", "a.wav"},
                                   {"pitch_keycenter", 48},
                                   {"sampleStart", 100},
                                   {"layerIndex", 1},
                                   {"layerName", "Soft & \"Warm\""},
                                   {"lovel", 1},
                                   {"hivel", 64},
                                   {"coarse_tune", 1},
                                   {"fine_tune", 5}},
                                  {{"sample", "a.wav"},
                                   {"pitch_keycenter", 50},
                                   {"layerIndex", 1},
                                   {"layerName", "Soft & \"Warm\""},
                                   {"lovel", 1},
                                   {"hivel", 64},
                                   {"coarse_tune", -1}},
                                  {{"sample", "b.wav"},
                                   {"trigger", "release"},
                                   {"loop_mode", "loop_forward"},
                                   {"loop_start", 0},
                                   {"loop_end", 10}}});
      const fs::path path = dir / (std::string(tmpl) + (strict ? "-strict" : "") + ".txprog");
      const Written w = write(path, regions, "Kit <1>", tmpl, strict);
      ASSERT_TRUE(w.result) << get_last_txprog_write_error().value_or("");
      EXPECT_TRUE(w.text.ends_with("</tx:program>\n"));
      EXPECT_EQ(w.text.find('\r'), std::string::npos);
      EXPECT_EQ(w.text.find('\t'), std::string::npos);
      const auto names = names_in_order(w.text);
      ASSERT_GE(names.size(), 4u);
      EXPECT_EQ(names[0], "tx:program xmlns:tx xmlns:xsi xsi:schemaLocation tx:created-by tx:quality tx:name");
      // The first wave belongs to the region that starts at frame 100. The full mode puts that
      // start on the wave, and the strict mode has no place for it.
      EXPECT_EQ(names[1], strict ? "tx:wave tx:root tx:id tx:path" : "tx:wave tx:root tx:id tx:path tx:start");
      // In strict mode a region carries neither a root nor a tune of its own, which is why a
      // differing tune can only be reported as a warning there.
      const std::string region_attrs = strict ? "tx:region tx:wave tx:pan tx:attenuation tx:mode"
                                              : "tx:region tx:fine tx:root tx:wave tx:pan tx:attenuation tx:mode";
      EXPECT_NE(std::find(names.begin(), names.end(), region_attrs), names.end()) << tmpl;
      EXPECT_NE(
          std::find(names.begin(), names.end(),
                    "tx:group tx:soundshape tx:layer tx:color tx:scale tx:output tx:noteprio tx:quality "
                    "tx:playback tx:polymode tx:playmode tx:fine tx:coarse tx:choke-group tx:pan tx:volume tx:name"),
          names.end());
      EXPECT_NE(w.text.find("tx:name=\"Kit &lt;1&gt;\""), std::string::npos);
      // A group name is the project name, a space and the layer name. Markup characters and quotes
      // from both parts have to be escaped, since the name is an attribute value.
      EXPECT_NE(w.text.find("tx:name=\"Kit &lt;1&gt; Soft &amp; &quot;Warm&quot;\""), std::string::npos);
      EXPECT_NE(w.text.find("tx:playmode=\"Release\""), std::string::npos);
      // Only the third region has a loop, so this match must be that one. A loop that starts at
      // frame 0 still counts as a loop.
      EXPECT_NE(w.text.find("tx:loop=\"0\" tx:pan"), std::string::npos);
      // The second region's coarse tune -1 against its group's 1.
      if (strict) {
        EXPECT_EQ(w.result->warnings,
                  std::vector<std::string>{"a.wav: coarse tune -1 not written (strict mode: the group's 1 applies)"});
        EXPECT_EQ(w.text.find("tx:start=\"100\""), std::string::npos);
      } else {
        EXPECT_TRUE(w.result->warnings.empty());
        // The region's tune is written relative to its group: (-1 - 1) * 100 = -200 cents. The
        // region gives no fine tune, and the group's fine tune of 5 does not enter the expected
        // value. Root key 50 is D3.
        EXPECT_NE(w.text.find("<tx:region tx:fine=\"-200\" tx:root=\"D3\""), std::string::npos) << w.text;
      }
      // Strict mode uses its own shape whatever template is asked for. Of the three shapes only
      // the minimal one has no LFO, so the next check compares two truth values: the element is
      // absent exactly when the shape is minimal.
      const std::string shape = strict ? "korg_strict" : std::string(tmpl) == "minimal" ? "minimal" : "full";
      EXPECT_EQ(w.text.find("<tx:lfo1") == std::string::npos, shape == "minimal") << tmpl;
    }
  }
}

// A strict program holds one tune per group: every region whose own fine
// tune differs from its group's is named, the one that agrees is not.
TEST(TxprogWriter, StrictModeNamesEveryFineTuneItCannotWrite) {
  ScratchDir dir("txwrite");
  // All three regions share layer index 0 and so form one group, whose fine tune of 10 equals that
  // of the first region.
  Json regions = Json::array({
      {{"sample", "up.wav"}, {"pitch_keycenter", 60}, {"layerIndex", 0}, {"fine_tune", 10}},
      {{"sample", "down.wav"}, {"pitch_keycenter", 62}, {"layerIndex", 0}, {"fine_tune", -40}},
      {{"sample", "same.wav"}, {"pitch_keycenter", 64}, {"layerIndex", 0}, {"fine_tune", 10}},
  });
  const Written strict = write(dir / "S.txprog", regions, "S", "full", true);
  ASSERT_TRUE(strict.result);
  EXPECT_EQ(
      strict.result->warnings,
      std::vector<std::string>{"down.wav: fine tune -40 cents not written (strict mode: the group's 10 applies)"});
  const Written free = write(dir / "F.txprog", regions, "F", "full", false);
  ASSERT_TRUE(free.result);
  EXPECT_TRUE(free.result->warnings.empty());
  // Without the strict mode the same difference goes into the region: -40 - 10 = -50 cents, and no
  // warning is needed.
  EXPECT_NE(free.text.find("tx:fine=\"-50\""), std::string::npos);
}

// Four regions become three groups, two soundshapes and a name made unique. The last region names
// no sample at all.
TEST(TxprogWriter, WavesGroupsNamesAndSharedShapes) {
  ScratchDir dir("txwrite");
  Json regions = Json::array({
      {{"sample", "x.wav"}, {"pitch_keycenter", 60}, {"layerName", "Pad"}, {"lovel", 1}, {"hivel", 64}},
      {{"sample", "x.wav"}, {"pitch_keycenter", 60}, {"layerName", "Pad"}, {"lovel", 1}, {"hivel", 64}},
      {{"sample", "x.wav"},
       {"pitch_keycenter", 62},
       {"layerName", "PAD"},
       {"lovel", 65},
       {"hivel", 127},
       {"fine_tune", 3}},
      {{"pitch_keycenter", 62},
       {"layerName", "pad"},
       {"lovel", 65},
       {"hivel", 127},
       {"layerIndex", 9},
       {"ampeg_release", 1.0}},
  });
  const Written w = write(dir / "N.txprog", regions, "", "full", false, false);
  ASSERT_TRUE(w.result);
  // Without the prefix a name is the layer name and its velocity range. "PAD" and "pad" cover the
  // same range and differ only in case, which counts as a clash, so the later one gets the suffix
  // 2.
  EXPECT_EQ(w.result->expected_layer_names, (std::vector<std::string>{"Pad v1-64", "PAD v65-127", "pad v65-127 2"}));
  // The first two regions are alike and share wave 0. The third uses the same file with another
  // root key and fine tune and gets wave 1.
  EXPECT_EQ(regions[1]["_txprog_wave_id"], "0");
  EXPECT_EQ(regions[2]["_txprog_wave_id"], "1");
  // A region without a sample name falls back to sample.wav in the samples folder.
  EXPECT_NE(w.text.find("tx:path=\"Samples/sample.wav\""), std::string::npos);
  // Groups one and two share a shape though their fine tunes differ.
  std::size_t shapes = 0;
  // The space after the element name keeps closing tags and the attribute of the same name on
  // groups out of the count.
  for (auto at = w.text.find("<tx:soundshape "); at != std::string::npos; at = w.text.find("<tx:soundshape ", at + 1))
    ++shapes;
  // The fourth region's release of 1.0 gives its group a second shape. The first two groups have
  // no envelope settings and use the same one.
  EXPECT_EQ(shapes, 2u);
  EXPECT_NE(w.log.find("- reused soundshape: True"), std::string::npos);
  EXPECT_NE(w.text.find("tx:fine=\"3\" tx:coarse=\"0\""), std::string::npos);
}

TEST(TxprogWriter, LastErrorIsPerThread) {
  ScratchDir dir("txwrite");
  Json none = Json::array();
  write(dir / "a.txprog", none, "A");
  // Starts with a value that no write produces, so an empty result at the end shows that the
  // thread really assigned it.
  std::optional<std::string> other = "x";
  // The thread runs after the failed write and is joined before either value is read. Its own
  // write must neither see the main thread's error nor clear it.
  std::thread([&] {
    Json ok = piano_regions();
    testing::internal::CaptureStdout();
    write_txprog((dir / "b.txprog").string(), "S", ok, "B");
    testing::internal::GetCapturedStdout();
    other = get_last_txprog_write_error();
  }).join();
  EXPECT_EQ(other, std::nullopt);
  EXPECT_EQ(get_last_txprog_write_error(), "No exportable regions (Sustain/Legato) found.");
}

// Zones cut from one shared file: each wave holds its zone's start and end,
// and the reader gives back the span each zone plays (the whole file in Korg
// strict mode, which writes neither). Two zones of one start and two ends stay
// two waves.
TEST(TxprogWriter, ZonesOfASharedSampleKeepTheirSpans) {
  ScratchDir dir("txspans");
  fixture::write_wav(dir / "Samples" / "shared.wav", 20000);
  // A null start or end leaves the key out of the region, which stands for a zone that runs from
  // the first frame or to the last.
  const auto zone = [](int lokey, int hikey, Json start, Json end) {
    Json r = {{"sample", "shared.wav"}, {"pitch_keycenter", lokey}, {"lokey", lokey}, {"hikey", hikey}};
    if (!start.is_null()) r["sampleStart"] = start;
    if (!end.is_null()) r["sampleEnd"] = end;
    return r;
  };
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "full");
    // The four zones cover a missing start, two ends for the one start 8000, and a missing end.
    Json regions = Json::array({zone(40, 50, nullptr, 6000), zone(51, 60, 8000, 15000), zone(61, 70, 8000, 12000),
                                zone(71, 80, 3000, nullptr)});
    const fs::path path = dir / (strict ? "strict.txprog" : "full.txprog");
    const Written w = write(path, regions, "S", "full", strict);
    ASSERT_TRUE(w.result) << get_last_txprog_write_error().value_or("");
    // Compares two truth values: the end must be absent in strict mode and present otherwise.
    EXPECT_EQ(w.text.find("tx:end=\"6000\"") == std::string::npos, strict) << w.text;
    testing::internal::CaptureStdout();
    const auto back = read_txprog(path.string());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(back);
    const Json& got = (*back)["regions"];
    ASSERT_EQ(got.size(), 4u);
    // Missing bounds come back as the limits of the 20000-frame file, so the zone with only a
    // start of 3000 is expected as 3000 to 20000. In strict mode all four zones give the whole
    // file.
    const std::vector<model::FrameSpan> wants =
        strict ? std::vector<model::FrameSpan>(4, {0, 20000})
               : std::vector<model::FrameSpan>{{0, 6000}, {8000, 15000}, {8000, 12000}, {3000, 20000}};
    for (std::size_t i = 0; i < wants.size(); ++i) EXPECT_EQ(model::region_trim(got[i], 20000), wants[i]) << i;
  }
}

// Written programs read back with their keys, tunings, loops and levels.
TEST(TxprogWriter, RoundTripThroughTheReader) {
  ScratchDir dir("txround");
  const fs::path samples = dir / "Samples";
  for (const char* name : {"c4.wav", "e4.wav", "g4.wav"}) {
    fixture::write_wav(samples / name, 2000);
  }
  model::WavSamplerOptions loop;
  loop.loop_start = 100;
  loop.loop_end = 1500;
  loop.loop_mode = "loop_forward";
  // The three files differ in what they carry themselves: c4 has a root key and a loop, e4 only a
  // root key, and g4 gets no sampler data here.
  ASSERT_TRUE(model::embed_wav_sampler_metadata(samples / "c4.wav", 60, loop));
  ASSERT_TRUE(model::embed_wav_sampler_metadata(samples / "e4.wav", 64));
  Json regions = Json::array({
      {{"sample", "c4.wav"},
       {"pitch_keycenter", 60},
       {"lokey", 0},
       {"hikey", 62},
       {"lovel", 1},
       {"hivel", 90},
       {"loop_mode", "loop_forward"},
       {"loop_start", 100},
       {"loop_end", 1500},
       {"volume", -3.25},
       {"pan", -20},
       {"fine_tune", 12},
       {"coarse_tune", 1},
       {"ampeg_attack", 0.01},
       {"ampeg_release", 0.4},
       {"ampeg_sustain", 50.0}},
      {{"sample", "e4.wav"},
       {"pitch_keycenter", 64},
       {"lokey", 63},
       {"hikey", 70},
       {"lovel", 1},
       {"hivel", 90},
       {"volume", -6.5},
       {"pan", 15},
       {"fine_tune", -7},
       {"coarse_tune", -2}},
      {{"sample", "g4.wav"}, {"pitch_keycenter", 67}, {"lokey", 71}, {"hikey", 127}, {"lovel", 91}, {"hivel", 127}},
  });
  const Written w = write(dir / "RT.txprog", regions, "RT");
  ASSERT_TRUE(w.result) << get_last_txprog_write_error().value_or("");
  testing::internal::CaptureStdout();
  const auto back = read_txprog((dir / "RT.txprog").string());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back);
  const Json& got = (*back)["regions"];
  ASSERT_EQ(got.size(), 3u);
  // One layer per group: a group per velocity band and envelope, so that
  // the e4 region plays the template's envelope, not c4's.
  EXPECT_EQ((*back)["layers"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& in = regions[i];
    const Json& out = got[i];
    EXPECT_EQ(out["lokey"], in["lokey"]) << i;
    EXPECT_EQ(out["hikey"], in["hikey"]) << i;
    EXPECT_EQ(out["lovel"], in["lovel"]) << i;
    EXPECT_EQ(out["hivel"], in["hivel"]) << i;
    EXPECT_EQ(out["pitch_keycenter"], in["pitch_keycenter"]) << i;
    // The tuning is compared as one sum in cents, so it does not matter how the file divides it
    // between coarse and fine. The first region gives 100 * 1 + 12 = 112 and the second -200 - 7 =
    // -207.
    const double cents_in = 100.0 * in.value("coarse_tune", 0) + in.value("fine_tune", 0);
    const double cents_out = 100.0 * out["coarse_tune"].get<double>() + out["fine_tune"].get<double>();
    EXPECT_EQ(cents_out, cents_in) << i;
    // The tolerance asks for two decimals: -3.25 dB rounded to one decimal would be off by 0.05
    // and fail.
    EXPECT_NEAR(out["volume"].get<double>(), in.value("volume", 0.0), 0.005) << i;
    EXPECT_NEAR(out["pan"].get<double>(), in.value("pan", 0.0), 0.5) << i;
  }
  EXPECT_EQ(got[0]["loop_start"], 100);
  EXPECT_EQ(got[0]["loop_end"], 1500);
  EXPECT_EQ(got[0]["loop_mode"], "loop_forward");
  EXPECT_NEAR(got[0]["ampeg_attack"].get<double>(), 0.01, 1e-9);
  EXPECT_NEAR(got[0]["ampeg_release"].get<double>(), 0.4, 1e-9);
  // -6.0 dB: a level printed to 0.1 dB comes back within 0.6 %.
  EXPECT_NEAR(got[0]["ampeg_sustain"].get<double>(), 50.0, 0.6);
  // This region has no envelope settings, so the template's release of 50 ms and full sustain are
  // expected. Values from the first region here would mean that the two had been put into one
  // group.
  EXPECT_NEAR(got[1]["ampeg_release"].get<double>(), 0.05, 1e-9);
  EXPECT_NEAR(got[1]["ampeg_sustain"].get<double>(), 100.0, 1e-9);
}

}  // namespace
}  // namespace qm::formats::tx16wx

namespace qm::formats::tx16wx {
namespace {

// A program's groups all sound at once and it holds no cycle: a later
// round-robin take is left out and counted; exclusive classes become group
// choke groups and read back on every region of their group.
TEST(TxprogWriter, RoundRobinsAndChokesAreKeptOrCounted) {
  ScratchDir dir("txrrchoke");
  for (const char* name : {"rr1.wav", "rr2.wav", "closed.wav", "open.wav", "snare.wav"})
    fixture::write_wav(dir / "Samples" / name, 2000);
  Json regions = Json::array({
      {{"sample", "rr1.wav"},
       {"pitch_keycenter", 48},
       {"lokey", 48},
       {"hikey", 48},
       {"roundRobinIndex", 1},
       {"seq_length", 2}},
      {{"sample", "rr2.wav"},
       {"pitch_keycenter", 48},
       {"lokey", 48},
       {"hikey", 48},
       {"roundRobinIndex", 2},
       {"seq_length", 2}},
      {{"sample", "closed.wav"}, {"pitch_keycenter", 50}, {"lokey", 50}, {"hikey", 50}, {"chokeGroup", 1}},
      {{"sample", "open.wav"}, {"pitch_keycenter", 51}, {"lokey", 51}, {"hikey", 51}, {"chokeGroup", 1}},
      {{"sample", "snare.wav"}, {"pitch_keycenter", 52}, {"lokey", 52}, {"hikey", 52}},
  });
  const Written w = write(dir / "K.txprog", regions, "K");
  ASSERT_TRUE(w.result) << get_last_txprog_write_error().value_or("");
  // Must be an ASSERT, because the next line reads the first warning.
  ASSERT_EQ(w.result->warnings.size(), 1u);
  EXPECT_TRUE(w.result->warnings[0].starts_with("1 round-robin take(s) were left out")) << w.result->warnings[0];
  // The name may not appear anywhere in the text, so the skipped take leaves no unused wave behind
  // either.
  EXPECT_EQ(w.text.find("rr2.wav"), std::string::npos);
  testing::internal::CaptureStdout();
  const auto back = read_txprog((dir / "K.txprog").string());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back);
  std::map<std::int64_t, std::int64_t> choke_by_key;
  // A region without a choke group counts as 0, so the map also shows that the class of keys 50
  // and 51 did not spread to keys 48 and 52.
  for (const Json& r : (*back)["regions"]) choke_by_key[r["lokey"].get<std::int64_t>()] = r.value("chokeGroup", 0);
  EXPECT_EQ(choke_by_key, (std::map<std::int64_t, std::int64_t>{{48, 0}, {50, 1}, {51, 1}, {52, 0}}));
}

// A project name with a line break or a tab names the groups with spaces in
// their place: an XML reader sees those characters in an attribute as spaces,
// so the names the writer expects are the names the file gives back (the
// strict check once refused such an export as a failure of ours).
TEST(TxprogWriterNames, ALineBreakInTheProjectNameReadsBackAsWritten) {
  ScratchDir dir("txwrite");
  Json regions = Json::array({{{"sample", "x.wav"}, {"pitch_keycenter", 60}, {"layerName", "a"}}});
  const Written w = write(dir / "L.txprog", regions, "Bright\nPad\tOne", "full", true, true);
  ASSERT_TRUE(w.result);
  ASSERT_EQ(w.result->expected_layer_names.size(), 1u);
  EXPECT_EQ(w.result->expected_layer_names[0], "Bright Pad One a");
  pugi::xml_document doc;
  // With its default options pugixml turns raw line breaks and tabs in attribute values into
  // spaces, as described above.
  ASSERT_TRUE(doc.load_string(w.text.c_str()));
  std::vector<std::string> read;
  // The query compares the name without its prefix. The attribute is then looked up with the
  // prefix as plain text, since pugixml does not resolve namespaces.
  for (const pugi::xpath_node& g : doc.select_nodes("//*[local-name()='group']"))
    read.emplace_back(g.node().attribute("tx:name").value());
  EXPECT_EQ(read, w.result->expected_layer_names);
}

}  // namespace
}  // namespace qm::formats::tx16wx
