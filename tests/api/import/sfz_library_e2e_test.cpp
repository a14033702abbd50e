// GET /api/project/load over SFZ libraries laid out as players' libraries
// are (written here, not copied from any): regions that leave the key range
// to the format, programs of #include lines with #define values, files that
// hold no regions at all, default_path as a partial file name, and samples of
// types this system does not take.
#include <gmock/gmock.h>
#include <sndfile.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "common/value.hpp"
#include "project_backend_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using project_backend::write_file;
using ::testing::HasSubstr;

constexpr const char* kToken = "sfz-library-token";

// A short mono file in the major format given (WAV unless said).
std::string sound(const fs::path& path, int major = SF_FORMAT_WAV, int subtype = SF_FORMAT_PCM_16) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 44100, info.channels = 1, info.format = major | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  std::vector<short> data(2205, 1000);
  sf_write_short(f, data.data(), static_cast<sf_count_t>(data.size()));
  sf_close(f);
  return path.string();
}

class SfzLibrary : public project_backend::ProjectBackend {
 protected:
  SfzLibrary() : ProjectBackend({"qm_sfz_library_", kToken}) {}
};

std::pair<Json, Json> key_range(const Json& region) {
  return {region.value("lokey", Json()), region.value("hikey", Json())};
}

TEST_F(SfzLibrary, RegionsWithoutKeyOpcodesSpanTheKeyboard) {
  const fs::path dir = work() / "Drums";
  sound(dir / "kick.wav");
  write_file(dir / "Drums.sfz", "<region> sample=kick.wav\n"
                                "<region> sample=kick.wav lokey=36\n"
                                "<region> sample=kick.wav hikey=40\n"
                                "<global> pitch_keycenter=48\n<region> sample=kick.wav\n"
                                "<master> lokey=30\n<group> hikey=50\n<region> sample=kick.wav\n"
                                "<group>\n<region> sample=kick.wav key=38\n");
  const auto [status, project] = open(dir / "Drums.sfz");
  ASSERT_EQ(status, 200) << project.dump();
  const Json& regions = project["regions"];
  ASSERT_EQ(regions.size(), 6u);
  const std::vector<std::pair<int, int>> expected{{0, 127}, {36, 127}, {0, 40}, {0, 127}, {30, 50}, {38, 38}};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(key_range(regions[i]), (std::pair<Json, Json>{expected[i].first, expected[i].second})) << i;
  EXPECT_EQ(regions[3]["pitch_keycenter"], 48);
  EXPECT_EQ(regions[0]["pitch_keycenter"], 60);
}

// A library as players' libraries ship: a program of #include lines over
// map files in a sibling folder, with #define values for keys and sample
// names, nested includes, a cycle, a missing map and backslash paths.
void write_library(const fs::path& lib) {
  for (const char* name : {"kick_1.wav", "kick_2.wav", "snare_soft.wav", "snare_hard.wav", "hat.wav"})
    sound(lib / "Samples" / name);
  write_file(lib / "Programs" / "Kit.sfz", "// Kit\n"
                                           "#define $KICKKEY 36\n"
                                           "#define $SNAREKEY 38\n"
                                           "<control> default_path=..\\Samples\\\n"
                                           "#include \"..\\Maps\\kick.sfz\"\n"
                                           "#include \"../Maps/snare.sfz\"\n"
                                           "#include \"../Maps/missing.sfz\"\n"
                                           "#include \"../Maps/loop_a.sfz\"\n");
  write_file(lib / "Maps" / "kick.sfz", "<group> key=$KICKKEY seq_length=2\n"
                                        "<region> sample=kick_1.wav seq_position=1\n"
                                        "<region> sample=kick_2.wav seq_position=2\n");
  write_file(lib / "Maps" / "snare.sfz", "#define $LAYER soft\n"
                                         "#include \"layers/snare_layer.sfz\"\n"
                                         "#define $LAYER hard\n"
                                         "#include \"layers\\snare_layer.sfz\"\n");
  write_file(lib / "Maps" / "layers" / "snare_layer.sfz", "<region> sample=snare_$LAYER.wav key=$SNAREKEY\n");
  // A new group: the kick group's key would otherwise reach on, as the
  // included text stands in the program's place.
  write_file(lib / "Maps" / "loop_a.sfz", "<group>\n<region> sample=hat.wav\n#include \"loop_b.sfz\"\n");
  write_file(lib / "Maps" / "loop_b.sfz", "#include \"loop_a.sfz\"\n");
}

