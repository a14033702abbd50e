// Drum-kit voice patching on the shipped kit skeleton and small templates,
// read back through the voice reader; round-robin takes, the kit's name and
// the choice of a drum template.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/ppf/ppf_drum_patch.hpp"
#include "formats/ppf/ppf_drum_templates.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "ppf_skeleton_maker.hpp"
#include "ppf_test_support.hpp"
#include "ppf_writer_support.hpp"

namespace ppf = qm::formats::ppf;
namespace sc = qm::formats::scratch;
namespace t = qm::formats::ppf::test;
namespace fs = std::filesystem;
using qm::Json;

namespace {

// Built once, on first use, and shared by reference. Tests that need a changed voice copy it
// first.
const std::string& kit() {
  static const std::string k = ppf::skeleton::drumkit_voice();
  return k;
}

// A small drum voice: elements on the given (low, high, waveformNum) and
// three waveforms 0..2, the first holding the model keybank.
std::string drum_voice(const std::vector<std::tuple<std::string, std::string, std::optional<int>>>& elements,
                       const std::string& root = "uvf:voiceData") {
  // The line breaks and indents matter: the patcher needs a line to splice at, and the tests below
  // cut pieces out by searching for indented tags.
  std::string s = "<?xml version=\"1.0\"?>\n<" + root +
                  " xmlns:uvf=\"u\">\n <uvf:voiceType>DRUM_KIT</uvf:voiceType>\n <uvf:voiceCommon>\n";
  for (const auto& [lo, hi, num] : elements) {
    s += "  <voiceElement><noteLimitLo>" + lo + "</noteLimitLo><noteLimitHi>" + hi + "</noteLimitHi>";
    // Without a number the whole blockComposition is left out, which gives an element that names
    // no waveform.
    if (num)
      s += "<blockComposition><uvf:oscillatorBlock><waveformNum>" + std::to_string(*num) +
           "</waveformNum></uvf:oscillatorBlock></blockComposition>";
    s += "</voiceElement>\n";
  }
  s += " </uvf:voiceCommon>\n <information><voiceName>Donor</voiceName></information>\n";
  for (int w = 0; w < 3; ++w) s += t::waveform_text({std::to_string(w), w == 0});
  return s + "</" + root + ">\n";
}

// The string of 40 equal characters comes back as the sample's file name in the patched voice, so
// one letter is enough to tell which wave landed where. The stereo record has two such names, left
// first.
ppf::WaveRecord mono(char c) { return {{std::string(40, c)}, {}, 1000, 44100, std::nullopt}; }
ppf::WaveRecord stereo(char l, char r) {
  return {{std::string(40, l), std::string(40, r)}, {}, 800, 48000, std::nullopt};
}

// Every layer reaches up to 127, so the ranges overlap and only the low velocity tells them apart.
// Regions have no file path, because the waves are handed over separately in a map.
Json drum(std::int64_t key, const std::string& name, const std::vector<std::int64_t>& lovels) {
  Json regions = Json::array();
  for (auto v : lovels) regions.push_back({{"lovel", v}, {"hivel", 127}, {"lokey", key}});
  return {{"key", key}, {"name", name}, {"regions", regions}};
}

// Takes a waveform position counted from 0, while the voice reader's element field counts from 1.
// The result lives in a static that the next call overwrites, so callers have to copy it before
// asking again.
const Json* keybanks_on(const Json& voice, std::int64_t waveform_position) {
  static Json out;
  out = Json::array();
  for (const auto& kb : voice["keybanks"])
    if (kb["element"] == waveform_position + 1) out.push_back(kb);
  return &out;
}

// Patches with no drums and no waves, so a refusal can only come from the template itself. Other
// exception types pass through, which is why malformed XML is tested separately.
std::string patch_refusal(const std::string& xml) {
  try {
    (void)ppf::patch_uvf_drums(xml, Json::array(), {});
  } catch (const ppf::PpfExportError& e) {
    return e.what();
  }
  return "(patched)";
}

}  // namespace

