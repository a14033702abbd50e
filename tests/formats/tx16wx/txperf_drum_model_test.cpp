// The drum-kit model built from project state: keys by note, layers by
// velocity band, cells by round robin, and the values each record takes
// from which region.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::tx16wx {
namespace {

// Turns a braced list of fields into one Json record before it goes into Json::array, so the
// nested braces cannot be taken for a list of pairs.
Json region(Json fields) { return fields; }

// Builds a kit from loose regions, with no layers around them. `extra` holds further state fields,
// and its "regions" entry is replaced.
Json kit_of(const Json& regions, Json extra = Json::object()) {
  extra["regions"] = regions;
  return build_txperf_drum_model(extra);
}

// Returns a reference into `kit`, so a caller that passes a temporary has to copy the result in
// the same statement, as the tests here do. The count is an EXPECT because the fatal ASSERT macros
// need a function that returns void.
const Json& only_key(const Json& kit) {
  EXPECT_EQ(kit["keys"].size(), 1u) << kit.dump();
  return kit["keys"][0];
}

// Lists the names in the order of the record. The lists expected below are not alphabetical, so
// they hold only if the record keeps the order in which its fields were added.
std::vector<std::string> field_names(const Json& record) {
  std::vector<std::string> names;
  for (const auto& [k, v] : record.items()) names.push_back(k);
  return names;
}

// None of these states has regions, and each must still give a record with both fields, even when
// the state is null.
TEST(TxperfDrumModel, KitNameAndEmptyStates) {
  struct Case {
    Json state;
    std::string kit_name;
  };
  // An empty kitName gives way to project_name. One made of spaces is not empty, so it is chosen
  // first and only then trimmed to "". The serializers put their default title in place of an
  // empty name.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {Json::object(), ""},
      {Json{{"kitName", "  Studio Kit "}}, "Studio Kit"},
      {Json{{"kitName", ""}, {"project_name", "Demo"}}, "Demo"},
      {Json{{"kitName", "   "}, {"project_name", "Demo"}}, ""},
      {Json{{"kitName", 42}}, "42"},
  };
  for (const auto& c : cases) {
    const Json kit = build_txperf_drum_model(c.state);
    EXPECT_EQ(kit["kitName"], c.kit_name) << c.state.dump();
    EXPECT_EQ(kit["keys"], Json::array());
    EXPECT_EQ(field_names(kit), (std::vector<std::string>{"kitName", "keys"}));
  }
}

// A region with nothing but a note and a sample must still give complete records, so that the
// serializers find each field present, as null or as a default.
TEST(TxperfDrumModel, RecordsCarryEveryFieldInOrder) {
  const Json kit = kit_of(Json::array({region({{"lokey", 36}, {"sample", "/k/kick.wav"}})}));
  const Json key = only_key(kit);
  EXPECT_EQ(field_names(key),
            (std::vector<std::string>{"midiNote", "name", "iconId", "drumFamily", "familyDefaulted", "chokeGroup",
                                      "pan", "transpose", "tune", "attenuationDb", "envelope", "velocityLayers"}));
  const Json& layer = key["velocityLayers"][0];
  EXPECT_EQ(field_names(layer), (std::vector<std::string>{"lowVelocity", "highVelocity", "roundRobins"}));
  EXPECT_EQ(field_names(layer["roundRobins"][0]),
            (std::vector<std::string>{"rrIndex", "sampleId", "sourcePath", "linkedPath", "sampleName", "attenuationDb",
                                      "pan", "start", "end", "cutFade", "captureVelocity", "audibleId"}));
  // Pan and attenuation must be floating-point numbers even when they come from a default, not an
  // integer 0.
  EXPECT_TRUE(key["pan"].is_number_float());
  EXPECT_TRUE(key["attenuationDb"].is_number_float());
  EXPECT_TRUE(layer["roundRobins"][0]["pan"].is_number_float());
}

// A layer list with an entry replaces the loose regions even when that layer holds no region, so
// the first kit has no keys. Only an empty list lets the loose regions count.
TEST(TxperfDrumModel, LayersReplaceRegionsUnlessEmpty) {
  const Json loose = Json::array({region({{"lokey", 36}})});
  EXPECT_TRUE(build_txperf_drum_model({{"layers", Json::array({Json::object()})}, {"regions", loose}})["keys"].empty());
  EXPECT_EQ(build_txperf_drum_model({{"layers", Json::array()}, {"regions", loose}})["keys"].size(), 1u);
}

