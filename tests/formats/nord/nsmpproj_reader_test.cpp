// The project reader: round trips of our own projects, hand-written projects
// shaped like other programs' and hostile ones, the scanners' exact rules,
// and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "common/errors.hpp"
#include "formats/nord/nsmpproj_reader.hpp"
#include "formats/nord/nsmpproj_staging.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "nord_test_support.hpp"

namespace qm::formats::nord {
namespace {

namespace fs = std::filesystem;
using test::make_tone;
using test::ScratchDir;
using test::spit;

// One zone as another program might write it: `indent` before every line,
// the stroke's loop entries optional.
struct ForeignZone {
  int zone_id;
  int file_id;
  std::string file_name;
  std::string root = "60", enabled = "1", bottom = "60", top = "60";
  std::string loop_enabled = "0", loop_start = "0.000000", end = "1000.000000";
  bool with_loop_start = true;
};

std::string foreign_project(const std::vector<ForeignZone>& zones, const std::string& name,
                            const std::string& nl = "\n", const std::string& indent = "\t") {
  std::string map, files, commons;
  for (const auto& z : zones) {
    files += "audio_file {" + nl + indent + "m_id = " + std::to_string(z.file_id) + nl + indent +
             "m_fullName = " + z.file_name + nl + indent + "m_sampleRate = 44100" + nl + indent + "m_extra = 7" + nl +
             "}" + nl;
    commons += "common_zone {" + nl + indent + "m_zoneId = " + std::to_string(z.zone_id) + nl + indent + "m_other = 1" +
               nl + indent + "common_stroke {" + nl + indent + indent + "m_globalID = 9" + nl + indent + indent +
               "m_fileID = " + std::to_string(z.file_id) + nl + indent + indent + "m_begin = 0.000000" + nl + indent +
               indent + "m_end = " + z.end + nl + indent + indent + "m_loopEnabled = " + z.loop_enabled + nl + indent +
               indent + "m_vendorThing = 3" + nl;
    if (z.with_loop_start) commons += indent + indent + "m_loopStart = " + z.loop_start + nl;
    commons += indent + "}" + nl + "}" + nl;
    map += indent + "map_zone {" + nl + indent + indent + "m_zoneId = " + std::to_string(z.zone_id) + nl + indent +
           indent + "m_rootKey = " + z.root + nl + indent + indent + "m_isEnabled = " + z.enabled + nl + indent +
           indent + "m_btmNote = " + z.bottom + nl + indent + indent + "m_topNote = " + z.top + nl + indent + "}" + nl;
  }
  // Blocks in another order than ours: the map first, the instrument last.
  return "Project {" + nl + "map_info {" + nl + map + "}" + nl + commons + files + "my_instrument {" + nl + indent +
         "m_id = 3" + nl + indent + "m_type = 1" + nl + indent + "m_name = " + name + nl + "}" + nl + "}" + nl;
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

TEST(NsmpprojReader, RoundTripOfStagedRegions) {
  ScratchDir dir("roundtrip");
  make_tone(dir / "a.wav", 4000);
  make_tone(dir / "b.wav", 6000, "-b 24 -c 2");
  Json regions = Json::array();
  regions.push_back(describe_copy(dir / "a.wav", Json::parse(R"({"sample": "a.wav", "lokey": 30, "hikey": 59,
      "pitch_keycenter": 48})")));
  regions.push_back(describe_copy(dir / "b.wav", Json::parse(R"({"sample": "b.wav", "lokey": 60, "hikey": 90,
      "pitch_keycenter": 72, "loop_mode": "loop_forward", "loop_start": 1000, "loop_end": 5000, "frames": 6000})")));
  spit(dir / "Keys.nsmpproj", build_nsmpproj_text(regions, "Keys"));
  const Json result = read_nsmpproj((dir / "Keys.nsmpproj").string());
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_name", "regions", "zones_total", "zones_resolved",
                                            "missing_samples", "import_report"}));
  EXPECT_EQ(result["project_name"], "Keys");
  ASSERT_EQ(result["regions"].size(), 2u);
  const Json& a = result["regions"][0];
  const Json& b = result["regions"][1];
  EXPECT_EQ(a["id"], "nsmpproj_rgn_1");
  EXPECT_EQ(b["id"], "nsmpproj_rgn_2");
  EXPECT_EQ(std::make_tuple(a["lokey"], a["hikey"], a["pitch_keycenter"]),
            std::make_tuple(Json(30), Json(59), Json(48)));
  EXPECT_EQ(std::make_tuple(b["lokey"], b["hikey"], b["pitch_keycenter"]),
            std::make_tuple(Json(60), Json(90), Json(72)));
  EXPECT_EQ(a["loop_mode"], "loop_off");
  EXPECT_EQ(b["loop_mode"], "loop_forward");
  EXPECT_EQ(b["loop_start"], 1000);
  EXPECT_EQ(b["loop_end"], 5000);
  for (const auto& r : result["regions"]) {
    EXPECT_EQ(r["decode_status"], "decoded");
    EXPECT_EQ(r["mapping_source"], "native");
  }
  EXPECT_EQ(b["channels"], 2);
  EXPECT_EQ(fs::path(a["absolute_path"].get<std::string>()), dir / "a.wav");
  EXPECT_EQ(result["import_report"], Json::parse(R"({"instruments_found": 1, "zones_seen": 2, "zones_skipped": 0})"));
}

// A project text cut short imports the zones before the cut and says in its
// report how many it declares and how many it holds; a whole one says
// nothing, and one cut before any zone is refused.
TEST(NsmpprojReader, CutProjectTextsSayWhatIsMissing) {
  ScratchDir dir("cut");
  Json regions = Json::array();
  for (int i = 0; i < 10; ++i) {
    const std::string name = "t" + std::to_string(i) + ".wav";
    make_tone(dir / name, 2000);
    regions.push_back(describe_copy(
        dir / name, Json{{"sample", name}, {"lokey", 40 + i}, {"hikey", 40 + i}, {"pitch_keycenter", 40 + i}}));
  }
  const std::string text = build_nsmpproj_text(regions, "Cut");
  // Where the n-th map zone (0-based) starts: the zones come last.
  const auto zone_at = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i) at = text.find("map_zone {", at + (i > 0 ? 1 : 0));
    return at;
  };
  struct Case {
    const char* label;
    std::size_t size;
    bool warned;
  } cases[] = {{"whole", text.size(), false},
               {"inside the sixth zone", zone_at(5) + 20, true},
               {"before the last zone", zone_at(9), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    spit(dir / "Cut.nsmpproj", text.substr(0, c.size));
    const Json result = read_nsmpproj((dir / "Cut.nsmpproj").string());
    const Json& report = result["import_report"];
    EXPECT_EQ(report.contains("warnings"), c.warned) << report.dump();
    if (!c.warned) {
      EXPECT_EQ(result["regions"].size(), 10u);
      continue;
    }
    EXPECT_LT(result["zones_total"].get<std::int64_t>(), 10);
    const std::string expected = "The project declares 10 zones, but only " +
                                 std::to_string(result["zones_total"].get<std::int64_t>()) + " are in its text";
    EXPECT_EQ(report["warnings"][0].get<std::string>().rfind(expected, 0), 0u) << report.dump();
  }
  spit(dir / "Cut.nsmpproj", text.substr(0, text.size() / 4));
  EXPECT_THROW(read_nsmpproj((dir / "Cut.nsmpproj").string()), NsmpprojImportError);
}

TEST(NsmpprojReader, ReadsProjectsShapedLikeOtherProgramsOnes) {
  ScratchDir dir("foreign");
  make_tone(dir / "one.wav", 100);
  make_tone(dir / "two.wav", 100);
  fs::create_directories(dir / "Lib Samples");
  make_tone(dir / "Lib Samples" / "three.wav", 100);
  std::vector<ForeignZone> zones(7);
  zones[0] = {130, 1, "  one.wav  "};
  zones[0].loop_enabled = "1";
  zones[0].loop_start = "1000.5";
  zones[0].end = "88200.000000";
  zones[0].root = "0200";
  zones[0].bottom = "-12";
  zones[0].top = "140";
  zones[1] = {131, 2, "two.wav"};
  zones[1].enabled = "01";  // anything but "1" is off
  zones[2] = {132, 3, "three.wav"};
  zones[2].loop_enabled = "01";
  zones[3] = {133, 4, "nowhere.wav"};
  zones[4] = {134, 5, ""};
  zones[5] = {135, 99, "two.wav"};
  zones[6] = {136, 7, "one.wav"};
  zones[6].loop_enabled = "1";
  zones[6].loop_start = "1001.5";
  zones[6].end = "5000.000000";
  std::string text = foreign_project(zones, "", "\r\n");
  // A file id with no audio file, a zone id with no common zone.
  text.replace(text.find("m_id = 99"), 9, "m_id = 98");
  text += "map_zone {\n  m_zoneId = 999\n  m_rootKey = 1\n  m_isEnabled = 1\n  m_btmNote = 1\n  m_topNote = 2\n}\n";
  spit(dir / "Lib.nsmpproj", text);
  const Json result = read_nsmpproj((dir / "Lib.nsmpproj").string());
  EXPECT_EQ(result["project_name"], "Lib");  // empty m_name: the file's stem
  EXPECT_EQ(result["zones_total"], 8);
  EXPECT_EQ(result["zones_resolved"], 3);
  EXPECT_EQ(strings(result["missing_samples"]),
            (std::vector<std::string>{"nowhere.wav", "", "zone 135: no matching common_zone/audio_file",
                                      "zone 999: no matching common_zone/audio_file"}));
  EXPECT_EQ(result["import_report"]["zones_skipped"], 5);
  const Json& regions = result["regions"];
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0]["id"], "nsmpproj_rgn_1");
  EXPECT_EQ(regions[0]["lokey"], 0);
  EXPECT_EQ(regions[0]["hikey"], 127);
  EXPECT_EQ(regions[0]["pitch_keycenter"], 127);  // read as 200, clamped by the region model
  EXPECT_EQ(regions[0]["loop_start"], 1000);
  EXPECT_EQ(regions[0]["loop_end"], 88200);
  EXPECT_EQ(regions[0]["originalSampleReference"], "one.wav");
  EXPECT_EQ(regions[1]["id"], "nsmpproj_rgn_2");
  EXPECT_EQ(fs::path(regions[1]["absolute_path"].get<std::string>()), dir / "Lib Samples" / "three.wav");
  EXPECT_EQ(regions[1]["loop_mode"], "loop_off");
  EXPECT_EQ(regions[2]["loop_start"], 1002);
}

