/*
 * Pins down, through tables of input and expected result, how loosely typed JSON fields become
 * drum-kit values: numbers, choke groups, region settings, velocity bands, random slices, names,
 * ids and paths. Most tests declare a local Case struct, loop over rows and print the offending
 * input on failure, so a new rule usually means a new row. Results returned as Json can differ in
 * kind as well as value, so expect_same compares both for the number readers, and some later tests
 * compare element types or dumped text as well. Refused input is checked apart from the tables, by
 * exception type and, for ranges and counts, by exact message. The tests share no changing state
 * and can run in any order, though the id test needs the sha1sum tool.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_values.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "model/sf2_units.hpp"
#include "sfz_test_support.hpp"

namespace qm::formats::sfz {
namespace {

// NaN is unequal to itself, so a row expecting it has to go through expect_same; a plain EXPECT_EQ
// would fail on a correct result.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Same kind and value: 1 and 1.0 are different results here.
void expect_same(const Json& got, const Json& want, const std::string& where) {
  // Json equality compares numbers across kinds, so 1 equals 1.0 there. This separate type check
  // is what catches an integer returned where a float is due.
  EXPECT_EQ(got.type(), want.type()) << where << ": got " << value_repr(got) << ", want " << value_repr(want);
  if (want.is_number_float() && std::isnan(want.get<double>())) {
    EXPECT_TRUE(got.is_number_float() && std::isnan(got.get<double>())) << where;
  } else {
    EXPECT_EQ(got, want) << where << ": got " << value_repr(got);
  }
}

TEST(SfzCoercion, AsIntTable) {
  const Json F = "fb";  // a fallback of another kind shows it is returned as given
  struct Case {
    Json value;
    Json want;
  };
  // Text may have outer blanks, a sign and single underscores between digits, but a fraction,
  // exponent, hex prefix, or doubled or leading underscore gives the fallback. Real floats are
  // accepted and cut towards zero, so 12.9 gives 12 and -12.9 gives -12, while the text "12.5" is
  // refused. The last rows, with 1e300, a 20-digit text and the largest unsigned 64-bit value, do
  // not fit a signed 64-bit integer and fall back too.
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"  12 ", 12},
      {"1_000", 1000},
      {"-7", -7},
      {"12.5", F},
      {"1e3", F},
      {"0x10", F},
      {"1__0", F},
      {"_1", F},
      {"   ", F},
      {"", F},
      {nullptr, F},
      {12.9, 12},
      {-12.9, -12},
      {true, 1},
      {false, 0},
      {NaN, F},
      {Json::array({1}), F},
      {Json::object({{"a", 1}}), F},
      {36, 36},
      {1e300, F},
      {"99999999999999999999", F},
      {Json(std::numeric_limits<std::uint64_t>::max()), F},
  };
  for (const auto& c : cases) expect_same(as_int(c.value, F), c.want, "as_int(" + value_repr(c.value) + ")");
  // The default fallback is null.
  EXPECT_TRUE(as_int("abc").is_null());
  EXPECT_TRUE(as_int("").is_null());
}

TEST(SfzCoercion, AsIntOfInfinityOverflows) {
  // Infinity throws even when a fallback is passed, unlike NaN and 1e300 in the table above, so
  // callers cannot rely on the fallback for it.
  EXPECT_THROW(as_int(Inf), model::OverflowError);
  EXPECT_THROW(as_int(-Inf, 5), model::OverflowError);
}

TEST(SfzCoercion, AsFloatTable) {
  const Json F = "fb";
  struct Case {
    Json value;
    Json want;
  };
  // Integers and booleans must come back as floats: 7 gives 7.0 and true gives 1.0. Underscores
  // follow the integer rule, so "1_0.5" is 10.5 and "1__0" falls back. Infinity, as a number or as
  // text, is a valid result here, where as_int throws.
  const Case cases[] = {
      {"1e-3", 0.001},     {" 2 ", 2.0}, {".5", 0.5}, {"5.", 5.0},  {"1_0.5", 10.5}, {"nan", NaN},
      {"-Infinity", -Inf}, {"INF", Inf}, {"abc", F},  {"1__0", F},  {"", F},         {nullptr, F},
      {true, 1.0},         {false, 0.0}, {7, 7.0},    {-0.0, -0.0}, {Inf, Inf},      {Json::array(), F},
  };
  for (const auto& c : cases) expect_same(as_float(c.value, F), c.want, "as_float(" + value_repr(c.value) + ")");
  // Without a fallback the result is 0.0, not the null that as_int gives, so a caller cannot tell
  // an absent value from a real zero.
  expect_same(as_float(nullptr), 0.0, "default fallback");
  expect_same(as_float(""), 0.0, "default fallback");
}

TEST(SfzChoke, ActiveValues) {
  // Outer blanks are ignored, but the spelling must then match exactly: "none", "None" and "null"
  // switch choking off, while "NONE" and "Null" in the next list count as group names. Zero works
  // the same way: 0, 0.0, "0" and "0.0" are off, but "00", "0.00" and -0.0 are on. Even false is
  // an active value.
  const Json inactive[] = {nullptr, "", "   ", "0", " 0 ", 0, 0.0, "0.0", "none", "None", "null"};
  for (const auto& v : inactive) EXPECT_FALSE(is_active_choke(v)) << value_repr(v);
  const Json active[] = {"NONE", "Null", "00", "0.00", -0.0, false, true, 1, "kick", -3};
  for (const auto& v : active) EXPECT_TRUE(is_active_choke(v)) << value_repr(v);
}

TEST(SfzChoke, OrderedChokedBy) {
  struct Case {
    Json assignment;
    Json want;
  };
  // Inactive ids are dropped, duplicates stay, and the order is that of the text forms, not of the
  // numbers: 10, 9 and "2" come out as 10, "2", 9 because "10" sorts before "2" and "2" before
  // "9".
  const Case cases[] = {
      {{{"chokedByGroupIds", {"hh", "0", nullptr, "crash", "hh"}}}, {"crash", "hh", "hh"}},
      {{{"chokedByGroupIds", {10, 9, "2"}}}, {10, "2", 9}},
      // Equal text forms keep their order; the elements stay as they were.
      {{{"chokedByGroupIds", {"1", 1, "0"}}}, {"1", 1}},
      {{{"chokedByGroupIds", {1, "1"}}}, {1, "1"}},
      {nullptr, Json::array()},
      {Json::object(), Json::array()},
      {{{"chokedByGroupIds", nullptr}}, Json::array()},
      // A text is walked by characters, a record by its keys.
      {{{"chokedByGroupIds", "b0a"}}, {"a", "b"}},
      {{{"chokedByGroupIds", {{"z", 1}, {"none", 2}, {"k", 3}}}}, {"k", "z"}},
  };
  for (const auto& c : cases) {
    const Json got = ordered_choked_by(c.assignment);
    EXPECT_EQ(got, c.want) << c.assignment.dump();
    // Checks that sorting by text did not turn 1 into "1" or an integer into a float. Both sizes
    // bound the loop, so a wrong length is reported by the comparison above instead of indexing
    // past the end.
    for (std::size_t i = 0; i < got.size() && i < c.want.size(); ++i) EXPECT_EQ(got[i].type(), c.want[i].type());
  }
  // A missing or null list means no chokes, but a number or boolean in its place is an error, and
  // so is an assignment that is itself an array.
  EXPECT_THROW(ordered_choked_by({{"chokedByGroupIds", 5}}), TypeError);
  EXPECT_THROW(ordered_choked_by({{"chokedByGroupIds", true}}), TypeError);
  EXPECT_THROW(ordered_choked_by(Json::array({1})), TypeError);
}

TEST(SfzChoke, GroupNumbersByTextOrder) {
  struct Case {
    Json ids;
    Json want;
  };
  // Active ids are reduced to distinct text forms, sorted, and numbered from 1001. For 2, "10" and
  // 1 the order is "1", "10", "2", giving 1001, 1002 and 1003. So 3 and "3" share one number,
  // while 1 and 1.0 get two because their texts differ. Capitals sort before small letters, and
  // outer blanks stay part of the key, so " hh" and "hh" are separate groups.
  const Case cases[] = {
      {Json::array(), Json::object()},
      {{nullptr, "", " ", 0, "0", 0.0, "none", "None", "null"}, Json::object()},
      {{"hh", "hh", "kick"}, {{"hh", 1001}, {"kick", 1002}}},
      {{2, "10", 1}, {{"1", 1001}, {"10", 1002}, {"2", 1003}}},
      {{3, "3"}, {{"3", 1001}}},
      {{"b", "A", "a"}, {{"A", 1001}, {"a", 1002}, {"b", 1003}}},
      {{" hh", "hh"}, {{" hh", 1001}, {"hh", 1002}}},
      {{1, 1.0}, {{"1", 1001}, {"1.0", 1002}}},
      {{false, "NONE", -1}, {{"-1", 1001}, {"False", 1002}, {"NONE", 1003}}},
  };
  for (const auto& c : cases) {
    const Json got = assign_choke_group_numbers(c.ids);
    EXPECT_EQ(got, c.want) << c.ids.dump();
    // Key order is part of the map.
    EXPECT_EQ(got.dump(), c.want.dump());
  }
  // The same ids in another order give the same map.
  EXPECT_EQ(assign_choke_group_numbers({"kick", 2, "hh", "10"}).dump(),
            assign_choke_group_numbers({"10", "hh", "kick", 2}).dump());
}

TEST(SfzRegionReaders, RoundRobin) {
  struct Case {
    Json region;
    std::int64_t want;
  };
  // A value that yields no usable index passes the search on to the next key: 0 and "x" are
  // skipped, and round_robin is tried before rr. A fraction is cut, so 2.7 gives 2. With nothing
  // usable, or just a negative number, the result is 1.
  const Case cases[] = {
      {{{"roundRobinIndex", 0}, {"rr", 3}}, 3},
      {{{"roundRobin", "2"}}, 2},
      {{{"seq_position", 2.7}}, 2},
      {{{"rr", -1}}, 1},
      {Json::object(), 1},
      {{{"roundRobinIndex", "x"}, {"round_robin", 4}, {"rr", 9}}, 4},
      {{{"roundRobinIndex", true}, {"rr", 5}}, 1},  // true reads as 1
  };
  for (const auto& c : cases) EXPECT_EQ(region_round_robin(c.region), c.want) << c.region.dump();
  // Infinity is not treated as unreadable and skipped; it throws, as it does in as_int.
  EXPECT_THROW(region_round_robin({{"rr", Inf}}), model::OverflowError);
  EXPECT_THROW(region_round_robin(Json::array()), TypeError);
}

TEST(SfzRegionReaders, SourcePath) {
  // The order of preference belongs to the reader, not to the region: absolute_path wins over
  // sample even when listed second. Empty text counts as absent, a number is turned into text, and
  // with no path at all the result is null.
  EXPECT_EQ(region_source_path({{"absolute_path", ""}, {"filePath", "/a/b.wav"}}), "/a/b.wav");
  EXPECT_EQ(region_source_path({{"sample", 5}}), "5");
  EXPECT_EQ(region_source_path({{"sample", "s.wav"}, {"absolute_path", "/x/s.wav"}}), "/x/s.wav");
  EXPECT_EQ(region_source_path({{"samplePath", " /p.wav "}}), " /p.wav ");  // not trimmed
  EXPECT_TRUE(region_source_path(Json::object()).is_null());
}

TEST(SfzRegionReaders, TriggerMode) {
  struct Case {
    Json region;
    Json want;
  };
  // Case, outer blanks and the choice of hyphen, underscore or joined words do not matter, so
  // "ReleaseKey" and "release-key" both give RELEASE_KEY. An empty triggerMode lets the next key
  // speak.
  const Case cases[] = {
      {{{"triggerMode", "Release"}}, "RELEASE"},
      {{{"triggerMode", ""}, {"trigger", " release_key "}}, "RELEASE_KEY"},
      {{{"trigger", "ReleaseKey"}}, "RELEASE_KEY"},
      {{{"trigger", "release-key"}}, "RELEASE_KEY"},
      {{{"triggerMode", "attack"}, {"trigger", "release"}}, "ATTACK"},  // the first true value decides
      {{{"type", "rel"}}, "RELEASE"},
      {{{"trigger", "first"}}, "ATTACK"},
      {Json::object(), "ATTACK"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_trigger_mode(c.region), c.want) << c.region.dump();
  // The word "attack" is not a recognised value in its own right: it yields the fallback, which is
  // ATTACK unless the caller passes another. With null or 7 passed, that comes back unchanged.
  EXPECT_TRUE(region_trigger_mode({{"trigger", "attack"}}, nullptr).is_null());
  EXPECT_EQ(region_trigger_mode({{"trigger", "attack"}}, 7), 7);
}

TEST(SfzRegionReaders, PlaybackMode) {
  struct Case {
    Json region;
    Json want;
  };
  // Matching is stricter than for triggers: case and outer blanks are ignored, but "gated-no-loop"
  // and "loop continuous" are unknown and end as ONE_SHOT. In the last row the unknown
  // playbackMode still settles the matter, and the valid loop_mode beside it is not consulted.
  const Case cases[] = {
      {{{"playbackMode", "One_Shot"}}, "ONE_SHOT"},
      {{{"playbackMode", "oneshot"}}, "ONE_SHOT"},
      {{{"loop_mode", "loop_off"}}, "GATED_NO_LOOP"},
      {{{"loop_mode", "no_loop"}}, "GATED_NO_LOOP"},
      {{{"loop_mode", "gated_no_loop"}}, "GATED_NO_LOOP"},
      {{{"loop_mode", "loop_forward"}}, "ONE_SHOT"},
      {{{"playbackMode", "LOOP_SUSTAIN"}}, "LOOP_SUSTAIN"},
      {{{"playbackMode", " loop_continuous "}}, "LOOP_CONTINUOUS"},
      {{{"playbackMode", "gated-no-loop"}}, "ONE_SHOT"},
      {{{"playbackMode", "loop continuous"}}, "ONE_SHOT"},
      {{{"playbackMode", "loop_forward"}, {"loop_mode", "loop_sustain"}}, "ONE_SHOT"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_playback_mode(c.region), c.want) << c.region.dump();
  EXPECT_TRUE(region_playback_mode(Json::object(), nullptr).is_null());
}

TEST(SfzRegionReaders, Reverse) {
  struct Case {
    Json region;
    bool want;
  };
  // A reverse key that is not null decides by truthiness, and direction is then ignored. The text
  // "false" is non-empty and so counts as true, while 0 counts as false even beside direction
  // "reverse". A null reverse hands over to direction, compared without case or outer blanks.
  const Case cases[] = {
      {{{"reverse", true}}, true},
      {{{"reverse", false}, {"direction", "reverse"}}, false},
      {{{"reverse", "false"}}, true},
      {{{"reverse", 0}, {"direction", "reverse"}}, false},
      {{{"reverse", nullptr}, {"direction", " Reverse "}}, true},
      {{{"direction", "forward"}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(region_reverse(c.region), c.want) << c.region.dump();
}

TEST(SfzRegionReaders, Loop) {
  struct Case {
    Json region;
    Json want;
  };
  const Json none = nullptr;
  // Just the boolean false in loopEnabled turns the loop off; 0 and "" do not. Both ends must be
  // readable, and an unreadable loop_start gives way to loopStart. Values are converted but not
  // checked for order or sign, so 900 to 100 and -4 to -1 pass through unchanged.
  const Case cases[] = {
      {{{"loop_start", 100}, {"loop_end", 2000}}, {{"start", 100}, {"end", 2000}}},
      {{{"loopStart", "100"}, {"loopEnd", 2000.9}}, {{"start", 100}, {"end", 2000}}},
      {{{"loopEnabled", false}, {"loop_start", 1}, {"loop_end", 2}}, none},
      {{{"loopEnabled", 0}, {"loop_start", 1}, {"loop_end", 2}}, {{"start", 1}, {"end", 2}}},
      {{{"loopEnabled", ""}, {"loop_start", 1}, {"loop_end", 2}}, {{"start", 1}, {"end", 2}}},
      {{{"loop_start", 100}}, none},
      {{{"loop_start", "x"}, {"loopStart", 5}, {"loop_end", 9}}, {{"start", 5}, {"end", 9}}},
      {{{"loop_start", 900}, {"loop_end", 100}}, {{"start", 900}, {"end", 100}}},
      {{{"loop_start", true}, {"loop_end", 5}}, {{"start", 1}, {"end", 5}}},
      {{{"loop_start", -4}, {"loop_end", -1}}, {{"start", -4}, {"end", -1}}},
  };
  for (const auto& c : cases) {
    const Json got = region_loop(c.region);
    EXPECT_EQ(got, c.want) << c.region.dump();
    // The dumped text also fixes the key order, start before end; a null result has no keys to
    // check.
    if (got.is_object()) {
      EXPECT_EQ(got.dump(), c.want.dump()) << "key order";
    }
  }
  EXPECT_THROW(region_loop({{"loop_start", Inf}, {"loop_end", 5}}), model::OverflowError);
}

TEST(SfzVelocityBands, TableOfCounts) {
  using Bands = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Each listed upper end is 127 * i / n rounded down, and the next band starts one higher. For n
  // = 5 the quotients 25.4, 50.8, 76.2, 101.6 and 127 give the ends 25, 50, 76, 101 and 127.
  // Velocity 0 belongs to no band.
  EXPECT_EQ(derive_velocity_ranges(1), (Bands{{1, 127}}));
  EXPECT_EQ(derive_velocity_ranges(2), (Bands{{1, 63}, {64, 127}}));
  EXPECT_EQ(derive_velocity_ranges(3), (Bands{{1, 42}, {43, 84}, {85, 127}}));
  EXPECT_EQ(derive_velocity_ranges(4), (Bands{{1, 31}, {32, 63}, {64, 95}, {96, 127}}));
  EXPECT_EQ(derive_velocity_ranges(5), (Bands{{1, 25}, {26, 50}, {51, 76}, {77, 101}, {102, 127}}));
  EXPECT_EQ(derive_velocity_ranges(6), (Bands{{1, 21}, {22, 42}, {43, 63}, {64, 84}, {85, 105}, {106, 127}}));
  EXPECT_EQ(derive_velocity_ranges(7), (Bands{{1, 18}, {19, 36}, {37, 54}, {55, 72}, {73, 90}, {91, 108}, {109, 127}}));
  EXPECT_EQ(derive_velocity_ranges(8),
            (Bands{{1, 15}, {16, 31}, {32, 47}, {48, 63}, {64, 79}, {80, 95}, {96, 111}, {112, 127}}));
  const Bands all = derive_velocity_ranges(127);
  ASSERT_EQ(all.size(), 127u);
  // At the largest count each band holds a single velocity, stored at index v - 1.
  for (std::int64_t v = 1; v <= 127; ++v) EXPECT_EQ(all[v - 1], std::make_pair(v, v));
}

TEST(SfzVelocityBands, ContiguousForEveryCount) {
  for (std::int64_t n = 1; n <= MAX_VELOCITY_LAYERS; ++n) {
    const auto bands = derive_velocity_ranges(n);
    // Must stop the test on a mismatch, because front() and back() below need a non-empty list.
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(bands.front().first, 1);
    EXPECT_EQ(bands.back().second, 127);
    // Starting values lie at the opposite extremes, so the first band replaces them as needed. The
    // figures are end minus start, one less than the velocities covered, which cancels out in the
    // final difference.
    std::int64_t narrow = 127, wide = 0;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      EXPECT_LE(bands[i].first, bands[i].second) << n;
      if (i > 0) {
        EXPECT_EQ(bands[i].first, bands[i - 1].second + 1) << n;
      }
      narrow = std::min(narrow, bands[i].second - bands[i].first);
      wide = std::max(wide, bands[i].second - bands[i].first);
    }
    // The remainder of 127 / n has to be spread out, not piled onto one band: for n = 5 the bands
    // hold 25, 25, 26, 25 and 26 velocities.
    EXPECT_LE(wide - narrow, 1) << n;
  }
}

TEST(SfzVelocityBands, CountOutsideRangeRefused) {
  for (std::int64_t n : {0, 128, -1}) {
    try {
      derive_velocity_ranges(n);
      // Reached when no exception was thrown, which is itself a failure. The try block is used
      // instead of EXPECT_THROW because the message text is checked too.
      ADD_FAILURE() << n;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Velocity layer count must be between 1 and 127");
    }
  }
}

TEST(SfzRandomBounds, SlicesTileTheUnitInterval) {
  // Results are compared as exact doubles, so rewriting the arithmetic can break these rows by one
  // last digit.
  EXPECT_EQ(random_bounds(0, 1), std::make_pair(0.0, 1.0));
  EXPECT_EQ(random_bounds(1, 2), std::make_pair(0.5, 1.0));
  EXPECT_EQ(random_bounds(0, 3), std::make_pair(0.0, 0.3333333333333333));
  EXPECT_EQ(random_bounds(1, 3), std::make_pair(0.3333333333333333, 0.6666666666666666));
  EXPECT_EQ(random_bounds(2, 3), std::make_pair(0.6666666666666666, 1.0));
  for (std::int64_t n : {7, 10, 49}) {
    // Neighbouring slices must share the very same double. The smallest difference would leave a
    // gap or an overlap, where a random value picks no sample or two.
    for (std::int64_t i = 0; i + 1 < n; ++i) EXPECT_EQ(random_bounds(i, n).second, random_bounds(i + 1, n).first);
    // The last end must be exactly 1.0. Multiplying a rounded 1/49 by 49 falls just short of it,
    // which is why 49 is a useful count here.
    EXPECT_EQ(random_bounds(n - 1, n).second, 1.0);
  }
}

TEST(SfzRandomBounds, Refusals) {
  struct Case {
    std::int64_t index, count;
    const char* message;
  };
  // The count is tested before the index: 5 of 0 and -1 of -2 have a bad index as well, yet report
  // the count.
  const Case cases[] = {
      {3, 3, "Round Robin index is outside the valid range"}, {-1, 3, "Round Robin index is outside the valid range"},
      {0, 0, "Round Robin count must be positive"},           {5, 0, "Round Robin count must be positive"},
      {-1, -2, "Round Robin count must be positive"},
  };
  for (const auto& c : cases) {
    try {
      random_bounds(c.index, c.count);
      ADD_FAILURE() << c.index << "/" << c.count;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.index << "/" << c.count;
    }
  }
}

TEST(SfzNames, SanitizeName) {
  struct Case {
    Json name;
    Json want;
  };
  const Json F = "FALLBACK";
  // A run of forbidden or control characters becomes one "_", as does a pair of dots, so "a...b"
  // gives "a_.b"; a run of blanks becomes one space. Outer blanks, dots and underscores are then
  // stripped, and the Windows device names are matched against what is left: "Con." becomes "Con"
  // and then "_Con". The match covers the whole name, so "con.txt" and "com10" pass. Empty
  // results, null and 0 give the fallback, and length is not limited.
  const Case cases[] = {
      {"  Kick: Hard.. ", "Kick_ Hard"},
      {"a...b", "a_.b"},
      {"a/b\\c", "a_b_c"},
      {"x\ty", "x_y"},
      {"Tom  \u00a0 1", "Tom 1"},
      {" _.Snare_. ", "Snare"},
      {"con", "_con"},
      {"CON", "_CON"},
      {"Con.", "_Con"},
      {"nul ", "_nul"},
      {"COM1", "_COM1"},
      {"Lpt9", "_Lpt9"},
      {"con.txt", "con.txt"},
      {"com10", "com10"},
      {"lpt0", "lpt0"},
      {"com0", "com0"},
      {"con1", "con1"},
      {"CON 1", "CON 1"},
      {"..", F},
      {"", F},
      {nullptr, F},
      {0, F},
      {"<>:\"/\\|?*", F},
      {" . _ ..", F},
      {"a<<>>b", "a_b"},
      {"a\x01\x1f"
       "b",
       "a_b"},
      {"Kick\u2003Drum", "Kick Drum"},
      {12, "12"},
      {"\u05e7\u05d9\u05e7 \u05d0", "\u05e7\u05d9\u05e7 \u05d0"},
      {std::string(300, 'K'), std::string(300, 'K')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.name, F), c.want) << value_repr(c.name);
  EXPECT_EQ(sanitize_name(""), "Unnamed");
  // The fallback comes back as given, unsanitised and of any kind.
  EXPECT_EQ(sanitize_name("..", "a/b"), "a/b");
  EXPECT_TRUE(sanitize_name("..", nullptr).is_null());
}

TEST(SfzNames, SanitizeFilenameComponent) {
  struct Case {
    Json name;
    Json fallback;
    Json want;
  };
  // Blanks turn into underscores after the general clean-up: "Kick: Hard" becomes "Kick_ Hard" and
  // then "Kick__Hard", while the double blank in "a  b" has already shrunk to one. A fallback has
  // its blanks replaced too, but "_" is not stripped away to nothing.
  const Case cases[] = {
      {"Kick: Hard", "sample", "Kick__Hard"},
      {"Tom 1", "sample", "Tom_1"},
      {"con", "sample", "con"},  // the reserved-name "_" goes with the stripping
      {"", "sample", "sample"},
      {"", "_", "_"},
      {"", "Drum Kit", "Drum_Kit"},
      {"  __a  b__ ", "x", "a_b"},
      {"..", "mic", "mic"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename_component(c.name, c.fallback), c.want) << value_repr(c.name);
  EXPECT_EQ(sanitize_filename_component(nullptr), "sample");
}

// What sha1sum prints for the bytes, first 8 hex digits.
std::string sha1sum_prefix(const std::string& bytes) {
  test::ScratchDir dir("sha1");
  test::spit(dir.path() / "in", bytes);
  const auto out = dir.path() / "out";
  const std::string cmd = "sha1sum '" + (dir.path() / "in").string() + "' > '" + out.string() + "'";
  // The returned text can never equal an eight-digit id, so a failed command shows up as a
  // mismatch with a readable reason.
  if (std::system(cmd.c_str()) != 0) return "sha1sum failed";
  return test::slurp(out).substr(0, 8);
}

TEST(SfzNames, ShortStableIdMatchesSha1sum) {
  struct Case {
    std::vector<Json> parts;
    std::string joined;
  };
  // Parts are written as text and joined with the byte 0x1f before hashing, with null as "None"
  // and true as "True". The literals are split because a hex escape swallows any hex digit that
  // follows, so "\x1f" directly before b or 1 would name another character.
  const Case cases[] = {
      {{"abc"}, "abc"},
      {{"a", "b"},
       "a\x1f"
       "b"},
      {{"Samples/Kick/k1.wav"}, "Samples/Kick/k1.wav"},
      {{"\u05e1\u05e0\u05e8", "\u05d8\u05d5\u05dd"}, "\u05e1\u05e0\u05e8\x1f\u05d8\u05d5\u05dd"},
      {{36, 1.0, nullptr, true},
       "36\x1f"
       "1.0\x1fNone\x1fTrue"},
      {{}, ""},
  };
  // Skipping leaves the whole test, including the fixed digests below that do not need the tool.
  if (!test::tool_available("sha1sum")) GTEST_SKIP() << "sha1sum is not installed";
  for (const auto& c : cases) {
    const std::string id = short_stable_id(c.parts);
    EXPECT_EQ(id, sha1sum_prefix(c.joined)) << c.joined;
    EXPECT_EQ(id.size(), 8u);
  }
  EXPECT_EQ(short_stable_id({"abc"}), "a9993e36");
  EXPECT_EQ(short_stable_id({}), "da39a3ee");
  // Just the joined text is hashed. The number 1 and the text "1" therefore share an id, 1.0 has
  // its own, and a part that already contains the separator matches the same text given as two
  // parts.
  EXPECT_EQ(short_stable_id({1}), short_stable_id({"1"}));
  EXPECT_NE(short_stable_id({1}), short_stable_id({1.0}));
  EXPECT_EQ(short_stable_id({"a", "b"}), short_stable_id({"a\x1f"
                                                          "b"}));
}

TEST(SfzNames, CategoryForAssignment) {
  struct Case {
    Json assignment;
    std::string want;
  };
  // A category that is neither blank nor 0 wins over the name; known ones get their standard
  // spelling and others are cleaned like file names. Otherwise the name is searched for keywords,
  // which also match inside words: "Trim" contains "rim" and lands in Snare, "Bottom" contains
  // "tom" and lands in Toms. The order of the searches matters, since "kick snare" is a Kick.
  const Case cases[] = {
      {nullptr, "Other"},
      {Json::object(), "Other"},
      {{{"category", "   "}, {"name", ""}}, "Other"},
      {{{"category", "hihat"}, {"name", "Kick"}}, "HiHat"},
      {{{"category", " OTHER "}}, "Other"},
      {{{"category", "Percussion"}}, "Percussion"},
      {{{"category", "FX/Noise"}}, "FX_Noise"},
      {{{"category", ".."}}, "Other"},
      {{{"category", "con"}}, "_con"},
      {{{"category", 0}, {"name", "Snare"}}, "Snare"},
      {{{"name", "kick snare"}}, "Kick"},
      {{{"name", "Floor Tom"}}, "Toms"},
      {{{"name", "Rimshot"}}, "Snare"},
      {{{"name", "Trim"}}, "Snare"},
      {{{"name", "Bottom"}}, "Toms"},
      {{{"name", "Track 1"}}, "Toms"},
      {{{"name", "Cowbell"}}, "Cymbals"},
      {{{"name", "Ride Bell"}}, "Cymbals"},
      {{{"name", "Open HH"}}, "Other"},
      {{{"name", "Tambourine"}}, "Other"},
      {{{"name", "HI-HAT Closed"}}, "HiHat"},
      {{{"name", "Side Stick"}}, "Snare"},
      // Hebrew keywords, by their exact code points.
      {{{"name", "\u05de\u05e7\u05e6\u05d1 1"}}, "Kick"},
      {{{"name", "\u05d1\u05e1 \u05d3\u05e8\u05d0\u05dd"}}, "Kick"},
      {{{"name", "\u05e1\u05e0\u05e8"}}, "Snare"},
      {{{"name", "\u05e6'\u05d9\u05de\u05d1\u05dc \u05e4\u05ea\u05d5\u05d7"}}, "HiHat"},
      {{{"name", "\u05d8\u05d5\u05dd"}}, "Toms"},
      {{{"name", "\u05de\u05e6\u05d9\u05dc\u05d4"}}, "Cymbals"},
      // A typographic apostrophe or a no-break space is another keyword.
      {{{"name", "\u05e6\u2019\u05d9\u05de\u05d1\u05dc"}}, "Other"},
      {{{"name", "\u05d1\u05e1\u00a0\u05d3\u05e8\u05d0\u05dd"}}, "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(category_for_assignment(c.assignment), c.want) << c.assignment.dump();
  EXPECT_THROW(category_for_assignment(Json::array({1})), TypeError);
}

TEST(SfzNames, SafeRelativePaths) {
  // Rules apply to position and whole segments, not to mere characters: "..x" is an ordinary name,
  // "~" is allowed after the first segment, and "ab:" is too long to be a drive letter.
  const Json safe[] = {"Samples/Kick/kick_v1.wav", "kick.wav",    "..x/y.wav",        "ab:c/d.wav",
                       "Samples/~x.wav",           "a b/c d.wav", "\u05e7/\u05d1.wav"};
  for (const auto& p : safe) EXPECT_TRUE(is_safe_relative_path(p)) << p;
  // Refused are empty, "." and ".." segments, a leading slash or "~", a single letter followed by
  // a colon, any backslash, and values that are not text. A trailing slash counts as an empty last
  // segment.
  const Json unsafe[] = {"Samples/",
                         "Samples//kick.wav",
                         "./kick.wav",
                         "Samples/../kick.wav",
                         "/Samples/kick.wav",
                         "~/kick.wav",
                         "C:/kick.wav",
                         "c:kick.wav",
                         "a:b",
                         "Samples\\kick.wav",
                         "",
                         nullptr,
                         5,
                         "..",
                         "a/.",
                         Json::array({"a"})};
  for (const auto& p : unsafe) EXPECT_FALSE(is_safe_relative_path(p)) << p.dump();
}

}  // namespace
}  // namespace qm::formats::sfz
