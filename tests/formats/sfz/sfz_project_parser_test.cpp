// Reading SFZ documents back into regions: scopes and inheritance, opcode
// conversions, what third-party files write, and the smpl chunk of the
// sample file filling what the document left open.
#include <gmock/gmock.h>
#include <sndfile.h>

#include <map>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/sfz_includes.hpp"
#include "formats/sfz/sfz_project_parser.hpp"
#include "model/sample_metadata.hpp"
#include "sfz_test_support.hpp"

namespace qm::formats::sfz {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Samples "found" by name in one folder; a short note-name reader standing
// in for the storage layer's.
struct Fixture {
  test::ScratchDir dir{"project"};
  std::vector<std::string> asked;
  std::map<std::string, std::string> files;
  int rate = 48000;  // what the metadata step reports for a found file
  SfzProjectServices services() {
    SfzProjectServices s;
    s.key_value = [](const Json& v) -> std::int64_t {
      const std::string text = v.get<std::string>();
      if (auto n = parse_int(text)) return *n;
      static const std::map<std::string, std::int64_t> notes{{"c4", 60}, {"a3", 57}, {"c#2", 37}};
      if (auto it = notes.find(to_lower(text)); it != notes.end()) return it->second;
      throw ValueError("unparseable SFZ key value " + quoted(text));
    };
    s.resolve = [this](const std::string& ref) -> std::optional<std::string> {
      asked.push_back(ref);
      auto it = files.find(ref);
      return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.enrich = [this](Json& region) { region["sampleRate"] = rate; };
    return s;
  }
  SfzProjectParse parse(const std::string& text) {
    auto s = services();
    return parse_sfz_project_text(text, s);
  }
  // A mono WAV of `frames` frames, optionally with a smpl chunk.
  std::string wav(const std::string& name, std::optional<Json> root = std::nullopt,
                  model::WavSamplerOptions options = {}) {
    const fs::path path = dir.path() / name;
    SF_INFO info{};
    info.samplerate = 48000, info.channels = 1, info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> zeros(50000, 0);
    sf_write_short(f, zeros.data(), static_cast<sf_count_t>(zeros.size()));
    sf_close(f);
    if (root) model::embed_wav_sampler_metadata(path, *root, options);
    files[name] = path.string();
    return path.string();
  }
};

TEST(SfzProjectParser, ScopesInheritAndHeadersCloseRegions) {
  Fixture fx;
  const auto parse = fx.parse("\xEF\xBB\xBF// whole-line comment\r\n"
                              "#define $X 1\n"
                              "<control> default_path=Samples\\ volume=-99\n"
                              "<global> ampeg_release=1.5\n"
                              "<group> group_label=Soft lovel=0 hivel=63\n"
                              "<region> sample=Grand Piano C4.wav lokey=60\n"
                              "<curve> v000=0\n"
                              "hikey=70\n"
                              "<group>\r"
                              "group_label=Hard\n"
                              "<region> sample=b.wav\n"
                              "<master> pan=10\n"
                              "<region> sample=c.wav layer_index=3\n");
  ASSERT_EQ(parse.regions.size(), 3u);
  const Json& a = parse.regions[0];
  EXPECT_EQ(a["sample"], "Samples/Grand Piano C4.wav");
  EXPECT_EQ(a["lokey"], 60);
  EXPECT_EQ(a.value("hikey", Json()), 127) << "opcodes after a curve header do not reach a closed region";
  EXPECT_EQ(a["lovel"], 0);
  EXPECT_EQ(a["ampeg_release"], 1.5);
  EXPECT_EQ(a["volume"], 0.0) << "control-line opcodes other than default_path are dropped";
  EXPECT_EQ(a["layerIndex"], 0);
  EXPECT_TRUE(a["absolute_path"].is_null());
  EXPECT_EQ(parse.regions[1]["layerIndex"], 1);
  EXPECT_FALSE(parse.regions[1].contains("lovel")) << "a new group starts empty";
  // The master header drops the group's opcodes but keeps the global ones.
  EXPECT_EQ(parse.regions[2]["pan"], 10.0);
  EXPECT_EQ(parse.regions[2]["ampeg_release"], 1.5);
  EXPECT_EQ(parse.regions[2]["layerIndex"], 3);
  EXPECT_EQ(parse.group_labels, (std::map<std::int64_t, std::string>{{0, "Soft"}, {1, "Hard"}}));
  EXPECT_THAT(sfz_layer_names(Json(parse.regions), parse.group_labels),
              ElementsAre("Soft", "Hard", "Layer 3", "Layer 4"));
  EXPECT_THAT(fx.asked, ElementsAre("Samples/Grand Piano C4.wav", "Samples/b.wav", "Samples/c.wav"));
}

TEST(SfzProjectParser, ThirdPartyLinesParse) {
  Fixture fx;
  const auto parse = fx.parse("<group> lovel=0 <region> sample=a.wav // first take\n"
                              "lokey=60 // low key\n"
                              "<region> sample=Samples//b.wav pitch_keycenter=sample hikey=c4\n");
  ASSERT_EQ(parse.regions.size(), 2u);
  EXPECT_EQ(parse.regions[0]["sample"], "a.wav");
  EXPECT_EQ(parse.regions[0]["lovel"], 0) << "the region on the group's line inherits the group";
  EXPECT_EQ(parse.regions[0]["lokey"], 60);
  EXPECT_EQ(parse.regions[1]["sample"], "Samples//b.wav") << "'//' inside a value is part of the path";
  EXPECT_FALSE(parse.regions[1].contains("pitch_keycenter"));
  EXPECT_EQ(parse.regions[1]["hikey"], 60);
}

TEST(SfzProjectParser, KeyRangeDefaultsToTheWholeKeyboardThroughEveryScope) {
  struct Case {
    std::string document;
    std::int64_t lo, hi;
  };
  const std::vector<Case> cases{
      {"<region> sample=kick.wav\n", 0, 127},
      {"<region> sample=kick.wav lokey=36\n", 36, 127},
      {"<region> sample=kick.wav hikey=40\n", 0, 40},
      {"<region> sample=kick.wav pitch_keycenter=40\n", 0, 127},
      {"<region> sample=kick.wav key=40\n", 40, 40},
      {"<global> lokey=36\n<region> sample=kick.wav\n", 36, 127},
      {"<master> hikey=40\n<region> sample=kick.wav\n", 0, 40},
      {"<group> lokey=20\n<region> sample=kick.wav hikey=30\n", 20, 30},
      {"<group> key=c4\n<region> sample=kick.wav\n", 60, 60},
      {"<control> lokey=36\n<region> sample=kick.wav\n", 0, 127},
  };
  for (const Case& c : cases) {
    Fixture fx;
    const Json region = fx.parse(c.document).regions.at(0);
    EXPECT_EQ(region.value("lokey", Json()), c.lo) << c.document;
    EXPECT_EQ(region.value("hikey", Json()), c.hi) << c.document;
  }
}

TEST(SfzProjectParser, OpcodeConversions) {
  struct Case {
    std::string opcode;
    const char* key;
    Json expected;
  };
  const std::vector<Case> cases{
      {"key=c4", "pitch_keycenter", 60},
      {"end=44099", "end", 44100},
      {"loop_end=1000", "loop_end", 1001},
      {"loop_start=0", "loop_start", 0},
      {"offset=12", "start", 12},
      {"tune=-12", "fine_tune", -12},
      {"transpose=-1.7", "coarse_tune", -1},
      {"coarse=2.9", "coarse_tune", 2},
      {"volume=-6", "volume", -6.0},
      {"KEY=60", "pitch_keycenter", 60},
      {"trigger=release", "trigger", "release"},
      {"loop_mode=one_shot", "loop_mode", "one_shot"},
      {"sample=Grand Piano C4.wav lokey=60", "sample", "Grand Piano C4.wav"},
      // Key switches name notes: numbers, never the text "36".
      {"sw_lokey=36", "sw_lokey", 36},
      {"sw_hikey=c4", "sw_hikey", 60},
      {"sw_last=a3", "sw_last", 57},
      {"SW_DEFAULT=40", "sw_default", 40},
      {"sw_up=37", "sw_up", 37},
      {"sw_down=38", "sw_down", 38},
      {"sw_previous=c4", "sw_previous", 60},
      {"sw_last=c#2", "sw_last", 37},
      {"sw_lokey=31 sw_up=30 sw_down=29 sw_previous=28", "sw_previous", 28},
      // The stages past the four-stage envelope, the filter and the sends
      // are numbers as the envelope's stages are; the sends are effect1
      // (reverb) and effect2 (chorus).
      {"ampeg_hold=2", "ampeg_hold", 2.0},
      {"ampeg_delay=0.5", "ampeg_delay", 0.5},
      {"pitcheg_depth=-300", "pitcheg_depth", -300.0},
      {"pitcheg_sustain=40", "pitcheg_sustain", 40.0},
      {"cutoff=1800", "cutoff", 1800.0},
      {"resonance=4.5", "resonance", 4.5},
      {"effect1=35", "reverb_send", 35.0},
      {"effect2=15", "chorus_send", 15.0},
  };
  for (const Case& c : cases) {
    Fixture fx;
    const auto parse = fx.parse("<region> " + c.opcode + "\n");
    ASSERT_EQ(parse.regions.size(), 1u) << c.opcode;
    EXPECT_EQ(parse.regions[0][c.key], c.expected) << c.opcode;
    EXPECT_EQ(parse.regions[0][c.key].type(), c.expected.type()) << c.opcode;
  }
}

// A player skips what it cannot read and plays the rest: an opcode that
// does not convert is ignored, a region whose key range does not convert is
// left out (it would otherwise span the keyboard), each named by its line;
// an inherited one is named once, at the line it was written on.
TEST(SfzProjectParser, WhatCannotBeReadCostsOnlyItself) {
  struct Case {
    std::string document;
    std::vector<std::string> samples;  // the regions that open, in order
    std::vector<std::string> warnings;
  };
  const std::string good = "<region> sample=a.wav key=36\n";
  const std::string last = "<region> sample=c.wav key=40\n";
  // clang-format off
  const std::vector<Case> cases{
      {good + "<region> sample=b.wav tune=1.5\n" + last, {"a.wav", "b.wav", "c.wav"},
       {"line 2: tune=1.5 is ignored: SFZ opcode tune expects a whole number, got '1.5'"}},
      {good + "<region> sample=b.wav lovel=abc volume=loud\n" + last, {"a.wav", "b.wav", "c.wav"},
       {"line 2: lovel=abc is ignored: SFZ opcode lovel expects a whole number, got 'abc'",
        "line 2: volume=loud is ignored: SFZ opcode volume expects a number, got 'loud'"}},
      {good + "<region> sample=b.wav\nlayer_index=100000\n" + last, {"a.wav", "b.wav", "c.wav"},
       {"line 3: layer_index=100000 is ignored: SFZ opcode layer_index=100000 is outside 0 to 4095"}},
      // The drum kit's typo: a missing space between two opcodes.
      {good + "<region> sample=b.wav lokey=72 hikey=72offset=320\n" + last, {"a.wav", "c.wav"},
       {"line 2: the region is left out: hikey=72offset=320 gives it no key range: "
        "unparseable SFZ key value '72offset=320'"}},
      {good + "<region> sample=b.wav key=H9\n" + last, {"a.wav", "c.wav"},
       {"line 2: the region is left out: key=H9 gives it no key range: unparseable SFZ key value 'H9'"}},
      {"<group> lokey=H9\n<region> sample=a.wav\n<region> sample=b.wav\n<group>\n" + last, {"c.wav"},
       {"line 2: the region is left out: lokey=H9 (written at line 1) gives it no key range: "
        "unparseable SFZ key value 'H9'",
        "line 3: the region is left out: lokey=H9 (written at line 1) gives it no key range: "
        "unparseable SFZ key value 'H9'"}},
      {"<global> tune=x\n" + good + last, {"a.wav", "c.wav"},
       {"line 1: tune=x is ignored: SFZ opcode tune expects a whole number, got 'x'"}},
      // A key switch that names no note is no switch; the region still plays.
      {good + "<region> sample=b.wav sw_last=H9\n" + last, {"a.wav", "b.wav", "c.wav"},
       {"line 2: sw_last=H9 is ignored: unparseable SFZ key value 'H9'"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Fixture fx;
    const auto parse = fx.parse(c.document);
    std::vector<std::string> samples;
    for (const Json& region : parse.regions) samples.push_back(region.value("sample", std::string()));
    EXPECT_EQ(samples, c.samples) << c.document;
    EXPECT_EQ(parse.warnings, c.warnings) << c.document;
    std::size_t headers = 0;
    for (std::size_t at = c.document.find("<region>"); at != std::string::npos;
         at = c.document.find("<region>", at + 1))
      ++headers;
    EXPECT_EQ(parse.regions.size() + parse.skipped_regions, headers) << "each region opens or is counted out";
  }
  // What was read of a region with an ignored opcode stays.
  Fixture fx;
  const Json kept = fx.parse("<region> sample=b.wav lokey=30 hikey=50 tune=1.5 volume=-6\n").regions.at(0);
  EXPECT_EQ(kept["lokey"], 30);
  EXPECT_EQ(kept["hikey"], 50);
  EXPECT_EQ(kept["volume"], -6.0);
  EXPECT_EQ(kept["fine_tune"], 0);

  // A document broken on every line answers a short list, each line short.
  std::string broken;
  for (int i = 0; i < 60; ++i) broken += "<region> sample=x.wav tune=" + std::string(i == 0 ? 5000 : 1, 'x') + "\n";
  const auto many = fx.parse(broken);
  EXPECT_EQ(many.regions.size(), 60u);
  ASSERT_EQ(many.warnings.size(), 51u);
  EXPECT_LT(many.warnings[0].size(), 500u);
  EXPECT_EQ(many.warnings[50], "... and 10 more opcodes that cannot be read");
}

// Opcode names match in any letter case, as in players that open libraries
// written "Sample=" or "LoKey="; values keep theirs. A region left without
// a sample is named by its line, never as a missing file without a name.
TEST(SfzProjectParser, OpcodeNamesMatchInAnyCaseAndRegionsWithoutSampleAreNamed) {
  struct Case {
    std::string document;
    Json region;  // fields of the first region
    std::vector<std::string> warnings;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"<region> Sample=Kick A.WAV LoKey=36 HIKEY=40\n", {{"sample", "Kick A.WAV"}, {"lokey", 36}, {"hikey", 40}}, {}},
      {"<control> Default_Path=Kit/\n<region> SAMPLE=x.wav\n", {{"sample", "Kit/x.wav"}}, {}},
      {"<group> Pitch_KeyCenter=c4 Loop_Mode=one_shot\n<region> sample=x.wav\n",
       {{"pitch_keycenter", 60}, {"loop_mode", "one_shot"}}, {}},
      {"<region> lokey=36\n<region> sample= \n<region> sample=x.wav\n", {{"lokey", 36}},
       {"regions at lines 1 and 2 have no sample"}},
      {"<region> sample=x.wav\n<region>\n", {{"sample", "x.wav"}}, {"region at line 2 has no sample"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Fixture fx;
    const auto parse = fx.parse(c.document);
    ASSERT_FALSE(parse.regions.empty()) << c.document;
    for (const auto& [key, value] : c.region.items()) EXPECT_EQ(parse.regions[0][key], value) << c.document << key;
    EXPECT_EQ(parse.warnings, c.warnings) << c.document;
    for (const std::string& asked : fx.asked) EXPECT_FALSE(strip(asked).empty()) << "no lookup of an empty name";
  }
  Fixture fx;
  const auto labelled = fx.parse("<group> Group_Label=Soft\n<region> sample=x.wav\n");
  EXPECT_EQ(labelled.group_labels, (std::map<std::int64_t, std::string>{{0, "Soft"}}));
}

TEST(SfzProjectParser, AGroupThatStopsItselfIsAChokeGroup) {
  struct Case {
    std::string text;
    Json choke;  // null: no chokeGroup
  };
  const std::vector<Case> cases{
      // As the project export writes a choke group.
      {"<region> sample=a.wav group=1 off_by=1\n", 1},
      {"<group> group=3 off_by=3\n<region> sample=a.wav\n", 3},
      {"<group> group=2\n<region> sample=a.wav off_by=2\n", 2},
      // A group cut by another one, or none at all, chokes nothing of its own.
      {"<region> sample=a.wav group=1 off_by=2\n", nullptr},
      {"<region> sample=a.wav group=1\n", nullptr},
      {"<region> sample=a.wav group=0 off_by=0\n", nullptr},
      {"<region> sample=a.wav group=x off_by=x\n", nullptr},
  };
  for (const Case& c : cases) {
    Fixture fx;
    const auto parse = fx.parse(c.text);
    ASSERT_EQ(parse.regions.size(), 1u) << c.text;
    EXPECT_EQ(parse.regions[0].value("chokeGroup", Json()), c.choke) << c.text;
  }
}

TEST(SfzProjectParser, DefaultPathJoinsAndAppliesFromWhereItIsSet) {
  Fixture fx;
  const auto parse = fx.parse("<region> sample=Piano\\C4.wav\n"
                              "default_path=Samples\\\n"
                              "<group> default_path=Ignored\n"
                              "<region> sample=a.wav\n"
                              "<master> default_path=DefaultPath/SubPath1/sample\n"
                              "<region> sample=1.wav\n");
  EXPECT_EQ(parse.regions[0]["sample"], "Samples/Piano/C4.wav");
  EXPECT_EQ(parse.regions[1]["sample"], "Samples/a.wav");
  EXPECT_EQ(parse.regions[1]["default_path"], "Ignored") << "on a group line it is an ordinary opcode";
  EXPECT_EQ(parse.regions[2]["sample"], "DefaultPath/SubPath1/sample1.wav") << "the two texts are put together";

  Fixture plain;
  EXPECT_EQ(plain.parse("<region> sample=Piano\\C4.wav\n").regions[0]["sample"], "Piano\\C4.wav");
}

TEST(SfzProjectParser, SmplChunkFillsWhatTheDocumentLeftOpen) {
  Fixture fx;
  model::WavSamplerOptions loop;
  loop.loop_start = 100, loop.loop_end = 2000, loop.loop_mode = "loop_forward";
  fx.wav("looped.wav", Json(48), loop);
  const auto parse = fx.parse("<region> sample=looped.wav\n"
                              "<region> sample=looped.wav key=c4 loop_start=10\n"
                              "<group> key=57\n<region> sample=looped.wav loop_mode=one_shot\n"
                              "<region> sample=missing.wav\n");
  const Json& from_file = parse.regions[0];
  EXPECT_EQ(from_file["pitch_keycenter"], 48);
  EXPECT_EQ(from_file["loop_start"], 100);
  EXPECT_EQ(from_file["loop_end"], 2000);
  EXPECT_EQ(from_file["loop_mode"], "loop_forward");
  EXPECT_EQ(from_file["sampleRate"], 48000);
  EXPECT_EQ(parse.regions[1]["pitch_keycenter"], 60);
  EXPECT_EQ(parse.regions[1]["loop_start"], 10);
  EXPECT_EQ(parse.regions[1]["loop_end"], 2000);
  EXPECT_EQ(parse.regions[2]["pitch_keycenter"], 57) << "a key stated on the group counts as stated";
  EXPECT_EQ(parse.regions[2]["loop_mode"], "one_shot");
  EXPECT_TRUE(parse.regions[3]["absolute_path"].is_null());
  EXPECT_FALSE(parse.regions[3].contains("sampleRate"));
  EXPECT_TRUE(parse.warnings.empty());

  // A root asked of a file that carries none this reader can read is said so.
  fx.wav("bare.wav");
  const auto asked = fx.parse("<region> sample=bare.wav pitch_keycenter=sample\n"
                              "<region> sample=looped.wav pitch_keycenter=sample\n"
                              "<region> sample=bare.wav pitch_keycenter=sample key=40\n"
                              "<region> sample=gone.wav pitch_keycenter=sample\n");
  EXPECT_FALSE(asked.regions[0].contains("pitch_keycenter"));
  EXPECT_EQ(asked.regions[1]["pitch_keycenter"], 48);
  EXPECT_THAT(asked.warnings, ElementsAre(HasSubstr("pitch_keycenter=sample: bare.wav carries no root key")));
}

TEST(SfzProjectParser, LoopCrossfadeInSecondsOrPercent) {
  struct Case {
    std::string opcodes;
    Json samples;  // null: no sample fields
    Json crossfade;
    int rate = 48000;
  };
  const std::vector<Case> cases{
      {"loop_crossfade=0.01 loop_start=1000 loop_end=48999", 480, 1.0},
      {"loop_crossfade=0.5 loop_start=0 loop_end=47999", 24000, 50.0},
      {"loop_crossfade=25 loop_start=0 loop_end=10", nullptr, 25.0},
      {"loop_crossfade=0.01", nullptr, nullptr},
      {"loop_crossfade=0.25 loop_start=0 loop_end=9", 2, 20.0, 10},  // 2.5 samples round to even
      {"loop_crossfade=0.35 loop_start=0 loop_end=9", 4, 40.0, 10},  // 3.5 samples
      {"loop_crossfade=-0.1 loop_start=0 loop_end=9", 0, 0.0},
      {"loop_crossfade=0.001 loop_start=50 loop_end=10", 48, 4800.0},  // length counted as 1
  };
  for (const Case& c : cases) {
    Fixture fx;
    fx.rate = c.rate;
    fx.wav("plain.wav");
    const Json region = fx.parse("<region> sample=plain.wav " + c.opcodes + "\n").regions.at(0);
    EXPECT_EQ(region["loop_crossfade"], c.crossfade) << c.opcodes;
    if (c.samples.is_null()) {
      EXPECT_FALSE(region.contains("loopCrossfadeSamples")) << c.opcodes;
    } else {
      EXPECT_EQ(region["loopCrossfadeSamples"], c.samples) << c.opcodes;
      EXPECT_EQ(region["loop_crossfade_samples"], c.samples) << c.opcodes;
      EXPECT_DOUBLE_EQ(region["loop_crossfade_ms"].get<double>(), c.samples.get<double>() * 1000.0 / c.rate);
    }
  }
}

TEST(SfzProjectParser, EmptyAndDamagedDocuments) {
  Fixture fx;
  EXPECT_TRUE(fx.parse("").regions.empty());
  EXPECT_THAT(sfz_layer_names(Json::array(), {}), ElementsAre("Layer 1"));
  const auto labelled = fx.parse("group_label=Only\n<group>\n");
  EXPECT_THAT(sfz_layer_names(Json::array(), labelled.group_labels), ElementsAre("Only"));
  // Invalid UTF-8 reaches the opcodes as replacement characters.
  const auto bytes = fx.parse(std::string("<region> sample=a\xff.wav\n"));
  EXPECT_EQ(bytes.regions.at(0)["sample"], "a\xEF\xBF\xBD.wav");
  // A region open at the end of the document is still finished.
  EXPECT_EQ(fx.parse("<region>\nsample=x.wav").regions.size(), 1u);
}

// A document of one-line regions past the bound is refused before a record
// is built; a region that states opcodes without end is refused too.
TEST(SfzProjectParser, RegionCountAndRegionSizeAreBounded) {
  Fixture fx;
  std::string at_bound;
  for (std::size_t i = 0; i < MAX_SFZ_REGIONS; ++i) at_bound += "<region> sample=x.wav\n";
  try {
    fx.parse(at_bound + "<region> sample=x.wav\n");
    ADD_FAILURE() << "a document past the region bound was read";
  } catch (const SfzDocumentTooLarge& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than 50000 regions"));
  }
  // Refused from the count alone: no region was built, so no sample looked up.
  EXPECT_TRUE(fx.asked.empty());

  // A region, or a scope every region below it inherits, that states
  // opcodes without end is refused as it passes the bound, before its sample
  // is looked for: each opcode added looks through those before it, so a
  // long line of them would cost time without end as well as memory.
  struct Wide {
    const char* head;
    const char* says;
  };
  for (const Wide& c : {Wide{"<region> sample=x.wav", "SFZ region 1 holds 1025 opcodes and fields"},
                        Wide{"<group> sample=x.wav", "SFZ <group> at line 1 states more than 1024 opcodes"},
                        Wide{"<global>", "SFZ <global> at line 1 states more than 1024 opcodes"},
                        Wide{"<master>\n", "SFZ <master> at line 2 states more than 1024 opcodes"}}) {
    std::string wide = c.head;
    for (std::size_t i = 0; i < 4 * MAX_SFZ_REGION_FIELDS; ++i) wide += " custom_" + std::to_string(i) + "=1";
    fx.asked.clear();
    try {
      fx.parse(wide + "\n<region> sample=x.wav\n");
      ADD_FAILURE() << c.head << ": a region of too many fields was read";
    } catch (const SfzDocumentTooLarge& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.head;
    }
    EXPECT_TRUE(fx.asked.empty()) << c.head;
  }
  // A long line of one opcode written over and over is one field.
  std::string repeated = "<region> sample=x.wav";
  for (int i = 0; i < 20000; ++i) repeated += " volume=-1";
  EXPECT_EQ(fx.parse(repeated + "\n").regions.at(0)["volume"], -1.0);
  // Many regions each of ordinary size still read.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "<region> key=" + std::to_string(i % 128) + "\n";
  EXPECT_EQ(fx.parse(many).regions.size(), 2000u);
}

}  // namespace
}  // namespace qm::formats::sfz

namespace qm::formats::sfz {
namespace {

// Sound generators and samples embedded in the document name no file: they
// are not looked for, and are reported as not supported, never as missing
// files; a real sample beside them is still found.
TEST(SfzProjectParser, GeneratorsAndEmbeddedSamplesAreNotSupportedNotMissing) {
  Fixture fx;
  fx.wav("real.wav");
  const auto parse = fx.parse("<sample> name=kick.wav data=UklGRiQAAABXQVZFZm10IBAAAAABAAEA\n"
                              "<region> sample=*sine lokey=60 hikey=60\n"
                              "<region> sample=*noise\n"
                              "<region> sample=kick.wav\n"
                              "<region> sample=real.wav\n"
                              "<region> sample=gone.wav\n");
  EXPECT_EQ(fx.asked, (std::vector<std::string>{"real.wav", "gone.wav"}));
  ASSERT_EQ(parse.regions.size(), 5u);
  EXPECT_EQ(parse.unsupported_samples, (std::set<std::string>{"*noise", "*sine", "kick.wav"}));
  EXPECT_TRUE(parse.regions[3]["absolute_path"].is_string());
  EXPECT_THAT(parse.warnings,
              ElementsAre("2 region(s) play an SFZ sound generator (*noise, *sine), which is not supported: there is "
                          "no sample file to import for them",
                          "Sample kick.wav is embedded in the SFZ document as base64 data, which is not supported: "
                          "only sample files beside or below the document are imported"));
}

}  // namespace
}  // namespace qm::formats::sfz
