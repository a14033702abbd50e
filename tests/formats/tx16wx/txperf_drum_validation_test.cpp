// The drum-kit rules, message for message, and the header checks of the
// sample files behind the cells (files made with sox).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// Builds one round-robin cell. The entries of `extra` are applied last, so they replace a default
// or add a field. The default null sampleId keeps cells apart from the sample-id rule: the "rr
// twice" case below has two files under null ids and gets no id error.
Json cell(int rr, const std::string& path, Json extra = Json::object()) {
  Json c = {{"rrIndex", rr}, {"sampleId", nullptr}, {"sourcePath", path}, {"attenuationDb", 0.0}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// The bounds are stored unchecked and unsorted, so a test can build a band such as 100-90 and see
// how the validator words it.
Json layer(int low, int high, Json cells) {
  return {{"lowVelocity", low}, {"highVelocity", high}, {"roundRobins", std::move(cells)}};
}

// A key whose own fields pass every rule, so errors come from its layers or from a later edit. The
// note is Json and not int, because the cases also need null, text and missing notes.
Json key(Json note, const std::string& name, Json layers) {
  return {{"midiNote", std::move(note)},
          {"name", name},
          {"drumFamily", "B"},
          {"familyDefaulted", false},
          {"chokeGroup", 0},
          {"pan", 0.0},
          {"transpose", 0},
          {"tune", 0},
          {"attenuationDb", 0.0},
          {"velocityLayers", std::move(layers)}};
}

// The baseline most cases start from: one layer over the full 1-127 range with a single take,
// which validates without an error. The path need not exist, since `errors_of` leaves the file
// checks off.
Json kick() { return key(36, "Kick", Json::array({layer(1, 127, Json::array({cell(1, "/s/kick.wav")}))})); }

Json kit(Json keys) { return {{"kitName", "Kit"}, {"keys", std::move(keys)}}; }

// Runs the rules with the file checks off, so made-up paths such as /s/kick.wav raise nothing.
// `strict` switches the rectangular-matrix rule, as RectangularMatrix shows. Returning by value
// copies the array out before the temporary result is destroyed.
Json errors_of(const Json& model, bool strict = true) {
  return validate_txperf_drum_kit(model, strict, false)["errors"];
}

// The prefix of messages about an unedited kick() key. A case that changes the note or the name
// has to spell out its own prefix.
const std::string L = "Key 36 / Kick: ";

TEST(TxperfDrumValidation, KitLevelRules) {
  // A null model is judged like an empty kit: it gives both kit-level messages and does not throw.
  const Json empty = validate_txperf_drum_kit(nullptr);
  EXPECT_EQ(empty, (Json{{"errors", {"Kit name is missing.", "The drum kit contains no active drum keys."}},
                         {"warnings", Json::array()}}));
  // The whole result is compared, so a stray warning or an extra field would fail here too. This
  // also proves the baseline clean before the other tests build on it.
  EXPECT_EQ(validate_txperf_drum_kit(kit(Json::array({kick()})), true, false),
            (Json{{"errors", Json::array()}, {"warnings", Json::array()}}));
  Json blank = kit(Json::array({kick()}));
  // A name of blanks alone counts as missing, just as an absent one does.
  blank["kitName"] = "  ";
  EXPECT_EQ(errors_of(blank), Json::array({"Kit name is missing."}));
}

// One key changed by `edit`; its errors.
struct KeyCase {
  std::string what;
  // Changes a fresh copy of kick() in place, so the edits of one case do not reach the next.
  std::function<void(Json&)> edit;
  // The full messages in the order they must come. An empty list means that the edited key is
  // still accepted.
  std::vector<std::string> errors;
};

TEST(TxperfDrumValidation, KeyRules) {
  // The words by which the layer and cell messages name the baseline's one layer.
  const std::string band = "velocity 1-127";
  // The JSON type of a value is part of each case. A missing or null note is written None, text is
  // quoted ('36'), and a float keeps its decimal (150.0). Pan text that reads as a number is
  // converted first, so "150" fails the range and "abc" fails as not a number.
  const std::vector<KeyCase> cases = {
      {"no note", [](Json& k) { k.erase("midiNote"); }, {"Key None / Kick: invalid MIDI note None (expected 0-127)."}},
      {"note 128", [](Json& k) { k["midiNote"] = 128; }, {"Key 128 / Kick: invalid MIDI note 128 (expected 0-127)."}},
      {"note text", [](Json& k) { k["midiNote"] = "36"; }, {"Key 36 / Kick: invalid MIDI note '36' (expected 0-127)."}},
      {"note 0", [](Json& k) { k["midiNote"] = 0; }, {}},
      {"note 127", [](Json& k) { k["midiNote"] = 127; }, {}},
      {"no name",
       [](Json& k) {
         // An empty name is no error of its own; it only turns into "Unnamed" in the message
         // prefix. The bad note is there to produce a message that shows this.
         k["name"] = "";
         // A null note must read the same as the erased one in the first case.
         k["midiNote"] = nullptr;
       },
       {"Key None / Unnamed: invalid MIDI note None (expected 0-127)."}},
      {"no family",
       [](Json& k) { k["drumFamily"] = ""; },
       {L +
        "no drum family. Assign a drum icon to this key, or set an explicit drum family (B, S, H, T, C, L, E, X)."}},
      {"lower family",
       [](Json& k) { k["drumFamily"] = "b"; },
       {L + "invalid drum family 'b' (expected one of B, S, H, T, C, L, E, X)."}},
      {"choke absent", [](Json& k) { k.erase("chokeGroup"); }, {}},
      {"choke 9",
       [](Json& k) { k["chokeGroup"] = 9; },
       {L + "choke group 9 is out of range (0 = none, 1-8 = exclusive group)."}},
      {"choke text",
       [](Json& k) { k["chokeGroup"] = "2"; },
       {L + "choke group '2' is out of range (0 = none, 1-8 = exclusive group)."}},
      {"tune 50", [](Json& k) { k["tune"] = 50; }, {}},
      {"tune 51", [](Json& k) { k["tune"] = 51; }, {L + "tune 51 is outside the supported range -50..50."}},
      {"pan abc", [](Json& k) { k["pan"] = "abc"; }, {L + "pan 'abc' is not a number."}},
      {"pan text 150", [](Json& k) { k["pan"] = "150"; }, {L + "pan 150 is outside the supported range -100..100."}},
      {"pan float", [](Json& k) { k["pan"] = 150.0; }, {L + "pan 150.0 is outside the supported range -100..100."}},
      {"pan null", [](Json& k) { k["pan"] = nullptr; }, {}},
      {"pan nan", [](Json& k) { k["pan"] = "nan"; }, {L + "pan nan is outside the supported range -100..100."}},
      {"settings absent",
       [](Json& k) {
         // Settings that are absent pass, so a model need not spell out every one of them.
         k.erase("transpose");
         k.erase("attenuationDb");
       },
       {}},
      {"settings in order",
       [](Json& k) {
         // Set in the opposite order to the expected messages: errors follow the validator's own
         // order of settings, not the order of the fields or edits. Both values lie one step
         // outside their ranges, 13 above 12 and -13 below -12.
         k["attenuationDb"] = 13;
         k["transpose"] = -13;
       },
       {L + "transpose -13 is outside the supported range -12..12.",
        L + "attenuationDb 13 is outside the supported range -96..12."}},
      {"level 6.0", [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["attenuationDb"] = 6.0; }, {}},
      {"level 7.25",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["attenuationDb"] = 7.25; },
       {L + "sample level 7.25 dB is above the Pa5X limit of +6 dB."}},
      {"no layers", [](Json& k) { k["velocityLayers"] = Json::array(); }, {L + "has no velocity layers."}},
      {"rr index 5",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["rrIndex"] = 5; },
       {L + band + " has round robin index 5 (expected 1-4)."}},
      {"rr index text",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["rrIndex"] = "1"; },
       {L + band + " has round robin index '1' (expected 1-4)."}},
      {"rr twice",
       [](Json& k) {
         // Two different files on index 2. The repeated index is the sole complaint; that index 1
         // is unused raises nothing.
         k["velocityLayers"][0]["roundRobins"] = Json::array({cell(2, "/s/a.wav"), cell(2, "/s/b.wav")});
       },
       {L + band + " has two samples with round robin index 2."}},
      {"five cells",
       [](Json& k) {
         Json cells = Json::array();
         // The indexes run 1, 2, 3, 4, 4. The fifth cell repeats 4 because a 5 would add the
         // index-range message, so the count error comes with exactly one duplicate error.
         for (int i = 1; i <= 5; ++i) cells.push_back(cell(i > 4 ? 4 : i, "/s/x" + std::to_string(i) + ".wav"));
         k["velocityLayers"][0]["roundRobins"] = cells;
       },
       {L + band + " has 5 round robins, but TXPERF supports at most 4.",
        L + band + " has two samples with round robin index 4."}},
      {"no path",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["sourcePath"] = nullptr; },
       {L + band + " RR1 has no sample file."}},
      {"dots",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["sourcePath"] = "/s/../x.wav"; },
       {L + band + " RR1 sample path escapes its folder: /s/../x.wav"}},
      {"dots backslash",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["sourcePath"] = "C:\\s\\..\\x.wav"; },
       {L + band + " RR1 sample path escapes its folder: C:\\s\\..\\x.wav"}},
      {"two dots in a name",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["sourcePath"] = "/s/kick..wav"; },
       {}},
      {"upper case ending",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["sourcePath"] = "/s/KICK.WAV"; },
       {}},
      {"aif",
       [](Json& k) { k["velocityLayers"][0]["roundRobins"][0]["sourcePath"] = "/s/./kick.aif"; },
       {L + band + " RR1 is not a WAV file: /s/./kick.aif"}},
  };
  for (const auto& c : cases) {
    // A new baseline for each case, since the edit changes the key in place.
    Json k = kick();
    c.edit(k);
    Json expected = Json::array();
    for (const auto& e : c.errors) expected.push_back(e);
    // Arrays are compared whole, so a missing, additional or reordered message fails the case.
    // `what` tells which row it was.
    EXPECT_EQ(errors_of(kit(Json::array({k}))), expected) << c.what;
  }
}

