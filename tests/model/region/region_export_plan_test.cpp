// Articulation, takes, layer identity, boxes, classification rows and the
// note-on export plan.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model/export_plan.hpp"

namespace qm::model {
namespace {

// Case is folded, separators vanish and a round-robin mark is dropped, so "Legato-Up RR2" gives
// "legatoup". The mark must stand apart from the word: "BARR2" keeps its ending. A sharp s becomes
// "ss", while an accented e is lost. Null and the number 0 both give an empty key, but 12 is read
// as its text.
TEST(RegionArticulation, KeysOfLabels) {
  struct Case {
    Json text;
    const char* expected;
  };
  // The sharp s is split across two literals because a hex escape takes in every hex digit after
  // it, and the "e" that follows would be read as part of the escape.
  const Case cases[] = {{"Note Off", "noteoff"},
                        {"Legato-Up RR2", "legatoup"},
                        {"Release (rr 3)", "release"},
                        {"BARR2", "barr2"},
                        {"Stra\xC3\x9F"
                         "e",
                         "strasse"},
                        {"Caf\xC3\xA9", "caf"},
                        {nullptr, ""},
                        {0, ""},
                        {12, "12"},
                        {"Sustain_RR1", "sustain"},
                        {"rr: 12 x", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.dump());
    EXPECT_EQ(articulation_key(c.text), c.expected);
  }
}

// A field whose text is not recognised does not end the search: "Staccato" is passed over and the
// layer name "legato-up" still decides. A trigger beats an articulation, and release_trigger
// counts only as a real boolean true, not as 1 or "true". In a layer name, "(Release)" at the end
// counts but a leading "Release" does not.
TEST(RegionArticulation, FirstRuleThatAnswersWins) {
  struct Case {
    const char* region;
    const char* expected;
  };
  // The j delimiter is needed where the text holds a closing parenthesis directly before a quote,
  // as in "Pad ( release )", since that pair would end a plain raw string.
  const Case cases[] = {
      {R"({"trigger": "release", "articulation": "legato up"})", "release"},
      {R"({"release_trigger": true})", "release"},
      {R"({"release_trigger": 1})", "sustain"},
      {R"({"release_trigger": "true"})", "sustain"},
      {R"j({"layerName": "Pad (Release)  "})j", "release"},
      {R"j({"layerName": "Pad ( release )"})j", "release"},
      {R"({"layerName": "Release Pad"})", "sustain"},
      {R"({"articulation": "NoteOff RR4"})", "release"},
      {R"({"articulation": "Legato Down"})", "legato_down"},
      {R"({"articulation": "Staccato", "layerName": "legato-up"})", "legato_up"},
      {R"({"type": "legato_down"})", "legato_down"},
      {R"({"layerName": "note off"})", "release"},
      {R"({})", "sustain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(export_articulation(Json::parse(c.region)), c.expected);
  }
}

// An index of 0 and a region without any of the fields both give take 1, so such regions count as
// first takes. A null field is skipped in favour of the next one, and a number in text form is
// accepted: null followed by "4" gives 4.
TEST(RegionArticulation, RoundRobinTake) {
  struct Case {
    const char* region;
    std::int64_t expected;
  };
  // From the round-robin fields only, never from a layer or group name.
  const Case cases[] = {{R"({"roundRobinIndex": 0})", 1},
                        {R"({"layerName": "Violin RR2"})", 1},
                        {R"({"roundRobin": 3, "layerName": "RR7"})", 3},
                        {R"({"roundRobinIndex": null, "seq_position": "4"})", 4},
                        {R"({"groupName": "05 Soft"})", 1},
                        {R"({})", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(export_round_robin(Json::parse(c.region)), c.expected);
  }
}

// The identity decides which regions can be takes of one another, so spellings that differ in
// case, underscores, a leading number or a round-robin mark must meet: all three "Violin Sustain"
// rows give "violin sustain". A chain name wins over the layer name and keeps its case, then come
// the layer name, the group name and the layer index.
TEST(RegionArticulation, LayerIdentity) {
  struct Case {
    const char* region;
    const char* expected;
  };
  // The leading number goes only when a space follows it, so "01 Sustain RR2" loses it and
  // "01_Sustain" does not. A chain of 0 counts as unset, but a layer index of 0 is a real index.
  // The index is written as its JSON text, which keeps 2.0 apart from 2.
  const Case cases[] = {
      {R"({"roundRobinChain": "  Strings A  ", "layerName": "x"})", "#chain:Strings A"},
      {R"({"roundRobinChain": 0, "layerName": "Violin"})", "violin"},
      {R"({"layerName": "01 Sustain RR2"})", "sustain"},
      {R"({"layerName": "01_Sustain"})", "01 sustain"},
      {R"({"layerName": "BARR2"})", "barr2"},
      {R"({"layerName": "", "groupName": "Brass/Soft"})", "brass soft"},
      {R"({"layerIndex": 3})", "#layer3"},
      {R"({"layerIndex": 0})", "#layer0"},
      {R"({"layerIndex": 2.0})", "#layer2.0"},
      {R"({"layerIndex": null})", ""},
      {R"({})", ""},
      {R"({"layerName": "Violin Sustain RR1"})", "violin sustain"},
      {R"({"layerName": "violin_sustain_rr2"})", "violin sustain"},
      {R"({"layerName": "02 Violin Sustain RR3"})", "violin sustain"},
      {R"({"layerName": "STRASSE"})", "strasse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(export_layer_identity(Json::parse(c.region)), c.expected);
  }
}

// Every region yields a box with ordered bounds inside 0 to 127, whatever its fields hold.
// Reversed bounds are swapped, 200 is cut to 127, and an unreadable value such as "loud" falls
// back to the default for that bound. Field names are matched exactly, so "loKey" is ignored.
TEST(RegionZoneBox, FieldsDefaultsAndOverlap) {
  struct Case {
    const char* region;
    ZoneBox expected;
  };
  const Case cases[] = {
      {R"({"lokey": 72, "hikey": 60})", {60, 72, 0, 127}},
      {R"({"hikey": 200})", {0, 127, 0, 127}},
      {R"({"lovel": "loud"})", {0, 127, 0, 127}},
      {R"({"low_key": 40})", {40, 127, 0, 127}},
      {R"({"lokey": null, "low_key": 40})", {40, 127, 0, 127}},
      {R"({"loKey": 40})", {0, 127, 0, 127}},
      {R"({"lovel": 100, "hivel": 20, "high_key": 64.5})", {0, 64, 20, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(zone_box(Json::parse(c.region)), c.expected);
  }
  // Bounds are inclusive, so sharing the single key 64 is an overlap while 64 against 65 is not.
  // Both axes must meet: in the last two checks the keys overlap and velocity 64 alone decides.
  EXPECT_TRUE(boxes_overlap({60, 64, 0, 127}, {64, 70, 0, 127}));
  EXPECT_FALSE(boxes_overlap({60, 64, 0, 127}, {65, 70, 0, 127}));
  EXPECT_TRUE(boxes_overlap({60, 64, 1, 64}, {0, 127, 64, 127}));
  EXPECT_FALSE(boxes_overlap({60, 64, 1, 63}, {0, 127, 64, 127}));
}

// Coverage is judged on whole keys and velocities. Keys 60 to 62 and 63 to 64 together leave no
// gap in 60 to 64, but 60 to 62 with 64 alone leaves key 63 open. With no other boxes the answer
// is false.
TEST(RegionZoneBox, Coverage) {
  struct Case {
    ZoneBox box;
    std::vector<ZoneBox> others;
    bool expected;
  };
  // In the L-shape rows, no single box covers the target. The first fills velocities 0 to 4, the
  // second keys 0 to 4 above that, and the third the remaining corner. Ending the corner at
  // velocity 8 leaves keys 5 to 9 open at velocity 9, which is enough to fail.
  const Case cases[] = {
      {{60, 64, 1, 127}, {}, false},
      {{60, 64, 1, 127}, {{70, 80, 1, 127}}, false},
      {{60, 64, 1, 127}, {{60, 62, 1, 127}, {63, 64, 1, 127}}, true},
      {{60, 64, 1, 127}, {{60, 62, 1, 127}, {64, 64, 1, 127}}, false},
      {{60, 64, 1, 127}, {{0, 127, 1, 63}, {0, 127, 64, 127}}, true},
      {{60, 64, 1, 127}, {{0, 127, 1, 63}, {0, 127, 65, 127}}, false},
      {{60, 64, 1, 127}, {{50, 70, 0, 127}}, true},
      {{60, 60, 100, 100}, {{60, 60, 100, 100}}, true},
      // Covered only by the union of an L-shape and a corner.
      {{0, 9, 0, 9}, {{0, 9, 0, 4}, {0, 4, 5, 9}, {5, 9, 5, 9}}, true},
      {{0, 9, 0, 9}, {{0, 9, 0, 4}, {0, 4, 5, 9}, {5, 9, 5, 8}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(box_covered(c.box, c.others), c.expected);
  }
}

// Builds a region from a layer name, a take number and a box. The extra JSON object is merged
// last, so a field in it replaces one set here.
Json take(const char* layer, std::int64_t rr, ZoneBox box, const char* extra = nullptr) {
  Json r = {{"layerName", layer}, {"roundRobinIndex", rr}, {"lokey", box.lokey},
            {"hikey", box.hikey}, {"lovel", box.lovel},    {"hivel", box.hivel}};
  if (extra != nullptr) {
    // The parsed object is held in a local so that it lives through the whole loop; calling
    // items() on the temporary could leave the loop reading a destroyed object.
    const Json more = Json::parse(extra);
    for (const auto& [k, v] : more.items()) r[k] = v;
  }
  return r;
}

// Rows point into the list they were made from, so just the flags are copied out, in input order.
// That lets callers pass a temporary list.
std::vector<bool> in_rr(const std::vector<Json>& regions) {
  std::vector<bool> out;
  for (const auto& row : classify_for_export(regions)) out.push_back(row.in_round_robin);
  return out;
}

// Two regions form a round robin when they share instrument, articulation and layer, have
// different take numbers, and overlap in both keys and velocities. Each pair below breaks or just
// meets one of these conditions.
TEST(RegionClassify, RowsAndRoundRobinMembership) {
  EXPECT_TRUE(classify_for_export(std::vector<Json>{}).empty());

  using B = std::vector<bool>;
  // Keys 62 to 64 are shared here. The next two pairs merely sit side by side, in keys (64 and 65)
  // and then in velocity (63 and 64).
  EXPECT_EQ(in_rr({take("P", 1, {60, 64, 1, 127}), take("P", 2, {62, 70, 1, 127})}), (B{true, true}));
  EXPECT_EQ(in_rr({take("P", 1, {60, 64, 1, 127}), take("P", 2, {65, 70, 1, 127})}), (B{false, false}));
  EXPECT_EQ(in_rr({take("P", 1, {60, 64, 1, 63}), take("P", 2, {60, 64, 64, 127})}), (B{false, false}));
  EXPECT_EQ(in_rr({take("P", 1, {60, 64, 1, 64}), take("P", 2, {60, 64, 64, 127})}), (B{true, true}));
  // The two copies of take 1 overlap fully but have the same number, and take 2 lies far above
  // them, so none of the three is in a round robin.
  EXPECT_EQ(in_rr({take("P", 1, {60, 64, 1, 127}), take("P", 1, {60, 64, 1, 127}), take("P", 2, {100, 110, 1, 127})}),
            (B{false, false, false}));
  EXPECT_EQ(in_rr({take("P", 1, {60, 64, 1, 127}, R"({"exportInstrumentIndex": 0})"),
                   take("P", 2, {60, 64, 1, 127}, R"({"exportInstrumentIndex": 1})")}),
            (B{false, false}));
  // The release trigger gives the second region another articulation and with it another chain, so
  // the equal boxes never meet.
  EXPECT_EQ(in_rr({take("P", 1, {60, 64, 1, 127}), take("P", 2, {60, 64, 1, 127}, R"({"trigger": "release"})")}),
            (B{false, false}));

  // The layer names differ only by the round-robin mark, so both reduce to "violin". The
  // instrument value 2.5 becomes 2.
  const std::vector<Json> regions = {take("Violin RR1", 1, {60, 64, 1, 127}),
                                     take("Violin", 2, {60, 64, 1, 127}, R"({"exportInstrumentIndex": 2.5})")};
  const auto rows = classify_for_export(regions);
  ASSERT_EQ(rows.size(), 2u);
  // A plain region is its own item, so both pointers hold the same address in the caller's list.
  // That list must not be moved or resized while the rows are in use.
  EXPECT_EQ(rows[0].item, &regions[0]);
  EXPECT_EQ(rows[0].region, &regions[0]);
  EXPECT_EQ(rows[0].articulation, "sustain");
  EXPECT_EQ(rows[0].chain, (ExportChain{0, "sustain", "violin"}));
  EXPECT_EQ(rows[1].chain, (ExportChain{2, "sustain", "violin"}));
  EXPECT_EQ(rows[1].round_robin, 2);
  EXPECT_EQ(rows[1].box, (ZoneBox{60, 64, 1, 127}));
}

// A whole bank's rows are read a batch at a time on helper threads: a long
// list's rows, chains and round-robin memberships are those of its short
// pieces. Pairs of takes on an instrument of their own overlap (both in a
// round robin) or not, every other pair; each fourth pair is a release layer.
TEST(RegionClassify, LongListsClassifyAsTheirPieces) {
  constexpr int kPairs = 1500;
  std::vector<Json> regions;
  for (int p = 0; p < kPairs; ++p) {
    const bool overlap = p % 2 == 0;
    // A separate instrument for each pair keeps its chain apart from all others, which is what
    // makes a pair classified alone comparable with the same pair in the long list.
    const std::string extra = "{\"exportInstrumentIndex\": " + std::to_string(p) + "}";
    const char* layer = p % 4 == 3 ? "Violin Release" : (p % 3 == 0 ? "Violin RR1" : "Violin");
    regions.push_back(take(layer, 1, {60, 64, 1, 127}, extra.c_str()));
    // Take 1 ends at key 64, so a second take from 62 shares three keys with it and one from 65
    // shares none.
    regions.push_back(take(layer, 2, overlap ? ZoneBox{62, 70, 1, 127} : ZoneBox{65, 70, 1, 127}, extra.c_str()));
  }
  const auto rows = classify_for_export(regions);
  ASSERT_EQ(rows.size(), regions.size());
  for (int p = 0; p < kPairs; ++p) {
    SCOPED_TRACE(p);
    // The piece holds copies, so its rows point at other addresses. Region pointers are therefore
    // checked against the long list, and only the values against the piece.
    const std::vector<Json> piece = {regions[2 * p], regions[2 * p + 1]};
    const auto alone = classify_for_export(piece);
    for (int k = 0; k < 2; ++k) {
      const auto& row = rows[static_cast<std::size_t>(2 * p + k)];
      EXPECT_EQ(row.region, &regions[static_cast<std::size_t>(2 * p + k)]);
      EXPECT_EQ(row.articulation, alone[static_cast<std::size_t>(k)].articulation);
      EXPECT_EQ(row.chain, alone[static_cast<std::size_t>(k)].chain);
      EXPECT_EQ(row.round_robin, alone[static_cast<std::size_t>(k)].round_robin);
      EXPECT_EQ(row.box, alone[static_cast<std::size_t>(k)].box);
      EXPECT_EQ(row.in_round_robin, alone[static_cast<std::size_t>(k)].in_round_robin);
    }
    // A fixed expectation is needed beside the comparison above, which would still pass if the
    // long and the short list were wrong in the same way.
    if (p % 4 != 3) {
      EXPECT_EQ(rows[static_cast<std::size_t>(2 * p)].in_round_robin, p % 2 == 0);
    }
  }
}

// Halves round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Negative values stop at 0
// and large ones at 1073741824. Text that is no number, null and an absent field all give 0.
TEST(RegionClassify, InstrumentIndex) {
  struct Case {
    Json value;
    std::int64_t expected;
  };
  const Case cases[] = {{2.5, 2}, {3.5, 4}, {-7, 0}, {5000000000LL, 1073741824}, {"abc", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    const std::vector<Json> regions = {Json{{"exportInstrumentIndex", c.value}}};
    EXPECT_EQ(classify_for_export(regions)[0].chain.instrument, c.expected) << c.value.dump();
  }
  const std::vector<Json> absent = {Json::object()};
  EXPECT_EQ(classify_for_export(absent)[0].chain.instrument, 0);
}

// A region without an id yields an empty name, which the long-list cases rely on to tell filler
// from their own regions.
std::vector<std::string> kept_names(const NoteOnPlan<Json>& plan) {
  std::vector<std::string> out;
  for (const Json* item : plan.kept) out.push_back(item->value("id", ""));
  return out;
}

Json named(Json region, const char* id) {
  region["id"] = id;
  return region;
}

// Release and legato regions are left out first of all kinds of playing. Among the rest, a take is
// dropped when lower takes of its chain cover its whole box, and kept but counted as partly
// overlapping when they cover just part of it.
TEST(RegionNoteOnPlan, RoundRobinTakesAndArticulations) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Json> regions;
    Names kept;
    NoteOnReport counts;  // warnings compared separately
    // There is one warning for each kind of finding, not for each region: two skipped release
    // regions give a single warning.
    std::size_t warnings;
  };
  // In "wider second take", keys 73 to 76 exist nowhere else, so the take stays. In "union covers
  // third take", 60 to 66 and 67 to 72 together hide 60 to 72. Without a first take, the lowest
  // one present covers the later ones. Equal take numbers do not cover each other, and the result
  // follows input order, not take order.
  const Case cases[] = {
      {"nothing", {}, {}, {}, 0},
      {"covered second take",
       {named(take("Piano RR1", 1, {60, 72, 0, 127}), "a"), named(take("Piano RR2", 2, {60, 72, 0, 127}), "b")},
       {"a"},
       {0, 0, 1, 0, {}},
       1},
      {"wider second take",
       {named(take("Piano RR1", 1, {60, 72, 0, 127}), "a"), named(take("Piano RR2", 2, {60, 76, 0, 127}), "b")},
       {"a", "b"},
       {0, 0, 0, 1, {}},
       1},
      {"velocity split",
       {named(take("P", 1, {60, 72, 64, 127}), "a"), named(take("P", 2, {60, 72, 0, 63}), "b")},
       {"a", "b"},
       {},
       0},
      {"two instruments",
       {named(take("P", 1, {60, 72, 0, 127}, R"({"exportInstrumentIndex": 0})"), "a"),
        named(take("P", 2, {60, 72, 0, 127}, R"({"exportInstrumentIndex": 1})"), "b")},
       {"a", "b"},
       {},
       0},
      {"union covers third take",
       {named(take("L", 1, {60, 66, 0, 127}), "a"), named(take("L", 2, {67, 72, 0, 127}), "b"),
        named(take("L", 3, {60, 72, 0, 127}), "c")},
       {"a", "b"},
       {0, 0, 1, 0, {}},
       1},
      {"no first take",
       {named(take("L", 2, {60, 72, 0, 127}), "a"), named(take("L", 3, {60, 72, 0, 127}), "b")},
       {"a"},
       {0, 0, 1, 0, {}},
       1},
      {"release round robin",
       {named(take("L", 1, {60, 72, 0, 127}), "a"),
        named(take("L", 2, {60, 72, 0, 127}, R"({"release_trigger": true})"), "b"),
        named(take("Pad (Release)", 1, {60, 72, 0, 127}), "c")},
       {"a"},
       {2, 0, 0, 0, {}},
       1},
      {"legato",
       {named(Json{{"articulation", "legato_up"}}, "a"), named(Json{{"articulation", "legato_down"}}, "b"),
        named(Json::object(), "c")},
       {"c"},
       {0, 2, 0, 0, {}},
       1},
      {"input order kept",
       {named(take("L", 2, {60, 64, 0, 127}), "A"), named(take("L", 1, {70, 72, 0, 127}), "B")},
       {"A", "B"},
       {},
       0},
      {"same take never covers itself",
       {named(take("L", 1, {60, 72, 0, 127}), "a"), named(take("L", 1, {60, 72, 0, 127}), "b"),
        named(take("L", 2, {100, 110, 0, 127}), "c")},
       {"a", "b", "c"},
       {},
       0},
      {"lower take outside the round robin still covers",
       {named(take("L", 1, {60, 72, 0, 127}), "a"), named(take("L", 2, {60, 64, 0, 127}), "b"),
        named(take("L", 3, {60, 64, 0, 127}), "c")},
       {"a"},
       {0, 0, 2, 0, {}},
       1},
  };
  // Each case alone, and its regions far apart in a long list of regions
  // that play alone (a chain each): a long list is classified in batches,
  // and a take must still meet the takes of its chain read in other batches.
  constexpr std::size_t kApart = 1100;
  for (const bool spread : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (spread ? ", spread through a long list" : ""));
      std::vector<Json> regions = c.regions;
      if (spread) {
        regions.clear();
        // Each region of the case gets a block of 1100 entries and sits in its middle, with one
        // block of pure filler at the end. Three regions make 4400 entries with the regions at
        // 550, 1650 and 2750.
        for (std::size_t i = 0; i < (c.regions.size() + 1) * kApart; ++i) {
          if (i % kApart == kApart / 2 && i / kApart < c.regions.size()) regions.push_back(c.regions[i / kApart]);
          else regions.push_back(Json{{"exportInstrumentIndex", 100000 + static_cast<std::int64_t>(i)}});
        }
      }
      // The plan's kept items are pointers into this list, so the list is a local that outlives
      // the plan.
      const NoteOnPlan<Json> plan = note_on_export_plan(regions, IdentityRegion{}, "GIG");
      Names kept = kept_names(plan);
      // Filler regions have no id, so removing the empty names leaves the names of the case's own
      // regions.
      std::erase(kept, "");
      EXPECT_EQ(kept, c.kept);
      if (spread) {
        // No filler may be lost. Two regions with one kept give 3300 entries and 3299 kept items.
        EXPECT_EQ(plan.kept.size(), regions.size() - c.regions.size() + c.kept.size());
      }
      EXPECT_EQ(plan.report.release_regions_skipped, c.counts.release_regions_skipped);
      EXPECT_EQ(plan.report.legato_regions_skipped, c.counts.legato_regions_skipped);
      EXPECT_EQ(plan.report.round_robin_takes_skipped, c.counts.round_robin_takes_skipped);
      EXPECT_EQ(plan.report.round_robin_takes_partly_overlapping, c.counts.round_robin_takes_partly_overlapping);
      EXPECT_EQ(plan.report.warnings.size(), c.warnings);
    }
  }
}

TEST(RegionNoteOnPlan, WarningTextsAndReportRecord) {
  // Take 2 is hidden by take 1, while take 3 reaches up to key 80 and is kept for keys 73 to 80.
  // With one release and two legato regions added, all four warnings appear at once.
  const std::vector<Json> regions = {
      take("P", 1, {60, 72, 0, 127}), take("P", 2, {60, 72, 0, 127}),      take("P", 3, {60, 80, 0, 127}),
      Json{{"trigger", "release"}},   Json{{"articulation", "legato_up"}}, Json{{"articulation", "legato down"}},
  };
  const auto plan = note_on_export_plan(regions);
  const Json report = plan.report.to_json();
  const Json expected = {
      {"release_regions_skipped", 1},
      {"legato_regions_skipped", 2},
      {"round_robin_takes_skipped", 1},
      {"round_robin_takes_partly_overlapping", 1},
      {"warnings",
       {"1 Note Off (release) region(s) were left out: this format as written here plays every zone at note-on, so "
        "the release tail would sound together with the note.",
        "2 legato region(s) were left out: this format as written here has no legato trigger, so they would sound on "
        "every note.",
        "1 round-robin take(s) were left out: only the first take of each round robin is exported, because this "
        "format as written here would play every take at once.",
        "1 round-robin take(s) were kept because they are the only take on some of their keys or velocities; where "
        "they overlap an earlier take, both sound."}}};
  EXPECT_EQ(report, expected);
  EXPECT_EQ(report.dump(), expected.dump());  // key order too

  // The list is a temporary, so the plan's kept pointers are dangling after this statement. Only
  // the report, which owns its texts, is read below.
  const auto named_plan = note_on_export_plan(
      std::vector<Json>{take("P", 1, {60, 72, 0, 127}), take("P", 2, {60, 72, 0, 127})}, IdentityRegion{}, "Korg KMP");
  ASSERT_EQ(named_plan.report.warnings.size(), 1u);
  EXPECT_NE(named_plan.report.warnings[0].find("because Korg KMP as written here"), std::string::npos);
}

TEST(RegionNoteOnPlan, ItemsCarryingRegions) {
  using Pair = std::pair<std::string, Json>;
  const std::vector<Pair> items = {{"/a.wav", take("P", 1, {60, 72, 0, 127})},
                                   {"/b.wav", take("P", 2, {60, 72, 0, 127})},
                                   {"/c.wav", take("Q", 1, {0, 10, 0, 127})}};
  int calls = 0;
  // The explicit reference return type matters: a lambda with a deduced type would return a copy,
  // and a pointer to that region would not lead back into the item.
  const auto plan = note_on_export_plan(items, [&](const Pair& p) -> const Json& {
    ++calls;
    return p.second;
  });
  // The region is fetched once for each item, including the one that is then dropped.
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(plan.kept.size(), 2u);
  // Kept entries point at the items, not at the regions inside them. Layer "Q" is a chain of its
  // own and stays.
  EXPECT_EQ(plan.kept[0], &items[0]);
  EXPECT_EQ(plan.kept[1], &items[2]);
  const auto rows = classify_for_export(items, [](const Pair& p) -> const Json& { return p.second; });
  EXPECT_EQ(rows[1].item, &items[1]);
  EXPECT_EQ(rows[1].region, &items[1].second);

  // An infinite take number cannot become an integer and is an error rather than a default of 1.
  // It is built in code because JSON text has no infinity.
  const std::vector<Json> bad = {Json{{"roundRobinIndex", std::numeric_limits<double>::infinity()}}};
  EXPECT_THROW(classify_for_export(bad), OverflowError);
}

}  // namespace
}  // namespace qm::model