TEST(NsmpprojReader, LineEndsAndBrokenUtf8ReadAlike) {
  ScratchDir dir("lineends");
  make_tone(dir / "one.wav", 100);
  std::vector<ForeignZone> zones = {{130, 1, "one.wav"}};
  zones[0].loop_enabled = "1";
  zones[0].loop_start = "10";
  Json first;
  for (const char* nl : {"\n", "\r\n", "\r"}) {
    spit(dir / "p.nsmpproj", foreign_project(zones, "Na\xff\xfeme", nl));
    Json result = read_nsmpproj((dir / "p.nsmpproj").string());
    EXPECT_EQ(result["project_name"], "Na\xEF\xBF\xBD\xEF\xBF\xBDme");
    if (first.is_null()) first = result;
    EXPECT_EQ(result, first) << "line end " << Json(nl).dump();
  }
}

// The file comes in pieces: a line end or a block head split between two
// reads folds and counts as in one piece (the seam swept over the filler's
// line end and the project's first heads).
TEST(NsmpprojReader, PiecesOfTheReadJoinSeamlessly) {
  ScratchDir dir("seams");
  make_tone(dir / "one.wav", 100);
  std::vector<ForeignZone> zones = {{130, 1, "one.wav"}, {131, 1, "one.wav"}};
  zones[1].loop_enabled = "1";
  for (const std::string nl : {"\r\n", "\r"}) {
    const std::string project = foreign_project(zones, "Seams", nl);
    spit(dir / "p.nsmpproj", project);
    const Json expected = read_nsmpproj((dir / "p.nsmpproj").string());
    ASSERT_EQ(expected["zones_resolved"], 2);
    std::vector<std::ptrdiff_t> seams;  // where in the project the second piece starts
    for (std::ptrdiff_t k = -static_cast<std::ptrdiff_t>(nl.size()); k <= 0; ++k) seams.push_back(k);
    for (const char* head : {"map_zone {", "common_zone {", "audio_file {"}) {
      const auto at = static_cast<std::ptrdiff_t>(project.find(head));
      for (std::ptrdiff_t k = at; k <= at + static_cast<std::ptrdiff_t>(std::strlen(head)); ++k) seams.push_back(k);
    }
    for (const std::ptrdiff_t k : seams) {
      const auto filler = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(NSMPPROJ_READ_PIECE) - k);
      spit(dir / "p.nsmpproj", "m_padding = " + std::string(filler - 12 - nl.size(), 'x') + nl + project);
      ASSERT_EQ(read_nsmpproj((dir / "p.nsmpproj").string()), expected) << "seam at " << k << " " << Json(nl).dump();
    }
  }
}