TEST(TxperfDrumValidation, DuplicateNotesAndSampleIds) {
  // Three keys share note 36. Each later key is reported against the first one, which gives two
  // errors; the pair 'Kick 2' and 'Kick 3' is not reported on its own.
  Json second = kick();
  second["name"] = "Kick 2";
  Json third = kick();
  third["name"] = "Kick 3";
  EXPECT_EQ(errors_of(kit(Json::array({kick(), second, third}))),
            Json::array({"MIDI note 36 is exported by two different drum keys ('Kick' and 'Kick 2'). Each drum key "
                         "needs its own note.",
                         "MIDI note 36 is exported by two different drum keys ('Kick' and 'Kick 3'). Each drum key "
                         "needs its own note."}));

  Json a = kick();
  // The cell is replaced to give it a sample id through `extra`; the default id is null and would
  // not be compared.
  a["velocityLayers"][0]["roundRobins"][0] = cell(1, "/a/x.wav", {{"sampleId", "s1"}});
  // /a/./x.wav leads to the same place as /a/x.wav, but it is written differently, and the id rule
  // compares the paths as written.
  Json b = key(38, "Snare", Json::array({layer(1, 127, Json::array({cell(1, "/a/./x.wav", {{"sampleId", "s1"}})}))}));
  Json c = key(40, "Tom", Json::array({layer(1, 127, Json::array({cell(1, "/a/./x.wav", {{"sampleId", "s1"}})}))}));
  // Both the second and the third key disagree with the first about 's1', yet the id is reported
  // once, with the first two spellings met.
  EXPECT_EQ(errors_of(kit(Json::array({a, b, c}))),
            Json::array({"Sample id 's1' points at two different files (/a/x.wav and /a/./x.wav)."}));
}