TEST(TxperfDrumModel, NotesFromTheFirstIntegerKeyAndTheNotelessKeyLast) {
  // "C1" is no integer, so the second region takes its note from pitch_keycenter. The text "38"
  // does count as one, and so does the spelling loKey. The region without a note comes first in
  // the input and must come last in the kit.
  const Json kit = kit_of(Json::array({region({{"name", "x"}, {"sample", "a.wav"}}),
                                       region({{"lokey", "C1"}, {"pitch_keycenter", 36}}), region({{"loKey", "38"}})}));
  ASSERT_EQ(kit["keys"].size(), 3u);
  EXPECT_EQ(kit["keys"][0]["midiNote"], 36);
  EXPECT_EQ(kit["keys"][1]["midiNote"], 38);
  const Json& noteless = kit["keys"][2];
  EXPECT_TRUE(noteless["midiNote"].is_null());
  EXPECT_TRUE(noteless["iconId"].is_null());
  // Without a note there is no icon or family to look up, so the family falls back on X, and the
  // flag records that nobody chose it.
  EXPECT_EQ(noteless["drumFamily"], "X");
  EXPECT_EQ(noteless["familyDefaulted"], true);
}

// Layers are ordered by low velocity and then by high velocity, so {1, 64} comes before {1, 127}.
// Ranges that overlap are kept as they are and are neither cut nor merged. Missing limits mean 1
// and 127.
TEST(TxperfDrumModel, VelocityLayersSortAndKeepTheirRanges) {
  struct Case {
    Json regions;
    std::vector<std::pair<int, int>> bands;
  };
  const std::vector<Case> cases = {
      {Json::array({region({{"lokey", 38}, {"lovel", 65}, {"hivel", 127}}),
                    region({{"lokey", 38}, {"lovel", 1}, {"hivel", 64}})}),
       {{1, 64}, {65, 127}}},
      {Json::array({region({{"lokey", 38}, {"lovel", 1}, {"hivel", 127}}),
                    region({{"lokey", 38}, {"loVel", 1}, {"hiVel", 64}})}),
       {{1, 64}, {1, 127}}},
      {Json::array({region({{"lokey", 38}})}), {{1, 127}}},
      {Json::array({region({{"lokey", 38}, {"lovel", 1}, {"hivel", 100}}),
                    region({{"lokey", 38}, {"lovel", 50}, {"hivel", 127}})}),
       {{1, 100}, {50, 127}}},
      // Velocity 0 is a note-off: a layer from 0 plays from 1.
      {Json::array({region({{"lokey", 38}, {"lovel", 0}})}), {{1, 127}}},
  };
  for (const auto& c : cases) {
    const Json key = only_key(kit_of(c.regions));
    std::vector<std::pair<int, int>> bands;
    for (const Json& layer : key["velocityLayers"])
      bands.emplace_back(layer["lowVelocity"].get<int>(), layer["highVelocity"].get<int>());
    EXPECT_EQ(bands, c.bands) << c.regions.dump();
  }
}

// Regions on the same note with the same velocity range become cells of one layer, even when they
// come from different project layers.
TEST(TxperfDrumModel, CellsJoinAcrossLayersAndSortStablyByRoundRobin) {
  const Json state = {
      {"layers", Json::array({{{"name", "A"}, {"regions", Json::array({region({{"lokey", 36}, {"sample", "a"}})})}},
                              {{"name", "B"}, {"regions", Json::array({region({{"lokey", 36}, {"sample", "b"}})})}}})}};
  const Json key = only_key(build_txperf_drum_model(state));
  ASSERT_EQ(key["velocityLayers"].size(), 1u);
  const Json& cells = key["velocityLayers"][0]["roundRobins"];
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0]["sampleId"], "a");
  EXPECT_EQ(cells[1]["sampleId"], "b");
  // Neither region gives a round robin, so both count as 1. With equal numbers the input order
  // must hold, which keeps "a" before "b".
  EXPECT_EQ(cells[0]["rrIndex"], 1);
  EXPECT_EQ(cells[1]["rrIndex"], 1);
  // The first region of the key decides its name, here through the name of the layer it lies in.
  EXPECT_EQ(key["name"], "A");

  // Round robins count from 1, so a roundRobin of 0 is passed over and rr is read instead. That
  // gives 1, 2 and 3 for "one", "two" and "three", whatever their order in the input.
  const Json sorted =
      only_key(kit_of(Json::array({region({{"lokey", 36}, {"rr", 2}, {"sample", "two"}}),
                                   region({{"lokey", 36}, {"roundRobin", 0}, {"rr", 1}, {"sample", "one"}}),
                                   region({{"lokey", 36}, {"roundRobin", 0}, {"rr", 3}, {"sample", "three"}})})));
  const Json& rr = sorted["velocityLayers"][0]["roundRobins"];
  EXPECT_EQ(rr[0]["sampleId"], "one");
  EXPECT_EQ(rr[1]["sampleId"], "two");
  EXPECT_EQ(rr[2]["rrIndex"], 3);
}