TEST(PpfDrumSkeleton, ShipsWholeAndServesAsTheInstalledTemplate) {
  // The resource file has to equal the generator's output byte for byte, so a change to one needs
  // the same change in the other.
  const std::string committed = sc::slurp(fs::path(QM_SOURCE_RESOURCES) / "genos_drumkit_skeleton.uvf");
  EXPECT_EQ(committed, kit());
  sc::ScratchDir dir("ppf-drum-skeleton");
  sc::spit(dir / "k.uvf", kit());
  int rc = -1;
  const std::string lint = sc::sh("xmllint --noout " + sc::q(dir / "k.uvf"), &rc);
  EXPECT_EQ(rc, 0) << lint;
  const Json voice = ppf::parse_uvf_xml(kit());
  EXPECT_EQ(voice["voiceType"], "DRUM_KIT");
  EXPECT_EQ(voice["name"], "Quillmere Kit");
  EXPECT_FALSE(voice["keybanks"].empty());
  const auto slots = ppf::drum_key_slots(kit());
  ASSERT_EQ(slots.size(), 61U);
  // The slots run in step with the waveforms: key 27 plays waveform 0, and key 36 plays waveform
  // 9.
  for (const auto& [key, waveform] : slots) EXPECT_EQ(waveform, key - 27);
  EXPECT_EQ(slots.begin()->first, 27);
  EXPECT_EQ(ppf::_local_waveforms(kit()).size(), 61U);
  // These checks fix the text layout and not just the XML content, because the patcher splices
  // text at line starts. The closing tag with the newline on either side is 18 characters.
  EXPECT_NE(kit().find("\n <waveform number=\"0\">\n"), std::string::npos);
  EXPECT_NE(kit().find("<drumSetup>\n"), std::string::npos);
  EXPECT_EQ(kit().substr(kit().size() - 18), "\n</uvf:voiceData>\n");
  // Installed beside the program, it is the template when the user has none.
  for (const auto& user :
       {std::optional<fs::path>(), std::optional<fs::path>(""), std::optional<fs::path>(dir / "no.ppf")}) {
    // No path, an empty path and a path to a file that does not exist all count as having no user
    // template, so each leads to the built-in skeleton.
    const ppf::DrumTemplate tmpl = ppf::installed_drum_template(user);
    EXPECT_EQ(tmpl.xml, kit());
    EXPECT_EQ(tmpl.name, ppf::BUILTIN_SKELETON_NAME);
  }
}

TEST(PpfDrumPatch, KeySlotsComeFromSingleKeyElements) {
  const std::string xml = drum_voice(
      {{"C1", "C1", 2}, {"C1", "D1", 1}, {"D1", "D1", std::nullopt}, {"E1", "E1", 0}, {"E1", "E1", 1}, {"", "", 0}});
  const auto slots = ppf::drum_key_slots(xml);
  // C1 is key 36, and the C1 to D1 element is ignored because it spans more than one key. D1 names
  // no waveform; it is the element at index 2 and gets 2. E1 appears twice and the later one wins,
  // giving 1. The element with empty limits adds nothing.
  EXPECT_EQ(slots, (std::map<std::int64_t, std::int64_t>{{36, 2}, {38, 2}, {40, 1}}));
  EXPECT_THROW(ppf::drum_key_slots("<a><b></a>"), qm::ValueError);
  std::string bad_num = drum_voice({{"C1", "C1", 0}});
  // Replaces the 14 characters of the tag and its digit, so the XML stays well formed and only the
  // number is unreadable.
  bad_num.replace(bad_num.find("<waveformNum>0"), 14, "<waveformNum>x");
  EXPECT_THROW(ppf::drum_key_slots(bad_num), qm::ValueError);
  // H1 is not a note name in this notation, and it raises a PpfError where the two cases above
  // raise a ValueError.
  EXPECT_THROW(ppf::drum_key_slots(drum_voice({{"H1", "H1", 0}})), ppf::PpfError);
}