TEST_F(SfzLibrary, ProgramsOfIncludesAndDefinesOpenWhole) {
  const fs::path lib = work() / "Library";
  write_library(lib);
  const auto [status, project] = open(lib / "Programs" / "Kit.sfz");
  ASSERT_EQ(status, 200) << project.dump();
  const Json& regions = project["regions"];
  ASSERT_EQ(regions.size(), 5u) << project.dump();
  const std::vector<std::tuple<std::string, int, int>> expected{{"kick_1.wav", 36, 36},
                                                                {"kick_2.wav", 36, 36},
                                                                {"snare_soft.wav", 38, 38},
                                                                {"snare_hard.wav", 38, 38},
                                                                {"hat.wav", 0, 127}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, lo, hi] = expected[i];
    EXPECT_EQ(regions[i]["absolute_path"], (lib / "Samples" / name).string()) << i;
    EXPECT_EQ(key_range(regions[i]), (std::pair<Json, Json>{lo, hi})) << i;
  }
  EXPECT_EQ(project["import_report"]["resolvedSamples"], 5);
  ASSERT_EQ(project["warnings"].size(), 2u) << project.dump();
  EXPECT_EQ(project["warnings"][0], "#include '../Maps/missing.sfz' in Kit.sfz was not found; its regions are missing");
  EXPECT_THAT(project["warnings"][1].get<std::string>(), HasSubstr("'loop_a.sfz' in "));
  EXPECT_THAT(project["warnings"][1].get<std::string>(), HasSubstr("(an include cycle)"));
  // The cycle's refusal cost the region of loop_a.sfz it would have read
  // again: counted and named, beside the regions read.
  EXPECT_THAT(project["warnings"][1].get<std::string>(), HasSubstr("the 1 region it holds is not read"));
  EXPECT_EQ(project["import_report"]["includeRefusedRegions"], 1);
  EXPECT_EQ(project["import_report"]["totalRegions"], 5);

  // One small map included 300 times, as a piano's programs include the
  // line of one sample: all 300 regions, every sample found.
  std::string repeated;
  for (int i = 0; i < 300; ++i)
    repeated += "<group> lokey=" + std::to_string(i % 128) + " #include \"../Maps/one.sfz\"\n";
  write_file(lib / "Maps" / "one.sfz", "<region> sample=../Samples/hat.wav\n");
  write_file(lib / "Programs" / "Piano.sfz", repeated);
  const auto [piano_status, piano] = open(lib / "Programs" / "Piano.sfz");
  ASSERT_EQ(piano_status, 200) << piano.dump().substr(0, 2000);
  EXPECT_EQ(piano["regions"].size(), 300u);
  EXPECT_EQ(piano["import_report"]["playableRegions"], 300);
  EXPECT_FALSE(piano["import_report"].contains("includeRefusedRegions"));

  // An include may not reach into a system folder, as no allowed root may.
  write_file(lib / "Programs" / "Reach.sfz", "#include \"/etc/hostname\"\n<region> sample=../Samples/hat.wav\n");
  const auto [reach_status, reach] = open(lib / "Programs" / "Reach.sfz");
  ASSERT_EQ(reach_status, 200) << reach.dump();
  EXPECT_EQ(reach["regions"].size(), 1u);
  ASSERT_EQ(reach["warnings"].size(), 1u);
  EXPECT_THAT(reach["warnings"][0].get<std::string>(), HasSubstr("#include '/etc/hostname' in Reach.sfz refused: "));
}

