// The Nord export: file names and claims as tables, and whole exports into
// fresh folders, the samples' own folder and folders holding other
// projects, each read back by the project reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "formats/nord/nsmpproj_names.hpp"
#include "formats/nord/nsmpproj_reader.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "nord_test_support.hpp"

namespace qm::formats::nord {
namespace {

namespace fs = std::filesystem;
using test::make_tone;
using test::q;
using test::ScratchDir;
using test::sh;
using test::slurp;
using test::spit;

// A list element that is not a string makes get throw, which fails the test instead of being
// skipped.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// The directory iterator promises no order, so the names are sorted. The order is by byte value,
// which puts capitals first: "My Kit.nsmpproj" comes before "a.wav".
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The extra fields are JSON object text and can set anything except the path, which is
// overwritten. The sample name defaults to the file's own name unless the key is present; an
// explicit null counts as present and is kept, which the naming test relies on.
Json region_for(const fs::path& source, const std::string& extra = "{}") {
  Json r = Json::parse(extra);
  r["absolute_path"] = source.string();
  if (!r.contains("sample")) r["sample"] = source.filename().string();
  return r;
}

// Puts the error's type name before its message, so a comparison also catches a right message
// thrown as the wrong type. Without an exception it gives "no error", which matches none of the
// expected texts.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_type_name(e) + ": " + e.what();
  }
  return "no error";
}

