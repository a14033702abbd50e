/*
 * Checks two stricter validators of a written bundle, validate_pa5x_baseline_safety and
 * validate_korg_strict_bundle, both in the Json they return and in the report they print. The
 * helpers baseline and strict_check run one validator each on p.txprog, which put has written
 * beforehand, and hand back result and log together. The strict check builds on the baseline,
 * whose messages come first in its failure list. The last test runs these two and
 * validate_txprog_bundle over one program read in two ways, as a stream and loaded whole, and
 * requires equal findings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../scratch_support.hpp"
#include "formats/tx16wx/tx_bundle_validation.hpp"
#include "formats/tx16wx/tx_xml.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "model/sample_metadata.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

struct Checked {
  Json result;
  std::string log;
};

// Standard output is captured around the call because the report is printed, not returned.
// GoogleTest allows one capture at a time, so this helper must not be called while a test holds
// its own.
Checked baseline(const ScratchDir& dir, const std::string& file = "p.txprog", bool strict = false) {
  testing::internal::CaptureStdout();
  Checked c;
  c.result = validate_pa5x_baseline_safety(dir.path(), file, strict);
  c.log = testing::internal::GetCapturedStdout();
  return c;
}

// A null count or null names means that nothing is expected of the groups; a count of 0 is a real
// expectation.
Checked strict_check(const ScratchDir& dir, const Json& count = nullptr, const Json& names = nullptr,
                     const std::string& file = "p.txprog") {
  testing::internal::CaptureStdout();
  Checked c;
  c.result = validate_korg_strict_bundle(dir.path(), file, count, names);
  c.log = testing::internal::GetCapturedStdout();
  return c;
}

std::string program(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tx:program xmlns:tx=\"" + TXPROG_NAMESPACE +
         "\" tx:name=\"P\">\n" + body + "</tx:program>\n";
}

// Replaces p.txprog on each call, so a test can try several bodies against the same WAV files.
void put(const ScratchDir& dir, const std::string& body) { scratch::spit(dir / "p.txprog", program(body)); }

// A sox-made WAV; with `loop`, a smpl chunk with a forward loop, else one without.
void looped_wav(const fs::path& path, bool loop = true) {
  fs::create_directories(path.parent_path());
  scratch::make_tone(path, 2000);
  model::WavSamplerOptions options;
  // Both variants get a smpl chunk with root 60. Without the loop options the chunk holds no loop,
  // which the baseline reports differently from a missing chunk.
  if (loop) {
    options.loop_start = 10;
    options.loop_end = 1500;
    options.loop_mode = "loop_forward";
  }
  ASSERT_TRUE(model::embed_wav_sampler_metadata(path, 60, options));
}

// The tx:aeg child matters: a soundshape with no child elements fails the baseline.
const std::string SHAPE = "<tx:soundshape tx:id=\"s\"><tx:aeg/></tx:soundshape>";

// Lists the keys in stored order, since the tests fix the sequence as well as the names.
std::vector<std::string> keys(const Json& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.items()) out.push_back(k);
  return out;
}

TEST(Pa5xBaselineValidation, WrittenBundlesPassInBothModes) {
  ScratchDir dir("pa5xcheck");
  looped_wav(dir / "Samples" / "a.wav");
  looped_wav(dir / "Samples" / "b.wav");
  for (const bool strict : {false, true}) {
    Json regions = Json::array({{{"sample", "a.wav"}, {"pitch_keycenter", 60}, {"layerName", "Pad"}},
                                {{"sample", "b.wav"}, {"pitch_keycenter", 62}, {"layerName", "Lead"}}});
    testing::internal::CaptureStdout();
    const auto written = write_txprog((dir / "w.txprog").string(), "Samples", regions, "W", "full", strict);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(written);
    // The export's checks stream what the writer writes.
    struct Counting final : TxStreamHandler {
      void start(const TxStreamedElement&) override { ++elements; }
      void end(int) override {}
      int elements = 0;
    } counting;
    // True means that the written file could be read as a stream, without falling back to loading
    // it whole.
    EXPECT_TRUE(stream_tx_xml((dir / "w.txprog").string(), counting));
    // A floor, not an exact count: it shows that the handler was really driven through the
    // document.
    EXPECT_GT(counting.elements, 8);
    const Checked b = baseline(dir, "w.txprog", strict);
    EXPECT_EQ(b.result["bundle_valid"], true) << b.result.dump();
    EXPECT_EQ(keys(b.result), (std::vector<std::string>{"korg_strict_mode_received", "wave_ids_numeric",
                                                        "roots_note_names", "bounds_note_names", "full_soundshape",
                                                        "wav_smpl_loops", "failures", "bundle_valid"}));
    EXPECT_EQ(b.log, std::string("[KORG STRICT TX16 VALIDATION]\n- korg_strict_mode received: ") +
                         (strict ? "True" : "False") +
                         "\n- wave ids numeric: True\n- roots note names: True\n- bounds note names: True\n"
                         "- full soundshape: True\n- wav smpl loops: True\n- bundle valid: True\n");
    // The count and names come from the writer's own return value, so the strict check compares
    // the file with what the writer says it wrote.
    const Checked s = strict_check(dir, written->expected_layer_count, written->expected_layer_names, "w.txprog");
    // The same regions pass the baseline in both modes, but the strict check accepts only the
    // strict file. The other one breaks the rule against root, fine and start attributes.
    EXPECT_EQ(s.result["bundle_valid"], strict) << s.result.dump();
    if (!strict) {
      EXPECT_EQ(s.result["no_region_root_fine_start"], false);
    }
  }
}

TEST(Pa5xBaselineValidation, EachCheckAndItsMessages) {
  ScratchDir dir("pa5xcheck");
  looped_wav(dir / "ok.wav");
  looped_wav(dir / "noloop.wav", false);
  // make_tone alone adds no smpl chunk, which separates this file from noloop.wav, whose chunk
  // exists with zero loops.
  scratch::make_tone(dir / "nosmpl.wav", 100);
  // A directory with a WAV name passes the existence test, so it is reported for its missing smpl
  // chunk and not as a missing path.
  fs::create_directories(dir / "folder.wav");
  // One program breaks each baseline rule at least once, with passing values mixed in. "c#-1"
  // shows that lower case and negative octaves are accepted, while "Db4" fails because flats are
  // not, though its message says numeric. A wave or region without any tx:root is not reported,
  // but an empty one is. A soundshape that holds only white space counts as empty.
  put(dir, "<tx:wave tx:id=\"1\" tx:root=\"60\" tx:path=\"ok.wav\"/><tx:wave tx:id=\"0\" tx:root=\"c#-1\" "
           "tx:path=\"noloop.wav\"/><tx:wave tx:id=\"2\" tx:path=\"nosmpl.wav\"/><tx:wave tx:root=\"Db4\" "
           "tx:path=\"folder.wav\"/><tx:wave tx:id=\"4\" tx:path=\"gone.wav\"/><tx:wave tx:id=\"5\"/>"
           "<tx:bounds tx:high-key=\"127\" tx:low-key=\"C-1\"/>" +
               std::string("<tx:soundshape tx:id=\"e1\"/><tx:soundshape tx:id=\"s\"><tx:aeg/></tx:soundshape>"
                           "<tx:soundshape tx:id=\"e2\">  </tx:soundshape>") +
               "<tx:group tx:soundshape=\"s\"><tx:region tx:root=\"\" tx:wave=\"0\"><tx:bounds tx:high-key=\"72\" "
               "tx:low-key=\"60\"/></tx:region><tx:region tx:wave=\"1\"/></tx:group>");
  const Checked b = baseline(dir);
  EXPECT_EQ(b.result["bundle_valid"], false);
  // Failures are grouped by check and not by position in the document: ids, wave roots, region
  // roots, global bounds, region bounds, soundshapes, then WAV files. Within a group they follow
  // document order.
  EXPECT_EQ(b.result["failures"],
            (Json{"tx:wave ids not sequential numeric from 0: ['1', '0', '2', None, '4', '5']",
                  "tx:wave id=1 has numeric tx:root=\"60\"", "tx:wave id=None has numeric tx:root=\"Db4\"",
                  "tx:region wave=0 has numeric tx:root=\"\"",
                  "global tx:bounds tx:high-key=\"127\" is numeric, not a note name",
                  "tx:region wave=0 tx:bounds tx:high-key=\"72\" is numeric, not a note name",
                  "tx:region wave=0 tx:bounds tx:low-key=\"60\" is numeric, not a note name",
                  "empty/self-closing tx:soundshape (no children): ids=['e1', 'e2']",
                  "tx:wave id=0 WAV smpl has num_loops=0: noloop.wav", "tx:wave id=2 WAV has no smpl chunk: nosmpl.wav",
                  "tx:wave id=None WAV has no smpl chunk: folder.wav", "tx:wave id=4 path does not exist: gone.wav",
                  "tx:wave id=5 has no tx:path"}));
  EXPECT_NE(b.log.find("[KORG STRICT TX16 VALIDATION] failures:\n  - tx:wave ids not sequential"), std::string::npos);

  std::string twelve;
  // Twelve waves in falling order, ids 12 down to 1; the message quotes the first ten it meets, 12
  // to 3, and leaves out the rest.
  for (int i = 12; i > 0; --i)
    twelve += "<tx:wave tx:id=\"" + std::to_string(i) + "\" tx:root=\"C4\" tx:path=\"ok.wav\"/>";
  put(dir, twelve + SHAPE);
  EXPECT_EQ(baseline(dir).result["failures"][0],
            "tx:wave ids not sequential numeric from 0: ['12', '11', '10', '9', '8', '7', '6', '5', '4', '3']");
  // Unlike the general bundle check, the baseline refuses an empty program: with no waves there is
  // no id 0, and with no soundshape there is no full one.
  put(dir, "");
  EXPECT_EQ(baseline(dir).result["failures"], (Json{"tx:wave ids not sequential numeric from 0: []",
                                                    "empty/self-closing tx:soundshape (no children): ids=[]"}));
}

TEST(Pa5xBaselineValidation, ParseFailureAndPathsOutsideTheBundle) {
  ScratchDir dir("pa5xcheck");
  const Checked missing = baseline(dir, "none.txprog", true);
  // On a parse failure bundle_valid comes before failures, the reverse of the normal report, so
  // the two cases need separate key lists.
  EXPECT_EQ(keys(missing.result), (std::vector<std::string>{"korg_strict_mode_received", "wave_ids_numeric",
                                                            "roots_note_names", "bounds_note_names", "full_soundshape",
                                                            "wav_smpl_loops", "bundle_valid", "failures"}));
  // Each check is reported as False although none could run; only the strict flag still echoes
  // what the caller passed.
  EXPECT_EQ(missing.log, "[KORG STRICT TX16 VALIDATION]\n- korg_strict_mode received: True\n- wave ids numeric: False\n"
                         "- roots note names: False\n- bounds note names: False\n- full soundshape: False\n"
                         "- wav smpl loops: False\n- bundle valid: False\n[KORG STRICT TX16 VALIDATION] failures:\n"
                         "  - could not parse .txprog\n");
  ScratchDir outside("pa5xoutside");
  // A validator that opened this FIFO would block for want of a writer, so the test would hang
  // rather than report a mismatch. The path exists, yet it must be reported as missing because it
  // lies outside the bundle.
  ASSERT_EQ(::mkfifo((outside / "kick.wav").c_str(), 0600), 0);
  put(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"" + (outside / "kick.wav").string() + "\"/>" + SHAPE);
  EXPECT_EQ(baseline(dir).result["failures"],
            (Json{"tx:wave id=0 path does not exist: " + (outside / "kick.wav").string()}));
}

TEST(KorgStrictValidation, StrictRulesAndGroups) {
  ScratchDir dir("strictcheck");
  looped_wav(dir / "a.wav");
  // tx:start is allowed by the baseline and forbidden by the strict rules, so this wave adds
  // exactly one strict failure.
  const std::string wave0 = "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"a.wav\" tx:start=\"5\"/>";
  const std::string region = "<tx:region tx:wave=\"0\"><tx:bounds tx:high-key=\"C4\" tx:low-key=\"C4\"/></tx:region>";
  put(dir, wave0 + SHAPE +
               "<tx:group tx:soundshape=\"s\" tx:name=\"Pad\"><tx:region tx:root=\"\" tx:fine=\"3\" "
               "tx:wave=\"0\"/></tx:group><tx:group tx:soundshape=\"s\" tx:name=\"Lead\">" +
               region + "</tx:group>");
  // The names are given in the opposite order to the document and raise no failure. The count of 0
  // is taken at its word, so two groups are two too many.
  const Checked s = strict_check(dir, 0, Json{"Lead", "Pad"});
  // The empty tx:root is reported twice, by the baseline as no note name and by the strict rule
  // because the attribute is there at all.
  EXPECT_EQ(s.result["failures"],
            (Json{"tx:region wave=0 has numeric tx:root=\"\"",  // the baseline's messages come first
                  "tx:region wave=0 has tx:root (strict mode must omit it)",
                  "tx:region wave=0 has tx:fine (strict mode must omit it)",
                  "tx:wave id=0 has tx:start (strict mode must omit it)",
                  "tx:group count (2) does not match expected Quillmere group count (0) \u2014 regions are being "
                  "split into the wrong number of groups"}));
  // This flag feeds a note in the report and is not a failure: one region in each group is valid.
  EXPECT_EQ(s.result["every_group_single_region"], true);
  EXPECT_EQ(s.result["group_count_matches_layer_count"], false);
  EXPECT_EQ(keys(s.result),
            (std::vector<std::string>{"wave_ids_sequential_numeric", "roots_are_note_names", "bounds_are_note_names",
                                      "soundshape_full", "no_region_root_fine_start",
                                      "wav_smpl_loop_placeholder_exists", "group_count_matches_layer_count",
                                      "every_group_single_region", "failures", "bundle_valid"}));
  EXPECT_NE(s.log.find("- note: every tx:group holds exactly one tx:region (valid \u2014 one region per Quillmere "
                       "group)\n"),
            std::string::npos);

  // Names compare as multisets; a names mismatch alone clears the count flag.
  put(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"a.wav\"/>" + SHAPE +
               "<tx:group tx:soundshape=\"s\" tx:name=\"Pad\">" + region +
               "</tx:group><tx:group tx:soundshape=\"s\" "
               "tx:name=\"Pad\">" +
               region + "</tx:group><tx:group tx:soundshape=\"s\" tx:name=\"Lead\">" + region + "</tx:group>");
  // Both sides hold the same two names and three entries, so neither a set nor a count would tell
  // them apart. Only the number of times each name occurs differs: Pad twice in the file, Lead
  // twice in the expectation.
  const Checked names = strict_check(dir, 3, Json{"Pad", "Lead", "Lead"});
  EXPECT_EQ(names.result["failures"],
            (Json{"tx:group names ['Pad', 'Pad', 'Lead'] do not match current Quillmere group names ['Pad', 'Lead', "
                  "'Lead']"}));
  // There are three groups as expected, but the flag also covers the names and so is false.
  EXPECT_EQ(names.result["group_count_matches_layer_count"], false);
  EXPECT_EQ(strict_check(dir, 3, Json{"Lead", "Pad", "Pad"}).result["bundle_valid"], true);
  // Without an expected count: no count rule, no single-region note.
  const Checked free = strict_check(dir);
  // Every group here still holds a single region; the flag stays false because it is evaluated
  // only against an expected count.
  EXPECT_EQ(free.result["every_group_single_region"], false);
  // With nothing to compare against, the count rule passes by default.
  EXPECT_EQ(free.result["group_count_matches_layer_count"], true);
  EXPECT_EQ(free.log.find("- note:"), std::string::npos);
  // 25 groups against 24 expected.
  std::string many = "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"a.wav\"/>" + SHAPE;
  for (int g = 0; g < 25; ++g)
    many += "<tx:group tx:soundshape=\"s\" tx:name=\"G" + std::to_string(g) + "\">" + region + "</tx:group>";
  put(dir, many);
  // The program keeps the other rules, so the count message is the first failure. The names G0 to
  // G24 do not matter, as none are expected.
  EXPECT_EQ(strict_check(dir, 24).result["failures"][0],
            "tx:group count (25) does not match expected Quillmere group count (24) \u2014 regions are being split "
            "into the wrong number of groups");
  // One group with one region: not "every group single" (more than one group is needed).
  put(dir, "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"a.wav\"/>" + SHAPE +
               "<tx:group tx:soundshape=\"s\" tx:name=\"G\">" + region + "</tx:group>");
  EXPECT_EQ(strict_check(dir, 1).result["every_group_single_region"], false);

  const Checked broken = strict_check(dir, nullptr, nullptr, "none.txprog");
  EXPECT_EQ(broken.log,
            "[KORG STRICT TX16 VALIDATION]\n- wave ids sequential numeric: False\n- roots are note names: False\n"
            "- bounds are note names: False\n- soundshape full: False\n- no region root/fine/start: False\n"
            "- wav smpl loop placeholder exists: False\n- tx:group count matches Quillmere group count: False\n"
            "- bundle valid: False\n[KORG STRICT TX16 VALIDATION] failures:\n  - could not parse .txprog\n");
  // The parse-failure result leaves this key out altogether. Readers have to ask contains first,
  // because indexing a const nlohmann object with an absent key is undefined.
  EXPECT_FALSE(broken.result.contains("every_group_single_region"));
}

// A program the stream reader leaves to the whole load (here for a comment)
// is found as its stream is: the same findings in the same order, the same
// report printed.
TEST(ProgramChecks, AProgramLoadedWholeIsFoundAsItsStreamIs) {
  ScratchDir dir("wholecheck");
  looped_wav(dir / "ok.wav");
  looped_wav(dir / "noloop.wav", false);
  scratch::make_tone(dir / "nosmpl.wav", 100);
  // The first body collects faults for all three validators: repeated and unordered ids, bad
  // loops, missing files, dangling references, a region from another namespace, and a wave after
  // the groups. The second is a plain program that meets the baseline, so agreement is tested on
  // short reports as well as long ones.
  const std::string bodies[] = {
      "<tx:wave tx:id=\"1\" tx:root=\"60\" tx:path=\"ok.wav\"/><tx:wave tx:id=\"0\" tx:root=\"c#-1\" "
      "tx:path=\"noloop.wav\" tx:start=\"4\"><tx:loop tx:start=\"x\" tx:end=\"9\"/><tx:loop tx:start=\"5\" "
      "tx:end=\"99999\"/></tx:wave><tx:wave tx:id=\"1\" tx:path=\"nosmpl.wav\"/><tx:wave tx:id=\"4\" "
      "tx:path=\"gone.wav\"/><tx:wave tx:id=\"5\" tx:root=\"D4\"/>"
      "<tx:bounds tx:high-key=\"127\" tx:low-key=\"C-1\"/><tx:bounds tx:high-key=\"1\"/>"
      "<tx:soundshape tx:id=\"e1\"/><tx:soundshape tx:id=\"s\"><tx:aeg/></tx:soundshape>"
      "<tx:group tx:soundshape=\"s\" tx:name=\"A\"><tx:region tx:root=\"\" tx:fine=\"2\" tx:wave=\"0\"><tx:bounds "
      "tx:high-key=\"72\" tx:low-key=\"60\"/><tx:bounds tx:high-key=\"3\"/></tx:region><tx:region tx:wave=\"9\"/>"
      "<other:region xmlns:other=\"urn:o\" tx:wave=\"7\"/></tx:group><tx:group tx:soundshape=\"gone\">"
      "<tx:region tx:root=\"E4\" tx:wave=\"5\"><tx:bounds/></tx:region></tx:group>"
      "<tx:wave tx:id=\"6\" tx:path=\"ok.wav\"/>",
      "<tx:wave tx:id=\"0\" tx:root=\"C4\" tx:path=\"ok.wav\"/><tx:bounds tx:high-key=\"G9\" tx:low-key=\"C-1\"/>"
      "<tx:soundshape tx:id=\"s\"><tx:aeg/></tx:soundshape><tx:group tx:soundshape=\"s\" tx:name=\"G\">"
      "<tx:region tx:wave=\"0\"><tx:bounds tx:high-key=\"C4\" tx:low-key=\"C4\"/></tx:region></tx:group>",
  };
  for (const std::string& body : bodies) {
    // Indexed by the bool below: 0 holds the texts of the streamed pass, 1 those of the pass
    // loaded whole.
    std::vector<std::string> found[2];
    for (const bool whole : {false, true}) {
      // The comment is the only difference between the two files. It changes no element or
      // attribute, so any difference in the findings comes from the way of reading.
      put(dir, (whole ? "<!-- loaded whole -->" : "") + body);
      struct Nothing final : TxStreamHandler {
        void start(const TxStreamedElement&) override {}
        void end(int) override {}
      } nothing;
      // Proves that the passes take different routes. If the streamed reader began to accept
      // comments, both would read alike and the comparison below would no longer test anything.
      ASSERT_EQ(stream_tx_xml((dir / "p.txprog").string(), nothing), !whole);
      testing::internal::CaptureStdout();
      // The expected count of 3 fits neither body, with six waves and one, so the count error is
      // part of both comparisons.
      found[whole].push_back(validate_txprog_bundle(dir.path().string(), "p.txprog", 3).dump());
      // The capture has to end here, before baseline and strict_check start captures of their own.
      testing::internal::GetCapturedStdout();
      const Checked b = baseline(dir, "p.txprog", true);
      const Checked s = strict_check(dir, 1, Json{"A"});
      for (const std::string& text : {b.result.dump(), b.log, s.result.dump(), s.log}) found[whole].push_back(text);
    }
    // Five texts per pass, compared in order: the bundle result, then result and log of the
    // baseline and of the strict check. Since they are serialised, a changed order of keys or
    // messages fails too.
    EXPECT_EQ(found[0], found[1]);
  }
}

}  // namespace
}  // namespace qm::formats::tx16wx