// Projects past 32 MiB are read into memory of their own: the same zones
// come back as from the small project, CR LF ends folded across the whole
// text.
TEST(NsmpprojReader, ALargeProjectReadsLikeItsSmallForm) {
  ScratchDir dir("large");
  make_tone(dir / "one.wav", 100);
  make_tone(dir / "two.wav", 100);
  std::vector<ForeignZone> zones = {{130, 1, "one.wav"}, {131, 2, "two.wav"}};
  zones[1].loop_enabled = "1";
  zones[1].loop_start = "10";
  const std::string small = foreign_project(zones, "Big", "\r\n");
  spit(dir / "p.nsmpproj", small);
  const Json expected = read_nsmpproj((dir / "p.nsmpproj").string());
  ASSERT_EQ(expected["zones_resolved"], 2);

  const std::string filler = "m_padding = " + std::string((1 << 20) - 14, 'x') + "\r\n";
  std::string large;
  for (int i = 0; i < 34; ++i) large += filler;
  large += small;
  ASSERT_GT(large.size(), std::size_t{33} << 20);
  spit(dir / "p.nsmpproj", large);
  EXPECT_EQ(read_nsmpproj((dir / "p.nsmpproj").string()), expected);

  // The memory of a large read is kept for the next: a larger project of
  // one zone, then the first again in the larger one's memory, where
  // nothing of the larger text shows.
  spit(dir / "q.nsmpproj", filler + large + foreign_project({{140, 3, "one.wav"}}, "Other", "\r\n"));
  const Json other = read_nsmpproj((dir / "q.nsmpproj").string());
  EXPECT_EQ(other["zones_total"], 3);
  EXPECT_EQ(other["project_name"], "Big");
  EXPECT_EQ(read_nsmpproj((dir / "p.nsmpproj").string()), expected);
}