TEST_F(SfzLibrary, FilesWithoutRegionsAreRefusedNotAnsweredEmpty) {
  const fs::path dir = work() / "NotSfz";
  sound(dir / "tone.wav");
  write_file(dir / "blob.dat", std::string("\x00\x01\x02\xff<\xfe", 6) + std::string(300, '\x7f'));
  write_file(dir / "notes.txt", "just some notes = not an instrument\n<group> lovel=1\n");
  write_file(dir / "Includes.sfz", "#include \"gone/map.sfz\"\n");
  write_file(dir / "Typos.sfz", "<region> sample=tone.wav hikey=72offset=320\n");
  write_file(dir / "Maps" / "notes.sfz", "// nothing here yet\n");
  write_file(dir / "Program.sfz", "<master> loprog=0 #include \"Maps/notes.sfz\"\n");
  struct Case {
    std::string name;
    std::vector<std::string> detail_parts;
  };
  const std::vector<Case> cases{
      {"tone.wav", {"tone.wav", "holds no SFZ regions"}},
      {"blob.dat", {"blob.dat", "holds no SFZ regions"}},
      {"notes.txt", {"notes.txt", "holds no SFZ regions"}},
      {"Includes.sfz",
       {"Includes.sfz", "holds no SFZ regions", "#include 'gone/map.sfz' in Includes.sfz was not found"}},
      {"Typos.sfz",
       {"Typos.sfz holds no SFZ region that can be read", "Typos.sfz:1: the region is left out: hikey=72offset=320"}},
      {"Program.sfz", {"Program.sfz holds no SFZ regions", "the included files read were Maps/notes.sfz"}},
  };
  for (const Case& c : cases) {
    const auto [status, reply] = open(dir / c.name);
    EXPECT_EQ(status, 422) << c.name << " " << reply.dump();
    for (const std::string& part : c.detail_parts)
      EXPECT_THAT(reply.value("detail", std::string()), HasSubstr(part)) << c.name;
  }
  // Korg and Nord files go to their own readers, never to the SFZ parser.
  const std::vector<Case> readers{
      {"Set.KMP", {"no RLP1 zone list"}},
      {"Kit.ksc", {"'Kit' produced no playable regions (1 .KMP reference(s))."}},
      {"Song.nsmpproj", {"Song.nsmpproj: no map_zone entries found"}},
  };
  for (const Case& c : readers) {
    write_file(dir / c.name, "x");
    const auto [status, reply] = open(dir / c.name);
    EXPECT_EQ(status, 422) << c.name << " " << reply.dump();
    for (const std::string& part : c.detail_parts)
      EXPECT_THAT(reply.value("detail", std::string()), HasSubstr(part)) << c.name;
  }
}

// A small document whose definitions double on every line would make
// gigabytes of text: the load stops at the size bound and says the request is
// too large, not that the backend failed.
TEST_F(SfzLibrary, ADocumentThatGrowsPastTheBoundIsTooLarge) {
  const fs::path dir = work() / "Bomb";
  sound(dir / "tone.wav");
  std::string text = "#define $X0 " + std::string(1024, 'a') + "\n";
  for (int i = 1; i <= 18; ++i)
    text += "#define $X" + std::to_string(i) + " $X" + std::to_string(i - 1) + "$X" + std::to_string(i - 1) + "\n";
  text += "<region> sample=tone.wav label=$X18\n";
  write_file(dir / "Bomb.sfz", text);
  const auto [status, reply] = open(dir / "Bomb.sfz");
  EXPECT_EQ(status, 413) << reply.dump().substr(0, 400);
  EXPECT_THAT(reply.value("detail", std::string()), HasSubstr("grows past 64 MB"));
}

