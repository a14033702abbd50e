/*
 * Checks the XML text that the v3 zone writer makes from a region's JSON, byte for byte where
 * layout matters. Most tests build a zone with zone_xml and then read it in one of two ways:
 * lines_of splits it to check order and indentation, while param picks out one value. The number,
 * path and level helpers are also called directly, so a wrong value can be told apart from a wrong
 * layout. Every expected line ends in CR LF.
 */
#include "formats/kontakt/kontakt_v3_zones.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/kontakt/kontakt_v3_template.hpp"
#include "kontakt_support.hpp"

namespace qm::formats::kontakt {
namespace {

using testing::count_of;

// Splits at CR LF and drops the separators. The final expectation holds only when the text ends
// with CR LF, so a last line without one is reported instead of being lost from the count. Empty
// text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", at)) {
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_EQ(at, text.size()) << "text after the last CR LF";
  return lines;
}

// The value of the first <V name="name" .../> line.
std::string param(const std::string& zone, const std::string& name) {
  const std::string prefix = "<V name=\"" + name + "\" value=\"";
  const std::size_t at = zone.find(prefix);
  if (at == std::string::npos) return "(absent)";
  const std::size_t begin = at + prefix.size();
  // The value ends at the next raw quote. A quote inside a value is written as &quot;, so it can't
  // cut the result short.
  return zone.substr(begin, zone.find('"', begin) - begin);
}

// Nine significant digits, not nine decimals: 1.0594630943592953 stops at 1.05946309, and
// 123456789012 needs an exponent. Negative zero must lose its sign, and whole numbers carry no
// decimal point.
TEST(KontaktV3Zones, ZoneValueIsNineSignificantDigitsWithExactZeroAndOne) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.0, "0"},
               {-0.0, "0"},
               {1.0, "1"},
               {0.5011872336, "0.501187234"},
               {45.0, "45"},
               {1e-07, "1e-07"},
               {1.0594630943592953, "1.05946309"},
               {123456789012.0, "1.23456789e+11"},
               {-1.0, "-1"},
               {0.0001, "0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(zone_value(c.value), c.text) << c.value;
}

TEST(KontaktV3Zones, FileEx2EncodesCodePointLengthsBeforeEscaping) {
  // "Piano Samples" has 13 code points, giving 013. "C4.wav" has 6, which is multiplied by 1000
  // and padded to six digits, giving 006000.
  EXPECT_EQ(file_ex2("Piano Samples", "C4.wav"), "@d013Piano SamplesF-0001006000C4.wav");
  // Two-byte characters count once.
  EXPECT_EQ(file_ex2("Flügel Samples", "Ä.wav"), "@d014Flügel SamplesF-0001005000Ä.wav");
  EXPECT_EQ(file_ex2("", "a.wav"), "@d000F-0001005000a.wav");
  // 999 is the longest length that fits: 999 * 1000 fills the six digits of the name field, and
  // the folder field has only three. One more character on either side must throw, because a wider
  // number would shift everything after it.
  const std::string longest(999, 'n');
  EXPECT_EQ(file_ex2("S", longest), "@d001SF-0001999000" + longest);
  EXPECT_THROW(file_ex2("S", std::string(1000, 'n')), KontaktV3ExportError);
  EXPECT_THROW(file_ex2(std::string(1000, 'f'), "a.wav"), KontaktV3ExportError);
  // The same call was already required to throw above, so this block only looks at the message.
  try {
    file_ex2("S", std::string(1000, 'n'));
  } catch (const KontaktV3ExportError& e) {
    EXPECT_STREQ(e.what(), "Samples folder or sample name too long for v3's path encoding");
  }
  // Lengths are taken from the raw names: "R&D Samples" counts 11 although it is written with
  // &amp;, and a"b.wav counts 7. Counting after escaping would give 15 and 12.
  const std::string zone = zone_xml(0, qm::Json::object(), "R&D Samples", "a\"b.wav");
  EXPECT_EQ(param(zone, "file_ex2"), "@d011R&amp;D SamplesF-0001007000a&quot;b.wav");
  // An ampersand that already begins an entity is escaped again, so the text reads back unchanged.
  // Single quotes stay, since attributes here are delimited by double quotes.
  EXPECT_EQ(xml_escape("&amp; <x> 'q' \""), "&amp;amp; &lt;x&gt; 'q' &quot;");
}