TEST(NsmpprojReader, AStrokeMissingItsLoopStartLeavesOnlyItsOwnZoneUnmatched) {
  ScratchDir dir("noloopstart");
  make_tone(dir / "one.wav", 100);
  make_tone(dir / "two.wav", 100);
  std::vector<ForeignZone> zones = {{130, 1, "one.wav"}, {131, 2, "two.wav"}};
  zones[0].with_loop_start = false;
  zones[1].loop_enabled = "1";
  zones[1].loop_start = "20";
  spit(dir / "p.nsmpproj", foreign_project(zones, "P"));
  const Json result = read_nsmpproj((dir / "p.nsmpproj").string());
  EXPECT_EQ(strings(result["missing_samples"]),
            std::vector<std::string>{"zone 130: no matching common_zone/audio_file"});
  ASSERT_EQ(result["regions"].size(), 1u);
  EXPECT_EQ(result["regions"][0]["loop_start"], 20);
  EXPECT_EQ(result["regions"][0]["id"], "nsmpproj_rgn_1");
}

TEST(NsmpprojReader, SampleNamesStayInTheProjectsFolders) {
  ScratchDir dir("hostile");
  const fs::path outside = dir / "outside";
  const fs::path project_dir = dir / "proj";
  fs::create_directories(outside);
  fs::create_directories(project_dir / "Kit Samples" / "deep");
  make_tone(outside / "secret.wav", 100);
  make_tone(outside / "linked.wav", 100);
  make_tone(project_dir / "both.wav", 100);
  make_tone(project_dir / "Kit Samples" / "both.wav", 100);
  make_tone(project_dir / "Kit Samples" / "deep" / "deeper.wav", 100);
  make_tone(project_dir / "Kit Samples" / "esc.wav", 100);
  fs::create_symlink(outside / "linked.wav", project_dir / "Kit Samples" / "link.wav");
  fs::create_directories(project_dir / "folder.wav");
  const std::vector<std::string> names = {
      (outside / "secret.wav").string(),  // absolute, outside
      "../outside/secret.wav",            // climbs out
      "../elsewhere/esc.wav",             // climbs out; its last component is in the samples folder
      "link.wav",                         // a link inside the samples folder is followed
      "both.wav",                         // beside the project wins
      "deeper.wav",                       // no search in subfolders
      "deep/deeper.wav",                  // a relative name with a folder is joined as written
      "folder.wav",                       // a folder is no sample
      "BOTH.WAV",                         // letter case counts here
  };
  std::vector<ForeignZone> zones;
  for (std::size_t i = 0; i < names.size(); ++i) zones.push_back({200 + int(i), 1 + int(i), names[i]});
  const fs::path project = project_dir / "Kit.nsmpproj";
  spit(project, foreign_project(zones, "Kit"));

  auto found = [](const Json& result) {
    std::vector<std::string> out;
    for (const auto& r : result["regions"]) out.push_back(r["absolute_path"].get<std::string>());
    return out;
  };
  const Json closed = read_nsmpproj(project.string());
  EXPECT_EQ(found(closed), (std::vector<std::string>{(project_dir / "Kit Samples" / "esc.wav").string(),
                                                     (project_dir / "Kit Samples" / "link.wav").string(),
                                                     (project_dir / "both.wav").string(),
                                                     (project_dir / "Kit Samples" / "deep" / "deeper.wav").string()}));
  EXPECT_EQ(strings(closed["missing_samples"]),
            (std::vector<std::string>{names[0], names[1], "deeper.wav", "folder.wav", "BOTH.WAV"}));

  // A caller that allows the outside folder gets those files at their place.
  NsmpprojReadOptions options;
  std::vector<std::string> asked;
  options.may_read_outside = [&](const std::string& p) {
    asked.push_back(p);
    return p.rfind(outside.string() + "/", 0) == 0;
  };
  const Json open = read_nsmpproj(project.string(), options);
  const auto paths = found(open);
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], (outside / "secret.wav").string());
  EXPECT_EQ(paths[1], (outside / "secret.wav").string());
  // The place asked about is normalised: no ".." reaches the caller's test.
  for (const auto& p : asked) EXPECT_EQ(p.find(".."), std::string::npos) << p;
}

