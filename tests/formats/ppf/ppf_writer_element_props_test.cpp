// Element envelopes, pans and choke groups carried from regions onto voice
// elements by text edits, read back through the voice reader; the reduction
// of a group to its element's properties and the key of a drum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "ppf_writer_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
using qm::Json;

namespace {

// JSON text has no spelling for NaN or infinity, so the tests that need them as numbers pass these
// values; the tables that parse JSON text use strings such as "nan" instead.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A legacy element: direct pan before its block composition, rate-named
// envelope fields.
std::string legacy_element(std::int64_t slot) {
  // The two pans differ, 0.1 directly under the element and 0.9 in the pan block, so that a test
  // can tell which one an edit wrote. The element number is fixed at 1, while the slot goes into
  // waveformNum, the number that edits are matched by.
  return "  <voiceElement number=\"1\">\n   <pan>0.100000</pan>\n   <blockComposition>\n"
         "    <oscillatorBlock>\n     <waveformNum>" +
         std::to_string(slot) +
         "</waveformNum>\n    </oscillatorBlock>\n"
         "    <panBlock>\n     <pan>0.900000</pan>\n    </panBlock>\n"
         "    <amplitudeBlock>\n     <attackRate>1.000000</attackRate>\n     <decay1Rate>1.000000</decay1Rate>\n"
         "     <decay1Level>0.000000</decay1Level>\n     <decay2Rate>1.000000</decay2Rate>\n"
         "     <decay2Level>0.000000</decay2Level>\n     <releaseRate>0.700000</releaseRate>\n"
         "    </amplitudeBlock>\n   </blockComposition>\n  </voiceElement>\n";
}

// A drum element on C1 with its choke setting.
std::string drum_element(std::int64_t slot) {
  // Built by patching the universal element's text, so the three anchors searched for here must
  // occur in it: on a miss, find gives npos and insert or replace throws std::out_of_range.
  std::string s = t::universal_element(2, slot);
  s.insert(s.find("   <mute>"),
           "   <drumSetup>\n    <alternateGroup>0</alternateGroup>\n    <rcvNoteOff>1</rcvNoteOff>\n   </drumSetup>\n");
  // The counts passed to replace are the lengths of the searched texts: 13 characters of tag plus
  // 2 for G8, and 13 plus 3 for C-2 on the next line.
  s.replace(s.find("<noteLimitHi>G8"), 15, "<noteLimitHi>C1");
  s.replace(s.find("<noteLimitLo>C-2"), 16, "<noteLimitLo>C1");
  return s;
}

// Four elements numbered 0 to 3 on waveforms 0, 1, 2 and -1, followed by three waveforms. The XML
// declaration ends in CR LF and the rest in LF, so the byte comparisons also catch an edit that
// rewrites line ends.
std::string fixture_voice() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<uvf:voiceData xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:uvf=\"urn:quillmere:ppf:uvf\">\n"
      " <voiceType>UNIVERSAL</voiceType>\n <voiceCommon>\n";
  s += t::universal_element(0, 0) + legacy_element(1) + drum_element(2) + t::universal_element(3, -1);
  s += " </voiceCommon>\n";
  for (int w = 0; w < 3; ++w) s += t::waveform_text({std::to_string(w), true});
  return s + "</uvf:voiceData>\n";
}

// Turns one JSON text per region into the array form of a group; an empty list gives an empty
// array, not null.
Json regions(const std::vector<const char*>& records) {
  Json out = Json::array();
  for (const char* r : records) out.push_back(Json::parse(r));
  return out;
}

// Takes the zero-based element number used in the XML, while the reader counts elements from 1,
// hence the + 1. The result refers into the voice passed in, which must outlive it.
const Json& keybank_of(const Json& voice, std::int64_t element) {
  for (const auto& kb : voice["keybanks"])
    if (kb["element"] == element + 1) return kb;
  // Static, so that the reference returned for an element without a keybank stays valid after the
  // call.
  static const Json none;
  return none;
}

}  // namespace