TEST_F(SfzLibrary, SamplePathsAndTypesAreReadAsTheFormatSays) {
  const fs::path dir = work() / "Snares";
  sound(dir / "DefaultPath" / "SubPath1" / "sample1.wav");
  sound(dir / "tone.w64", SF_FORMAT_W64);
  sound(dir / "tone.flac", SF_FORMAT_FLAC);
  write_file(dir / "tone.wv", "wvpk" + std::string(60, '\0'));
  write_file(dir / "Snares.sfz", "<control> default_path=DefaultPath/SubPath1/sample\n"
                                 "<region> sample=1.wav\n"
                                 "<control> default_path=\n"
                                 "<region> sample=tone.w64\n"
                                 "<region> sample=tone.wv\n"
                                 "<region> sample=tone.flac pitch_keycenter=sample\n"
                                 "<region> sample=tone.wv lokey=70\n");
  const auto [status, project] = open(dir / "Snares.sfz");
  ASSERT_EQ(status, 200) << project.dump();
  const Json& regions = project["regions"];
  ASSERT_EQ(regions.size(), 5u);
  EXPECT_EQ(regions[0]["absolute_path"], (dir / "DefaultPath" / "SubPath1" / "sample1.wav").string());
  EXPECT_EQ(regions[3]["absolute_path"], (dir / "tone.flac").string());
  EXPECT_EQ(regions[3]["pitch_keycenter"], 60);
  EXPECT_EQ(project["import_report"]["resolvedSamples"], 2);
  // Files that are there are never reported as missing without a word, and
  // each is named once.
  const Json& warnings = project["warnings"];
  ASSERT_EQ(warnings.size(), 3u) << project.dump();
  EXPECT_EQ(warnings[0], "Sample tone.w64 was found at " + (dir / "tone.w64").string() +
                             ", but .w64 files are not a sample type this system reads");
  EXPECT_THAT(warnings[1].get<std::string>(), HasSubstr("Sample tone.wv was found at " + (dir / "tone.wv").string() +
                                                        ", but .wv files are not a sample type this system reads ("));
  EXPECT_THAT(warnings[2].get<std::string>(), HasSubstr("pitch_keycenter=sample: tone.flac carries no root key"));
}

// What a player opens opens here too, and each problem is named by the file
// and line it was written on: an #include after a header and its opcodes on
// one line (the bank files of a General MIDI library) or after a region's
// opcodes; a malformed opcode among good regions; "Sample=" in capitals and
// a region with no sample at all.
struct PlayerCase {
  std::string name;
  std::string document;
  std::vector<std::string> samples;  // file name each region found, "-" for none
  std::vector<std::string> warnings;
};

const std::vector<PlayerCase>& player_cases() {
  // clang-format off
  static const std::vector<PlayerCase> cases{
      {"include after a header and its opcodes",
       "<master> loprog=0 hiprog=0 master_label=Piano #include \"Melodic/001 Piano.sfz\"\n"
       "<master> loprog=1 #include \"Melodic/002 Bright.sfz\" // the next program\n",
       {"piano.wav", "kick.wav"}, {}},
      {"include after a region's opcodes",
       "<region> sample=Samples/kick.wav key=36 #include \"Melodic/001 Piano.sfz\"\n",
       {"kick.wav", "piano.wav"}, {}},
      {"malformed opcodes among good regions",
       "<region> sample=Samples/kick.wav key=36\n"
       "<region> sample=Samples/snare.wav lokey=38 hikey=38offset=320\n"
       "<region> sample=Samples/hat.wav key=42 tune=1.5\n"
       "<group> #include \"Maps/typo.sfz\"\n",
       {"kick.wav", "hat.wav", "snare.wav"},
       {"Kit.sfz:2: the region is left out: hikey=38offset=320 gives it no key range: "
        "unparseable SFZ key value '38offset=320'",
        "Kit.sfz:3: tune=1.5 is ignored: SFZ opcode tune expects a whole number, got '1.5'",
        "Maps/typo.sfz:2: the region is left out: key=4O gives it no key range: unparseable SFZ key value '4O'"}},
      {"Sample= in capitals and a region without a sample",
       "<region> Sample=Samples/kick.wav key=36\n<region> key=38\n<region> SAMPLE=Samples/hat.wav key=42\n",
       {"kick.wav", "-", "hat.wav"}, {"Kit.sfz: region at line 2 has no sample"}},
  };
  // clang-format on
  return cases;
}

