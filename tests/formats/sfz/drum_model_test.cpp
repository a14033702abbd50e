/*
 * Checks how a project state becomes a drum kit. Regions come from the layers, or from the flat
 * list when there are none; they are gathered into buckets by key range and layer name, and a
 * bucket becomes one assignment with velocity layers and round-robin takes. Some tests run
 * build_sfz_drum_kit on a whole state, while those using BucketFixture hand one bucket to
 * build_assignment, so a single rule shows at a time. The last tests return to whole kits and
 * follow them into region planning, validation and the variant that consumes its input.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_plan.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "model/record_fields.hpp"
#include "sfz_test_support.hpp"

namespace qm::formats::sfz {
namespace {

// Compares kind, value and key order.
void expect_json(const Json& got, const Json& want) { EXPECT_EQ(got.dump(), want.dump()); }

// The whole kit is compared with a stored one as dumped text, so a field that is added, moved or
// changed from 0 to 0.0 means updating layers_form_kit.json as well.
TEST(SfzDrumKit, LayersFormFieldByField) {
  const Json state = test::fixture("layers_form.json");
  const Json copy = state;
  expect_json(build_sfz_drum_kit(state), test::fixture("layers_form_kit.json"));
  EXPECT_EQ(state, copy) << "the project state is only read";
}

// Covers the flat form, where regions stand directly in the state and carry their own layer and
// choke names. No layers are involved, so sourceLayerCount is 0.
TEST(SfzDrumKit, FlatFormBucketsChokeMergesAndOrder) {
  const Json kit = build_sfz_drum_kit(test::fixture("flat_form.json"));
  EXPECT_EQ(kit["name"], "\u05e2\u05e8\u05db\u05d4 \u05e8\u05d0\u05e9\u05d9\u05ea");
  // The id equals the non-ASCII name: such letters pass unchanged through the cleaning that turns
  // the slash of "a/b" into an underscore in KitLevelFields.
  EXPECT_EQ(kit["id"], kit["name"]);
  expect_json(kit["metadata"],
              {{"velocityToVolume", nullptr}, {"roundRobinMode", "SEQUENTIAL"}, {"sourceLayerCount", 0}});
  const Json& a = kit["drumAssignments"];
  ASSERT_EQ(a.size(), 3u);
  // Key 38: "layerName" and "groupName" name the same bucket; the first
  // active choke group (2, not "0") and the first true choked-by list win.
  EXPECT_EQ(a[0]["id"], "38:38:Snare");
  // The number 2 must stay a number; the text "2" would fail here, because the dumps differ.
  expect_json(a[0]["chokeGroupId"], 2);
  expect_json(a[0]["chokedByGroupIds"], {"1"});
  ASSERT_EQ(a[0]["velocityLayers"].size(), 1u);
  const Json& takes = a[0]["velocityLayers"][0]["roundRobins"];
  ASSERT_EQ(takes.size(), 3u);
  // A take id is built from low key, velocity band, take number, stack name or a dash, and sample.
  EXPECT_EQ(takes[0]["id"], "38:1-127:rr1:-:s1.wav");
  EXPECT_EQ(takes[2]["index"], 3);
  // "lokey" that is no integer falls to "loKey"; a blank layer name is empty.
  EXPECT_EQ(a[1]["id"], "40:40:");
  EXPECT_EQ(a[1]["keyLow"], 40);
  EXPECT_EQ(a[1]["name"], "");
  // Only a high key: low key and MIDI key stay absent and the drum sorts last.
  EXPECT_EQ(a[2]["id"], "None:50:");
  EXPECT_TRUE(a[2]["keyLow"].is_null());
  EXPECT_TRUE(a[2]["midiKey"].is_null());
  EXPECT_EQ(a[2]["keyHigh"], 50);
  // An absent low key is written as None inside ids, while the keyLow field itself stays null.
  EXPECT_EQ(a[2]["velocityLayers"][0]["id"], "None:1-127");
  EXPECT_EQ(a[2]["velocityLayers"][0]["roundRobins"][0]["id"], "None:1-127:rr1:-:high-only.wav");
}

TEST(SfzDrumKit, KitLevelFields) {
  const Json empty_kit = {{"id", "drumkit"},
                          {"name", ""},
                          {"drumAssignments", Json::array()},
                          {"metadata",
                           {{"velocityToVolume", nullptr}, {"roundRobinMode", "SEQUENTIAL"}, {"sourceLayerCount", 0}}}};
  // A null state and an empty object are both accepted and give the same kit with no drums. Other
  // kinds are refused: see the array at the end of
  // KeyNamesAndCategoriesNeedIntegerKeysAndTrueValues.
  expect_json(build_sfz_drum_kit(nullptr), empty_kit);
  expect_json(build_sfz_drum_kit(Json::object()), empty_kit);

  struct Case {
    Json state;
    const char* field;
    Json want;
  };
  // The name " a/b " is trimmed to "a/b" and its id becomes "a_b". An explicit id wins over the
  // name, and 7 becomes the text "7", but an id of 0 counts as unset and gives "x". The name ".."
  // is not usable as an id, so the default drumkit stands in.
  const Case cases[] = {
      {{{"kitName", ""}, {"project_name", "Toms"}}, "name", "Toms"},
      {{{"kitName", " a/b "}}, "name", "a/b"},
      {{{"kitName", " a/b "}}, "id", "a_b"},
      {{{"kitName", "x"}, {"id", "abc"}}, "id", "abc"},
      {{{"kitName", "x"}, {"id", 0}}, "id", "x"},
      {{{"kitName", "x"}, {"id", 7}}, "id", "7"},
      {{{"kitName", ".."}}, "id", "drumkit"},
  };
  // The field is a reference into a temporary kit, which lives until the end of this statement;
  // keeping that reference for a later line would dangle.
  for (const auto& c : cases) expect_json(build_sfz_drum_kit(c.state)[c.field], c.want);

  // Returns the field by value, since the kit it is taken from is gone when the lambda ends.
  const auto meta = [](const Json& state, const char* field) { return build_sfz_drum_kit(state)["metadata"][field]; };
  // For velocityToVolume, null stays null, "80" is read as 80.0 and the unreadable "loud" becomes
  // 100.0. Zero and false are real values and give 0.0, not the fallback. The layer count includes
  // the null entry and the empty object, so it is 2.
  const Case meta_cases[] = {
      {{{"roundRobinMode", " random "}}, "roundRobinMode", "RANDOM"},
      {{{"roundRobinMode", "alternate"}}, "roundRobinMode", "SEQUENTIAL"},
      {{{"roundRobinMode", nullptr}}, "roundRobinMode", "SEQUENTIAL"},
      {{{"velocityToVolume", "80"}}, "velocityToVolume", 80.0},
      {{{"velocityToVolume", "loud"}}, "velocityToVolume", 100.0},
      {{{"velocityToVolume", ""}}, "velocityToVolume", 100.0},
      {{{"velocityToVolume", 0}}, "velocityToVolume", 0.0},
      {{{"velocityToVolume", false}}, "velocityToVolume", 0.0},
      {{{"velocityToVolume", nullptr}}, "velocityToVolume", nullptr},
      {{{"layers", {nullptr, Json::object()}}, {"regions", {{{"lokey", 1}}}}}, "sourceLayerCount", 2},
  };
  for (const auto& c : meta_cases) expect_json(meta(c.state, c.field), c.want);
}

// One null entry is enough to make this the layers form: the region on key 36 is ignored, no drum
// is built, and the entry still counts as a source layer.
TEST(SfzDrumKit, LayersHideFlatRegions) {
  const Json state = {{"layers", {nullptr}}, {"regions", {{{"lokey", 36}, {"sample", "a.wav"}}}}};
  const Json kit = build_sfz_drum_kit(state);
  EXPECT_TRUE(kit["drumAssignments"].empty());
  EXPECT_EQ(kit["metadata"]["sourceLayerCount"], 1);
}

TEST(SfzDrumKit, BucketsByKeyRangeAndLayerName) {
  // Two takes of one drum (two regions on one key without a take number
  // are two drums: StackedZonesAreOtherDrumsNotTakes).
  const Json r1 = {{"lokey", 36}, {"hikey", 36}, {"sample", "a.wav"}, {"roundRobinIndex", 1}};
  // This region states no key range, only a root. Its range is taken from the root, 36 to 36,
  // which puts it in the same bucket as r1.
  const Json r2 = {{"pitch_keycenter", 36}, {"sample", "b.wav"}, {"roundRobinIndex", 2}};
  // One layer: both regions share (36, 36, "Top").
  Json kit = build_sfz_drum_kit({{"layers", {{{"name", "Top"}, {"regions", {r1, r2}}}}}});
  ASSERT_EQ(kit["drumAssignments"].size(), 1u);
  EXPECT_EQ(kit["drumAssignments"][0]["velocityLayers"][0]["roundRobins"].size(), 2u);
  // Two layer names: two assignments for key 36, sorted by name.
  kit =
      build_sfz_drum_kit({{"layers", {{{"name", "Top"}, {"regions", {r1}}}, {{"name", "Bottom"}, {"regions", {r2}}}}}});
  // Bottom is sent second but comes out first: drums on the same keys are ordered by name, not by
  // arrival.
  ASSERT_EQ(kit["drumAssignments"].size(), 2u);
  EXPECT_EQ(kit["drumAssignments"][0]["name"], "Bottom");
  EXPECT_EQ(kit["drumAssignments"][1]["name"], "Top");
  // Two layer entries of one name: one bucket, settings of the first entry.
  const Json first_layer = {{"name", "Hat"},
                            {"chokeGroup", "h"},
                            {"directionalChoke", true},
                            {"regions", {{{"lokey", 42}, {"pitch_keycenter", 44}, {"sample", "1.wav"}, {"rr", 1}}}}};
  const Json second_layer = {
      {"name", "Hat"},
      {"chokeMode", "fast"},
      {"regions", {{{"lokey", 42}, {"hikey", 42}, {"pitch_keycenter", 46}, {"sample", "2.wav"}, {"rr", 2}}}}};
  // The first region has no high key and the second says 42. Both land in one bucket, so a missing
  // high key reads as the low key.
  kit = build_sfz_drum_kit({{"layers", {first_layer, second_layer}}});
  ASSERT_EQ(kit["drumAssignments"].size(), 1u);
  const Json& a = kit["drumAssignments"][0];
  // The bucket's MIDI key comes from its first region, whose root is 44, and not from the later
  // 46.
  EXPECT_EQ(a["midiKey"], 44);
  EXPECT_EQ(a["chokedByGroupIds"], Json::array());  // directional, from the first layer entry
  EXPECT_TRUE(a["chokeMode"].is_null());            // the second entry's setting is not read
  const Json& takes = a["velocityLayers"][0]["roundRobins"];
  ASSERT_EQ(takes.size(), 2u);
  EXPECT_EQ(takes[0]["samplePath"], "1.wav");
  EXPECT_EQ(takes[1]["samplePath"], "2.wav");
  // In the layers form a region's own layer is not read; its own choke
  // group is, where the layer names none (a General MIDI kit's hi-hats), and
  // the layer's wins where it does.
  kit = build_sfz_drum_kit(
      {{"layers", {{{"name", "L"}, {"regions", {{{"lokey", 1}, {"layerName", "X"}, {"chokeGroup", "c"}}}}}}}});
  EXPECT_EQ(kit["drumAssignments"][0]["metadata"]["layerName"], "L");
  EXPECT_EQ(kit["drumAssignments"][0]["chokeGroupId"], "c");
  kit = build_sfz_drum_kit(
      {{"layers", {{{"name", "L"}, {"chokeGroup", "l"}, {"regions", {{{"lokey", 1}, {"chokeGroup", "c"}}}}}}}});
  EXPECT_EQ(kit["drumAssignments"][0]["chokeGroupId"], "l");
}

// Two regions on key 36 share one bucket, and their choke settings must be merged into one drum.
TEST(SfzDrumKit, ChokeMergeOrder) {
  struct Case {
    Json first_group, second_group;
    Json first_by, second_by;
    Json want_group, want_by;
  };
  // "0" is no active group, so "2" from the second region wins; between "1" and "2" the first
  // wins. With no choked-by list the drum is choked by its own group, hence {"2"} and {"1"}. In
  // the last case the first list is empty, so it is passed over for {"3"}.
  const Case cases[] = {
      {"0", "2", nullptr, nullptr, "2", {"2"}},
      {"1", "2", nullptr, nullptr, "1", {"1"}},
      {"1", nullptr, Json::array(), {"3"}, "1", {"3"}},
  };
  for (const auto& c : cases) {
    // The two regions use different spellings, chokedBy and chokedByGroupIds, so both names are
    // exercised by the merge.
    const Json state = {{"regions",
                         {{{"lokey", 36}, {"chokeGroup", c.first_group}, {"chokedBy", c.first_by}},
                          {{"lokey", 36}, {"chokeGroup", c.second_group}, {"chokedByGroupIds", c.second_by}}}}};
    // Taken as a copy: the kit is a temporary, and a reference to its first assignment would
    // dangle after this line.
    const Json a = build_sfz_drum_kit(state)["drumAssignments"][0];
    expect_json(a["chokeGroupId"], c.want_group);
    expect_json(a["chokedByGroupIds"], c.want_by);
  }
}

TEST(SfzDrumKit, KeyNamesAndCategoriesNeedIntegerKeysAndTrueValues) {
  // The key " 40 " is trimmed and read as 40, while "x" is no key and is skipped without an error.
  // A number as a name is turned into text, so 5 becomes "5".
  const Json state = {{"keyNames", {{"36", "Kick"}, {"x", "Bad"}, {"38", ""}, {" 40 ", "Tom"}, {"41", 5}}},
                      {"keyCategories", {{"36", "Snare"}, {"38", nullptr}}},
                      {"regions",
                       {{{"lokey", 36}}, {{"lokey", 38}, {"layerName", "L38"}}, {{"lokey", 40}}, {{"lokey", 41}}}}};
  const Json a = build_sfz_drum_kit(state)["drumAssignments"];
  EXPECT_EQ(a[0]["name"], "Kick");
  // Name and category are looked up separately, so a drum named Kick can carry the category Snare.
  EXPECT_EQ(a[0]["category"], "Snare");
  EXPECT_EQ(a[1]["name"], "L38");
  // A null category leaves the field out altogether instead of writing null.
  EXPECT_FALSE(a[1].contains("category"));
  EXPECT_EQ(a[2]["name"], "Tom");
  EXPECT_EQ(a[3]["name"], "5");
  // Wrong kinds throw instead of being skipped: a list for the names, a number where a region
  // belongs, a text as a layer, an array as the state. A null layer entry is tolerated, as
  // LayersHideFlatRegions shows.
  EXPECT_THROW(build_sfz_drum_kit({{"keyNames", Json::array({1})}}), TypeError);
  EXPECT_THROW(build_sfz_drum_kit({{"regions", {1}}}), TypeError);
  EXPECT_THROW(build_sfz_drum_kit({{"layers", {"layer"}}}), TypeError);
  EXPECT_THROW(build_sfz_drum_kit(Json::array({1})), TypeError);
}

// --- One bucket at a time ---

struct BucketFixture {
  // The defaults describe a drum named Kick on key 36 without choke settings, and a test overrides
  // the fields it is about. The region list starts empty, which build_assignment refuses, so it
  // has to be filled before a build that should succeed.
  Json regions = Json::array();
  Json layer = Json::object();
  Json key_low = 36, key_high = 36, midi_key = 36;
  std::string layer_name = "Kick";
  Json choke_group = nullptr, choked_by = nullptr;

  // The bucket holds pointers to layer and to the elements of regions. It is valid while the
  // fixture lives and its region list is not changed.
  KeyBucket bucket() const {
    // The values go in by position, so their order must match the fields of KeyBucket. The region
    // list starts empty and is filled by the loop.
    KeyBucket b{key_low, key_high, midi_key, layer_name, choke_group, choked_by, &layer, {}};
    for (const auto& r : regions) b.regions.push_back(&r);
    return b;
  }
  // Makes a fresh bucket per call, so a test may edit the fixture and build again. The two maps go
  // from key number to text.
  Json build(const KeyTexts& names = {}, const KeyTexts& categories = {}) const {
    return build_assignment(bucket(), names, categories);
  }
};

// (low, high) of each layer with its take count.
std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> layer_shape(const Json& assignment) {
  // Layers are listed in the order the kit holds them, so comparing shapes checks the sorting as
  // well as the bands.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> out;
  for (const auto& l : assignment["velocityLayers"])
    out.emplace_back(l["velocityLow"].get<std::int64_t>(), l["velocityHigh"].get<std::int64_t>(),
                     l["roundRobins"].size());
  return out;
}

// When all regions state both velocities, the bands are kept as written and sorted by low
// velocity.
TEST(SfzAssignment, ExplicitBandsKeepTheirVelocities) {
  using Shape = std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>>;
  struct Case {
    Json regions;
    Shape want;
  };
  // Equal bands join into one layer, here with two takes. The overlap of 1-90 and 60-127 and the
  // gap between 40 and 100 are left as they are. Nothing is clamped or put in order: 200, -1 and
  // the inverted 90-10 pass through, and the one value changed is a low velocity of 0, which
  // becomes 1.
  const Case cases[] = {
      {{{{"lovel", 1}, {"hivel", 64}}, {{"lovel", 65}, {"hivel", 127}}}, {{1, 64, 1}, {65, 127, 1}}},
      {{{{"lovel", 1}, {"hivel", 127}}, {{"loVel", 1}, {"hiVel", 127}}}, {{1, 127, 2}}},
      {{{{"lovel", 60}, {"hivel", 127}}, {{"lovel", 1}, {"hivel", 90}}}, {{1, 90, 1}, {60, 127, 1}}},
      {{{{"lovel", 100}, {"hivel", 127}}, {{"lovel", 1}, {"hivel", 40}}}, {{1, 40, 1}, {100, 127, 1}}},
      // Velocity 0 is a note-off: SoundFont 2's default 0-127 reads as 1-127.
      {{{{"lovel", 0}, {"hivel", 200}}, {{"lovel", 90}, {"hivel", 10}}}, {{1, 200, 1}, {90, 10, 1}}},
      {{{{"lovel", 0}, {"hivel", 127}}, {{"lovel", 1}, {"hivel", 127}}}, {{1, 127, 2}}},
      {{{{"lovel", -1}, {"hivel", 127}}}, {{-1, 127, 1}}},
  };
  for (const auto& c : cases) {
    BucketFixture f;
    f.regions = c.regions;
    EXPECT_EQ(layer_shape(f.build()), c.want) << c.regions.dump();
  }
  BucketFixture f;
  f.regions = {{{"lovel", 1}, {"hivel", 64}}, {{"lovel", 65}, {"hivel", 127}}};
  const Json a = f.build();
  EXPECT_EQ(a["id"], "36:36:Kick");
  EXPECT_EQ(a["name"], "Kick");
  EXPECT_EQ(a["velocityLayers"][0]["id"], "36:1-64");
  EXPECT_EQ(a["velocityLayers"][1]["id"], "36:65-127");
}

// One region without a full pair of velocities is enough to make the whole bucket be divided anew
// into equal bands.
TEST(SfzAssignment, IndexBandsReDeriveTheWholeBucket) {
  using Shape = std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>>;
  struct Case {
    Json regions;
    Shape want;
  };
  // Band i of n, counted from 0, runs from 127*i/n + 1 to 127*(i+1)/n, rounded down: three bands
  // give 1-42, 43-84 and 85-127, two give 1-63 and 64-127. The rank among the positions in use
  // decides, not the number itself: indexes 1 and 2 fill the first and second band, and 1, none
  // and -1 are three positions.
  const Case cases[] = {
      // Only one of the two velocities: placed by position.
      {{{{"lovel", 10}}}, {{1, 127, 1}}},
      {{{{"velocityLayerIndex", 2}}, {{"velocityLayerIndex", 1}}, {{"velocityLayerIndex", 2}}},
       {{1, 63, 1}, {64, 127, 2}}},
      {{{{"layerIndex", 1}}, Json::object(), {{"layerIndex", -1}}}, {{1, 42, 1}, {43, 84, 1}, {85, 127, 1}}},
      // Positions first, then explicit bands by low velocity; stated velocities are gone.
      {{{{"lovel", 100}, {"hivel", 127}}, {{"lovel", 1}, {"hivel", 50}}, Json::object()},
       {{1, 42, 1}, {43, 84, 1}, {85, 127, 1}}},
  };
  for (const auto& c : cases) {
    BucketFixture f;
    f.regions = c.regions;
    EXPECT_EQ(layer_shape(f.build()), c.want) << c.regions.dump();
  }
  // Which regions went where: position 0, then low velocity 1, then 100.
  BucketFixture f;
  // The sample without velocities counts as position 0 and goes first, although it is sent last.
  // The hard sample moves from its stated 100-127 to 85-127, and its id is built from the new
  // band.
  f.regions = {{{"lovel", 100}, {"hivel", 127}, {"sample", "hard"}},
               {{"lovel", 1}, {"hivel", 50}, {"sample", "soft"}},
               {{"sample", "pos0"}}};
  const Json a = f.build();
  EXPECT_EQ(a["velocityLayers"][0]["roundRobins"][0]["samplePath"], "pos0");
  EXPECT_EQ(a["velocityLayers"][1]["roundRobins"][0]["samplePath"], "soft");
  EXPECT_EQ(a["velocityLayers"][2]["roundRobins"][0]["samplePath"], "hard");
  EXPECT_EQ(a["velocityLayers"][2]["roundRobins"][0]["id"], "36:85-127:rr1:-:hard");
}

TEST(SfzAssignment, VelocityLayerCountLimit) {
  BucketFixture f;
  // 128 explicit bands are accepted because nothing has to be divided; 0-0 counts as a band beside
  // 1-1. The limit of 127 applies once a region without velocities forces the division, here with
  // 129 bands.
  for (int v = 0; v < 128; ++v) f.regions.push_back({{"lovel", v}, {"hivel", v}});
  EXPECT_EQ(f.build()["velocityLayers"].size(), 128u);
  f.regions.push_back(Json::object());
  // Caught by hand so that the message can be compared too. If nothing is thrown, ADD_FAILURE
  // reports it; an exception of another type escapes and fails the test.
  try {
    f.build();
    ADD_FAILURE() << "129 bands with one index band must fail";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Velocity layer count must be between 1 and 127");
  }
}

// Takes are sorted by take number first, and the stack name may come from micPosition, stackName
// or stack.
TEST(SfzAssignment, RoundRobinOrderAndStackedVoices) {
  BucketFixture f;
  f.regions = {{{"rr", 2}, {"micPosition", "Close"}, {"sample", "c2"}},
               {{"rr", 1}, {"stackName", " "}, {"sample", "d1"}},
               {{"rr", 1}, {"stack", "Close"}, {"stackIndex", "1"}, {"sample", "c1"}},
               {{"rr", 1}, {"regionId", "9"}, {"sample", "x"}},
               {{"rr", 1}, {"regionId", "10"}, {"sample", "y"}}};
  const Json layer = f.build()["velocityLayers"][0];
  std::vector<std::string> ids;
  for (const auto& t : layer["roundRobins"]) ids.push_back(t["id"]);
  // The first three share take 1 and have no stack name, so their ids decide. Ids compare as text:
  // "10" comes before "36:..." and that before "9". A stated regionId replaces the composed id.
  // The Close take of the same number follows, then take 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "36:1-127:rr1:-:d1", "9", "36:1-127:rr1:Close:c1",
                                           "36:1-127:rr2:Close:c2"}));
  // Lists the distinct stack names of the layer once, although Close is used by two takes.
  expect_json(layer["stackedVoices"], {"", "Close"});
}

TEST(SfzAssignment, DefaultTakeRecord) {
  BucketFixture f;
  f.regions = {{{"absolute_path", "/k/a.wav"}}};
  // With nothing but a path, that path serves as samplePath and sampleId and ends the id. The full
  // record fixes the field order and the number kinds: gain and pan are 0.0, the tunings are the
  // integer 0.
  expect_json(f.build()["velocityLayers"][0]["roundRobins"][0], {{"id", "36:1-127:rr1:-:/k/a.wav"},
                                                                 {"index", 1},
                                                                 {"stackName", ""},
                                                                 {"stackIndex", 0},
                                                                 {"sampleId", "/k/a.wav"},
                                                                 {"samplePath", "/k/a.wav"},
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
                                                                 {"metadata", {{"regionName", nullptr}}}});
}

TEST(SfzAssignment, TakeFieldReaders) {
  struct Case {
    Json region;
    const char* field;
    Json want;
  };
  // Unreadable text falls through to the next spelling, so gainDb "x" gives way to volume -6. A
  // zero gain or tune is a stated value and wins, but a samplePoolItemId of 0 is passed over for
  // "pool-1". One is taken off a sample end only above 0: 1000 becomes 999, while 0 and -5 stay. A
  // stackIndex of 2.9 is cut to 2.
  const Case cases[] = {
      {{{"start", 0}}, "sampleStart", 0},
      {{{"sampleStart", "x"}, {"start", 5}}, "sampleStart", 5},
      // Region ends are exclusive; the take keeps the last frame played.
      {{{"sampleEnd", 1000}}, "sampleEnd", 999},
      {{{"end", "44100"}}, "sampleEnd", 44099},
      {{{"sampleEnd", 1}}, "sampleEnd", 0},
      {{{"sampleEnd", 0}}, "sampleEnd", 0},
      {{{"sampleEnd", -5}}, "sampleEnd", -5},
      {{{"gainDb", "x"}, {"volume", -6}}, "gainDb", -6.0},
      {{{"gainDb", 0}, {"volume", -6}}, "gainDb", 0.0},
      {{{"coarse_tune", "-2"}}, "coarseTune", -2},
      {{{"fineTune", 0}, {"fine_tune", 9}}, "fineTune", 0},
      {{{"samplePoolItemId", 0}, {"id", "pool-1"}, {"sample", "s.wav"}}, "sampleId", "pool-1"},
      {{{"sampleId", 5}}, "id", "36:1-127:rr1:-:5"},
      {{{"sampleId", 5}}, "sampleId", "5"},
      {Json::object(), "id", "36:1-127:rr1:-:None"},
      {Json::object(), "sampleId", nullptr},
      {{{"regionName", ""}, {"displayName", "Disp"}}, "metadata", {{"regionName", "Disp"}}},
      {{{"direction", "reverse"}}, "reverse", true},
      {{{"trigger", "release_key"}}, "triggerMode", "RELEASE_KEY"},
      {{{"stackIndex", 2.9}}, "stackIndex", 2},
  };
  for (const auto& c : cases) {
    BucketFixture f;
    f.regions = {c.region};
    expect_json(f.build()["velocityLayers"][0]["roundRobins"][0][c.field], c.want);
  }
}

// A drum whose root is not its key plays (key - root) x tracking + tune
// away from its sample in the project; the take carries all of it, so the
// kit's key plays the same pitch.
TEST(SfzRoundRobin, RootAwayFromKeyPlaysItsProjectPitch) {
  struct Case {
    Json region;
    std::int64_t coarse, fine;
  };
  // All cases sit on key 36. Root 35 is one key below: 100 cents, plus coarse 1 and fine 20, make
  // 220, split into 2 and 20. Root 38 with fine -50 makes -250, split toward zero into -2 and -50.
  // Root 37 at tracking 25 leaves -25 cents. Zero tracking or fixed_pitch drops the distance, and
  // a tune of 0.5 is half a semitone, 50 cents.
  const Case cases[] = {
      {{{"pitch_keycenter", 38}}, -2, 0},  // default tracking: 100 cents a key
      {{{"pitch_keycenter", 38}, {"fine_tune", -50}}, -2, -50},
      {{{"pitch_keycenter", 35}, {"coarse_tune", 1}, {"fine_tune", 20}}, 2, 20},
      {{{"pitch_keycenter", 38}, {"pitch_keytrack", 0}, {"fine_tune", 7}}, 0, 7},
      {{{"pitch_keycenter", 40}, {"pitch_keytrack", "50"}}, -2, 0},
      {{{"pitch_keycenter", 37}, {"pitch_keytrack", 25}}, 0, -25},
      {{{"pitch_keycenter", 38}, {"fixed_pitch", true}}, 0, 0},
      {{{"pitch_keycenter", 36}, {"tune", 0.5}}, 0, 50},
  };
  for (const auto& c : cases) {
    BucketFixture f;
    f.regions = {c.region};
    const Json a = f.build();
    const Json& take = a["velocityLayers"][0]["roundRobins"][0];
    // The kit's root is the drum's own key in all cases. If the sample's root were kept here, the
    // distance already added to the take would count twice.
    EXPECT_EQ(a["pitchKeyCenter"], 36) << c.region.dump();
    EXPECT_EQ(take["coarseTune"], c.coarse) << c.region.dump();
    EXPECT_EQ(take["fineTune"], c.fine) << c.region.dump();
  }
}

TEST(SfzAssignment, PerDrumSettings) {
  struct Case {
    Json first;
    Json layer;
    const char* field;
    Json want;
  };
  // An empty record, used both as a region and as a layer that states nothing.
  const Json none = Json::object();
  // A pitchTracking of 0 is a value and wins over 100, while null falls through to "50". In the
  // envelope a null release is left out, an attack of 0 is kept and the unreadable decay becomes
  // 0.0. An unreadable chokeReleaseSeconds becomes null instead, not 0. The sparse flag may come
  // from the region or the layer, and 1 or "yes" is enough to set it.
  const Case cases[] = {
      {{{"assignmentId", 12}}, none, "id", "12"},
      {{{"assignmentCoarseTune", "abc"}}, none, "coarseTune", 0},
      {{{"assignmentGainDb", "-3.5"}}, none, "gainDb", -3.5},
      {{{"assignmentPan", true}}, none, "pan", 1.0},
      {none, none, "triggerMode", "ATTACK"},
      {none, none, "playbackMode", "ONE_SHOT"},
      // A one-key drum plays its key as root; its takes carry the distance.
      {{{"pitch_keycenter", "38"}, {"rootKey", 50}}, none, "pitchKeyCenter", 36},
      {{{"rootKey", 50}}, none, "pitchKeyCenter", 36},
      {{{"pitchTracking", 0}, {"pitch_keytrack", 100}}, none, "pitchTracking", 0.0},
      {{{"pitchTracking", ""}, {"pitch_keytrack", 100}}, none, "pitchTracking", 0.0},
      {{{"pitchTracking", nullptr}, {"pitch_keytrack", "50"}}, none, "pitchTracking", 50.0},
      {{{"ampeg_decay", "x"}, {"ampeg_attack", 0}, {"ampeg_release", nullptr}},
       none,
       "envelope",
       {{"ampeg_attack", 0.0}, {"ampeg_decay", 0.0}}},
      {{{"articulation", "  open "}}, none, "articulation", "open"},
      {{{"articulation", " "}}, none, "articulation", nullptr},
      {none, {{"chokeReleaseSeconds", "0.25"}}, "chokeReleaseSeconds", 0.25},
      {none, {{"chokeReleaseSeconds", "soon"}}, "chokeReleaseSeconds", nullptr},
      {none, {{"chokeMode", " Normal "}}, "chokeMode", "normal"},
      {none, {{"chokeMode", "  "}}, "chokeMode", nullptr},
      {{{"sparseVelocityMapping", 1}},
       none,
       "metadata",
       {{"layerName", "Kick"}, {"sparse", true}, {"intentionalStacking", false}}},
      {none,
       {{"sparseVelocityMapping", "yes"}, {"intentionalStacking", true}},
       "metadata",
       {{"layerName", "Kick"}, {"sparse", true}, {"intentionalStacking", true}}},
  };
  for (const auto& c : cases) {
    BucketFixture f;
    // The second region carries an id and a gain that would show up in the results if settings
    // were read from beyond the first region.
    f.regions = {c.first, {{"assignmentId", "later regions are not read"}, {"assignmentGainDb", 9}}};
    f.layer = c.layer;
    expect_json(f.build()[c.field], c.want);
  }
}

// Walks down the sources of a drum's name: the name of its key, the bucket's layer name, then the
// names in its first region.
TEST(SfzAssignment, NameChain) {
  BucketFixture f;
  f.regions = {{{"regionName", "R"}, {"displayName", "D"}}};
  EXPECT_EQ(f.build({{36, "   "}})["name"], "");  // a blank key name is present and wins
  EXPECT_EQ(f.build({{36, " Kick A "}})["name"], "Kick A");
  // The name belongs to key 37 and this drum sits on 36, so the layer name is used.
  EXPECT_EQ(f.build({{37, "Other"}})["name"], "Kick");
  f.layer_name = "";
  EXPECT_EQ(f.build()["name"], "R");
  // A displayName of 0 is no name, so the search goes on to the region's layerName. The trimmed
  // "L" is used in the id as well.
  f.regions = {{{"regionName", ""}, {"displayName", 0}, {"layerName", " L "}}};
  EXPECT_EQ(f.build()["name"], "L");
  EXPECT_EQ(f.build()["id"], "36:36:L");
}

TEST(SfzAssignment, ChokeRelations) {
  struct Case {
    Json group, by, directional;
    Json want_group, want_by;
  };
  const Json unset = nullptr;
  // A group without a choked-by list chokes itself. The boolean true turns that off; 1 and "true"
  // do not. A single value becomes a list, and "0", null and "none" are dropped from one, while
  // "4" and 4 both stay because their kinds differ. A stated list is taken as it is: group 5
  // choked by hh does not get 5 added.
  const Case cases[] = {
      {"2", Json::array(), unset, "2", {"2"}},
      {"2", Json::array(), true, "2", Json::array()},
      {"2", Json::array(), 1, "2", {"2"}},
      {"2", Json::array(), "true", "2", {"2"}},
      {nullptr, "3", unset, nullptr, {"3"}},
      {nullptr, {"0", "4", nullptr, "none", 4}, unset, nullptr, {"4", 4}},
      {"0", nullptr, unset, nullptr, Json::array()},
      {5, {"hh"}, unset, 5, {"hh"}},
  };
  for (const auto& c : cases) {
    BucketFixture f;
    f.regions = {Json::object()};
    f.choke_group = c.group;
    f.choked_by = c.by;
    // A null entry leaves the layer without the setting, which is not the same input as a setting
    // of null.
    if (!c.directional.is_null()) f.layer = {{"directionalChoke", c.directional}};
    const Json a = f.build();
    expect_json(a["chokeGroupId"], c.want_group);
    expect_json(a["chokedByGroupIds"], c.want_by);
  }
}

TEST(SfzAssignment, CategoryIsTheLastFieldOnlyWhenKnown) {
  BucketFixture f;
  f.regions = {Json::object()};
  const Json with = f.build({}, {{36, "Snare"}});
  // 22 fields with a category and 21 without; a new field in the assignment changes both numbers.
  EXPECT_EQ(with.size(), 22u);
  EXPECT_EQ(with.items().begin().key(), "id");
  // Stepping back from end() reaches the field written last, because Json here keeps the order in
  // which fields were added.
  EXPECT_EQ((--with.end()).key(), "category");
  EXPECT_EQ(with["category"], "Snare");
  // The category is given for key 38, so the drum on 36 gets none, and metadata is last again.
  const Json without = f.build({}, {{38, "Snare"}});
  EXPECT_EQ(without.size(), 21u);
  EXPECT_EQ((--without.end()).key(), "metadata");
}

TEST(SfzAssignment, EmptyBucketRefused) {
  BucketFixture f;
  // Without regions there is no take to build from, so the builder throws instead of returning a
  // drum that plays nothing.
  EXPECT_THROW(f.build(), ValueError);
}

// A drum with just a high key can still be built. Its root stays null and is not taken from the
// high key 50.
TEST(SfzAssignment, AbsentLowKey) {
  BucketFixture f;
  f.key_low = nullptr;
  f.midi_key = nullptr;
  f.key_high = 50;
  f.layer_name = "Hi";
  f.regions = {Json::object()};
  const Json a = f.build();
  EXPECT_EQ(a["id"], "None:50:Hi");
  EXPECT_EQ(a["velocityLayers"][0]["id"], "None:1-127");
  EXPECT_TRUE(a["pitchKeyCenter"].is_null());
}

}  // namespace
}  // namespace qm::formats::sfz

namespace qm::formats::sfz {
namespace {

// A General MIDI kit sent as one layer: two zones stacked on key 34 are two
// drums, not two takes at position 1; the first keeps the key and the other
// is named. Layers from velocity 0 play from 1, said once; the hi-hats'
// exclusive class reaches the drums though the layer names none. A stereo
// drum read as two hard-panned halves keeps both, each under its own stack
// name; a release take of a hit is the drum's release group.
TEST(SfzDrumKit, StackedZonesAreOtherDrumsNotTakes) {
  // Builds a zone on one key with the velocities 0-127.
  const auto gm = [](int key, const std::string& name, Json extra = Json::object()) {
    Json r = {{"lokey", key}, {"hikey", key},       {"pitch_keycenter", key}, {"lovel", 0},
              {"hivel", 127}, {"regionName", name}, {"sample", name + ".wav"}};
    // The extras are written last and replace defaults of the same name: the Carillon's root 84
    // takes the place of 34.
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  const Json layer = {{"name", "Standard"},
                      {"regions",
                       {gm(34, "Met Click"), gm(34, "Carillon C6", {{"pitch_keycenter", 84}}),
                        gm(42, "Closed Hat", {{"chokeGroup", 1}}), gm(46, "Open Hat", {{"chokeGroup", 1}}),
                        gm(38, "Snare", {{"roundRobinIndex", 1}}), gm(38, "Snare 2", {{"roundRobinIndex", 2}}),
                        gm(49, "Crash(L)", {{"pan", -100.0}}), gm(49, "Crash(R)", {{"pan", 100.0}}),
                        gm(49, "Crash again(R)", {{"pan", 100.0}}), gm(40, "hit"),
                        gm(40, "rel", {{"trigger", "release"}})}}};
  const Json kit = build_sfz_drum_kit({{"kitName", "GM"}, {"layers", {layer}}});
  std::map<std::int64_t, std::pair<std::size_t, Json>> drums;  // key -> (takes, choke group)
  for (const Json& a : kit["drumAssignments"])
    drums[a["midiKey"].get<std::int64_t>()] = {a["velocityLayers"][0]["roundRobins"].size(), a["chokeGroupId"]};
  // The drum on 40 has two takes, the hit and its release. The one on 49 has two as well: left and
  // right are kept, and the third crash is left out.
  const std::map<std::int64_t, std::pair<std::size_t, Json>> want = {
      {34, {1, nullptr}}, {38, {2, nullptr}}, {40, {2, nullptr}}, {42, {1, 1}}, {46, {1, 1}}, {49, {2, nullptr}}};
  EXPECT_EQ(drums, want);
  for (const Json& a : kit["drumAssignments"]) {
    const Json& takes = a["velocityLayers"][0]["roundRobins"];
    if (a["midiKey"] == 49) {
      EXPECT_EQ(a["velocityLayers"][0]["stackedVoices"], Json::array({"Left", "Right"}));
      EXPECT_EQ(takes[0]["pan"], -100.0);
      EXPECT_EQ(takes[1]["pan"], 100.0);
    }
    if (a["midiKey"] == 40) {
      // The hit states no trigger and keeps null in its take; the plan below turns that into
      // ATTACK.
      EXPECT_EQ(takes[0]["triggerMode"], nullptr);
      EXPECT_EQ(takes[1]["triggerMode"], "RELEASE");
    }
  }
  // Planning gets its own copy, so the kit stays as built for the checks that follow.
  Json planned = kit;
  std::vector<std::pair<std::int64_t, Json>> groups;  // (key, trigger)
  for (const PlannedGroup& g : plan_sfz_regions(planned, nullptr))
    if ((*g.assignment)["midiKey"] == 40) groups.emplace_back(40, g.trigger);
  // One drum yields two groups on the same key, split by trigger, with the attack group first.
  EXPECT_EQ(groups, (std::vector<std::pair<std::int64_t, Json>>{{40, "ATTACK"}, {40, "RELEASE"}}));
  for (const Json& a : kit["drumAssignments"]) EXPECT_EQ(a["velocityLayers"][0]["velocityLow"], 1) << a.dump();
  // Of the 11 regions two are left out, and the remaining 9 start at velocity 0, which gives the
  // number in the last warning. Left-out zones are named first, in key order, against the zone
  // that kept the key.
  EXPECT_EQ(
      kit["buildWarnings"],
      Json::array({"drum \"Standard\", MIDI key 34: 'Carillon C6' was left out: it plays the same key and "
                   "velocities as 'Met Click' and is no round-robin take of it, and one kit key holds one drum.",
                   "drum \"Standard\", MIDI key 49: 'Crash again(R)' was left out: it plays the same key and "
                   "velocities as 'Crash(L)' and is no round-robin take of it, and one kit key holds one drum.",
                   "9 region(s) start at velocity 0 and were written from velocity 1: velocity 0 is a note-off."}));
  // The repaired kit must pass the checks: the left-out zones and raised low velocities leave no
  // error behind.
  const Json report = validate_sfz_drum_kit(kit, SFZ_V1_PORTABLE, nullptr, false);
  EXPECT_EQ(report["errors"], Json::array()) << report.dump();
}

// The export hands the builder its own state, whose records go as their
// drums are built: the kit must be that of the same state lent, whatever
// the buckets left out or paired, and no record of a drum may stay held.
TEST(SfzDrumKit, AStateTakenBuildsTheKitOfTheStateLentAndLetsItsRecordsGo) {
  const auto gm = [](int key, const std::string& name, Json extra = Json::object()) {
    Json r = {
        {"lokey", key}, {"hikey", key}, {"pitch_keycenter", key}, {"regionName", name}, {"sample", name + ".wav"}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // The list mixes the situations in which a record could stay behind: a zone left out, numbered
  // takes, a stereo pair, a release take alone on its key, and a drum spread over keys 50 to 60.
  const Json drums = {gm(34, "Met Click"),
                      gm(34, "Carillon C6", {{"pitch_keycenter", 84}}),  // stacked: left out
                      gm(38, "Snare", {{"roundRobinIndex", 1}, {"chokeGroup", 1}}),
                      gm(38, "Snare 2", {{"roundRobinIndex", 2}}),
                      gm(49, "Crash(L)", {{"pan", -100.0}}),
                      gm(49, "Crash(R)", {{"pan", 100.0}}),  // a stereo pair
                      gm(40, "rel", {{"trigger", "release"}}),
                      {{"lokey", 50}, {"hikey", 60}, {"pitch_keycenter", 55}, {"sample", "wide.wav"}}};
  const struct {
    const char* what;
    Json state;
  } cases[] = {
      {"the layers form", test::fixture("layers_form.json")},
      {"the flat form", test::fixture("flat_form.json")},
      {"drums sent loose", {{"kitName", "GM"}, {"regions", drums}}},
      {"drums in two layers",
       {{"kitName", "GM"},
        {"layers", {{{"name", "Standard"}, {"regions", drums}}, {{"name", "Room"}, {"regions", drums}}}},
        {"regions", drums}}},  // hidden by the layers: not read, kept
  };
  for (const auto& c : cases) {
    // The lent kit is built from the case's own state; the taking call gets a copy, because it
    // empties the records it reads.
    const Json lent = build_sfz_drum_kit(c.state);
    Json taken = c.state;
    expect_json(build_sfz_drum_kit_taking(taken), lent);
    // A record has been let go when it is no longer truthy, so null and an empty object both pass.
    const auto let_go = [&](const Json& regions) {
      for (const Json& region : regions) EXPECT_FALSE(truthy(region)) << c.what << ": " << region.dump();
    };
    // The branch follows the builder's rule: with layers present their regions are consumed,
    // otherwise the flat ones are.
    if (truthy(model::entry(c.state, "layers"))) {
      for (std::size_t i = 0; i < c.state["layers"].size(); ++i) {
        Json layer = c.state["layers"][i];
        // An entry that is no object has no regions to give up and must come back unchanged.
        if (!layer.is_object()) {
          EXPECT_EQ(taken["layers"][i], layer) << c.what;
          continue;
        }
        let_go(model::entry(taken["layers"][i], "regions"));
        // With the regions removed from the copy, the loop below compares what is left: a layer's
        // own settings must survive the taking.
        layer.erase("regions");
        for (const auto& [key, value] : layer.items()) EXPECT_EQ(taken["layers"][i][key], value) << c.what;
      }
      // The flat regions were hidden by the layers and not read, so they must be intact.
      EXPECT_EQ(model::entry(taken, "regions"), model::entry(c.state, "regions")) << c.what;
    } else {
      let_go(taken["regions"]);
    }
  }
}

// A drum is named by the keys it sits on, which is where a user looks for
// it: a General MIDI bank's click on key 34 plays its sample's root 48.
TEST(SfzDrumKit, WarningsNameTheKeysADrumSitsOnNotItsRoot) {
  struct Case {
    int low, high, root;
    std::string keys;
  };
  // The roots 48 and 60 lie outside the key ranges, so a text built from the root would not match.
  // One key is written in the singular, two as a range.
  const std::vector<Case> cases{{34, 34, 48, "MIDI key 34"}, {35, 36, 60, "MIDI keys 35-36"}};
  for (const Case& c : cases) {
    // Neither region has a take number, so the second is left out and causes the one warning. The
    // low velocity of 1 keeps the velocity 0 warning from joining it, and the high velocity of 100
    // gives the validator something to report.
    const auto region = [&](const std::string& name) {
      return Json{{"lokey", c.low}, {"hikey", c.high},    {"pitch_keycenter", c.root}, {"lovel", 1},
                  {"hivel", 100},   {"regionName", name}, {"sample", name + ".wav"}};
    };
    const Json layer = {{"name", "Standard"}, {"regions", {region("Met Click"), region("Carillon")}}};
    const Json kit = build_sfz_drum_kit({{"kitName", "GM"}, {"layers", {layer}}});
    ASSERT_EQ(kit["buildWarnings"].size(), 1u) << kit.dump();
    // rfind with position 0 finds the text at the very start or not at all, so this is a
    // starts-with test; the rest of the wording is left open.
    EXPECT_EQ(kit["buildWarnings"][0].get<std::string>().rfind("drum \"Standard\", " + c.keys + ": 'Carillon'", 0), 0u)
        << kit["buildWarnings"][0];
    // The kit's own checks name the drum so too: here its velocities stop at 100.
    const Json report = validate_sfz_drum_kit(kit, SFZ_V1_PORTABLE, nullptr, false);
    // Stops here if the list is empty, since the next check reads its first entry.
    ASSERT_FALSE(report["errors"].empty()) << report.dump();
    EXPECT_EQ(report["errors"][0].get<std::string>().rfind("drum \"Standard\", " + c.keys + ": ", 0), 0u)
        << report["errors"][0];
  }
}

}  // namespace
}  // namespace qm::formats::sfz
