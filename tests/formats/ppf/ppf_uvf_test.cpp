// UVF voice XML over small hand-written voices, namespaced and plain, each
// also checked by xmllint where it is meant to be well-formed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_uvf.hpp"

namespace ppf = qm::formats::ppf;
namespace sc = qm::formats::scratch;
using qm::Json;

namespace {

// Feeds small XML voices to ppf::parse_uvf_xml and compares the Json it returns, or the text of
// the PpfError it throws, with exact expectations. Voices are glued together from fragments: an
// envelope goes into an element's blockComposition, elements go into voiceCommon and keybanks into
// waveform. A refusal comes back as its message and a successful parse as "(parsed)", so an error
// that fails to appear shows up as a plain string mismatch. Exceptions of other types pass through
// and fail the test. The xmllint check is separate from the parser under test and guards the
// fixtures themselves against typing mistakes.
std::string refusal(const std::string& xml) {
  try {
    (void)ppf::parse_uvf_xml(xml);
  } catch (const ppf::PpfError& e) {
    return e.what();
  }
  return "(parsed)";
}

// xmllint's verdict on a document meant to be well-formed.
void expect_well_formed(const std::string& xml) {
  sc::ScratchDir dir("ppf-uvf");
  sc::spit(dir / "v.uvf", xml);
  int rc = 0;
  // rc receives the exit status, which xmllint leaves at 0 when the document parses. The --noout
  // flag keeps it from echoing the document, so the captured text is useful as the failure
  // message.
  const std::string out = sc::sh("xmllint --noout " + sc::q(dir / "v.uvf"), &rc);
  EXPECT_EQ(rc, 0) << out;
}

// inner lands directly under voiceElement and osc inside blockComposition. The difference matters
// to the tests: a pan passed as inner is the element's own, while a panBlock passed as osc is the
// fallback.
std::string element(const std::string& inner, const std::string& osc = "") {
  return "<voiceElement>" + inner + "<blockComposition>" + osc + "</blockComposition></voiceElement>";
}

// std::to_string writes six decimals, so 0.25 becomes "0.250000". The parsed attack is expected at
// a hundred times the value given here, 25 in that case; the remaining stages are all zero.
std::string envelope(double attack) {
  return "<amplitudeBlock><attackTime>" + std::to_string(attack) +
         "</attackTime><decay1Time>0</decay1Time><decay1Level>0</decay1Level><decay2Time>0</decay2Time>"
         "<decay2Level>0</decay2Level><releaseTime>0</releaseTime></amplitudeBlock>";
}

// attrs is joined straight onto the tag name, so a caller must begin it with a space, as in "
// number='4'".
std::string keybank(const std::string& inner = "", const std::string& attrs = "") {
  return "<keybank" + attrs + ">" + inner + "<sample><waveFile>ab</waveFile></sample></keybank>";
}

}  // namespace

TEST(PpfUvf, DeclarationsAreRefusedBeforeParsing) {
  // The inputs cover a declaration at the start, a lower-case one inside a comment, one with a
  // space after "<!", and one behind bytes that are not UTF-8. The last would also fail as XML,
  // yet it must give the same message, so the search has to come before decoding and parsing.
  for (const std::string& xml :
       {std::string("<!DOCTYPE v><v/>"), std::string("<v><!-- <!doctype --></v>"),
        std::string("<v><!-- <! ENTITY x 'y'> --><keybank/></v>"), std::string("<v>\xff\xfe<!EnTiTy</v>")})
    EXPECT_EQ(refusal(xml), "voice XML does not parse: forbidden DOCTYPE/ENTITY declaration") << xml;
  // ENTITY followed by more letters is no declaration.
  const std::string ok = "<v><!-- <!ENTITYX --><waveform>" + keybank() + "</waveform></v>";
  EXPECT_EQ(ppf::parse_uvf_xml(ok)["keybanks"].size(), 1u);
  expect_well_formed(ok);
}