TEST(TxperfDrumValidation, DefaultedFamilyOnlyWarns) {
  // An explicit "X" passes the family rule; the familyDefaulted flag beside it is what brings the
  // warning.
  Json k = kick();
  k["drumFamily"] = "X";
  k["familyDefaulted"] = true;
  const Json result = validate_txperf_drum_kit(kit(Json::array({k})), true, false);
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_EQ(result["warnings"], Json::array({"Key 36 / Kick: no drum icon - exported as SFX (X_)."}));

  // A kit of many such keys (a bank's drums) is counted in one line.
  Json keys = Json::array();
  // Five keys, so that the shortened list is reached: three are named and the remaining 5 - 3 = 2
  // are counted as "and 2 more".
  for (int note = 40; note < 45; ++note) {
    Json tom = key(note, "Tom " + std::to_string(note),
                   Json::array({layer(1, 127, Json::array({cell(1, "/a/t" + std::to_string(note) + ".wav")}))}));
    tom["drumFamily"] = "X";
    tom["familyDefaulted"] = true;
    keys.push_back(std::move(tom));
  }
  // The same loss that reads as a sentence about one key above is now one line for the kit, so the
  // warnings hold a single entry and not five.
  EXPECT_EQ(
      validate_txperf_drum_kit(kit(keys), true, false)["warnings"],
      Json::array({"5 key(s) without a drum icon (Key 40 / Tom 40; Key 41 / Tom 41; Key 42 / Tom 42 and 2 more) - "
                   "exported as SFX (X_)."}));
}

