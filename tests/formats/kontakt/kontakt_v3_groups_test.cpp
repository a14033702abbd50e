/*
 * Checks how region JSON becomes choke numbers and envelope texts, and how a Kontakt v3 template
 * is rewritten into numbered K2_Group elements with their voice groups. Most cases load the
 * shipped template, pass it through splice_groups and search or compare the resulting text, so
 * they depend on its exact spelling, CRLF line ends and indentation. Error cases damage one piece
 * of the template with replace_once and compare the exception text that message_of catches.
 */
#include "formats/kontakt/kontakt_v3_groups.hpp"

#include <gtest/gtest.h>

#include <string>

#include "formats/kontakt/kontakt_v3_rr.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "kontakt_support.hpp"

namespace qm::formats::kontakt {
namespace {

using namespace testing;

std::string shipped_xml() { return load_template(shipped_template()).second; }

// Edits the first match only. A missing match throws std::runtime_error, which message_of does not
// catch, so a template whose wording has changed stops the test instead of letting it run on
// unedited text.
std::string replace_once(std::string text, const std::string& what, const std::string& with) {
  const std::size_t at = text.find(what);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + what);
  return text.replace(at, what.size(), with);
}

// Returns a fixed text when the call succeeds, so a missing exception shows up as a readable
// mismatch. Other exception types pass through and fail the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const KontaktV3ExportError& e) {
    return e.what();
  }
  return "(no KontaktV3ExportError)";
}

// The text of the index-th K2_Group element.
std::string group_block(const std::string& xml, int index) {
  // The closing quote after the number keeps index 1 from matching index 10.
  const std::string head = "<K2_Group index=\"" + std::to_string(index) + "\"";
  const std::size_t at = xml.find(head);
  // The empty result makes each later search in the block fail, so an absent group is reported by
  // the caller's expectations.
  if (at == std::string::npos) return "";
  // 11 is the length of the closing tag, which is kept in the block.
  return xml.substr(at, xml.find("</K2_Group>", at) + 11 - at);
}

// A null position leaves the template's empty GroupStart in place, and a null envelope leaves the
// template's envelope values. Voice -1 is the number the template already carries.
qm::Json spec(const std::string& name, qm::Json position, int voice, qm::Json envelope = nullptr) {
  return {{"name", name}, {"position", position}, {"voice", voice}, {"envelope", envelope}};
}

