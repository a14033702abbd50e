/*
 * Pins what the drum kit validator reports, down to the wording and order of its errors, warnings
 * and capability records. The builders at the top make a kit with no findings, and most tests
 * alter one field of it, so whatever then shows up in the report comes from that change. Kit-level
 * tests go through check, which leaves the disk alone; velocity coverage, round robins and single
 * takes are also called directly with the lists they append to. The take tests work on small audio
 * files that sox makes once for their suite, and pass a frame cache along with each take. Two
 * things are shared by the whole process, the switch that makes audio access unavailable and the
 * counter of opened sample files, so the switch is held by a guard object and the counter is read
 * as a difference. The last tests compare whole reports with stored ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "sfz_test_support.hpp"

namespace qm::formats::sfz {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// The JSON library's dump() writes NaN and infinity as null, so a text comparison of dumped values
// could not tell them from a missing number. Rows that use them therefore look at messages or at
// value_repr.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Restores audio file access however a test ends.
struct AudioUnavailable {
  AudioUnavailable() { testing::force_audio_file_access_unavailable(true); }
  // Passes false instead of restoring an earlier state, so two of these alive at once do not nest:
  // the end of the inner one gives access back while the outer one still stands.
  ~AudioUnavailable() { testing::force_audio_file_access_unavailable(false); }
};

// The path is a Json and not a string so that a test can pass null for a take without a sample.
// The null triggerMode leaves the choice to the drum, which the trigger inheritance test relies
// on.
Json take(std::int64_t index, const std::string& stack = "", const Json& path = "/s.wav") {
  return {{"id", "t" + std::to_string(index)},
          {"index", index},
          {"stackName", stack},
          {"stackIndex", 0},
          {"sampleId", "sid"},
          {"samplePath", path},
          {"sampleStart", nullptr},
          {"sampleEnd", nullptr},
          {"loop", nullptr},
          {"playbackMode", nullptr},
          {"gainDb", 0.0},
          {"pan", 0.0},
          {"coarseTune", 0},
          {"fineTune", 0},
          {"triggerMode", nullptr},
          {"reverse", false},
          {"metadata", {{"regionName", nullptr}}}};
}

// The bounds are stored as given, even reversed or out of range, because the tests need layers
// that are wrong. The id is "l" for each layer built here, so layers of one drum cannot be told
// apart by it.
Json layer(std::int64_t low, std::int64_t high, Json takes) {
  return {{"id", "l"},
          {"velocityLow", low},
          {"velocityHigh", high},
          {"roundRobins", std::move(takes)},
          {"stackedVoices", Json::array()}};
}

// A drum that passes every check on its own: one full layer, one take.
Json drum(const std::string& name = "Snare", std::int64_t key = 38) {
  // The one key goes into midiKey, keyLow, keyHigh and pitchKeyCenter, so altering a single field
  // puts it at odds with the rest: with the default 38, a keyLow of 40 alone ends up above
  // keyHigh.
  return {{"id", name},
          {"name", name},
          {"midiKey", key},
          {"keyLow", key},
          {"keyHigh", key},
          {"pitchKeyCenter", key},
          {"velocityLayers", Json::array({layer(1, 127, Json::array({take(1)}))})},
          {"chokeGroupId", nullptr},
          {"chokedByGroupIds", Json::array()},
          {"chokeMode", nullptr},
          {"chokeReleaseSeconds", nullptr},
          {"triggerMode", "ATTACK"},
          {"playbackMode", "ONE_SHOT"},
          {"gainDb", 0.0},
          {"pan", 0.0},
          {"coarseTune", 0},
          {"fineTune", 0},
          {"pitchTracking", 0.0},
          {"envelope", Json::object()},
          {"articulation", nullptr},
          {"metadata", {{"layerName", ""}, {"sparse", false}, {"intentionalStacking", false}}}};
}

// The metadata is fixed, so sourceLayerCount stays 1 however many drums are passed in.
Json kit(Json drums) {
  return {{"id", "k"},
          {"name", "Kit"},
          {"drumAssignments", std::move(drums)},
          {"metadata", {{"velocityToVolume", nullptr}, {"roundRobinMode", "SEQUENTIAL"}, {"sourceLayerCount", 1}}}};
}

// Turns a report list into plain strings, so that a whole list is compared at once, with its order
// and length. get throws on an entry that is not text, which fails the test.
Texts texts(const Json& list) {
  Texts out;
  for (const auto& t : list) out.push_back(t.get<std::string>());
  return out;
}

// Expected records are compared by their dump, and Json keeps the order in which keys were
// inserted, so property, status and detail have to stay in this order.
Json cap(const std::string& property, const std::string& status, const std::string& detail) {
  return {{"property", property}, {"status", status}, {"detail", detail}};
}

// Checks without files: the take paths need not exist.
Json check(const Json& k, std::string_view profile = SFZ_V1_PORTABLE, const Json& policy = nullptr,
           bool strict = true) {
  // The false switches off the file checks. Without it the path "/s.wav" used by the builders
  // would be looked up on disk and each clean kit would report a missing sample.
  return validate_sfz_drum_kit(k, profile, policy, false, strict);
}

// ---------------------------------------------------------------- kit level

TEST(SfzValidateKit, CleanKitAndChokeGroupsRecord) {
  const Json clean = kit(Json::array({drum()}));
  const Json report = check(clean);
  // The text comparison catches more than three empty lists would: errors come first, then
  // warnings, then capabilities, and a list without entries is written as [] and not as null.
  EXPECT_EQ(report.dump(), R"({"errors":[],"warnings":[],"capabilities":[]})") << "key order and empty lists";

  Json choked = clean;
  choked["drumAssignments"][0]["chokeGroupId"] = "hh";
  const Json with_group = check(choked);
  EXPECT_TRUE(with_group["errors"].empty());
  EXPECT_TRUE(with_group["warnings"].empty());
  // An assertion, not an expectation, because the next line indexes the first record, which must
  // exist.
  ASSERT_EQ(with_group["capabilities"].size(), 1u);
  EXPECT_EQ(with_group["capabilities"][0].dump(),
            cap("Choke groups", "PRESERVED", "1 exclusive group(s) mapped from 1001.").dump());
}

TEST(SfzValidateKit, ChokeGroupCountComesFromTheNumberMap) {
  // Own ids and every choked-by entry count; inactive ones and ids equal as
  // values (3, "3" by text; 2 and 2.0 as a set) collapse.
  Json a = drum("A", 36), b = drum("B", 38), c = drum("C", 40);
  a["chokeGroupId"] = 3;
  b["chokeGroupId"] = "3";
  b["chokedByGroupIds"] = Json::array({"0", 2});
  c["chokeGroupId"] = 2.0;
  // Traced by value: "0" is inactive and drops out, 3 and "3" become one group, 2 and 2.0 become
  // another, which leaves the two groups that the detail names.
  const Json report = check(kit(Json::array({a, b, c})));
  // Stops the test before back() is called on an empty list, which would be undefined.
  ASSERT_FALSE(report["capabilities"].empty());
  EXPECT_EQ(report["capabilities"].back()["detail"], "2 exclusive group(s) mapped from 1001.");
  EXPECT_EQ(report["capabilities"].back()["property"], "Choke groups");

  // An inactive choked-by id alone still means choke ids were seen, with
  // no group mapped.
  Json d = drum();
  d["chokedByGroupIds"] = Json::array({"none"});
  const Json only_inactive = check(kit(Json::array({d})));
  ASSERT_EQ(only_inactive["capabilities"].size(), 1u);
  EXPECT_EQ(only_inactive["capabilities"][0]["detail"], "0 exclusive group(s) mapped from 1001.");
}

TEST(SfzValidateKit, UnknownProfileEndsAtOnce) {
  for (const char* profile : {"SFZ_V3", "sfz_v2", ""}) {
    // The null kit would normally lack a name and drums, and the other kit is run with file checks
    // on against "/s.wav". Neither adds a line to the single profile error, so the profile is
    // judged before the kit is looked at. The profile "sfz_v2" shows that case matters.
    for (const Json& k : {Json(nullptr), kit(Json::array({drum()}))}) {
      const Json report = validate_sfz_drum_kit(k, profile, nullptr, true, true);
      const std::string want = "Unknown SFZ export profile '" + std::string(profile) +
                               "' (expected one of SFZ_V1_PORTABLE, SFZ_V2).";
      EXPECT_EQ(texts(report["errors"]), Texts{want}) << profile;
      EXPECT_TRUE(report["warnings"].empty());
      EXPECT_TRUE(report["capabilities"].empty());
    }
  }
  // A profile needing quotes of its own is shown in its quoted form.
  EXPECT_EQ(check(nullptr, "it's")["errors"][0],
            "Unknown SFZ export profile \"it's\" (expected one of SFZ_V1_PORTABLE, SFZ_V2).");
}

TEST(SfzValidateKit, AbsentKitNameAndAudioLibraryWarning) {
  const Texts missing = {"Kit name is missing.", "The drum kit contains no drum assignments."};
  // Three ways of having nothing lead to the same two errors: no kit, a kit without fields, and a
  // kit whose name is only blanks and whose drum list is false. So the name is trimmed before it
  // is judged, and a false list counts as an empty one.
  for (const Json& k : {Json(nullptr), Json::object(), Json({{"name", "   "}, {"drumAssignments", false}})}) {
    const Json report = validate_sfz_drum_kit(k);
    EXPECT_EQ(texts(report["errors"]), missing) << k.dump();
    EXPECT_TRUE(report["warnings"].empty()) << "the library is loaded in this build";
    EXPECT_TRUE(report["capabilities"].empty());
  }
  {
    // The guard lives in its own block so that audio access is back before the rest of the test
    // runs.
    AudioUnavailable off;
    const Json report = validate_sfz_drum_kit(nullptr);
    EXPECT_EQ(texts(report["errors"]), missing);
    EXPECT_EQ(texts(report["warnings"]),
              Texts{"libsndfile is unavailable: sample offset/end/loop bounds could not be checked against the "
                    "decoded frame count."});
    EXPECT_TRUE(validate_sfz_drum_kit(nullptr, SFZ_V1_PORTABLE, nullptr, false)["warnings"].empty())
        << "no files checked, no warning";
  }
  Json numbered = kit(Json::array({drum()}));
  numbered["name"] = 5;
  EXPECT_TRUE(check(numbered)["errors"].empty()) << "a kit name that is a number is a name";
}

TEST(SfzValidateKit, MidiKeyFields) {
  struct Case {
    const char* field;
    Json value;
    Texts want;
  };
  const std::string L = "drum \"Snare\"";
  // A key that is an integer but out of range still takes part in the order test, so keyHigh -1 is
  // reported first as outside 0-127 and then as lying below keyLow 38. The rows with 0 and 127
  // show that both ends of the range are allowed.
  const Case cases[] = {
      {"keyLow", "36", {L + ": keyLow '36' is not a MIDI key (expected an integer 0-127)."}},
      {"keyLow", 36.0, {L + ": keyLow 36.0 is not a MIDI key (expected an integer 0-127)."}},
      // Counted as 1 for the order test, a boolean key still gets both.
      {"keyHigh",
       true,
       {L + ": keyHigh True is not a MIDI key (expected an integer 0-127).", L + ": keyLow 38 is above keyHigh True."}},
      {"midiKey", nullptr, {L + ": midiKey None is not a MIDI key (expected an integer 0-127)."}},
      {"midiKey", 128, {L + ": midiKey 128 is outside the MIDI key range 0-127."}},
      {"keyHigh",
       -1,
       {L + ": keyHigh -1 is outside the MIDI key range 0-127.", L + ": keyLow 38 is above keyHigh -1."}},
      {"keyLow", 40, {L + ": keyLow 40 is above keyHigh 38."}},
      {"keyLow", 0, {}},
      {"keyHigh", 127, {}},
  };
  for (const auto& c : cases) {
    Json d = drum();
    // For midiKey the null row removes the field instead of storing null, and the message still
    // reads None.
    if (c.value.is_null() && std::string(c.field) == "midiKey") d.erase(c.field);
    else d[c.field] = c.value;
    // Velocity and take messages name midiKey too: drop the layers' findings
    // by reading only the drum-level lines.
    Texts got;
    // Drum-level messages have a colon right after the drum's name, while deeper ones go on with a
    // comma and the MIDI key, so this prefix test tells them apart.
    for (const auto& e : texts(check(kit(Json::array({d})))["errors"]))
      if (e.rfind(L + ":", 0) == 0) got.push_back(e);
    EXPECT_EQ(got, c.want) << c.field << "=" << value_repr(c.value);
  }
  // A boolean counts as 1/0 for the order test, after its own not-a-key message.
  Json d = drum();
  // true counts as 1, which is above 0, hence the second message. Only keyLow is called not a key,
  // since 0 is a proper one. No filter is needed here because midiKey keeps its valid 38.
  d["keyLow"] = true;
  d["keyHigh"] = 0;
  EXPECT_EQ(texts(check(kit(Json::array({d})))["errors"]),
            (Texts{L + ": keyLow True is not a MIDI key (expected an integer 0-127).",
                   L + ": keyLow True is above keyHigh 0."}));
}

TEST(SfzValidateKit, ChokeNumberAndMode) {
  const std::string L = "drum \"Snare\"";
  const std::string m8 = L +
                         ": active choke group \"hh\" is mapped to SFZ group 0, which means \"no exclusive group\".";
  struct Case {
    Json group_id;
    Json number;
    Json mode;
    Texts want;
  };
  // The error needs an active group id together with a number that comes to 0: 0, "0", 0.4 and
  // false all do. Infinity and "x" yield no zero and pass here, and with the id "none" or null the
  // number does not matter. For the mode, null and "" both mean that none is given, while "Fast"
  // is refused because case counts.
  const Case cases[] = {
      {"hh", 0, nullptr, {m8}},
      {"hh", "0", "fast", {m8}},
      {"hh", 0.4, "normal", {m8}},  // cut toward zero
      {"hh", 5, nullptr, {}},
      {"hh", Inf, nullptr, {}},
      {"hh", false, nullptr, {m8}},
      {"hh", "x", nullptr, {}},
      {"none", 0, nullptr, {}},
      {nullptr, 0, "", {}},
      {nullptr, nullptr, "Fast", {L + ": choke mode 'Fast' is not 'fast' or 'normal'."}},
      {nullptr, nullptr, 1, {L + ": choke mode 1 is not 'fast' or 'normal'."}},
  };
  for (const auto& c : cases) {
    Json d = drum();
    d["chokeGroupId"] = c.group_id;
    // The drum builder has no chokeGroupNumber, so a null in the table tests a drum where the
    // field is absent, not one where it is null.
    if (!c.number.is_null()) d["chokeGroupNumber"] = c.number;
    d["chokeMode"] = c.mode;
    EXPECT_EQ(texts(check(kit(Json::array({d})))["errors"]), c.want)
        << value_repr(c.group_id) << " " << value_repr(c.number) << " " << value_repr(c.mode);
  }
}

TEST(SfzValidateKit, SeveralChokeSourcesStrictAndPermissive) {
  Json hat = drum("Hat", 42);
  // The ids are listed out of order and with an inactive "0". The expected texts count two groups
  // and name "a" first, so the inactive id is dropped and the rest are sorted before one is
  // picked.
  hat["chokedByGroupIds"] = Json::array({"b", "a", "0"});
  const Json k = kit(Json::array({hat}));

  const Json strict = check(k, SFZ_V1_PORTABLE, nullptr, true);
  EXPECT_EQ(texts(strict["errors"]),
            Texts{"SFZ export failed: drum \"Hat\" is choked by 2 groups (\"a\", \"b\"), but the SFZ `off_by` opcode "
                  "names exactly one. Reduce the drum to a single choke source, or export in permissive mode "
                  "(strict=False) to use \"a\" and record the other 1 in the manifest."});
  EXPECT_TRUE(strict["warnings"].empty());
  ASSERT_EQ(strict["capabilities"].size(), 2u);
  EXPECT_EQ(strict["capabilities"][0].dump(),
            cap("Multiple choke sources", "UNSUPPORTED_ERROR",
                "drum \"Hat\": off_by can name only one group, but 2 were given (\"a\", \"b\").")
                .dump());
  EXPECT_EQ(strict["capabilities"][1]["detail"], "2 exclusive group(s) mapped from 1001.") << "always last";

  // The same kit in permissive mode: the finding moves from errors to warnings, and the record's
  // status changes from UNSUPPORTED_ERROR to APPROXIMATED, while the choke groups record does not
  // depend on the mode.
  const Json loose = check(k, SFZ_V1_PORTABLE, nullptr, false);
  EXPECT_TRUE(loose["errors"].empty());
  EXPECT_EQ(texts(loose["warnings"]),
            Texts{"drum \"Hat\": choked by 2 groups (\"a\", \"b\"), but SFZ `off_by` names only one. Exported with "
                  "\"a\" \u2014 the lowest-numbered group \u2014 and the remaining 1 were dropped."});
  EXPECT_EQ(loose["capabilities"][0].dump(),
            cap("Multiple choke sources", "APPROXIMATED", "drum \"Hat\": off_by uses \"a\"; \"b\" dropped.").dump());

  // Three sources: the dropped list and the counts grow; numbers are shown
  // in their plain form and sorted as texts.
  hat["chokedByGroupIds"] = Json::array({2, 10, "x"});
  // Compared as text, "10" comes before "2" because '1' sorts before '2', so 10 is the group that
  // off_by keeps. Of three sources one is used, which makes the remaining count 2.
  const Json three = check(kit(Json::array({hat})), SFZ_V1_PORTABLE, nullptr, false);
  EXPECT_EQ(three["capabilities"][0]["detail"], "drum \"Hat\": off_by uses \"10\"; \"2\", \"x\" dropped.");
  EXPECT_NE(texts(three["warnings"])[0].find("and the remaining 2 were dropped."), std::string::npos);

  // A null entry is no source, so "a" stands alone and even strict mode has nothing to report.
  hat["chokedByGroupIds"] = Json::array({"a", nullptr});
  const Json one = check(kit(Json::array({hat})));
  EXPECT_TRUE(one["errors"].empty());
  ASSERT_EQ(one["capabilities"].size(), 1u) << "one source: only the choke groups record";
}

TEST(SfzValidateKit, ModesAndFiniteNumbers) {
  // A drum with an empty name is labelled "Unnamed" in messages, so each finding still has a
  // subject.
  const std::string L = "drum \"Unnamed\"";
  Json d = drum("");
  // A missing triggerMode and, further down, one that is null give the same message with None. A
  // drum has nothing to inherit a mode from, so it has to state one.
  d.erase("triggerMode");
  d["playbackMode"] = "one_shot";
  d["gainDb"] = "abc";
  d["pan"] = NaN;
  EXPECT_EQ(texts(check(kit(Json::array({d})))["errors"]),
            (Texts{L + ": trigger mode None is not one of ATTACK, RELEASE, RELEASE_KEY.",
                   L + ": playback mode 'one_shot' is not one of ONE_SHOT, GATED_NO_LOOP, LOOP_CONTINUOUS, "
                       "LOOP_SUSTAIN.",
                   L + ": gainDb 'abc' is not a finite number.", L + ": pan nan is not a finite number."}));
  d = drum("");
  d["triggerMode"] = nullptr;
  d.erase("playbackMode");
  // An absent gainDb produces no error in the second list, in contrast to the text 'abc' in the
  // first: a number may be left out, but one that is given must be finite.
  d.erase("gainDb");
  // The text is a well-formed number, but too large for a double. It becomes infinity and is
  // refused, and the message shows it as it was written.
  d["pan"] = "1e999";
  EXPECT_EQ(texts(check(kit(Json::array({d})))["errors"]),
            (Texts{L + ": trigger mode None is not one of ATTACK, RELEASE, RELEASE_KEY.",
                   L + ": playback mode None is not one of ONE_SHOT, GATED_NO_LOOP, LOOP_CONTINUOUS, LOOP_SUSTAIN.",
                   L + ": pan '1e999' is not a finite number."}));
}

TEST(SfzValidateKit, EmptyLayersAndEmptyTakesSkipDeeperChecks) {
  Json no_layers = drum("Kick", 36);
  no_layers["velocityLayers"] = Json::array();
  Json gap = drum("Tom", 45);
  // The first layer has no takes; the second is still examined (its take
  // has no sample) and coverage sees both layers.
  Json bare = take(1, "", nullptr);
  bare["sampleId"] = "abc";
  // The two layers together span 1-127, so coverage has nothing to add. Were the empty layer left
  // out of the coverage check, an extra error about the stack starting at 64 would appear in the
  // list below.
  gap["velocityLayers"] = Json::array({layer(1, 63, Json::array()), layer(64, 127, Json::array({bare}))});
  const Json report = check(kit(Json::array({no_layers, gap})));
  EXPECT_EQ(texts(report["errors"]),
            (Texts{"drum \"Kick\": has no velocity layers.",
                   "drum \"Tom\", velocity 1-63: velocity layer has no samples.",
                   "SFZ export failed: drum \"Tom\", MIDI key 45, velocity 64-127, Round Robin 1 has no sample "
                   "(sample id: 'abc')."}));
  // The drum without layers still had its fields and choke ids examined.
  no_layers["chokeGroupId"] = "k";
  // The expected order shows that the drum's own fields are examined before its layers, and that
  // lacking layers does not suppress what was found earlier.
  no_layers["gainDb"] = "loud";
  const Json again = check(kit(Json::array({no_layers})));
  EXPECT_EQ(texts(again["errors"]),
            (Texts{"drum \"Kick\": gainDb 'loud' is not a finite number.", "drum \"Kick\": has no velocity layers."}));
  ASSERT_EQ(again["capabilities"].size(), 1u);
  EXPECT_EQ(again["capabilities"][0]["property"], "Choke groups");
}

TEST(SfzValidateKit, ShapesTheModelNeverHasAreRefused) {
  const Json good = kit(Json::array({drum()}));
  // The text in what serves twice: it labels the row and must also occur in the exception's
  // message, so it has to match the name the validator uses for the part it refuses.
  struct Case {
    const char* what;
    Json kit;
    Json policy;
  };
  auto with = [&](const std::string& ptr, const Json& v) {
    Json k = good;
    // Indexing by a JSON pointer creates whatever is absent, so a misspelt path would add a new
    // field instead of failing here. The row would then end in the "no error" branch below.
    k[Json::json_pointer(ptr)] = v;
    return k;
  };
  const Case cases[] = {
      {"kit", Json::array({1}), nullptr},
      {"policy", good, "REJECT"},
      {"policy", good, Json::array({"reverse"})},
      {"drum", with("/drumAssignments/0", 5), nullptr},
      {"layer", with("/drumAssignments/0/velocityLayers/0", "x"), nullptr},
      {"take", with("/drumAssignments/0/velocityLayers/0/roundRobins/0", 1), nullptr},
      {"sampleStart", with("/drumAssignments/0/velocityLayers/0/roundRobins/0/sampleStart", 1.5), nullptr},
      {"sampleEnd", with("/drumAssignments/0/velocityLayers/0/roundRobins/0/sampleEnd", "10"), nullptr},
      {"loop", with("/drumAssignments/0/velocityLayers/0/roundRobins/0/loop", Json::array({0, 10})), nullptr},
      {"loop end", with("/drumAssignments/0/velocityLayers/0/roundRobins/0/loop", {{"start", 0}, {"end", 9.5}}),
       nullptr},
      {"index", with("/drumAssignments/0/velocityLayers/0/roundRobins/0/index", "1"), nullptr},
  };
  for (const auto& c : cases) {
    try {
      // These shapes are not listed in the report: the call throws ValueError and returns nothing.
      // A maintainer who turns one of them into an ordinary error has to move its row to another
      // test.
      check(c.kit, SFZ_V1_PORTABLE, c.policy);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ValueError& e) {
      // Only ValueError is caught, so an exception of another type leaves the loop and fails the
      // test as a whole.
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  // A false policy is the default one.
  EXPECT_TRUE(check(good, SFZ_V1_PORTABLE, Json::object())["errors"].empty());
}

// ---------------------------------------------------------- velocity coverage

TEST(SfzValidateVelocity, CoverageTable) {
  const std::string L = "drum \"Snare\", MIDI key 38";
  const std::string sparse_note =
      L + ": velocity mapping is marked intentionally sparse; velocities outside the declared layers play nothing.";
  // The bounds are Json values and not integers because some rows need a boolean, a float, a text
  // or null in their place.
  struct Case {
    std::vector<std::pair<Json, Json>> layers;
    // A sparse mapping swaps the gap, start and end errors for one warning. It does not excuse a
    // bound out of range: 0-127 marked sparse still has the error about velocity low 0.
    bool sparse;
    Texts errors;
    Texts warnings;
  };
  // Layers are sorted by low velocity and each is compared with the next. For 1-127, 10-20, 30-40
  // that gives an overlap, then a gap from 20+1 to 30-1, and then an end of 40, because the end is
  // read from the last layer in order. A bound that is not an integer stops all of this: True-127
  // beside 1-127 brings no overlap error, and marked sparse it brings no warning either.
  const Case cases[] = {
      {{{1, 127}}, false, {}, {}},
      {{{64, 127}, {1, 63}}, false, {}, {}},
      {{{1, 63}, {65, 127}},
       false,
       {L + ": velocity gap between 1-63 and 65-127 (velocities 64-64 play nothing). Mark the mapping as "
            "intentionally sparse if this is deliberate."},
       {}},
      {{{1, 63}, {65, 100}}, true, {}, {sparse_note}},
      {{{0, 127}},
       false,
       {L + ": velocity low 0 is outside 1-127 (velocity 0 is a note-off, never a playable velocity).",
        L + ": the velocity stack starts at 0, not 1; velocities below it play nothing."},
       {}},
      {{{0, 127}},
       true,
       {L + ": velocity low 0 is outside 1-127 (velocity 0 is a note-off, never a playable velocity)."},
       {sparse_note}},
      {{{1, 127}, {1, 127}},
       false,
       {L + ": velocity layers 1-127 and 1-127 overlap. Overlapping layers are only valid as intentional stacking, "
            "which must be expressed as extra samples inside one layer."},
       {}},
      {{{1, 127}, {10, 20}, {30, 40}},
       false,
       {L + ": velocity layers 1-127 and 10-20 overlap. Overlapping layers are only valid as intentional stacking, "
            "which must be expressed as extra samples inside one layer.",
        L + ": velocity gap between 10-20 and 30-40 (velocities 21-29 play nothing). Mark the mapping as "
            "intentionally sparse if this is deliberate.",
        L + ": the velocity stack ends at 40, not 127; velocities above it play nothing."},
       {}},
      {{{100, 50}},
       false,
       {L + ": velocityLow 100 is above velocityHigh 50.",
        L + ": the velocity stack starts at 100, not 1; velocities below it play nothing.",
        L + ": the velocity stack ends at 50, not 127; velocities above it play nothing."},
       {}},
      {{{1, 200}},
       false,
       {L + ": velocity high 200 is outside 1-127.",
        L + ": the velocity stack ends at 200, not 127; velocities above it play nothing."},
       {}},
      {{{true, 127}}, true, {L + ": velocity range True-127 is not a pair of integers."}, {}},
      {{{64.0, 127}, {"64", 127}, {nullptr, 5}},
       false,
       {L + ": velocity range 64.0-127 is not a pair of integers.",
        L + ": velocity range '64'-127 is not a pair of integers.",
        L + ": velocity range None-5 is not a pair of integers."},
       {}},
      {{{true, 127}, {1, 127}}, false, {L + ": velocity range True-127 is not a pair of integers."}, {}},
      {{}, false, {}, {}},
  };
  for (const auto& c : cases) {
    Json d = drum();
    d["metadata"]["sparse"] = c.sparse;
    Json layers = Json::array();
    // The layers hold nothing but their two bounds, which shows that coverage depends on no other
    // layer field.
    for (const auto& [lo, hi] : c.layers) layers.push_back({{"velocityLow", lo}, {"velocityHigh", hi}});
    // The entry put in beforehand must still be first afterwards: the function appends to the
    // lists it is given and must not clear them, since one report is collected across many calls.
    Texts errors = {"earlier"}, warnings;
    validate_velocity_coverage(d, layers, errors, warnings);
    Texts want = {"earlier"};
    want.insert(want.end(), c.errors.begin(), c.errors.end());
    EXPECT_EQ(errors, want) << layers.dump() << " sparse=" << c.sparse;
    EXPECT_EQ(warnings, c.warnings) << layers.dump();
  }
  // No metadata at all is not sparse; the label names the keys the drum
  // sits on, and reads None for a drum that states no key at all.
  Json d = drum("");
  d.erase("metadata");
  for (const char* key : {"midiKey", "keyLow", "keyHigh"}) d.erase(key);
  Texts errors, warnings;
  // The low bound of 2 lies within 1-127, so the start of the stack is the one thing to report,
  // and its message carries the label under test.
  validate_velocity_coverage(d, Json::array({{{"velocityLow", 2}, {"velocityHigh", 127}}}), errors, warnings);
  EXPECT_EQ(errors, Texts{"drum \"Unnamed\", MIDI key None: the velocity stack starts at 2, not 1; velocities below "
                          "it play nothing."});
}

TEST(SfzValidateVelocity, FiniteTest) {
  struct Case {
    Json value;
    bool finite;
  };
  // Text counts when it reads as a number, also with blanks around it or an underscore between
  // digits, and a boolean counts as well. What it reads as must be finite too, so "nan" and
  // "1e999" fail. null is not finite here, yet a take with a null pan gets no finding, so an
  // absent value has to be let through outside this function.
  const Case cases[] = {
      {0, true},
      {-3.5, true},
      {true, true},
      {"12.5", true},
      {" 7 ", true},
      {"1_000", true},
      {nullptr, false},
      {"", false},
      {"abc", false},
      {Json::array(), false},
      {Json::object(), false},
      {NaN, false},
      {Inf, false},
      {-Inf, false},
      {"nan", false},
      {"-inf", false},
      {"1e999", false},
      {Json(std::numeric_limits<std::uint64_t>::max()), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_finite_number(c.value), c.finite) << value_repr(c.value);
}

// -------------------------------------------------------- round-robin families

struct RrCase {
  const char* name;
  std::vector<std::pair<std::int64_t, std::string>> takes;  // index, stack
  Texts errors;
  Texts warnings;
};

// Puts the takes into one layer spanning 1-127, which is why the labels in the round-robin tests
// say velocity 1-127.
Json rr_layer(const std::vector<std::pair<std::int64_t, std::string>>& takes) {
  Json list = Json::array();
  for (const auto& [i, s] : takes) list.push_back(take(i, s));
  return layer(1, 127, list);
}

TEST(SfzValidateRoundRobins, FamilyTable) {
  const std::string L = "drum \"Snare\", MIDI key 38, velocity 1-127";
  const std::string tail =
      ". Later positions are NOT shifted and no substitute is used \u2014 that round robin simply plays one voice "
      "fewer.";
  std::vector<std::pair<std::int64_t, std::string>> hundred_one;
  // Positions 1 to 101 have neither a hole nor a duplicate, so the limit of 100 is the single rule
  // broken, and by just one take.
  for (int i = 1; i <= 101; ++i) hundred_one.emplace_back(i, "");
  // The span to be covered runs from 1 to the number of distinct positions, not to the highest
  // one. Positions 1 and 5 are two, so 1..2 is expected and only 2 is missing. Position 0 counts
  // too: 0, 1, 2 make three and lack 3. Five takes on positions 1, 1, 2, 2, 2 are two distinct
  // positions and cover 1..2, which leaves the duplicates as the one error.
  const RrCase cases[] = {
      {"complete", {{1, ""}, {2, ""}, {3, ""}}, {}, {}},
      {"starts at 2",
       {{2, ""}, {3, ""}},
       {L + ": round robin positions must cover 1..2 with no hole; missing 1 (got 2, 3)."},
       {}},
      {"hole",
       {{1, ""}, {5, ""}},
       {L + ": round robin positions must cover 1..2 with no hole; missing 2 (got 1, 5)."},
       {}},
      {"zero",
       {{0, ""}, {1, ""}, {2, ""}},
       {L + ": round robin positions start at 1, not 0 (got 0).",
        L + ": round robin positions must cover 1..3 with no hole; missing 3 (got 0, 1, 2)."},
       {}},
      {"negative",
       {{-2, ""}, {1, ""}},
       {L + ": round robin positions start at 1, not 0 (got -2).",
        L + ": round robin positions must cover 1..2 with no hole; missing 2 (got -2, 1)."},
       {}},
      {"over the limit",
       hundred_one,
       {L + ": 101 sequential round robins, but SFZ supports at most 100. No sample is dropped \u2014 reduce the "
            "count or split the drum."},
       {}},
      {"duplicate named",
       {{1, "Close"}, {1, "Close"}, {2, "Close"}},
       {L + ": microphone \"Close\", duplicate round robin position(s) 1."},
       {}},
      {"duplicate unnamed",
       {{1, ""}, {1, ""}, {2, ""}, {2, ""}, {2, ""}},
       {L + ": duplicate round robin position(s) 1, 2."},
       {}},
      {"same position in two stacks", {{1, "Close"}, {1, "Room"}, {2, "Close"}, {2, "Room"}}, {}, {}},
      {"missing stack position",
       {{1, "Close"}, {2, "Close"}, {3, "Close"}, {1, "Room"}, {3, "Room"}},
       {L + ": microphone \"Room\" has no sample for round robin 2" + tail},
       {}},
      {"unnamed stack voice",
       {{1, ""}, {1, "Room"}, {2, "Room"}},
       {L + ": unnamed stack voice has no sample for round robin 2" + tail},
       {}},
      {"stacks in text order, empty first",
       {{1, "b"}, {2, "b"}, {2, "a"}, {2, ""}},
       {L + ": unnamed stack voice has no sample for round robin 1" + tail,
        L + ": microphone \"a\" has no sample for round robin 1" + tail},
       {}},
  };
  for (const auto& c : cases) {
    Texts errors, warnings;
    // Duplicates are looked for inside one stack, so Close and Room may share position 1. Each
    // stack is then held against the positions of the whole family: Close has 1, 2, 3 and Room has
    // 1, 3, so Room lacks 2. The last argument is strict, which is why these findings are errors
    // and no row expects a warning.
    validate_round_robins(drum(), rr_layer(c.takes), errors, warnings, true);
    EXPECT_EQ(errors, c.errors) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
  // Permissive: a stack's missing position is a warning; everything else
  // stays an error.
  Texts errors, warnings;
  // The family's positions are 1 and 2, and Room has only 1. The duplicate in Close stays an error
  // in this mode, because the list of positions itself is ambiguous there.
  validate_round_robins(drum(), rr_layer({{1, "Close"}, {1, "Close"}, {2, "Close"}, {1, "Room"}}), errors, warnings,
                        false);
  EXPECT_EQ(errors, Texts{L + ": microphone \"Close\", duplicate round robin position(s) 1."});
  EXPECT_EQ(warnings, Texts{L + ": microphone \"Room\" has no sample for round robin 2" + tail});
}

TEST(SfzValidateRoundRobins, FamiliesByTriggerAndArticulation) {
  const std::string L = "drum \"Snare\", MIDI key 38, velocity 1-127";
  // RELEASE family listed first, ATTACK visited first; both carry one label.
  // RELEASE takes 2 and 3, ATTACK (the drum's) takes 1 and 3.
  Json a = take(2), b = take(3), e = take(1);
  // Apart, RELEASE with 2, 3 lacks 1 and ATTACK with 1, 3 lacks 2. Taken as one family the four
  // takes would cover 1..3, and the only finding would be a duplicate at 3.
  a["triggerMode"] = "RELEASE";
  b["triggerMode"] = "RELEASE";
  Json d = drum();
  d["articulation"] = "soft";
  Json l = layer(1, 127, Json::array({a, e, b, take(3)}));
  Texts errors, warnings;
  validate_round_robins(d, l, errors, warnings, true);
  EXPECT_EQ(errors, (Texts{L + ", articulation \"soft\": round robin positions must cover 1..2 with no hole; missing "
                               "2 (got 1, 3).",
                           L + ", articulation \"soft\": round robin positions must cover 1..2 with no hole; missing "
                               "1 (got 2, 3)."}));
  // A take's own articulation splits it off.
  Json f = take(2);
  // The drum states no articulation, so the first take stays in the family without one and is
  // complete. The second is alone under "rim", where one take means 1..1 is expected, and its
  // position 2 leaves 1 missing.
  f["articulation"] = "rim";
  // The lists are appended to, so the findings of the first call have to go before the second one
  // is judged.
  errors.clear();
  validate_round_robins(drum(), layer(1, 127, Json::array({take(1), f})), errors, warnings, true);
  EXPECT_EQ(errors, Texts{L + ", articulation \"rim\": round robin positions must cover 1..1 with no hole; missing 1 "
                              "(got 2)."});
}

// -------------------------------------------------------------- take checks

class SfzValidateTake : public ::testing::Test {
 protected:
  // Runs once for the suite, and its files are shared by all the tests in it, so a test must leave
  // them unchanged. If sox is not installed it returns before dir_ is set.
  static void SetUpTestSuite() {
    if (!test::tool_available("sox")) GTEST_SKIP() << "sox is needed to make sample files";
    dir_ = new test::ScratchDir("validate");
    const fs::path d = dir_->path();
    // ASSERT inside a lambda returns from the lambda only. A failing sox call is recorded as a
    // failure, but the set-up goes on to the next file.
    auto sox = [](const std::string& args) { ASSERT_EQ(std::system(("sox -q " + args).c_str()), 0) << args; };
    // Rate and channels are given for the null input so no resampling
    // changes the frame counts.
    sox("-r 48000 -c 1 -n -b 16 " + (d / "a1000.wav").string() + " trim 0s 1000s");
    // The s suffix in trim counts samples per channel. The stereo file therefore has 777 frames,
    // not 1554, and shows that the frame count does not grow with the channels.
    sox("-r 44100 -c 2 -n -b 24 " + (d / "a777.aiff").string() + " trim 0s 777s");
    sox("-r 44100 -c 1 -n -b 16 " + (d / "a555.flac").string() + " trim 0s 555s");
    // A readable file with no frames at all. Its count of 0 must stay distinct from an unreadable
    // file, whose count is unknown: with 0 the bound checks run, without a count they are skipped.
    sox("-r 48000 -c 1 -n -b 16 " + (d / "empty.wav").string() + " trim 0s 0s");
    test::spit(d / "text.wav", "this is not audio\n");
    fs::copy_file(d / "a555.flac", d / "flac_inside.wav");
    // Twenty bytes are fewer than a plain WAV header has, so the file begins like audio but cannot
    // be opened as such.
    test::spit(d / "truncated.wav", test::slurp(d / "a1000.wav").substr(0, 20));
    // A folder with an audio file's name: the path exists, yet it is no sample file.
    fs::create_directory(d / "folder.wav");
    fs::create_symlink(d / "a1000.wav", d / "link.wav");
  }
  static void TearDownTestSuite() {
    // The folder is held by a raw pointer so that it goes away at the end of the suite and not at
    // program exit. Deleting null does nothing, which covers a set-up that returned early.
    delete dir_;
    dir_ = nullptr;
  }
  // Dereferences dir_, so it may be used only once the suite's set-up has made the folder, not in
  // a constant at namespace level.
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

  struct Out {
    Texts errors, warnings;
    Json capabilities = Json::array();
  };
  // Runs the checks of one take by itself and returns what they appended. A null policy goes
  // through capability_policy_in_force first, so it stands for the default decisions.
  static Out run(const Json& rr, std::string_view profile = SFZ_V1_PORTABLE, const Json& policy = nullptr,
                 bool check_files = true, const Json& assignment = drum()) {
    Out out;
    // A new cache for each call, so no frame count carries over from one row of a table to the
    // next.
    FrameCache cache;
    // The layer is passed without takes: the take under test comes separately, and the layer
    // supplies the velocity range for the label.
    validate_round_robin(assignment, layer(1, 127, Json::array()), rr, profile, capability_policy_in_force(policy),
                         out.errors, out.warnings, out.capabilities, cache, check_files);
    return out;
  }
  static test::ScratchDir* dir_;
};
test::ScratchDir* SfzValidateTake::dir_ = nullptr;

// Matches the builders' defaults: drum "Snare" on key 38, the layer made in run, and a take with
// index 1. A test that changes one of these needs a label of its own.
const std::string TL = "drum \"Snare\", MIDI key 38, velocity 1-127, Round Robin 1";

TEST_F(SfzValidateTake, FrameCountThroughTheLibraryNotTheName) {
  FrameCache cache;
  EXPECT_EQ(frame_count(path("a1000.wav"), cache), 1000);
  EXPECT_EQ(frame_count(path("a777.aiff"), cache), 777);
  EXPECT_EQ(frame_count(path("a555.flac"), cache), 555);
  EXPECT_EQ(frame_count(path("empty.wav"), cache), 0);
  EXPECT_EQ(frame_count(path("link.wav"), cache), 1000) << "links followed";
  EXPECT_EQ(frame_count(path("flac_inside.wav"), cache), 555) << "the content decides, not the name";
  for (const char* none : {"text.wav", "truncated.wav", "folder.wav", "missing.wav"})
    EXPECT_EQ(frame_count(path(none), cache), std::nullopt) << none;
  EXPECT_EQ(frame_count(nullptr, cache), std::nullopt);
  EXPECT_EQ(frame_count("", cache), std::nullopt);
  // at throws if the path has no entry, so this tells a stored failure from one that was never
  // cached. The key is the path text as it was passed.
  EXPECT_EQ(cache.at(path("text.wav")), std::nullopt) << "failures are cached too";

  // Cached: neither a success nor a failure opens the file again.
  const auto before = testing::sample_file_opens();
  EXPECT_EQ(frame_count(path("a1000.wav"), cache), 1000);
  EXPECT_EQ(frame_count(path("text.wav"), cache), std::nullopt);
  EXPECT_EQ(testing::sample_file_opens(), before);

  // Without audio file access nothing is opened and nothing is known.
  AudioUnavailable off;
  // The first cache already holds 1000 for this path and would answer without touching the file. A
  // new one is needed to see what happens when access is refused.
  FrameCache fresh;
  EXPECT_EQ(frame_count(path("a1000.wav"), fresh), std::nullopt);
  EXPECT_EQ(testing::sample_file_opens(), before);
}

TEST(SfzValidateFrames, InclusiveSampleEnd) {
  struct Case {
    Json end;
    std::optional<std::int64_t> frames;
    Json want;
  };
  // An end equal to the frame count means the whole file and becomes the last frame: 1000 of 1000
  // turns into 999. Other ends are passed through, so 1001 stays 1001 and can be reported as
  // given. For an empty file 0 stays 0, since subtracting one would make it negative. Without a
  // frame count nothing is converted.
  const Case cases[] = {
      {1000, 1000, 999}, {999, 1000, 999},         {1001, 1000, 1001},         {0, 1000, 0},
      {0, 0, 0},         {nullptr, 1000, nullptr}, {1000, std::nullopt, 1000}, {1000.0, 1000, 999},
  };
  for (const auto& c : cases) {
    const Json got = inclusive_sample_end(c.end, c.frames);
    // The dump is compared because Json treats 999 and 999.0 as equal. This way the row with
    // 1000.0 also shows that the result is an integer.
    EXPECT_EQ(got.dump(), c.want.dump()) << value_repr(c.end);
  }
}

TEST_F(SfzValidateTake, NoSampleAndMissingFileEndTheChecks) {
  // Bad numbers, a release_key trigger and reverse would each add findings;
  // a take without a usable sample gets only its one error.
  auto loaded = [](Json rr) {
    rr["gainDb"] = NaN;
    rr["triggerMode"] = "RELEASE_KEY";
    rr["reverse"] = true;
    rr["sampleStart"] = -5;
    return rr;
  };
  for (const Json& p : {Json(nullptr), Json("")}) {
    Json rr = loaded(take(1, "", p));
    rr["sampleId"] = "abc";
    const Out out = run(rr);
    EXPECT_EQ(out.errors, Texts{"SFZ export failed: " + TL + " has no sample (sample id: 'abc')."});
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_TRUE(out.capabilities.empty());
  }
  Json no_id = take(1);
  // A path that is absent counts like one that is null or empty, and a null sample id is printed
  // as None without quotes.
  no_id.erase("samplePath");
  no_id["sampleId"] = nullptr;
  EXPECT_EQ(run(no_id).errors, Texts{"SFZ export failed: " + TL + " has no sample (sample id: None)."});

  // A folder is reported as missing although the path exists, since a sample has to be a file.
  for (const char* name : {"folder.wav", "missing.wav"}) {
    const Out out = run(loaded(take(1, "", path(name))));
    EXPECT_EQ(out.errors, Texts{"SFZ export failed: " + TL + " references missing sample: \"" + path(name) + "\"."});
    EXPECT_TRUE(out.capabilities.empty());
  }
  // Without file checks the missing file passes and the other checks run.
  const auto before = testing::sample_file_opens();
  // The four errors are the negative offset, the NaN gain, and one each for release_key and
  // reverse, which the default policy rejects in the portable profile. Those last two also leave a
  // capability record each, which makes two records.
  const Out unchecked = run(loaded(take(1, "", path("missing.wav"))), SFZ_V1_PORTABLE, nullptr, false);
  EXPECT_EQ(unchecked.errors.size(), 4u);  // offset, gain, release_key, reverse
  EXPECT_EQ(unchecked.capabilities.size(), 2u);
  EXPECT_EQ(testing::sample_file_opens(), before);
}

TEST_F(SfzValidateTake, TrimsAndLoopsAgainstTheFrameCount) {
  struct Case {
    const char* file;
    Json start, end, loop;
    Texts want;  // with "@" standing for the sample suffix
  };
  // Stands for a trim or loop point that is not given.
  const Json N = nullptr;
  auto lp = [](const Json& s, const Json& e) { return Json{{"start", s}, {"end", e}}; };
  // The sample end is inclusive while the loop end is exclusive. An end of 499 leaves 500 playable
  // frames, so a loop end of 500 fits and 501 does not. Later checks use the converted end: with
  // offset 1500 and end 1000 the second message speaks of 999. For a loop the given end outranks
  // the file's length, so an end of 1500 allows a loop end of 1400 in a file of 1000 frames. An
  // empty loop object means no loop, while one with a single bound is incomplete.
  const Case cases[] = {
      {"a1000.wav", N, 1000, N, {}},
      {"a1000.wav", N, 999, N, {}},
      {"a1000.wav",
       N,
       1001,
       N,
       {TL + ": sample end 1001 is outside the file (1000 frames; `end` is inclusive, 1000 means the whole file)@"}},
      {"a1000.wav", 999, N, N, {}},
      {"a1000.wav", 1000, N, N, {TL + ": sample offset 1000 is past the end of the file (1000 frames)@"}},
      {"a1000.wav", 10, 10, N, {}},
      {"a1000.wav", 10, 9, N, {TL + ": sample end 9 is before the offset 10@"}},
      {"a1000.wav", -5, -3, N, {TL + ": sample offset -5 is negative@", TL + ": sample end -3 is negative@"}},
      {"a1000.wav",
       1500,
       1000,
       N,
       {TL + ": sample offset 1500 is past the end of the file (1000 frames)@",
        TL + ": sample end 999 is before the offset 1500@"}},
      {"empty.wav",
       0,
       0,
       N,
       {TL + ": sample offset 0 is past the end of the file (0 frames)@",
        TL + ": sample end 0 is outside the file (0 frames; `end` is inclusive, 0 means the whole file)@"}},
      {"empty.wav", N, N, lp(0, 1), {TL + ": loop end 1 is past the end of the playable region (0 frames)@"}},
      {"a1000.wav", N, N, lp(100, 100), {TL + ": loop start 100 is not below loop end 100."}},
      {"a1000.wav", N, N, lp(0, N), {TL + ": loop is enabled but incomplete (start=0, end=None)."}},
      {"a1000.wav", N, N, Json{{"start", 3}}, {TL + ": loop is enabled but incomplete (start=3, end=None)."}},
      {"a1000.wav", N, N, Json::object(), {}},
      {"a1000.wav", N, N, lp(-1, 10), {TL + ": loop start -1 is negative."}},
      {"a1000.wav", N, 499, lp(0, 500), {}},
      {"a1000.wav", N, 499, lp(0, 501), {TL + ": loop end 501 is past the end of the playable region (500 frames)@"}},
      {"a1000.wav", N, N, lp(0, 1000), {}},
      {"a1000.wav", N, N, lp(0, 1001), {TL + ": loop end 1001 is past the end of the playable region (1000 frames)@"}},
      // The end counts for the limit even when it was itself reported.
      {"a1000.wav",
       N,
       1500,
       lp(0, 1400),
       {TL + ": sample end 1500 is outside the file (1000 frames; `end` is inclusive, 1000 means the whole file)@"}},
      // Unreadable file: no frame count, the bound checks skip silently.
      {"text.wav", 5000, 6000, lp(0, 6001), {}},
      {"text.wav",
       N,
       6000,
       lp(0, 6002),
       {TL + ": loop end 6002 is past the end of the playable region (6001 frames)@"}},
      {"a777.aiff", N, 777, lp(0, 778), {TL + ": loop end 778 is past the end of the playable region (777 frames)@"}},
  };
  for (const auto& c : cases) {
    Json rr = take(1, "", path(c.file));
    rr["sampleStart"] = c.start;
    rr["sampleEnd"] = c.end;
    rr["loop"] = c.loop;
    Texts want;
    for (auto w : c.want) {
      // The suffix contains the path of the row's own file, so it is filled in here. Messages
      // without the mark, such as the one for a negative loop start, name no sample and end in a
      // plain full stop.
      if (w.back() == '@') w = w.substr(0, w.size() - 1) + " (sample: \"" + path(c.file) + "\").";
      want.push_back(w);
    }
    const Out out = run(rr);
    EXPECT_EQ(out.errors, want) << c.file << " " << value_repr(c.start) << " " << value_repr(c.end) << " "
                                << c.loop.dump();
    EXPECT_TRUE(out.warnings.empty());
  }
  // Without file checks only the checks needing no frame count run: no
  // whole-file conversion of the end, no past-the-end messages.
  Json rr = take(1, "", path("a1000.wav"));
  rr["sampleStart"] = 1500;
  rr["sampleEnd"] = 1000;
  // The table above has the same offset and end with file checks on, where the message says 999.
  // Here the end stays 1000, because the conversion needs the frame count.
  EXPECT_EQ(run(rr, SFZ_V1_PORTABLE, nullptr, false).errors,
            Texts{TL + ": sample end 1000 is before the offset 1500 (sample: \"" + path("a1000.wav") + "\")."});
  rr["loop"] = lp(0, 5000);
  rr["sampleStart"] = nullptr;
  rr["sampleEnd"] = nullptr;
  EXPECT_TRUE(run(rr, SFZ_V1_PORTABLE, nullptr, false).errors.empty()) << "no end, no frames: no limit";
}

TEST_F(SfzValidateTake, NumbersAndPan) {
  const std::string S = " (sample: \"" + path("a1000.wav") + "\").";
  struct Case {
    const char* field;
    Json value;
    Texts want;
  };
  // Both ends of the pan range are allowed, so 100 and -100.0 pass and 100.5 does not. Text is
  // read as a number for the test but shown unaltered, which is where the extra blanks around -150
  // come from. A pan that is no number gets that one message and none about the range.
  const Case cases[] = {
      {"gainDb", NaN, {TL + ": gainDb nan is not a finite number" + S}},
      {"coarseTune", Inf, {TL + ": coarseTune inf is not a finite number" + S}},
      {"fineTune", "x", {TL + ": fineTune 'x' is not a finite number" + S}},
      {"pan", "abc", {TL + ": pan 'abc' is not a finite number" + S}},
      {"pan", 100, {}},
      {"pan", -100.0, {}},
      {"pan", 100.5, {TL + ": pan 100.5 is outside the SFZ range -100..100" + S}},
      {"pan", " -150 ", {TL + ": pan  -150  is outside the SFZ range -100..100" + S}},
      {"pan", nullptr, {}},
      {"gainDb", "12", {}},
  };
  for (const auto& c : cases) {
    Json rr = take(1, "", path("a1000.wav"));
    rr[c.field] = c.value;
    EXPECT_EQ(run(rr).errors, c.want) << c.field << " " << value_repr(c.value);
  }
}

TEST_F(SfzValidateTake, CapabilityDecisionTable) {
  const std::string P = path("a1000.wav");
  const std::string rk19 = "SFZ export failed: " + TL +
                           " uses trigger release_key, which the SFZ_V1_PORTABLE profile cannot express. Export with "
                           "the SFZ_V2 profile, or set the release_key capability policy to APPROXIMATE (becomes "
                           "trigger=release) or WARN_AND_OMIT. Sample: \"" +
                           P + "\".";
  const std::string rv27 = "SFZ export failed: " + TL +
                           " plays in reverse, which the SFZ_V1_PORTABLE profile cannot express. Export with the "
                           "SFZ_V2 profile, or set the reverse capability policy to RENDER (writes a reversed WAV) or "
                           "WARN_AND_OMIT. Sample: \"" +
                           P + "\".";
  struct Case {
    bool release_key;  // else reverse
    const char* profile;
    Json decision;  // null: no entry given (the default REJECT)
    Json record;
    Texts errors, warnings;
  };
  const std::string RK = "release_key trigger", RV = "Reverse playback";
  // The profile is asked first: SFZ_V2 can express both features, so even REJECT ends in
  // PRESERVED. In the portable profile, APPROXIMATE works only for release_key, RENDER only for
  // reverse, and WARN_AND_OMIT for both. Any other decision in the table ends as a rejection,
  // including lower-case "approximate" and the number 7. RENDER is the portable outcome that adds
  // neither an error nor a warning, just its record.
  const std::vector<Case> cases = {
      {true, "SFZ_V2", "REJECT", cap(RK, "PRESERVED", TL + ": trigger=release_key (SFZ_V2)."), {}, {}},
      {true,
       "SFZ_V1_PORTABLE",
       "APPROXIMATE",
       cap(RK, "APPROXIMATED", TL + ": exported as trigger=release (SFZ v1 has no release_key)."),
       {},
       {TL + ": release_key was approximated as trigger=release for the portable SFZ v1 profile; the note-off "
             "condition is not identical."}},
      {true,
       "SFZ_V1_PORTABLE",
       "WARN_AND_OMIT",
       cap(RK, "OMITTED_WITH_WARNING", TL + ": region omitted (SFZ v1 has no release_key)."),
       {},
       {TL + ": release_key is not available in SFZ v1; this region was omitted from the export."}},
      {true,
       "SFZ_V1_PORTABLE",
       nullptr,
       cap(RK, "UNSUPPORTED_ERROR", TL + ": release_key requires the SFZ_V2 profile."),
       {rk19},
       {}},
      {true,
       "SFZ_V1_PORTABLE",
       "REJECT",
       cap(RK, "UNSUPPORTED_ERROR", TL + ": release_key requires the SFZ_V2 profile."),
       {rk19},
       {}},
      {true,
       "SFZ_V1_PORTABLE",
       "PRESERVE",
       cap(RK, "UNSUPPORTED_ERROR", TL + ": release_key requires the SFZ_V2 profile."),
       {rk19},
       {}},
      {true,
       "SFZ_V1_PORTABLE",
       "RENDER",
       cap(RK, "UNSUPPORTED_ERROR", TL + ": release_key requires the SFZ_V2 profile."),
       {rk19},
       {}},
      {true,
       "SFZ_V1_PORTABLE",
       "approximate",
       cap(RK, "UNSUPPORTED_ERROR", TL + ": release_key requires the SFZ_V2 profile."),
       {rk19},
       {}},
      {false, "SFZ_V2", "REJECT", cap(RV, "PRESERVED", TL + ": direction=reverse (SFZ_V2)."), {}, {}},
      {false,
       "SFZ_V1_PORTABLE",
       "RENDER",
       cap(RV, "RENDERED", TL + ": rendered to a reversed WAV and exported as forward playback."),
       {},
       {}},
      {false,
       "SFZ_V1_PORTABLE",
       "WARN_AND_OMIT",
       cap(RV, "OMITTED_WITH_WARNING", TL + ": region omitted (reverse is not available in SFZ v1)."),
       {},
       {TL + ": reverse playback is not available in the portable SFZ v1 profile; this region was omitted rather "
             "than played forward."}},
      {false,
       "SFZ_V1_PORTABLE",
       nullptr,
       cap(RV, "UNSUPPORTED_ERROR", TL + ": direction=reverse requires SFZ_V2."),
       {rv27},
       {}},
      {false,
       "SFZ_V1_PORTABLE",
       "REJECT",
       cap(RV, "UNSUPPORTED_ERROR", TL + ": direction=reverse requires SFZ_V2."),
       {rv27},
       {}},
      {false,
       "SFZ_V1_PORTABLE",
       "PRESERVE",
       cap(RV, "UNSUPPORTED_ERROR", TL + ": direction=reverse requires SFZ_V2."),
       {rv27},
       {}},
      {false,
       "SFZ_V1_PORTABLE",
       "APPROXIMATE",
       cap(RV, "UNSUPPORTED_ERROR", TL + ": direction=reverse requires SFZ_V2."),
       {rv27},
       {}},
      {false,
       "SFZ_V1_PORTABLE",
       7,
       cap(RV, "UNSUPPORTED_ERROR", TL + ": direction=reverse requires SFZ_V2."),
       {rv27},
       {}},
  };
  for (const auto& c : cases) {
    Json rr = take(1, "", P);
    if (c.release_key) rr["triggerMode"] = "RELEASE_KEY";
    else rr["reverse"] = true;
    Json policy = nullptr;
    // With no decision the whole policy stays null, which tests the default and not an entry
    // holding null. The double braces build an object with one key, because a list of pairs that
    // start with text is taken as an object.
    if (!c.decision.is_null()) policy = {{c.release_key ? "release_key" : "reverse", c.decision}};
    const Out out = run(rr, c.profile, policy);
    const std::string where = std::string(c.release_key ? "release_key " : "reverse ") + c.profile + " " +
                              value_repr(c.decision);
    // Ends the test at the first row with a different number of records, since the next line needs
    // one to index.
    ASSERT_EQ(out.capabilities.size(), 1u) << where;
    EXPECT_EQ(out.capabilities[0].dump(), c.record.dump()) << where;
    EXPECT_EQ(out.errors, c.errors) << where;
    EXPECT_EQ(out.warnings, c.warnings) << where;
  }
}

TEST_F(SfzValidateTake, TriggerInheritanceAndBothCapabilities) {
  const std::string P = path("a1000.wav");
  Json rk_drum = drum();
  rk_drum["triggerMode"] = "RELEASE_KEY";
  // Inherited from the drum: release_key. Own RELEASE: not.
  EXPECT_EQ(run(take(1, "", P), SFZ_V2, nullptr, true, rk_drum).capabilities.size(), 1u);
  // The take's own trigger wins over the drum's. The portable profile is used for this half
  // because there an inherited release_key would have left a record.
  Json own = take(1, "", P);
  own["triggerMode"] = "RELEASE";
  EXPECT_TRUE(run(own, SFZ_V1_PORTABLE, nullptr, true, rk_drum).capabilities.empty());

  Json both = take(1, "", P);
  both["triggerMode"] = "RELEASE_KEY";
  both["reverse"] = 1;
  // Omitting the region on account of its trigger does not end the checks: reverse is still
  // examined and gets its own warning and record. The value 1 set above counts as true for
  // reverse.
  const Out out = run(both, SFZ_V1_PORTABLE, {{"release_key", "WARN_AND_OMIT"}, {"reverse", "WARN_AND_OMIT"}});
  ASSERT_EQ(out.capabilities.size(), 2u);
  EXPECT_EQ(out.capabilities[0]["property"], "release_key trigger") << "the trigger's record first";
  EXPECT_EQ(out.capabilities[1]["property"], "Reverse playback");
  EXPECT_EQ(out.warnings,
            (Texts{TL + ": release_key is not available in SFZ v1; this region was omitted from the export.",
                   TL + ": reverse playback is not available in the portable SFZ v1 profile; this region was omitted "
                        "rather than played forward."}));
}

TEST_F(SfzValidateTake, ReverseRenderWithoutAudioFileAccess) {
  Json rr = take(1, "", path("a1000.wav"));
  rr["reverse"] = true;
  rr["sampleEnd"] = 5000;  // would be outside the file if a count were read
  // Set after the take is built and kept until the test ends, so the whole validation runs without
  // audio access.
  AudioUnavailable off;
  // Goes through the whole kit instead of run, because the warning about the library belongs to
  // the kit and has to appear beside the take's error.
  const Json report = validate_sfz_drum_kit(kit(Json::array({[&] {
                                              Json d = drum();
                                              d["velocityLayers"][0]["roundRobins"] = Json::array({rr});
                                              return d;
                                            }()})),
                                            SFZ_V1_PORTABLE, {{"reverse", "RENDER"}}, true, true);
  EXPECT_EQ(texts(report["errors"]),
            Texts{TL + ": reverse playback must be rendered for the SFZ_V1_PORTABLE profile, but libsndfile is "
                       "unavailable."});
  EXPECT_EQ(texts(report["warnings"]),
            Texts{"libsndfile is unavailable: sample offset/end/loop bounds could not be checked against the decoded "
                  "frame count."});
  ASSERT_EQ(report["capabilities"].size(), 1u);
  // The record states what the policy decided. That the rendering cannot be carried out here is
  // told by the error alone.
  EXPECT_EQ(report["capabilities"][0]["status"], "RENDERED");
}

TEST_F(SfzValidateTake, SharedSampleIsOpenedOncePerCall) {
  // Two drums, three takes on one readable file and two on an unreadable
  // one: two opens per validation, and a second call opens them again.
  Json d1 = drum("A", 36), d2 = drum("B", 38);
  // Each take passes its own checks, so the number of opens is the only thing under test. Four
  // takes in the two drums end up on a1000.wav and two on text.wav.
  Json t1 = take(1, "", path("a1000.wav")), t2 = take(2, "", path("a1000.wav")), u1 = take(1, "x", path("text.wav"));
  Json u2 = take(2, "x", path("text.wav"));
  // Far beyond any sample made here, yet no error follows, because an unreadable file has no frame
  // count to compare with.
  u2["sampleEnd"] = 99999;
  d1["velocityLayers"][0]["roundRobins"] = Json::array({t1, t2});
  d2["velocityLayers"][0]["roundRobins"] =
      Json::array({take(1, "", path("a1000.wav")), take(2, "", path("a1000.wav")), u1, u2});
  // Equal to the frame count, so it needs the count to be accepted as the whole file. The count
  // comes from the cache filled by the earlier takes.
  d2["velocityLayers"][0]["roundRobins"][1]["sampleEnd"] = 1000;
  const Json k = kit(Json::array({d1, d2}));
  for (int call = 0; call < 2; ++call) {
    const auto before = testing::sample_file_opens();
    const Json report = validate_sfz_drum_kit(k);
    // One open for each distinct file, including the unreadable one, whose failure is remembered
    // as well. The same difference in the second round shows that the cache lasts for one call
    // only, so a file changed between two validations is read afresh.
    EXPECT_EQ(testing::sample_file_opens() - before, 2) << "call " << call;
    EXPECT_TRUE(report["errors"].empty()) << report.dump();
  }
}

// ---------------------------------------------------------------- whole kit

// Real sample files under the scratch folder, named "@DIR@" in the fixtures
// so the golden reports do not depend on where the folder is.
TEST_F(SfzValidateTake, BuiltKitWithFilesReport) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const std::string dir = dir_->path().string();
  // The folder is put into the dumped text, which reaches each path wherever it is nested in the
  // state, and the result is parsed again. The reports go the opposite way before they are
  // compared.
  const Json state = parse_json(replace_all(test::fixture("files_form.json").dump(), "@DIR@", dir));
  // This local hides the kit builder for the rest of the test.
  const Json kit = build_sfz_drum_kit(state);
  const Json report = validate_sfz_drum_kit(kit);
  // The same kit with both features allowed in some form and strict turned off, so that findings
  // that depend on the policy or on strictness differ between the two stored reports.
  const Json permissive =
      validate_sfz_drum_kit(kit, SFZ_V1_PORTABLE, {{"release_key", "APPROXIMATE"}, {"reverse", "RENDER"}}, true, false);
  // Both sides are dumped with the same indent, so the layout of the stored file does not matter,
  // but the order of its keys and findings does.
  EXPECT_EQ(replace_all(report.dump(2), dir, "@DIR@"), test::fixture("files_form_report.json").dump(2));
  EXPECT_EQ(replace_all(permissive.dump(2), dir, "@DIR@"), test::fixture("files_form_report_permissive.json").dump(2));
}

TEST(SfzValidateGolden, BuiltKitReport) {
  // A front-end-shaped project state through the kit builder: missing
  // samples, a loop, a release trigger, a choke group, an unnamed key.
  const Json kit = build_sfz_drum_kit(test::fixture("layers_form.json"));
  // Runs with the defaults, so file checks are on and this report depends on the paths in the
  // fixture not existing on the machine.
  EXPECT_EQ(validate_sfz_drum_kit(kit).dump(2), test::fixture("layers_form_report.json").dump(2));
  // The other end of the options: the SFZ_V2 profile, no file checks and permissive mode, on the
  // kit that was just validated. The kit is const, so both runs see the same input.
  EXPECT_EQ(validate_sfz_drum_kit(kit, SFZ_V2, nullptr, false, false).dump(2),
            test::fixture("layers_form_report_v2_unchecked.json").dump(2));
}

}  // namespace
}  // namespace qm::formats::sfz