TEST(NsmpprojNames, ProjectStem) {
  // The project ending is dropped whatever its case, and an ".audio" before it goes too. The order
  // counts: "Drums.nsmpproj.audio" loses just the last part. A run of forbidden characters becomes
  // one underscore, as "x:/y" gives "x_y", and underscores and blanks at the edges are then
  // trimmed. Names with nothing left, and null, take the fallback.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"Piano.NSMPPROJ", "Piano"},
      {" My: Piano? ", "My_ Piano"},
      {"...", "Quillmere_Export"},
      {"", "Quillmere_Export"},
      {nullptr, "Quillmere_Export"},
      {"a\\b/c", "a_b_c"},
      {"x:/y", "x_y"},
      {"Drums.audio.nsmpproj", "Drums"},
      {"Drums.nsmpproj.audio", "Drums.nsmpproj"},
      {"Tab\tand\nline", "Tab_and_line"},
      {"_ Kit _", "Kit"},
      {"Flügel", "Flügel"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(project_stem(name), stem) << name.dump();
}

TEST(NsmpprojNames, CreatorTestAndClaimedNames) {
  ScratchDir dir("names");
  struct Case {
    std::string text;
    bool ours;
  };
  // The value must match exactly, including case, once surrounding blanks are removed; the wide
  // blank U+3000 and a carriage return count as blanks. The last two rows show that just the head
  // of a file is searched: the creator text is found when it ends at byte 4032 and missed when it
  // ends at 4122.
  const std::vector<Case> cases = {
      {"SMACEditorProject {\n  m_createdByProdName = Quillmere\n", true},
      {"x\r\n\t m_createdByProdName=Quillmere \u3000\r\n", true},
      {"  m_createdByProdName = Quillmere v2\n", false},
      {"  m_createdByProdName = quillmere\n", false},
      {"  m_createdByProdName = Other\n", false},
      {std::string(4090, 'x') + "\nm_createdByProdName = Quillmere\n", false},
      {std::string(4000, 'x') + "\nm_createdByProdName = Quillmere\n", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = dir / ("c" + std::to_string(i) + ".nsmpproj");
    spit(p, cases[i].text);
    EXPECT_EQ(written_by_quillmere(p.string()), cases[i].ours) << i;
  }
  // An absent file and a folder both answer false instead of throwing.
  EXPECT_FALSE(written_by_quillmere((dir / "absent.nsmpproj").string()));
  EXPECT_FALSE(written_by_quillmere(dir.path().string()));
  // An ordinary open of a FIFO for reading blocks until a writer appears, and none ever does here,
  // so a blocking open would hang the whole test run.
  ASSERT_EQ(::mkfifo((dir / "fifo.nsmpproj").c_str(), 0600), 0);
  EXPECT_FALSE(written_by_quillmere((dir / "fifo.nsmpproj").string()));  // never waits on a writer
  EXPECT_FALSE(project_file_names((dir / "fifo.nsmpproj").string()));

  // The names come back in lower case, so "Kick.wav" and "kick.wav" merge into one. The empty
  // value is skipped, and m_fullNameX does not count because the key has to match in full.
  spit(
      dir / "names.nsmpproj",
      "m_fullName = Kick.wav\n    m_fullName=kick.wav\nm_fullName =    \nm_fullName = Snare 1.wav \nm_fullNameX = n.wav\n");
  EXPECT_EQ(project_file_names((dir / "names.nsmpproj").string()), (std::set<std::string>{"kick.wav", "snare 1.wav"}));
  EXPECT_FALSE(project_file_names((dir / "absent.nsmpproj").string()));
}

TEST(NsmpprojNames, WavClaims) {
  ScratchDir dir("claims");
  const std::string self = (dir / "Piano.nsmpproj").string();
  spit(self, "m_fullName = a.wav\n");
  // The ending is matched in either case, so this project's claim counts. The text file does not,
  // and the folder below that carries the ending is passed over without making the other claims
  // unknown.
  spit(dir / "Other.NSMPPROJ", "m_fullName = b.wav\n");
  spit(dir / "notes.txt", "m_fullName = c.wav\n");
  fs::create_directories(dir / "Folder.nsmpproj");
  auto [own, others] = wav_claims(dir.path().string(), self);
  EXPECT_EQ(own, std::set<std::string>{"a.wav"});
  ASSERT_TRUE(others);
  EXPECT_EQ(*others, std::set<std::string>{"b.wav"});
  // The project being replaced is never another project, however it is spelled.
  auto [own2, others2] = wav_claims(dir.path().string(), (dir.path() / "." / "Piano.nsmpproj").string());
  EXPECT_EQ(*others2, std::set<std::string>{"b.wav"});
  // A project that cannot be read makes the other names unknown.
  spit(dir / "Big.nsmpproj", "");
  // Growing an empty file by resizing puts it one byte past the limit without writing that much
  // data. The missing optional then means "unknown", which a caller must not treat like an empty
  // set of claims.
  fs::resize_file(dir / "Big.nsmpproj", MAX_CLAIMED_PROJECT_BYTES + 1);
  EXPECT_FALSE(wav_claims(dir.path().string(), self).second);
  // No project at the path: no own names.
  EXPECT_TRUE(wav_claims(dir.path().string(), (dir / "New.nsmpproj").string()).first.empty());
}

TEST(NsmpprojNames, OwnFileNamesAndSameBytes) {
  ScratchDir dir("own");
  spit(dir / "Kick.wav", "abcd");
  spit(dir / "tmp123.wav", "abcd");
  spit(dir / "Kick2.wav", "abce");
  // A processed region plays a temporary file but remembers the one it came from. Both file names
  // count as its own, compared without regard to case.
  const Json processed =
      Json{{"absolute_path", (dir / "tmp123.wav").string()}, {"export_source_path", (dir / "Kick.wav").string()}};
  EXPECT_TRUE(names_its_own_file(processed, "kick.wav"));
  EXPECT_TRUE(names_its_own_file(processed, "TMP123.WAV"));
  EXPECT_FALSE(names_its_own_file(processed, "snare.wav"));
  EXPECT_FALSE(names_its_own_file(Json{{"sample", "Kick.wav"}}, "Kick.wav"));  // relative: no existing file
  // The path is absolute and the name matches, but no such file exists, so there is nothing the
  // name could belong to.
  EXPECT_FALSE(names_its_own_file(Json{{"absolute_path", (dir / "gone.wav").string()}}, "gone.wav"));

  EXPECT_TRUE(same_bytes((dir / "Kick.wav").string(), (dir / "tmp123.wav").string()));
  EXPECT_FALSE(same_bytes((dir / "Kick.wav").string(), (dir / "Kick2.wav").string()));
  EXPECT_FALSE(same_bytes((dir / "Kick.wav").string(), dir.path().string()));
  EXPECT_FALSE(same_bytes((dir / "Kick.wav").string(), (dir / "missing.wav").string()));
  // The two files have equal sizes and differ in their very last byte, so neither a size check nor
  // a look at the first block is enough to tell them apart.
  std::string big(300000, 'x');
  spit(dir / "big1", big);
  big[299999] = 'y';
  spit(dir / "big2", big);
  EXPECT_FALSE(same_bytes((dir / "big1").string(), (dir / "big2").string()));
}

class NsmpprojExport : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so each one starts with its own folders and
  // these three sources. They cover a default tone, 24-bit stereo and 32-bit float. No c.wav is
  // made; the tests use that name for a missing sample.
  void SetUp() override {
    make_tone(src_ / "a.wav", 4000);
    make_tone(src_ / "b.wav", 6000, "-b 24 -c 2");
    make_tone(src_ / "f.wav", 3000, "-b 32 -e floating-point -c 1");
    ::chmod((src_ / "a.wav").c_str(), 0640);
  }
  ScratchDir src_{"src"};
  ScratchDir out_{"out"};
};

TEST_F(NsmpprojExport, FreshFolder) {
  // Five zones over four names: two share a.wav, b.wav is cut to frames 1000 to 3000, f.wav is
  // copied whole and c.wav does not exist. Turning cutFade off leaves the cut's samples unaltered,
  // so they can be compared with a plain sox trim below.
  Json regions = Json::array({region_for(src_ / "a.wav", R"({"lokey": 40, "hikey": 50, "pitch_keycenter": 45})"),
                              region_for(src_ / "a.wav", R"({"lokey": 51, "hikey": 55})"),
                              region_for(src_ / "b.wav", R"({"lokey": 60, "hikey": 70, "sampleStart": 1000,
                                  "sampleEnd": 3000, "cutFade": false})"),
                              region_for(src_ / "f.wav", R"({"lokey": 71, "hikey": 72})"),
                              region_for(src_ / "c.wav", R"({"lokey": 80, "hikey": 80})")});
  // Neither folder level exists yet, so the export has to create both.
  const fs::path dest = out_ / "new" / "folder";
  const Json report = write_nsmpproj(regions, dest.string(), "My Kit");
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_path", "output_directory", "zones_written", "samples_written",
                                            "missingFiles", "missingFilesCount", "format", "release_regions_skipped",
                                            "legato_regions_skipped", "round_robin_takes_skipped", "warnings"}));
  EXPECT_EQ(report["project_path"], (dest / "My Kit.nsmpproj").string());
  // The count includes the zone whose sample is missing, which is why it is 5 although reading the
  // project back yields four regions.
  EXPECT_EQ(report["zones_written"], 5);
  // The two zones of a.wav share its one copy.
  EXPECT_EQ(report["samples_written"], 3);
  EXPECT_EQ(strings(report["missingFiles"]), std::vector<std::string>{"c.wav"});
  EXPECT_EQ(report["format"], "nsmpproj");
  EXPECT_EQ(listing(dest), (std::vector<std::string>{"My Kit.nsmpproj", "a.wav", "b.wav", "f.wav"}));
  // Copies keep bytes, permission bits and times; the cut holds its span.
  EXPECT_EQ(slurp(dest / "a.wav"), slurp(src_ / "a.wav"));
  // The float file is compared by its samples, the plain copy above by its bytes.
  EXPECT_TRUE(test::same_pcm(dest / "f.wav", src_ / "f.wav"));
  struct stat s1 {
  }, s2{};
  ::stat((src_ / "a.wav").c_str(), &s1);
  ::stat((dest / "a.wav").c_str(), &s2);
  // The mask removes the file type bits. SetUp gave the source mode 0640 so that a copy which
  // merely took the usual default mode would be noticed.
  EXPECT_EQ(s2.st_mode & 07777, 0640u);
  EXPECT_EQ(s2.st_mtim.tv_sec, s1.st_mtim.tv_sec);
  // Comparing nanoseconds as well catches a copy that restores the time in whole seconds.
  EXPECT_EQ(s2.st_mtim.tv_nsec, s1.st_mtim.tv_nsec);
  // The sox arguments are a start and a length, both in samples, so 1000 and 2000 cover the same
  // span as sampleStart 1000 and sampleEnd 3000. The end is therefore exclusive.
  sh("sox " + q(src_ / "b.wav") + " " + q(out_ / "ref.wav") + " trim 1000s 2000s");
  EXPECT_EQ(test::soxi(dest / "b.wav"), test::soxi(out_ / "ref.wav"));
  EXPECT_TRUE(test::same_pcm(dest / "b.wav", out_ / "ref.wav"));

  const Json back = read_nsmpproj(report["project_path"].get<std::string>());
  EXPECT_EQ(back["project_name"], "My Kit");
  // The reader reports the absent file by name and leaves its zone out of the regions, while the
  // other four keep their order.
  EXPECT_EQ(strings(back["missing_samples"]), std::vector<std::string>{"c.wav"});
  ASSERT_EQ(back["regions"].size(), 4u);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const auto& r : back["regions"]) {
    ranges.emplace_back(r["lokey"].get<std::int64_t>(), r["hikey"].get<std::int64_t>());
    EXPECT_EQ(r["decode_status"], "decoded");
  }
  EXPECT_EQ(ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{40, 50}, {51, 55}, {60, 70}, {71, 72}}));
  EXPECT_EQ(back["regions"][2].at("sample_length"), 2000);
  EXPECT_EQ(back["regions"][0]["pitch_keycenter"], 45);
  // Files are written under temporary names first, and none of those may remain once the export
  // has returned.
  for (const auto& e : fs::directory_iterator(dest))
    EXPECT_FALSE(is_atomic_temporary_name(e.path().filename().string()));
}

