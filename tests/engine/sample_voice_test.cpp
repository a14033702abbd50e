// Sample voices: pitch, gain, pan, range and end fade, loops, release,
// one-shots, stops, stealing, envelopes and the sample bend.
#include <gtest/gtest.h>

#include <cmath>

#include "engine_support.hpp"
#include "engine_test_support.hpp"

namespace qm::rt {
namespace {

using test::make_test_engine;
using test::render_frames;

// At the 48 kHz these tests count in, 128 frames is under 3 ms. Tests that want the settled level
// read at frame 128 or later, since earlier frames are still rising.
constexpr std::uint32_t ATTACK = 128;  // shortest attack, in frames

// Output is interleaved, left before right, so frame 300 sits at indexes 600 and 601. There is no
// bounds check: the frame must be below the count that was rendered.
float left_at(const std::vector<float>& out, std::uint32_t frame) { return out[2 * frame]; }
float right_at(const std::vector<float>& out, std::uint32_t frame) { return out[2 * frame + 1]; }

// Left rises by 1e-5 per frame, right stays at 0.
std::unique_ptr<SampleData> ramp(std::uint32_t frames) {
  // The left value encodes the playback position: an output of 0.005 means the voice stands at
  // frame 500. Because the ramp is straight, positions between two frames read correctly as well.
  return test::make_sample(
      frames, [](std::uint32_t i) { return 1e-5f * static_cast<float>(i); }, [](std::uint32_t) { return 0.0f; });
}

// Velocity scales the level when no explicit gain is set. At 127 the factor is 1, so the tests can
// compare output directly with the sample's own values.
VoiceSettings full_velocity() {
  VoiceSettings s;
  s.velocity = 127;
  return s;
}

// The step is the rate factor times 2^((note - root + tune + bend) / 12). Each case gets a fresh
// engine, so a bend set for one case cannot leak into the next.
TEST(VoicePitchTest, StepFollowsNoteRootTuneRateAndBend) {
  struct Case {
    int note, root;
    float tune;
    double rate_factor;
    float bend;
    double step;
  };
  // A rate factor of -3 and a NaN tune both fall back to neutral, giving step 1. A tune of 200 is
  // held to 96 semitones, so note 0 against root 127 plays at 2^(-31/12), about 0.167.
  const Case cases[] = {
      {60, 60, 0.0f, 1.0, 0.0f, 1.0},          {72, 60, 0.0f, 1.0, 0.0f, 2.0},
      {48, 60, 0.0f, 1.0, 0.0f, 0.5},          {60, 60, 12.0f, 1.0, 0.0f, 2.0},
      {60, 60, 0.0f, 0.5, 0.0f, 0.5},          {60, 60, 0.0f, -3.0, 0.0f, 1.0},
      {60, 60, 0.0f, 1.0, 12.0f, 2.0},         {0, 127, 200.0f, 1.0, 0.0f, std::pow(2.0, (-127.0 + 96.0) / 12.0)},
      {60, 60, std::nanf(""), 1.0, 0.0f, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.note << "/" << c.root << " tune " << c.tune << " rate " << c.rate_factor);
    auto t = make_test_engine();
    auto sample = ramp(20000);
    sample->rate_factor = c.rate_factor;
    // The bend belongs to the engine, not to the voice settings, so it applies to a voice queued
    // afterwards too.
    t.engine->set_sample_bend_semitones(c.bend);
    VoiceSettings s = full_velocity();
    s.note = c.note;
    s.root_key = c.root;
    s.tune_semitones = c.tune;
    ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
    const auto out = render_frames(*t.engine, 1024);
    // After 1000 frames at step 2 the voice stands at frame 2000, which reads 0.02. The tolerance
    // is a tenth of one frame's rise, so a position wrong by a single frame fails.
    EXPECT_NEAR(left_at(out, 1000), 1e-5 * 1000 * c.step, 1e-6);
  }
}

TEST(VoiceGainPanTest, GainAndBalance) {
  struct Case {
    float gain;
    int velocity;
    float pan;
    float left, right;  // expected from a sample of (0.01, 0.02)
  };
  // Pan 0.5 is half of a quarter circle, 45 degrees, where sine and cosine are equal. One constant
  // therefore serves for both the part that stays and the part that moves across.
  const float c45 = std::cos(static_cast<float>(M_PI) / 4);
  // A negative gain means "use velocity / 127"; from 0 up, gain replaces velocity, so velocity 1
  // does no harm. Gain 20 is capped at 16: 0.01 becomes 0.16. Panning folds one side into the
  // other instead of just muting it: full right gives 0.01 + 0.02 = 0.03. Pan 5 acts as 1 and NaN
  // as centre.
  const Case cases[] = {
      {-1.0f, 127, 0.0f, 0.01f, 0.02f},
      {-1.0f, 64, 0.0f, 0.01f * 64 / 127, 0.02f * 64 / 127},
      {std::nanf(""), 127, 0.0f, 0.01f, 0.02f},
      {20.0f, 1, 0.0f, 0.16f, 0.32f},
      {0.0f, 127, 0.0f, 0.0f, 0.0f},
      {1.0f, 1, 1.0f, 0.0f, 0.03f},
      {1.0f, 1, 5.0f, 0.0f, 0.03f},
      {1.0f, 1, -1.0f, 0.03f, 0.0f},
      {1.0f, 1, 0.5f, 0.01f * c45, 0.01f * c45 + 0.02f},
      {1.0f, 1, -0.5f, 0.01f + 0.02f * c45, 0.02f * c45},
      {1.0f, 1, std::nanf(""), 0.01f, 0.02f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << " velocity " << c.velocity << " pan " << c.pan);
    auto t = make_test_engine();
    auto sample = test::make_sample(
        5000, [](std::uint32_t) { return 0.01f; }, [](std::uint32_t) { return 0.02f; });
    VoiceSettings s;
    s.gain = c.gain;
    s.velocity = c.velocity;
    s.pan = c.pan;
    ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
    const auto out = render_frames(*t.engine, 512);
    EXPECT_NEAR(left_at(out, 300), c.left, 1e-6);
    EXPECT_NEAR(right_at(out, 300), c.right, 1e-6);
  }
}

TEST(VoiceRangeTest, PlaysToTheLastPartnerWithAnEndFade) {
  // An end of 0 means the whole sample, and 5000 is cut to the sample's 1000 frames, so both must
  // give identical output.
  for (std::uint32_t end_frame : {0u, 5000u}) {
    SCOPED_TRACE(end_frame);
    auto t = make_test_engine();
    auto sample = test::constant_sample(1000, 0.1f);
    VoiceSettings s = full_velocity();
    s.end_frame = end_frame;
    ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
    const auto out = render_frames(*t.engine, 1100);
    // The fade covers the last 64 frames with level (1000 - frame) / 64: still full at 936, 32/64
    // at 968 and 2/64 at 998. Frame 999 has no following frame to interpolate with, so the voice
    // ends there.
    EXPECT_FLOAT_EQ(left_at(out, 936), 0.1f);
    EXPECT_FLOAT_EQ(left_at(out, 968), 0.1f * 32 / 64);
    EXPECT_FLOAT_EQ(left_at(out, 998), 0.1f * 2 / 64);
    EXPECT_EQ(left_at(out, 999), 0.0f);
    EXPECT_EQ(t.engine->active_voices(), 0);
    // The voice works on a sample the test owns, and this count tells how many voices still use
    // it. It must be back at 0 before the sample may go away.
    EXPECT_EQ(sample->users.load(), 0);
  }
  // A start and end inside the sample; an empty range is dropped.
  auto t = make_test_engine();
  auto sample = ramp(1000);
  VoiceSettings s = full_velocity();
  s.start_frame = 500;
  s.end_frame = 700;
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  auto out = render_frames(*t.engine, 256);
  // Frame 130 falls in the narrow window between the attack, over at 128, and the end fade, which
  // begins 64 frames before 700, at output frame 136. The position is 500 + 130 = 630.
  EXPECT_NEAR(left_at(out, 130), 1e-5 * 630, 1e-7);
  EXPECT_EQ(left_at(out, 199), 0.0f);
  s.start_frame = 700;
  s.end_frame = 600;
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  // Queued commands take effect during a render, so one frame is enough for the engine to pick up
  // the start and drop it.
  render_frames(*t.engine, 1);
  EXPECT_EQ(t.engine->active_voices(), 0);
  EXPECT_EQ(sample->users.load(), 0);
  // A sample of a single frame never plays.
  auto tiny = test::constant_sample(1, 0.3f);
  ASSERT_TRUE(t.engine->queue_voice(tiny.get(), s));
  render_frames(*t.engine, 128);
  EXPECT_EQ(tiny->users.load(), 0);
}

// The loop end is exclusive: frame 400 already plays position 100, so the cycle is 300 frames
// long. Frame 4999 is 4899 frames after the loop start, 99 into a cycle, and reads position 199.
TEST(VoiceLoopTest, LoopsUntilNoteOffThenReleasesPastTheLoop) {
  auto t = make_test_engine();
  auto sample = ramp(2000);
  VoiceSettings s = full_velocity();
  s.loop_start = 100;
  s.loop_end = 400;
  s.release_seconds = 0.02f;  // 960 frames
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  auto out = render_frames(*t.engine, 5000);
  EXPECT_NEAR(left_at(out, 399), 1e-5 * 399, 1e-7);
  EXPECT_NEAR(left_at(out, 400), 1e-5 * 100, 1e-7);
  EXPECT_NEAR(left_at(out, 4999), 1e-5 * (100 + (4999 - 100) % 300), 1e-7);
  EXPECT_EQ(t.engine->active_voices(), 1);
  // Released: the position runs on past the loop end.
  ASSERT_TRUE(t.engine->queue_note_off(60));
  out = render_frames(*t.engine, 960);
  // The next position is 100 + 4900 % 300 = 200. At frame 480 of the release it has reached 680,
  // well past the loop end at 400, which a voice still looping could not show.
  const float position = 100 + (5000 - 100) % 300;  // 1e-5 per frame
  EXPECT_NEAR(left_at(out, 0), 1e-5 * position, 1e-7);
  // 0.02 s in single precision is a hair under 960 frames: 959.
  EXPECT_NEAR(left_at(out, 480), 1e-5 * (position + 480) * (959.0 - 480.0) / 959.0, 1e-7);
  EXPECT_EQ(t.engine->active_voices(), 0);

  // A loop of one frame is no loop: the voice ends at the sample's end.
  s.loop_start = 100;
  s.loop_end = 101;
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  // 2100 frames outlast the 2000-frame sample, so a voice that treated the single frame as a loop
  // would still be active here.
  render_frames(*t.engine, 2100);
  EXPECT_EQ(t.engine->active_voices(), 0);
  EXPECT_EQ(sample->users.load(), 0);
}

TEST(VoiceReleaseTest, NoteOffOneShotsStartsInRelease) {
  struct Case {
    const char* name;
    bool one_shot;
    bool loop;
    bool released;
    bool note_off;
    int active_after;  // after 2,000 frames of a 10,000-frame sample, release 0.01 s
  };
  // One-shot shields a voice from note-off and from starting in release, but a loop lifts the
  // shield against note-off, because a looped voice would otherwise have no end.
  const Case cases[] = {
      {"held", false, false, false, false, 1},
      {"note-off", false, false, false, true, 0},
      {"one-shot ignores note-off", true, false, false, true, 1},
      {"looped one-shot releases", true, true, false, true, 0},
      {"starts released", false, false, true, false, 0},
      {"one-shot never starts released", true, false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_test_engine();
    auto sample = test::constant_sample(10000, 0.1f);
    VoiceSettings s = full_velocity();
    s.one_shot = c.one_shot;
    s.released = c.released;
    s.release_seconds = 0.01f;
    if (c.loop) {
      s.loop_start = 1000;
      s.loop_end = 5000;
    }
    ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
    // At most 256 + 128 + 2000 frames are rendered of a 10,000-frame sample, so an inactive voice
    // was released and did not merely reach the end.
    render_frames(*t.engine, 256);
    if (c.note_off) {
      ASSERT_TRUE(t.engine->queue_note_off(61));  // another note: nothing happens
      render_frames(*t.engine, 128);
      ASSERT_EQ(t.engine->active_voices(), c.released ? 0 : 1);
      ASSERT_TRUE(t.engine->queue_note_off(60));
    }
    render_frames(*t.engine, 2000);
    EXPECT_EQ(t.engine->active_voices(), c.active_after);
  }
}

// Halfway through the release the level is 0.05. The stop takes over from there and spreads it
// over its own 4800 frames, giving 0.025 at frame 2400. Restarting from full level would be heard
// as a jump.
TEST(VoiceStopTest, StopContinuesFromThePresentReleaseLevel) {
  auto t = make_test_engine();
  auto sample = test::constant_sample(48000, 0.1f);
  VoiceSettings s = full_velocity();
  s.voice_token = 7;
  s.release_seconds = 0.02f;  // 960 frames
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  render_frames(*t.engine, 512);
  ASSERT_TRUE(t.engine->queue_note_off(60));
  render_frames(*t.engine, 480);                      // halfway through the release
  // Queueing succeeds even for an unknown token; the command simply finds no voice when it runs.
  ASSERT_TRUE(t.engine->queue_voice_stop(99, 0.1f));  // no voice carries it
  ASSERT_TRUE(t.engine->queue_voice_stop(7, 0.1f));
  const auto out = render_frames(*t.engine, 4800);
  EXPECT_NEAR(left_at(out, 0), 0.05f, 1e-4);
  EXPECT_NEAR(left_at(out, 2400), 0.025f, 1e-4);
  // The old release had just 480 frames left, so sound this late proves that the stop's longer
  // time replaced it.
  EXPECT_GT(left_at(out, 4798), 0.0f);
  EXPECT_EQ(t.engine->active_voices(), 0);

  // Stop of a held voice fades from full level over the given time.
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  render_frames(*t.engine, 512);
  // A fade time of 0 ends the voice within the very next frame.
  ASSERT_TRUE(t.engine->queue_voice_stop(7, 0.0f));
  render_frames(*t.engine, 1);
  EXPECT_EQ(t.engine->active_voices(), 0);
  EXPECT_EQ(sample->users.load(), 0);
}

TEST(VoiceStopTest, AllNotesOffSilencesTheSameBlock) {
  auto t = make_test_engine();
  auto sample = test::constant_sample(48000, 0.1f);
  // All ten voices carry the same note, so a new start does not replace an earlier voice on that
  // note.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.engine->queue_voice(sample.get(), full_velocity()));
  render_frames(*t.engine, 256);
  EXPECT_EQ(t.engine->active_voices(), 10);
  ASSERT_TRUE(t.engine->queue_all_notes_off());
  const auto out = render_frames(*t.engine, 128);
  // Exactly 0 from the first frame on: the command runs before the block is mixed and there is no
  // fade.
  EXPECT_EQ(test::peak_of(out), 0.0f);
  EXPECT_EQ(sample->users.load(), 0);
}

TEST(VoiceStealTest, FiftyFiveVoiceLimitFadesTheOldestAndAFullPoolReusesTheQuietest) {
  auto t = make_test_engine();
  auto sample = test::constant_sample(480000, 0.001f);
  VoiceSettings s = full_velocity();
  // The long loop keeps the voices from ending by themselves, so every change in the count comes
  // from stealing.
  s.loop_start = 0;
  s.loop_end = 400000;
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  render_frames(*t.engine, 128);
  ASSERT_EQ(t.engine->active_voices(), 55);
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  // The 56th start pushes the oldest voice into a 256-frame fade. After 255 frames it still counts
  // as active, and one more frame removes it.
  render_frames(*t.engine, 255);
  EXPECT_EQ(t.engine->active_voices(), 56);  // the oldest is still fading
  render_frames(*t.engine, 1);
  EXPECT_EQ(t.engine->active_voices(), 55);
  EXPECT_EQ(sample->users.load(), 55);

  // Fill the pool; more starts reuse voices, the pool stays full and the
  // count of users follows the voices that sound.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  // 55 voices plus 20 starts would make 75, but the pool holds 64. A reused voice has to give up
  // its old claim on the sample before taking a new one, or the user count would pass 64.
  render_frames(*t.engine, 1);
  EXPECT_EQ(t.engine->active_voices(), 64);
  EXPECT_EQ(sample->users.load(), 64);
  render_frames(*t.engine, 512);
  EXPECT_EQ(sample->users.load(), t.engine->active_voices());
  ASSERT_TRUE(t.engine->queue_all_notes_off());
  render_frames(*t.engine, 1);
  EXPECT_EQ(sample->users.load(), 0);
}

TEST(VoiceEnvelopeTest, AttackDecayAndSustain) {
  auto t = make_test_engine();
  auto sample = test::constant_sample(48000, 0.1f);
  VoiceSettings s = full_velocity();
  s.sustain_level = 0.5f;
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  const auto out = render_frames(*t.engine, 1024);
  EXPECT_EQ(left_at(out, 0), 0.0f);
  // The attack is a straight line: frame 64 of 128 gives half of 0.1.
  EXPECT_NEAR(left_at(out, 64), 0.05f, 1e-6);
  EXPECT_NEAR(left_at(out, ATTACK), 0.1f, 1e-6);          // decay starts from full
  EXPECT_NEAR(left_at(out, ATTACK + 120), 0.075f, 1e-6);  // half way through 240 frames
  EXPECT_NEAR(left_at(out, ATTACK + 240), 0.05f, 1e-6);   // the sustain level

  // A longer attack and a negative sustain (decay to silence).
  s.attack_seconds = 0.01f;  // 480 frames
  s.sustain_level = -1.0f;
  s.decay_seconds = 0.01f;
  // Commands run in queue order, so this clears the first voice, still sustaining at 0.05, before
  // the second starts. Without it the two levels would add up.
  ASSERT_TRUE(t.engine->queue_all_notes_off());
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), s));
  const auto second = render_frames(*t.engine, 1200);
  // 0.01 s in single precision truncates to 479 frames.
  EXPECT_NEAR(left_at(second, 240), 0.1 * 240.0 / 479.0, 1e-6);
  // A sustain of -1 counts as 0. Taken literally, the decay would fall twice as fast and reach
  // silence near its middle.
  EXPECT_NEAR(left_at(second, 479 + 240), 0.1 * (479.0 - 240.0) / 479.0, 1e-6);
  EXPECT_EQ(left_at(second, 479 + 479), 0.0f);
}

TEST(VoiceBendTest, BendChangesVoicesAlreadyPlaying) {
  auto t = make_test_engine();
  auto sample = ramp(40000);
  ASSERT_TRUE(t.engine->queue_voice(sample.get(), full_velocity()));
  render_frames(*t.engine, 1000);
  t.engine->set_sample_bend_semitones(12.0f);
  const auto out = render_frames(*t.engine, 1000);
  // The bend changes the step from the present position on: 1000 frames at step 1, then 500 at
  // step 2, give position 2000. Recomputing from the start would give 3000.
  EXPECT_NEAR(left_at(out, 500), 1e-5 * (1000 + 1000), 1e-6);
}

}  // namespace
}  // namespace qm::rt
