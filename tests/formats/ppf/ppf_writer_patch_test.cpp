// Melodic voice patching on the built-in skeleton and small templates: the
// waveform section rebuilt from the groups and spliced into the template,
// whose bytes before the first waveform pass unchanged; and the skeleton
// itself, which our generator reproduces.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_patch.hpp"
#include "formats/ppf/ppf_standalone_template.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_xml_edit.hpp"
#include "ppf_skeleton_maker.hpp"
#include "ppf_writer_support.hpp"

namespace ppf = qm::formats::ppf;
namespace sc = qm::formats::scratch;
namespace t = qm::formats::ppf::test;
namespace fs = std::filesystem;
using qm::Json;

namespace {

ppf::WaveRecord mono(char c, std::int64_t frames = 1000) {
  return {{std::string(40, c)}, {}, frames, 44100, std::nullopt};
}
ppf::WaveRecord stereo(char l, char r) {
  return {{std::string(40, l), std::string(40, r)}, {}, 500, 48000, std::nullopt};
}

std::vector<std::string> tags_of(const ppf::XmlElement& e, std::string_view tag) {
  std::vector<std::string> out;
  for (const auto& c : e.children)
    if (c.tag == tag) out.push_back(*c.attribute(tag == "sample" ? "position" : "number"));
  return out;
}

std::string text(const ppf::XmlElement& e, std::string_view tag) {
  const auto* c = e.child(tag);
  return c && c->text ? *c->text : "";
}

std::string refusal(const std::string& xml) {
  try {
    (void)ppf::patch_uvf(xml, Json::array({t::group("")}), {});
  } catch (const ppf::PpfExportError& e) {
    return e.what();
  }
  return "(patched)";
}

}  // namespace

