// SoundFont 2 coercions, unit conversions and note names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/sf2_units.hpp"

namespace qm::model {
namespace {

// Checks how loosely typed JSON values become the integers, flags and logarithmic units that
// regions are written with. Each table pairs an input with its result, covering the plain
// conversion, the limits at both ends and the fallback for null or unreadable input. Infinity and
// NaN are tried on purpose, because they take different paths: NaN usually acts like a missing
// value, while infinity may throw or land on a limit.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MetadataSf2Units, IntegerAndMidiCoercion) {
  struct Case {
    Json value;
    std::int64_t fallback;
    std::int64_t as_int;
    std::int64_t as_midi;
  };
  // Numbers are cut toward zero, so -12.9 gives -12, but text has to be a whole integer, so "12.5"
  // takes the fallback. Blanks around it, a sign and single underscores between digits are
  // accepted. The MIDI form holds the result to 0 through 127, and that includes the fallback: 300
  // comes out as 127.
  const Case cases[] = {
      {"12", 0, 12, 12},    {" -7 ", 0, -7, 0}, {"12.5", 5, 5, 5},        {12.9, 0, 12, 12}, {-12.9, 0, -12, 0},
      {true, 0, 1, 1},      {false, 9, 0, 0},   {nullptr, 7, 7, 7},       {"x", 60, 60, 60}, {"abc", 300, 300, 127},
      {200, 0, 200, 127},   {-3, 0, -3, 0},     {"1_000", 0, 1000, 127},  {"0x10", 4, 4, 4}, {"", 4, 4, 4},
      {"12 keys", 4, 4, 4}, {kNaN, 3, 3, 3},    {Json::array(), 2, 2, 2}, {"+5", 0, 5, 5},   {"1__0", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(sf2_int(c.value, c.fallback), c.as_int);
    EXPECT_EQ(sf2_midi(c.value, c.fallback), c.as_midi);
  }
  // Infinity has no integer value and throws even when a fallback is given, whereas NaN takes the
  // fallback.
  EXPECT_THROW(sf2_int(kInf), OverflowError);
  EXPECT_THROW(sf2_midi(-kInf, 60), OverflowError);
  EXPECT_THROW(sf2_note_name(kInf), OverflowError);
}

TEST(MetadataSf2Units, FlagCoercion) {
  struct Case {
    Json value;
    // No value means the input has no opinion, which is different from false and lets a caller go
    // on to another field or a default.
    std::optional<bool> expected;
  };
  const Case cases[] = {{" Yes ", true},
                        {"ENABLED", true},
                        {"off", false},
                        {"maybe", std::nullopt},
                        {"", std::nullopt},
                        {0.0, false},
                        {2, true},
                        {nullptr, std::nullopt},
                        {kNaN, true},
                        {true, true},
                        {false, false},
                        {"0", false},
                        {"disabled", false},
                        {0, false},
                        {Json::array(), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(sf2_bool(c.value), c.expected) << c.value.dump();
}

TEST(MetadataSf2Units, Timecents) {
  struct Case {
    Json seconds;
    std::int64_t tc;
  };
  // The result is 1200 * log2(seconds), rounded: 2 gives 1200 and 0.5 gives -1200. Null, NaN, zero
  // and negative times are treated as the shortest time, 0.001 s, which gives -11959. Long times
  // stop at 8000, reached just below 101.6 s.
  const Case cases[] = {{nullptr, -11959}, {0, -11959},    {-1, -11959},    {0.001, -11959},
                        {0.01, -7973},     {0.1, -3986},   {"0.5", -1200},  {1, 0},
                        {2, 1200},         {10, 3986},     {101.5, 7998},   {101.6, 8000},
                        {1000, 8000},      {kNaN, -11959}, {-kInf, -11959}, {SF2_ONE_SHOT_RELEASE_SECONDS, 8000},
                        {true, 0}};
  for (const auto& c : cases) EXPECT_EQ(sf2_timecents(c.seconds), c.tc) << c.seconds.dump();
  EXPECT_THROW(sf2_timecents("slow"), Error);
  EXPECT_THROW(sf2_timecents(Json::object()), Error);
  EXPECT_THROW(sf2_timecents(kInf), OverflowError);
  // Exact equality is intended: the constant is the length whose timecents are the upper limit of
  // 8000.
  EXPECT_EQ(SF2_ONE_SHOT_RELEASE_SECONDS, std::pow(2.0, 8000.0 / 1200.0));
}

TEST(MetadataSf2Units, SustainAttenuationAndBack) {
  struct Case {
    Json percent;
    std::int64_t cb;
  };
  // Attenuation is -200 * log10(percent / 100), rounded: 10 percent gives 200 and 50 gives 60.
  // Full level or more gives 0, and zero or less gives the ceiling of 1440, where the logarithm
  // has no finite answer.
  const Case cases[] = {{nullptr, 0}, {150, 0},  {100, 0},      {50, 60},        {25, 120},
                        {10, 200},    {1, 400},  {0.001, 1000}, {0.00001, 1400}, {0, 1440},
                        {-5, 1440},   {kInf, 0}, {-kInf, 1440}, {kNaN, 0},       {"50", 60}};
  for (const auto& c : cases) EXPECT_EQ(sf2_sustain_attenuation(c.percent), c.cb) << c.percent.dump();
  EXPECT_THROW(sf2_sustain_attenuation("loud"), Error);

  struct Back {
    Json cb;
    double percent;
  };
  const Back back[] = {{-10, 100.0}, {0, 100.0},  {200, 10.0}, {400, 1.0},
                       {1440, 0.0},  {2000, 0.0}, {kInf, 0.0}, {kNaN, 100.0}};
  for (const auto& b : back) EXPECT_DOUBLE_EQ(sf2_sustain_percent(b.cb), b.percent) << b.cb.dump();
  // The way back is not exact, because 50 percent was rounded from 60.2 to 60, which reads as
  // about 50.12.
  EXPECT_NEAR(sf2_sustain_percent(60), 50.118723362727229, 1e-12);
  // Only 1440 and above mean silence, so one step below must still give a small positive level.
  const double tiny = sf2_sustain_percent(1439);
  EXPECT_GT(tiny, 0.0);
  EXPECT_NEAR(tiny, 6.3e-6, 1e-7);
  EXPECT_THROW(sf2_sustain_percent(nullptr), Error);
  EXPECT_THROW(sf2_sustain_percent("x"), Error);
}

TEST(MetadataSf2Units, ScaleTuning) {
  struct Case {
    Json region;
    std::optional<std::int64_t> cents;
  };
  // No value means the normal 100 cents per key, for which nothing has to be written. Halves round
  // to the even number, so 99.5 and 100.5 both count as 100, while 101.5 becomes 102. The result
  // is held to 0 through 1200, and a true fixed_pitch gives 0 whatever the tracking says.
  const Case cases[] = {
      {{{"fixed_pitch", "yes"}, {"pitch_keytrack", 50}}, 0},
      {{{"fixed_pitch", true}}, 0},
      {{{"pitch_keytrack", 100}}, std::nullopt},
      {{{"pitch_keytrack", 99.5}}, std::nullopt},
      {{{"pitch_keytrack", 100.5}}, std::nullopt},
      {{{"pitch_keytrack", 101.5}}, 102},
      {{{"pitch_keytrack", 50}}, 50},
      {{{"pitch_keytrack", 2000}}, 1200},
      {{{"pitch_keytrack", -5}}, 0},
      {{{"pitch_keytrack", "steep"}}, std::nullopt},
      {{{"pitch_keytrack", kNaN}}, std::nullopt},
      {{{"pitch_keytrack", nullptr}}, std::nullopt},
      {{{"fixed_pitch", "no"}, {"pitch_keytrack", "0"}}, 0},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sf2_scale_tuning(c.region), c.cents) << c.region.dump();
  EXPECT_THROW(sf2_scale_tuning(Json{{"pitch_keytrack", kInf}}), OverflowError);
}

TEST(MetadataSf2Units, NoteNames) {
  struct Case {
    Json midi;
    const char* name;
  };
  // The octave is the key divided by 12, less one, so 60 is C4 and 0 is C-1. Fractions are cut
  // first, which puts 59.9 on 59, B3. Unreadable or null input is named as key 60.
  const Case cases[] = {{60, "C4"},    {0, "C-1"}, {61, "C#4"},     {127, "G9"},   {300, "G9"}, {-1, "C-1"},
                        {"abc", "C4"}, {69, "A4"}, {nullptr, "C4"}, {"70", "A#4"}, {59.9, "B3"}};
  for (const auto& c : cases) EXPECT_EQ(sf2_note_name(c.midi), c.name) << c.midi.dump();
}

}  // namespace
}  // namespace qm::model
