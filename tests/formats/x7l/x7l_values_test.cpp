// The value conversions and names, against the tables they are pinned to.
#include <gtest/gtest.h>

#include <limits>

#include "formats/x7l/x7l_values.hpp"

namespace x7l = qm::formats::x7l;
using qm::Json;

TEST(X7lValues, StripNumericPrefix) {
  // One run of digits with its colon is removed, once: "12:34:56" keeps "34:56", and a space after
  // the colon stays. Without a leading digit nothing is cut. The last case starts with a non-ASCII
  // Unicode digit, which counts as a digit as well.
  const std::pair<const char*, const char*> cases[] = {{"0001:Piano", "Piano"},
                                                       {"12:34:56", "34:56"},
                                                       {"001: Piano", " Piano"},
                                                       {":Piano", ":Piano"},
                                                       {"A1:Piano", "A1:Piano"},
                                                       {"Piano", "Piano"},
                                                       {"12:", ""},
                                                       {"\xD9\xA3:Oud", "Oud"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(x7l::strip_numeric_prefix(in), out) << in;
}

TEST(X7lValues, SafeName) {
  // Only the text after the last slash or backslash is kept, so "  a/b/ " leaves a blank and falls
  // back to "sample". Forbidden and control characters each become one underscore, except 0x7f,
  // which stays. Outer dots and spaces go, including the no-break space.
  const std::pair<Json, const char*> cases[] = {
      {nullptr, "sample"},
      {"", "sample"},
      {"C:\\Waves\\Kick 1.wav", "Kick 1.wav"},
      {"  a/b/ ", "sample"},
      {"Bass: Deep?", "Bass_ Deep_"},
      {"..Pad..", "Pad"},
      {"Str\tings", "Str_ings"},
      {"*?<>|", "_____"},
      {" \xC2\xA0Pad\xC2\xA0 ", "Pad"},
      {"Pad\x7f", "Pad\x7f"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(x7l::safe_name(in), out) << in.dump();
}

TEST(X7lValues, NoteNamesWithMiddleCAtThree) {
  // The octave is the note divided by 12, rounded down, minus 2: 60 gives 5 - 2 = 3. Note -1 needs
  // the rounding down, which gives -1 - 2 = -3 with remainder 11, so B-3.
  const std::pair<int, const char*> table[] = {{0, "C-2"}, {11, "B-2"}, {12, "C-1"}, {24, "C0"},
                                               {48, "C2"}, {59, "B2"},  {60, "C3"},  {61, "C#3"},
                                               {69, "A3"}, {72, "C4"},  {127, "G8"}, {-1, "B-3"}};
  for (const auto& [note, name] : table) EXPECT_EQ(x7l::note_name(note), name) << note;
  EXPECT_EQ(x7l::note_name("60"), "C3");
  EXPECT_EQ(x7l::note_name(60.7), "C3");
  // Null, words and text with a fraction fall back to note 60, while the number 60.7 is truncated
  // to it.
  EXPECT_EQ(x7l::note_name(nullptr), "C3");
  EXPECT_EQ(x7l::note_name("piano"), "C3");
  EXPECT_EQ(x7l::note_name("60.5"), "C3");
}

TEST(X7lValues, ClipTruncatesAndKeepsTheFallbackAsItIs) {
  EXPECT_EQ(x7l::clip(200, 0, 127), Json(127));
  EXPECT_EQ(x7l::clip("word", 0, 127, 64), Json(64));
  EXPECT_EQ(x7l::clip(nullptr, 0, 127), Json(0));
  EXPECT_EQ(x7l::clip(63.9, 0, 127), Json(63));
  EXPECT_EQ(x7l::clip(-0.5, -5, 5), Json(0));
  EXPECT_EQ(x7l::clip(true, 0, 127), Json(1));
  EXPECT_EQ(x7l::clip(" -7 ", -100, 100), Json(-7));
  // The fallback comes back untouched, whatever its type, and is not clipped to the range.
  EXPECT_EQ(x7l::clip(std::numeric_limits<double>::quiet_NaN(), 0, 127, "x"), Json("x"));
  EXPECT_EQ(x7l::clip("1.5", 0, 127, nullptr), Json(nullptr));
  // With crossed bounds the lower one wins: 5 is cut to 3, then raised to 10.
  EXPECT_EQ(x7l::clip(5, 10, 3), Json(10));
  // Far beyond any integer type, so the value has to be bounded before it is narrowed.
  EXPECT_EQ(x7l::clip(1e300, 0, 127), Json(127));
}

TEST(X7lValues, LevelToDb) {
  // The value is 20 * log10(level / 127) rounded to three decimals, which is why exact comparison
  // works: 64 gives -5.952. Level 0 has no logarithm and is pinned to -96.
  const std::pair<int, double> table[] = {{0, -96.0},   {1, -42.076}, {2, -36.055},  {10, -22.076}, {32, -11.973},
                                          {64, -5.952}, {90, -2.991}, {100, -2.076}, {126, -0.069}, {127, 0.0}};
  for (const auto& [level, db] : table) EXPECT_EQ(x7l::level_to_db(level), db) << level;
  EXPECT_EQ(x7l::level_to_db(128), 0.0);
  EXPECT_EQ(x7l::level_to_db(-5), -96.0);
  // A missing level means full level, not silence.
  EXPECT_EQ(x7l::level_to_db(nullptr), 0.0);
  // Truncated to 63 before the conversion.
  EXPECT_EQ(x7l::level_to_db(63.9), -6.089);
}

TEST(X7lValues, PanToScale) {
  // The scale is (raw - 64) * 100 / 63, so 127 gives exactly 100 while 0 gives -6400 / 63 =
  // -101.587; the low end is not cut at -100.
  const std::pair<int, double> table[] = {{0, -101.587}, {1, -100.0}, {2, -98.413}, {32, -50.794}, {63, -1.587},
                                          {64, 0.0},     {65, 1.587}, {96, 50.794}, {126, 98.413}, {127, 100.0}};
  for (const auto& [raw, pan] : table) EXPECT_EQ(x7l::pan_to_scale(raw), pan) << raw;
  EXPECT_EQ(x7l::pan_to_scale(200), 100.0);
  // A missing pan is the centre, 64.
  EXPECT_EQ(x7l::pan_to_scale(nullptr), 0.0);
}

TEST(X7lValues, ModeNames) {
  EXPECT_EQ(x7l::loop_mode_name(1), "One-Shot");
  EXPECT_EQ(x7l::loop_mode_name(9), "Unknown(9)");
  EXPECT_EQ(x7l::xa_mode_name(2), "Key Off");
  EXPECT_EQ(x7l::xa_mode_name(7), "All AF Off");
  EXPECT_EQ(x7l::xa_mode_name(9), "Unknown(9)");
}