TEST(TxperfDrumValidation, VelocityCoverageAndOrder) {
  struct Case {
    // Bands are passed on in the order given here and not sorted first, because the order itself
    // is one of the things under test.
    std::vector<std::pair<int, int>> bands;
    std::vector<std::string> errors;
  };
  // Gaps and overlaps are judged between neighbouring layers in their stored order. Bands 1-60 and
  // 64-127 leave 61-63 silent, and 1-64 with 64-127 share just velocity 64, which is already an
  // overlap. One row can give several messages, with the edge rules ahead of the overlap.
  const std::vector<Case> cases = {
      {{{1, 63}, {64, 127}}, {}},
      {{{1, 60}, {64, 127}}, {L + "velocity gap between 60 and 64 \u2014 velocities 61-63 would be silent."}},
      {{{1, 64}, {64, 127}},
       {L +
        "velocity layers overlap \u2014 velocity 64-127 starts at 64 but the previous layer already covers up to 64."}},
      {{{10, 100}},
       {L + "the lowest velocity layer starts at 10, so velocities 1-9 belong to no layer. The first layer must start at 1.",
        L + "the highest velocity layer ends at 100, so velocities 101-127 belong to no layer. The last layer must end at 127."}},
      {{{64, 127}, {1, 63}},
       {L + "velocity layers are not sorted by low velocity.",
        L + "velocity layers overlap \u2014 velocity 1-63 starts at 1 but the previous layer already covers up to 127."}},
      {{{1, 127}, {100, 90}},
       {L + "the highest velocity layer ends at 90, so velocities 91-127 belong to no layer. The last layer must end at 127.",
        L + "low velocity 100 is greater than high velocity 90.",
        L + "velocity layers overlap \u2014 velocity 100-90 starts at 100 but the previous layer already covers up to 127."}},
      // Bounds outside 1-127 are named once, never as an empty range.
      {{{0, 127}}, {L + "invalid low velocity 0 (expected 1-127)."}},
      {{{1, 128}}, {L + "invalid high velocity 128 (expected 1-127)."}},
  };
  for (const auto& c : cases) {
    Json layers = Json::array();
    // Numbers the sample files, so that each layer of a row gets a file of its own.
    int n = 0;
    for (const auto& [low, high] : c.bands)
      layers.push_back(layer(low, high, Json::array({cell(1, "/s/" + std::to_string(n++) + ".wav")})));
    Json expected = Json::array();
    for (const auto& e : c.errors) expected.push_back(e);
    // The dumped layers stand in for a case name when a row fails.
    EXPECT_EQ(errors_of(kit(Json::array({key(36, "Kick", layers)}))), expected) << layers.dump();
  }
  // Seventeen layers that touch without a gap: layer i covers 1 + 7i to 7 + 7i, so 1-7, 8-14 and
  // on to 106-112, and the last one is stretched to 113-127. With the range fully covered, the
  // count is the one rule left to break.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i)
    seventeen.push_back(layer(1 + 7 * i, i == 16 ? 127 : 7 + 7 * i, Json::array({cell(1, "/s/a.wav")})));
  EXPECT_EQ(errors_of(kit(Json::array({key(36, "Kick", seventeen)}))),
            Json::array({L + "17 velocity layers, but TXPERF supports at most 16."}));
}