// `defaulted` is true only where neither keyFamilies nor the icon gives a family and X is filled
// in. A family set to Q by the user is therefore not a default.
TEST(TxperfDrumModel, IconsFamiliesAndNames) {
  struct Case {
    Json state;
    Json icon;
    std::string family;
    bool defaulted;
    std::string name;
  };
  const Json one = Json::array({region({{"lokey", 36}, {"regionName", "Region"}})});
  // Adds the shared region on note 36 to the state under test, so each case shows only the lookup
  // table it is about.
  const auto with = [&](Json extra) {
    extra["regions"] = one;
    return extra;
  };
  // An icon entry is either a text or a record, and an empty iconType gives way to iconId.
  // keyFamilies wins over the family of the icon. For the name, subName comes before keyNames, and
  // keyNames before the region's own name. A keyNames entry of spaces still counts and leaves the
  // name empty instead of falling back on "Region". The key "C1" matches no note, and where "36.0"
  // and "36" both occur, the entry under "36" decides.
  const std::vector<Case> cases = {
      {with({{"keyIcons", {{"36", {{"iconType", "kick"}, {"subName", " Sub "}}}}}}), "kick", "B", false, "Sub"},
      {with({{"keyIcons", {{"36", "snare"}}}}), "snare", "S", false, "Region"},
      {with({{"keyIcons", {{"C1", "snare"}}}}), nullptr, "X", true, "Region"},
      {with({{"keyIcons", {{"36", {{"iconType", ""}, {"iconId", "toms"}}}}}}), "toms", "T", false, "Region"},
      {with({{"keyIcons", {{"36", "snare"}}}, {"keyFamilies", {{"36", " b "}}}}), "snare", "B", false, "Region"},
      {with({{"keyFamilies", {{"36", "Q"}}}}), nullptr, "Q", false, "Region"},
      {with({{"keyIcons", {{"36", "not-assigned"}}}}), "not-assigned", "X", true, "Region"},
      {with({{"keyNames", {{"36", "  Kick  "}}}}), nullptr, "X", true, "Kick"},
      {with({{"keyNames", {{"36", "   "}}}}), nullptr, "X", true, ""},
      {with({{"keyIcons", {{"36", {{"iconType", "kick"}, {"subName", "Sub"}}}}}, {"keyNames", {{"36", "Name"}}}}),
       "kick", "B", false, "Sub"},
      {with({{"keyIcons", {{"36.0", "kick"}, {"36", "hihat"}}}}), "hihat", "H", false, "Region"},
  };
  for (const auto& c : cases) {
    const Json key = only_key(build_txperf_drum_model(c.state));
    EXPECT_EQ(key["iconId"], c.icon) << c.state.dump();
    EXPECT_EQ(key["drumFamily"], c.family) << c.state.dump();
    EXPECT_EQ(key["familyDefaulted"], c.defaulted) << c.state.dump();
    EXPECT_EQ(key["name"], c.name) << c.state.dump();
  }
  // A layer name wins over regionName.
  const Json layered = {{"layers", Json::array({{{"name", " Layer "}, {"regions", one}}})}};
  // The layer name is trimmed in the same way as the names from the lookup tables.
  EXPECT_EQ(only_key(build_txperf_drum_model(layered))["name"], "Layer");
}