TEST_F(NsmpprojExport, IntoTheSamplesOwnFolder) {
  // This source occupies the first name a trimmed copy of a.wav would take, which forces the
  // export to pick another.
  make_tone(src_ / "a_trim.wav", 500);
  const Json regions =
      Json::array({region_for(src_ / "b.wav"), region_for(src_ / "a.wav", R"({"sampleStart": 100, "sampleEnd": 2100,
                                        "loop_mode": "loop_forward", "loop_start": 500, "loop_end": 1500})"),
                   region_for(src_ / "a_trim.wav")});
  const auto before = listing(src_.path());
  const std::string a_bytes = slurp(src_ / "a.wav");
  const Json first = write_nsmpproj(regions, src_.path().string(), "Own");
  // Samples used in place count as written: b.wav, a_trim.wav and the new cut make three, although
  // just one sample file was added.
  EXPECT_EQ(first["samples_written"], 3);
  // Untrimmed zones use their sources in place; the trim goes beside them,
  // past the source that already holds the "_trim" name.
  auto after = listing(src_.path());
  EXPECT_EQ(after, (std::vector<std::string>{"Own.nsmpproj", "a.wav", "a_trim.wav", "a_trim2.wav", "b.wav", "f.wav"}));
  // a.wav is the source of the cut and sits in the output folder, so this guards against the trim
  // being written over it.
  EXPECT_EQ(slurp(src_ / "a.wav"), a_bytes);
  const Json back = read_nsmpproj((src_ / "Own.nsmpproj").string());
  ASSERT_EQ(back["regions"].size(), 3u);
  const Json& cut = back["regions"][1];
  EXPECT_EQ(fs::path(cut["absolute_path"].get<std::string>()).filename(), "a_trim2.wav");
  // Loop points are moved by the trimmed start: 500 - 100 = 400 and 1500 - 100 = 1400. The length
  // is 2100 - 100 = 2000.
  EXPECT_EQ(cut["loop_start"], 400);
  EXPECT_EQ(cut["loop_end"], 1400);
  EXPECT_EQ(cut["loop_mode"], "loop_forward");
  EXPECT_EQ(cut.at("sample_length"), 2000);

  // A second export never replaces the earlier cut with other bytes.
  write_nsmpproj(regions, src_.path().string(), "Own");
  EXPECT_TRUE(fs::exists(src_ / "a_trim3.wav"));
  EXPECT_EQ(slurp(src_ / "a.wav"), a_bytes);
}