TEST(TxperfDrumValidation, RectangularMatrix) {
  const Json two = Json::array({cell(1, "/s/a.wav"), cell(2, "/s/b.wav")});
  // The second layer has no cells, which breaks two rules at once in strict mode: a layer without
  // samples and a matrix that is not rectangular.
  const Json k = key(36, "Kick", Json::array({layer(1, 63, two), layer(64, 127, Json::array())}));
  const std::string no_samples = L + "velocity 64-127 has no samples.";
  EXPECT_EQ(errors_of(kit(Json::array({k}))),
            Json::array({no_samples, "Key 36 / Kick contains 2 round robins in velocity 1-63, but only 0 round robins "
                                     "in velocity 64-127. TXPERF export requires a rectangular matrix."}));
  // Without strict the matrix rule is dropped, but a layer without samples stays an error.
  EXPECT_EQ(errors_of(kit(Json::array({k})), false), Json::array({no_samples}));

  Json four = Json::array();
  for (int i = 1; i <= 4; ++i) four.push_back(cell(i, "/s/" + std::to_string(i) + ".wav"));
  // Takes per layer are 4, 4 and 2. The first two layers agree, so a single message comes out,
  // naming the first layer and the one that falls short.
  const Json wide = key(36, "Kick", Json::array({layer(1, 40, four), layer(41, 80, four), layer(81, 127, two)}));
  EXPECT_EQ(errors_of(kit(Json::array({wide}))),
            Json::array({"Key 36 / Kick contains 4 round robins in velocity 1-40, but only 2 round robins in velocity "
                         "81-127. TXPERF export requires a rectangular matrix."}));
  const Json even = key(36, "Kick", Json::array({layer(1, 63, two), layer(64, 127, two)}));
  EXPECT_EQ(errors_of(kit(Json::array({even}))), Json::array());
}

TEST(TxperfDrumValidation, LevelThatIsNoNumberFailsTheCall) {
  Json k = kick();
  k["velocityLayers"][0]["roundRobins"][0]["attenuationDb"] = "loud";
  // Text in a key's pan becomes a message, but text in a cell's level makes the whole call throw.
  // The test leaves the type of the exception open.
  EXPECT_ANY_THROW(errors_of(kit(Json::array({k}))));
}

class TxperfSampleFiles : public ::testing::Test {
 protected:
  // A folder of its own for each test, since the fixture is built anew every time.
  ScratchDir dir{"txperf-files"};
  // Returns the path it made, so that a tone can be created right inside a table of cases. 200
  // frames are enough because the checks under test concern the header.
  fs::path tone(const std::string& name, const std::string& options, int rate) {
    const fs::path p = dir / name;
    scratch::make_tone(p, 200, options, rate);
    return p;
  }
};