TEST(PpfSkeleton, IsOursWholeAndInTheVoiceLayout) {
  const std::string made = ppf::skeleton::universal_voice();
  EXPECT_EQ(sc::slurp(fs::path(QM_SOURCE_RESOURCES) / "ppf_universal_voice_skeleton.uvf"), made);
  std::string first = ppf::universal_voice_template();
  EXPECT_EQ(first, made);
  first[10] = 'X';
  EXPECT_EQ(ppf::universal_voice_template(), made);
  EXPECT_EQ(made.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0U);
  EXPECT_EQ(made.substr(made.size() - 18), "\n</uvf:voiceData>\n");
  EXPECT_EQ(made.find('\r'), std::string::npos);
  EXPECT_NE(made.find("\n <waveform number=\"0\">\n"), std::string::npos);
  // One element per line, one space per level.
  std::size_t lines = 0;
  for (std::size_t at = 0, end; (end = made.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    const std::string line = made.substr(at, end - at);
    const auto indent = line.find_first_not_of(' ');
    ASSERT_NE(indent, std::string::npos) << line;
    EXPECT_EQ(line[indent], '<') << line;
    EXPECT_LE(std::count(line.begin(), line.end(), '<'), 2) << line;
  }
  EXPECT_GT(lines, 900U);
  const Json voice = ppf::parse_uvf_xml(made);
  EXPECT_EQ(voice["voiceType"], "UNIVERSAL");
  EXPECT_EQ(voice["name"], "Quillmere");
  EXPECT_EQ(voice["keybanks"].size(), 1U);
  EXPECT_EQ(ppf::_template_waveforms(made).size(), 8U);
  EXPECT_EQ(ppf::waveform_numbers(made), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  std::size_t elements = 0;
  for (std::size_t at = made.find("<voiceElement "); at != std::string::npos; at = made.find("<voiceElement ", at + 1))
    ++elements;
  EXPECT_EQ(elements, 8U);
  sc::ScratchDir dir("ppf-skeleton");
  sc::spit(dir / "s.uvf", made);
  int rc = -1;
  const std::string lint = sc::sh("xmllint --noout " + sc::q(dir / "s.uvf"), &rc);
  EXPECT_EQ(rc, 0) << lint;
}

TEST(PpfPatch, SkeletonWithOneGroupOfThreeMonoRegions) {
  const std::string tmpl = ppf::universal_voice_template();
  const Json groups = Json::array({t::group("", 3)});
  const ppf::WaveRecord a = mono('a'), b = mono('b'), c = mono('c');
  const ppf::WaveMap waves = {{&groups[0][0], &a}, {&groups[0][1], &b}, {&groups[0][2], &c}};
  const std::string out = ppf::patch_uvf(tmpl, groups, waves);
  // Everything before the first waveform passes byte for byte.
  const auto splice = tmpl.find("\n <waveform");
  EXPECT_EQ(out.substr(0, splice), tmpl.substr(0, splice));
  EXPECT_EQ(out.substr(out.size() - 18), "\n</uvf:voiceData>\n");
  const auto wfs = ppf::_template_waveforms(out);
  ASSERT_EQ(wfs.size(), 8U);
  for (std::size_t s = 0; s < 8; ++s) EXPECT_EQ(*wfs[s].attribute("number"), std::to_string(s));
  EXPECT_EQ(tags_of(wfs[0], "keybank"), (std::vector<std::string>{"0", "1", "2"}));
  for (std::size_t s = 1; s < 8; ++s) {
    EXPECT_EQ(ppf::_yamaha_xml(wfs[s], 1), ppf::_yamaha_xml(ppf::_empty_waveform(static_cast<std::int64_t>(s)), 1));
  }
  const auto& sample = *wfs[0].children[3].child("sample");
  EXPECT_EQ(text(sample, "waveFilePath"), std::string(40, 'a'));
  EXPECT_EQ(text(sample, "waveType"), "LINEAR16");
  EXPECT_EQ(text(sample, "wavePlacement"), "ABSOLUTE_ADDRESS");
  EXPECT_EQ(text(sample, "preloadIndex"), "0");
  EXPECT_EQ(text(sample, "sampleSize"), "1000");
  EXPECT_EQ(ppf::parse_uvf_xml(out)["keybanks"].size(), 3U);
}

TEST(PpfPatch, WavesDecideKeybanksSamplesAndStereo) {
  const std::string tmpl = t::small_universal();
  Json groups = Json::array({t::group("", 3), t::group("", 2), t::group("", 2)});
  const ppf::WaveRecord a = mono('a'), s = stereo('l', 'r'), m = mono('m');
  // Group 0: the second region has no wave. Group 1: stereo and mono.
  // Group 2: no waves at all.
  const ppf::WaveMap waves = {{&groups[0][0], &a}, {&groups[0][2], &a}, {&groups[1][0], &s}, {&groups[1][1], &m}};
  const auto wfs = ppf::_template_waveforms(ppf::patch_uvf(tmpl, groups, waves));
  EXPECT_EQ(tags_of(wfs[0], "keybank"), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(text(wfs[0], "maxSampleCount"), "1");
  EXPECT_EQ(text(wfs[1], "maxSampleCount"), "2");
  EXPECT_EQ(text(wfs[1], "useStereoCh"), "ON");
  EXPECT_EQ(tags_of(wfs[1].children[3], "sample"), (std::vector<std::string>{"LEFT", "RIGHT"}));
  EXPECT_EQ(text(*wfs[1].children[3].child("sample"), "waveFilePath"), std::string(40, 'l'));
  EXPECT_EQ(text(wfs[1].children[3], "samplingFrequency"), "48000.000000");
  EXPECT_EQ(tags_of(wfs[1].children[4], "sample"), (std::vector<std::string>{"MONO"}));
  EXPECT_EQ(wfs[2].children.size(), 3U);
  EXPECT_EQ(text(wfs[2], "useStereoCh"), "OFF");
  // An equal copy of a region is another region: it has no wave.
  const Json copy = groups[0][0];
  const ppf::WaveMap by_copy = {{&copy, &a}};
  EXPECT_EQ(ppf::_template_waveforms(ppf::patch_uvf(tmpl, groups, by_copy))[0].children.size(), 3U);
}

TEST(PpfPatch, SlotCountsAndGroupsBeyondThem) {
  const ppf::WaveRecord a = mono('a');
  // Nine groups on eight slots: the ninth is not written.
  Json nine = Json::array();
  for (int g = 0; g < 9; ++g) nine.push_back(t::group(""));
  ppf::WaveMap waves;
  for (int g = 0; g < 9; ++g) waves[&nine[g][0]] = &a;
  const auto eight = ppf::_template_waveforms(ppf::patch_uvf(t::small_universal(), nine, waves));
  ASSERT_EQ(eight.size(), 8U);
  for (const auto& w : eight) EXPECT_EQ(tags_of(w, "keybank").size(), 1U);
  // No groups: every slot empty. Twelve template waveforms: twelve slots.
  EXPECT_EQ(ppf::_template_waveforms(ppf::patch_uvf(t::small_universal(), Json::array(), {})).size(), 8U);
  EXPECT_EQ(ppf::_template_waveforms(ppf::patch_uvf(t::voice_template(t::numbered(12)), nine, waves)).size(), 12U);
  // Two waveforms numbered 1 and 2 grow to eight numbered 1..8.
  const auto grown =
      ppf::_template_waveforms(ppf::patch_uvf(t::voice_template({{"1", true}, {"2", true}}), nine, waves));
  ASSERT_EQ(grown.size(), 8U);
  EXPECT_EQ(*grown[7].attribute("number"), "8");
}

// Groups handed over (`owned`) give the same text, each record let go once
// its keybank is written; a record with no wave and a group beyond the
// slots, which no keybank reads, stay as they were.
TEST(PpfPatch, HandedOverRecordsGoOnceTheirKeybanksAreWrittenAndTheTextIsTheSame) {
  const ppf::WaveRecord a = mono('a'), s = stereo('l', 'r');
  Json groups = Json::array({t::group("", 3)});
  for (int g = 1; g < 9; ++g) groups.push_back(t::group(""));
  const auto waves_of = [&](const Json& gs) {
    ppf::WaveMap waves = {{&gs[0][0], &a}, {&gs[0][2], &s}};
    for (int g = 1; g < 9; ++g) waves[&gs[g][0]] = &a;
    return waves;
  };
  const std::string kept = ppf::patch_uvf(t::small_universal(), groups, waves_of(groups), 8, {1});
  Json own = groups;
  EXPECT_EQ(ppf::patch_uvf(t::small_universal(), own, waves_of(own), 8, {1}, &own), kept);
  ASSERT_EQ(own.size(), 9U);
  ASSERT_EQ(own[0].size(), 3U);
  EXPECT_TRUE(own[0][0].is_null());
  EXPECT_EQ(own[0][1], groups[0][1]);  // no wave, no keybank
  EXPECT_TRUE(own[0][2].is_null());
  for (int g = 1; g < 8; ++g) EXPECT_TRUE(own[g][0].is_null()) << g;
  EXPECT_EQ(own[8], groups[8]);  // beyond the eight slots
}

TEST(PpfPatch, StructuralRefusalsInOrder) {
  EXPECT_EQ(refusal("<voiceData><waveform>"), refusal("<voiceData><waveform>"));
  EXPECT_EQ(refusal("<voiceData><waveform>").rfind("cached voice XML does not parse: ", 0), 0U);
  EXPECT_EQ(refusal("<voiceData>\n</voiceData>"), "cached voice XML declares no <waveform> to model on");
  EXPECT_EQ(refusal(t::voice_template(t::numbered(3, {}))), "cached voice XML has no <keybank> to model on");
  // The first keybank-bearing waveform's first keybank decides, even when a
  // later keybank has a sample.
  std::string no_sample = t::voice_template({{"0", false}, {"1", true}});
  no_sample.replace(no_sample.find("<waveform number=\"0\">"), 21,
                    "<waveform number=\"0\">\n  <keybank number=\"0\"><volume>0</volume></keybank>");
  EXPECT_EQ(refusal(no_sample), "cached voice XML has no <sample> to model on");
  // A template on one line has no splice point.
  std::string one_line = t::small_universal();
  std::erase(one_line, '\n');
  EXPECT_EQ(refusal(one_line), "template voice XML has no splice point");
  // The waveFile spelling of the reference field is kept.
  std::string wave_file = t::small_universal();
  for (std::size_t at; (at = wave_file.find("waveFilePath")) != std::string::npos;)
    wave_file.replace(at, 12, "waveFile");
  const Json groups = Json::array({t::group("")});
  const ppf::WaveRecord a = mono('a');
  const std::string out = ppf::patch_uvf(wave_file, groups, {{&groups[0][0], &a}});
  EXPECT_NE(out.find("<waveFile>" + std::string(40, 'a') + "</waveFile>"), std::string::npos);
}

TEST(PpfPatch, TheTailAfterTheWaveformsIsReplaced) {
  std::string tmpl = t::small_universal();
  const std::string close = "</uvf:voiceData>\n";
  tmpl.replace(tmpl.size() - close.size(), close.size(), " <extra>kept?</extra>\r\n</uvf:voiceData>\n\n\r\n \t\n");
  // A carriage return before the splice offset is kept.
  tmpl.replace(tmpl.find("</information>\n <waveform"), 15, "</information>\r\n");
  const std::string out = ppf::patch_uvf(tmpl, Json::array(), {});
  EXPECT_EQ(out.find("<extra>"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 17), close);
  EXPECT_NE(out.find("</information>\r\n <waveform number=\"0\">\n"), std::string::npos);
}

// A voice set aside in a stage as it grows is the text made whole, piece
// for piece, and its pack the same bytes: a voice too small for one piece
// stays whole in memory, a long one keeps only the template's head and its
// last bytes, and a voice whose keybanks name an element past the head says
// so (the element edits then read all of it).
TEST(PpfPatch, AVoiceSetAsideAsItGrowsIsTheWholeTextAndPack) {
  sc::ScratchDir dir("ppf-voice-stage");
  const ppf::WaveRecord a = mono('a'), s = stereo('l', 'r');
  std::string naming = t::small_universal();
  naming.replace(naming.find("<tuneLoop>"), 10, "<voiceElementRef>0</voiceElementRef><tuneLoop>");
  struct Case {
    const char* name;
    std::string tmpl;
    std::size_t regions;
    bool set_aside;
    bool names_elements;
  };
  const std::vector<Case> cases = {
      {"three regions", t::small_universal(), 3, false, false},
      {"a bank's voice", t::small_universal(), 900, true, false},
      {"keybanks naming an element", naming, 900, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json groups = Json::array({t::group("", c.regions), t::group("", 2)});
    ppf::WaveMap waves;
    for (std::size_t i = 0; i < c.regions; ++i) waves[&groups[0][i]] = i % 3 == 0 ? &s : &a;
    waves[&groups[1][0]] = &a;
    const std::string whole = ppf::patch_uvf(c.tmpl, groups, waves);
    const std::unique_ptr<ppf::WaveStage> stage = ppf::WaveStage::open(dir.path());
    ASSERT_NE(stage, nullptr);
    Json own = groups;
    ppf::WaveMap own_waves;
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (std::size_t i = 0; i < groups[g].size(); ++i)
        if (const auto it = waves.find(&groups[g][i]); it != waves.end()) own_waves[&own[g][i]] = it->second;
    const ppf::PatchedVoice voice = ppf::patch_uvf_staged(c.tmpl, own, own_waves, 8, {}, &own, stage.get());
    EXPECT_EQ(voice.text.whole(), whole);
    EXPECT_EQ(voice.text.size(), whole.size());
    EXPECT_EQ(!voice.text.pieces.empty(), c.set_aside);
    EXPECT_EQ(voice.elements_past_head, c.names_elements);
    if (c.set_aside) {
      const auto splice = whole.find("\n <waveform") + 1;
      EXPECT_EQ(voice.text.head, whole.substr(0, splice));
      EXPECT_LT(voice.text.tail.size(), std::size_t{64} << 10);
    }
    ppf::PackContents held;
    held.guid = ppf::stable_guid({"pack", "Staged"});
    held.title = "Staged";
    held.voices.push_back({"v", "Voice", "T010", whole});
    ppf::PackContents staged = held;
    staged.voices[0].uvf = voice.text;
    const std::string bytes = ppf::pack_bytes(held);
    EXPECT_EQ(ppf::pack_bytes(staged), bytes);
    EXPECT_EQ(ppf::write_pack(dir / "voice.ppf", staged), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(sc::slurp(dir / "voice.ppf"), bytes);
  }
}