void write_player_kit(const fs::path& dir, const std::string& document) {
  for (const char* name : {"kick.wav", "snare.wav", "hat.wav", "piano.wav"}) sound(dir / "Samples" / name);
  write_file(dir / "Melodic" / "001 Piano.sfz", "<region> sample=Samples/piano.wav key=60\n");
  write_file(dir / "Melodic" / "002 Bright.sfz", "<region> sample=Samples/kick.wav key=61\n");
  write_file(dir / "Maps" / "typo.sfz",
             "<region> sample=Samples/snare.wav key=38\n<region> sample=Samples/hat.wav key=4O\n");
  write_file(dir / "Kit.sfz", document);
}

std::vector<std::string> found_samples(const Json& regions) {
  std::vector<std::string> names;
  for (const Json& region : regions) {
    const Json& path = region["absolute_path"];
    names.push_back(path.is_string() && !path.get<std::string>().empty()
                        ? fs::path(path.get<std::string>()).filename().string()
                        : "-");
  }
  return names;
}

TEST_F(SfzLibrary, WhatPlayersOpenOpensWithEachProblemNamedByFileAndLine) {
  int n = 0;
  for (const PlayerCase& c : player_cases()) {
    const fs::path dir = work() / ("case" + std::to_string(n++));
    write_player_kit(dir, c.document);
    const auto [status, project] = open(dir / "Kit.sfz");
    ASSERT_EQ(status, 200) << c.name << " " << project.dump();
    EXPECT_EQ(found_samples(project["regions"]), c.samples) << c.name;
    EXPECT_EQ(project.value("warnings", Json::array()), Json(c.warnings)) << c.name;
    EXPECT_EQ(project["import_report"]["missingFiles"], Json::array()) << c.name << ": no missing file without a name";
  }
}

// The same kits sent on as one layer to the SFZ drum-kit route: every drum
// that opened is written, and the written kit opens with each on its keys.
TEST_F(SfzLibrary, WhatPlayersOpenGoesOnThroughTheDrumKitRoad) {
  int n = 0;
  for (const PlayerCase& c : player_cases()) {
    const fs::path dir = work() / ("kit" + std::to_string(n++));
    write_player_kit(dir, c.document);
    const auto [status, project] = open(dir / "Kit.sfz");
    ASSERT_EQ(status, 200) << c.name << " " << project.dump();
    Json regions = Json::array();
    std::vector<std::pair<Json, Json>> keys;
    for (const Json& region : project["regions"]) {
      if (!region["absolute_path"].is_string()) continue;
      regions.push_back(region);
      keys.emplace_back(region["lokey"], region["hikey"]);
    }
    fs::create_directories(dir / "Out");
    const Json body = {{"kit_name", "Player Kit"},
                       {"layers", Json::array({{{"name", "Kit"}, {"regions", regions}}})},
                       {"output_dir", (dir / "Out").string()},
                       {"strict", false}};
    auto r = qm::testing::http_request(backend_->port(), "POST", "/api/project/export-sfz-drumkit",
                                       {{"Authorization", bearer()}, {"Content-Type", "application/json"}},
                                       body.dump());
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    const Json reply = Json::parse(r.body);
    const auto [back_status, back] = open(reply["sfz_path"].get<std::string>());
    ASSERT_EQ(back_status, 200) << c.name << " " << back.dump();
    std::vector<std::pair<Json, Json>> written;
    for (const Json& region : back["regions"]) written.emplace_back(region["lokey"], region["hikey"]);
    std::sort(keys.begin(), keys.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, keys) << c.name << " " << reply.dump();
    EXPECT_EQ(back["import_report"]["resolvedSamples"], regions.size()) << c.name;
  }
}