TEST(PpfUvf, MalformedDocumentsAreParseErrors) {
  const std::vector<std::string> bad = {
      "<v><waveform></v>",               // mismatched tag
      "<p:v><keybank/></p:v>",           // prefix never declared
      "<v xmlns:p='u'><p:a/></v><w/>",   // two document elements
      "<v a='1' a='2'><keybank/></v>",   // repeated attribute
      "<v><keybank p:number='1'/></v>",  // unbound attribute prefix
      "<v>\xc3\x28<keybank/></v>",       // not UTF-8
      "",
  };
  // The text after the prefix is left open here; rfind with position 0 succeeds only if the
  // message starts with the prefix. The empty string belongs to the list too: it is an error, not
  // an empty voice.
  for (const auto& xml : bad) {
    const std::string message = refusal(xml);
    EXPECT_EQ(message.rfind("voice XML does not parse: ", 0), 0u) << xml << " -> " << message;
  }
  // The 300 levels are opened and closed in balance, so depth beyond 256 is the one thing this
  // document can be refused for before its missing keybanks matter.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  EXPECT_EQ(refusal(deep), "voice XML does not parse: elements nested deeper than 256 levels");
  // The padding alone is 64 * 1048576 bytes, exactly the limit, and the tags around it push the
  // document over. It holds a valid keybank, so size is the sole ground for refusal.
  std::string big = "<v><waveform>" + keybank() + "</waveform><pad>" + std::string(std::size_t{64} << 20, 'x') +
                    "</pad></v>";
  EXPECT_EQ(refusal(big), "voice XML does not parse: the document is larger than 64 MiB");
}

TEST(PpfUvf, EncodingsTheDeclarationNames) {
  // The byte e9 is an accented e in ISO-8859-1 but is invalid UTF-8 before "<". The same body
  // therefore reads correctly only if the declared encoding is honoured, and the name must come
  // out as UTF-8.
  const std::string body = "<v><voiceName>Cl\xe9</voiceName><waveform>" + keybank() + "</waveform></v>";
  EXPECT_EQ(ppf::parse_uvf_xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body)["name"], "Cl\u00e9");
  EXPECT_EQ(ppf::parse_uvf_xml("\xEF\xBB\xBF<v><voiceName>Cl\u00e9</voiceName><waveform>" + keybank() +
                               "</waveform></v>")["name"],
            "Cl\u00e9");
  // UTF-16 with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // Adding std::string() turns the literal into a string, so the loop does not run over the
  // terminating zero of the array. Each character is followed by a zero byte, the little-endian
  // order that FF FE announces; this works for ASCII text only.
  for (char c : "<v><voiceName>Z</voiceName><keybank/></v>" + std::string()) utf16 += std::string{c, '\0'};
  EXPECT_EQ(ppf::parse_uvf_xml(utf16)["name"], "Z");
}

TEST(PpfUvf, NamespacesReduceToLocalNames) {
  const std::string plain = "<uvf><voiceType> DRUM_KIT </voiceType><voiceName> Kit </voiceName><voiceCommon>" +
                            element("<noteLimitLo>C3</noteLimitLo><noteLimitHi>C3</noteLimitHi>", envelope(0.25)) +
                            "</voiceCommon><waveform>" + keybank("<volume>-3.5</volume>", " number='4'") +
                            "</waveform></uvf>";
  std::string prefixed = plain;
  // Every "<" in plain opens a start or end tag, so the prefix goes one character after it, or two
  // for "</". The insertion lies behind the position in at, and ++at then steps past the bracket,
  // so no tag is prefixed twice.
  for (std::size_t at = 0; (at = prefixed.find('<', at)) != std::string::npos; ++at) {
    const std::size_t name = prefixed[at + 1] == '/' ? at + 2 : at + 1;
    prefixed.insert(name, "y:");
  }
  // The first ">" closes the root's start tag, so the declaration lands on the root and covers
  // every prefixed name below it.
  prefixed.insert(prefixed.find('>'), " xmlns:y='http://example.com/uvf'");
  expect_well_formed(plain);
  expect_well_formed(prefixed);
  const Json a = ppf::parse_uvf_xml(plain), b = ppf::parse_uvf_xml(prefixed);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["voiceType"], "DRUM_KIT");
  EXPECT_EQ(a["name"], "Kit");
  // Both note limits of the element are C3, which makes it a one-key element, and C3 counts as 60
  // here.
  EXPECT_EQ(a["keybanks"][0]["drumKey"], 60);
  EXPECT_EQ(a["keybanks"][0]["number"], 4);
  EXPECT_EQ(a["keybanks"][0]["adsr"]["attack"], 25);
  // A default namespace changes nothing either.
  std::string defaulted = plain;
  defaulted.insert(defaulted.find('>'), " xmlns='urn:x'");
  EXPECT_EQ(ppf::parse_uvf_xml(defaulted), a);
}

