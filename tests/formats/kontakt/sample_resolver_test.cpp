// The resolver's ladder over real folder trees with sox-made WAV files, its
// refusal of files that are not audio, the name index with nested roots and
// its limit, and the bridge to the canonical region record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "formats/kontakt/sample_resolver.hpp"
#include "formats/kontakt/sample_search.hpp"
#include "../scratch_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using scratch::make_tone;
using scratch::ScratchDir;
using scratch::spit;

// Lib/Piano/Piano.nki with a sox-made tone copied wherever a test needs one.
class ResolverTree : public ::testing::Test {
 protected:
  // The instrument file holds just three bytes of text, since the resolver works from its path.
  // The tone lies above Lib, outside the folders that are searched, so it cannot turn up as a
  // match itself.
  ResolverTree() : dir_("kontakt-resolver") {
    fs::create_directories(lib() / "Piano");
    spit(nki(), "NKI");
    make_tone(tone_, 64);
  }
  fs::path lib() const { return dir_.path() / "Lib"; }
  fs::path piano() const { return lib() / "Piano"; }
  fs::path nki() const { return piano() / "Piano.nki"; }
  // Puts a playable copy at the given place, creating the folders on the way, and returns that
  // path for use as the expected result.
  fs::path wav(const fs::path& where) const {
    fs::create_directories(where.parent_path());
    fs::copy_file(tone_, where, fs::copy_options::overwrite_existing);
    return where;
  }
  // Each call gives a new resolver with its own, still unbuilt name index. Tests that check index
  // state must hold on to one object.
  SampleResolver resolver(std::optional<std::string> extract = std::nullopt) const {
    return SampleResolver(nki().string(), std::move(extract));
  }

  // dir_ must stay declared before tone_, whose initialiser calls dir_.path(); members are
  // initialised in the order of declaration.
  ScratchDir dir_;
  fs::path tone_ = dir_.path() / "tone.wav";
};

TEST_F(ResolverTree, EachLadderStepAnswersWithItsOwnName) {
  const fs::path kick = wav(piano() / "Samples" / "Kick.wav");
  const fs::path spaced = wav(dir_.path() / "Elsewhere" / "Kick A.wav");
  const fs::path shared = wav(lib() / "Shared" / "Snare.wav");
  const fs::path hat = wav(piano() / "Samples" / "Hat.wav");
  struct Case {
    std::string ref;
    std::string matched_by;
    fs::path expected;
  };
  // A Windows drive prefix is dropped and the rest tried below the search folders, so
  // C:\Samples\Kick.wav is found as Samples/Kick.wav beside the instrument. The dots are resolved
  // on the text alone: Extra does not exist, and a lookup on disk through "Extra/.." would fail.
  // "sibling" means that only the file name matched, as with Hat.wav, whose folders Old/Drums are
  // ignored.
  const std::vector<Case> cases = {
      {kick.string(), "absolute", kick},
      {"file://" + (dir_.path() / "Elsewhere").string() + "/Kick%20A.wav", "absolute", spaced},
      {R"(C:\Samples\Kick.wav)", "relative", kick},
      {"/C:/Samples/Kick.wav", "relative", kick},
      {"Samples/./Extra/../Kick.wav", "relative", kick},
      {"../Shared/Snare.wav", "relative", shared},
      {"Old/Drums/Hat.wav", "sibling", hat},
      {R"(D:\Old Library\Drums\Hat.wav)", "sibling", hat},
      {"  Samples//Kick.wav \t", "relative", kick},
  };
  // One resolver serves all the cases, which lets the single check after the loop speak for every
  // one of them.
  SampleResolver r = resolver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const Json out = r.resolve(c.ref);
    EXPECT_EQ(out["status"], "resolved");
    EXPECT_EQ(out["matched_by"], c.matched_by);
    EXPECT_EQ(out["resolved"], c.expected.string());
    // The reference comes back exactly as given, with its outer spaces and backslashes; the
    // cleaned form has a field of its own.
    EXPECT_EQ(out["original"], c.ref);
  }
  EXPECT_FALSE(r.index_built()) << "no reference needed the name index";
}