TEST(KontaktV3Groups, ChokeGroupReadsAsANonNegativeInteger) {
  // Numeric strings count as numbers and fractions lose their decimals (2.7 gives 2). Negative,
  // unreadable, null and infinite values all end as 0, the same result as a missing key.
  const struct {
    qm::Json value;
    std::int64_t choke;
  } cases[] = {{3, 3},  {"3", 3},   {2.7, 2},
               {-2, 0}, {"abc", 0}, {nullptr, 0},
               {0, 0},  {"", 0},    {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(choke_of({{"chokeGroup", c.value}}), c.choke) << c.value.dump();
  EXPECT_EQ(choke_of(qm::Json::object()), 0);
}

TEST(KontaktV3Groups, EnvelopeTextsWithClampsAndDefaults) {
  const auto texts = [](std::initializer_list<const char*> t) {
    qm::Json out = qm::Json::array();
    for (const char* s : t) out.push_back(s);
    return out;
  };
  // Results are texts in the order attack, decay, sustain, release. Times go from seconds to
  // milliseconds (0.3 gives 300) and sustain from percent to a fraction (50 gives 0.5). Limits
  // show at attack 20, held to 15000, release 0, raised to 5, and sustain 150, held to 1. One
  // usable value is enough to fill the others with 0, 0, 1 and 45; with none usable, as with a
  // boolean, null, word or infinity, the result is null.
  const struct {
    qm::Json region;
    qm::Json envelope;
  } cases[] = {
      {qm::Json::object(), nullptr},
      {{{"ampeg_attack", true}, {"ampeg_decay", nullptr}, {"ampeg_sustain", "loud"}, {"ampeg_release", "inf"}},
       nullptr},
      {{{"ampeg_release", 0.3}}, texts({"0", "0", "1", "300"})},
      {{{"ampeg_attack", 20}}, texts({"15000", "0", "1", "45"})},
      {{{"ampeg_release", 0}}, texts({"0", "0", "1", "5"})},
      {{{"ampeg_sustain", 50}}, texts({"0", "0", "0.5", "45"})},
      {{{"ampeg_sustain", "150"}, {"ampeg_decay", -3}}, texts({"0", "0", "1", "45"})},
      {{{"ampeg_decay", "inf"}, {"ampeg_attack", "0.0125"}}, texts({"12.5", "0", "1", "45"})},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_of(c.region), c.envelope) << c.region.dump();
}

TEST(KontaktV3Groups, SetEnvelopeChangesOnlyTheFirstVolEnvStages) {
  // The body holds decoys that must survive: an attack value before the vol_env name, a hold
  // stage, a second release in the same envelope and a second vol_env further on.
  const std::string body =
      "<V name=\"attack\" value=\"9\"/>\r\n"
      "<V name=\"name\" value=\"vol_env\"/>\r\n  <Envelope type=\"ahdsr\" version=\"1\">\r\n"
      "<V name=\"attack\" value=\"0\"/><V name=\"hold\" value=\"7\"/><V name=\"decay\" value=\"0\"/>"
      "<V name=\"sustain\" value=\"1\"/><V name=\"release\" value=\"45\"/><V name=\"release\" value=\"45\"/>"
      "</Envelope>\r\n"
      "<V name=\"name\" value=\"vol_env\"/><Envelope type=\"ahdsr\"><V name=\"attack\" value=\"0\"/></Envelope>";
  const std::string out = set_envelope(body, {"1", "2", "0.5", "300"});
  EXPECT_EQ(out,
            "<V name=\"attack\" value=\"9\"/>\r\n"
            "<V name=\"name\" value=\"vol_env\"/>\r\n  <Envelope type=\"ahdsr\" version=\"1\">\r\n"
            "<V name=\"attack\" value=\"1\"/><V name=\"hold\" value=\"7\"/><V name=\"decay\" value=\"2\"/>"
            "<V name=\"sustain\" value=\"0.5\"/><V name=\"release\" value=\"300\"/><V name=\"release\" value=\"45\"/>"
            "</Envelope>\r\n"
            "<V name=\"name\" value=\"vol_env\"/><Envelope type=\"ahdsr\"><V name=\"attack\" value=\"0\"/></Envelope>");
  // An ahdsr envelope alone is not enough; without the vol_env name ahead of it, the envelope
  // counts as missing.
  EXPECT_EQ(message_of([] {
              set_envelope("<Envelope type=\"ahdsr\"></Envelope>", {"0", "0", "1", "45"});
            }),
            "Template Group is missing its vol_env AHDSR envelope");
  // Renaming the first match in the whole template works because that match lies in the first
  // vol_env. If the template gained an earlier value with a stage's name, the wrong one would be
  // renamed and no error would follow.
  for (const char* stage : {"attack", "decay", "sustain", "release"}) {
    const std::string broken = replace_once(shipped_xml(), std::string("<V name=\"") + stage + "\"", "<V name=\"x\"");
    EXPECT_EQ(message_of([&] {
                set_envelope(broken, {"0", "0", "1", "45"});
              }),
              std::string("Template vol_env is missing its ") + stage + " value");
  }
}

TEST(KontaktV3Groups, RoundRobinStartIsSevenLinesWithThePositionPlaceholder) {
  EXPECT_EQ(ROUND_ROBIN_START.size(), 288u);
  // Six line breaks separate seven lines, with none after the last. The first line has no indent
  // either, so the text fits where an inline <GroupStart/> stood.
  EXPECT_EQ(count_of(std::string(ROUND_ROBIN_START), "\r\n"), 6u);
  EXPECT_EQ(count_of(std::string(ROUND_ROBIN_START), "{position}"), 1u);
  EXPECT_EQ(ROUND_ROBIN_START.substr(0, 14), "<GroupStart>\r\n");
  EXPECT_EQ(ROUND_ROBIN_START.substr(ROUND_ROBIN_START.size() - 25), "\r\n          </GroupStart>");
}

TEST(KontaktV3Groups, PlainSpecKeepsTheTemplateGroupButItsHead) {
  const std::string xml = shipped_xml();
  const std::string out = splice_groups(xml, qm::Json::array({spec("Piano & \"Co\"", nullptr, -1)}), qm::Json::array());
  // Comparing the whole document shows that nothing but the name changes, down to the whitespace,
  // and that the ampersand and quotes are escaped for use in an attribute.
  EXPECT_EQ(out, replace_once(xml, "<K2_Group index=\"0\" name=\"Instrument\" version=\"0.90\">",
                              "<K2_Group index=\"0\" name=\"Piano &amp; &quot;Co&quot;\" version=\"0.90\">"));
}

TEST(KontaktV3Groups, SpecsBecomeNumberedGroupsWithStartVoiceAndEnvelope) {
  const std::string xml = shipped_xml();
  const qm::Json specs = qm::Json::array(
      {spec("P RR1", 0, -1), spec("P RR2 Choke 5", 1, 1, {"10", "0", "0.5", "300"}), spec("P Choke 0", nullptr, 0)});
  // Each voice row holds the VoiceGroup index, its name and its exclusionGroup value, in that
  // order.
  const qm::Json voices = qm::Json::array({qm::Json::array({1, "Choke 5", 4})});
  const std::string out = splice_groups(xml, specs, voices);
  // The substring checks below would not notice unbalanced tags, so the whole result is linted
  // first.
  EXPECT_EQ(xmllint_errors(out), "");
  EXPECT_EQ(count_of(out, "<K2_Group "), 3u);
  EXPECT_NE(out.find("</K2_Group>\r\n        <K2_Group index=\"1\""), std::string::npos);

  const std::string g0 = group_block(out, 0), g1 = group_block(out, 1), g2 = group_block(out, 2);
  // The spec's position ends up as cycleClass. This group has no envelope of its own, so release
  // stays at the template's 45.
  EXPECT_NE(g0.find("<V name=\"cycleClass\" value=\"0\"/>"), std::string::npos);
  EXPECT_NE(g0.find("<V name=\"voiceGroup\" value=\"-1\"/>"), std::string::npos);
  EXPECT_NE(g0.find("<V name=\"release\" value=\"45\"/>"), std::string::npos);
  EXPECT_NE(g1.find("<V name=\"cycleClass\" value=\"1\"/>"), std::string::npos);
  EXPECT_NE(g1.find("<V name=\"voiceGroup\" value=\"1\"/>"), std::string::npos);
  EXPECT_NE(g1.find("<V name=\"attack\" value=\"10\"/>"), std::string::npos);
  EXPECT_NE(g1.find("<V name=\"sustain\" value=\"0.5\"/>"), std::string::npos);
  EXPECT_NE(g1.find("<V name=\"release\" value=\"300\"/>"), std::string::npos);
  EXPECT_NE(g2.find("<GroupStart/>"), std::string::npos);
  EXPECT_NE(g2.find("<V name=\"voiceGroup\" value=\"0\"/>"), std::string::npos);

  const std::string voice = "        <VoiceGroup index=\"1\" version=\"0.60\">\r\n"
                            "          <V name=\"name\" value=\"Choke 5\"/>\r\n"
                            "          <V name=\"mode\" value=\"kill_oldest\"/>\r\n"
                            "          <V name=\"preferReleased\" value=\"yes\"/>\r\n"
                            "          <V name=\"maxNumVoices\" value=\"64\"/>\r\n"
                            "          <V name=\"msFadeTime\" value=\"0\"/>\r\n"
                            "          <V name=\"exclusionGroup\" value=\"4\"/>\r\n"
                            "        </VoiceGroup>\r\n";
  // The new VoiceGroup must come directly before the closing Polyphony tag, at the end of that
  // block.
  EXPECT_NE(out.find(voice + "      </Polyphony>\r\n"), std::string::npos);
  EXPECT_EQ(splice_groups(xml, qm::Json::array({spec("x", nullptr, -1)}), qm::Json::array()).find("<VoiceGroup"),
            std::string::npos);
  // With no specs the template's own group is removed too, since it serves only as a pattern.
  EXPECT_EQ(splice_groups(xml, qm::Json::array(), qm::Json::array()).find("<K2_Group"), std::string::npos);
}

TEST(KontaktV3Groups, TemplateFaultsAreNamed) {
  const std::string xml = shipped_xml();
  const std::string markers = "Template is missing its <K2_Group> / <GroupStart/> / voiceGroup markers";
  const qm::Json one = qm::Json::array({spec("x", nullptr, -1)});
  const qm::Json voices = qm::Json::array({qm::Json::array({1, "Choke 1", 0})});
  // Each row breaks one marker. The voiceGroup marker includes its value, so changing -1 to 0
  // counts as missing. Only the Polyphony row passes voices, because that block is needed just
  // when there is a voice group to insert.
  const struct {
    std::string xml;
    qm::Json voices;
    std::string message;
  } cases[] = {
      {replace_once(xml, "<K2_Group ", "<K3_Group "), qm::Json::array(), markers},
      {replace_once(xml, "</K2_Group>", "</K3_Group>"), qm::Json::array(), markers},
      {replace_once(xml, "<GroupStart/>", "<GroupStop/>"), qm::Json::array(), markers},
      {replace_once(xml, "<V name=\"voiceGroup\" value=\"-1\"/>", "<V name=\"voiceGroup\" value=\"0\"/>"),
       qm::Json::array(), markers},
      {replace_once(xml, "</Polyphony>", "</Poly>"), voices, "Template is missing its program <Polyphony> block"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { splice_groups(c.xml, one, c.voices); }), c.message);
  // A template envelope without sustain fails only for a spec that carries an envelope.
  const std::string no_sustain = replace_once(xml, "<V name=\"sustain\"", "<V name=\"sus\"");
  EXPECT_NO_THROW(splice_groups(no_sustain, one, qm::Json::array()));
  EXPECT_EQ(
      message_of([&] {
        splice_groups(no_sustain, qm::Json::array({spec("x", nullptr, -1, {"0", "0", "1", "45"})}), qm::Json::array());
      }),
      "Template vol_env is missing its sustain value");
  // A missing key is not the same as a null one: this spec has neither position nor envelope, and
  // that raises KeyError.
  EXPECT_THROW(splice_groups(xml, qm::Json::array({{{"name", "x"}, {"voice", -1}}}), qm::Json::array()), qm::KeyError);
}

}  // namespace
}  // namespace qm::formats::kontakt
