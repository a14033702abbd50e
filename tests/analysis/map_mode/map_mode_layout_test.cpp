/*
 * Feeds gather_layout short zone lists and reads back its counts, key sets and ratios. Zones come
 * mostly from keys(), which leaves the other fields at their defaults, so a test sets just what it
 * is about. The ratios do not share a denominator: roots are measured against all zones, while
 * MIDI channels and flags are measured against the zones that state one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "analysis/map_mode_scoring.hpp"

namespace qm::analysis::map_mode_detail {
namespace {

// Velocity stays at the default 1 to 127, so two of these zones on one key cover the same
// velocities and do not make a layer.
DetectionZone keys(Json low, Json high) {
  DetectionZone z;
  z.key_low = std::move(low);
  z.key_high = std::move(high);
  return z;
}

TEST(MapModeLayout, WidthClassesOverlap) {
  struct Case {
    int width;
    std::int64_t single, narrow, medium, wide;
  };
  // The classes are not a partition: width 1 is both single and narrow, and widths 4 and 6 are
  // both medium and wide. The counts may therefore add up to more than the number of zones.
  for (const Case c : {Case{1, 1, 1, 0, 0}, Case{2, 0, 1, 0, 0}, Case{3, 0, 0, 1, 0}, Case{4, 0, 0, 1, 1},
                       Case{6, 0, 0, 1, 1}, Case{7, 0, 0, 0, 1}, Case{128, 0, 0, 0, 1}}) {
    // Both ends belong to the zone, so a width of 128 runs from key 0 to key 127.
    const std::vector<DetectionZone> zones = {keys(0, c.width - 1)};
    const auto s = gather_layout(zones, {});
    EXPECT_EQ(s.single_key_count, c.single) << c.width;
    EXPECT_EQ(s.narrow_zone_count, c.narrow) << c.width;
    EXPECT_EQ(s.medium_zone_count, c.medium) << c.width;
    EXPECT_EQ(s.wide_zone_count, c.wide) << c.width;
    // The counter is indexed by the width itself, so it needs a slot 128 and not just 0 to 127.
    EXPECT_EQ(s.width_counter[static_cast<std::size_t>(c.width)], 1) << c.width;
    EXPECT_EQ(static_cast<int>(s.all_covered_keys.count()), c.width) << c.width;
  }
}

TEST(MapModeLayout, KeySetsAndVelocityLayers) {
  auto soft = keys(36, 36);
  soft.velocity_low = 1;
  soft.velocity_high = 64;
  auto hard = keys(36, 36);
  hard.velocity_low = 65;
  hard.velocity_high = 127;
  auto same_a = keys(38, 38);
  auto same_b = keys(38, 38);
  auto wide_a = keys(48, 72);
  wide_a.velocity_high = 64;
  auto wide_b = keys(48, 72);
  wide_b.velocity_low = 65;
  const std::vector<DetectionZone> zones = {soft, hard, same_a, same_b, wide_a, wide_b};
  const auto s = gather_layout(zones, {});
  EXPECT_EQ(s.velocity_layered_keys, 1);  // key 36 only: one pair on 38, and wide zones never count
  // This is a set of keys, 36 and 38, whereas single_key_count below counts the four zones lying
  // on them.
  EXPECT_EQ(s.mapped_single_keys.count(), 2u);
  // Keys 36 and 38, plus 48 to 72 inclusive, which is 25 keys counted once although two zones
  // cover them.
  EXPECT_EQ(s.all_covered_keys.count(), 2u + 25u);
  EXPECT_EQ(s.single_key_count, 4);
  EXPECT_EQ(s.width_counter[25], 2);
}

TEST(MapModeLayout, RootKeys) {
  struct Case {
    const char* name;
    DetectionZone zone;
    Json root;
    std::int64_t inside, match;
  };
  // A null root is not stated and is skipped. A root that is present but unreadable falls back to
  // key_low, and so counts as inside its own zone.
  const std::vector<Case> cases = {
      {"single key, root elsewhere", keys(60, 60), 72, 0, 0},
      {"single key, root on it", keys(60, 60), 60, 1, 1},
      {"root clamped to 127 lands inside", keys(100, 127), 200, 1, 0},
      {"unreadable root takes key_low", keys(60, 60), "C4", 1, 1},
      {"wide zone, root inside", keys(48, 72), "60", 1, 0},
      {"no root moves nothing", keys(60, 60), nullptr, 0, 0},
  };
  for (auto c : cases) {
    c.zone.root_key = c.root;
    const std::vector<DetectionZone> zones = {c.zone, keys(0, 10)};  // the second zone has no root
    const auto s = gather_layout(zones, {});
    EXPECT_EQ(s.root_inside_range_count, c.inside) << c.name;
    EXPECT_EQ(s.root_matches_single_key_count, c.match) << c.name;
    EXPECT_EQ(s.root_inside_range_ratio, c.inside / 2.0) << c.name;  // zones without a root still count
  }
}

TEST(MapModeLayout, MidiChannels) {
  std::vector<DetectionZone> zones;
  for (const Json& channel : {Json(10), Json("10"), Json(0), Json(17), Json("x"), Json(10.9), Json()}) {
    auto z = keys(36, 36);
    z.midi_channel = channel;
    zones.push_back(z);
  }
  const auto s = gather_layout(zones, {});
  EXPECT_EQ(s.known_midi_channel_count, 6);
  // The number 10, the text "10" and 10.9 cut to 10 all read as channel 10. The values 0, 17 and
  // "x" do not, but they are stated and stay in the denominator, giving 3 / 6 = 0.5; the null one
  // is left out.
  EXPECT_EQ(s.midi_channel_10_count, 3);
  EXPECT_EQ(s.midi_channel_10_ratio, 0.5);
}

TEST(MapModeLayout, OptionalFlagsCountOnlyRealBooleans) {
  std::vector<DetectionZone> zones(5, keys(0, 127));
  zones[0].pitch_tracking = true;
  zones[1].pitch_tracking = false;
  zones[2].pitch_tracking = 1;       // not a boolean: not stated
  zones[3].pitch_tracking = "true";  // not stated either
  zones[0].one_shot = true;
  zones[1].loop_enabled = false;
  zones[2].release_trigger = true;
  zones[4].reverse = true;  // carried, never read
  const auto s = gather_layout(zones, {});
  // The share is taken over the zones that state the flag, here one true of two, and the second
  // member is that number of zones.
  EXPECT_EQ(s.pitch, (FlagShare{0.5, 2}));
  EXPECT_EQ(s.pitch_off_ratio, 0.5);
  EXPECT_EQ(s.one_shot, (FlagShare{1.0, 1}));
  EXPECT_EQ(s.loop, (FlagShare{0.0, 1}));
  EXPECT_EQ(s.release, (FlagShare{1.0, 1}));
  // Two pitch flags and one each of one-shot, loop and release make 5. The slots are those four
  // flags times five zones, 20.
  EXPECT_EQ(s.known_optional_feature_count, 5);
  EXPECT_EQ(s.total_optional_feature_slots, 20);

  const auto none = gather_layout(std::vector<DetectionZone>(3), {});
  EXPECT_EQ(none.pitch, (FlagShare{0.0, 0}));
  // The off share is not one minus the on share: when no zone states the flag, both are 0.
  EXPECT_EQ(none.pitch_off_ratio, 0.0);
  EXPECT_EQ(none.known_optional_feature_count, 0);
  EXPECT_EQ(none.total_optional_feature_slots, 12);
}

TEST(MapModeLayout, ChokeOnZonesAndGroupsCountSeparately) {
  auto choked = keys(36, 36);
  choked.exclusive_group = "2";
  auto member = keys(38, 38);
  member.group_id = "hats";  // belongs to a choked group but has no choke of its own
  DetectionGroup hats;
  hats.id = "hats";
  hats.choke_group = 1;
  DetectionGroup plain;
  plain.choke_group = 0;
  // An exclusive_group given as text counts as a choke just as choke_group does, while the 0 on
  // the plain group means none.
  const auto s = gather_layout(std::vector<DetectionZone>{choked, member}, std::vector<DetectionGroup>{hats, plain});
  EXPECT_EQ(s.choke_zone_count, 1);
  EXPECT_EQ(s.choke_group_count, 1);
}

}  // namespace
}  // namespace qm::analysis::map_mode_detail