TEST_F(ResolverTree, RecordKeysComeInTheirOrder) {
  const Json out = resolver().resolve("nothing/here.wav");
  std::vector<std::string> keys;
  for (const auto& item : out.items()) keys.push_back(item.key());
  // The keys are compared in sequence, so the order of the record is fixed along with its content.
  EXPECT_EQ(keys, (std::vector<std::string>{"original", "normalized", "resolved", "status", "matched_by"}));
  EXPECT_EQ(out["normalized"], "nothing/here.wav");
  EXPECT_EQ(out["status"], "missing");
  EXPECT_TRUE(out["matched_by"].is_null());
  EXPECT_TRUE(out["resolved"].is_null());
}

TEST_F(ResolverTree, EmptyReferencesNeverReachTheIndex) {
  wav(piano() / "Samples" / "Kick.wav");
  SampleResolver r = resolver();
  // The NUL string needs its explicit length, or it would be built as an empty string and repeat
  // the case before it. Kick.wav is there to be found, so an empty name that slipped through would
  // have something to match.
  for (const Json& ref : {Json(nullptr), Json(""), Json("   "), Json(std::string("\0\0\0", 3)), Json(" \t\n")}) {
    SCOPED_TRACE(ref.dump());
    const Json out = r.resolve(ref);
    EXPECT_EQ(out["status"], "empty-reference");
    EXPECT_TRUE(out["matched_by"].is_null());
    EXPECT_TRUE(out["resolved"].is_null());
    EXPECT_EQ(out["normalized"], "");
  }
  EXPECT_FALSE(r.index_built());
  EXPECT_EQ(r.scanned_files(), 0);
}

TEST_F(ResolverTree, AFileThatIsNotAudioEndsTheSearch) {
  spit(piano() / "notes.txt", "not audio");
  // A WAV of the same stem further down the ladder must not be offered instead.
  wav(piano() / "Samples" / "notes.wav");
  fs::create_directories(lib() / "Secrets");
  spit(lib() / "Secrets" / "passwd", "root");
  SampleResolver r = resolver();
  // The same kind of refusal is reached by a bare name, an absolute path, a path through the
  // parent and a file URL. The record says "missing", and matched_by alone tells that a file was
  // there but was turned down.
  for (const std::string& ref :
       std::vector<std::string>{"notes.txt", (lib() / "Secrets" / "passwd").string(), "../Secrets/passwd",
                                "file://" + (lib() / "Secrets").string() + "/passwd"}) {
    SCOPED_TRACE(ref);
    const Json out = r.resolve(ref);
    EXPECT_EQ(out["status"], "missing");
    EXPECT_EQ(out["matched_by"], "refused-not-audio");
    EXPECT_TRUE(out["resolved"].is_null());
  }
  EXPECT_FALSE(r.index_built());
  // Without the check the ladder hands the file on.
  EXPECT_EQ(r.resolve_any("notes.txt")["matched_by"], "relative");
}

TEST_F(ResolverTree, CaseDifferencesAreFoundThroughTheIndexOnceForEveryWalkThatReachesTheFile) {
  // The Sub folder keeps the file out of reach of the direct tests, which look in the search
  // folders themselves and not below them.
  const fs::path kick = wav(piano() / "Samples" / "Sub" / "Kick.wav");
  SampleResolver r = resolver();
  const Json out = r.resolve("kick.WAV");
  EXPECT_EQ(out["status"], "resolved");
  // The instrument folder, its Samples folder and the parent all reach it.
  EXPECT_EQ(out["matched_by"], "case-insensitive+ambiguous");
  EXPECT_EQ(out["resolved"], kick.string());
  // Files are counted per visit: one file reached by three walks counts three times, here and
  // toward the index limit.
  EXPECT_EQ(r.scanned_files(), 3);
  EXPECT_FALSE(r.index_truncated());
}