TEST_F(NsmpprojExport, ForeignProjectsAreKept) {
  const std::string foreign = "SMACEditorProject {\n  m_createdByProdName = Nord Sample Editor\n}\n";
  // The creator line names another program, and that line alone decides whether the existing
  // project may be replaced.
  spit(out_ / "Piano.nsmpproj", foreign);
  const Json regions = Json::array({region_for(src_ / "a.wav")});
  const Json first = write_nsmpproj(regions, out_.path().string(), "Piano");
  EXPECT_EQ(first["project_path"], (out_ / "Piano_2.nsmpproj").string());
  EXPECT_EQ(first["warnings"].back(),
            "'Piano.nsmpproj' in the export folder was not written by Quillmere, so it was kept; this project is "
            "'Piano_2.nsmpproj'.");
  EXPECT_EQ(slurp(out_ / "Piano.nsmpproj"), foreign);
  // "Piano" is still taken by the foreign project, but "Piano_2" now carries our own creator line,
  // so it is replaced instead of moving on to "Piano_3".
  const Json second = write_nsmpproj(regions, out_.path().string(), "Piano");
  EXPECT_EQ(second["project_path"], (out_ / "Piano_2.nsmpproj").string());
  EXPECT_FALSE(fs::exists(out_ / "Piano_3.nsmpproj"));
  // A dangling link at the name is something that exists.
  fs::create_symlink(out_ / "nowhere", out_ / "Organ.nsmpproj");
  EXPECT_EQ(write_nsmpproj(regions, out_.path().string(), "Organ")["project_path"],
            (out_ / "Organ_2.nsmpproj").string());
}