TEST_F(TxperfSampleFiles, SourceAndExportChecks) {
  struct Case {
    fs::path path;
    // No value means that the check accepts the file.
    std::optional<std::string> source;
    // The export check is the stricter one: a six-channel WAV or an AIFF at 44.1 kHz passes as a
    // source but cannot go into the bundle unchanged.
    std::optional<std::string> exported;
  };
  const fs::path text = dir / "notes.wav";
  // The name ends in .wav but the content has no header, so the ending alone must not satisfy the
  // checks.
  scratch::spit(text, "not audio at all");
  // Where a file breaks two rules, the export check names the format before the rate, as f.aif
  // shows. The -t wavpcm option matters for the 24-bit files: without it sox writes the extensible
  // header, which is reported as WAVEX, as in g.wav.
  const std::vector<Case> cases = {
      {tone("a.wav", "-b 24 -c 2 -t wavpcm", 44100), std::nullopt, std::nullopt},
      {tone("b.wav", "-e floating-point -b 32 -c 1", 48000), std::nullopt, std::nullopt},
      {tone("c.wav", "-b 16 -c 1", 96000), "96000Hz is not 44.1kHz or 48kHz", "96000Hz is not 44.1kHz or 48kHz"},
      {tone("d.wav", "-b 16 -c 6 -t wavpcm", 48000), std::nullopt, "6 channels is not mono or stereo"},
      {tone("e.aif", "-b 16 -c 1", 44100), std::nullopt, "format AIFF is not plain RIFF/WAVE"},
      {tone("f.aif", "-b 16 -c 1", 96000), "96000Hz is not 44.1kHz or 48kHz", "format AIFF is not plain RIFF/WAVE"},
      {tone("g.wav", "-b 24 -c 2", 44100), std::nullopt, "format WAVEX is not plain RIFF/WAVE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(txperf_source_problem(c.path.string()), c.source) << c.path;
    EXPECT_EQ(txperf_export_problem(c.path.string()), c.exported) << c.path;
  }
  // A missing file and an unreadable one are both answered with a message from either check, not
  // with an exception.
  for (const fs::path& bad : {dir / "missing.wav", text}) {
    for (const auto& problem : {txperf_source_problem(bad.string()), txperf_export_problem(bad.string())}) {
      // Stops the test here if there is no message, because the next lines dereference it.
      ASSERT_TRUE(problem) << bad;
      // rfind at position 0 tests for a prefix. The words inside the brackets are left open; just
      // the frame around them is fixed.
      EXPECT_EQ(problem->rfind("could not read WAV header (", 0), 0u) << *problem;
      EXPECT_EQ(problem->back(), ')');
    }
  }
}

TEST(TxperfDrumValidation, ShownReasons) {
  // Null and empty text both stand for a file about which nothing could be read.
  EXPECT_EQ(txperf_wav_format_reason(Json(nullptr)), "unreadable WAV");
  EXPECT_EQ(txperf_wav_format_reason(Json("")), "unreadable WAV");
  // The bracketed hint about Maximum Compatibility Mode is cut from the shown reason, together
  // with the space before it.
  EXPECT_EQ(txperf_wav_format_reason(
                Json("format RF64 is not plain RIFF/WAVE (RF64/WAVE64/compressed needs Maximum Compatibility Mode)")),
            "format RF64 is not plain RIFF/WAVE");
  EXPECT_EQ(txperf_wav_format_reason(
                Json("FLOAT is not 16 or 24-bit PCM (float/32-bit/compressed WAV needs Maximum Compatibility Mode)")),
            "FLOAT is not 16 or 24-bit PCM");
  // Other text in brackets is kept, so the cut must not be widened to any trailing bracket.
  EXPECT_EQ(txperf_wav_format_reason(Json("44100Hz (see notes)")), "44100Hz (see notes)");
}

TEST_F(TxperfSampleFiles, FilesAreCheckedOncePerPathAndReportedPerCell) {
  const fs::path slow = tone("slow.wav", "-b 16 -c 1", 22050);
  const fs::path good = tone("good.wav", "-b 16 -c 2", 44100);
  // The same file as `slow`, written with a "." in the path. It has to share the probe result of
  // the plain spelling.
  const std::string dotted = (dir.path() / "." / "slow.wav").string();
  const Json k = key(36, "Kick",
                     Json::array({layer(1, 63, Json::array({cell(1, slow.string()), cell(2, dotted)})),
                                  layer(64, 127, Json::array({cell(1, slow.string()), cell(2, good.string())}))}));
  // Its file is not created, to set a missing file apart from one with an unsuitable rate.
  const Json missing =
      key(38, "Snare", Json::array({layer(1, 127, Json::array({cell(1, (dir / "gone.wav").string())}))}));
  std::map<std::string, int> probes;
  // Counts the calls for each path and hands on to the real check, so the messages stay real while
  // the number of file reads can be tested.
  const SourceProbe counting = [&](const std::string& path) {
    ++probes[path];
    return txperf_source_problem(path);
  };
  const Json errors = validate_txperf_drum_kit(kit(Json::array({k, missing})), true, true, counting)["errors"];
  // The message shows the bare file name even for the dotted path, so one text fits all three
  // cells.
  const std::string why = " slow.wav is not TX16Wx-safe (22050Hz is not 44.1kHz or 48kHz) \u2014 " +
                          std::string(TXPERF_WAV_FORMAT_ADVICE) + ".";
  // One bad file yields a message for every cell that uses it, here three, while the missing file
  // is reported with its full path.
  EXPECT_EQ(errors,
            Json::array({L + "velocity 1-63 RR1" + why, L + "velocity 1-63 RR2" + why, L + "velocity 64-127 RR1" + why,
                         "Key 38 / Snare: velocity 1-127 RR1 sample file is missing: " + (dir / "gone.wav").string()}));
  // slow.wav is used by three cells under two spellings and probed once. The missing file does not
  // appear at all, so it was found absent before the probe was asked.
  EXPECT_EQ(probes, (std::map<std::string, int>{{slow.string(), 1}, {good.string(), 1}}));

  // Without file checks neither the missing file nor the rate is seen.
  probes.clear();
  EXPECT_EQ(validate_txperf_drum_kit(kit(Json::array({k, missing})), true, false, counting)["errors"], Json::array());
  EXPECT_TRUE(probes.empty());
}

}  // namespace
}  // namespace qm::formats::tx16wx