TEST_F(ResolverTree, AFileReachedByOneWalkOnlyIsUnambiguous) {
  // Beside the parent only: the parent folder's walk is the one that reaches it.
  const fs::path loop = wav(lib() / "Loops" / "Deep" / "Loop.WAV");
  SampleResolver r = resolver();
  // The index is keyed by the file name without regard to case, so the folder "Other" in the
  // reference plays no part.
  const Json out = r.resolve("Other/loop.wav");
  EXPECT_EQ(out["matched_by"], "case-insensitive");
  EXPECT_EQ(out["resolved"], loop.string());
}

TEST_F(ResolverTree, TwoFilesOfOneNameAnswerTheFirstWalked) {
  const fs::path a = wav(piano() / "Samples" / "A" / "Kick.wav");
  const fs::path b = wav(piano() / "Samples" / "B" / "Kick.wav");
  SampleResolver r = resolver();
  // The spelling is exact, but neither file lies directly in a search folder, so the answer still
  // comes from the index step and carries its name.
  const Json out = r.resolve("Kick.wav");
  EXPECT_EQ(out["matched_by"], "case-insensitive+ambiguous");
  // Whichever the listing gave first: it must be one of the two real files.
  EXPECT_TRUE(out["resolved"] == a.string() || out["resolved"] == b.string()) << out.dump();
}

TEST_F(ResolverTree, TheIndexIsBuiltOnceAndDoesNotSeeLaterFiles) {
  wav(piano() / "Samples" / "Deep" / "One.wav");
  SampleResolver r = resolver();
  // This first lookup that the direct tests cannot answer builds the index; the count taken next
  // is that of the finished walk.
  EXPECT_EQ(r.resolve("one.wav")["status"], "resolved");
  const std::int64_t scanned = r.scanned_files();
  wav(piano() / "Samples" / "Deep" / "Two.wav");
  // The different case matters: the file is on disk by now, and only the old index stands between
  // the reference and a match.
  EXPECT_EQ(r.resolve("two.WAV")["status"], "missing");
  EXPECT_EQ(r.scanned_files(), scanned);
  // A fresh resolver sees it.
  EXPECT_EQ(resolver().resolve("two.WAV")["status"], "resolved");
}

TEST_F(ResolverTree, TheIndexStopsFourLevelsBelowARootAndSkipsLinksAndUnreadableFolders) {
  // Below Lib/Piano/Samples: a/b/c/d is four levels down, its files count; e is not entered.
  wav(piano() / "Samples" / "a" / "b" / "c" / "d" / "Four.wav");
  wav(piano() / "Samples" / "a" / "b" / "c" / "d" / "e" / "Five.wav");
  const fs::path outside = wav(dir_.path() / "Outside" / "Linked.wav");
  // The link leads to a real WAV, so the "missing" answer for linked.WAV shows that the walk does
  // not enter linked folders.
  fs::create_directory_symlink(dir_.path() / "Outside", piano() / "Samples" / "link");
  fs::create_symlink(dir_.path() / "missing.wav", piano() / "Samples" / "dangling.txt");
  wav(piano() / "Samples" / "Locked" / "Hidden.wav");
  ::chmod((piano() / "Samples" / "Locked").c_str(), 0);
  SampleResolver r = resolver();
  EXPECT_EQ(r.resolve("FOUR.wav")["status"], "resolved");
  EXPECT_EQ(r.resolve("five.WAV")["status"], "missing");
  EXPECT_EQ(r.resolve("linked.WAV")["status"], "missing");
  // Root may read a folder whatever its mode, so this holds only for an ordinary user.
  if (::geteuid() != 0) {
    EXPECT_EQ(r.resolve("hidden.WAV")["status"], "missing");
  }
  ::chmod((piano() / "Samples" / "Locked").c_str(), 0755);
  // A link to a file is followed by the direct tests.
  fs::create_symlink(outside, piano() / "Samples" / "Alias.wav");
  // The link was made after the index was built and is found all the same, because the direct
  // tests ask the disk each time. The answer is the link's own path, not that of its target.
  const Json alias = r.resolve("Alias.wav");
  EXPECT_EQ(alias["matched_by"], "sibling");
  EXPECT_EQ(alias["resolved"], (piano() / "Samples" / "Alias.wav").string());
}

