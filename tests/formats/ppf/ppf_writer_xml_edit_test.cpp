// The writer's serialiser, the keybank and sample copies filled from a
// mapping, and the byte-level field edits, read back through the voice reader
// and xmllint.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_xml_edit.hpp"
#include "ppf_writer_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
namespace sc = qm::formats::scratch;
using qm::Json;

namespace {

// Builds an element with no attributes and no children. Leaving out the text gives nullopt, which
// is distinct from an empty string.
ppf::XmlElement leaf(std::string tag, std::optional<std::string> text = std::nullopt) {
  return {std::move(tag), {}, std::move(text), {}};
}

// Takes the first keybank of the template's first waveform, copied out on the first call and
// shared by the tests after that. The reference is const, so a test that wants a different donor
// must copy the element before editing it.
const ppf::XmlElement& donor_keybank() {
  static const ppf::XmlElement kb = [] {
    const auto waveforms = ppf::_template_waveforms(t::small_universal());
    return *waveforms.at(0).child("keybank");
  }();
  return kb;
}

// A missing child and a child without text both come back as "(none)", so a failed comparison
// doesn't tell the two apart.
std::string text_of(const ppf::XmlElement& e, std::string_view tag) {
  const ppf::XmlElement* c = e.child(tag);
  return c && c->text ? *c->text : "(none)";
}

// Adds the pan on top of what region_mapping yields, because the copy functions read it from the
// same object. It is given in percent: -30 ends up as -0.300000 in the field.
Json info_of(const Json& region, double kb_pan = 0.0) {
  Json info = ppf::region_mapping(region);
  info["kb_pan"] = kb_pan;
  return info;
}

}  // namespace

TEST(PpfXmlEdit, SerialiserWritesTheVoiceLayout) {
  ppf::XmlElement w = ppf::_empty_waveform(3);
  // Indent 1 puts one space before the waveform tags and one more before each child. The name has
  // no text and so closes itself.
  EXPECT_EQ(ppf::_yamaha_xml(w, 1), " <waveform number=\"3\">\n  <name/>\n  <maxSampleCount>1</maxSampleCount>\n"
                                    "  <useStereoCh>OFF</useStereoCh>\n </waveform>\n");
  struct Case {
    ppf::XmlElement node;
    int indent;
    const char* want;
  };
  // This element has both text and children. The serialiser writes the children only, so "lost"
  // must not show up in the output.
  ppf::XmlElement both{"a", {}, std::string("lost"), {leaf("b", std::string("x"))}};
  // Text made of blanks alone counts as none, and other text is trimmed before it is escaped.
  // Double quotes are escaped inside attribute values while apostrophes stay as they are, and
  // attributes keep their given order.
  const std::vector<Case> cases = {
      {leaf("e", std::string(" \n\t ")), 0, "<e/>\n"},
      {leaf("e", std::string("  a<b & c>  ")), 2, "  <e>a&lt;b &amp; c&gt;</e>\n"},
      {ppf::XmlElement{"e", {{"k", "say \"hi\" & 'bye'"}, {"n", "1"}}, std::nullopt, {}}, 0,
       "<e k=\"say &quot;hi&quot; &amp; 'bye'\" n=\"1\"/>\n"},
      {both, 0, "<a>\n <b>x</b>\n</a>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ppf::_yamaha_xml(c.node, c.indent), c.want);
}

TEST(PpfXmlEdit, SixDecimalsAsCWritesThem) {
  // The sign of a negative zero survives the formatting.
  EXPECT_EQ(ppf::_fmt6(-0.0), "-0.000000");
  EXPECT_EQ(ppf::_fmt6(0.25), "0.250000");
  EXPECT_EQ(ppf::_fmt6(-12.04), "-12.040000");
  // 1e20 is exactly representable as a double, so its digits come out in full, with no exponent.
  EXPECT_EQ(ppf::_fmt6(1e20), "100000000000000000000.000000");
}

TEST(PpfXmlEdit, KeybankCopyFillsTheFieldsFromTheMapping) {
  // The third value is the frame count and the fourth the sample rate. The rate should come out as
  // samplingFrequency.
  const ppf::WaveRecord wave{{"e"}, {}, 1000, 44100, std::nullopt};
  // Note names count from 36 as C1, so 61 becomes C#3 and 70 becomes A#3. A coarse tune of -1 with
  // a fine tune of -25 makes -1.25 semitones, which the keybank splits again into -1 and
  // -25.000000.
  const Json region = Json::parse(R"({"lokey": 36, "hikey": 61, "lovel": 20, "hivel": 90, "pitch_keycenter": 70,
      "volume": -3, "coarse_tune": -1, "fine_tune": -25, "fixed_pitch": true, "loop_mode": "loop_forward",
      "loop_end": 900})");
  const ppf::XmlElement kb = ppf::_copy_keybank(donor_keybank(), 4, info_of(region, -30), wave);
  EXPECT_EQ(*kb.attribute("number"), "4");
  // The donor's sample is left out of the copy. A caller appends its own samples afterwards, as
  // the read-back test below does.
  EXPECT_EQ(kb.child("sample"), nullptr);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"noteLimitLo", "C1"},     {"noteLimitHi", "C#3"}, {"velocityLimitLo", "20"},
      {"velocityLimitHi", "90"}, {"centerNote", "A#3"},  {"volume", "-3.000000"},
      {"pan", "-0.300000"},      {"tuneCoarse", "-1"},   {"tuneFine", "-25.000000"},
      {"fixedPitch", "ON"},      {"oneShot", "OFF"},     {"samplingFrequency", "44100.000000"},
      {"tuneLoop", "0"}};
  for (const auto& [tag, text] : want) EXPECT_EQ(text_of(kb, tag), text) << tag;
  // The donor's field order is kept; nothing is added for fields it has.
  std::vector<std::string> tags;
  for (const auto& c : kb.children) tags.push_back(c.tag);
  // The comparison covers the whole list, so a moved, doubled or extra field fails here even when
  // each value above is right.
  EXPECT_EQ(tags, (std::vector<std::string>{"noteLimitHi", "noteLimitLo", "velocityLimitHi", "velocityLimitLo",
                                            "volume", "pan", "centerNote", "tuneCoarse", "tuneFine", "tuneLoop",
                                            "samplingFrequency", "fixedPitch", "oneShot"}));
}