TEST(PpfDrumPatch, DrumsLandOnTheirSlotsAsVelocityLayers) {
  // The kick's layers are deliberately out of order. Silent has a region but gets no entry in the
  // wave map.
  Json drums = Json::array({drum(27, "Kick", {100, 1, 64}), drum(28, "Snare", {1, 80}), drum(29, "Silent", {1})});
  const ppf::WaveRecord a = mono('a'), b = mono('b'), c = mono('c'), s = stereo('l', 'r'), m = mono('m');
  // The map is keyed by the address of each region inside drums, so that array must not be copied,
  // grown or reordered between here and the patch call.
  const ppf::WaveMap waves = {{&drums[0]["regions"][0], &a},
                              {&drums[0]["regions"][1], &b},
                              {&drums[0]["regions"][2], &c},
                              {&drums[1]["regions"][0], &s},
                              {&drums[1]["regions"][1], &m}};
  // The name is set before patching, so the comparison below can expect the text ahead of the
  // waveforms to be unchanged.
  const std::string named = ppf::strip_donor_identity(kit(), "My Kit");
  const auto [xml, notes] = ppf::patch_uvf_drums(named, drums, waves);
  // A drum whose regions have no wave, such as Silent, is passed over without a note.
  EXPECT_TRUE(notes.empty());
  const auto splice = named.find("\n <waveform");
  // Everything ahead of the first waveform has to stay byte for byte as it was; only the text from
  // there on is rewritten.
  EXPECT_EQ(xml.substr(0, splice), named.substr(0, splice));
  const auto wfs = ppf::_local_waveforms(xml);
  ASSERT_EQ(wfs.size(), 61U);
  // Waveforms 0 and 1 belong to keys 27 and 28. From 2 on, including the one for Silent on key 29,
  // no keybank may remain, the template's model keybank among them.
  for (std::size_t w = 2; w < wfs.size(); ++w) EXPECT_EQ(wfs[w].children.size(), 3U) << w;
  const Json voice = ppf::parse_uvf_xml(xml);
  EXPECT_EQ(voice["name"], "My Kit");
  const Json kick = *keybanks_on(voice, 0);
  ASSERT_EQ(kick.size(), 3U);
  // Layers by low velocity: 1, 64, 100, numbered 0, 1, 2.
  const std::vector<std::pair<std::int64_t, char>> order = {{1, 'b'}, {64, 'c'}, {100, 'a'}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kick[i]["number"], static_cast<std::int64_t>(i));
    EXPECT_EQ(kick[i]["velocityLimitLo"], order[i].first);
    // Each layer spans the full note range with C3 as its centre, so the layers differ only in
    // velocity and wave. The drum's own key comes from the element that plays the waveform.
    EXPECT_EQ(kick[i]["noteLimitLo"], "C-2");
    EXPECT_EQ(kick[i]["noteLimitHi"], "G8");
    EXPECT_EQ(kick[i]["centerNote"], "C3");
    EXPECT_TRUE(kick[i]["oneShot"].get<bool>());
    EXPECT_EQ(kick[i]["drumKey"], 27);
    EXPECT_EQ(kick[i]["samples"][0]["waveFile"], std::string(40, order[i].second));
  }
  const Json snare = *keybanks_on(voice, 1);
  ASSERT_EQ(snare.size(), 2U);
  // The stereo layer holds a left and a right sample and the mono layer a single one. One stereo
  // layer is enough to switch the whole waveform to stereo.
  EXPECT_EQ(snare[0]["samples"].size(), 2U);
  EXPECT_EQ(snare[0]["samples"][0]["position"], "LEFT");
  EXPECT_EQ(snare[1]["samples"][0]["position"], "MONO");
  EXPECT_EQ(*wfs[1].child("maxSampleCount")->text, "2");
  EXPECT_EQ(*wfs[1].child("useStereoCh")->text, "ON");
}