TEST_F(ResolverTree, TheIndexCountsAudioFilesOnlyAndStopsAtItsLimit) {
  // Reached by the parent's walk only, so each file is entered once; text
  // files beside them do not count toward the limit.
  const fs::path deep = lib() / "Bank" / "Deep";
  fs::create_directories(deep);
  // The files are empty: the index goes by the extension and does not open them. They are named
  // from a0 up to the limit minus one.
  for (int i = 0; i < INDEX_FILE_LIMIT; ++i) spit(deep / ("a" + std::to_string(i) + ".wav"), "");
  for (int i = 0; i < 100; ++i) spit(deep / ("t" + std::to_string(i) + ".txt"), "");
  // The extraction folder is the last root: its walk comes after the limit.
  const fs::path extract = dir_.path() / "Extract";
  wav(extract / "Sub" / "Late.wav");
  SampleResolver r = resolver(extract.string());
  EXPECT_EQ(r.resolve("LATE.wav")["status"], "missing");
  EXPECT_EQ(r.scanned_files(), INDEX_FILE_LIMIT);
  // The flag means that an audio file was left out, not merely that the limit was reached; the
  // second half of this test ends on the same count without it.
  EXPECT_TRUE(r.index_truncated());
  // Names entered before the limit can still be looked up. The folder x does not exist and the
  // case differs, which leaves the index as the only way to a match.
  EXPECT_EQ(r.resolve("x/A0.WAV")["matched_by"], "case-insensitive");
  EXPECT_EQ(r.resolve("x/A49999.WAV")["matched_by"], "case-insensitive");

  // One audio file fewer and the same tree is indexed whole.
  fs::remove(deep / "a0.wav");
  // One file fewer in Deep leaves LIMIT - 1, and Late.wav fills the last place exactly.
  SampleResolver whole = resolver(extract.string());
  EXPECT_EQ(whole.resolve("LATE.wav")["matched_by"], "case-insensitive");
  EXPECT_EQ(whole.scanned_files(), INDEX_FILE_LIMIT);
  EXPECT_FALSE(whole.index_truncated());
}

TEST_F(ResolverTree, RootsFollowTheSearchOrder) {
  // The folders are created in another order than the expected list, so the result must follow the
  // built-in order and not that of creation.
  for (const char* name : {"Audio", "Samples", "Piano Samples", "Piano_Samples", "Piano"})
    fs::create_directories(piano() / name);
  fs::create_directories(lib() / "Resources");
  fs::create_directories(lib() / "samples");
  fs::create_directories(dir_.path() / "Extract" / "Samples");
  // A search folder has to be a directory; this plain file must not appear in the list.
  spit(piano() / "Sample", "a file, not a folder");
  const SampleResolver r = resolver((dir_.path() / "Extract").string());
  // The instrument's folder and its subfolders come first, then the parent with its own, and the
  // extraction folder last. Moving an entry changes which of several files with one name is
  // returned.
  const std::vector<std::string> expected = {piano().string(),
                                             (piano() / "Piano").string(),
                                             (piano() / "Piano_Samples").string(),
                                             (piano() / "Piano Samples").string(),
                                             (piano() / "Samples").string(),
                                             (piano() / "Audio").string(),
                                             lib().string(),
                                             (lib() / "samples").string(),
                                             (lib() / "Resources").string(),
                                             (dir_.path() / "Extract").string(),
                                             (dir_.path() / "Extract" / "Samples").string()};
  EXPECT_EQ(r.roots(), expected);
  EXPECT_EQ(r.nki_dir(), piano().string());
}

