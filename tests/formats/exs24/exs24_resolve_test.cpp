/*
 * Checks how the sample references stored in an EXS24 instrument are matched to files on disk.
 * Each test that needs files builds them in its own temporary tree, then resolves either one
 * reference through the local resolve() helper or a whole document, built as bytes and parsed,
 * through resolve_exs24_samples. The results are JSON entries with a status, the strategy that
 * matched, the path or candidates, and warnings. Warnings are mostly compared as whole lists, so
 * their wording and order are part of what is fixed here. Most trees also hold a decoy file that a
 * wrong search order or a missing limit would pick up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/real_path.hpp"
#include "exs24_builder.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "formats/exs24/exs24_resolver.hpp"

#include "tests/common/temp_dir.hpp"

namespace exs = qm::formats::exs24;
namespace fs = std::filesystem;
using qm::Json;
using Strings = std::vector<std::string>;

namespace {

// The explicit length keeps the zero bytes: built from the bare literal, the string would end
// after five characters.
const std::string WAV_HEAD = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
// The literal is split after \x20 because a hex escape takes every hex digit that follows, and the
// A of AIFF is one.
const std::string AIFF_HEAD = std::string("FORM\0\0\0\x20"
                                          "AIFFCOMM",
                                          16);

// A scratch folder with helpers that take paths relative to it. The scratch member must stay
// declared before root, which is initialised from it.
struct TempTree {
  qm::test::TempDir scratch{"exs24_resolve"};
  fs::path root = scratch.path();
  // Creates missing parent folders and overwrites an existing file. The default bytes make it
  // count as audio whatever its name; pass other bytes for a file that should not. The stream is a
  // temporary, so the data is flushed and closed before the path is returned.
  std::string file(const std::string& rel, const std::string& bytes = WAV_HEAD) const {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string dir(const std::string& rel) const {
    fs::create_directories(root / rel);
    return (root / rel).string();
  }
  // Only joins the names; unlike dir() it creates nothing, so it also serves for links and for
  // files made elsewhere.
  std::string path(const std::string& rel) const { return (root / rel).string(); }
};

// The block name is kept distinct from the file name so that a test can tell which of the two an
// entry reports.
exs::EXSSample stored(const std::string& folder, const std::string& name, const std::string& block_name = "blk") {
  exs::EXSSample s;
  s.file_path = folder;
  s.file_name = name;
  s.name = block_name;
  return s;
}

// The entry of one reference with the roots indexed as a run indexes them.
Json resolve(const exs::EXSSample& s, const Strings& roots, const std::optional<std::string>& exs_dir = std::nullopt) {
  std::map<std::string, exs::RootIndex> indexes;
  // The map is keyed by the root exactly as it is spelled in roots, and a root listed twice keeps
  // its first index.
  for (const auto& root : roots) indexes.emplace(root, exs::index_root(root));
  return exs::resolve_sample(s, 0, exs_dir, roots, indexes);
}

// Needs an absolute path, since its leading slash becomes the colon after the volume name:
// /tmp/Lib gives Macintosh HD:tmp:Lib. A relative path would run into the volume name.
std::string hfs_of(const std::string& posix) {
  std::string out = "Macintosh HD";
  for (char c : posix) out.push_back(c == '/' ? ':' : c);
  return out;
}

Strings warnings(const Json& entry) { return entry["warnings"].get<Strings>(); }

const std::string ESCAPED(exs::WARNING_ESCAPED_ROOTS);

}  // namespace

// The expected keys are not in alphabetical order, so this also fixes that an entry keeps the
// order in which its fields were written.
TEST(Exs24Resolve, EntryShapeAndEmptyReference) {
  const auto entry = resolve(stored("  ", "\t"), {});
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"sample_index", "sample_name", "original_path", "resolved_path", "status", "strategy",
                           "candidates", "warnings"}));
  // A blank file name is still reported as stored, while the path built from blank parts is empty.
  // Only a truly empty file name falls back to the block name, as the last check shows.
  EXPECT_EQ(entry["sample_name"], "\t");
  EXPECT_EQ(entry["original_path"], "");
  EXPECT_EQ(entry["status"], "missing");
  EXPECT_EQ(warnings(entry), (Strings{"Sample reference has no stored path or file name"}));
  EXPECT_EQ(resolve(stored("", ""), {})["sample_name"], "blk");
}

TEST(Exs24Resolve, MatchesBeyondTheRootsCountOnlyWhenAudio) {
  TempTree t;
  const auto root = t.dir("root");
  const auto wav = t.file("elsewhere/kick.wav");
  // No extension at all, so accepting this file shows that the name alone does not decide what
  // counts as audio.
  const auto aiff = t.file("elsewhere/OLDSOUND", AIFF_HEAD);
  const auto text = t.file("elsewhere/secret.txt", "password");
  auto e = resolve(stored(t.path("elsewhere"), "kick.wav"), {root});
  EXPECT_EQ(e["status"], "resolved");
  EXPECT_EQ(e["strategy"], "absolute-path");
  EXPECT_EQ(e["resolved_path"], wav);
  EXPECT_TRUE(warnings(e).empty());
  e = resolve(stored(t.path("elsewhere"), "OLDSOUND"), {root});
  EXPECT_EQ(e["resolved_path"], aiff);
  e = resolve(stored(t.path("elsewhere"), "secret.txt"), {root});
  EXPECT_EQ(e["status"], "missing");
  // The rejected match is reported first, then the final outcome, because the search goes on after
  // a rejection.
  EXPECT_EQ(warnings(e), (Strings{ESCAPED, "Sample file was not found"}));
  // Inside the caller's roots the Part's rule holds for any file.
  const auto notes = t.file("root/notes.txt", "x");
  e = resolve(stored(t.path("root"), "notes.txt"), {root});
  EXPECT_EQ(e["resolved_path"], notes);
  EXPECT_EQ(e["strategy"], "absolute-path");
  // An HFS reference to a text file is rejected the same way.
  e = resolve(stored(hfs_of(t.path("elsewhere")), "secret.txt"), {root});
  EXPECT_EQ(e["status"], "missing");
  EXPECT_EQ(warnings(e).front(), ESCAPED);
}

TEST(Exs24Resolve, HfsCandidates) {
  TempTree t;
  const auto c3 = t.file("Lib/C3.aif", AIFF_HEAD);
  // With no roots every match lies outside them, so this resolves only because the file holds an
  // AIFF header.
  auto e = resolve(stored(hfs_of(t.path("Lib")), "C3.aif"), {});
  EXPECT_EQ(e["original_path"], hfs_of(t.path("Lib")) + ":C3.aif");
  EXPECT_EQ(e["strategy"], "hfs-path-conversion");
  EXPECT_EQ(e["resolved_path"], c3);

  // Through the volumes folder of a run.
  const auto volumes = t.dir("Volumes");
  const auto on_disk = t.file("Volumes/Disk/Set/D4.aif", AIFF_HEAD);
  TempTree other;
  exs24test::Header h;
  exs24test::Sample s;
  s.path = "Disk:Set";
  s.file_name = "D4.aif";
  // Built while the header still has its default type; the type is switched to 3 afterwards for
  // the sample block. Swapping the two lines would label the instrument block as a sample. The
  // same bytes are reused by the lambda below.
  const std::string inst = exs24test::block(h, exs24test::instrument_payload(true, {}));
  h.raw_type = 3;
  auto doc = exs::parse_exs24_bytes(inst + exs24test::block(h, exs24test::sample_payload(true, s)));
  exs::ResolveOptions options;
  options.paths.volumes = volumes;
  // Turns off the climb into parent folders, so that the file can be found only through the
  // volumes folder.
  options.search_parent_levels = 0;
  const auto report = exs::resolve_exs24_samples(&doc, other.file("x.exs", ""), std::nullopt, options);
  EXPECT_EQ(report["samples"][0]["resolved_path"], on_disk);
  EXPECT_EQ(report["samples"][0]["strategy"], "hfs-path-conversion");

  // Two candidates that are one file, then two different files.
  fs::create_directory_symlink("/", t.path("Volumes/Boot"));
  const auto same_file = [&] {
    std::map<std::string, exs::RootIndex> none;
    exs::ResolveOptions o;
    o.paths.volumes = volumes;
    o.search_parent_levels = 0;
    exs24test::Sample boot;
    // Swaps the volume name and keeps the rest: Macintosh HD:tmp:Lib becomes Boot:tmp:Lib. The
    // reference then has one candidate as a plain path and one below Volumes/Boot.
    boot.path = "Boot" + hfs_of(t.path("Lib")).substr(std::string("Macintosh HD").size());
    boot.file_name = "C3.aif";
    exs24test::Header sh;
    sh.raw_type = 3;
    auto d = exs::parse_exs24_bytes(inst + exs24test::block(sh, exs24test::sample_payload(true, boot)));
    return exs::resolve_exs24_samples(&d, std::nullopt, std::nullopt, o)["samples"][0];
  };
  e = same_file();
  // Two spellings of one file are merged before they are counted, so this is not ambiguous.
  EXPECT_EQ(e["status"], "resolved");
  EXPECT_EQ(e["resolved_path"], c3);
  // The link has to go before the twin is written. Through it, the twin's path would lead back to
  // C3.aif itself and there would still be one file. Removing a symlink leaves its target alone.
  fs::remove(t.path("Volumes/Boot"));
  const auto twin = t.file("Volumes/Boot" + t.path("Lib") + "/C3.aif", AIFF_HEAD);
  e = same_file();
  EXPECT_EQ(e["status"], "ambiguous");
  EXPECT_EQ(e["strategy"], "hfs-path-conversion");
  // Candidates are expected in path order, not in the order they were tried, and an ambiguous
  // entry leaves resolved_path null instead of choosing one.
  EXPECT_EQ(e["candidates"].get<Strings>(), (c3 < twin ? Strings{c3, twin} : Strings{twin, c3}));
  EXPECT_EQ(e["resolved_path"], nullptr);
  EXPECT_EQ(warnings(e), (Strings{"Multiple matching sample files were found"}));
}

// The root has no Samples folder, so the match comes from the tail of the stored path: the drive
// and Samples are dropped and Drums/Piano/C3.wav is found below the root.
TEST(Exs24Resolve, WindowsPathsAreSearchedUnderTheRootsOnly) {
  TempTree t;
  const auto root = t.dir("root");
  const auto found = t.file("root/Drums/Piano/C3.wav");
  auto e = resolve(stored("C:\\Samples\\Drums\\Piano", "C3.wav"), {root});
  EXPECT_EQ(e["strategy"], "windows-path-conversion");
  EXPECT_EQ(e["resolved_path"], found);

  // A file literally named like the drive path in the working folder is not taken.
  const fs::path cwd = fs::current_path();
  fs::current_path(t.root);
  // A backslash is an ordinary character in a POSIX file name, so this is a single file in the
  // scratch folder, spelled just like the joined reference.
  t.file("C:\\x.wav");
  e = resolve(stored("C:\\", "x.wav"), {});
  // The working folder belongs to the whole process, so it is put back before anything is checked
  // and later tests start from the usual place.
  fs::current_path(cwd);
  EXPECT_EQ(e["status"], "missing");
}

TEST(Exs24Resolve, RelativeReferencesAndRootOrder) {
  TempTree t;
  const auto first = t.dir("first"), second = t.dir("second");
  t.file("inst/Samples/hat.wav");
  // Sits one folder deeper than the copy in second, yet is the one expected: the order of the
  // roots outweighs how directly a file matches.
  const auto in_first = t.file("first/x/Samples/hat.wav");
  t.file("second/Samples/hat.wav");
  // Beside the instrument, whose folder is outside the roots: rejected, then
  // found under the first root.
  auto e = resolve(stored("Samples", "hat.wav"), {first, second}, t.path("inst"));
  EXPECT_EQ(e["status"], "resolved");
  EXPECT_EQ(e["strategy"], "search-root-relative");
  EXPECT_EQ(e["resolved_path"], in_first);
  EXPECT_EQ(warnings(e), (Strings{ESCAPED}));
  // No roots: only the exempt strategies could resolve.
  e = resolve(stored("Samples", "hat.wav"), {}, t.path("inst"));
  // The rejected file does hold a WAV header, so being audio does not excuse a relative reference
  // from staying inside the roots as it does an absolute one.
  EXPECT_EQ(warnings(e), (Strings{ESCAPED, "Sample file was not found"}));
  // Beside the instrument and inside a root.
  e = resolve(stored("Samples", "hat.wav"), {t.path("inst")}, t.path("inst"));
  EXPECT_EQ(e["strategy"], "relative-to-exs");

  // A bare name in two roots: step 7 takes the first root.
  const auto snare1 = t.file("first/deep/snare.wav");
  t.file("second/snare.wav");
  e = resolve(stored("", "snare.wav"), {first, second});
  EXPECT_EQ(e["strategy"], "basename-search");
  EXPECT_EQ(e["resolved_path"], snare1);
  // Capitals find the file through case folding.
  e = resolve(stored("", "SNARE.WAV"), {first});
  EXPECT_EQ(e["resolved_path"], snare1);

  // The first root's direct match leads outside; the pooled names of every
  // root are then ambiguous.
  const auto outside = t.file("outside/tom.wav");
  // The link's target is audio, but a bare name gets no exemption for that, so following it out of
  // the root is a rejection.
  fs::create_symlink(outside, t.path("first/tom.wav"));
  const auto tom1 = t.file("first/sub/tom.wav");
  const auto tom2 = t.file("second/tom.wav");
  e = resolve(stored("", "tom.wav"), {first, second});
  EXPECT_EQ(e["status"], "ambiguous");
  EXPECT_EQ(e["strategy"], "basename-search");
  // Neither the link nor its target is offered as a candidate, only the two files that really lie
  // inside the roots.
  EXPECT_EQ(e["candidates"].get<Strings>(), (Strings{tom1, tom2}));
  EXPECT_EQ(warnings(e), (Strings{ESCAPED, "Multiple matching sample files were found"}));
}

// Resolves five references in one run, covering a match beside the instrument, a match in a parent
// folder and three kinds of miss, then checks the report totals and what is written back to the
// document.
TEST(Exs24Resolve, WholeInstrument) {
  TempTree t;
  const auto kit = t.dir("home/Lib/Kits/Kit");
  const auto exs_path = t.file("home/Lib/Kits/Kit/Kit.exs", "");
  t.file("home/Lib/Kits/Kit/Samples/a.wav");
  const auto above = t.file("home/Lib/Drums/b.wav");  // two levels up: /Lib/Drums/b.wav
  t.file("home/Lib/Kits/c.wav");                      // only a bare name matches there
  t.file("home/Lib/Drums/notes.txt", "not audio");    // above the roots only audio counts
  std::string data;
  exs24test::Header h;
  data += exs24test::block(h, exs24test::instrument_payload(true, {}));
  h.raw_type = 3;
  // Listed out of index order on purpose, since the report must sort by index. Positions in the
  // report therefore differ from indexes: samples[1] is index 2 and samples[2] is index 5.
  const std::vector<std::tuple<std::uint32_t, std::string, std::string>> samples = {{5, "/Old/Machine/Drums", "b.wav"},
                                                                                    {0, "Samples", "a.wav"},
                                                                                    {2, "/Old/Machine", "c.wav"},
                                                                                    {7, "Elsewhere", "b.wav"},
                                                                                    {9, "/Old/Machine/Drums",
                                                                                     "notes.txt"}};
  for (const auto& [index, folder, name] : samples) {
    exs24test::Sample s;
    s.path = folder;
    s.file_name = name;
    // Must be set before the block is built; it is the key under which the parsed document stores
    // the sample.
    h.index = index;
    data += exs24test::block(h, exs24test::sample_payload(true, s));
  }
  auto doc = exs::parse_exs24_bytes(data);
  exs::ResolveOptions options;
  options.paths.home = t.path("home");
  options.apply_to_document = true;
  // Planted on a sample that will not be found, to show that a miss leaves an earlier path in
  // place while write-back is on.
  doc.samples.at(2)->resolved_path = "/earlier";
  const auto report = exs::resolve_exs24_samples(&doc, exs_path, std::nullopt, options);
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"samples", "search_roots", "resolved_count", "missing_count", "ambiguous_count",
                           "total_count", "warnings"}));
  std::vector<std::int64_t> order;
  for (const auto& e : report["samples"]) order.push_back(e["sample_index"]);
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 2, 5, 7, 9}));
  EXPECT_EQ(report["samples"][0]["strategy"], "relative-to-exs");
  EXPECT_EQ(report["samples"][1]["status"], "missing");  // a bare name never matches above
  EXPECT_EQ(report["samples"][2]["status"], "resolved");
  EXPECT_EQ(report["samples"][2]["strategy"], "parent-folder-search");
  // The stored /Old/Machine/Drums/b.wav loses its first two folders and the remaining Drums/b.wav
  // is joined to home/Lib.
  EXPECT_EQ(report["samples"][2]["resolved_path"], above);
  EXPECT_TRUE(warnings(report["samples"][2]).empty());
  EXPECT_EQ(report["samples"][3]["status"], "missing");  // relative: never searched above
  EXPECT_EQ(report["samples"][4]["status"], "missing");
  // Of the parent folders only the one that supplied a match is listed. Kits is nearer, but
  // nothing was taken from it, so it does not appear.
  EXPECT_EQ(report["search_roots"].get<Strings>(), (Strings{kit, kit + "/Samples", t.path("home/Lib")}));
  EXPECT_EQ(report["warnings"].get<Strings>(),
            (Strings{"1 sample(s) were found in " + t.path("home/Lib") + ", above the instrument's folder"}));
  EXPECT_EQ(report["resolved_count"], 2);
  EXPECT_EQ(report["missing_count"], 3);
  EXPECT_EQ(report["ambiguous_count"], 0);
  EXPECT_EQ(report["total_count"], 5);
  EXPECT_EQ(doc.samples.at(5)->resolved_path, above);
  EXPECT_EQ(doc.samples.at(2)->resolved_path, "/earlier");
  EXPECT_EQ(doc.samples.at(7)->resolved_path, std::nullopt);

  // Without writing back, the document is untouched; a parent that is a root is skipped.
  auto again = exs::parse_exs24_bytes(data);
  options.apply_to_document = false;
  // The caller's root is the instrument's nearest parent, so the climb passes over it and still
  // reaches home/Lib, which comes last in the list.
  const auto second = exs::resolve_exs24_samples(&again, exs_path, Strings{t.path("home/Lib/Kits")}, options);
  EXPECT_EQ(again.samples.at(5)->resolved_path, std::nullopt);
  EXPECT_EQ(second["samples"][2]["strategy"], "parent-folder-search");
  EXPECT_EQ(second["search_roots"].get<Strings>().back(), t.path("home/Lib"));
}

// Parents are returned nearest first, and neither home nor the volumes folder is ever among them.
// The second half shows that an oversized folder stops the search as well.
TEST(Exs24Resolve, ParentFoldersStopAtHomeVolumesAndLargeTrees) {
  TempTree t;
  const auto piano = t.dir("home/Sounds/Instruments/Piano");
  exs::ResolverPaths paths;
  paths.home = t.path("home");
  // Three levels are asked for but two come back: the third would be home, where the climb ends.
  EXPECT_EQ(exs::parent_search_roots(piano, 3, paths),
            (Strings{t.path("home/Sounds/Instruments"), t.path("home/Sounds")}));
  EXPECT_TRUE(exs::parent_search_roots(t.path("home/Sounds"), 3, paths).empty());
  EXPECT_TRUE(exs::parent_search_roots(piano, 0, paths).empty());
  EXPECT_TRUE(exs::parent_search_roots(std::nullopt, 3, paths).empty());
  // Sounds was an allowed parent above; once it is the volumes folder the climb ends before it.
  paths.volumes = t.path("home/Sounds");
  EXPECT_EQ(exs::parent_search_roots(piano, 3, paths), (Strings{t.path("home/Sounds/Instruments")}));
  EXPECT_TRUE(exs::parent_search_roots("/", 3, {}).empty());

  // A parent of more than 20 000 files ends the climb with its warning.
  const auto inst_dir = t.dir("big/mid/kit");
  // Would match Drums/far.wav from the folder big, one step above the oversized one, so a search
  // that merely skipped big/mid would find it.
  t.file("big/Drums/far.wav");
  // The bound is inclusive, which makes 20001 files, one more than the limit. They are empty, so
  // the count does not depend on their being audio.
  for (int i = 0; i <= 20000; ++i) t.file("big/mid/bulk/" + std::to_string(i) + ".wav", "");
  std::string data;
  exs24test::Header h;
  data += exs24test::block(h, exs24test::instrument_payload(true, {}));
  h.raw_type = 3;
  exs24test::Sample s;
  s.path = "/Old/Drums";
  s.file_name = "far.wav";
  data += exs24test::block(h, exs24test::sample_payload(true, s));
  auto doc = exs::parse_exs24_bytes(data);
  exs::ResolveOptions options;
  // Home lies in another branch of the tree here, so it cannot be what ends this climb.
  options.paths.home = t.path("home");
  // The instrument file itself is never created; only its folder is needed to work out where to
  // search.
  const auto report = exs::resolve_exs24_samples(&doc, inst_dir + "/kit.exs", std::nullopt, options);
  EXPECT_EQ(report["samples"][0]["status"], "missing");
  EXPECT_EQ(report["warnings"].get<Strings>(),
            (Strings{"Parent folder " + t.path("big/mid") +
                     " has more than 20000 files; samples were not searched there or above"}));
}

// Seventeen folders are passed against a limit of sixteen, so exactly one is dropped and the
// warning has to say so.
TEST(Exs24Resolve, CallerRootsAreBounded) {
  TempTree t;
  Strings roots;
  for (int i = 0; i < 17; ++i) roots.push_back(t.dir("r" + std::to_string(i)));
  // A null document is accepted as one without samples: the roots are still bounded and reported,
  // and the total is 0.
  const auto report = exs::resolve_exs24_samples(nullptr, std::nullopt, roots);
  EXPECT_EQ(report["warnings"].get<Strings>(),
            (Strings{"Only the first 16 search roots were used; 1 more were ignored."}));
  EXPECT_EQ(report["search_roots"].size(), 16u);
  EXPECT_EQ(report["total_count"], 0);
  const auto none = exs::resolve_exs24_samples(nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(none["warnings"].get<Strings>(), (Strings{"No usable search root was provided"}));
  EXPECT_TRUE(none["samples"].empty());
}

// Roots indexed ahead are taken only for the instrument and roots they were
// made for: the report is the one a fresh walk gives, never another
// instrument's or another request's.
TEST(Exs24Resolve, RootsIndexedAheadGiveTheFreshAnswer) {
  TempTree t;
  // The same sample exists beside both instruments and in Extra, so using an index made for the
  // wrong place would show up as a different resolved path.
  t.file("Lib/Kit/Samples/kick.wav");
  t.file("Other/Kit/Samples/kick.wav");
  t.file("Extra/kick.wav");
  const std::string exs_path = t.file("Lib/Kit/kit.exs", "");
  const std::string other_path = t.file("Other/Kit/kit.exs", "");
  Strings many;
  // One root over the limit of sixteen, so indexing ahead and resolving must cut the list at the
  // same point.
  for (int i = 0; i < 17; ++i) many.push_back(t.dir("r" + std::to_string(i)));

  std::string data;
  exs24test::Header h;
  data += exs24test::block(h, exs24test::instrument_payload(true, {}));
  h.raw_type = 3;
  exs24test::Sample s;
  s.path = "/Old/Machine/Samples";
  s.file_name = "kick.wav";
  data += exs24test::block(h, exs24test::sample_payload(true, s));

  struct Case {
    const char* name;
    std::optional<Strings> roots;  // of the resolution
    std::string indexed_for;       // the instrument the roots were indexed for
    std::optional<Strings> indexed_roots;
    bool indexed_defaults = true;
  };
  // The first two cases index ahead with the inputs of the resolution itself. The other three
  // differ in one input each, the instrument, the caller's roots or the default folders, and must
  // not let that index change the answer.
  const std::vector<Case> cases = {
      {"same instrument", std::nullopt, exs_path, std::nullopt},
      {"same caller roots, bounded", many, exs_path, many},
      {"another instrument", std::nullopt, other_path, std::nullopt},
      {"other caller roots", Strings{t.path("Extra")}, exs_path, std::nullopt},
      {"no default folders", std::nullopt, exs_path, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = exs::parse_exs24_bytes(data);
    // The reference answer, made without any prepared index, for the same document and roots as
    // the run below.
    const Json fresh = exs::resolve_exs24_samples(&doc, exs_path, c.roots);
    auto ahead = exs::index_search_roots(c.indexed_for, c.indexed_roots, c.indexed_defaults);
    exs::ResolveOptions options;
    // Options hold only a pointer, so ahead must stay alive through the call; each case makes its
    // own.
    options.indexed = &ahead;
    // Comparing the dumped text covers the entire report at once, including warnings, search roots
    // and the order of the keys.
    EXPECT_EQ(exs::resolve_exs24_samples(&doc, exs_path, c.roots, options).dump(), fresh.dump());
  }
}