// A piano library writes each region on one line: a definition, the key
// range, and an include whose file plays the definition's value. What the
// definition does not take (its value is one word) is read on as the rest of
// the line, wherever the definition stands on it.
struct DefineCase {
  std::string name;
  std::string document;
  // Each region that opens: its sample's file name, lokey, hikey, root.
  std::vector<std::tuple<std::string, int, int, int>> regions;
};

const std::vector<DefineCase>& define_cases() {
  // clang-format off
  static const std::vector<DefineCase> cases{
      {"before the opcodes and the include",
       "<region> #define $KEY 21 lokey=21 hikey=22 #include \"Data/sample.txt\"\n",
       {{"piano_21.wav", 21, 22, 21}}},
      {"between the opcodes",
       "<region> lokey=21 #define $KEY 21 hikey=22 #include \"Data/sample.txt\"\n",
       {{"piano_21.wav", 21, 22, 21}}},
      {"after the include, for the next line",
       "<region> lokey=21 hikey=22 #define $KEY 21 #include \"Data/sample.txt\" #define $KEY 60\n"
       "<region> key=$KEY #include \"Data/sample.txt\"\n",
       {{"piano_21.wav", 21, 22, 21}, {"piano_60.wav", 60, 60, 60}}},
      {"in an included file",
       "#include \"Data/region_60.txt\"\n",
       {{"piano_60.wav", 60, 60, 60}}},
      {"in a later include's file name",
       "#define $MAP 60 <region> lokey=60 hikey=60 #include \"Data/fixed_$MAP.txt\"\n",
       {{"piano_60.wav", 60, 60, 60}}},
  };
  // clang-format on
  return cases;
}

void write_piano(const fs::path& dir, const std::string& document) {
  for (const char* name : {"piano_21.wav", "piano_60.wav"}) sound(dir / "Samples" / name);
  write_file(dir / "Data" / "sample.txt", "sample=Samples/piano_$KEY.wav pitch_keycenter=$KEY\n");
  write_file(dir / "Data" / "region_60.txt",
             "<region> #define $KEY 60 lokey=60 hikey=60 #include \"Data/sample.txt\"\n");
  write_file(dir / "Data" / "fixed_60.txt", "sample=Samples/piano_60.wav pitch_keycenter=60\n");
  write_file(dir / "Piano.sfz", document);
}

std::vector<std::tuple<std::string, int, int, int>> opened_regions(const Json& regions) {
  std::vector<std::tuple<std::string, int, int, int>> out;
  for (const Json& region : regions) {
    const Json& path = region["absolute_path"];
    out.emplace_back(path.is_string() ? fs::path(path.get<std::string>()).filename().string() : "-",
                     region.value("lokey", -1), region.value("hikey", -1), region.value("pitch_keycenter", -1));
  }
  return out;
}

TEST_F(SfzLibrary, ADefinitionOnARegionsLineLeavesTheRestOfTheLineToBeRead) {
  int n = 0;
  for (const DefineCase& c : define_cases()) {
    const fs::path dir = work() / ("piano" + std::to_string(n++));
    write_piano(dir, c.document);
    const auto [status, project] = open(dir / "Piano.sfz");
    ASSERT_EQ(status, 200) << c.name << " " << project.dump();
    EXPECT_EQ(opened_regions(project["regions"]), c.regions) << c.name;
    EXPECT_EQ(project.value("warnings", Json::array()), Json::array()) << c.name;
    EXPECT_EQ(project["import_report"]["playableRegions"], c.regions.size()) << c.name;
  }
}