TEST(SampleSearchRoots, RelativePathsAreTakenFromTheWorkingFolderAndRepeatsDropped) {
  ScratchDir dir("kontakt-roots");
  fs::create_directories(dir.path() / "Inst" / "Samples");
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  // The second argument names the instrument's own folder again, so it adds nothing to the list.
  // Inst.nki itself does not exist; only its path is used.
  const auto roots = sample_search_roots("Inst/./Inst.nki", std::string("Inst"));
  // The working folder is shared by the whole process and is set back before the check.
  fs::current_path(saved);
  EXPECT_EQ(roots, (std::vector<std::string>{(dir.path() / "Inst").string(), (dir.path() / "Inst" / "Samples").string(),
                                             dir.path().string()}));
}

TEST(SampleSearchRoots, AnInstrumentAtTheRootAddsNoParentEntries) {
  const auto roots = sample_search_roots("/nothing-here-at-all.nki");
  // The parent of "/" is "/" again, which would enter the same folder twice.
  EXPECT_EQ(roots.front(), "/");
  EXPECT_EQ(std::count(roots.begin(), roots.end(), "/"), 1);
  // A NUL inside the path names no folder rather than the text before it.
  const auto with_nul = sample_search_roots(std::string("/tmp\0/x.nki", 11));
  EXPECT_EQ(std::count(with_nul.begin(), with_nul.end(), "/tmp"), 0);
  for (const std::string& root : with_nul) EXPECT_EQ(root.find('\0'), std::string::npos);
}

TEST_F(ResolverTree, BridgeGivesTheCanonicalRecordWithItsDecodeState) {
  const fs::path kick = wav(piano() / "Samples" / "Kick.wav");
  spit(piano() / "Pad.ncw", "NCW bytes");
  const Json raw = {{"low_key", 36}, {"high_key", 40}, {"root_key", 38}, {"low_vel", 1}, {"high_vel", 100}};
  // The reference is recorded as given, while the path found for it goes into a separate field;
  // the last argument is copied into mapping_source.
  const Json resolved = apply_app_region_schema(raw, "Old\\Kick.wav", kick.string(), "native");
  EXPECT_EQ(resolved["absolute_path"], kick.string());
  EXPECT_EQ(resolved["originalSampleReference"], "Old\\Kick.wav");
  EXPECT_EQ(resolved["mapping_source"], "native");
  EXPECT_EQ(resolved["resolution_status"], "resolved");
  EXPECT_EQ(resolved["decode_status"], "decoded");
  EXPECT_EQ(resolved["playable"], true);
  EXPECT_EQ(resolved["lokey"], 36);
  EXPECT_EQ(resolved["pitch_keycenter"], 38);
  // The key fields are renamed, not duplicated: low_key becomes lokey and root_key becomes
  // pitch_keycenter.
  EXPECT_FALSE(resolved.contains("low_key"));
  EXPECT_EQ(raw.size(), 5u) << "the input record is left as it is";

  // The file exists and was found, yet its container cannot be decoded, so it gets a status
  // different from "missing" and is not playable. Without a fourth argument the mapping source is
  // "fallback".
  const Json ncw = apply_app_region_schema(raw, "Pad.ncw", (piano() / "Pad.ncw").string());
  EXPECT_EQ(ncw["resolution_status"], "unsupported_container");
  EXPECT_EQ(ncw["decode_status"], "unsupported_codec");
  EXPECT_EQ(ncw["mapping_source"], "fallback");
  EXPECT_EQ(ncw["playable"], false);

  // A null path stands for a reference that was not found; the region record is still produced,
  // marked as not playable.
  const Json missing = apply_app_region_schema(raw, "Gone.wav", nullptr);
  EXPECT_EQ(missing["resolution_status"], "missing");
  EXPECT_EQ(missing["playable"], false);
  EXPECT_TRUE(missing["absolute_path"].is_null());
}

}  // namespace
}  // namespace qm::formats::kontakt
