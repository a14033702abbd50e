/*
 * Checks how a drum kit held as JSON becomes an ordered list of groups, from the split of takes by
 * trigger to the order in which groups and takes come out. Small builders nest into one kit,
 * planning runs on it, and the result is compared as short text lines, as take ids or field by
 * field. Planning writes stack indexes into the kit it is given, and its groups point back at the
 * kit's assignments, so a kit must be a writable value that outlives its plan.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "formats/sfz/drum_document.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_plan.hpp"
#include "sfz_test_support.hpp"

namespace qm::formats::sfz {
namespace {

// A null trigger leaves the choice to the assignment's triggerMode. The stack index starts at 0,
// so a test that wants to see planning write it has to store another number first.
Json take(const std::string& id, std::int64_t index, const std::string& stack = "", const Json& trigger = nullptr) {
  return {{"id", id}, {"index", index}, {"stackName", stack}, {"stackIndex", 0}, {"triggerMode", trigger}};
}

// The id comes from the bounds: layer(1, 64, ...) is "L1-64". The bounds are integers, so a layer
// without velocities has to be written out by hand.
Json layer(std::int64_t lo, std::int64_t hi, Json takes) {
  return {{"id", "L" + std::to_string(lo) + "-" + std::to_string(hi)},
          {"velocityLow", lo},
          {"velocityHigh", hi},
          {"roundRobins", std::move(takes)}};
}

// The one key becomes both ends of the range, and passing it as Json lets a test leave it null.
Json assignment(const std::string& id, const Json& key, Json layers, const Json& trigger = "ATTACK",
                const Json& articulation = nullptr) {
  return {{"id", id},
          {"keyLow", key},
          {"keyHigh", key},
          {"velocityLayers", std::move(layers)},
          {"triggerMode", trigger},
          {"articulation", articulation}};
}

Json kit_of(Json assignments, const Json& mode = "SEQUENTIAL") {
  return {{"drumAssignments", std::move(assignments)}, {"metadata", {{"roundRobinMode", mode}}}};
}

// "<assignment id> <trigger> <velocityLow>-<velocityHigh>" of each group, in plan order.
std::vector<std::string> outline(const std::vector<PlannedGroup>& plan) {
  std::vector<std::string> out;
  // The id is read through the group's pointer, so the kit must still be alive here. A null
  // velocity is printed as None.
  for (const auto& g : plan)
    out.push_back((*g.assignment)["id"].get<std::string>() + " " + value_text(g.trigger) + " " +
                  value_text(g.velocity_low) + "-" + value_text(g.velocity_high));
  return out;
}

std::vector<std::string> take_ids(const PlannedGroup& g) {
  std::vector<std::string> out;
  for (const auto& t : g.round_robins) out.push_back(t["id"]);
  return out;
}

TEST(SfzPlan, NothingToPlan) {
  Json absent = nullptr, empty = Json::object(), none = kit_of(Json::array()),
       no_takes = kit_of({assignment("a", 36, {layer(1, 127, Json::array())})});
  for (Json* kit : {&absent, &empty, &none, &no_takes}) EXPECT_TRUE(plan_sfz_regions(*kit).empty()) << kit->dump();
  // On a writable object, operator[] inserts a null for a missing key, so a lookup made that way
  // would show up here.
  EXPECT_EQ(empty, Json::object()) << "planning adds no keys";
}

// Takes of one layer are split by exact trigger text: RELEASE and release make two groups. ATTACK
// comes first although r1 leads the list, and the last two triggers follow in the order of their
// takes, release before other.
TEST(SfzPlan, FamiliesPerLayerByTrigger) {
  Json kit = kit_of({assignment("a", 36,
                                {layer(1, 127,
                                       {take("r1", 1, "", "RELEASE"), take("a1", 1), take("k1", 1, "", "RELEASE_KEY"),
                                        take("a2", 2), take("x1", 1, "", "release"), take("y1", 1, "", "other")})})});
  const auto plan = plan_sfz_regions(kit);
  EXPECT_EQ(outline(plan), (std::vector<std::string>{"a ATTACK 1-127", "a RELEASE 1-127", "a RELEASE_KEY 1-127",
                                                     "a release 1-127", "a other 1-127"}));
  EXPECT_EQ(take_ids(plan[0]), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(plan[0].seq_length, 2);
}

TEST(SfzPlan, AssignmentTriggerIsTheTakesDefault) {
  Json kit = kit_of({assignment("a", 36, {layer(1, 127, {take("r", 1), take("k", 2, "", "RELEASE_KEY")})}, "RELEASE")});
  EXPECT_EQ(outline(plan_sfz_regions(kit)), (std::vector<std::string>{"a RELEASE 1-127", "a RELEASE_KEY 1-127"}));
  Json no_trigger = kit_of({assignment("a", 36, {layer(1, 127, {take("t", 1)})}, "")});
  EXPECT_EQ(plan_sfz_regions(no_trigger)[0].trigger, "ATTACK");
}

// Ranks are counted over the articulations of the whole kit, in name order. The last assignment's
// name would sort first, but its layer has no takes and it gets no rank; otherwise closed would
// have 2 and open 3.
TEST(SfzPlan, ArticulationRanksOverTheKit) {
  Json kit = kit_of({assignment("o", 38, {layer(1, 127, {take("o1", 1)})}, "ATTACK", "open"),
                     assignment("n", 36, {layer(1, 127, {take("n1", 1)})}),
                     assignment("c", 38, {layer(1, 127, {take("c1", 1)})}, "ATTACK", "closed"),
                     assignment("e", 40, {layer(1, 127, Json::array())}, "ATTACK", "aaa-without-takes")});
  const auto plan = plan_sfz_regions(kit);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].articulation, "");
  EXPECT_EQ(plan[0].articulation_rank, 0);
  // Key 38: "closed" (rank 1) before "open" (rank 2), whatever the kit order.
  EXPECT_EQ(plan[1].articulation, "closed");
  EXPECT_EQ(plan[1].articulation_rank, 1);
  EXPECT_EQ(plan[2].articulation, "open");
  EXPECT_EQ(plan[2].articulation_rank, 2);
}

// Takes are ordered by index, then by stack name: c1 and z have index 1, the other three have 2,
// and close precedes room in both sets. For equal index and stack, 10 comes before 9, so ids are
// not compared as numbers.
TEST(SfzPlan, StacksAndPlayingOrder) {
  Json kit = kit_of({assignment("a", 36,
                                {layer(1, 127,
                                       {take("r2", 2, "room"), take("z", 1, "room"), take("c1", 1, "close"),
                                        take("10", 2, "close"), take("9", 2, "close")})})});
  // The take r2 gets a number that neither of the two stacks can have, so a skipped write would be
  // noticed.
  kit["drumAssignments"][0]["velocityLayers"][0]["roundRobins"][0]["stackIndex"] = 5;
  const auto plan = plan_sfz_regions(kit);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(take_ids(plan[0]), (std::vector<std::string>{"c1", "z", "10", "9", "r2"}));
  // The length follows the indexes 1 and 2, not the number of takes, which is five.
  EXPECT_EQ(plan[0].seq_length, 2);
  EXPECT_EQ(plan[0].stacked_voices, (std::vector<std::string>{"close", "room"}));
  // The stack index is written into the kit's own takes (the stored 5 included).
  const Json& stored = kit["drumAssignments"][0]["velocityLayers"][0]["roundRobins"];
  EXPECT_EQ(stored[0]["stackIndex"], 1);
  EXPECT_EQ(stored[2]["stackIndex"], 0);
  EXPECT_EQ(plan[0].round_robins[4]["stackIndex"], 1);
  // A family with one stack name: every index is 0.
  Json single = kit_of({assignment("a", 36, {layer(1, 127, {take("t", 1, "room")})})});
  single["drumAssignments"][0]["velocityLayers"][0]["roundRobins"][0]["stackIndex"] = 5;
  plan_sfz_regions(single);
  EXPECT_EQ(single["drumAssignments"][0]["velocityLayers"][0]["roundRobins"][0]["stackIndex"], 0);
}

// Three kits set parts of the sort key against each other: the trigger outweighs the assignment id
// in the first and the velocity in the second, while the third shows where missing values go.
TEST(SfzPlan, GroupOrderSevenPartKey) {
  // Same key range: interleaved by trigger before assignment id.
  Json shared = kit_of({assignment("b", 38, {layer(1, 127, {take("b1", 1), take("b2", 1, "", "RELEASE")})}),
                        assignment("a", 38, {layer(1, 127, {take("a1", 1), take("a2", 1, "", "RELEASE")})})});
  EXPECT_EQ(outline(plan_sfz_regions(shared)),
            (std::vector<std::string>{"a ATTACK 1-127", "b ATTACK 1-127", "a RELEASE 1-127", "b RELEASE 1-127"}));
  // Velocity layers inside a trigger; release only on the upper layer.
  Json layered = kit_of({assignment(
      "k", 36, {layer(1, 64, {take("s", 1)}), layer(65, 127, {take("h", 1), take("hr", 1, "", "RELEASE")})})});
  EXPECT_EQ(outline(plan_sfz_regions(layered)),
            (std::vector<std::string>{"k ATTACK 1-64", "k ATTACK 65-127", "k RELEASE 65-127"}));
  // An absent key sorts after 127; an absent velocity after 127.
  Json keys = kit_of(
      {assignment("none", nullptr, {layer(1, 127, {take("n", 1)})}),
       assignment("top", 127, {layer(1, 127, {take("t", 1)})}),
       assignment("low", 0,
                  {{{"id", "v"}, {"velocityLow", nullptr}, {"velocityHigh", nullptr}, {"roundRobins", {take("v", 1)}}},
                   layer(100, 127, {take("w", 1)})})});
  EXPECT_EQ(outline(plan_sfz_regions(keys)), (std::vector<std::string>{"low ATTACK 100-127", "low ATTACK None-None",
                                                                       "top ATTACK 1-127", "none ATTACK 1-127"}));
}

// A mode named by the caller beats the kit's and is taken as written: random stays lower case over
// the kit's SEQUENTIAL. A null argument falls back on the kit, and with null there too the plan
// uses SEQUENTIAL.
TEST(SfzPlan, ModeOfThePlan) {
  struct Case {
    Json kit_mode;
    Json argument;
    Json want;
  };
  const Case cases[] = {
      {"SEQUENTIAL", "random", "random"}, {"RANDOM", "", "RANDOM"}, {"RANDOM", nullptr, "RANDOM"},
      {nullptr, nullptr, "SEQUENTIAL"},   {"", 0, "SEQUENTIAL"},
  };
  for (const auto& c : cases) {
    Json kit =
        kit_of({assignment("a", 36, {layer(1, 64, {take("t", 1)}), layer(65, 127, {take("u", 1)})})}, c.kit_mode);
    const auto plan = plan_sfz_regions(kit, c.argument);
    ASSERT_EQ(plan.size(), 2u);
    for (const auto& g : plan) EXPECT_EQ(g.round_robin_mode, c.want) << c.argument.dump();
  }
}

TEST(SfzPlan, RecordFieldsAndCopies) {
  Json kit = build_sfz_drum_kit(test::fixture("layers_form.json"));
  const auto plan = plan_sfz_regions(kit);
  ASSERT_EQ(plan.size(), 3u);
  const Json record = planned_group_record(plan[0]);
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison covers the order of the keys as well as their
  // names.
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"assignment", "trigger", "articulation", "articulationRank", "velocityLow",
                                            "velocityHigh", "layerId", "roundRobins", "seqLength", "roundRobinMode",
                                            "stackedVoices"}));
  // Key 36: the room drum's attack group comes before the close drum's release group.
  EXPECT_EQ(record["assignment"], kit["drumAssignments"][1]);
  EXPECT_EQ(record["trigger"], "ATTACK");
  EXPECT_EQ(record["layerId"], "36:1-127");
  EXPECT_EQ(record["roundRobinMode"], "RANDOM");
  // Compares addresses: the group refers to the assignment inside the kit, not to a copy. Adding
  // or erasing assignments while a plan is in use could leave that pointer dangling.
  EXPECT_EQ(plan[0].assignment, &kit["drumAssignments"][1]);
  EXPECT_EQ(plan[1].trigger, "RELEASE");
  // The group's takes are copies: a change to them stays off the kit.
  auto copy = plan;
  copy[2].round_robins[0]["sampleEnd"] = 1;
  EXPECT_EQ(kit["drumAssignments"][2]["velocityLayers"][0]["roundRobins"][0]["sampleEnd"], nullptr);
}

// The first run has already stored the stack indexes, 0 for close and 1 for room, when the second
// one starts, so planning has to give the same result from its own output.
TEST(SfzPlan, PlanningTwiceGivesEqualPlans) {
  Json kit = kit_of({assignment("a", 36,
                                {layer(1, 127,
                                       {take("x", 2, "room"), take("y", 1, "close"), take("z", 1, "room"),
                                        take("w", 2, "", "RELEASE")})}),
                     assignment("b", nullptr, {layer(1, 127, {take("q", 1)})})});
  const auto first = plan_sfz_regions(kit);
  const Json after_first = kit;
  const auto second = plan_sfz_regions(kit);
  EXPECT_EQ(kit, after_first);
  ASSERT_EQ(first.size(), second.size());
  // Here first is read after the second run, so planning must leave the assignments at their
  // addresses. Comparing dumps makes key order count.
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(planned_group_record(first[i]).dump(), planned_group_record(second[i]).dump());
}

// An export plans its own kit once and moves the takes into their groups:
// the groups, and what the omissions keep of them, must be those a plan of
// copies gives, and the kit's takes must be gone from it.
TEST(SfzPlan, APlanThatTakesTheTakesIsThePlanOfCopies) {
  const Json kits[] = {
      build_sfz_drum_kit(test::fixture("layers_form.json")),
      kit_of({assignment("a", 36,
                         {layer(1, 64, {take("x", 2, "room"), take("y", 1, "close"), take("z", 1, "room")}),
                          layer(65, 127, {take("w", 2, "", "RELEASE_KEY"), take("v", 1)})}),
              assignment("b", nullptr, {layer(1, 127, {take("q", 1, "", "RELEASE")})})}),
  };
  for (const Json& sent : kits) {
    // The two plans need a kit each, since one run writes into its kit and the other empties it.
    Json copied = sent, taken = sent;
    const std::vector<PlannedGroup> by_copy = plan_sfz_regions(copied);
    std::vector<PlannedGroup> by_move = plan_sfz_regions_taking(taken);
    ASSERT_EQ(by_move.size(), by_copy.size());
    for (std::size_t i = 0; i < by_copy.size(); ++i) {
      Json want = planned_group_record(by_copy[i]), got = planned_group_record(by_move[i]);
      // The assignment in the moved plan's record has lost its takes and would differ, so its id
      // is compared instead.
      want.erase("assignment");
      got.erase("assignment");
      EXPECT_EQ(got.dump(), want.dump()) << i;
      EXPECT_EQ((*by_move[i].assignment)["id"], (*by_copy[i].assignment)["id"]) << i;
    }
    for (const Json& a : taken["drumAssignments"])
      for (const Json& l : a["velocityLayers"]) EXPECT_EQ(l["roundRobins"], Json::array()) << a["id"];
    for (const std::string_view profile : SFZ_PROFILES) {
      const auto kept_copies = apply_capability_omissions(by_copy, profile, nullptr);
      const auto kept_moved = apply_capability_omissions(std::move(by_move), profile, nullptr);
      ASSERT_EQ(kept_moved.size(), kept_copies.size()) << profile;
      for (std::size_t i = 0; i < kept_copies.size(); ++i)
        EXPECT_EQ(kept_moved[i].round_robins, kept_copies[i].round_robins) << profile << " " << i;
      // The call above consumed by_move. It is refilled from copied, because taken has no takes
      // left.
      by_move = plan_sfz_regions(copied);
    }
  }
}

}  // namespace
}  // namespace qm::formats::sfz