TEST(PpfElementProps, EditedElementsReadBackAsWritten) {
  const std::string xml = fixture_voice();
  // Levels go through a change of unit and must come back as the same whole number: on a universal
  // element, 50 is written as -12.040000 and read again as 50. Level 0 has no finite logarithm and
  // also has to survive.
  const Json env0 = {{"attack", 25},     {"decay1Time", 40}, {"decay1Level", 50},
                     {"decay2Time", 40}, {"decay2Level", 0}, {"release", 100}};
  const Json env1 = {{"attack", 3},      {"decay1Time", 0},  {"decay1Level", 100},
                     {"decay2Time", 77}, {"decay2Level", 1}, {"release", 50}};
  const Json env2 = {{"attack", 0},      {"decay1Time", 12},  {"decay1Level", 80},
                     {"decay2Time", 12}, {"decay2Level", 80}, {"release", 9}};
  // Records are keyed by waveform number. Pans run from -100 to 100 and are written as hundredths,
  // so -30 becomes -0.3 and 150 is held at 1.0; choke group 200 is held at 127. The record under
  // -1 must reach no element, although the fourth element's waveformNum is -1.
  const std::map<std::int64_t, Json> by_slot = {
      {0, {{"adsr", env0}, {"pan", -30.0}}},
      {1, {{"adsr", env1}, {"pan", 150.0}, {"chokeGroup", 2}}},
      {2, {{"adsr", env2}, {"pan", 20}, {"chokeGroup", 200}}},
      {-1, {{"pan", 50.0}}},
  };
  const auto [edited, notes] = ppf::apply_element_properties(xml, by_slot);
  // One note in all: it comes from the choke group on the legacy element. Holding 150 and 200 to
  // their limits is silent, and so is passing over the record under -1.
  EXPECT_EQ(notes, std::vector<std::string>{"choke group ignored \u2014 only a drum kit has one"});
  const Json voice = ppf::parse_uvf_xml(edited);
  EXPECT_EQ(keybank_of(voice, 0)["adsr"], env0);
  EXPECT_EQ(keybank_of(voice, 1)["adsr"], env1);
  EXPECT_EQ(keybank_of(voice, 2)["adsr"], env2);
  EXPECT_DOUBLE_EQ(keybank_of(voice, 0)["elementPan"].get<double>(), -0.3);
  EXPECT_DOUBLE_EQ(keybank_of(voice, 1)["elementPan"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(keybank_of(voice, 2)["elementPan"].get<double>(), 0.2);
  EXPECT_EQ(keybank_of(voice, 2)["chokeGroup"], 127);
  // The legacy element's own pan was written; its pan block's was not.
  EXPECT_NE(edited.find("   <pan>1.000000</pan>\n   <blockComposition>"), std::string::npos);
  EXPECT_NE(edited.find("<pan>0.900000</pan>"), std::string::npos);
  // Only the replaced field texts changed: every line differs from the
  // original one in a field's text alone, and the untouched element (slot -1)
  // and everything outside the elements is byte-identical.
  const auto el3 = xml.find("<voiceElement xsi:type=\"uvf:VOICE_ELEMENT_UNIVERSAL\" number=\"3\"");
  // Edits may change the length of the earlier elements, so the untouched tail is located by its
  // distance from the end rather than by its offset in the original.
  EXPECT_EQ(edited.substr(edited.size() - (xml.size() - el3)), xml.substr(el3));
  EXPECT_EQ(edited.substr(0, xml.find("<voiceElement")), xml.substr(0, xml.find("<voiceElement")));
  // An equal number of newlines shows that fields were replaced in place and no line was added or
  // dropped.
  EXPECT_EQ(std::count(edited.begin(), edited.end(), '\n'), std::count(xml.begin(), xml.end(), '\n'));
}

TEST(PpfElementProps, EmptyRecordsAndEqualPansLeaveTheXmlAsItWas) {
  const std::string xml = fixture_voice();
  EXPECT_EQ(ppf::apply_element_properties(xml, {}).first, xml);
  EXPECT_EQ(ppf::apply_element_properties(xml, {{0, Json::object()}, {1, Json::object()}}).first, xml);
  // 0.25 written as 0.2500000 is the same pan: the template's text survives.
  std::string odd = xml;
  // The first pan of 0.000000 in the text is replaced by a seven-decimal spelling of 0.25. Record
  // value 25 also means 0.25, so the comparison has to be made on numbers: comparing texts would
  // rewrite the field as 0.250000.
  odd.replace(odd.find("<pan>0.000000</pan>"), 19, "<pan>0.2500000</pan>");
  EXPECT_EQ(ppf::apply_element_properties(odd, {{0, {{"pan", 25}}}}).first, odd);
  // A choke group of 0 on a melodic element gives no note; a null adsr and
  // pan are no properties.
  const auto quiet =
      ppf::apply_element_properties(xml, {{0, {{"chokeGroup", 0}, {"adsr", nullptr}, {"pan", nullptr}}}});
  EXPECT_EQ(quiet.first, xml);
  EXPECT_TRUE(quiet.second.empty());
}

TEST(PpfElementProps, UnreadablePropertyValuesAreNotedAndSkipped) {
  const std::string xml = fixture_voice();
  // Nothing is written for a value that cannot be read, and each such value yields its own note.
  // Within the drum's record the pan is noted before the choke group, although the record lists
  // them the other way round. A string is quoted in the note, a number is not.
  const auto [edited, notes] =
      ppf::apply_element_properties(xml, {{0, {{"pan", "left"}}}, {2, {{"chokeGroup", "loud"}, {"pan", kNan}}}});
  EXPECT_EQ(edited, xml);
  EXPECT_EQ(notes, (std::vector<std::string>{"pan 'left' is not a number \u2014 ignored",
                                             "pan nan is not a number \u2014 ignored",
                                             "choke group 'loud' is not a whole number \u2014 ignored"}));
}

TEST(PpfElementProps, ElementsFindTheirSlotByWaveformNumberOrIndex) {
  // No waveform numbers: the third element uses the record under 2. Two
  // elements on one waveform both take its record.
  const std::string a = "<voiceElement><panBlock><pan>0</pan></panBlock></voiceElement>\n";
  // Elements without a waveformNum are counted from 0, so the record under 2 reaches the third
  // copy alone and the first two keep the text "0".
  const auto edited = ppf::apply_element_properties("<v>" + a + a + a + "</v>", {{2, {{"pan", 50}}}}).first;
  EXPECT_EQ(edited, "<v>" + a + a + "<voiceElement><panBlock><pan>0.500000</pan></panBlock></voiceElement>\n</v>");
  const std::string twice =
      "<voiceElement><waveformNum>4</waveformNum><panBlock><pan>0</pan></panBlock></voiceElement>"
      "<voiceElement><waveformNum> 4</waveformNum><waveformNum>4</waveformNum><panBlock><pan>0</pan></panBlock>"
      "</voiceElement>";
  const auto both = ppf::apply_element_properties(twice, {{4, {{"pan", -100}}}}).first;
  // The input holds no minus sign, so two of them mean that both elements received -1.000000. The
  // second element also shows that a blank before the number and a repeated waveformNum do not
  // stop the match.
  EXPECT_EQ(std::count(both.begin(), both.end(), '-'), 2);
  // Without a block composition only the pan block counts; without either
  // nothing changes.
  EXPECT_EQ(ppf::apply_element_properties("<voiceElement><pan>0</pan></voiceElement>", {{0, {{"pan", 40}}}}).first,
            "<voiceElement><pan>0</pan></voiceElement>");
  EXPECT_EQ(ppf::apply_element_properties("<voiceElement><pan>0</pan><blockComposition/></voiceElement>",
                                          {{0, {{"pan", 40}}}})
                .first,
            "<voiceElement><pan>0.400000</pan><blockComposition/></voiceElement>");
  EXPECT_EQ(
      ppf::apply_element_properties("<voiceElement><blockComposition/></voiceElement>", {{0, {{"pan", 40}}}}).first,
      "<voiceElement><blockComposition/></voiceElement>");
}

TEST(PpfElementProps, EnvelopeFromARegion) {
  struct Case {
    const char* region;
    const char* want;  // attack, decay1Time, decay1Level, decay2Time, decay2Level, release
  };
  // Times are seconds times 100, held to 0 to 100, with halves going to the even number: 0.005
  // gives 0.5 and then 0, 0.015 gives 1.5 and then 2. A sustain up to 1 is a fraction, so 0.5
  // gives 50, while 80 is taken as a percentage. The drum_decay2_level is a percentage throughout,
  // so 0.5 rounds to 0. Without drum values, the second decay repeats the first one's time and
  // level. Unreadable values fall back to time 0 and level 100.
  const std::vector<Case> cases = {
      {R"({"ampeg_attack": 0.25})", "[25,0,100,0,100,0]"},
      {R"({"ampeg_attack": 0.005})", "[0,0,100,0,100,0]"},
      {R"({"ampeg_attack": 0.015})", "[2,0,100,0,100,0]"},
      {R"({"ampeg_attack": 3.0})", "[100,0,100,0,100,0]"},
      {R"({"ampeg_attack": -1})", "[0,0,100,0,100,0]"},
      {R"({"ampeg_attack": "soon"})", "[0,0,100,0,100,0]"},
      {R"({"ampeg_sustain": 0.5})", "[0,0,50,0,50,0]"},
      {R"({"ampeg_sustain": 1})", "[0,0,100,0,100,0]"},
      {R"({"ampeg_sustain": 80})", "[0,0,80,0,80,0]"},
      {R"({"ampeg_sustain": 150})", "[0,0,100,0,100,0]"},
      {R"({"ampeg_sustain": "half"})", "[0,0,100,0,100,0]"},
      {R"({"ampeg_decay": 0.4})", "[0,40,100,40,100,0]"},
      {R"({"ampeg_decay": 0.4, "drum_decay2": 1.5, "drum_decay2_level": 0.5})", "[0,40,100,100,0,0]"},
      {R"({"ampeg_release": 0.3, "ampeg_sustain": 0.2, "drum_decay2_level": 60})", "[0,0,20,0,60,30]"},
      {R"({"ampeg_release": "inf", "ampeg_sustain": "nan", "drum_decay2_level": "inf"})", "[0,0,100,0,100,0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    const auto env = ppf::_adsr_from_region(Json::parse(c.region));
    ASSERT_TRUE(env.has_value());
    Json values = Json::array();
    // Values are collected in iteration order, so the comparison also fixes the order of the keys.
    // Sorted by name, decay1Level would come before decay1Time and the rows would no longer match.
    for (const auto& [k, v] : env->items()) values.push_back(v);
    EXPECT_EQ(values.dump(), Json::parse(c.want).dump());
    EXPECT_EQ(env->begin().key(), "attack");
  }
  // A null attack counts as absent, and drum_decay2 alone does not make an envelope, so the result
  // is no envelope rather than one full of defaults.
  EXPECT_FALSE(ppf::_adsr_from_region(Json::parse(R"({"drum_decay2": 1, "ampeg_attack": null})")).has_value());
  // The second argument is returned for null and for values that are not finite; a numeric string
  // is read like a number.
  EXPECT_EQ(ppf::seconds_to_ui(nullptr, 7), 7);
  EXPECT_EQ(ppf::seconds_to_ui(kInf, 7), 7);
  EXPECT_EQ(ppf::seconds_to_ui("0.5"), 50);
}

TEST(PpfElementProps, EnvelopeAsImportedWithinATolerance) {
  struct Case {
    const char* region;
    bool want;
  };
  // True needs a non-empty object of recorded fields, each still present in the region and
  // numerically close to its recorded value. A difference of 0.0000000001 passes and one of 0.01
  // does not. A recorded ampeg_decay that the region lacks makes the answer false even when the
  // attack agrees.
  const std::vector<Case> cases = {
      {R"({"ppf_eg_fields": {"ampeg_attack": 0.25}, "ampeg_attack": 0.25})", true},
      {R"({"ppf_eg_fields": {"ampeg_attack": 0.25}, "ampeg_attack": 0.2500000001})", true},
      {R"({"ppf_eg_fields": {"ampeg_attack": 0.25}, "ampeg_attack": "0.25"})", true},
      {R"({"ppf_eg_fields": {"ampeg_attack": 0.25}, "ampeg_attack": 0.26})", false},
      {R"({"ppf_eg_fields": {"ampeg_attack": 0.25, "ampeg_decay": 1}, "ampeg_attack": 0.25})", false},
      {R"({"ppf_eg_fields": {"ampeg_attack": 0.25}, "ampeg_attack": null})", false},
      {R"({"ppf_eg_fields": {"ampeg_attack": 0.25}, "ampeg_attack": "fast"})", false},
      {R"({"ppf_eg_fields": {}, "ampeg_attack": 0.25})", false},
      {R"({"ppf_eg_fields": [1], "ampeg_attack": 0.25})", false},
      {R"({"ampeg_attack": 0.25})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(ppf::_envelope_as_imported(Json::parse(c.region)), c.want);
  }
}

TEST(PpfElementProps, UniversalAmplitudeFields) {
  // Properties left out get defaults: 0 for times and 100 for levels, which is 0 dB. Level 50
  // becomes 40 * log10(0.5), or -12.04 to two decimals.
  const auto fields = ppf::_universal_adsr({{"attack", 25}, {"decay1Level", 50}});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"attackTime", "0.250000"},  {"decay1Time", "0.000000"},    {"decay2Time", "0.000000"},
      {"releaseTime", "0.000000"}, {"decay1Level", "-12.040000"}, {"decay2Level", "0.000000"}};
  EXPECT_EQ(fields, want);
  // The four times come first and the two levels last, so index 3 is the release and index 5 the
  // second decay level. Release 250 is held at 1.0 second, and level 0 is written as the floor of
  // -96 dB.
  EXPECT_EQ(ppf::_universal_adsr({{"release", 250}, {"decay2Level", 0}})[3].second, "1.000000");
  EXPECT_EQ(ppf::_universal_adsr({{"release", 250}, {"decay2Level", 0}})[5].second, "-96.000000");
}

TEST(PpfElementProps, PansOfAGroupAndItsKeybanks) {
  struct Case {
    std::vector<const char*> regions;
    std::vector<double> pans;
    std::optional<double> element;
    std::vector<double> keybanks;
  };
  // A group has an element pan only when its regions all agree, and the keybanks then hold 0. When
  // they differ there is no element pan and each keybank carries its region's whole pan, so
  // element and keybank together give the region's pan in both cases. A missing or unreadable pan
  // counts as 0, which is why 12.5 beside null is a disagreement.
  const std::vector<Case> cases = {
      {{R"({"pan": 20})", R"({"pan": 20.0})", R"({"pan": "20"})"}, {20, 20, 20}, 20.0, {0, 0, 0}},
      {{R"({"pan": 20})", R"({"pan": -20})"}, {20, -20}, std::nullopt, {20, -20}},
      {{R"({"pan": 0})", R"({})"}, {0, 0}, 0.0, {0, 0}},
      {{R"({"pan": 12.5})", R"({"pan": null})", R"({"pan": "left"})"}, {12.5, 0, 0}, std::nullopt, {12.5, 0, 0}},
      {{R"({"pan": "nan"})", R"({"pan": "inf"})", R"({"pan": false})"}, {0, 0, 0}, 0.0, {0, 0, 0}},
      {{}, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const Json g = regions(c.regions);
    SCOPED_TRACE(g.dump());
    EXPECT_EQ(ppf::_region_pans(g), c.pans);
    EXPECT_EQ(ppf::_element_pan(g), c.element);
    EXPECT_EQ(ppf::keybank_pans(g), c.keybanks);
  }
}

TEST(PpfElementProps, GroupPropertiesTakeTheFirstEnvelopeChokeAndAllPans) {
  struct Case {
    std::vector<const char*> regions;
    const char* want;
  };
  // Regions that disagree on pan yield an explicit 0.0, because the keybanks then carry the full
  // pans and whatever pan the template has must not be added to them. With no readable pan in the
  // group the key is left out, which leaves the template's pan alone. The choke group is the first
  // readable one under either spelling, cut to a whole number, so 2.9 gives 2. In the last row the
  // first region's envelope is as imported, which ends the search: the 0.9 of the second region is
  // not used.
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{R"({"pan": null})", R"({})"}, "{}"},
      {{R"({"pan": "-25"})"}, R"({"pan": -25.0})"},
      {{R"({"pan": 10})", R"({"pan": -10})"}, R"({"pan": 0.0})"},
      {{R"({"pan": 30.0})", R"({"pan": 30.0})"}, R"({"pan": 30.0})"},
      {{R"({"pan": 30.0})", R"({})"}, R"({"pan": 0.0})"},
      {{R"({"pan": "left"})"}, "{}"},
      {{R"({"pan": "nan"})"}, "{}"},
      {{R"({"chokeGroup": 3})", R"({"chokeGroup": 5})"}, R"({"chokeGroup": 3})"},
      {{R"({"chokeGroup": "open"})", R"({"choke_group": 4})"}, R"({"chokeGroup": 4})"},
      {{R"({"choke_group": 2.9})"}, R"({"chokeGroup": 2})"},
      {{R"({"chokeGroup": null, "choke_group": 2})"}, R"({"chokeGroup": 2})"},
      {{R"({"chokeGroup": "inf"})"}, "{}"},
      {{R"({"volume": 1})", R"({"ampeg_attack": 0.1})"}, R"({"adsr": {"attack": 10, "decay1Time": 0,
        "decay1Level": 100, "decay2Time": 0, "decay2Level": 100, "release": 0}})"},
      {{R"({"ampeg_attack": 0.1, "ppf_eg_fields": {"ampeg_attack": 0.1}})", R"({"ampeg_attack": 0.9})"}, "{}"},
  };
  for (const auto& c : cases) {
    const Json g = regions(c.regions);
    SCOPED_TRACE(g.dump());
    EXPECT_EQ(ppf::group_properties(g), Json::parse(c.want));
  }
}

