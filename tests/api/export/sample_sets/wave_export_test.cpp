// One WAV/AIFF export request: file names in both modes, where a region's
// sample is found (its own paths, the output folder, the allowed roots), the
// span written, the record of created files, and the SFZ export's sample
// format. Real folders, links and sox-made files in a sandbox.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../../app/storage/storage_support.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "model/span_writer.hpp"
#include "../../processing/processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::q;
using test::run;

// Plain stems: no layer, note or velocity parts.
Json plain_payload(Json extra = Json::object()) {
  Json p = {
      {"regions", Json::array()}, {"add_layer_name", false}, {"add_root_key_name", false}, {"add_velocity", false}};
  // Assigning by key lets an extra replace a default as well as add to it, so a test can switch
  // one naming part back on without restating the others.
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// A zone on the single key 60 over the full velocity range. Extras replace these values in the
// same way, so {"lokey", 61} changes the low key and leaves the high key at 60.
Json region(const std::string& sample, Json extra = Json::object()) {
  Json r = {{"sample", sample}, {"pitch_keycenter", 60}, {"lokey", 60}, {"hikey", 60}, {"lovel", 0}, {"hivel", 127}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// Each test gets its own fixture object, so roots registered and files written through one sandbox
// do not carry into the next test. Tests that search the allowed roots must call allow()
// themselves, because SetUp makes the output folder but registers nothing.
class WaveExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = sandbox_.root() / "work";
    out_ = work_ / "out";
    fs::create_directories(out_);
  }

  fs::path wav(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Writes 0.01 s at 44100 Hz, which is 441 mono frames of 16 bits. The -D switch turns dither
    // off, so repeated calls give the same audio.
    run("sox -D -n -r 44100 -c 1 -b 16 " + q(path) + " synth 0.01 sine 440");
    return path;
  }

  void allow(const fs::path& folder) {
    // The folder is made first so that the root already exists when it is registered.
    fs::create_directories(folder);
    sandbox_.roots().register_root(folder.string());
  }

  // The 400 detail of a failed resolution.
  Json failure(const WaveExport& ex, const Json& r) {
    // Only HttpError is caught here, so any other exception type escapes and fails the calling
    // test by itself.
    try {
      ex.resolve_region_sample_path(r);
    } catch (const http::HttpError& e) {
      // A non-fatal check is needed because gtest's ASSERT macros cannot be used in a function
      // that returns a value. The detail is still returned after a wrong status, so the caller's
      // own checks run too.
      EXPECT_EQ(e.status(), 400);
      return e.detail();
    }
    ADD_FAILURE() << "resolved " << r.dump();
    return nullptr;
  }

  qm::test::StorageSandbox sandbox_;
  fs::path work_;
  fs::path out_;
};

// ---------------------------------------------------------------------------
// Settings and names

TEST(WaveExportNames, CleanNameTable) {
  // Null, false, 0 and the empty string all fall back to "Region", while 7 becomes its text. A run
  // of forbidden characters turns into one underscore ("a//b" gives "a_b"), and so does a run of
  // control bytes, though 0x7f is kept. Spaces, dots and underscores are stripped from both ends,
  // and a name with nothing left, such as "...", falls back as well. The control byte row is split
  // into two literals because "\x1fb" would be read as one longer hex escape.
  const struct {
    Json in;
    const char* out;
  } cases[] = {
      {nullptr, "Region"},
      {false, "Region"},
      {0, "Region"},
      {"", "Region"},
      {"a/b:c", "a_b_c"},
      {"a//b", "a_b"},
      {"a\x01\x1f"
       "b",
       "a_b"},
      {" ._Name_. ", "Name"},
      {"...", "Region"},
      {"___", "Region"},
      {"CON", "CON"},
      {"Crème Brûlée", "Crème Brûlée"},
      {"del\x7f", "del\x7f"},
      {7, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(WaveExport::clean_name(c.in), c.out) << c.in.dump();
}

TEST(WaveExportNames, ProjectNameAndFormatSettings) {
  // The choice between the two names comes before the trim: a blank instrument_name is still
  // chosen over "Pads", and having nothing left after trimming it gives the default name. A null
  // one is passed over, so the next case reaches project_name.
  EXPECT_EQ(WaveExport(Json{{"instrument_name", "   "}, {"project_name", "Pads"}}).project_name(),
            WAVE_EXPORT_DEFAULT_NAME);
  EXPECT_EQ(WaveExport(Json{{"instrument_name", nullptr}, {"project_name", " Pads "}}).project_name(), "Pads");
  EXPECT_EQ(WaveExport(Json{{"instrument_name", " Keys "}, {"project_name", "Pads"}}).project_name(), "Keys");
  EXPECT_EQ(WaveExport(Json{{"output_dir", "  /x/y  "}}).output_dir(), "/x/y");

  const struct {
    Json format;
    bool pa5x;
    bool supported;
    const char* ext;
    bool aiff;
  } cases[] = {
      {" AIFF ", false, true, ".aif", true}, {"aif", false, true, ".aif", true}, {"aiff", true, true, ".wav", false},
      {nullptr, false, true, ".wav", false}, {"", false, true, ".wav", false},   {"WAV", false, true, ".wav", false},
      {"flac", false, false, ".wav", false},
  };
  // The format is compared without outer spaces or letter case, so " AIFF " matches. The pa5x_safe
  // flag turns an AIFF request into WAV and still counts it as supported. An unknown format also
  // reports ".wav", so the extension alone does not reveal a refused format; format_supported()
  // does.
  for (const auto& c : cases) {
    const WaveExport ex(Json{{"audio_format", c.format}, {"pa5x_safe", c.pa5x}});
    EXPECT_EQ(ex.format_supported(), c.supported) << c.format.dump();
    EXPECT_EQ(ex.out_extension(), c.ext) << c.format.dump();
    EXPECT_EQ(ex.is_aiff(), c.aiff) << c.format.dump();
    EXPECT_EQ(ex.out_container().has_value(), c.aiff) << c.format.dump();
  }
  // An unsupported format keeps its name rather than being replaced by "wav".
  EXPECT_EQ(WaveExport(Json{{"audio_format", "flac"}}).audio_format(), "flac");
}

// Names are compared without letter case, so "Kick.wav" and "kick.wav" collide, as they would on a
// case-insensitive file system. The later name keeps its own spelling and takes the counter.
TEST(WaveExportNames, LetterCaseCollisionGetsCounterAndIsLogged) {
  WaveExport ex(plain_payload());
  model::UsedNames used;
  // The line per region is written at the detail level only.
  ::testing::internal::CaptureStdout();
  (void)ex.output_name(region("Snare.wav"), 0, used);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Starts the second half with no names taken. The first capture has already been read, which
  // ends it; gtest allows one stdout capture at a time.
  used = model::UsedNames();
  set_log_detail(true);
  ::testing::internal::CaptureStdout();
  // The layer name is logged as received even though add_layer_name is false and it stays out of
  // the file name.
  const std::string first = ex.output_name(region("Kick.wav", {{"layerName", "Top"}}), 0, used);
  const std::string second = ex.output_name(region("kick.wav"), 1, used);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The detail level lives outside the test's own objects, so it is put back before the checks and
  // later tests see the default level.
  set_log_detail(false);
  EXPECT_EQ(first, "Kick.wav");
  EXPECT_EQ(second, "kick_2.wav");
  // The first holder of a name gets no suffix, so no collision may be reported for it.
  EXPECT_EQ(log.find("naming collision — appended suffix: Kick.wav"), std::string::npos);
  EXPECT_NE(log.find("[EXPORT WAVE] naming collision — appended suffix: kick_2.wav\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[EXPORT WAVE NAMING] regionId=Kick.wav sampleId=None layerIndex=None "
                     "layerNameReceived='Top' finalFilename=Kick.wav\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("layerNameReceived=None finalFilename=kick_2.wav"), std::string::npos) << log;
}

// The id is four characters derived from the region's naming values, so two regions alike in those
// values get the same id and are told apart by the counter alone. The third region differs in
// lokey and therefore gets another id.
TEST(WaveExportNames, LogicIdNamesAndAiffExtension) {
  WaveExport ex(plain_payload({{"use_logic_id_name", true}, {"audio_format", "aiff"}}));
  model::UsedNames used;
  const Regex shape(R"(^Pad-[0-9A-Z]{4}\.aif$)");
  const std::string a = ex.output_name(region("Pad.wav"), 0, used);
  const std::string b = ex.output_name(region("Pad.wav"), 1, used);
  const std::string c = ex.output_name(region("Pad.wav", {{"lokey", 61}}), 2, used);
  EXPECT_TRUE(shape.match(a)) << a;
  // Dropping the four characters of ".aif" leaves the stem with its id, and the counter follows
  // the id: "Pad-XXXX.aif" is followed by "Pad-XXXX_2.aif".
  EXPECT_EQ(b, a.substr(0, a.size() - 4) + "_2.aif");
  EXPECT_TRUE(shape.match(c)) << c;
  EXPECT_NE(c, a) << "a different identity gives a different id";
  // The trim is no part of the naming record, so it never changes the id.
  model::UsedNames fresh;
  EXPECT_EQ(ex.output_name(region("Pad.wav", {{"sampleStart", 100}, {"loop_start", 5}}), 0, fresh), a);
}

// An absent flag and a null flag differ: without the keys, note and velocity are added (key 60
// gives "C4", hivel 100 gives "v-100"), while an explicit null turns each part off and leaves the
// bare "Flute.wav".
TEST(WaveExportNames, NullFlagsReadFalseAbsentFlagsTakeDefaults) {
  model::UsedNames used;
  WaveExport defaults(Json{{"regions", Json::array()}});
  const std::string full = defaults.output_name(region("Flute.wav", {{"hivel", 100}}), 0, used);
  EXPECT_NE(full.find("C4"), std::string::npos) << full;
  EXPECT_NE(full.find("v-100"), std::string::npos) << full;

  WaveExport nulls(Json{{"add_velocity", nullptr}, {"add_root_key_name", nullptr}, {"add_layer_name", nullptr}});
  model::UsedNames used2;
  EXPECT_EQ(nulls.output_name(region("Flute.wav", {{"hivel", 100}, {"layerName", "Soft"}}), 0, used2), "Flute.wav");

  // Hardware-safe names keep note and velocity whatever the request says,
  // and are always WAV.
  WaveExport pa5x(Json{{"pa5x_safe", true}, {"add_velocity", false}, {"audio_format", "aiff"}});
  model::UsedNames used3;
  const std::string safe =
      pa5x.pa5x_output_name(WaveExport::region_to_naming_dict(region("Flute.wav", {{"hivel", 100}})), used3);
  EXPECT_NE(safe.find("v-100"), std::string::npos) << safe;
  EXPECT_EQ(safe.substr(safe.size() - 4), ".wav");
}

TEST(WaveExportNames, NamingRecordHoldsExactlyTheNamingKeys) {
  const Json dict = WaveExport::region_to_naming_dict(region("a.wav", {{"start", 5}, {"layerName", "L"}}));
  // Naming keys the region lacks are still present, holding null, so the count stays at 25
  // whatever the region carries. The first and last key checks pin the order as well, which relies
  // on Json keeping insertion order.
  ASSERT_EQ(dict.size(), 25u);
  EXPECT_EQ(dict.begin().key(), "sample");
  EXPECT_EQ((--dict.end()).key(), "captureVelocity");
  EXPECT_EQ(dict["layerName"], "L");
  EXPECT_TRUE(dict["absolute_path"].is_null());
  EXPECT_FALSE(dict.contains("start"));
}

TEST_F(WaveExportTest, NameRefusedBesideASourceIsNeverHandedOut) {
  const fs::path source = wav(out_ / "Kick.wav");
  const fs::path other = wav(work_ / "elsewhere" / "Kick.wav");
  WaveExport ex(plain_payload({{"output_dir", out_.string()}}));
  // The set holds the keys of the first source alone. That file lies in the output folder under
  // the very name the export would pick first.
  model::FileKeys sources = ex.cached_file_keys(source.string());
  model::UsedNames used;
  const Json r1 = region(source.string());
  const Json r2 = region(other.string());
  // name_clear_of_sources calls the lambda again when a name lands on a source. "Kick.wav" is
  // refused and the next call gives "Kick_2.wav". The refused name stays taken in `used`, so the
  // second region moves on to "Kick_3.wav" instead of being offered "Kick.wav" again.
  const std::string n1 =
      model::name_clear_of_sources([&] { return ex.output_name(r1, 0, used); }, out_.string(), sources);
  const std::string n2 =
      model::name_clear_of_sources([&] { return ex.output_name(r2, 1, used); }, out_.string(), sources);
  EXPECT_EQ(n1, "Kick_2.wav");
  EXPECT_EQ(n2, "Kick_3.wav");
}

TEST(WaveExportNames, RoundRobinValueTable) {
  // A null or unreadable value is passed over for the next key: "x" is skipped and the text "4" is
  // read as 4. roundRobinIndex wins over seq_position when both hold numbers. Values below one end
  // as 1, and fractions are cut, so 2.9 gives 2.
  const struct {
    Json region;
    std::int64_t rr;
  } cases[] = {
      {Json::object(), 1},
      {{{"roundRobinIndex", 0}}, 1},
      {{{"roundRobinIndex", -3}}, 1},
      {{{"roundRobinIndex", nullptr}, {"seq_position", 3}}, 3},
      {{{"roundRobinIndex", 2}, {"seq_position", 5}}, 2},
      {{{"roundRobin", "x"}, {"round_robin", "4"}}, 4},
      {{{"roundRobin", 2.9}}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(WaveExport::rr_value(c.region), c.rr) << c.region.dump();
}

// ---------------------------------------------------------------------------
// Resolution

TEST_F(WaveExportTest, StageOneFindsOwnPathsAndTheOutputFolder) {
  // The root covers both the source folder and the output folder, so all three files are readable
  // and what differs is where each is found.
  allow(work_);
  const fs::path direct = wav(work_ / "src" / "direct.wav");
  const fs::path in_samples = wav(out_ / "Samples" / "in_samples.wav");
  const fs::path bare = wav(out_ / "bare.wav");
  WaveExport ex(Json{{"output_dir", " " + out_.string() + " "}});
  EXPECT_EQ(ex.resolve_region_sample_path(region("whatever.wav", {{"absolute_path", direct.string()}})),
            direct.string());
  // The stored folders no longer exist, so the file is found by its last name part under "Samples"
  // in the output folder. The next case finds its file directly in the output folder. The spaces
  // around output_dir are trimmed before either lookup.
  EXPECT_EQ(ex.resolve_region_sample_path(region("Old/Folder/in_samples.wav")), in_samples.string());
  EXPECT_EQ(ex.resolve_region_sample_path(region("bare.wav")), bare.string());
}

// Files found through the roots come back as canonical paths. Matches are counted by real file:
// the link to "same.wav" in the second root is the same file as its target, so the name stays
// unambiguous.
TEST_F(WaveExportTest, StageTwoSearchesTheAllowedRootsOnce) {
  const fs::path a = work_ / "a";
  const fs::path b = work_ / "b";
  allow(a);
  allow(b);
  const fs::path only_a = wav(a / "Samples" / "only_a.wav");
  wav(a / "twice.wav");
  wav(b / "twice.wav");
  wav(a / "same.wav");
  fs::create_symlink(a / "same.wav", b / "same.wav");
  wav(a / "x" / "inner.wav");
  wav(a / "inner.wav");

  WaveExport ex(Json{{"output_dir", out_.string()}});
  EXPECT_EQ(ex.resolve_region_sample_path(region("lost/only_a.wav")), fs::canonical(only_a).string());
  EXPECT_EQ(ex.resolve_region_sample_path(region("same.wav")), fs::canonical(a / "same.wav").string());

  // "twice.wav" exists once in each root. "x/inner.wav" is ambiguous within a single root, because
  // both its relative path and its bare name match there, as two different files. The two copies
  // of "twice.wav" come from the same sox command, so equal sound does not make them one sample.
  for (const char* sample : {"twice.wav", "x/inner.wav"}) {
    const Json detail = failure(ex, region(sample));
    const std::string name = fs::path(sample).filename().string();
    EXPECT_EQ(detail["message"], "Sample file ambiguous: " + name +
                                     " exists in several known folders and none of them is this project — "
                                     "re-link the sample.");
    // The message carries the bare file name, while this field returns the sample text exactly as
    // the region gave it.
    EXPECT_EQ(detail["sample"], sample);
  }
}

// A sample named by its full path that is gone is missing, whatever file of
// its name another root holds: the set is never written from another sound.
TEST_F(WaveExportTest, ASampleNamedByItsPathIsNeverTakenFromAnotherRoot) {
  const fs::path other = work_ / "other";
  allow(other);
  wav(other / "q.wav");
  WaveExport ex(Json{{"output_dir", out_.string()}});
  // The "missing" folder is never created. The loop then names this path through absolute_path,
  // through the sample itself and through filePath; in the last case the relative sample
  // "Samples/q.wav" must not reopen the search by name.
  const std::string gone = (work_ / "missing" / "q.wav").string();
  for (const Json& named :
       {region("q.wav", {{"absolute_path", gone}}), region(gone), region("Samples/q.wav", {{"filePath", gone}})}) {
    SCOPED_TRACE(named.dump());
    EXPECT_EQ(failure(ex, named)["message"], "Sample file missing: q.wav");
  }
  // A name alone is still looked for there.
  EXPECT_EQ(ex.resolve_region_sample_path(region("lost/q.wav")), fs::canonical(other / "q.wav").string());
}

TEST_F(WaveExportTest, MissingSampleDetailsListTheTriedPathsOnce) {
  allow(work_);
  fs::create_symlink(work_ / "gone.wav", work_ / "link.wav");  // dangling: same real file as gone.wav
  WaveExport ex(Json{{"output_dir", out_.string()}});

  const Json detail = failure(ex, region("sub/gone.wav", {{"absolute_path", (work_ / "link.wav").string()},
                                                          {"filePath", (work_ / "gone.wav").string()},
                                                          {"samplePath", "rel/x.wav"}}));
  EXPECT_EQ(detail.begin().key(), "message");
  EXPECT_EQ(detail["message"], "Sample file missing: gone.wav");
  // The region's own paths come first, then the output folder joined with the full sample, with
  // "Samples" and the bare name, and with the bare name alone. The filePath entry is absent
  // because it resolves to the same file as the link listed first.
  const Json expected = {(work_ / "link.wav").string(),
                         "rel/x.wav",
                         "sub/gone.wav",
                         (out_ / "sub/gone.wav").string(),
                         (out_ / "Samples/gone.wav").string(),
                         (out_ / "gone.wav").string()};
  EXPECT_EQ(detail["tried"], expected);

  // With no path and no sample name there is nothing to try, so the list is empty and the output
  // folder itself is not reported. In the check after it, the name in the message comes from
  // absolute_path because the sample is empty.
  const Json unknown = failure(ex, region(""));
  EXPECT_EQ(unknown["message"], "Sample file missing: unknown");
  EXPECT_EQ(unknown["tried"], Json::array());
  EXPECT_EQ(failure(ex, region("", {{"absolute_path", "/no/where/abs.wav"}}))["message"],
            "Sample file missing: abs.wav");

  // A leading "~" names the home folder.
  const Json home = failure(ex, region("", {{"absolute_path", "~/nothing.wav"}}));
  EXPECT_EQ(home["tried"], Json::array({Json((sandbox_.home() / "nothing.wav").string())}));
}

TEST_F(WaveExportTest, FoldersAndFilesOutsideTheRootsAreNeverSamples) {
  allow(work_);
  // Both folders carry the sample's name where the search looks, one in the output folder and one
  // in the root. Existing is not enough; a match has to be a file.
  fs::create_directories(out_ / "kick.wav");
  fs::create_directories(work_ / "kick.wav");
  WaveExport ex(Json{{"output_dir", out_.string()}});
  EXPECT_EQ(failure(ex, region("kick.wav"))["message"], "Sample file missing: kick.wav");

  const fs::path outside = wav(sandbox_.root() / "private" / "secret.wav");
  fs::create_symlink(outside, work_ / "door.wav");
  // The link lies inside an allowed root, but its target does not. Both paths must be refused,
  // which shows that access is decided by the real file and not by where the link sits.
  for (const fs::path& p : {outside, work_ / "door.wav"}) {
    try {
      ex.resolve_region_sample_path(region("x.wav", {{"absolute_path", p.string()}}));
      ADD_FAILURE() << p;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      // A refused path answers with a plain string, unlike the object with "message" and "tried"
      // that a missing sample gives.
      EXPECT_EQ(e.detail(), "Path is outside allowed directories.");
    }
  }
  // A sample name that climbs out of a root is not found through that root.
  EXPECT_EQ(failure(ex, region("../private/secret.wav"))["message"], "Sample file missing: secret.wav");

  // The export's own bake folder counts as readable.
  ex.set_bake_dir(sandbox_.root() / "private");
  // The same path was refused above, so this step has to stay last: the bake folder is set on the
  // same export object and would change the earlier results.
  EXPECT_EQ(ex.resolve_region_sample_path(region("x.wav", {{"absolute_path", outside.string()}})), outside.string());
}

// ---------------------------------------------------------------------------
// Bounds and claims

TEST(WaveExportBounds, Table) {
  // An absent apply_region_trim means on, while null means off.
  const Json trim_on = Json::object();
  const Json trim_off = {{"apply_region_trim", false}};
  const Json trim_null = {{"apply_region_trim", nullptr}};
  const struct {
    Json payload;
    Json region;
    std::int64_t start, end;
  } cases[] = {
      {trim_off, {{"sampleStart", 100}, {"sampleEnd", 200}}, 0, 1000},
      {trim_null, {{"sampleStart", 100}}, 0, 1000},
      {trim_off, {{"sampleStart", 100}, {"cutAfterLoopApplied", true}}, 100, 1000},
      {trim_on, {{"sampleStart", nullptr}, {"trimStart", 100}}, 100, 1000},
      {trim_on, {{"sampleStart", 0}, {"trimStart", 100}}, 0, 1000},
      {trim_on, {{"start", -50}, {"end", 500}}, 0, 500},
      {trim_on, {{"sampleEnd", 5000}}, 0, 1000},
      {trim_on, {{"sampleStart", 300}, {"sampleEnd", 200}}, 300, 301},
      {trim_on, {{"sampleStart", 300}, {"sampleEnd", 0}}, 300, 301},
      {trim_on, {{"sampleStart", 1500}}, 1000, 1001},
      {trim_on, {{"trimEnd", 400}, {"end", 900}}, 0, 400},
  };
  // Each row is cut from 1000 frames. With trimming off the whole file is taken, except that
  // cutAfterLoopApplied still applies the start. A null sampleStart falls through to trimStart,
  // but 0 is a real value and wins over it. Bounds are clamped to the file, so -50 becomes 0 and
  // 5000 becomes 1000. An end at or before the start is moved to one frame after it: 300 to 200
  // becomes 300 to 301.
  for (const auto& c : cases) {
    const WaveExport ex(c.payload);
    EXPECT_EQ(ex.region_bounds(c.region, 1000), std::make_pair(c.start, c.end)) << c.region.dump();
  }
}

// A path counts as new when no file can be reached through it. The dangling link is recorded
// because its target does not exist, while "old.wav", present before the export, is left out. The
// record keeps the order of the claims.
TEST_F(WaveExportTest, ClaimRecordsOnlyNewPaths) {
  const fs::path existing = wav(out_ / "old.wav");
  fs::create_symlink(out_ / "missing.wav", out_ / "dangling.wav");
  WaveExport ex(Json{{"output_dir", out_.string()}});
  ex.claim_output(existing.string());
  ex.claim_output((out_ / "new.wav").string());
  ex.claim_output((out_ / "dangling.wav").string());
  EXPECT_EQ(ex.created_paths(),
            (std::vector<std::string>{(out_ / "new.wav").string(), (out_ / "dangling.wav").string()}));
}

// ---------------------------------------------------------------------------
// SFZ project export sample format

TEST_F(WaveExportTest, ExportSubtypeTable) {
  // With "source", 16, 24 and 32 bit PCM keep their width. The 8 bit and A-law files go to PCM_24,
  // and both float widths, 64 bit included, become FLOAT.
  const struct {
    const char* sox;
    const char* name;
    const char* subtype;
  } sources[] = {{"-b 16", "s16.wav", "PCM_16"},           {"-b 24", "s24.wav", "PCM_24"},
                 {"-b 32 -e signed", "s32.wav", "PCM_32"}, {"-b 8", "s8.wav", "PCM_24"},
                 {"-e a-law", "alaw.wav", "PCM_24"},       {"-b 32 -e float", "f32.wav", "FLOAT"},
                 {"-b 64 -e float", "f64.wav", "FLOAT"}};
  for (const auto& s : sources) {
    const fs::path p = work_ / s.name;
    run("sox -D -n -r 44100 -c 1 " + std::string(s.sox) + " " + q(p) + " synth 0.01 sine 440");
    EXPECT_EQ(export_wav_subtype(p.string(), "Source"), s.subtype) << s.name;
    // The word "source" is matched without letter case. Outer spaces are not trimmed, though, so "
    // source" further down is treated as an unknown setting and gives FLOAT.
    EXPECT_EQ(export_wav_subtype(p.string(), "source"), s.subtype) << s.name;
  }
  const std::string s16 = (work_ / "s16.wav").string();
  // A source that cannot be opened falls back to PCM_24 instead of failing.
  EXPECT_EQ(export_wav_subtype((work_ / "absent.wav").string(), "source"), "PCM_24");
  EXPECT_EQ(export_wav_subtype(s16, " source"), "FLOAT");
  EXPECT_EQ(export_wav_subtype(s16, "24"), "PCM_24");
  // 16 bits asked are 16 bits written, whatever the source holds.
  EXPECT_EQ(export_wav_subtype(s16, "16"), "PCM_16");
  EXPECT_EQ(export_wav_subtype((work_ / "f32.wav").string(), "16"), "PCM_16");
  // The setting has to be text: the number 16 is not read as "16" and gives FLOAT, as "32" and
  // null do.
  EXPECT_EQ(export_wav_subtype(s16, Json(16)), "FLOAT");
  EXPECT_EQ(export_wav_subtype(s16, "32"), "FLOAT");
  EXPECT_EQ(export_wav_subtype(s16, nullptr), "FLOAT");
}

}  // namespace
}  // namespace qm::api