// Three regions share one note and differ in their settings. The key takes pan and level from the
// first of them, while each cell keeps its own values.
TEST(TxperfDrumModel, ChokeGroupAndKeySettingsComeFromTheFirstRegion) {
  const Json state = {
      {"layers",
       Json::array(
           {{{"regions",
              Json::array({region({{"lokey", 36}, {"pan", 10}, {"attenuationDb", 0}, {"volume", -6}, {"rr", 1}}),
                           region({{"lokey", 36}, {"pan", -10}, {"rr", 2}})})}},
            {{"chokeGroup", "2"}, {"regions", Json::array({region({{"lokey", 36}})})}}})}};
  const Json key = only_key(build_txperf_drum_model(state));
  // Only the second layer sets a choke group, as the text "2", and the key still gets it as a
  // number.
  EXPECT_EQ(key["chokeGroup"], 2);
  EXPECT_EQ(key["pan"], 10.0);
  // The first region holds both attenuationDb 0 and volume -6. The key takes the 0, and its cell,
  // checked below, takes the -6.
  EXPECT_EQ(key["attenuationDb"], 0.0);
  const Json& cells = key["velocityLayers"][0]["roundRobins"];
  EXPECT_EQ(cells[0]["pan"], 10.0);
  EXPECT_EQ(cells[1]["pan"], -10.0);
  EXPECT_EQ(cells[0]["attenuationDb"], -6.0);
  EXPECT_EQ(only_key(kit_of(Json::array({region({{"lokey", 36}})})))["chokeGroup"], 0);
}

// Tune ends up as a whole number. The number 0.4 becomes 0, but the text "0.4" does not read as an
// integer and is passed over, so that region gets its 5 from fine.
TEST(TxperfDrumModel, TuneReadings) {
  struct Case {
    Json fields;
    std::int64_t tune;
  };
  const std::vector<Case> cases = {
      {{{"fine", 7}}, 7}, {{{"tune", "12"}}, 12}, {{{"tune", 0.4}}, 0}, {{{"tune", "0.4"}, {"fine", 5}}, 5}, {{}, 0},
  };
  for (const auto& c : cases) {
    // The {} in the last case arrives as null and is replaced by an empty record.
    Json r = c.fields.is_null() ? Json::object() : c.fields;
    r["lokey"] = 36;
    EXPECT_EQ(only_key(kit_of(Json::array({r})))["tune"], c.tune) << r.dump();
  }
}

// With fxBaked set, the start offset of the region is dropped. The second half removes only that
// flag and gets the 1000 back, so the flag alone makes the difference.
TEST(TxperfDrumModel, TrimsSkipBakedRegions) {
  const Json baked = region({{"lokey", 36}, {"fxBaked", true}, {"loop_mode", "loop_off"}, {"sampleStart", 1000}});
  const Json a = only_key(kit_of(Json::array({baked})))["velocityLayers"][0]["roundRobins"][0];
  EXPECT_TRUE(a["start"].is_null());
  EXPECT_TRUE(a["end"].is_null());
  Json plain = baked;
  plain.erase("fxBaked");
  const Json b = only_key(kit_of(Json::array({plain})))["velocityLayers"][0]["roundRobins"][0];
  EXPECT_EQ(b["start"], 1000);
  EXPECT_TRUE(b["end"].is_null());
  // A trimStart that is no number does not end the search, and the usable start of 5 is still
  // found.
  EXPECT_EQ(region_trim_field(Json{{"start", 5}, {"trimStart", "x"}}, model::TRIM_START_KEYS), 5);
}