TEST(PpfDrumPatch, DrumsWithoutAnElementOrSharingOneAreNamed) {
  // C1 and D1 both play waveform 0, and E1 points at waveform 7 although only 0 to 2 exist. Key 41
  // has no element at all.
  const std::string xml = drum_voice({{"C1", "C1", 0}, {"D1", "D1", 0}, {"E1", "E1", 7}});
  Json drums = Json::array({drum(36, "Kick", {1}), drum(38, "Snare", {1}), drum(40, "", {1}), drum(41, "Tom", {1})});
  const ppf::WaveRecord a = mono('a'), b = mono('b');
  const ppf::WaveMap waves = {{&drums[0]["regions"][0], &a},
                              {&drums[1]["regions"][0], &b},
                              {&drums[2]["regions"][0], &a},
                              {&drums[3]["regions"][0], &a}};
  const auto [out, notes] = ppf::patch_uvf_drums(xml, drums, waves);
  // When two drums share a waveform the later one is kept, so Snare is written and Kick is named.
  // Key 40 has an element, but its waveform does not exist, so it gets the same note as key 41.
  EXPECT_EQ(notes,
            (std::vector<std::string>{"Kick: key 36 shares its template element with Snare (key 38) \u2014 not written",
                                      "drum: key 40 has no element in the template \u2014 not written",
                                      "Tom: key 41 has no element in the template \u2014 not written"}));
  const auto wfs = ppf::_local_waveforms(out);
  ASSERT_EQ(wfs.size(), 3U);
  // The b wave is the snare's, which confirms that the note about Kick matches what was written.
  EXPECT_EQ(*wfs[0].child("keybank")->child("sample")->child("waveFilePath")->text, std::string(40, 'b'));
  EXPECT_EQ(out.substr(out.size() - 18), "\n</uvf:voiceData>\n");
}

TEST(PpfDrumPatch, StructuralRefusals) {
  EXPECT_EQ(patch_refusal("<uvf:voiceData xmlns:uvf=\"u\">\n</uvf:voiceData>"),
            "template voice declares no <waveform>");
  std::string no_kb = drum_voice({{"C1", "C1", 0}});
  // Cuts from the keybank to the end of its waveform, so the XML stays well formed and only the
  // model is gone. The sample case below does the same one level deeper.
  no_kb.erase(no_kb.find("  <keybank"), no_kb.find(" </waveform>") - no_kb.find("  <keybank"));
  EXPECT_EQ(patch_refusal(no_kb), "template voice has no <keybank> to model a drum on");
  std::string no_sample = drum_voice({{"C1", "C1", 0}});
  no_sample.erase(no_sample.find("   <sample"), no_sample.find("  </keybank>") - no_sample.find("   <sample"));
  EXPECT_EQ(patch_refusal(no_sample), "template voice has no <sample> to model on");
  std::string one_line = drum_voice({{"C1", "C1", 0}});
  // The voice still parses and still has its waveform, keybank and sample; only the line breaks
  // needed for splicing are missing.
  std::erase(one_line, '\n');
  EXPECT_EQ(patch_refusal(one_line), "template voice XML has no splice point");
  EXPECT_THROW(ppf::patch_uvf_drums("<a><b></a>", Json::array(), {}), qm::ValueError);
}