TEST_F(NsmpprojExport, ClaimsDecideWhetherAnExistingSampleIsReplaced) {
  const Json regions = Json::array({region_for(src_ / "a.wav")});
  // Our earlier project lists a.wav, whose bytes have changed since.
  write_nsmpproj(regions, out_.path().string(), "Kit");
  // With no other project in the folder, a.wav is claimed by our own project alone, so the stale
  // file is replaced under the same name.
  spit(out_ / "a.wav", "stale bytes");
  write_nsmpproj(regions, out_.path().string(), "Kit");
  EXPECT_EQ(slurp(out_ / "a.wav"), slurp(src_ / "a.wav"));
  EXPECT_FALSE(fs::exists(out_ / "a_2.wav"));

  // Another project lists it too: it stays, the zone takes a new name.
  spit(out_ / "a.wav", "stale bytes");
  // The claim is written in capitals to show that it protects a.wav whatever its case.
  spit(out_ / "Other.nsmpproj", "  m_fullName = A.WAV\n");
  write_nsmpproj(regions, out_.path().string(), "Kit");
  EXPECT_EQ(slurp(out_ / "a.wav"), "stale bytes");
  EXPECT_EQ(slurp(out_ / "a_2.wav"), slurp(src_ / "a.wav"));

  // Beside a project too large to read, nothing is overwritten either.
  ScratchDir other("claims2");
  // This first export makes a.wav the project's own sample, which would normally allow it to be
  // replaced. The unreadable neighbour is added afterwards, so the changed result comes from the
  // unknown claims alone.
  write_nsmpproj(regions, other.path().string(), "Kit");
  spit(other / "a.wav", "stale bytes");
  spit(other / "Huge.nsmpproj", "");
  fs::resize_file(other / "Huge.nsmpproj", MAX_CLAIMED_PROJECT_BYTES + 1);
  write_nsmpproj(regions, other.path().string(), "Kit");
  EXPECT_EQ(slurp(other / "a.wav"), "stale bytes");
  EXPECT_TRUE(fs::exists(other / "a_2.wav"));
}