TEST(PpfUvf, RecordsKeepTheirKeyOrderAndDefaults) {
  // The root name is free, and without a voiceName the name element serves. The first keybank
  // tests trimming, case and defaults, the second a number attribute and empty values, and the
  // third an empty number together with stored values that differ from the defaults.
  const std::string xml =
      "<anyRoot><voiceType>drum_kit </voiceType><name>Fallback</name><waveform>"
      "<keybank><sample position=' left '><waveFile> ABCDEF </waveFile></sample>"
      "<sample><waveFilePath>Path</waveFilePath><waveType> T </waveType><sampleSize>10</sampleSize>"
      "<startPoint>1</startPoint><loopStartPoint>2</loopStartPoint><loopEndPoint>3</loopEndPoint></sample>"
      "<fixedPitch> on </fixedPitch><oneShot>OFF</oneShot></keybank>"
      "<keybank number='7'><oneShot>yes</oneShot><noteLimitLo>C1</noteLimitLo><centerNote></centerNote></keybank>"
      "<keybank number=''><velocityLimitLo>0</velocityLimitLo><tuneCoarse>-2</tuneCoarse><tuneFine>12.5</tuneFine>"
      "<pan>0.25</pan><fixedPitch>OFF</fixedPitch></keybank>"
      "</waveform><keybank number='99'/></anyRoot>";
  expect_well_formed(xml);
  const Json v = ppf::parse_uvf_xml(xml);
  // voiceType is trimmed but keeps its case, unlike a sample's position, which is raised to "LEFT"
  // below.
  EXPECT_EQ(v["voiceType"], "drum_kit");
  EXPECT_EQ(v["name"], "Fallback");
  ASSERT_EQ(v["keybanks"].size(), 3u);  // a keybank outside every waveform is ignored
  std::vector<std::string> keys;
  for (const auto& [k, value] : v["keybanks"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"number", "element", "drumKey", "adsr", "elementPan", "chokeGroup", "noteLimitLo",
                                      "noteLimitHi", "velocityLimitLo", "velocityLimitHi", "centerNote", "volume",
                                      "pan", "tuneCoarse", "tuneFine", "fixedPitch", "oneShot", "samples"}));
  // Comparing the dumped text also pins down the number types: volume must be 0.0 and tuneCoarse
  // 0, which a comparison by value could let pass. It shows further that waveFile is trimmed and
  // lower-cased, and that waveFilePath stands in when waveFile is absent.
  EXPECT_EQ(
      v["keybanks"][0].dump(),
      R"({"number":0,"element":1,"drumKey":null,"adsr":null,"elementPan":null,"chokeGroup":null,)"
      R"("noteLimitLo":null,"noteLimitHi":null,"velocityLimitLo":1,"velocityLimitHi":127,"centerNote":null,)"
      R"("volume":0.0,"pan":0.0,"tuneCoarse":0,"tuneFine":0.0,"fixedPitch":true,"oneShot":false,"samples":[)"
      R"({"position":"LEFT","waveFile":"abcdef","waveType":"","sampleSize":0,"startPoint":0,"loopStartPoint":0,"loopEndPoint":0},)"
      R"({"position":"MONO","waveFile":"path","waveType":"T","sampleSize":10,"startPoint":1,"loopStartPoint":2,"loopEndPoint":3}]})");
  EXPECT_EQ(v["keybanks"][1]["number"], 7);
  // A switch value such as "yes" reads as false and is no error.
  EXPECT_EQ(v["keybanks"][1]["oneShot"], false);
  EXPECT_EQ(v["keybanks"][1]["noteLimitLo"], "C1");
  EXPECT_EQ(v["keybanks"][1]["centerNote"], nullptr);
  // A keybank without samples is kept with an empty array; the voice reader later skips such a
  // keybank with a diagnostic.
  EXPECT_EQ(v["keybanks"][1]["samples"], Json::array());
  EXPECT_EQ(v["keybanks"][2]["number"], 2);  // the list's length, not the previous number
  // A stored zero has to survive; the default of 1 is for an absent limit.
  EXPECT_EQ(v["keybanks"][2]["velocityLimitLo"], 0);
  EXPECT_EQ(v["keybanks"][2]["tuneCoarse"], -2);
  EXPECT_EQ(v["keybanks"][2]["tuneFine"], 12.5);
  EXPECT_EQ(v["keybanks"][2]["pan"], 0.25);
}

