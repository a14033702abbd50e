/*
 * Checks which round-robin positions each exported region is assigned, and which warnings come
 * with the plan. Planned takes region JSON through classify_for_export and then round_robin_plan,
 * and the tests look up positions by the region's place in the input list. Positions count from 0
 * up to one less than the cycle length given to Planned.
 */
#include "formats/kontakt/kontakt_v3_rr.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qm::formats::kontakt {
namespace {

using Positions = std::vector<std::int64_t>;

qm::Json take(int rr, int lokey, int hikey, int lovel = 0, int hivel = 127) {
  return {{"roundRobinIndex", rr}, {"lokey", lokey}, {"hikey", hikey}, {"lovel", lovel}, {"hivel", hivel}};
}

// The items point into this object's own regions and paths, and plan entries are matched by item
// address. A copied Planned would still point into its source, so use each one where it is built.
struct Planned {
  std::deque<qm::Json> regions;   // stable addresses for the items
  std::deque<std::string> paths;  // and for their paths
  std::vector<ExportItem> items;
  ExportRows rows;
  std::int64_t takes = 0;
  RoundRobinPlan result;

  Planned(std::initializer_list<qm::Json> list, std::int64_t cycle) : regions(list), takes(cycle) {
    // Items must be complete before the next two calls, since growing the vector later could move
    // the items that the plan refers to.
    for (std::size_t i = 0; i < regions.size(); ++i) {
      paths.push_back("/s/" + std::to_string(i) + ".wav");
      items.push_back({&regions[i], &paths.back()});
    }
    rows = model::classify_for_export(items, [](const ExportItem& it) -> const qm::Json& { return *it.region; });
    result = round_robin_plan(items, rows, takes);
  }
  // Positions by input index; nullopt for a region left out.
  std::optional<Positions> of(std::size_t index) const {
    for (const PlanEntry& e : result.plan) {
      // Comparing addresses keeps two regions with identical JSON apart.
      if (e.item == &items[index]) return e.positions;
    }
    return std::nullopt;
  }
};

TEST(KontaktV3RoundRobin, BoxesTouchWithInclusiveBounds) {
  // Box fields run low key, high key, low velocity, high velocity. Sharing the single key 64
  // counts as touching, while 63 next to 64 does not.
  const struct {
    model::ZoneBox a, b;
    bool touch;
  } cases[] = {
      {{60, 64, 0, 127}, {64, 70, 0, 127}, true}, {{60, 63, 0, 127}, {64, 70, 0, 127}, false},
      {{60, 70, 0, 64}, {60, 70, 64, 127}, true}, {{60, 70, 0, 63}, {60, 70, 64, 127}, false},
      {{0, 127, 0, 127}, {30, 30, 5, 5}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boxes_touch(c.a, c.b), c.touch);
    // The swapped call checks that argument order does not matter.
    EXPECT_EQ(boxes_touch(c.b, c.a), c.touch);
  }
}

TEST(KontaktV3RoundRobin, TakesCycleAndShortCellsRepeat) {
  const Planned same({take(1, 60, 64), take(2, 60, 64)}, 2);
  EXPECT_EQ(same.of(0), Positions({0}));
  EXPECT_EQ(same.of(1), Positions({1}));
  EXPECT_TRUE(same.result.warnings.empty());

  // Keys 40-44 cycle through three takes, 60-64 through two (take numbers 3
  // and 7), a region outside every round robin sounds everywhere.
  const Planned cells(
      {take(1, 40, 44), take(2, 40, 44), take(3, 40, 44), take(3, 60, 64), take(7, 60, 64), take(1, 90, 90)}, 3);
  EXPECT_EQ(cells.of(0), Positions({0}));
  EXPECT_EQ(cells.of(2), Positions({2}));
  // Two takes in a cycle of three wrap around: positions 0, 1 and 2 get the first, second and
  // first take. Rank within the cell decides, not the take number, so takes 3 and 7 act as first
  // and second.
  EXPECT_EQ(cells.of(3), Positions({0, 2}));
  EXPECT_EQ(cells.of(4), Positions({1}));
  EXPECT_EQ(cells.of(5), Positions({0, 1, 2}));
  EXPECT_TRUE(cells.result.warnings.empty());
}

TEST(KontaktV3RoundRobin, GapsAreFilledWhereAnotherTakeCoversTooLittle) {
  const Planned keys({take(1, 60, 64), take(2, 60, 62)}, 2);
  // At position 1, take 2 reaches only key 62, so keys 63 and 64 would be silent. Take 1 is added
  // there and both sound on 60 to 62.
  EXPECT_EQ(keys.of(0), Positions({0, 1}));
  EXPECT_EQ(keys.of(1), Positions({1}));
  ASSERT_EQ(keys.result.warnings.size(), 1u);
  EXPECT_EQ(keys.result.warnings[0],
            "1 round-robin zone(s) were added to a Group where another take only partly covers their keys or "
            "velocities, so no key goes silent; where they overlap, both sound.");

  const Planned velocities({take(1, 60, 64, 0, 127), take(2, 60, 64, 0, 100)}, 2);
  // The same rule applies to velocity: take 2 stops at 100, leaving 101 to 127 open.
  EXPECT_EQ(velocities.of(0), Positions({0, 1}));
  EXPECT_EQ(velocities.of(1), Positions({1}));

  // Two boxes that together hold the member's velocities do not cover it.
  const Planned split({take(1, 60, 60, 0, 127), take(2, 60, 60, 0, 63), take(2, 60, 60, 64, 127)}, 2);
  // Coverage is tested one box at a time. Neither 0-63 nor 64-127 holds all of 0-127, so take 1 is
  // added at position 1 as well.
  EXPECT_EQ(split.of(0), Positions({0, 1}));

  // Another chain's take on the same keys fills no gap.
  qm::Json other = take(2, 60, 62);
  other["roundRobinChain"] = "other";
  const Planned chains({take(1, 60, 64), take(2, 60, 64), take(1, 60, 62), other}, 2);
  // The two wide takes cover each other fully, so neither gains a position despite the narrower
  // regions on the same keys.
  EXPECT_EQ(chains.of(0), Positions({0}));
  EXPECT_EQ(chains.of(1), Positions({1}));
}

TEST(KontaktV3RoundRobin, ReleaseAndLegatoRegionsAreLeftOutWithCounts) {
  qm::Json r1 = take(1, 60, 64), r2 = take(2, 60, 64), legato = take(1, 60, 64);
  r1["trigger"] = "release";
  r2["trigger"] = "release";
  legato["type"] = "legato_down";
  const Planned planned({take(1, 60, 64), take(2, 60, 64), r1, r2, legato}, 2);
  EXPECT_EQ(planned.result.plan.size(), 2u);
  EXPECT_FALSE(planned.of(2).has_value());
  EXPECT_FALSE(planned.of(4).has_value());
  // The release warning comes before the legato one, and each counts its own regions.
  EXPECT_EQ(planned.result.warnings,
            std::vector<std::string>(
                {"2 Note Off (release) region(s) were left out: Kontakt v3 as written here plays every zone at "
                 "note-on, so the release tail would sound together with the note.",
                 "1 legato region(s) were left out: Kontakt v3 as written here has no legato trigger, so they would "
                 "sound on every note."}));

  // When every region is left out the plan is empty, yet both warnings are still given.
  const Planned none({r1, legato}, 2);
  EXPECT_TRUE(none.result.plan.empty());
  EXPECT_EQ(none.result.warnings.size(), 2u);
}

}  // namespace
}  // namespace qm::formats::kontakt