TEST_F(NsmpprojExport, NamesWarningsAndFailedTrims) {
  // Here C++ turns the escape into a real tab in the file name. In the raw string further down
  // JSON does the same, so both name the same file.
  spit(src_ / "tab\tname.wav", slurp(src_ / "a.wav"));
  // Each zone brings one naming or warning case. The null sample is named after its position,
  // giving zone_5.wav, and the folder part of "dir/tab" is dropped while its tab becomes an
  // underscore. A tune of 0.00001 is too small to be counted, but a pan of 0.00001 is counted. A
  // low velocity of 0 without a high one is the full range, so the velocity warning speaks of two
  // zones.
  Json regions = Json::array({
      region_for(src_ / "a.wav", R"({"sample": "Kick.wav", "lovel": 1, "hivel": 63, "volume": -6})"),
      region_for(src_ / "a.wav", R"({"sample": "kick.wav", "lovel": 64, "hivel": 127, "volume": -6})"),
      region_for(src_ / "a.wav", R"({"sample": "snare", "volume": -6})"),
      region_for(src_ / "a.wav", R"({"sample": "snare", "tune": 0.5, "pan": 0.00001, "lovel": 0})"),
      region_for(src_ / "a.wav", R"({"sample": null, "tune": 0.00001, "sampleStart": 10,
          "loop_mode": "loop_forward", "loop_start": 5, "loop_end": "x"})"),
      region_for(src_ / "a.wav", R"({"sample": "sus.wav", "loop_mode": "loop_sustain", "loop_start": 100,
          "loop_end": 3000})"),
      region_for(src_ / "tab\tname.wav", R"({"sample": "dir/tab\tname.wav"})"),
  });
  const Json report = write_nsmpproj(regions, out_.path().string(), "Kit");
  // The two zones naming "snare" play the same audio: one file; "kick.wav"
  // names another file than "Kick.wav", so it keeps a copy of its own.
  EXPECT_EQ(listing(out_.path()), (std::vector<std::string>{"Kick.wav", "Kit.nsmpproj", "kick_2.wav", "snare",
                                                            "sus.wav", "tab_name.wav", "zone_5.wav"}));
  EXPECT_EQ(strings(report["warnings"]),
            (std::vector<std::string>{
                "2 zone(s) have a velocity range (1-63, 64-127); a Nord project is written here without velocity "
                "ranges, so velocity layers play together at every velocity. Keep one layer per key before "
                "exporting to Nord.",
                "Zone volume, pan and tune are not written to a Nord project (3 with volume, 1 with pan, 1 with "
                "tune); those zones are written at the default level, pan and tuning. Set them in Nord Sample "
                "Editor after opening the project.",
                "zone_5.wav: the trim could not be cut (could not convert string to float: 'x'); exported "
                "untrimmed.",
                "sus.wav: a Nord zone loops forward only, so its 'loop_sustain' loop was not exported; it plays as "
                "a one-shot."}));
  // The loop end "x" cannot be converted, so the cut is given up and the whole source is copied;
  // the zone is kept and a warning reports it.
  EXPECT_EQ(slurp(out_ / "zone_5.wav"), slurp(src_ / "a.wav"));
  const Json back = read_nsmpproj((out_ / "Kit.nsmpproj").string());
  // Six sample files serve seven zones, because the two "snare" zones share one.
  EXPECT_EQ(back["regions"].size(), 7u);
  EXPECT_TRUE(back["missing_samples"].empty());
}

