/*
 * Pins down, string for string, how a JSON region record becomes SFZ opcode text. The helpers come
 * first (number formatting, loop mode opcodes, picking a trim value), then the two region
 * builders, one giving a single line and the other a multi-line block. Several records go through
 * both builders, because the two differ in opcode order and in the defaults they leave out. Later
 * tests cover optional opcodes, input that must throw, and the caller's record staying unchanged.
 * Spacing and opcode order are part of what is compared.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sampling/engine/sfz_text.hpp"

namespace qm::sampling {
namespace {

// Rounding to the fixed precision comes first, then trailing zeros and a bare point go: 99.999 at
// 2 becomes "100.00", then "100". The sign survives, so -0.00001 gives "-0". 0.125 is an exact tie
// and goes to the even digit; 2.675 is stored slightly below its decimal value, hence "2.67". Text
// may have blanks around the number; null, other text, inf and nan yield no value.
TEST(SfzFloat, FixedPointThenTrimmed) {
  struct Case {
    Json value;
    int precision;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0.5, 4, "0.5"},          {0.0, 4, "0"},
      {1.23456, 4, "1.2346"},   {" 2.50 ", 4, "2.5"},
      {-0.00001, 4, "-0"},      {100.0, 2, "100"},
      {99.999, 2, "100"},       {0.125, 2, "0.12"},
      {2.675, 2, "2.67"},       {7, 4, "7"},
      {"abc", 4, std::nullopt}, {nullptr, 4, std::nullopt},
      {"inf", 4, std::nullopt}, {"nan", 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sfz_float(c.value, c.precision), c.text) << c.value.dump();
}

// The leading space lets a result be appended straight to a region line. Matching is
// case-sensitive, and an unknown name falls back to a plain continuous loop, as "Loop_Sustain"
// shows.
TEST(SfzLoopMode, KnownModesBidiAndOthers) {
  EXPECT_EQ(sfz_loop_mode_opcodes("loop_sustain"), " loop_mode=loop_sustain");
  EXPECT_EQ(sfz_loop_mode_opcodes("one_shot"), " loop_mode=one_shot");
  EXPECT_EQ(sfz_loop_mode_opcodes("loop_bidi"), " loop_mode=loop_continuous loop_type=alternate");
  EXPECT_EQ(sfz_loop_mode_opcodes("loop_back"), " loop_mode=loop_continuous loop_type=backward");
  EXPECT_EQ(sfz_loop_mode_opcodes("loop_forward"), " loop_mode=loop_continuous");
  EXPECT_EQ(sfz_loop_mode_opcodes("Loop_Sustain"), " loop_mode=loop_continuous");
}

// Keys are tried in the order given, and null is passed over like a missing key. A truthiness test
// would skip sample_start=0 and return the 500 of trimStart instead.
TEST(SfzTrimValue, FirstNonNullCountsZero) {
  const Json r = {{"start", nullptr}, {"sample_start", 0}, {"trimStart", 500}};
  EXPECT_EQ(sfz_trim_value(r, {"start", "sample_start", "sampleStart", "trimStart"}), Json(0));
  EXPECT_TRUE(sfz_trim_value(Json::object(), {"end", "sample_end"}).is_null());
}

// The record's loop_end is exclusive while the SFZ opcode is inclusive, so 48000 is written as
// 47999. The crossfade goes from samples to seconds: 2400 / 48000 = 0.05.
TEST(SfzRegionLine, WorkedExampleBothForms) {
  const Json r = {{"sample", "Samples/pad_60_127.wav"},
                  {"pitch_keycenter", 60},
                  {"lokey", 57},
                  {"hikey", 62},
                  {"lovel", 1},
                  {"hivel", 127},
                  {"loop_start", 1000},
                  {"loop_end", 48000},
                  {"loop_mode", "loop_forward"},
                  {"loop_crossfade_samples", 2400},
                  {"sample_rate", 48000},
                  {"ampeg_attack", 0.0},
                  {"ampeg_decay", 2.0},
                  {"ampeg_sustain", 100.0},
                  {"ampeg_release", 0.5}};
  EXPECT_EQ(build_sfz_region_line(r),
            "<region> sample=Samples/pad_60_127.wav pitch_keycenter=60 lokey=57 hikey=62 lovel=1 hivel=127 "
            "loop_start=1000 loop_end=47999 loop_mode=loop_continuous loop_crossfade=0.05 ampeg_attack=0 "
            "ampeg_decay=2 ampeg_sustain=100 ampeg_release=0.5");
  EXPECT_EQ(build_sfz_region_block(r),
            "<region>\nsample=Samples/pad_60_127.wav\nlokey=57 hikey=62 pitch_keycenter=60 lovel=1 hivel=127\n"
            "loop_start=1000 loop_end=47999 loop_mode=loop_continuous loop_crossfade=0.05 ampeg_attack=0 "
            "ampeg_decay=2 ampeg_sustain=100 ampeg_release=0.5\n");
}

TEST(SfzRegionLine, DefaultsAndCamelCaseMapping) {
  const Json bare = {{"sample", "x.wav"}};
  EXPECT_EQ(build_sfz_region_line(bare),
            "<region> sample=x.wav pitch_keycenter=60 lokey=60 hikey=60 lovel=0 hivel=127");
  // When root, low and high key are equal, the block folds them into one key opcode, and it drops
  // the velocity pair at its full 0 to 127 range. The line form spells out all five.
  EXPECT_EQ(build_sfz_region_block(bare), "<region>\nsample=x.wav\nkey=60\n");
  const Json camel = {{"sample", "y.wav"}, {"rootKey", 48}, {"loKey", 48}, {"hiKey", 48}, {"loVel", 1}, {"hiVel", 64}};
  EXPECT_EQ(build_sfz_region_block(camel), "<region>\nsample=y.wav\nkey=48 lovel=1 hivel=64\n");
}

// Only the block writes no_loop, and only for an explicit loop_off; a record without a loop_mode
// gets no mode at all. A true drum_one_shot takes precedence over loop_off and gives one_shot.
TEST(SfzRegionLine, TheBlockFormSaysAnUnloopedRegionIsNotLooped) {
  const Json off = {{"sample", "x.wav"}, {"loop_mode", "loop_off"}, {"loop_start", 10}, {"loop_end", 100}};
  EXPECT_EQ(build_sfz_region_block(off),
            "<region>\nsample=x.wav\nkey=60\nloop_start=10 loop_end=99 loop_mode=no_loop\n");
  EXPECT_EQ(build_sfz_region_line(off),
            "<region> sample=x.wav pitch_keycenter=60 lokey=60 hikey=60 lovel=0 hivel=127 loop_start=10 loop_end=99")
      << "a sampling run's own line stays as it was";
  const Json drum = {{"sample", "x.wav"}, {"loop_mode", "loop_off"}, {"drum_one_shot", true}};
  EXPECT_EQ(build_sfz_region_block(drum), "<region>\nsample=x.wav\nkey=60\nloop_mode=one_shot\n");
  EXPECT_EQ(build_sfz_region_block(Json{{"sample", "x.wav"}}), "<region>\nsample=x.wav\nkey=60\n");
}

// Optional opcodes: each row a record (beside "sample") and the expected tail.
TEST(SfzRegionLine, OptionalOpcodeTable) {
  struct Case {
    Json fields;
    std::string tail;
  };
  // An inclusive end never drops below its start or zero: 500..500 stays 500, and end=0 stays 0.
  // drum_one_shot must be a real boolean, so 1 has no effect. A percentage crossfade is taken of
  // the loop length: 10 % of 47000 frames is 4700, and 4700 / 48000 = 0.097917. One second of
  // crossfade comes out as 0.5, and a zero sample rate falls back to the milliseconds field.
  const Case cases[] = {
      {{{"loop_start", 500}, {"loop_end", 500}}, " loop_start=500 loop_end=500"},
      {{{"end", 0}}, " end=0"},
      {{{"start", 0}, {"end", 100}}, " end=99"},
      {{{"start", 100}, {"end", 100}}, " offset=100 end=100"},
      {{{"end", 1000}}, " end=999"},
      {{{"sample_start", 0}, {"trimStart", 500}}, ""},
      {{{"drum_one_shot", true}, {"loop_mode", "loop_off"}}, " loop_mode=one_shot"},
      {{{"drum_one_shot", true}}, " loop_mode=one_shot"},
      {{{"drum_one_shot", true}, {"loop_mode", "loop_forward"}}, " loop_mode=loop_continuous"},
      {{{"drum_one_shot", 1}, {"loop_mode", "loop_off"}}, ""},
      {{{"loop_mode", "loop_bidi"}}, " loop_mode=loop_continuous loop_type=alternate"},
      {{{"loop_mode", "loop_sustain"}}, " loop_mode=loop_sustain"},
      {{{"loopProcessedFile", true}, {"loop_crossfade_ms", 25}}, ""},
      {{{"loop_crossfade_ms", 25}}, " loop_crossfade=0.025"},
      {{{"loopCrossfadeSamples", 48000}, {"sampleRate", 48000}}, " loop_crossfade=0.5"},
      {{{"loopCrossfadeSamples", 100}, {"sampleRate", 0}, {"loop_crossfade_ms", 10}}, " loop_crossfade=0.01"},
      {{{"loop_crossfade", 10}, {"loop_start", 1000}, {"loop_end", 48000}, {"sampleRate", 48000}},
       " loop_start=1000 loop_end=47999 loop_crossfade=0.097917"},
      {{{"fine_tune", "12.6"}}, " tune=13"},
      {{{"coarse_tune", -12}}, " transpose=-12"},
      // A reader that keeps the detune in semitones only ("tune").
      {{{"tune", 0.49}}, " tune=49"},
      {{{"tune", -1.47}}, " tune=-47 transpose=-1"},
      {{{"chokeGroup", "1.4"}}, " group=1 off_by=1"},
      {{{"chokeGroup", 0}}, ""},
      {{{"layerIndex", 0}}, ""},
      {{{"layerIndex", 2}}, " layer_index=2"},
      {{{"volume", -3.5}}, " volume=-3.5"},
      {{{"pan", "0"}}, ""},
      {{{"volume", "bad"}, {"pan", nullptr}}, ""},
      {{{"seq_length", 3}, {"seq_position", 2}}, " seq_length=3 seq_position=2"},
      {{{"trigger", "attack"}}, " trigger=attack"},
      {{{"layerName", "Note Off"}}, " trigger=release"},
      {{{"type", "release"}, {"trigger", ""}}, " trigger=release"},
      {{{"ampeg_attack", "x"}, {"ampeg_sustain", 97.125}}, " ampeg_sustain=97.12"},
  };
  for (const auto& c : cases) {
    // The base record sets every mandatory opcode, so the prefix is constant and a failure can
    // only come from the fields of the row.
    Json r = {{"sample", "s.wav"}, {"pitch_keycenter", 60}, {"lokey", 60}, {"hikey", 60}, {"lovel", 0}, {"hivel", 127}};
    for (const auto& [k, v] : c.fields.items()) r[k] = v;
    EXPECT_EQ(build_sfz_region_line(r),
              "<region> sample=s.wav pitch_keycenter=60 lokey=60 hikey=60 lovel=0 hivel=127" + c.tail)
        << c.fields.dump();
  }
}

// Key, sequence and loop fields are strict: a present null or non-numeric text throws instead of
// taking the default. Volume, pan and envelope fields are lenient and are just left out when
// unreadable, as the table above shows.
TEST(SfzRegionLine, StrictFieldsAndMissingSampleFail) {
  EXPECT_THROW(build_sfz_region_line(Json{{"pitch_keycenter", 60}}), KeyError);
  EXPECT_THROW(build_sfz_region_line(Json{{"sample", "a.wav"}, {"lokey", nullptr}}), ValueError);
  EXPECT_THROW(build_sfz_region_line(Json{{"sample", "a.wav"}, {"seq_position", "two"}}), ValueError);
  EXPECT_THROW(build_sfz_region_line(Json{{"sample", "a.wav"}, {"loop_start", "x"}, {"loop_end", 9}}), ValueError);
  // A line break in the sample path would split the instrument file.
  EXPECT_THROW(build_sfz_region_line(Json{{"sample", "a\n<region> sample=b.wav"}}), ValueError);
}

TEST(SfzRegionLine, CallerRecordUnchanged) {
  const Json r = {{"sample", "a.wav"}, {"layerName", "release"}, {"volume", 1.0}};
  // Json copies by value, so a change made to the record by either builder would show up in the
  // comparison.
  const Json copy = r;
  (void)build_sfz_region_line(r);
  (void)build_sfz_region_block(r);
  EXPECT_EQ(r, copy);
}

}  // namespace
}  // namespace qm::sampling