TEST(PpfXmlEdit, KeybankTuningPanAndRateEdges) {
  struct Case {
    double tune;
    double kb_pan;
    const char* coarse;
    const char* fine;
    const char* pan;
  };
  // The tuning is cut towards zero: -1.25 gives -1 and -25, where rounding down would give -2 and
  // 75. Pan is divided by 100 and held to -1..1, so 150 becomes 1 and -250 becomes -1.
  const std::vector<Case> cases = {
      {-1.25, 150, "-1", "-25.000000", "1.000000"},
      {0.5, -30, "0", "50.000000", "-0.300000"},
      {0.0, -250, "0", "0.000000", "-1.000000"},
      {2.75, 0, "2", "75.000000", "0.000000"},
  };
  for (const auto& c : cases) {
    // An empty region leaves the mapping at its defaults. The tune is then set directly, so the
    // case doesn't depend on how a region spells its tuning.
    Json info = info_of(Json::object(), c.kb_pan);
    info["tune"] = c.tune;
    const auto kb = ppf::_copy_keybank(donor_keybank(), 0, info, ppf::WaveRecord{});
    EXPECT_EQ(text_of(kb, "tuneCoarse"), c.coarse);
    EXPECT_EQ(text_of(kb, "tuneFine"), c.fine);
    EXPECT_EQ(text_of(kb, "pan"), c.pan);
    // No rate: the donor's value stays.
    EXPECT_EQ(text_of(kb, "samplingFrequency"), "48000.000000");
  }
  // A donor pan that already reads as the new number keeps its text; a
  // missing pan field is added after the others.
  ppf::XmlElement donor = donor_keybank();
  // "0" and the new 0.0 are equal as numbers, so the text isn't rewritten as 0.000000. The donor
  // here is a copy, which keeps the shared static one unchanged for other tests.
  donor.child("pan")->text = "0";
  EXPECT_EQ(text_of(ppf::_copy_keybank(donor, 0, info_of(Json::object()), {}), "pan"), "0");
  donor.child("pan")->text = "-0.30";
  EXPECT_EQ(text_of(ppf::_copy_keybank(donor, 0, info_of(Json::object(), -30), {}), "pan"), "-0.30");
  // Text that doesn't read as a number can't equal the new pan, so it is replaced.
  donor.child("pan")->text = "centre";
  EXPECT_EQ(text_of(ppf::_copy_keybank(donor, 0, info_of(Json::object()), {}), "pan"), "0.000000");
  // Both fields are removed to show the order in which missing ones are appended: pan first, then
  // oneShot.
  std::erase_if(donor.children, [](const ppf::XmlElement& c) { return c.tag == "pan" || c.tag == "oneShot"; });
  const auto added = ppf::_copy_keybank(donor, 0, info_of(Json::object(), 10), {});
  EXPECT_EQ(added.children[added.children.size() - 2].tag, "pan");
  EXPECT_EQ(added.children.back().tag, "oneShot");
  // A tuning that is not finite has no whole part.
  Json info = info_of(Json::object());
  // NaN can't be split into whole semitones and cents, so the copy must throw instead of writing a
  // meaningless number.
  info["tune"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(ppf::_copy_keybank(donor_keybank(), 0, info, {}), qm::ValueError);
}

TEST(PpfXmlEdit, SampleCopyClampsItsPointsToTheWave) {
  const ppf::XmlElement& donor = *donor_keybank().child("sample");
  struct Case {
    const char* region;
    std::int64_t frames;
    const char* size;
    const char* start;
    const char* loop_start;
    const char* loop_end;
  };
  // With a known length the start stops at the last frame, 999 of 1000, while loop points may
  // reach the frame count itself. Without a loop the end is that count. Zero frames means the
  // length is unknown: the donor's size of 17252 stays, and 2000 and 9000 pass through unclamped.
  const std::vector<Case> cases = {
      {R"({"sample_start": 2000})", 1000, "1000", "999", "0", "1000"},
      {R"({"sample_start": -5})", 1000, "1000", "0", "0", "1000"},
      {R"({"loop_mode": "loop_forward", "loop_start": 100, "loop_end": 1200})", 1000, "1000", "0", "100", "1000"},
      // The start follows the end down instead of passing it.
      {R"({"loop_mode": "loop_forward", "loop_start": 1100, "loop_end": 1200})", 1000, "1000", "0", "1000", "1000"},
      {R"({"loop_mode": "loop_forward", "loop_start": 10, "loop_end": 20})", 1, "1", "0", "1", "1"},
      {R"({"sample_start": 2000, "loop_mode": "loop_forward", "loop_start": 5, "loop_end": 9000})", 0, "17252", "2000",
       "5", "9000"},
      {R"({})", 0, "17252", "0", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    const ppf::WaveRecord wave{{}, {}, c.frames, 44100, std::nullopt};
    // The arguments after the donor are the position attribute, the file identifier and the name
    // of the field that receives it.
    const auto s = ppf::_copy_sample(donor, "LEFT", "abc", "waveFilePath", info_of(Json::parse(c.region)), wave);
    EXPECT_EQ(*s.attribute("position"), "LEFT");
    EXPECT_EQ(text_of(s, "waveFilePath"), "abc");
    EXPECT_EQ(text_of(s, "sampleSize"), c.size);
    EXPECT_EQ(text_of(s, "startPoint"), c.start);
    EXPECT_EQ(text_of(s, "loopStartPoint"), c.loop_start);
    EXPECT_EQ(text_of(s, "loopEndPoint"), c.loop_end);
    // These three values hold for every case, whatever the region or the wave says.
    EXPECT_EQ(text_of(s, "waveType"), "LINEAR16");
    EXPECT_EQ(text_of(s, "wavePlacement"), "ABSOLUTE_ADDRESS");
    EXPECT_EQ(text_of(s, "waveStartAddress"), "0");
  }
}

TEST(PpfXmlEdit, FieldEditsChangeOnlyTheFirstMatch) {
  EXPECT_EQ(ppf::_set_field("<a><pan>1</pan><pan>2</pan></a>", "pan", "9"), "<a><pan>9</pan><pan>2</pan></a>");
  // The opening tag must match exactly. With a space before the bracket nothing is found, and the
  // text comes back unchanged.
  EXPECT_EQ(ppf::_set_field("<pan >1</pan>", "pan", "9"), "<pan >1</pan>");
  // The old value may span lines. The new one goes in literally: the backslash, dollar and
  // ampersand are neither expanded as references to a match nor escaped.
  EXPECT_EQ(ppf::_set_field("<pan>1\n2</pan>", "pan", "\\1 $0 &"), "<pan>\\1 $0 &</pan>");
  EXPECT_EQ(ppf::_set_field("<panBlock>1</panBlock><pan>3</pan>", "pan", "0"), "<panBlock>1</panBlock><pan>0</pan>");
  // A tag name with a non-ASCII letter is refused with an error, not treated as a field that isn't
  // there.
  EXPECT_THROW(ppf::_set_field("<p\xc3\xa9>1</p\xc3\xa9>", "p\xc3\xa9", "2"), qm::ValueError);

  // The first block's name merely begins with panBlock and must be passed over, although it comes
  // first and holds a pan too. The real block is still found with an attribute in its opening tag.
  const std::string span = "<panBlockX><pan>5</pan></panBlockX><panBlock a=\"1\"><pan>1</pan><x>2</x></panBlock>";
  // There is no y in the block, and the edit doesn't add one.
  EXPECT_EQ(ppf::_inside(span, "panBlock", {{"pan", "7"}, {"x", "8"}, {"y", "9"}}),
            "<panBlockX><pan>5</pan></panBlockX><panBlock a=\"1\"><pan>7</pan><x>8</x></panBlock>");
  EXPECT_EQ(ppf::_inside("<other/>", "panBlock", {{"pan", "7"}}), "<other/>");

  const std::string element = "<voiceElement><pan>1</pan><blockComposition><panBlock><pan>2</pan></panBlock>";
  // Only the part before blockComposition is edited, so the block's own pan of 2 stays.
  EXPECT_EQ(ppf::_element_direct(element, "pan", "0.5"),
            "<voiceElement><pan>0.5</pan><blockComposition><panBlock><pan>2</pan></panBlock>");
  // The only pan lies behind blockComposition, so nothing changes.
  EXPECT_EQ(ppf::_element_direct("<e><blockComposition><pan>2</pan>", "pan", "0.5"),
            "<e><blockComposition><pan>2</pan>");
  // Without a blockComposition the whole text is searched, and a pan nested in another element is
  // found as well.
  EXPECT_EQ(ppf::_element_direct("<e><x><pan>2</pan></x>", "pan", "0.5"), "<e><x><pan>0.5</pan></x>");
}

TEST(PpfXmlEdit, ByteEditsKeepEveryOtherByte) {
  // Bytes that are not UTF-8, CR LF line ends and namespace prefixes.
  const std::string head = "<?xml version=\"1.0\"?>\r\n<uvf:v xmlns:uvf=\"u\">\r\n <n>\xff\xfe caf\xe9</n>\r\n";
  // The prefixed uvf:pan comes first in the block but is a different tag, so the edit must pass it
  // and change the plain pan.
  const std::string span = head + " <panBlock>\r\n  <uvf:pan>3</uvf:pan>\r\n  <pan>0.1</pan>\r\n </panBlock>\r\n\x80";
  const std::string edited = ppf::_inside(span, "panBlock", {{"pan", "-0.250000"}});
  EXPECT_EQ(edited, head + " <panBlock>\r\n  <uvf:pan>3</uvf:pan>\r\n  <pan>-0.250000</pan>\r\n </panBlock>\r\n\x80");
}

TEST(PpfXmlEdit, CopiedKeybanksReadBackThroughTheVoiceReader) {
  const std::string tmpl = t::small_universal();
  const ppf::XmlElement& donor_kb = donor_keybank();
  const ppf::XmlElement& donor_sample = *donor_kb.child("sample");
  // The second region's ppf_center_note of 54 takes precedence over its pitch_keycenter of 55,
  // which is why F#2 is expected below and not G2.
  const std::vector<Json> regions = {
      Json::parse(R"({"lokey": 36, "hikey": 47, "pitch_keycenter": 40, "lovel": 1, "hivel": 64,
                      "coarse_tune": -1, "fine_tune": -25, "loop_mode": "loop_forward", "loop_start": 100,
                      "loop_end": 700})"),
      Json::parse(R"({"lokey": 48, "hikey": 60, "pitch_keycenter": 55, "ppf_center_note": 54, "lovel": 65,
                      "fixed_pitch": 1, "fine_tune": 30})"),
  };
  const std::vector<double> pans = {-40, 25};
  ppf::XmlElement w{"waveform", {{"number", "0"}}, std::nullopt, {}};
  w.children.push_back(leaf("name"));
  ppf::_set_text(w, "maxSampleCount", "1");
  ppf::_set_text(w, "useStereoCh", "OFF");
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const ppf::WaveRecord wave{{"e" + std::to_string(i)}, {}, 800, 44100, std::nullopt};
    const Json info = info_of(regions[i], pans[i]);
    ppf::XmlElement kb = ppf::_copy_keybank(donor_kb, static_cast<std::int64_t>(i), info, wave);
    // Each keybank gets forty copies of its own letter, so a sample attached to the wrong keybank
    // would show in waveFile.
    std::string euid(40, static_cast<char>('a' + i));
    kb.children.push_back(ppf::_copy_sample(donor_sample, "MONO", euid, "waveFilePath", info, wave));
    w.children.push_back(std::move(kb));
  }
  // Reuses the template's text up to its first waveform, which keeps the XML header and the root
  // element with its namespace. The new waveform follows, and the root must then be closed by
  // hand.
  const std::string doc = tmpl.substr(0, tmpl.find("\n <waveform")) + "\n" + ppf::_yamaha_xml(w, 1) +
                          "</uvf:voiceData>\n";
  sc::ScratchDir dir("ppf-writer-xml");
  sc::spit(dir / "v.uvf", doc);
  // Starts at a failing value, so the check below can't pass unless the command's exit status was
  // stored.
  int rc = -1;
  const std::string lint = sc::sh("xmllint --noout " + sc::q(dir / "v.uvf"), &rc);
  EXPECT_EQ(rc, 0) << lint;

  const Json voice = ppf::parse_uvf_xml(doc);
  const Json& kbs = voice["keybanks"];
  ASSERT_EQ(kbs.size(), 2U);
  EXPECT_EQ(kbs[0]["noteLimitLo"], "C1");
  EXPECT_EQ(kbs[0]["noteLimitHi"], "B1");
  EXPECT_EQ(kbs[0]["centerNote"], "E1");
  EXPECT_EQ(kbs[0]["velocityLimitHi"], 64);
  // Coarse counts semitones and fine counts cents, so -1 and -25 add up to the region's -1.25.
  EXPECT_DOUBLE_EQ(kbs[0]["tuneCoarse"].get<double>() + kbs[0]["tuneFine"].get<double>() / 100.0, -1.25);
  EXPECT_DOUBLE_EQ(kbs[0]["pan"].get<double>(), -0.4);
  EXPECT_FALSE(kbs[0]["oneShot"].get<bool>());
  EXPECT_EQ(kbs[0]["samples"][0]["loopStartPoint"], 100);
  EXPECT_EQ(kbs[0]["samples"][0]["loopEndPoint"], 700);
  EXPECT_EQ(kbs[0]["samples"][0]["waveFile"], std::string(40, 'a'));
  EXPECT_EQ(kbs[1]["centerNote"], "F#2");
  EXPECT_EQ(kbs[1]["velocityLimitLo"], 65);
  EXPECT_TRUE(kbs[1]["fixedPitch"].get<bool>());
  // The second region names no loop mode, so it plays as a one-shot and its loop points below span
  // the whole wave, 0 to 800.
  EXPECT_TRUE(kbs[1]["oneShot"].get<bool>());
  EXPECT_DOUBLE_EQ(kbs[1]["tuneFine"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(kbs[1]["pan"].get<double>(), 0.25);
  EXPECT_EQ(kbs[1]["samples"][0]["loopStartPoint"], 0);
  EXPECT_EQ(kbs[1]["samples"][0]["loopEndPoint"], 800);
}