TEST(PpfElementProps, DrumKeyFromTheFirstRegionThatGivesOne) {
  struct Case {
    std::vector<const char*> regions;
    std::optional<std::int64_t> want;
  };
  // A value that cannot be read passes the search on to the next key name or region, as "kick"
  // does before 38. The first readable value wins, whether or not it is the lowest; it is cut to a
  // whole number and held to 0 to 127, so 38.9 gives 38 and 200 gives 127.
  const std::vector<Case> cases = {
      {{R"({"lokey": 36})"}, 36},
      {{R"({"low_key": null, "lokey": 36})"}, 36},
      {{R"({"key": 200})"}, 127},
      {{R"({"key": -4})"}, 0},
      {{R"({"key": "kick"})", R"({"midiNote": 38})"}, 38},
      {{R"({"key": 38.9})"}, 38},
      {{R"({"key": "nan"})", R"({"key": "inf"})", R"({"key": 40})"}, 40},
      {{R"({"lokey": 36})", R"({"lokey": 50})"}, 36},
      {{R"({"name": "x"})"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json g = regions(c.regions);
    SCOPED_TRACE(g.dump());
    EXPECT_EQ(ppf::drum_key_of(g), c.want);
  }
  // The same refusal for NaN and infinity held as numbers, which the table's JSON texts cannot
  // express.
  EXPECT_EQ(ppf::drum_key_of(Json::array({Json{{"key", kNan}}, Json{{"key", kInf}}})), std::nullopt);
}