TEST(NsmpprojReader, Refusals) {
  ScratchDir dir("refuse");
  const fs::path nomap = dir / "nomap.nsmpproj";
  std::string text = foreign_project({{130, 1, "x.wav"}}, "X");
  text.replace(text.find("map_zone {"), 10, "map_zone{");
  spit(nomap, text);
  try {
    read_nsmpproj(nomap.string());
    ADD_FAILURE();
  } catch (const NsmpprojImportError& e) {
    EXPECT_EQ(std::string(e.what()), nomap.string() + ": no map_zone entries found");
  }
  const fs::path fifo = dir / "pipe.nsmpproj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    read_nsmpproj(fifo.string());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_type_name(e), "OSError");
    EXPECT_EQ(std::string(e.what()), "Not a regular file: '" + fifo.string() + "'");
  }
  const fs::path big = dir / "big.nsmpproj";
  spit(big, "");
  fs::resize_file(big, MAX_NSMPPROJ_BYTES + 1);
  try {
    read_nsmpproj(big.string());
    ADD_FAILURE();
  } catch (const NsmpprojImportError& e) {
    EXPECT_EQ(std::string(e.what()), big.string() + ": too large for a Nord project (268435457 bytes)");
  }
  EXPECT_THROW(read_nsmpproj((dir / "absent.nsmpproj").string()), FileNotFoundError);
  // A zone without its sample is no failure; the route refuses the empty list.
  spit(dir / "Empty Kit.nsmpproj", foreign_project({{130, 1, "x.wav"}}, ""));
  const Json empty = read_nsmpproj((dir / "Empty Kit.nsmpproj").string());
  EXPECT_EQ(empty["project_name"], "Empty Kit");
  EXPECT_TRUE(empty["regions"].empty());
}

