// The value rules every reader and writer applies to region fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/region_schema.hpp"

namespace qm::model {
namespace {

// Pins down how loosely typed JSON region fields turn into whole numbers, switches, loop modes and
// tunings. The tables push raw values through one helper each, and SCOPED_TRACE names the row that
// failed. Numbers, numeric text, null, NaN, infinity and containers each have their own outcome,
// so a change to the shared parsing can shift several tables at once. The last tests cover the key
// lookup and the published field and extension lists.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(RegionClipInt, RoundsHalfToEvenClampsAndFallsBack) {
  struct Case {
    Json value;
    Json expected;
  };
  // Text is trimmed and read as a number, so "1e2" gives 100 and "9_0" gives 90. Ties go to the
  // even neighbour: 60.5 becomes 60, 61.5 becomes 62. Null, NaN, containers and text without a
  // number take the default 60. The largest unsigned value must end at 127; wrapped into a signed
  // integer it would be -1 and clip to 0.
  const Case cases[] = {
      {"64.5", 64},
      {" 65.5 ", 66},
      {200, 127},
      {-3, 0},
      {true, 1},
      {false, 0},
      {nullptr, 60},
      {"", 60},
      {"C4", 60},
      {"nan", 60},
      {kNaN, 60},
      {Json::array({1}), 60},
      {Json::object(), 60},
      {"1e2", 100},
      {-0.5, 0},
      {60.5, 60},
      {61.5, 62},
      {"9_0", 90},
      {1e300, 127},
      {-1e300, 0},
      {std::uint64_t{18446744073709551615ull}, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json got = clip_int(c.value, 0, 127, Json(60));
    // Json compares 60 and 60.0 as equal, so the integer type needs a check of its own.
    EXPECT_TRUE(got.is_number_integer());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RegionClipInt, DefaultIsNotClippedAndLowWinsOverHigh) {
  EXPECT_EQ(clip_int(Json(nullptr), 0, 127, Json(200)), Json(200));
  EXPECT_EQ(clip_int(Json("x"), 0, 127, Json("kept")), Json("kept"));
  // With the bounds reversed the low one is applied last: 5 is cut to 3, then raised to 10.
  EXPECT_EQ(clip_int(Json(5), 10, 3, Json(0)), Json(10));
  EXPECT_EQ(clip_int(Json(2.5), 0, 1073741824, std::int64_t{0}), 2);
  // Cut to 32 bits, 5000000000 would be 705032704 and pass as in range, so the clip has to happen
  // at full width.
  EXPECT_EQ(clip_int(Json(5000000000LL), 0, 1073741824, std::int64_t{0}), 1073741824);
}

// Unlike NaN, infinity does not take the default, whether it comes as a number or as text in any
// case with spaces around it. Callers have to be ready for the exception.
TEST(RegionClipInt, InfinityIsAnOverflowNotAFallback) {
  for (const Json& v : {Json(kInf), Json(-kInf), Json("inf"), Json(" -Infinity "), Json("INF")}) {
    SCOPED_TRACE(v.dump());
    EXPECT_THROW(clip_int(v, 0, 127, Json(60)), OverflowError);
  }
}

TEST(RegionFlagOn, LooseSwitchReading) {
  struct Case {
    Json value;
    bool expected;
  };
  // Text is on only for certain words after trimming and lowering case, so "1" is on while "1.0"
  // and "y" are off. Numbers are on when they differ from zero, which NaN does. A filled array is
  // still off.
  const Case cases[] = {
      {" YES ", true},
      {"On", true},
      {"true", true},
      {"1", true},
      {2, true},
      {0.5, true},
      {kNaN, true},
      {true, true},
      {"y", false},
      {"1.0", false},
      {"enabled", false},
      {nullptr, false},
      {Json::array({1}), false},
      {0, false},
      {0.0, false},
      {false, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(flag_on(c.value), c.expected);
  }
}

TEST(RegionLoopMode, SpellingsAndPoints) {
  struct Case {
    Json raw, start, end;
    const char* expected;
  };
  // Numeric points are cut to whole frames before the end is compared with the start: 10.9 and
  // 11.2 become 10 and 11 and loop, 10.9 and 10.2 both become 10 and do not. Text has to be a
  // whole number already, so "10.5" turns the loop off. An unlisted mode such as "alternate" still
  // counts as a forward loop.
  const Case cases[] = {
      {"loop_continuous", 100, 2000, "loop_forward"},
      {"loop_continuous", 2000, 2000, "loop_off"},
      {"loop_forward", nullptr, nullptr, "loop_off"},
      {"loop_forward", 100, nullptr, "loop_off"},
      {" One_Shot ", 0, 100, "loop_off"},
      {nullptr, 0, 100, "loop_off"},
      {0, 0, 100, "loop_off"},
      {1, 0, 100, "loop_forward"},
      {true, 0, 100, "loop_forward"},
      {"forward", "10", "20", "loop_forward"},
      {"forward", "10.5", "20", "loop_off"},
      {"forward", 10.9, 11.2, "loop_forward"},
      {"forward", 10.9, 10.2, "loop_off"},
      {"NONE", 0, 100, "loop_off"},
      {"oneshot", 0, 100, "loop_off"},
      {"alternate", 0, 100, "loop_forward"},
      {"forward", kNaN, 100, "loop_off"},
      {"forward", "abc", 100, "loop_off"},
      {Json::array(), 0, 100, "loop_off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.dump() + " " + c.start.dump() + " " + c.end.dump());
    EXPECT_EQ(canonical_loop_mode(c.raw, c.start, c.end), c.expected);
  }
  EXPECT_THROW(canonical_loop_mode("forward", 0, kInf), OverflowError);
  // A no-loop spelling answers before the points are looked at.
  EXPECT_EQ(canonical_loop_mode("off", 0, kInf), "loop_off");
}

TEST(RegionTuneSemitones, ExplicitTuneThenCoarsePlusFine) {
  struct Case {
    const char* region;
    double expected;
  };
  // A readable "tune" wins even when it is 0. Otherwise the result is coarse plus fine / 100, as
  // in 2 + 50 / 100 = 2.5. One unreadable part drops both, so coarse 3 with fine "x" gives 0.
  const Case cases[] = {
      {R"({"tune": 0.5})", 0.5},
      {R"({"tune": "abc", "coarse_tune": 2, "fine_tune": 50})", 2.5},
      {R"({"tune": "", "coarse_tune": -1, "fine_tune": -25})", -1.25},
      {R"({})", 0.0},
      {R"({"coarse_tune": 3, "fine_tune": "x"})", 0.0},
      {R"({"tune": 0, "coarse_tune": 12})", 0.0},
      {R"({"tune": null, "coarse_tune": "2", "fine_tune": false})", 2.0},
      {R"({"tune": " -0.25 "})", -0.25},
      {R"({"tune": [1], "coarse_tune": 1})", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(tune_semitones(Json::parse(c.region)), c.expected);
  }
  EXPECT_TRUE(std::isinf(tune_semitones(Json{{"tune", "inf"}})));
}

TEST(RegionSplitTune, WholeCentsFromEitherFieldSet) {
  struct Case {
    const char* region;
    double cents;
    std::int64_t coarse, fine;
  };
  // The split cuts toward zero, so both parts keep the sign of the total: -147 cents is -1 and
  // -47, not -2 and 53. Coarse 1 with fine -30 is first joined to 70 cents, then split into 0 and
  // 70.
  const Case cases[] = {
      // A reader that fills only "tune" (semitones).
      {R"({"tune": 0.49})", 49.0, 0, 49},
      {R"({"tune": 0.3})", 30.0, 0, 30},
      {R"({"tune": -0.47})", -47.0, 0, -47},
      {R"({"tune": -1.47})", -147.0, -1, -47},
      {R"({"tune": 2.5})", 250.0, 2, 50},
      // Readers that fill semitones and cents apart.
      {R"({"coarse_tune": 1, "fine_tune": -30})", 70.0, 0, 70},
      {R"({"coarse_tune": -2, "fine_tune": 0})", -200.0, -2, 0},
      {R"({"fine_tune": 150})", 150.0, 1, 50},
      {R"({})", 0.0, 0, 0},
      {R"({"tune": "nan"})", kNaN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    const Json region = Json::parse(c.region);
    // NaN equals nothing, itself included, so EXPECT_NEAR could not match it. The split must still
    // give 0 and 0.
    if (std::isnan(c.cents)) {
      EXPECT_TRUE(std::isnan(tune_cents(region)));
    } else {
      EXPECT_NEAR(tune_cents(region), c.cents, 1e-9);
    }
    const TuneSplit split = split_tune(region);
    EXPECT_EQ(split.coarse, c.coarse);
    EXPECT_EQ(split.fine, c.fine);
  }
}

TEST(RegionFirst, NullSkippedEmptyValuesCount) {
  const Json r = Json::parse(R"({"lokey": null, "low_key": 0, "loKey": 50})");
  // Keys are tried in list order. The null under "lokey" is passed over, and the 0 under "low_key"
  // counts as a value, so 50 is not reached.
  EXPECT_EQ(first(r, LOKEY_KEYS), Json(0));
  EXPECT_EQ(first(r, {"absent", "loKey"}), Json(50));
  EXPECT_TRUE(first(r, {"absent"}).is_null());
  EXPECT_TRUE(first(Json("not a record"), {"x"}).is_null());
}

TEST(RegionVocabulary, PublishedLists) {
  EXPECT_EQ(CANONICAL_FIELDS.front(), "sample");
  EXPECT_EQ(CANONICAL_FIELDS.back(), "playable");
  EXPECT_EQ(AUDIO_SAMPLE_EXTS.size(), 12u);
  EXPECT_EQ(AUDIO_SAMPLE_EXTS.back(), ".ncw");
  // The playable extensions must open the longer list in the same order. A new playable one
  // therefore goes into both lists at the same position.
  for (std::size_t i = 0; i < PLAYABLE_SAMPLE_EXTS.size(); ++i)
    EXPECT_EQ(AUDIO_SAMPLE_EXTS[i], PLAYABLE_SAMPLE_EXTS[i]);
  // The field's own name leads its key list, so a lookup in list order meets it before the other
  // spellings.
  for (const LegacyAlias& alias : LEGACY_ALIASES) EXPECT_EQ(alias.keys.front(), alias.field);
}

}  // namespace
}  // namespace qm::model