// A start of 0 with no end cuts nothing off and so counts as no trim. With an end, the pair is a
// real trim. A missing start stays missing and is not turned into 0, so the two remain different
// plan keys.
TEST(TxperfDrumModel, CellTrimsAndPlanKeyTexts) {
  EXPECT_FALSE(rr_trim(Json{{"start", 0}, {"end", nullptr}}));
  EXPECT_FALSE(rr_trim(Json::object()));
  EXPECT_EQ(rr_trim(Json{{"start", 0}, {"end", 48000}}), (CellTrim{0, 48000}));
  EXPECT_EQ(rr_trim(Json{{"start", nullptr}, {"end", 48000}}), (CellTrim{std::nullopt, 48000}));
  EXPECT_EQ(rr_trim(Json{{"start", 10}}), (CellTrim{10, std::nullopt}));

  EXPECT_EQ(plan_key_text(PlanKey{"/k/a.wav"}), "/k/a.wav");
  // An untrimmed key is just its path. A trimmed one is written like a Python tuple, with None for
  // a missing limit and double quotes when the path holds an apostrophe. Two trims of one file
  // thus get different texts.
  EXPECT_EQ(plan_key_text(PlanKey{"/k/a.wav", true, 0, 48000}), "('/k/a.wav', 0, 48000)");
  EXPECT_EQ(plan_key_text(PlanKey{"/k/it's.wav", true, std::nullopt, 5}), "(\"/k/it's.wav\", None, 5)");
  // The source is the bare path, whatever the trim.
  EXPECT_EQ(plan_source(PlanKey{"/k/a.wav", true, 0, 48000}), "/k/a.wav");
}

// One envelope field is enough for a record, in which the others are null. A region with none of
// them gives null, which tells the serializer to use the constant envelope.
TEST(TxperfDrumModel, Envelopes) {
  const Json only_release = region_envelope(Json{{"ampeg_release", "0.3"}});
  EXPECT_EQ(only_release, (Json{{"attack", nullptr}, {"decay", nullptr}, {"sustain", nullptr}, {"release", 0.3}}));
  EXPECT_TRUE(region_envelope(Json{{"lokey", 36}}).is_null());
  const Json nan = region_envelope(Json{{"ampeg_attack", "nan"}});
  ASSERT_TRUE(nan.is_object());
  // NaN does not equal itself, so it needs isnan. The model passes it on as it is, and
  // playback_envelope turns a NaN attack into 0 later.
  EXPECT_TRUE(std::isnan(nan["attack"].get<double>()));
  EXPECT_TRUE(only_key(kit_of(Json::array({region({{"lokey", 36}})})))["envelope"].is_null());
}

// Empty path fields are skipped until one holds a text, here samplePath. With no "sample" field
// the name comes from the file name and the id stays null. A cutFade of false has to stay false
// and must not become null.
TEST(TxperfDrumModel, SourcesNamesAndIds) {
  const Json cell =
      only_key(kit_of(Json::array({region({{"lokey", 36},
                                           {"absolute_path", ""},
                                           {"filePath", ""},
                                           {"samplePath", "/k/kick.wav"},
                                           {"export_source_path", "/p/kick.wav"},
                                           {"audibleId", "K1"},
                                           {"cutFade", false},
                                           {"captureVelocity", "90"}})})))["velocityLayers"][0]["roundRobins"][0];
  EXPECT_EQ(cell["sourcePath"], "/k/kick.wav");
  EXPECT_EQ(cell["sampleName"], "kick.wav");
  EXPECT_TRUE(cell["sampleId"].is_null());
  EXPECT_EQ(cell["linkedPath"], "/p/kick.wav");
  EXPECT_EQ(cell["audibleId"], "K1");
  EXPECT_EQ(cell["cutFade"], false);
  EXPECT_EQ(cell["captureVelocity"], 90);

  // With a "sample" field both the name and the id come from it, but the source is still the path.
  const Json named = only_key(kit_of(Json::array({region(
      {{"lokey", 36}, {"samplePath", "/k/kick.wav"}, {"sample", "Kick 1"}})})))["velocityLayers"][0]["roundRobins"][0];
  EXPECT_EQ(named["sampleName"], "Kick 1");
  EXPECT_EQ(named["sampleId"], "Kick 1");
  EXPECT_EQ(named["sourcePath"], "/k/kick.wav");
}

