/*
 * Table-driven checks of the helpers that turn loosely typed JSON values into channel modes, note
 * names and numbers. Each table pairs an input with its expected result, and a failed row prints
 * its input. Unusable input gives a default or the caller's fallback, except in the note namer,
 * which throws.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/errors.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::sampling {
namespace {

// Case and surrounding whitespace are ignored, the wide space U+3000 included, but the rest must
// match a whole name: "stereo-wide" falls back to "Auto".
TEST(SamplingValues, ChannelModeTable) {
  const struct {
    Json value;
    const char* mode;
  } cases[] = {
      {nullptr, "Auto"},
      {"", "Auto"},
      {false, "Auto"},
      {0, "Auto"},
      {Json::array(), "Auto"},
      {" MONO ", "Mono"},
      {"Stereo\n", "Stereo"},
      {"stereo-wide", "Auto"},
      {2, "Auto"},
      {true, "Auto"},
      {"mono", "Mono"},
      {"\u3000Stereo\u3000", "Stereo"},
      {Json::array({"mono"}), "Auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_channel_mode(c.value), c.mode) << c.value.dump();
}

// The octave is the note divided by 12, rounded down, minus 1. Note -13 rounds down to -2, so it
// lies in octave -3 with pitch class 11: "B-3". Notes outside 0 to 127 are still named.
TEST(SamplingValues, NoteNamesTable) {
  const struct {
    std::int64_t note;
    const char* name;
  } cases[] = {{0, "C-1"},  {21, "A0"},  {59, "B3"},   {60, "C4"},   {61, "C#4"}, {69, "A4"},
               {127, "G9"}, {-1, "B-2"}, {-12, "C-2"}, {-13, "B-3"}, {130, "A#9"}};
  for (const auto& c : cases) {
    EXPECT_EQ(midi_note_to_name(c.note), c.name) << c.note;
    EXPECT_EQ(midi_note_to_name(Json(c.note)), c.name) << c.note;
  }
}

// Even 60.0 is refused, though it equals a whole number.
TEST(SamplingValues, NoteNameRefusesNonIntegers) {
  for (const Json& bad : {Json(60.0), Json("60"), Json(nullptr), Json(true)})
    EXPECT_THROW(midi_note_to_name(bad), ValueError) << bad.dump();
}

// Halves round to the even neighbour: "2.5" gives 2 and "3.5" gives 4. 1e300 is finite but beyond
// 64 bits, so it gives the fallback.
TEST(SamplingValues, SafeIntParseTable) {
  const Json fallback = "FALLBACK";
  const struct {
    Json value;
    Json expected;
  } cases[] = {
      {"12", 12},
      {"12.6", 13},
      {" 7 ", 7},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {2.5, 2},
      {true, 1},
      {false, 0},
      {"1e3", 1000},
      {"abc", fallback},
      {"inf", fallback},
      {"nan", fallback},
      {"0x10", fallback},
      {"", fallback},
      {nullptr, fallback},
      {Json::array(), fallback},
      {Json::object(), fallback},
      {1e300, fallback},
      {"1_000", 1000},
      {-7, -7},
  };
  for (const auto& c : cases) {
    const Json got = safe_int_parse(c.value, fallback);
    EXPECT_EQ(got, c.expected) << c.value.dump();
    // JSON equality treats 12 and 12.0 as equal, so the integer type needs its own check.
    if (c.expected.is_number()) {
      EXPECT_TRUE(got.is_number_integer()) << c.value.dump();
    }
  }
  // The fallback comes back as it was given, null included.
  EXPECT_TRUE(safe_int_parse(nullptr, nullptr).is_null());
  // A fractional fallback is not rounded like a parsed value.
  EXPECT_EQ(safe_int_parse(Json("x"), Json(1.5)), Json(1.5));
  EXPECT_TRUE(safe_int_parse(Json("x"), Json(1.5)).is_number_float());
  EXPECT_EQ(safe_int_parse(Json("9"), std::int64_t{-1}), 9);
  EXPECT_EQ(safe_int_parse(Json("nan"), std::int64_t{-1}), -1);
}

TEST(SamplingValues, SafeFloatParseTable) {
  const Json fallback = -1;
  const struct {
    Json value;
    Json expected;
  } cases[] = {
      {"0.25", 0.25},
      {"1e3", 1000.0},
      {3, 3.0},
      {true, 1.0},
      {" -4.5 ", -4.5},
      {"inf", fallback},
      {"-inf", fallback},
      {"nan", fallback},
      {"NaN", fallback},
      {"", fallback},
      {nullptr, fallback},
      {"12abc", fallback},
      {Json::array({1}), fallback},
      {std::numeric_limits<double>::infinity(), fallback},
  };
  for (const auto& c : cases) {
    const Json got = safe_float_parse(c.value, fallback);
    EXPECT_EQ(got, c.expected) << c.value.dump();
    // Fallback rows are skipped because the fallback is the integer -1, which is no float.
    if (c.expected != fallback) {
      EXPECT_TRUE(got.is_number_float()) << c.value.dump();
    }
  }
  EXPECT_DOUBLE_EQ(safe_float_parse(Json("2.5"), 0.0), 2.5);
  EXPECT_DOUBLE_EQ(safe_float_parse(Json("x"), 7.0), 7.0);
}

}  // namespace
}  // namespace qm::sampling
