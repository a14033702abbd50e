// Key ranges, channel classes, stereo pairing and the grouping of zones
// into sounds.
#include <gtest/gtest.h>

#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_zones.hpp"

namespace qm::formats::medeli {
namespace {

// The bytes are the low key, low velocity, high key and high velocity as stored, followed by four
// zeros. The initializer list keeps NUL bytes that a C string would cut off.
std::string entry(int a, int b, int c, int d) {
  return std::string{
      static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d), 0, 0, 0, 0};
}

// Builds a zone that differs from its siblings just in output levels and layer, so each test can
// break one pairing condition at a time. The loop lies 40 to 80 past the start.
ParsedZone zone(int left, int right, int layer) {
  ParsedZone z;
  z.entry = entry(0, 0, 127, 127);
  z.block = std::string(DEFAULT_BLOCK);
  z.block[LEFT_LEVEL] = static_cast<char>(left);
  z.block[RIGHT_LEVEL] = static_cast<char>(right);
  z.record = std::string(156, '\0');
  z.record[RECORD_LAYER] = static_cast<char>(layer);
  z.start = 100;
  z.loop_start = 140;
  z.loop_end = 180;
  return z;
}

TEST(MedeliZones, EntriesDecodeToKeyAndVelocityRanges) {
  // A stored low bound is one below the first value that plays, so 59 reads as key 60. A stored 0
  // is key 0 but velocity 1. High bounds above 127 are cut to 127, while a low velocity byte of
  // 127 gives 128, an empty range that is passed on unchanged.
  const std::vector<std::pair<std::string, std::array<int, 4>>> table = {{entry(0, 0, 59, 127), {0, 59, 1, 127}},
                                                                         {entry(59, 0, 71, 127), {60, 71, 1, 127}},
                                                                         {entry(0, 63, 127, 127), {0, 127, 64, 127}},
                                                                         {entry(71, 0, 255, 200), {72, 127, 1, 127}},
                                                                         {entry(0, 127, 127, 127), {0, 127, 128, 127}}};
  for (const auto& [bytes, range] : table) EXPECT_EQ(entry_key_range(bytes), range);
}

TEST(MedeliZones, BlocksFallIntoFourChannelClasses) {
  struct Row {
    int left, right;
    bool l, r, s;
  };
  // The last row, with both outputs open, belongs to none of the three named classes and so forms
  // the fourth.
  for (const Row& row : {Row{100, 0, true, false, false}, Row{0, 100, false, true, false},
                         Row{0, 0, false, false, true}, Row{100, 100, false, false, false}}) {
    const ParsedZone z = zone(row.left, row.right, 0);
    EXPECT_EQ(is_left(z.block), row.l);
    EXPECT_EQ(is_right(z.block), row.r);
    EXPECT_EQ(is_silent(z.block), row.s);
  }
}

TEST(MedeliZones, PairingNeedsAllFiveConditions) {
  const ParsedZone a = zone(100, 0, 0), b = zone(0, 100, 1);
  EXPECT_TRUE(same_but_pan(a, b));
  // Pointers, levels, the last-zone bit, block positions and velocity
  // bytes above 127 do not matter.
  ParsedZone moved = b;
  // All three pointers move together, so the loop keeps its distances of 40 and 80 from the start.
  moved.start += 1000;
  moved.loop_start += 1000;
  moved.loop_end += 1000;
  moved.block[8] = 9;
  moved.entry = entry(0, 0, 255, 200);
  moved.entry[5] = 7;
  EXPECT_TRUE(same_but_pan(a, moved));

  std::vector<std::pair<const char*, ParsedZone>> broken;
  ParsedZone keys = b;
  keys.entry = entry(1, 0, 127, 127);
  broken.emplace_back("key range", keys);
  ParsedZone loop = b;
  // Moving the end alone changes the loop's length from 40 to 42, unlike the common shift above.
  loop.loop_end += 2;
  broken.emplace_back("loop", loop);
  ParsedZone block = b;
  block.block[25] = 1;
  broken.emplace_back("block byte 25", block);
  ParsedZone longer = b;
  // The shared bytes still match; the four added zeros alone must prevent the pairing.
  longer.block += std::string(4, '\0');
  broken.emplace_back("block length", longer);
  ParsedZone layer = b;
  layer.record[RECORD_LAYER] = 2;
  broken.emplace_back("layer", layer);
  broken.emplace_back("both levels", zone(100, 100, 1));
  for (const auto& [what, other] : broken) EXPECT_FALSE(same_but_pan(a, other)) << what;
  // The second zone's layer must be one above the first's, so swapping the arguments breaks the
  // pair even though right then left is an accepted channel order.
  EXPECT_FALSE(same_but_pan(b, zone(100, 0, 0))) << "layers 1 then 0";
}

TEST(MedeliZones, OnlyFourChannelPairsGroup) {
  struct Row {
    int la, ra, lb, rb;
    bool pairs;
    std::vector<int> channels;
  };
  // A silent zone pairs only after a right one or before a left one, where it takes the channel
  // its partner leaves free. Left then silent and silent then right stay apart, so the order of
  // the two zones counts.
  const std::vector<Row> table = {
      {100, 0, 0, 100, true, {0, 1}},  // left, right
      {0, 100, 100, 0, true, {1, 0}},  // right, left
      {0, 100, 0, 0, true, {1, 0}},    // right, silent
      {0, 0, 100, 0, true, {1, 0}},    // silent, left
      {100, 0, 0, 0, false, {}},       // left, silent
      {0, 0, 0, 100, false, {}},       // silent, right
      {100, 100, 0, 100, false, {}},   // both, right
  };
  for (const auto& row : table) {
    const std::vector<ParsedZone> zones = {zone(row.la, row.ra, 0), zone(row.lb, row.rb, 1)};
    const auto sounds = group_sounds(zones);
    ASSERT_EQ(sounds.size(), row.pairs ? 1u : 2u);
    if (row.pairs) {
      // The sounds hold pointers into the caller's vector, so the zones must outlive them and must
      // not be moved.
      EXPECT_EQ(sounds[0][0], &zones[0]);
      EXPECT_EQ(channels_of(sounds[0]), row.channels);
    } else {
      // A zone left on its own is given channel 0, whether it is left, silent or open on both
      // sides.
      EXPECT_EQ(channels_of(sounds[0]), std::vector<int>{0});
    }
  }
}

TEST(MedeliZones, GroupingIsGreedyFromTheFirstZone) {
  const std::vector<ParsedZone> abc = {zone(100, 0, 0), zone(0, 100, 1), zone(100, 0, 2)};
  // B would pair with C too (right, left, layers 1 and 2), but A takes it first.
  ASSERT_TRUE(same_but_pan(abc[1], abc[2]));
  // Zones 0 and 1 form the first sound. Zone 2 finds its possible partner already used and becomes
  // a sound of one.
  const auto sounds = group_sounds(abc);
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_EQ(sounds[0].size(), 2u);
  EXPECT_EQ(sounds[1], std::vector<const ParsedZone*>{&abc[2]});
  EXPECT_TRUE(group_sounds({}).empty());
  const std::vector<ParsedZone> one = {zone(100, 100, 0)};
  EXPECT_EQ(group_sounds(one).size(), 1u);
}

}  // namespace
}  // namespace qm::formats::medeli
