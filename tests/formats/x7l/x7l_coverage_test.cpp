// The mask rules of key and velocity coverage, as tables.
#include <gtest/gtest.h>

#include "formats/x7l/x7l_coverage.hpp"

namespace qm::formats::x7l {
namespace {

// Checks the coverage rules from single limits up to whole layouts: a low/high pair becomes a mask
// of the values it plays, a note mask and a velocity mask make a Zone, zones are compared to find
// what was lost, and boxes are grown over a span of zones. Expected masks are spelled out with
// values(), which takes inclusive runs. The boxes are pairs of a starting box and a current one,
// and only the second is meant to change.
Mask values(std::initializer_list<std::pair<int, int>> runs) {
  Mask m;
  for (const auto& [a, b] : runs) {
    for (int v = a; v <= b; ++v) m.set(static_cast<std::size_t>(v));
  }
  return m;
}

TEST(X7LCoverage, LimitMasksAndTexts) {
  struct Case {
    std::int64_t low, high, floor;
    Mask mask;
    std::string text;
  };
  // A low above its high plays both ends: {100, 20} covers 0-20 and 100-127. The floor is where
  // the lower run of such a pair starts, so floor 1 gives 1-20, yet {0, 0} with floor 1 still
  // keeps value 0. The text shows limits beyond 127 as stored, while the mask stops at 127.
  const std::vector<Case> cases = {
      {0, 127, 0, values({{0, 127}}), "0-127"},
      {36, 60, 0, values({{36, 60}}), "36-60"},
      {5, 5, 0, values({{5, 5}}), "5-5"},
      {100, 20, 0, values({{0, 20}, {100, 127}}), "0-20 and 100-127"},
      {100, 20, 1, values({{1, 20}, {100, 127}}), "1-20 and 100-127"},
      {61, 60, 0, values({{0, 127}}), "0-60 and 61-127"},
      {61, 60, 1, values({{1, 127}}), "1-60 and 61-127"},
      {0, 0, 1, values({{0, 0}}), "0-0"},
      {60, 200, 0, values({{60, 127}}), "60-200"},
      {130, 200, 0, Mask(), "130-200"},
      {200, 50, 0, values({{0, 50}}), "0-50 and 200-127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(limit_mask(c.low, c.high, c.floor), c.mask);
    EXPECT_EQ(limit_text(c.low, c.high, c.floor), c.text);
  }
  // The first pair is notes with floor 0, the second velocities with floor 1, so equal limits give
  // different masks.
  EXPECT_EQ(box_masks({100, 20, 100, 20}), Zone(values({{0, 20}, {100, 127}}), values({{1, 20}, {100, 127}})));
}

TEST(X7LCoverage, LowestAndWidestGap) {
  EXPECT_EQ(lowest(Mask()), -1);
  EXPECT_EQ(lowest(values({{2, 3}})), 2);
  using Gap = std::pair<std::int64_t, std::int64_t>;
  // Both sides of 45 are free for five values, 40-44 and 46-50; on a tie the lower gap wins.
  EXPECT_EQ(widest_gap(values({{45, 45}}), 40, 50), Gap(40, 44));
  EXPECT_EQ(widest_gap(values({{42, 42}, {47, 47}}), 40, 50), Gap(43, 46));
  // No gap is returned as a pair whose low is one above its high, here (51, 50). A range given
  // backwards ends the same way below.
  EXPECT_EQ(widest_gap(values({{40, 50}}), 40, 50), Gap(51, 50));
  EXPECT_EQ(widest_gap(Mask(), 40, 50), Gap(40, 50));
  EXPECT_EQ(widest_gap(values({{0, 127}}), 50, 40), Gap(41, 40));
  // Values above 127 are never members: they make a gap of their own.
  EXPECT_EQ(widest_gap(values({{0, 127}}), 120, 140), Gap(128, 140));
}

TEST(X7LCoverage, ZonesAreCutToTheirParts) {
  const qm::Json elements = qm::Json::parse(R"([
    {"part_index": 1, "note_low": 0, "note_high": 127, "velocity_low": 1, "velocity_high": 127},
    {"part_index": 9, "note_low": 10, "note_high": 20, "velocity_low": 90, "velocity_high": 10}])");
  const std::map<std::int64_t, qm::Json> parts = {
      {1, qm::Json::parse(R"({"note_low": 36, "note_high": 60, "velocity_low": 0, "velocity_high": 100})")}};
  // Element 0 is cut by part 1: notes 0-127 with 36-60 leave 36-60, velocities 1-127 with 0-100
  // leave 1-100. Part 9 is not in the map, so element 1 keeps its own limits, and its inverted
  // velocities start at 0 here, not at 1.
  const std::vector<Zone> z = zones(elements, parts);
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[0], Zone(values({{36, 60}}), values({{1, 100}})));
  EXPECT_EQ(z[1], Zone(values({{10, 20}}), values({{0, 10}, {90, 127}})));
}

TEST(X7LCoverage, LostRange) {
  const Zone full = box_masks({36, 60, 1, 127});
  using Range = std::optional<std::array<std::int64_t, 4>>;
  struct Case {
    std::vector<Zone> after;
    Range lost;
  };
  // The last case loses notes only in the soft layer: 49-60 are still played at 64-127, so the
  // answer is limited to velocities 1-63.
  const std::vector<Case> cases = {
      {{full}, std::nullopt},
      {{box_masks({36, 48, 1, 127})}, std::array<std::int64_t, 4>{49, 60, 1, 127}},
      {{box_masks({36, 60, 1, 100})}, std::array<std::int64_t, 4>{36, 60, 101, 127}},
      {{box_masks({36, 48, 1, 63}), box_masks({36, 60, 64, 127})}, std::array<std::int64_t, 4>{49, 60, 1, 63}},
  };
  for (const Case& c : cases) EXPECT_EQ(lost_range({full}, c.after), c.lost);
  // Velocity 0 is no note-on, so a zone holding nothing else counts as no loss.
  const Zone zero_only{values({{0, 127}}), values({{0, 0}})};
  EXPECT_EQ(lost_range({zero_only}, {}), Range());
}

using Boxes = std::vector<std::pair<Box, Box>>;

Boxes start(std::initializer_list<Box> boxes) {
  Boxes out;
  for (const Box& b : boxes) out.emplace_back(b, b);
  return out;
}

std::vector<Box> now(const Boxes& boxes) {
  std::vector<Box> out;
  for (const auto& [from, box] : boxes) out.push_back(box);
  return out;
}

TEST(X7LCoverage, GrowBoxes) {
  struct Case {
    const char* label;
    Boxes boxes;
    std::vector<Box> extra_span;  // zones added after the boxes' own
    bool own_zones;
    std::vector<Box> expected;
  };
  const Box a{36, 47, 1, 127}, b{60, 72, 1, 127};
  const Box inv{100, 20, 1, 127}, mid{50, 60, 1, 127};
  // Boxes grow in list order and stop at a neighbour that shares their velocities. A first takes
  // the gap up to 59; B first takes it down to 48 and leaves A as it was.
  const std::vector<Case> cases = {
      {"A then B", start({a, b}), {{36, 84, 1, 127}}, true, {{36, 59, 1, 127}, {60, 84, 1, 127}}},
      {"B then A", start({b, a}), {{36, 84, 1, 127}}, true, {{48, 84, 1, 127}, {36, 47, 1, 127}}},
      {"apart in velocity",
       start({{36, 47, 1, 63}, {60, 72, 64, 127}}),
       {{36, 84, 1, 127}},
       true,
       {{36, 84, 1, 63}, {36, 84, 64, 127}}},
      {"low and high layers",
       start({{48, 72, 1, 63}, {48, 72, 64, 127}}),
       {{24, 96, 1, 127}},
       true,
       {{24, 96, 1, 63}, {24, 96, 64, 127}}},
      {"inverted, part of the hole", start({inv}), {{30, 40, 1, 127}}, true, {{100, 40, 1, 127}}},
      {"inverted, the whole hole", start({inv}), {{21, 99, 1, 127}}, true, {{0, 127, 1, 127}}},
      {"inverted velocity", start({{0, 127, 100, 20}}), {{0, 127, 1, 127}}, true, {{0, 127, 1, 127}}},
      {"inverted first, then a box in its hole",
       start({inv, mid}),
       {{30, 90, 1, 127}},
       true,
       {{61, 49, 1, 127}, {50, 60, 1, 127}}},
      {"the box in the hole first", start({mid, inv}), {{30, 90, 1, 127}}, true, {{21, 99, 1, 127}, {100, 20, 1, 127}}},
      {"cut back to the span", start({{36, 100, 1, 127}}), {{36, 60, 1, 127}}, false, {{36, 60, 1, 127}}},
      {"own zone kept", start({{36, 100, 1, 127}}), {{36, 60, 1, 127}}, true, {{36, 100, 1, 127}}},
      {"empty span", start({a, b}), {}, false, {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Boxes boxes = c.boxes;
    std::vector<Zone> span;
    if (c.own_zones) {
      for (const auto& [from, box] : boxes) span.push_back(box_masks(box));
    }
    for (const Box& e : c.extra_span) span.push_back(box_masks(e));
    grow_boxes(boxes, span);
    EXPECT_EQ(now(boxes), c.expected);
    // The starting box of each pair must survive, as it is the record of what the box was before
    // growing.
    for (std::size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(boxes[i].first, c.boxes[i].first);
  }
}

}  // namespace
}  // namespace qm::formats::x7l
