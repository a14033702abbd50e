/*
 * Checks two steps of envelope handling: the analysis, which gives the same envelope for silent
 * and loud audio, and the unification, which rewrites a list of region records in place.
 * Unification groups regions by layer, takes the median of each ampeg_ field and writes it to that
 * key and to its short twin, such as decay. The tests also pin what is left changed when a bad
 * record makes it throw.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/errors.hpp"
#include "sampling/engine/envelope.hpp"

namespace qm::sampling {
namespace {

const Json DEFAULT_ENVELOPE = {
    {"ampeg_attack", 0.0}, {"ampeg_decay", 2.0}, {"ampeg_sustain", 100.0}, {"ampeg_release", 0.5}};

TEST(AdsrEnvelope, FixedDefaultWhateverTheTake) {
  AudioBuffer<float> silent(2, 100, 0.0f);
  AudioBuffer<float> loud(1, 1000, 1.0f);
  EXPECT_EQ(analyze_adsr_envelope(silent, 48000), DEFAULT_ENVELOPE);
  Json first = analyze_adsr_envelope(loud, 44100, 999);
  EXPECT_EQ(first, DEFAULT_ENVELOPE);
  // Changing the returned object must not reach the next call's result, as it would if both shared
  // one default.
  first["ampeg_decay"] = 9.0;
  EXPECT_EQ(analyze_adsr_envelope(loud, 44100, 0), DEFAULT_ENVELOPE);
}

// A discarded layer leaves layerIndex out, while a null layer writes the key with a null value;
// the grouping test needs both forms.
Json region(Json layer, Json fields) {
  Json r = Json::object();
  if (!layer.is_discarded()) r["layerIndex"] = layer;
  for (const auto& [k, v] : fields.items()) r[k] = v;
  return r;
}

TEST(AdsrUnify, MedianRoundedAndMirrored) {
  // Sorted, the values are 1.0, 2.5, 3.0, so the median is 2.5; a mean would give about 2.17.
  std::vector<Json> regions = {region(1, {{"ampeg_decay", 1.0}}), region(1, {{"ampeg_decay", 3.0}}),
                               region(1, {{"ampeg_decay", 2.5}})};
  unify_adsr_across_regions(regions);
  for (const auto& r : regions) {
    EXPECT_EQ(r["ampeg_decay"], 2.5);
    EXPECT_EQ(r["decay"], 2.5);
    EXPECT_FALSE(r.contains("attack"));
  }
  struct Case {
    double a, b, expected;
    const char* key;
  };
  // With two values the median is the mean of both. Attack 0.000015 rounds to 0.0 while 0.015
  // survives; sustain is rounded more coarsely, 97.126 to 97.13.
  const Case cases[] = {{0.01, 0.02, 0.015, "ampeg_attack"},
                        {0.00001, 0.00002, 0.0, "ampeg_attack"},
                        {97.123, 97.129, 97.13, "ampeg_sustain"}};
  for (const auto& c : cases) {
    std::vector<Json> two = {region(0, {{c.key, c.a}}), region(0, {{c.key, c.b}})};
    unify_adsr_across_regions(two);
    EXPECT_DOUBLE_EQ(two[0][c.key].get<double>(), c.expected) << c.key;
    EXPECT_EQ(two[0][c.key], two[1][c.key]);
  }
}

TEST(AdsrUnify, LayersGroupedInFirstSeenOrderAndLogged) {
  std::vector<Json> regions = {
      region(2, {{"ampeg_attack", 0.2}}),
      region(Json::value_t::discarded, {{"ampeg_attack", 0.0}}),
      region(nullptr, {{"ampeg_attack", 0.1}}),
      region("2", {{"ampeg_attack", 0.4}, {"ampeg_release", "0.5"}}),
      region(1, {{"ampeg_release", nullptr}, {"release", 7.0}}),
  };
  set_log_detail(true);  // a line per layer: the debug level's
  testing::internal::CaptureStderr();
  unify_adsr_across_regions(regions);
  const std::string err = testing::internal::GetCapturedStderr();
  // The switch outlives the call, so it is turned off again before other tests capture stderr.
  set_log_detail(false);
  // Layer 2 ("2" joins it) first, then layer 0 (absent and null), then layer 1.
  EXPECT_EQ(err, "[ADSR UNIFY] layer 2: 2 regions -> atk=0.3 dec=None sus=None rel=0.5\n"
                 "[ADSR UNIFY] layer 0: 2 regions -> atk=0.05 dec=None sus=None rel=None\n"
                 "[ADSR UNIFY] layer 1: 1 regions -> atk=None dec=None sus=None rel=None\n");
  EXPECT_EQ(regions[0]["ampeg_release"], 0.5);  // a region without the field receives the layer's value
  EXPECT_EQ(regions[0]["release"], 0.5);
  EXPECT_EQ(regions[1]["attack"], 0.05);
  EXPECT_TRUE(regions[4]["ampeg_release"].is_null());  // no value in the layer: untouched
  EXPECT_EQ(regions[4]["release"], 7.0);
}

TEST(AdsrUnify, EmptyListAndBadValues) {
  std::vector<Json> none;
  testing::internal::CaptureStderr();
  unify_adsr_across_regions(none);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The unreadable layer is met during grouping, before anything is written, so even the valid
  // first region stays as it was.
  std::vector<Json> bad_layer = {region(0, {{"ampeg_attack", 0.1}}), region("two", {{"ampeg_attack", 0.3}})};
  const std::vector<Json> before = bad_layer;
  EXPECT_THROW(unify_adsr_across_regions(bad_layer), Error);
  EXPECT_EQ(bad_layer, before);

  // The first group is written before the second one fails.
  std::vector<Json> bad_value = {region(0, {{"ampeg_attack", 0.1}}), region(0, {{"ampeg_attack", 0.3}}),
                                 region(1, {{"ampeg_decay", "slow"}})};
  testing::internal::CaptureStderr();
  EXPECT_THROW(unify_adsr_across_regions(bad_value), Error);
  // The text is dropped, but the capture has to be closed: GoogleTest allows one stderr capture at
  // a time.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad_value[0]["attack"], 0.2);
  EXPECT_FALSE(bad_value[2].contains("decay"));

  std::vector<Json> not_records = {Json::array({1, 2})};
  EXPECT_THROW(unify_adsr_across_regions(not_records), ValueError);
}

}  // namespace
}  // namespace qm::sampling