// The 30 lines are two opening lines, 21 parameters and seven lines from the closing Parameters
// tag to the end of the zone. The later tests rely on this count to tell whether a loop was
// written.
TEST(KontaktV3Zones, EmptyRegionGivesThirtyLinesWithDefaults) {
  const std::string zone = zone_xml(0, qm::Json::object(), "S", "a.wav");
  const std::vector<std::string> lines = lines_of(zone);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "        <K2_Zone index=\"0\" groupIdx=\"0\" version=\"0.80\">");
  EXPECT_EQ(lines[1], "          <Parameters>");
  // names and values run in parallel, so the loop below checks the order of the parameters as well
  // as their values. An entry added to one must be added at the same place in the other.
  const char* names[] = {"sampleStart", "sampleEnd",       "lowVelocity", "highVelocity",    "lowKey",   "highKey",
                         "fadeLowVelo", "fadeHighVelo",    "fadeLowKey",  "fadeHighKey",     "rootKey",  "zoneVolume",
                         "zonePan",     "zoneTune",        "slicerSens",  "isReferenceZone", "selected", "zoomScaleX",
                         "zoomScaleY",  "selectedLoopIdx", "curEditorTab"};
  const char* values[] = {"0", "0", "0", "127", "0",   "0",  "0", "0", "0", "0", "0",
                          "1", "0", "1", "0",   "yes", "no", "1", "1", "0", "0"};
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(lines[2 + i], std::string(12, ' ') + "<V name=\"" + names[i] + "\" value=\"" + values[i] + "\"/>");
  }
  EXPECT_EQ(lines[23], "          </Parameters>");
  EXPECT_EQ(lines[24], "          <Loops/>");
  EXPECT_EQ(lines[25], "          <Sample>");
  EXPECT_EQ(lines[26], "            <V name=\"file_ex2\" value=\"@d001SF-0001005000a.wav\"/>");
  EXPECT_EQ(lines[27], "          </Sample>");
  EXPECT_EQ(lines[28], "          <Slices/>");
  EXPECT_EQ(lines[29], "        </K2_Zone>");
  // Only the zone with index 0 was marked as reference above; index 1 must say no. The last
  // argument is the group and defaults to 0.
  EXPECT_EQ(param(zone_xml(1, qm::Json::object(), "S", "a.wav", 3), "isReferenceZone"), "no");
  EXPECT_NE(zone_xml(7, qm::Json::object(), "S", "a.wav", 3).find("<K2_Zone index=\"7\" groupIdx=\"3\""),
            std::string::npos);
}

TEST(KontaktV3Zones, KeysDefaultToLowKeyAndConvertStrictly) {
  const std::string zone = zone_xml(0, {{"lokey", 48}}, "S", "a.wav");
  EXPECT_EQ(param(zone, "highKey"), "48");
  EXPECT_EQ(param(zone, "rootKey"), "48");
  // A bank's value past 0-127 is held at the nearest a zone holds (the
  // export names the fields it moved).
  const std::string wild = zone_xml(0, {{"lokey", 200}, {"hivel", -1}, {"pitch_keycenter", -5}}, "S", "a.wav");
  EXPECT_EQ(param(wild, "lowKey"), "127");
  EXPECT_EQ(param(wild, "highVelocity"), "0");
  EXPECT_EQ(param(wild, "rootKey"), "0");
  // A JSON number with a fraction is cut down to 60, and a string may have spaces around an
  // integer. The string "60.5" below is refused, as is an explicit null, which does not count as
  // an absent key.
  EXPECT_EQ(param(zone_xml(0, {{"lokey", 60.7}}, "S", "a.wav"), "lowKey"), "60");
  EXPECT_EQ(param(zone_xml(0, {{"lokey", " 60 "}}, "S", "a.wav"), "lowKey"), "60");
  for (const qm::Json& bad : {qm::Json("60.5"), qm::Json(nullptr), qm::Json("")}) {
    EXPECT_ANY_THROW(zone_xml(0, {{"hivel", bad}}, "S", "a.wav")) << bad.dump();
  }
}