TEST(PpfUvf, ElementsPairWithWaveformsByOrderAndByNumber) {
  // Nothing is numbered, so the first element goes with the first waveform and so on. The
  // waveforms hold one, two and one keybanks, which tells pairing by waveform apart from pairing
  // by keybank.
  const std::string by_order =
      "<v><voiceCommon>" +
      element("<noteLimitLo>C1</noteLimitLo><noteLimitHi>C1</noteLimitHi><pan>0</pan>", envelope(0.1)) +
      element(
          "<noteLimitLo>D1</noteLimitLo><noteLimitHi>D1</noteLimitHi><pan>-12.5</pan><drumSetup><alternateGroup>3</alternateGroup></drumSetup>",
          envelope(0.2)) +
      element(
          "<noteLimitLo>C3</noteLimitLo><noteLimitHi>D3</noteLimitHi><pan>left</pan><drumSetup><alternateGroup>x</alternateGroup></drumSetup>") +
      "</voiceCommon><waveform>" + keybank() + "</waveform><waveform>" + keybank() + keybank() +
      "</waveform><waveform>" + keybank() + "</waveform></v>";
  expect_well_formed(by_order);
  const Json kb = ppf::parse_uvf_xml(by_order)["keybanks"];
  ASSERT_EQ(kb.size(), 4u);
  EXPECT_EQ(kb[0]["element"], 1);
  EXPECT_EQ(kb[0]["drumKey"], 36);
  // An element pan of 0 is recorded as null, just as the pan "left" is further down. Element pans
  // and choke groups that are no numbers are dropped quietly, whereas a keybank's own pan would be
  // refused.
  EXPECT_EQ(kb[0]["elementPan"], nullptr);
  EXPECT_EQ(kb[0]["adsr"]["attack"], 10);
  // Both keybanks of the second waveform take their values from the same element. D1 is 38, two
  // octaves below D3 at 62.
  for (int i : {1, 2}) {
    EXPECT_EQ(kb[i]["element"], 2);
    EXPECT_EQ(kb[i]["drumKey"], 38);
    EXPECT_EQ(kb[i]["elementPan"], -12.5);
    EXPECT_EQ(kb[i]["chokeGroup"], 3);
    EXPECT_EQ(kb[i]["adsr"]["attack"], 20);
  }
  EXPECT_EQ(kb[3]["element"], 3);
  EXPECT_EQ(kb[3]["drumKey"], nullptr);  // C3 to D3 is no one-key element
  EXPECT_EQ(kb[3]["elementPan"], nullptr);
  EXPECT_EQ(kb[3]["chokeGroup"], nullptr);
  EXPECT_EQ(kb[3]["adsr"], nullptr);

  // waveform number 5 pairs with waveformNum 5 wherever they stand; a later
  // element of one slot replaces only what it stores; the pan block serves
  // an element without a pan of its own.
  const std::string by_number =
      "<v><waveform number='5'>" + keybank() + "</waveform><waveform>" + keybank() + "</waveform><voiceCommon>" +
      element("<drumSetup><alternateGroup>2</alternateGroup></drumSetup>",
              "<oscillatorBlock><waveformNum>5</waveformNum></oscillatorBlock>" + envelope(0.5)) +
      element("",
              "<oscillatorBlock><waveformNum> 5 </waveformNum></oscillatorBlock><panBlock><pan>0.5</pan></panBlock>") +
      element("", "<oscillatorBlock><waveformNum>1</waveformNum></oscillatorBlock>" + envelope(0.9)) +
      "</voiceCommon></v>";
  expect_well_formed(by_number);
  const Json kn = ppf::parse_uvf_xml(by_number)["keybanks"];
  // The element value is the waveform's position counted from 1, not its number 5.
  EXPECT_EQ(kn[0]["element"], 1);
  // The second element for number 5 has no envelope and no drum setup, so the attack of 50 and
  // choke group 2 remain from the first; it adds the pan.
  EXPECT_EQ(kn[0]["adsr"]["attack"], 50);
  EXPECT_EQ(kn[0]["chokeGroup"], 2);
  EXPECT_EQ(kn[0]["elementPan"], 0.5);
  EXPECT_EQ(kn[1]["element"], 2);  // position 2 has number 1
  EXPECT_EQ(kn[1]["adsr"]["attack"], 90);

  // No waveform at all: every keybank with element 1 and slot 0.
  const Json flat = ppf::parse_uvf_xml("<v><voiceCommon>" + element("<pan>0.75</pan>") + "</voiceCommon><a>" +
                                       keybank() + "</a><b>" + keybank() + "</b></v>")["keybanks"];
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[1]["element"], 1);
  EXPECT_EQ(flat[1]["elementPan"], 0.75);
  // Keybank numbers run on across the parents a and b, so the second gets 1.
  EXPECT_EQ(flat[1]["number"], 1);
}

