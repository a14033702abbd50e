// The kit writer's drum key, choke group, choke numbering and envelope bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "formats/medeli/medeli_kit_keys.hpp"

namespace qm::formats::medeli {
namespace {

// Values above 127 keep their bits in the narrowing, so 128 is stored as 0x80.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(MedeliKitKeys, DrumKeyTakesTheFirstSetKey) {
  // The order is drum_key, lokey, pitch_keycenter, then 60. Null passes on to the next field but 0
  // counts as set. Fractions are dropped and the result is held within 0 to 127, so 60.9 gives 60
  // and the text "1_000", read as 1000, gives 127.
  const std::vector<std::pair<Json, std::int64_t>> table = {
      {Json{{"drum_key", nullptr}, {"lokey", 36}, {"pitch_keycenter", 40}}, 36},
      {Json{{"drum_key", 0}, {"lokey", 36}}, 0},
      {Json{{"drum_key", 200}}, 127},
      {Json::object(), 60},
      {Json{{"pitch_keycenter", 60.9}}, 60},
      {Json{{"drum_key", -0.5}}, 0},
      {Json{{"drum_key", "1_000"}}, 127},
      {Json{{"drum_key", " 38 "}}, 38},
      {Json{{"drum_key", true}}, 1},
      {Json{{"drum_key", 1e30}}, 127},
  };
  for (const auto& [region, key] : table) EXPECT_EQ(drum_key(region), key) << region.dump();
  // A drum_key that cannot be read throws even though lokey holds a usable 36. Text must be a
  // whole number, so "36.5" fails where the real 60.9 passed.
  EXPECT_THROW(drum_key(Json{{"drum_key", "C4"}, {"lokey", 36}}), qm::ValueError);
  EXPECT_THROW(drum_key(Json{{"drum_key", "36.5"}}), qm::ValueError);
  EXPECT_THROW(drum_key(Json{{"drum_key", std::numeric_limits<double>::infinity()}}), qm::ValueError);
}

TEST(MedeliKitKeys, ChokeTakesTheFirstPositiveGroup) {
  // Unlike drum_key, unreadable values are passed over and never throw. The fraction goes before
  // the test for positive, so 0.5 gives 0. A group above 8 comes back as it is; fitting it into
  // eight is left to choke_map.
  const std::vector<std::pair<Json, std::int64_t>> table = {
      {Json{{"chokeGroup", 0}, {"choke_group", 3}}, 3},
      {Json{{"chokeGroup", "hat"}, {"exclusive_group", 5}}, 5},
      {Json{{"chokeGroup", -2}}, 0},
      {Json{{"choke_group", 7.8}}, 7},
      {Json{{"choke_group", 0.5}}, 0},
      {Json{{"chokeGroup", 12}}, 12},
      {Json{{"chokeGroup", std::nan("")}, {"choke_group", 2}}, 2},
      {Json{{"chokeGroup", Json::array({1})}}, 0},
      {Json::object(), 0},
  };
  for (const auto& [region, group] : table) EXPECT_EQ(choke(region), group) << region.dump();
}

TEST(MedeliKitKeys, ChokeGroupsFitIntoEight) {
  struct Row {
    std::vector<std::int64_t> groups;
    std::map<std::int64_t, std::int64_t> mapping;
    std::vector<std::int64_t> merged;
  };
  // Groups 1 to 8 keep their numbers and higher ones take the lowest free number: beside 3, group
  // 9 becomes 1 and 12 becomes 2. Once all eight are taken the rest share 8 and are listed as
  // merged. Zero and negative groups get no entry.
  const std::vector<Row> table = {
      {{3, 9, 12, 0, 9}, {{3, 3}, {9, 1}, {12, 2}}, {}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 10, 20},
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {10, 8}, {20, 8}},
       {10, 20}},
      {{9, 10, 11, 12, 13, 14, 15, 16, 17},
       {{9, 1}, {10, 2}, {11, 3}, {12, 4}, {13, 5}, {14, 6}, {15, 7}, {16, 8}, {17, 8}},
       {17}},
      {{0, 0, -3}, {}, {}},
  };
  for (const auto& row : table) {
    const ChokeMap map = choke_map(row.groups);
    EXPECT_EQ(map.mapping, row.mapping);
    EXPECT_EQ(map.merged, row.merged);
  }
}

TEST(MedeliKitKeys, KitEnvelopeBytes) {
  // Attack 0.5 is byte 3 (21), sustain 50 is byte 4 (64) and decay 1.0 is byte 5 (35).
  EXPECT_EQ(kit_aeg_bytes_from_adsr(Json{{"ampeg_attack", 0.5}, {"ampeg_decay", 1.0}, {"ampeg_sustain", 50}}),
            bytes_of({127, 128, 127, 21, 64, 35, 0, 127, 0, 127}));
  // Release alone still produces an envelope, but its 0.5 appears in none of the bytes, which all
  // hold their defaults.
  EXPECT_EQ(kit_aeg_bytes_from_adsr(Json{{"ampeg_release", 0.5}}),
            bytes_of({127, 128, 127, 128, 127, 128, 0, 127, 0, 127}));
  EXPECT_EQ(kit_aeg_bytes_from_adsr(Json{{"ampeg_attack", nullptr}, {"ampeg_release", nullptr}}), std::nullopt);
  EXPECT_EQ(kit_aeg_bytes_from_adsr(Json::object()), std::nullopt);
  // Sustain sits in byte 4 here, not in byte 6 as in a voice; scaling and clamping give the same
  // levels, such as 32 for 25.
  const std::vector<std::pair<Json, int>> sustain = {{25, 32},
                                                     {150, 127},
                                                     {-10, 0},
                                                     {"none", 127},
                                                     {Json::array(), 127},
                                                     {std::nan(""), 127},
                                                     {-std::numeric_limits<double>::infinity(), 0}};
  for (const auto& [value, level] : sustain)
    EXPECT_EQ(static_cast<unsigned char>((*kit_aeg_bytes_from_adsr(Json{{"ampeg_sustain", value}}))[4]), level)
        << value.dump();
  EXPECT_EQ(static_cast<unsigned char>((*kit_aeg_bytes_from_adsr(Json{{"ampeg_attack", 0}}))[3]), 128)
      << "0 counts as present";
}

}  // namespace
}  // namespace qm::formats::medeli