// What failed to play is counted as what it is, so the parts add up to the
// regions that cannot play; a document with something playable opens with
// the rest named, one with nothing playable is refused naming why.
struct PlayableCase {
  std::string name;
  std::string document;
  int status;
  std::vector<std::string> detail_parts;  // of the refusal
  std::string report_warning;             // of an opened document ("" for none)
};

const std::vector<PlayableCase>& playable_cases() {
  // clang-format off
  static const std::vector<PlayableCase> cases{
      {"every sample missing",
       "<region> sample=Samples/gone_a.wav key=36\n<region> sample=Samples/gone_b.wav key=38\n<region> key=40\n",
       422,
       {"Kit.sfz: none of its 3 region(s) is playable: 3 missing (Samples/gone_a.wav and Samples/gone_b.wav).",
        "\nKit.sfz: region at line 3 has no sample"},
       ""},
      {"some samples missing",
       "<region> sample=Samples/kick.wav key=36\n<region> sample=Samples/gone_b.wav key=38\n",
       200, {}, "1 of 2 region(s) are not playable (1 missing, 0 unsupported codec, 0 failed to decode)."},
      {"a generator beside a sample",
       "<region> sample=Samples/kick.wav key=36\n<region> sample=*sine key=60\n",
       200, {},
       "1 of 2 region(s) are not playable (0 missing, 0 unsupported codec, 0 failed to decode, 1 plays a generator "
       "this build does not render)."},
      {"only generators",
       "<region> sample=*sine key=60\n<region> sample=*noise key=61\n",
       422, {"Kit.sfz: none of its 2 region(s) is playable: 2 play a generator this build does not render."}, ""},
      {"a sample no decoder reads, a damaged one and one missing",
       "<region> sample=Samples/notes.wav key=36\n<region> sample=Samples/broken.wav key=37\n"
       "<region> sample=Samples/gone.wav key=38\n",
       422,
       {"Kit.sfz: none of its 3 region(s) is playable: 1 missing (Samples/gone.wav), 1 unsupported codec, "
        "1 failed to decode."},
       ""},
  };
  // clang-format on
  return cases;
}

void write_playable_kit(const fs::path& dir, const std::string& document) {
  sound(dir / "Samples" / "kick.wav");
  // Text under an audio file's name, and a RIFF/WAVE header followed by no
  // chunk a decoder can read.
  write_file(dir / "Samples" / "notes.wav", "these are notes, not sound\n");
  write_file(dir / "Samples" / "broken.wav", std::string("RIFF\x10\0\0\0WAVEjunk", 16) + std::string(64, 'x'));
  write_file(dir / "Kit.sfz", document);
}

TEST_F(SfzLibrary, NothingPlayableIsRefusedNamingWhyAndTheCountsAddUp) {
  int n = 0;
  for (const PlayableCase& c : playable_cases()) {
    const fs::path dir = work() / ("playable" + std::to_string(n++));
    write_playable_kit(dir, c.document);
    const auto [status, reply] = open(dir / "Kit.sfz");
    ASSERT_EQ(status, c.status) << c.name << " " << reply.dump();
    for (const std::string& part : c.detail_parts)
      EXPECT_THAT(reply.value("detail", std::string()), HasSubstr(part)) << c.name;
    if (status != 200) continue;
    const Json& report = reply["import_report"];
    EXPECT_THAT(report["warnings"], ::testing::Contains(Json(c.report_warning))) << c.name << " " << report.dump();
    const int silent = report["totalRegions"].get<int>() - report["playableRegions"].get<int>();
    EXPECT_EQ(report["missingRegions"].get<int>() + report["unsupportedCodecRegions"].get<int>() +
                  report["decodeFailedRegions"].get<int>() + report.value("generatorRegions", 0),
              silent)
        << c.name;
  }
}