// Everything an export wrote, by file name, and its report with the folder
// named the same whichever it was.
std::map<std::string, std::string> written(const fs::path& dir) {
  // Keyed by name, the map compares equal whatever order the folder was read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

std::string report_text(const Json& report, const fs::path& dir) {
  std::string text = report.dump();
  // Each pass searches from the beginning again. This ends because "OUT" does not contain the
  // folder's path, so each replacement leaves one occurrence fewer.
  for (std::size_t at; (at = text.find(dir.string())) != std::string::npos;)
    text.replace(at, dir.string().size(), "OUT");
  return text;
}

// A caller that hands its records over gets the very project, samples and
// report of one whose list is copied: with zones left out at note-on, a
// missing sample, a cut, a loop the project cannot hold, merged presets and
// key tracking folded into a zone's pitch (folded in the handed records
// themselves, where a list sent as a copy is folded in a copy of its own).
TEST_F(NsmpprojExport, HandedRecordsWriteWhatACopiedListWrites) {
  // The first case mixes the zones that are left out, cut, missing or stripped of their loop. The
  // second makes key tracking change the pitch: at 50 percent, key 61 lies half a semitone above
  // root 60 instead of a whole one.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"mixed", Json::array({region_for(src_ / "a.wav", R"({"lokey": 40, "hikey": 50, "sf2PresetIndex": 0,
                        "sf2PresetBank": 0, "sf2PresetProgram": 0, "sf2PresetName": "Piano"})"),
                             region_for(src_ / "a.wav", R"({"release_trigger": true})"),
                             region_for(src_ / "b.wav", R"({"lokey": 60, "hikey": 70, "sampleStart": 1000,
                        "sampleEnd": 3000, "cutFade": false, "sf2PresetIndex": 1, "sf2PresetBank": 0,
                        "sf2PresetProgram": 1, "sf2PresetName": "Organ"})"),
                             region_for(src_ / "a.wav", R"({"sample": "sus.wav", "loop_mode": "loop_sustain",
                        "loop_start": 100, "loop_end": 3000, "chokeGroup": 1, "volume": -3})"),
                             region_for(src_ / "c.wav", R"({"lokey": 80, "hikey": 80})")})},
      {"folded", Json::array({region_for(src_ / "a.wav", R"({"lokey": 61, "hikey": 61, "pitch_keycenter": 60,
                                  "pitch_keytrack": 50})"),
                              region_for(src_ / "f.wav", R"({"lokey": 62, "hikey": 70, "pitch_keytrack": 0})")})},
  };
  for (const auto& [label, regions] : cases) {
    ScratchDir copied("copied"), handed("handed");
    const Json by_copy = write_nsmpproj(regions, copied.path().string(), "Kit");
    // The copy keeps the case's own list intact, since handing records over empties the list it is
    // given.
    Json given = regions;
    const Json by_hand = write_nsmpproj(std::move(given), handed.path().string(), "Kit");
    EXPECT_EQ(report_text(by_hand, handed.path()), report_text(by_copy, copied.path())) << label;
    // The maps hold whole sample files, so a plain true or false check avoids printing all their
    // bytes when they differ.
    EXPECT_TRUE(written(handed.path()) == written(copied.path())) << label;
    // Both reports could agree simply by carrying no warnings, so this makes sure the comparison
    // covers some.
    EXPECT_FALSE(by_copy["warnings"].empty()) << label;
  }
  // Without a fold the kept zones leave the caller's list; a zone left out
  // at note-on stays.
  Json given = cases[0].second;
  // The list is read again after the move on purpose: std::move is just a cast, and what remains
  // in the list is part of what is tested. It keeps its five places, with null where a record was
  // taken, so positions still match the caller's regions.
  write_nsmpproj(std::move(given), out_.path().string(), "Kit");
  ASSERT_EQ(given.size(), 5u);
  EXPECT_TRUE(given[0].is_null());
  EXPECT_EQ(given[1], cases[0].second[1]);
}

// The zones go into the document as they are staged, yet a value the
// project cannot hold fails where the whole document was checked: after
// the refusal of an export with no sample, and before any sample is placed.
TEST_F(NsmpprojExport, ZoneFailuresComeAfterTheSamplesAndPlaceNone) {
  struct Case {
    Json regions;
    std::string error;
  };
  // The first case has two faults, a missing file and a bad root, and the missing audio must be
  // reported first. In the second, two zones are bad and the earlier one decides the error. Its
  // expected text is taken from nsmpproj_document itself, so a change of wording there does not
  // break this test.
  const std::vector<Case> cases = {
      {Json::array({region_for(src_ / "missing.wav", R"({"pitch_keycenter": "C4"})")}),
       "NsmpprojExportError: Export produced no audio: none of the regions resolved to a readable file."},
      {Json::array({region_for(src_ / "a.wav"), region_for(src_ / "b.wav", R"({"pitch_keycenter": "C4"})"),
                    region_for(src_ / "f.wav", R"({"sample_rate": "fast"})")}),
       error_of([] { nsmpproj_document(Json::parse(R"([{"pitch_keycenter": "C4"}])"), "K"); })},
  };
  for (const auto& c : cases) {
    for (const bool hand : {false, true}) {
      ScratchDir dest("failed");
      // A fresh copy for each run, because the handing call may already have taken records out of
      // the list before it fails.
      Json given = c.regions;
      const std::string error = error_of([&] {
        // The two calls differ just in passing an rvalue or an lvalue, which selects handing over
        // or copying; both have to fail alike.
        if (hand) write_nsmpproj(std::move(given), dest.path().string(), "K");
        else write_nsmpproj(given, dest.path().string(), "K");
      });
      EXPECT_EQ(error, c.error) << hand;
      // The destination exists beforehand, so being empty shows that neither samples nor temporary
      // files were left behind, even though a.wav itself was valid.
      EXPECT_TRUE(fs::is_empty(dest.path())) << c.error;
    }
  }
}