// A wrong kind of value is reported with the name of the field that holds it. Only TypeError is
// caught, so an exception of another type also fails the test.
TEST(TxperfDrumModel, ValuesOfTheWrongKindAreRefused) {
  struct Case {
    Json state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json::array({1}), "drum-kit state must be a record"},
      {{{"keyIcons", Json::array({1})}}, "drum-kit state: 'keyIcons' must be a record"},
      {{{"keyNames", "x"}}, "drum-kit state: 'keyNames' must be a record"},
      {{{"layers", {{"a", 1}}}}, "drum-kit state: 'layers' must be a list"},
      {{{"layers", Json::array({"x"})}}, "drum-kit state: each layer of 'layers' must be a record"},
      {{{"layers", Json::array({{{"regions", "x"}}})}}, "drum-kit state: a layer's 'regions' must be a list"},
      {{{"regions", Json::array({7})}}, "drum-kit state: each region of 'regions' must be a record"},
  };
  for (const auto& c : cases) {
    try {
      build_txperf_drum_model(c.state);
      ADD_FAILURE() << "no error for " << c.state.dump();
    } catch (const TypeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Empty values of any kind are no values.
  EXPECT_NO_THROW(build_txperf_drum_model({{"keyIcons", ""}, {"layers", 0}, {"regions", Json::array({0, nullptr})}}));
  // An infinite key cannot become a note number. The test fixes that it throws, but not with which
  // type.
  EXPECT_ANY_THROW(build_txperf_drum_model({{"regions", Json::array({{{"lokey", INFINITY}}})}}));
}

// A layer's drum over a key range plays on each key of it, at the pitch the
// key played it; loose regions and every other region stay as they are.
TEST(TxperfDrumModel, RangeDrumsOfLayersPlayOnEachKey) {
  struct Case {
    const char* what;
    Json state;
    std::vector<std::pair<std::int64_t, std::int64_t>> notes_and_shifts;  // each key's note and transpose
  };
  const auto layer = [](Json regions) {
    return Json{{"layers", Json::array({{{"name", "L"}, {"regions", regions}}})}};
  };
  // The transpose is the note minus the root, so a root of 36 gives 0, 1 and 2 on the keys 36 to
  // 38. Cutting to the keyboard leaves the root alone: 126 to 300 becomes 126 and 127, and with
  // the root at 127 key 126 gets -1.
  const std::vector<Case> cases = {
      {"a range with its root at the bottom",
       layer(Json::array({region({{"lokey", 36}, {"hikey", 38}, {"pitch_keycenter", 36}})})),
       {{36, 0}, {37, 1}, {38, 2}}},
      {"a range beyond the keyboard is cut to it",
       layer(Json::array({region({{"lokey", -2}, {"hikey", 1}, {"pitch_keycenter", 0}}),
                          region({{"lokey", 126}, {"hikey", 300}, {"pitch_keycenter", 127}})})),
       {{0, 0}, {1, 1}, {126, -1}, {127, 0}}},
      {"one key, a text key and a range upside down stay as they are",
       layer(Json::array({region({{"lokey", 40}, {"hikey", 40}}), region({{"lokey", "42"}, {"hikey", 44}}),
                          region({{"lokey", 47}, {"hikey", 45}})})),
       {{40, 0}, {42, 0}, {47, 0}}},
      {"loose regions are not spread",
       {{"regions", Json::array({region({{"lokey", 36}, {"hikey", 38}, {"pitch_keycenter", 36}})})}},
       {{36, 0}}},
  };
  for (const Case& c : cases) {
    const Json copy = c.state;
    // The second argument switches the spreading on. The state is compared with its copy
    // afterwards, because new regions are made from the old ones and must not be written back into
    // them.
    const Json kit = build_txperf_drum_model(c.state, true);
    EXPECT_EQ(c.state, copy) << c.what;
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const Json& key : kit["keys"])
      got.emplace_back(key["midiNote"].get<std::int64_t>(), key["transpose"].get<std::int64_t>());
    EXPECT_EQ(got, c.notes_and_shifts) << c.what << "\n" << kit.dump();
  }
  // Unspread, the range drum is one key at its low note.
  EXPECT_EQ(build_txperf_drum_model(cases[0].state)["keys"].size(), 1u);
}

TEST(TxperfDrumModel, InputIsNotChanged) {
  // The region with rr 2 stands before the one that counts as 1, so the builder has to reorder the
  // cells. The copy shows that this does not touch the caller's list.
  const Json state = {{"kitName", "K"},
                      {"regions", Json::array({region({{"lokey", 36}, {"rr", 2}}), region({{"lokey", 36}})})}};
  const Json copy = state;
  build_txperf_drum_model(state);
  EXPECT_EQ(state, copy);
}

}  // namespace
}  // namespace qm::formats::tx16wx