// The same documents go on through the SFZ drum-kit road: what opened is
// written as a kit, and the kit opens again with every drum on its keys and
// every sample found.
TEST_F(SfzLibrary, DefinitionsAndPartlyPlayableKitsGoOnThroughTheDrumKitRoad) {
  struct Road {
    std::string name;
    fs::path dir;
    std::string file;
  };
  std::vector<Road> roads;
  int n = 0;
  for (const DefineCase& c : define_cases()) {
    const fs::path dir = work() / ("road_piano" + std::to_string(n++));
    write_piano(dir, c.document);
    roads.push_back({c.name, dir, "Piano.sfz"});
  }
  for (const PlayableCase& c : playable_cases()) {
    if (c.status != 200) continue;
    const fs::path dir = work() / ("road_kit" + std::to_string(n++));
    write_playable_kit(dir, c.document);
    roads.push_back({c.name, dir, "Kit.sfz"});
  }
  for (const Road& road : roads) {
    const auto [status, project] = open(road.dir / road.file);
    ASSERT_EQ(status, 200) << road.name << " " << project.dump();
    Json regions = Json::array();
    std::vector<std::tuple<Json, Json, Json>> keys;
    for (const Json& region : project["regions"]) {
      if (!region["playable"].get<bool>()) continue;
      regions.push_back(region);
      keys.emplace_back(region["lokey"], region["hikey"], region["pitch_keycenter"]);
    }
    fs::create_directories(road.dir / "Out");
    const Json body = {{"kit_name", "Road Kit"},
                       {"layers", Json::array({{{"name", "Kit"}, {"regions", regions}}})},
                       {"output_dir", (road.dir / "Out").string()},
                       {"strict", false}};
    auto r = qm::testing::http_request(backend_->port(), "POST", "/api/project/export-sfz-drumkit",
                                       {{"Authorization", bearer()}, {"Content-Type", "application/json"}},
                                       body.dump());
    ASSERT_EQ(r.status, 200) << road.name << " " << r.body;
    const Json reply = Json::parse(r.body);
    const auto [back_status, back] = open(reply["sfz_path"].get<std::string>());
    ASSERT_EQ(back_status, 200) << road.name << " " << back.dump();
    std::vector<std::tuple<Json, Json, Json>> written;
    for (const Json& region : back["regions"])
      written.emplace_back(region["lokey"], region["hikey"], region["pitch_keycenter"]);
    std::sort(keys.begin(), keys.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, keys) << road.name << " " << reply.dump();
    EXPECT_EQ(back["import_report"]["playableRegions"], regions.size()) << road.name;
  }
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

// A chain of includes deeper than a document may nest: each file's region
// is read down to the bound, and the region of the file refused for its
// depth is counted as lost to the refused include, never as a missing
// sample file.
TEST_F(SfzLibrary, ARegionOfAnIncludeRefusedForItsDepthIsNoMissingFile) {
  const fs::path dir = work() / "Deep";
  sound(dir / "tone.wav");
  for (int level = 0; level < 20; ++level)
    write_file(dir / (std::to_string(level) + ".sfz"), "<region> sample=tone.wav key=" + std::to_string(40 + level) +
                                                           "\n#include \"" + std::to_string(level + 1) + ".sfz\"\n");
  write_file(dir / "20.sfz", "");
  const auto [status, project] = open(dir / "0.sfz");
  ASSERT_EQ(status, 200) << project.dump().substr(0, 2000);
  const Json& report = project["import_report"];
  EXPECT_EQ(project["regions"].size(), 17u);
  EXPECT_EQ(report["includeRefusedRegions"], 1) << report.dump();
  EXPECT_EQ(report["missingRegions"], 0) << report.dump();
  EXPECT_EQ(report["playableRegions"], 17) << report.dump();
  for (const Json& w : report.value("warnings", Json::array()))
    EXPECT_EQ(w.get<std::string>().find("missing"), std::string::npos) << w;
}

}  // namespace
}  // namespace qm::api
