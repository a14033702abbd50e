// Grouping key banks into mono and multi-channel voices.
#include <gtest/gtest.h>

#include "formats/x7l/x7l_voices.hpp"

namespace x7l = qm::formats::x7l;
using qm::Json;

namespace {

// Equal values in the pairing fields make any two of these records match until a test changes one.
// channels is written after the loop so that the loop cannot overwrite it.
Json kb(int index, int channels) {
  Json r = Json::object();
  r["keybank_index"] = index;
  for (const auto field : x7l::PAIRING_FIELDS) r[std::string(field)] = 10;
  r["channels"] = channels;
  return r;
}

std::vector<std::vector<int>> indices(const Json& voices) {
  std::vector<std::vector<int>> out;
  for (const auto& v : voices) out.push_back(v["keybank_indices"].get<std::vector<int>>());
  return out;
}

}  // namespace

TEST(X7lVoices, MonoAndStereo) {
  EXPECT_TRUE(x7l::group_voices(Json::array()).empty());
  const auto mono = x7l::group_voices(Json::array({kb(1, 1), kb(2, 1)}));
  ASSERT_EQ(mono.size(), 2u);
  // Comparing the dump pins the order of the keys as well as their values. Voice numbers start at
  // 1.
  EXPECT_EQ(mono[1].dump(),
            R"({"voice_index":2,"channels":1,"keybanks":[)" + kb(2, 1).dump() +
                R"(],"keybank_indices":[2],"irregular_group":false,"mismatch_fields":[],"declared_channels":1})");
  // The head's channel count sets how many consecutive banks form a voice: four banks of two
  // channels give two voices.
  const auto pairs = x7l::group_voices(Json::array({kb(1, 2), kb(2, 2), kb(3, 2), kb(4, 2)}));
  EXPECT_EQ(indices(pairs), (std::vector<std::vector<int>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(pairs[1]["voice_index"], 2);
  EXPECT_EQ(pairs[1]["channels"], 2);
  const auto three = x7l::group_voices(Json::array({kb(1, 3), kb(2, 3), kb(3, 3)}));
  EXPECT_EQ(indices(three), (std::vector<std::vector<int>>{{1, 2, 3}}));
  // A channel count of 0 is treated as mono, also in declared_channels.
  const auto zero = x7l::group_voices(Json::array({kb(1, 0)}));
  EXPECT_EQ(zero[0]["declared_channels"], 1);
  EXPECT_EQ(zero[0]["channels"], 1);
}

TEST(X7lVoices, BrokenGroupsLeaveTheirHeadAlone) {
  auto r = kb(2, 2);
  r["key_low"] = 11;
  // Bank 1 asks for a partner, but key_low is 10 against 11, so it becomes a mono voice that still
  // declares 2 channels. Grouping resumes at bank 2, which has nothing after it and is reported as
  // incomplete.
  auto voices = x7l::group_voices(Json::array({kb(1, 2), r}));
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0]["irregular_group"], true);
  EXPECT_EQ(voices[0]["mismatch_fields"].dump(), R"(["key_low"])");
  EXPECT_EQ(voices[0]["channels"], 1);
  EXPECT_EQ(voices[0]["declared_channels"], 2);
  EXPECT_EQ(voices[1]["mismatch_fields"].dump(), R"(["incomplete_group"])");

  // L1 R1 L2 R2: L1/R1 differ in loop_end, R1/L2 in key_low.
  auto l1 = kb(1, 2), r1 = kb(2, 2), l2 = kb(3, 2), r2 = kb(4, 2);
  l1["loop_end"] = 99;
  l2["key_low"] = 5;
  r2["key_low"] = 5;
  l1["key_low"] = 10;
  // After a failed group the search moves on by one bank, not by two: 1 fails with 2, 2 fails with
  // 3, and 3 pairs with 4.
  voices = x7l::group_voices(Json::array({l1, r1, l2, r2}));
  EXPECT_EQ(indices(voices), (std::vector<std::vector<int>>{{1}, {2}, {3, 4}}));
  EXPECT_EQ(voices[0]["mismatch_fields"].dump(), R"(["loop_end"])");
  EXPECT_EQ(voices[1]["mismatch_fields"].dump(), R"(["key_low"])");
  EXPECT_EQ(voices[2]["voice_index"], 3);

  auto several = kb(2, 2);
  several["pcm_bytes"] = 3;
  several["key_high"] = 3;
  several["key_low"] = 3;
  several.erase("sample_count");
  // The fields are listed in a fixed order, not the order they were changed in, and a field
  // missing from one record counts as a mismatch.
  EXPECT_EQ(x7l::pairing_mismatches(Json::array({kb(1, 2), several})).dump(),
            R"(["key_low","key_high","sample_count","pcm_bytes"])");
  EXPECT_TRUE(x7l::pairing_mismatches(Json::array({kb(1, 2)})).empty());
}

TEST(X7lVoices, WaveformIdBreaksAGroup) {
  auto l = kb(1, 2), r = kb(2, 2);
  r["waveform_program_id"] = 6;
  r["loop_start"] = 1;
  // The left record has no waveform_program_id and takes the 5 passed here, which differs from the
  // 6 on the right. The id is reported after the pairing fields.
  const auto voices = x7l::group_voices(Json::array({l, r}), 5);
  EXPECT_EQ(voices[0]["mismatch_fields"].dump(), R"(["loop_start","waveform_program_id"])");
  r["loop_start"] = 10;
  r["waveform_program_id"] = 5;
  EXPECT_EQ(x7l::group_voices(Json::array({l, r}), 5).size(), 1u);
}