TEST(PpfUvf, RefusalsNameWhatFailed) {
  // An element's limits are turned into a key while parsing, so a name that is no note stops the
  // parse. A keybank's limits stay text in the record, as "C1" did above.
  const std::string one_key_h3 = "<v><voiceCommon>" +
                                 element("<noteLimitLo>H3</noteLimitLo><noteLimitHi>H3</noteLimitHi>") +
                                 "</voiceCommon><waveform>" + keybank() + "</waveform></v>";
  EXPECT_EQ(refusal(one_key_h3), "unparseable note name 'H3'");
  // Each message names the tag or attribute and quotes its text untrimmed, as the pan of one blank
  // shows. "nan" is refused although common number parsers accept it, and 1.5 is refused where an
  // integer is needed.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"<waveform>" + keybank("<volume>loud</volume>") + "</waveform>",
       "voice XML value volume does not read as a number: 'loud'"},
      {"<waveform>" + keybank("<tuneFine>nan</tuneFine>") + "</waveform>",
       "voice XML value tuneFine does not read as a number: 'nan'"},
      {"<waveform>" + keybank("<pan> </pan>") + "</waveform>", "voice XML value pan does not read as a number: ' '"},
      {"<waveform>" + keybank("<velocityLimitHi>1.5</velocityLimitHi>") + "</waveform>",
       "voice XML value velocityLimitHi does not read as an integer: '1.5'"},
      {"<waveform>" + keybank("", " number='x'") + "</waveform>",
       "voice XML value number does not read as an integer: 'x'"},
      {"<voiceCommon>" + element("", "<oscillatorBlock><waveformNum>two</waveformNum></oscillatorBlock>") +
           "</voiceCommon><waveform>" + keybank() + "</waveform>",
       "voice XML value waveformNum does not read as an integer: 'two'"},
      {"<waveform><keybank><sample><startPoint>-</startPoint></sample></keybank></waveform>",
       "voice XML value startPoint does not read as an integer: '-'"},
  };
  for (const auto& [body, message] : values) EXPECT_EQ(refusal("<v>" + body + "</v>"), message) << body;

  // Elements alone do not make a voice: without a keybank the parse is refused, and the message
  // depends on whether presetWaveformProduct is present.
  const std::string empty = "<v><voiceName>Pad</voiceName><voiceCommon>" + element("") + "</voiceCommon></v>";
  expect_well_formed(empty);
  EXPECT_EQ(refusal(empty), "voice XML declares no keybanks: \"Pad\" holds no samples (an empty template)");
  EXPECT_EQ(
      refusal("<v><voiceName>Pad</voiceName><presetWaveformProduct><text> Model X </text></presetWaveformProduct></v>"),
      "voice XML declares no keybanks: \"Pad\" plays Model X built-in (preset) waves, which are not stored in the "
      "pack, so there are no samples to import");
  // With no product text the message falls back to "the keyboard's", and with no name to "this
  // voice".
  EXPECT_EQ(refusal("<v><presetWaveformProduct/></v>"),
            "voice XML declares no keybanks: \"this voice\" plays the keyboard's built-in (preset) waves, which are "
            "not stored in the pack, so there are no samples to import");
  EXPECT_EQ(refusal("<v/>"), "voice XML declares no keybanks: \"this voice\" holds no samples (an empty template)");
}
