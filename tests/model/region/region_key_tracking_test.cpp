// The fold of a region's key tracking into its pitch, as the writers that
// play a semitone a key apply it: a region on one key keeps the pitch it
// played, a region over several keys is counted, and regions folded once
// (the export's own copies) go on as they are, not copied again.
#include <gtest/gtest.h>

#include <optional>

#include "common/value.hpp"
#include "model/key_tracking.hpp"

namespace qm::model {
namespace {

Json region(int lo, int hi, Json keytrack) {
  return Json{{"sample", "a.wav"},
              {"pitch_keycenter", 60},
              {"lokey", lo},
              {"hikey", hi},
              {"lovel", 1},
              {"hivel", 127},
              {"pitch_keytrack", std::move(keytrack)}};
}

TEST(RegionKeyTracking, RegionsFoldedOnceAreHandedOnWithTheSameCount) {
  const struct {
    const char* name;
    Json regions;
    bool copies;            // some region folds: the folded list is a copy
    std::int64_t spanning;  // regions over several keys that still track otherwise
  } cases[] = {
      {"every region tracks a semitone a key", Json::array({region(60, 72, 100), region(36, 36, nullptr)}), false, 0},
      {"a drum on one key that does not track", Json::array({region(38, 38, 0), region(40, 52, 100)}), true, 0},
      {"a span that tracks half", Json::array({region(40, 52, 50)}), false, 1},
      {"both", Json::array({region(38, 38, 0), region(40, 52, 50), region(64, 64, 50)}), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> store;
    std::int64_t spanning = -1;
    const Json& folded = key_tracking_folded(c.regions, store, spanning);
    EXPECT_EQ(&folded != &c.regions, c.copies);
    EXPECT_EQ(spanning, c.spanning);
    Json again = c.regions;
    EXPECT_EQ(fold_key_tracking_all(again), c.spanning);
    EXPECT_EQ(again, folded);
    // Folded already: handed on itself, counted the same.
    std::optional<Json> second_store;
    std::int64_t second_spanning = -1;
    const Json& second = key_tracking_folded(again, second_store, second_spanning);
    EXPECT_EQ(&second, &again);
    EXPECT_FALSE(second_store.has_value());
    EXPECT_EQ(second_spanning, c.spanning);
    // Handed over: folded where they lie into what the copy holds, no copy.
    Json handed = c.regions;
    std::optional<Json> handed_store;
    std::int64_t handed_spanning = -1;
    const Json& in_place = key_tracking_folded(handed, &handed, handed_store, handed_spanning);
    EXPECT_EQ(&in_place, &handed);
    EXPECT_FALSE(handed_store.has_value());
    EXPECT_EQ(handed_spanning, c.spanning);
    EXPECT_EQ(handed, folded);
  }
  // The fold keeps the pitch the key played: key 64 of a region rooted at
  // 60 that tracks 50 cents a key plays two semitones above the sample's
  // own pitch; a drum that does not track plays the sample as it is.
  Json half = region(64, 64, 50);
  ASSERT_TRUE(fold_key_tracking(half));
  EXPECT_EQ(half["pitch_keycenter"], 64);
  EXPECT_EQ(half["pitch_keytrack"], 100);
  EXPECT_DOUBLE_EQ(half["tune"].get<double>(), 2.0);
  EXPECT_EQ(half["coarse_tune"], 2);
  Json drum = region(38, 38, 0);
  ASSERT_TRUE(fold_key_tracking(drum));
  EXPECT_EQ(drum["pitch_keycenter"], 38);
  EXPECT_DOUBLE_EQ(drum["tune"].get<double>(), 0.0);
}

}  // namespace
}  // namespace qm::model