// Volume is in decibels, so -6 gives 10^(-6/20) = 0.501187234. Pan is divided by 100 and held to
// -1..1, and tune is in semitones: 1 gives 2^(1/12), -12 gives 0.5. Text that is no finite number
// falls back to the neutral value, and true counts as 1.
TEST(KontaktV3Zones, LevelsTable) {
  const struct {
    qm::Json region;
    const char* volume;
    const char* pan;
    const char* tune;
  } cases[] = {
      {{{"volume", -6}}, "0.501187234", "0", "1"},
      {{{"volume", "abc"}, {"pan", 50}}, "1", "0.5", "1"},
      {{{"volume", "inf"}, {"pan", 150}}, "1", "1", "1"},
      {{{"pan", -150}, {"tune", 1}}, "1", "-1", "1.05946309"},
      {{{"tune", "nan"}}, "1", "0", "1"},
      {{{"coarse_tune", -12}, {"fine_tune", 0}}, "1", "0", "0.5"},
      {{{"pan", true}}, "1", "0.01", "1"},
  };
  for (const auto& c : cases) {
    const ZoneLevelTexts levels = zone_levels(c.region);
    EXPECT_EQ(levels.volume, c.volume) << c.region.dump();
    EXPECT_EQ(levels.pan, c.pan) << c.region.dump();
    EXPECT_EQ(levels.tune, c.tune) << c.region.dump();
  }
}

TEST(KontaktV3Zones, LoopBlockOnlyForLoopingModesWithBothPoints) {
  const qm::Json looping = {{"loop_mode", "loop_continuous"}, {"loop_start", 100}, {"loop_end", 1000}};
  const std::string zone = zone_xml(0, looping, "S", "a.wav");
  const std::vector<std::string> lines = lines_of(zone);
  // The loop block takes 11 lines where the empty Loops element took one, so 30 becomes 40.
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[24], "          <Loops>");
  // The two spaces after Loop, and the one before the bracket in its closing tag, are part of the
  // expected text.
  EXPECT_EQ(lines[25], "            <Loop  index=\"0\" version=\"0.60\">");
  EXPECT_EQ(lines[26], "              <V name=\"loopStart\" value=\"100\"/>");
  // The length is end minus start, 1000 - 100, without counting the end point as an extra frame.
  EXPECT_EQ(lines[27], "              <V name=\"loopLength\" value=\"900\"/>");
  EXPECT_EQ(lines[28], "              <V name=\"loopCount\" value=\"0\"/>");
  EXPECT_EQ(lines[29], "              <V name=\"mode\" value=\"until_end\"/>");
  EXPECT_EQ(lines[30], "              <V name=\"alternatingLoop\" value=\"no\"/>");
  EXPECT_EQ(lines[31], "              <V name=\"loopTuning\" value=\"1\"/>");
  EXPECT_EQ(lines[32], "              <V name=\"xfadeLength\" value=\"0\"/>");
  EXPECT_EQ(lines[33], "            </Loop >");
  EXPECT_EQ(lines[34], "          </Loops>");
  // The mode is matched without regard to case. An end before the start still writes the loop,
  // with its length held at 0 instead of -50.
  EXPECT_EQ(param(zone_xml(0, {{"loop_mode", "LOOP_FORWARD"}, {"loop_start", 100}, {"loop_end", 50}}, "S", "a.wav"),
                  "loopLength"),
            "0");

  const qm::Json no_loops[] = {
      {{"loop_mode", "LOOP_OFF"}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", "off"}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", "one_shot"}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", " No_Loop "}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", "none"}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", "oneshot"}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", 0}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", ""}, {"loop_start", 1}, {"loop_end", 9}},
      {{"loop_start", 1}, {"loop_end", 9}},
      {{"loop_mode", "loop_forward"}, {"loop_start", 1}},
      {{"loop_mode", "loop_forward"}, {"loop_start", 1}, {"loop_end", nullptr}},
  };
  // Checked twice: zone_loops itself must say no, and the whole zone must keep the 30 lines of one
  // without a loop.
  for (const qm::Json& region : no_loops) {
    EXPECT_FALSE(zone_loops(region)) << region.dump();
    EXPECT_EQ(count_of(zone_xml(0, region, "S", "a.wav"), "\r\n"), 30u) << region.dump();
  }
  // A looping mode with a point that is no number throws, whereas a missing or null point just
  // drops the loop.
  EXPECT_ANY_THROW(zone_xml(0, {{"loop_mode", "loop_forward"}, {"loop_start", "x"}, {"loop_end", 9}}, "S", "a.wav"));
}

}  // namespace
}  // namespace qm::formats::kontakt