TEST(PpfDrumPatch, RoundRobinTakesAreDroppedToTheFirst) {
  struct Case {
    std::vector<Json> positions;
    std::size_t kept;
    const char* warning;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Takes are judged by their own number and not by their place in the list: 2 and 3 without a 1
  // leave nothing, while regions without a number are all kept. In the mixed case two of seven go,
  // "2" and 2.9 being the ones at two or above; zero, negative, NaN and unreadable values count as
  // first takes.
  const std::vector<Case> cases = {
      {{1, 2, 3}, 1, "Hat: 2 round-robin take(s) dropped \u2014 a Genos drum is velocity layers only"},
      {{nullptr, nullptr}, 2, nullptr},
      {{2, 3}, 0, "Hat: 2 round-robin take(s) dropped \u2014 a Genos drum is velocity layers only"},
      {{"2", "1.5", 2.9, 0, -1, nan, "x"},
       5,
       "Hat: 2 round-robin take(s) dropped \u2014 a Genos drum is velocity layers only"},
  };
  for (const auto& c : cases) {
    Json regions = Json::array();
    // A null position becomes a region without the field, not a field holding null.
    for (const auto& p : c.positions) regions.push_back(p.is_null() ? Json::object() : Json{{"roundRobinIndex", p}});
    std::vector<std::string> warnings;
    EXPECT_EQ(ppf::drop_round_robins(regions, warnings, "Hat").size(), c.kept) << regions.dump();
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
  }
  // The other spellings of the position.
  std::vector<std::string> warnings;
  // Positions 2, 3 and 4 are dropped whichever of these fields holds them, and the region with
  // seq_position 1 stays.
  const Json other =
      Json::array({{{"round_robin", 2}}, {{"roundRobin", 3}}, {{"seq_position", 4}}, {{"seq_position", 1}}});
  EXPECT_EQ(ppf::drop_round_robins(other, warnings, "key 40").size(), 1U);
  EXPECT_EQ(warnings[0].rfind("key 40: 3 round-robin", 0), 0U);
}

TEST(PpfDrumTemplates, TheKitNameReplacesTheDonors) {
  // Only the first voiceName tag without prefix or attributes may change. The two in front of it
  // and the later "Two" have to stay as they are.
  const std::string xml =
      "<a><uvf:voiceName>P</uvf:voiceName><voiceName x=\"1\">A</voiceName><voiceName>Donor</voiceName>"
      "<voiceName>Two</voiceName></a>";
  struct Case {
    const char* name;
    const char* want;
  };
  // The name is trimmed, escaped for XML and cut to 32 characters, here from 40. A backslash
  // before a digit must be kept as plain text and not act as a group reference. A blank name
  // leaves the donor's in place.
  const std::vector<Case> cases = {
      {"  Kit  ", "<voiceName>Kit</voiceName><voiceName>Two</voiceName>"},
      {"Bass & Snare <1>", "<voiceName>Bass &amp; Snare &lt;1&gt;</voiceName>"},
      {"back\\1slash", "<voiceName>back\\1slash</voiceName>"},
      {"1234567890123456789012345678901234567890", "<voiceName>12345678901234567890123456789012</voiceName>"},
      {" \t", "<voiceName>Donor</voiceName>"},
  };
  for (const auto& c : cases) {
    const std::string out = ppf::strip_donor_identity(xml, c.name);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << " -> " << out;
    // The text ahead of the replaced tag, with the prefixed and attributed names in it, must be
    // unchanged.
    EXPECT_EQ(out.substr(0, out.find("<voiceName>")), xml.substr(0, xml.find("<voiceName>")));
  }
  EXPECT_EQ(ppf::strip_donor_identity("<a/>", "Kit"), "<a/>");
}

TEST(PpfDrumTemplates, PacksGiveTheirFirstDrumKitVoice) {
  sc::ScratchDir dir("ppf-drum-templates");
  const std::string melodic = t::small_universal();
  std::string second_kit = kit();
  // The 25 characters run from the opening tag through the next angle bracket, so the whole name
  // is replaced and the closing tag stays intact.
  second_kit.replace(second_kit.find("<voiceName>Quillmere Kit<"), 25, "<voiceName>Second Kit<");
  std::string no_keybanks = kit();
  // Still declares itself a DRUM_KIT, but there is no keybank left to model a drum on, so it must
  // not be accepted as a template.
  no_keybanks.erase(no_keybanks.find("  <keybank"), no_keybanks.find(" </waveform>") - no_keybanks.find("  <keybank"));
  sc::spit(dir / "mixed.ppf", t::pack({t::voice_blob(melodic), t::voice_blob(kit())}));
  sc::spit(dir / "two.ppf", t::pack({t::voice_blob(kit()), t::voice_blob(second_kit)}));
  sc::spit(dir / "presets.ppf", t::pack({t::voice_blob(no_keybanks), t::voice_blob(melodic)}));
  sc::spit(dir / "not-a-pack.ppf", "RIFF....");
  struct Case {
    const char* file;
    std::optional<std::int64_t> index;
    const char* name;
  };
  // An index is a preference and not a demand. In mixed.ppf index 0 is the melodic voice, so the
  // first drum kit is used instead; -1 and 2 lie outside two.ppf and also give its first kit.
  const std::vector<Case> cases = {
      {"mixed.ppf", std::nullopt, "Quillmere Kit"}, {"mixed.ppf", 0, "Quillmere Kit"}, {"two.ppf", 1, "Second Kit"},
      {"two.ppf", std::nullopt, "Quillmere Kit"},   {"two.ppf", -1, "Quillmere Kit"},  {"two.ppf", 2, "Quillmere Kit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto tmpl = ppf::drum_template_from(dir / c.file, c.index);
    EXPECT_EQ(tmpl.name, c.name);
    EXPECT_EQ(tmpl.xml, std::string(c.name) == "Second Kit" ? second_kit : kit());
  }
  try {
    (void)ppf::drum_template_from(dir / "presets.ppf");
    ADD_FAILURE() << "a kit of preset waves was taken";
  } catch (const ppf::PpfExportError& e) {
    EXPECT_STREQ(e.what(), "presets.ppf holds no DRUM_KIT voice to use as a kit template");
  }
  // A file asked for directly must exist; only the lookup of the installed template treats a
  // missing user file as no choice.
  EXPECT_THROW(ppf::drum_template_from(dir / "missing.ppf"), qm::OSError);

  // The stored user template first, with no fallback when it is unusable;
  // then the skeleton, then the branding pack; else DrumTemplateMissing.
  const fs::path skeleton = dir / "skeleton.uvf", branding = dir / "branding.ppf";
  // The skeleton and branding files do not exist yet. They are created one at a time below, so
  // each check adds one source and shows which one wins; the order of these lines matters.
  EXPECT_THROW(ppf::installed_drum_template_at(dir / "not-a-pack.ppf", skeleton, branding), ppf::PpfError);
  EXPECT_THROW(ppf::installed_drum_template_at(std::nullopt, skeleton, branding), ppf::DrumTemplateMissing);
  sc::spit(branding, t::pack({t::voice_blob(second_kit)}));
  EXPECT_EQ(ppf::installed_drum_template_at(std::nullopt, skeleton, branding).name, "Second Kit");
  // The content is not a voice at all, yet it comes back unchanged, so the skeleton is returned
  // without being parsed. It now wins over the branding pack.
  sc::spit(skeleton, "anything");
  EXPECT_EQ(ppf::installed_drum_template_at(std::nullopt, skeleton, branding).xml, "anything");
  // With all three sources present, the user's pack comes first and gives its first kit.
  EXPECT_EQ(ppf::installed_drum_template_at(dir / "two.ppf", skeleton, branding).name, "Quillmere Kit");
  try {
    (void)ppf::installed_drum_template_at(std::nullopt, dir / "none.uvf", dir / "none.ppf");
  } catch (const ppf::DrumTemplateMissing& e) {
    EXPECT_STREQ(e.what(), "No Genos DRUM_KIT template is installed. Choose a Genos PPF that contains a drum kit once; "
                           "it is kept for every later export.");
  }
}