TEST(NsmpprojExportWarnings, VelocityRangesShowFourAtMost) {
  ScratchDir dir("vel");
  make_tone(dir / "a.wav", 100);
  Json regions = Json::array();
  // Just the low velocity is given, so each range runs up to the default of 127.
  for (int lo : {10, 20, 30, 40, 50})
    regions.push_back(region_for(dir / "a.wav", "{\"lovel\": " + std::to_string(lo) + "}"));
  const Json report = write_nsmpproj(regions, (dir / "out").string(), "V");
  // The first 56 characters end right after the third range. The next check continues with the
  // fourth and the dots, so "50-127" is not shown although the count says 5.
  EXPECT_EQ(report["warnings"][0].get<std::string>().substr(0, 56),
            "5 zone(s) have a velocity range (10-127, 20-127, 30-127,");
  EXPECT_NE(report["warnings"][0].get<std::string>().find("40-127, ...); a Nord"), std::string::npos);
}

TEST_F(NsmpprojExport, RefusalsLeaveNothingBehind) {
  // The folder is not created here, so the check below can also tell whether a refusal made it.
  const fs::path dest = out_ / "never";
  struct Case {
    Json regions;
    std::string name;
    std::string error;
  };
  // An empty list, a list with nothing left to play at note-on and a list without readable audio
  // are three separate refusals, each with its own message.
  const std::vector<Case> cases = {
      {Json::array(), "K", "NsmpprojExportError: Nothing to export: the instrument has no regions."},
      {Json::array({region_for(src_ / "a.wav", R"({"release_trigger": true})")}), "K",
       "NsmpprojExportError: Nothing a Nord can play at note-on: 1 Note Off (release) region(s) were left out: "
       "the Nord project as written here plays every zone at note-on, so the release tail would sound together "
       "with the note."},
      {Json::array({region_for(src_ / "missing.wav")}), "K",
       "NsmpprojExportError: Export produced no audio: none of the regions resolved to a readable file."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { write_nsmpproj(c.regions, dest.string(), c.name); }), c.error);
    // A refusal may come before or after the folder is created; either is accepted as long as
    // nothing is in it.
    EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << c.error;
  }
  // A project name that is one of the sources, through another spelling.
  spit(src_ / "Tone.nsmpproj", slurp(src_ / "a.wav"));
  const std::string before = slurp(src_ / "Tone.nsmpproj");
  const Json regions = Json::array(
      {region_for(src_ / "a.wav"), Json{{"absolute_path", (src_.path() / "." / "Tone.nsmpproj").string()}}});
  // The requested name differs from the source in case and the source's path contains an extra
  // ".", yet the two must still be recognised as the same file. The unchanged bytes below show
  // that the refusal came before any write.
  EXPECT_EQ(error_of([&] { write_nsmpproj(regions, src_.path().string(), "tone"); }),
            "NsmpprojExportError: 'tone.nsmpproj' in the export folder is one of the exported samples; choose "
            "another project name.");
  EXPECT_EQ(slurp(src_ / "Tone.nsmpproj"), before);
}

}  // namespace
}  // namespace qm::formats::nord