TEST(NsmpprojReader, ScannerRules) {
  struct Case {
    const char* text;
    const char* expected;  // the parse result's keys checked
  };
  const std::vector<Case> cases = {
      // Leading zeros vanish; digits of any script count.
      {"map_zone { m_zoneId = 0130 m_rootKey = \u0666\u0660 m_isEnabled = 1 m_btmNote = -\u0665 m_topNote = 7",
       R"({"map_zones": [[130, 60, true, -5, 7]]})"},
      // White space is Unicode's, the ASCII separators and U+3000 among it.
      {"map_zone {\x1c m_zoneId = 1\u3000m_rootKey = 2\x1fm_isEnabled = 1\u2029m_btmNote = 3\x0b m_topNote = 4",
       R"({"map_zones": [[1, 2, true, 3, 4]]})"},
      // Entries in another order are not matched; a "-" without digits neither.
      {"map_zone {\n m_rootKey = 1\n m_zoneId = 2\n m_isEnabled = 1\n m_btmNote = 1\n m_topNote = 2\n"
       "map_zone {\n m_zoneId = 3\n m_rootKey = 1\n m_isEnabled = 1\n m_btmNote = -\n m_topNote = 2\n",
       R"({"map_zones": []})"},
      // The name group gives back what the sample rate needs on its own line.
      {"audio_file { m_id = 4 m_fullName = a b.wav m_sampleRate = 48000\n",
       R"({"audio_files": {"4": {"filename": "a b.wav", "sample_rate": 48000}}})"},
      {"audio_file {\n m_id = 4\n m_fullName = a m_sampleRate = 1 b\n m_sampleRate = 22050\n",
       R"({"audio_files": {"4": {"filename": "a m_sampleRate = 1 b", "sample_rate": 22050}}})"},
      {"audio_file {\n m_id = 4\n m_fullName = a m_sampleRate = 1 b\n m_other = 2\n",
       R"({"audio_files": {"4": {"filename": "a", "sample_rate": 1}}})"},
      // A later block with the same id wins.
      {"audio_file { m_id = 1 m_fullName = old.wav\n m_sampleRate = 1\naudio_file { m_id = 1 m_fullName = new.wav\n "
       "m_sampleRate = 2\n",
       R"({"audio_files": {"1": {"filename": "new.wav", "sample_rate": 2}}})"},
      // Gaps of a common zone are shortest and skip entries in between.
      {"common_zone { m_zoneId = 5 x common_stroke { m_globalID = 1 junk common_stroke { m_globalID = 1 m_fileID = 8 "
       "m_begin = 1.5 m_other = 0 m_begin = 2 m_end = 3. m_loopEnabled = 1 m_loopEnabled = 0 m_loopStart = .5",
       R"({"common_by_zone": {"5": {"file_id": 8, "sample_begin": 2.0, "sample_end": 3.0, "loop_enabled": true,
           "loop_start": 0.5}}})"},
      {"my_instrument {\n m_id = 1\n m_type = 2\n m_name =   Grand  \ninstrument { m_id = 1 m_type = 2 m_name = Other\n",
       R"({"instrument_name": "Grand"})"},
      {"instrument { m_type = 2 m_id = 1 m_name = Swapped\n", R"({"instrument_name": null})"},
  };
  for (const auto& c : cases) {
    const Json parsed = parse_text(c.text);
    for (const Json expected = Json::parse(c.expected); const auto& [key, value] : expected.items())
      EXPECT_EQ(parsed[key], value) << c.text;
  }
}

TEST(NsmpprojReader, NumbersThatDoNotConvertAreConversionErrors) {
  const std::vector<std::string> texts = {
      "common_zone { m_zoneId = 1 common_stroke { m_globalID = 1 m_fileID = 1 m_begin = . m_end = 1 "
      "m_loopEnabled = 0 m_loopStart = 0",
      "common_zone { m_zoneId = 1 common_stroke { m_globalID = 1 m_fileID = 1 m_begin = 0 m_end = 1.2.3 "
      "m_loopEnabled = 0 m_loopStart = 0",
      "map_zone { m_zoneId = 99999999999999999999 m_rootKey = 1 m_isEnabled = 1 m_btmNote = 1 m_topNote = 2",
      "map_zone { m_zoneId = 1 m_rootKey = 1 m_isEnabled = 1 m_btmNote = -9223372036854775809 m_topNote = 2",
  };
  for (const auto& text : texts) {
    try {
      parse_text(text);
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(error_type_name(e), "ValueError") << text;
    }
  }
}

}  // namespace
}  // namespace qm::formats::nord
