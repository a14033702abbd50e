/*
 * Pins down what validate_txprog_bundle reports about a program and the WAV files beside it: the
 * texts, their order, and the split between errors, which fail the bundle, and warnings, which do
 * not. Hand-made cases go through check, which wraps a fragment in a program root, writes it into
 * a scratch directory and validates it there, so the WAV files must be in place before that call.
 * One case validates what write_txprog produced, which holds writer and checker to each other. The
 * last one covers paths that lead out of the bundle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../scratch_support.hpp"
#include "formats/tx16wx/tx_bundle_validation.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "model/sample_metadata.hpp"
#include "tx_fixture.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// A program of the given body with the tx prefix bound as the writer binds it.
std::string program(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tx:program xmlns:tx=\"" + TXPROG_NAMESPACE +
         "\" tx:name=\"P\">\n" + body + "</tx:program>\n";
}

// Each call overwrites p.txprog, so one scratch directory can serve a whole test while its WAV
// files stay. With expected left at nullopt no wave count is compared; a number turns a differing
// count into an error.
Json check(const ScratchDir& dir, const std::string& body, std::optional<std::int64_t> expected = std::nullopt) {
  scratch::spit(dir / "p.txprog", program(body));
  Json r = validate_txprog_bundle(dir.path().string(), "p.txprog", expected);
  // The program export fails only on "ok": it must never pass a bundle with
  // errors.
  EXPECT_EQ(r["ok"], r["errors"].empty()) << r.dump();
  return r;
}

// ASSERT_TRUE needs a void function and returns from this helper alone, so after a failed embed
// the calling test runs on.
void wav_with_root(const fs::path& path, int root, int frames = 1000) {
  fixture::write_wav(path, frames);
  ASSERT_TRUE(model::embed_wav_sampler_metadata(path, root));
}

const std::string SHAPE = "<tx:soundshape tx:id=\"s\"/>";
// The default ss matches the id in SHAPE; another value gives the group a dangling reference.
std::string group(const std::string& regions, const std::string& ss = "s") {
  return "<tx:group tx:soundshape=\"" + ss + "\" tx:name=\"G\">" + regions + "</tx:group>";
}
const std::string REGION0 =
    "<tx:region tx:root=\"C4\" tx:wave=\"0\"><tx:bounds tx:low-key=\"C4\" tx:high-key=\"C4\"/></tx:region>";

TEST(TxBundleValidation, WrittenBundlesPass) {
  ScratchDir dir("txcheck");
  for (const char* f : {"a.wav", "b.wav"}) wav_with_root(dir / "Samples" / f, 60, 2000);
  for (const bool strict : {false, true}) {
    // A loop_end of 2000 equals the frame count of a.wav, the largest end that still fits. The
    // second region has no loop and a release trigger, so both kinds pass through the writer.
    Json regions = Json::array({{{"sample", "a.wav"},
                                 {"pitch_keycenter", 60},
                                 {"loop_mode", "loop_forward"},
                                 {"loop_start", 0},
                                 {"loop_end", 2000}},
                                {{"sample", "b.wav"}, {"pitch_keycenter", 60}, {"trigger", "release"}}});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(write_txprog((dir / "w.txprog").string(), "Samples", regions, "W", "full", strict));
    testing::internal::GetCapturedStdout();
    const Json r = validate_txprog_bundle(dir.path().string(), "w.txprog", 2);
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["errors"], Json::array());
    EXPECT_EQ(r["wave_count"], 2);
    EXPECT_EQ(r["region_count"], 2);
    // Strict output leaves tx:root off its regions; the bundle stays valid but earns one warning
    // per region. The extra parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    if (strict) {
      EXPECT_EQ(r["warnings"], (Json{"tx:region wave=0 has no tx:root", "tx:region wave=1 has no tx:root"}));
    } else {
      EXPECT_EQ(r["warnings"], Json::array());
    }
    // The names are compared as a sequence, so the order in which the report's keys are inserted
    // is fixed too.
    std::vector<std::string> k;
    for (const auto& [key, v] : r.items()) k.push_back(key);
    EXPECT_EQ(k, (std::vector<std::string>{"ok", "errors", "warnings", "wave_count", "region_count"}));
  }
}

TEST(TxBundleValidation, ReadFailuresEndTheCheck) {
  ScratchDir dir("txcheck");
  const Json missing = validate_txprog_bundle(dir.path().string(), "none.txprog");
  EXPECT_EQ(missing["errors"].size(), 1u);
  EXPECT_EQ(missing["errors"][0],
            "Could not read .txprog: [Errno 2] No such file or directory: '" + (dir / "none.txprog").string() + "'");
  scratch::spit(dir / "bad.txprog", "<tx:program");
  const Json bad = validate_txprog_bundle(dir.path().string(), "bad.txprog");
  EXPECT_EQ(bad["ok"], false);
  // Only the prefix is fixed here; the parser's detail after it is left open.
  EXPECT_TRUE(bad["errors"][0].get<std::string>().starts_with("Malformed XML: ")) << bad.dump();
  EXPECT_EQ(bad["wave_count"], 0);
  // A program without waves or groups is valid in itself. The same body fails on the next check
  // only because two samples are expected.
  const Json empty = check(dir, "");
  EXPECT_EQ(empty["ok"], true);
  EXPECT_EQ(check(dir, "", 2)["errors"], (Json{"tx:wave count (0) does not match expected sample count (2)"}));
}

TEST(TxBundleValidation, OrderIdsFilesAndNames) {
  ScratchDir dir("txcheck");
  wav_with_root(dir / "a" / "x.wav", 60);
  wav_with_root(dir / "b" / "x.wav", 60);
  // The order check lists each kind once, by first appearance, and the expected list names just
  // the kinds present: bounds and group are absent from both lists.
  EXPECT_EQ(check(dir, SHAPE + "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"a/x.wav\"/>")["errors"],
            (Json{"Element order is ['soundshape', 'wave'], expected ['wave', 'soundshape'] (wave -> bounds -> "
                  "soundshape -> group)"}));
  // Repeated neighbours of one kind keep the order intact, and two soundshapes sharing the id s
  // are no error either.
  EXPECT_EQ(check(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"a/x.wav\"/><tx:bounds/>" + SHAPE + SHAPE +
                           group(REGION0) + group(REGION0))["errors"],
            Json::array());
  std::string waves;
  // Each repeated id is reported once, and '10' precedes '3': that is text order, as '1' sorts
  // below '3', not numeric or first-seen order. The one shared path also sets off the filename
  // rule, as a second error.
  for (const char* id : {"3", "10", "3", "10"})
    waves += std::string("<tx:wave tx:id=\"") + id + "\" tx:root=\"C4\" tx:path=\"a/x.wav\"/>";
  const Json ids = check(dir, waves);
  EXPECT_EQ(ids["ok"], false);
  EXPECT_EQ(ids["errors"][0], "Duplicate tx:wave ids: ['10', '3']");
  EXPECT_EQ(ids["errors"][1], "Duplicate WAV filenames referenced: ['x.wav']");
  // a/x.wav beside b/x.wav collide by base name.
  EXPECT_EQ(check(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"a/x.wav\"/><tx:wave tx:id=\"1\" tx:root=\"C4\" "
                       "tx:path=\"b/x.wav\"/>")["errors"],
            (Json{"Duplicate WAV filenames referenced: ['x.wav']"}));
  // The reversed loop 5-1 on gone.wav draws no message of its own, because a missing file ends the
  // checks on that wave's loops. Wave 1 has no path and gets that error without a root warning on
  // top.
  const Json gone = check(dir,
                          "<tx:wave tx:id=\"0\" tx:path=\"gone.wav\"><tx:loop tx:start=\"5\" tx:end=\"1\"/></tx:wave>"
                          "<tx:wave tx:id=\"1\"/>");
  EXPECT_EQ(gone["errors"], (Json{"tx:wave path does not exist in bundle: gone.wav", "tx:wave id=1 has no tx:path"}));
  EXPECT_EQ(gone["warnings"], (Json{"tx:wave id=0 has no tx:root"}));
  // Ids without the program namespace are missing ones.
  const Json bare = check(dir, "<tx:wave id=\"0\" tx:root=\"C4\" tx:path=\"a/x.wav\"/>" + SHAPE + group(REGION0));
  EXPECT_EQ(bare["errors"], (Json{"tx:region references missing wave id 0"}));
}

TEST(TxBundleValidation, LoopsRootsAndReferences) {
  ScratchDir dir("txcheck");
  wav_with_root(dir / "w.wav", 61, 1000);
  fixture::write_wav(dir / "plain.wav", 1000);
  const auto loops = [&](const std::string& inner) {
    return check(dir, "<tx:wave tx:id=\"0\" tx:root=\"C#4\" tx:path=\"w.wav\">" + inner + "</tx:wave>")["errors"];
  };
  EXPECT_EQ(loops("<tx:loop tx:start=\"0\" tx:end=\"1000\"/>"), Json::array());
  // One frame past the end is refused while 1000 of 1000 passes above, so end counts as one past
  // the last looped frame.
  EXPECT_EQ(loops("<tx:loop tx:start=\"0\" tx:end=\"1001\"/>"),
            (Json{"tx:loop 0-1001 on tx:wave id=0 does not fit the WAV (1000 frames): w.wav"}));
  // An empty loop (500-500) and a negative start each give an error, which leaves 0 <= start < end
  // <= frames as the accepted range.
  EXPECT_EQ(loops("<tx:loop tx:start=\"500\" tx:end=\"500\"/><tx:loop tx:start=\"-1\" tx:end=\"10\"/>").size(), 2u);
  // A fraction and an absent end share one message: both fail to read as a whole number.
  EXPECT_EQ(loops("<tx:loop tx:start=\"1.5\" tx:end=\"10\"/><tx:loop tx:start=\"1\"/>"),
            (Json{"tx:loop on tx:wave id=0 has non-numeric start/end: w.wav",
                  "tx:loop on tx:wave id=0 has non-numeric start/end: w.wav"}));
  // Surrounding spaces and a plus sign are accepted, so this reads as the loop 3-9.
  EXPECT_EQ(loops("<tx:loop tx:start=\" +3 \" tx:end=\"9\"/>"), Json::array());
  // Root against the smpl unity note; a WAV without smpl is only warned about.
  const Json mismatch = check(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"w.wav\"/>");
  EXPECT_EQ(mismatch["warnings"],
            (Json{"tx:wave id=0 root=C4 (MIDI 60) does not match WAV smpl unity note 61: w.wav"}));
  // A root written as a number is not compared with the smpl note: 60 against 61 would otherwise
  // warn here as C4 does above.
  EXPECT_EQ(check(dir, "<tx:wave tx:id=\"0\" tx:root=\"60\" tx:path=\"w.wav\"/>")["warnings"], Json::array());
  EXPECT_EQ(check(dir, "<tx:wave tx:id=\"0\" tx:root=\"E4\" tx:path=\"plain.wav\"/>")["warnings"],
            (Json{"WAV has no smpl chunk (missing root/loop metadata): plain.wav"}));
  // The region's root stands in for the wave's; the wave is still warned about.
  const Json from_region = check(dir, "<tx:wave tx:id=\"0\" tx:path=\"w.wav\"/>" + SHAPE +
                                          group("<tx:region tx:root=\"C4\" tx:wave=\"0\"><tx:bounds/></tx:region>"));
  EXPECT_EQ(from_region["warnings"],
            (Json{"tx:wave id=0 root=C4 (MIDI 60) does not match WAV smpl unity note 61: w.wav",
                  "tx:wave id=0 has no tx:root"}));
  // The error for H comes before those of the regions inside G, although H stands last in the
  // document: groups are checked first, then regions. The first region has neither wave nor bounds
  // and yields both errors. The region from another namespace is neither checked nor counted.
  const Json refs = check(dir, "<tx:wave tx:id=\"0\" tx:root=\"C#4\" tx:path=\"w.wav\"/>" + SHAPE +
                                   group("<tx:region tx:root=\"C4\"/><tx:region tx:wave=\"0\"/><other:region "
                                         "xmlns:other=\"urn:o\"/>",
                                         "nope") +
                                   "<tx:group tx:name=\"H\"/>");
  EXPECT_EQ(refs["errors"],
            (Json{"tx:group 'G' references missing soundshape id nope",
                  "tx:group 'H' references missing soundshape id None", "tx:region references missing wave id None",
                  "tx:region wave=None has no tx:bounds", "tx:region wave=0 has no tx:bounds"}));
  EXPECT_EQ(refs["warnings"], (Json{"tx:region wave=0 has no tx:root"}));
  EXPECT_EQ(refs["region_count"], 2);
}

TEST(TxBundleValidation, NothingOutsideTheBundleIsRead) {
  ScratchDir dir("txcheck");
  ScratchDir outside("txoutside");
  // Opening a FIFO for reading blocks until a writer appears, so a validator that opened this path
  // would hang the test instead of failing an expectation.
  ASSERT_EQ(::mkfifo((outside / "kick.wav").c_str(), 0600), 0);
  fs::create_directories(dir / "in");
  // This path reaches the FIFO only if both scratch directories share a parent.
  const std::string escaping = "../" + outside.path().filename().string() + "/kick.wav";
  const Json r = check(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"" + (outside / "kick.wav").string() +
                                "\"/><tx:wave tx:id=\"1\" tx:root=\"C4\" tx:path=\"" + escaping + "\"/>");
  EXPECT_EQ(r["errors"][0], "tx:wave path does not exist in bundle: " + (outside / "kick.wav").string());
  EXPECT_EQ(r["errors"][1], "tx:wave path does not exist in bundle: " + escaping);
  // A FIFO inside the bundle exists but is never opened.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  const Json fifo = check(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"fifo.wav\"><tx:loop tx:start=\"10\" "
                               "tx:end=\"5\"/></tx:wave>");
  // The frame count is unknown, shown as None, yet 10-5 is still refused because start lies after
  // end.
  EXPECT_EQ(fifo["errors"], (Json{"tx:loop 10-5 on tx:wave id=0 does not fit the WAV (None frames): fifo.wav"}));
  EXPECT_EQ(fifo["warnings"], (Json{"WAV has no smpl chunk (missing root/loop metadata): fifo.wav"}));
  EXPECT_TRUE(is_bundle_relative("Samples/a.wav"));
  // Two dots inside a name are not a parent step; only a whole ".." component can climb.
  EXPECT_TRUE(is_bundle_relative("a..b/x.wav"));
  EXPECT_FALSE(is_bundle_relative("Samples/../../x.wav"));
  EXPECT_FALSE(is_bundle_relative("/abs.wav"));
}

}  // namespace
}  // namespace qm::formats::tx16wx
