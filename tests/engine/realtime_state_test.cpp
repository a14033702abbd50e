// The engine's command side: rings, the command queue and its refusals,
// gains, tempo, groups, slot hand-over and moves, block MIDI and panic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_support.hpp"
#include "engine_test_support.hpp"

namespace qm::rt {
namespace {

using test::make_test_engine;

// Push is all or nothing, while pop hands over as many frames as it has and returns that count.
// Counts are in stereo frames, so one frame is two floats of the array.
TEST(StereoRingTest, HoldsExactlyItsFramesAndRefusesWholePushes) {
  StereoRing ring(4);
  const float frames[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_TRUE(ring.push(frames, 3));
  EXPECT_FALSE(ring.push(frames, 2));  // only one frame free: nothing goes in
  EXPECT_EQ(ring.available(), 3u);
  // Frame 4 (values 7 and 8) fills the last place, which also shows that the refused push used
  // none of it.
  EXPECT_TRUE(ring.push(frames + 6, 1));
  EXPECT_EQ(ring.free_space(), 0u);
  EXPECT_FALSE(ring.push(frames, 1));
  float out[10] = {};
  EXPECT_EQ(ring.pop(out, 2), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  // Wraps around the end of its storage and keeps the order.
  EXPECT_TRUE(ring.push(frames + 8, 1));
  // Frames 3 and 4 are still inside, followed by 9, 10 and now 1, 2. Popping ten therefore yields
  // four frames, oldest first.
  EXPECT_TRUE(ring.push(frames, 1));
  EXPECT_EQ(ring.pop(out, 10), 4u);
  const float expected[8] = {5, 6, 7, 8, 9, 10, 1, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

// Zero frames count as success, but a null pointer with frames to read is refused.
TEST(EngineInputTest, EnqueueIsAllOrNothing) {
  auto t = make_test_engine(1024);
  std::vector<float> audio(2 * 1025, 0.1f);
  EXPECT_TRUE(t.engine->enqueue(audio.data(), 0));
  EXPECT_FALSE(t.engine->enqueue(nullptr, 4));
  EXPECT_FALSE(t.engine->enqueue(audio.data(), 1025));
  // The full 1024 frames still fit after the refused 1025, so a refusal leaves no partial input
  // behind. The single frame after it finds the ring full until the reset empties it.
  EXPECT_TRUE(t.engine->enqueue(audio.data(), 1024));
  EXPECT_FALSE(t.engine->enqueue(audio.data(), 1));
  t.engine->reset_after_stop();
  EXPECT_TRUE(t.engine->enqueue(audio.data(), 1024));
}

// An accepted start counts as a user of its sample from the moment it is queued, before a block
// has picked it up. A refused one must leave the count as it was, or the sample would seem in use
// for good.
TEST(EngineCommandTest, SixtyThreeCommandsWaitAndRefusedStartsLeaveUsersAlone) {
  auto t = make_test_engine();
  auto sample = test::constant_sample(1000, 0.1f);
  VoiceSettings settings;
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(t.engine->queue_voice(sample.get(), settings)) << i;
  EXPECT_EQ(sample->users.load(), 63);
  EXPECT_FALSE(t.engine->queue_voice(sample.get(), settings));
  EXPECT_EQ(sample->users.load(), 63);
  // The other commands share the voices' queue, so they are refused by the same 63 waiting
  // entries.
  EXPECT_FALSE(t.engine->queue_note_off(60));
  EXPECT_FALSE(t.engine->queue_all_notes_off());
  EXPECT_FALSE(t.engine->queue_instrument_panic());
  // One block takes them all; the ring accepts again.
  std::vector<float> block(256);
  t.engine->render_test_block(block.data(), 128);
  EXPECT_TRUE(t.engine->queue_all_notes_off());
  // The stop takes effect within this block: the voices end and give back their 63 uses of the
  // sample.
  t.engine->render_test_block(block.data(), 128);
  EXPECT_EQ(sample->users.load(), 0);
  EXPECT_EQ(t.engine->active_voices(), 0);
}

// Far fewer than 63 commands are accepted here, so each refusal comes from the arguments and not
// from a full queue.
TEST(EngineCommandTest, RefusesInvalidArguments) {
  auto t = make_test_engine();
  auto sample = test::constant_sample(100, 0.1f);
  struct VoiceCase {
    int note, root, velocity;
    bool accepted;
  };
  const VoiceCase voices[] = {{60, 60, 1, true},     {127, 0, 127, true},   {60, 60, 0, false},   {60, 60, 128, false},
                              {128, 60, 100, false}, {60, 128, 100, false}, {-1, 60, 100, false}, {60, 60, -5, false}};
  for (const auto& c : voices) {
    VoiceSettings s;
    s.note = c.note;
    s.root_key = c.root;
    s.velocity = c.velocity;
    EXPECT_EQ(t.engine->queue_voice(sample.get(), s), c.accepted) << c.note << " " << c.root << " " << c.velocity;
  }
  // Just the first two rows were accepted, and the six refused ones added no user.
  EXPECT_EQ(sample->users.load(), 2);
  EXPECT_FALSE(t.engine->queue_voice(nullptr, VoiceSettings{}));

  struct StopCase {
    std::uint64_t token;
    float seconds;
    bool accepted;
  };
  // Token 0 is refused, and the seconds must lie in 0 to 10, both ends included. Negative zero
  // passes because it compares equal to zero; NaN and infinity do not pass.
  const StopCase stops[] = {{1, 0.0f, true},           {1, 10.0f, true},
                            {1, -0.0f, true},          {0, 1.0f, false},
                            {1, -0.1f, false},         {1, 10.5f, false},
                            {1, std::nanf(""), false}, {1, std::numeric_limits<float>::infinity(), false}};
  for (const auto& c : stops) EXPECT_EQ(t.engine->queue_voice_stop(c.token, c.seconds), c.accepted) << c.seconds;

  EXPECT_TRUE(t.engine->queue_note_off(0));
  EXPECT_TRUE(t.engine->queue_note_off(127));
  EXPECT_FALSE(t.engine->queue_note_off(128));
  EXPECT_FALSE(t.engine->queue_note_off(-1));
  EXPECT_TRUE(t.engine->queue_instrument_midi({0x90, 60, 100, 0}));
  // A status below 0x80 lacks the status bit and 0xF0 is a system message; both are refused. Data
  // bytes stop at 127, and the last field must not be negative.
  EXPECT_FALSE(t.engine->queue_instrument_midi({0x7F, 60, 100, 0}));
  EXPECT_FALSE(t.engine->queue_instrument_midi({0xF0, 60, 100, 0}));
  EXPECT_FALSE(t.engine->queue_instrument_midi({0x90, 128, 100, 0}));
  EXPECT_FALSE(t.engine->queue_instrument_midi({0x90, 60, 100, -1}));
}

TEST(EngineLevelsTest, GainsTempoAndBendAreClamped) {
  auto t = make_test_engine();
  struct GainCase {
    float db;
    float linear;
  };
  // Decibels are limited to -48 to 12 before conversion: 20 gives 10^(12/20) = 3.98107 and -100
  // gives 10^(-48/20) = 0.00398107. NaN and infinity are not clamped but give unity gain.
  const GainCase gains[] = {{0.0f, 1.0f},
                            {20.0f, 3.98107f},
                            {12.0f, 3.98107f},
                            {-100.0f, 0.00398107f},
                            {-6.0f, 0.501187f},
                            {std::nanf(""), 1.0f},
                            {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const auto& c : gains) {
    t.engine->set_output_gain_db(c.db);
    t.engine->set_input_gain_db(c.db);
    // The tolerance scales with the expected value, since the gains span a factor of 1000.
    EXPECT_NEAR(t.engine->output_gain(), c.linear, c.linear * 1e-4) << c.db;
    EXPECT_NEAR(t.engine->input_gain(), c.linear, c.linear * 1e-4) << c.db;
  }
  t.engine->set_tempo(20.0);
  EXPECT_EQ(t.engine->tempo(), 30.0);
  t.engine->set_tempo(400.0);
  EXPECT_EQ(t.engine->tempo(), 300.0);
  // A NaN tempo leaves the last value standing, unlike a NaN bend, which goes back to ratio 1.
  t.engine->set_tempo(std::nan(""));
  EXPECT_EQ(t.engine->tempo(), 300.0);
  t.engine->set_sample_bend_semitones(12.0f);
  EXPECT_NEAR(t.engine->bend_ratio(), 2.0, 1e-12);
  t.engine->set_sample_bend_semitones(100.0f);
  // The bend stops at 48 semitones, four octaves: 2^(48/12) = 16.
  EXPECT_NEAR(t.engine->bend_ratio(), 16.0, 1e-9);
  t.engine->set_sample_bend_semitones(std::nanf(""));
  EXPECT_EQ(t.engine->bend_ratio(), 1.0);
}

// The engine's own group value is stored as given, while a slot turns any negative group into -1.
// Setting one slot later leaves the engine's value alone, and a slot index out of range reads as
// -1.
TEST(EngineGroupTest, EffectGroupSetsEverySlot) {
  auto t = make_test_engine();
  t.engine->set_effect_group(-5);
  EXPECT_EQ(t.engine->effect_group(), -5);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t.engine->slot_group(i), -1);
  t.engine->set_effect_group(2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t.engine->slot_group(i), 2);
  t.engine->set_slot_group(3, -7);
  EXPECT_EQ(t.engine->slot_group(3), -1);
  EXPECT_EQ(t.engine->effect_group(), 2);
  EXPECT_EQ(t.engine->slot_group(8), -1);
  EXPECT_EQ(t.engine->slot_group(-1), -1);
}

TEST(EngineCodesTest, RefusalCodes) {
  using R = RealtimeEngine::OutputRefusal;
  EXPECT_STREQ(output_refusal_code(R::None), "");
  EXPECT_STREQ(output_refusal_code(R::NoOutputDevice), "no-output-device");
  EXPECT_STREQ(output_refusal_code(R::DeviceRateChanged), "device-rate-changed");
  EXPECT_STREQ(output_refusal_code(R::OutputHeld), "output-held");
  EXPECT_STREQ(output_refusal_code(R::OutputDeviceError), "output-device-error");
  // A value with no named code gives the same empty string as None.
  EXPECT_STREQ(output_refusal_code(static_cast<R>(9)), "");
}

TEST(EngineRateTest, ConstructorTakesTheDeviceRateOrTheTestRate) {
  auto t = make_test_engine(1024, 44100.0);
  EXPECT_EQ(t.engine->sample_rate(), 44100.0);
  EXPECT_TRUE(t.engine->has_output_device());
  ::setenv("QM_TEST_RATE", "96000", 1);
  auto device = std::make_unique<TestOutputDevice>();
  RealtimeEngine no_device(1024, std::move(device));
  ::unsetenv("QM_TEST_RATE");
  // The variable is already unset here, so the rate was taken during construction and kept.
  EXPECT_EQ(no_device.sample_rate(), 96000.0);
  EXPECT_FALSE(no_device.has_output_device());
}

// Held notes and sustain are tracked per channel as messages enter the block, and outlive the
// clearing of the block. The panic answers from that record.
TEST(EngineMidiTest, PanicSendsWhatFitsAndKeepsTheRest) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  // Sustain on channel 2, then notes that fill the block.
  ASSERT_TRUE(e.append_block_midi({0xB1, 64, 127, 0}));
  for (int n = 0; n < 63; ++n) ASSERT_TRUE(e.append_block_midi({0x90, static_cast<std::uint8_t>(n), 100, 0}));
  EXPECT_FALSE(e.append_block_midi({0x90, 100, 100, 0}));  // 64 already held
  EXPECT_EQ(e.block_midi_count(), 64u);
  // A fresh block: the panic has room for 64 messages.
  std::vector<float> block(256);
  e.render_test_block(block.data(), 0);  // clears the block MIDI
  EXPECT_EQ(e.block_midi_count(), 0u);
  // One sustain release and 63 note-offs make exactly 64. The release comes first, so entry 1 ends
  // note 0 and entry 63 ends note 62.
  e.append_panic_midi();
  ASSERT_EQ(e.block_midi_count(), 64u);
  EXPECT_EQ(e.block_midi()[0].status, 0xB1);
  EXPECT_EQ(e.block_midi()[0].data1, 64);
  EXPECT_EQ(e.block_midi()[0].data2, 0);
  EXPECT_EQ(e.block_midi()[1].status, 0x80);
  EXPECT_EQ(e.block_midi()[63].data1, 62);
  e.render_test_block(block.data(), 0);
  // Note 100, refused by the full block, was never recorded as held; otherwise this second panic
  // would still have a note-off to send.
  e.append_panic_midi();
  EXPECT_EQ(e.block_midi_count(), 0u);  // everything was answered

  // Channel-2 controllers are tracked for sustain but never become live controllers.
  e.render_test_block(block.data(), 0);
  ASSERT_TRUE(e.append_block_midi({0xB1, 7, 90, 0}));
  ASSERT_TRUE(e.append_block_midi({0xB0, 1, 33, 0}));
  ASSERT_TRUE(e.append_block_midi({0xB0, 11, 44, 0}));
  // Status 0xB1 is channel 2, so its volume of 90 is ignored, and -1 marks a controller not yet
  // received.
  const auto controllers = e.live_controllers();
  EXPECT_EQ(controllers.volume, -1);
  EXPECT_EQ(controllers.mod_wheel, 33);
  EXPECT_EQ(controllers.expression, 44);
  EXPECT_EQ(controllers.pan, -1);
}

TEST(EngineMidiTest, PanicLeftInTheRingOverflowsTheBlockOnlyBySilentDrop) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  // Only the first 64 of these 70 notes fit, and the results are ignored on purpose.
  for (int n = 0; n < 70; ++n) e.append_block_midi({0x90, static_cast<std::uint8_t>(n), 100, 0});
  std::vector<float> block(256);
  e.render_test_block(block.data(), 0);
  ASSERT_TRUE(e.queue_instrument_panic());
  // Queueing succeeds because the command ring has room; the limit of 64 applies later, when the
  // block takes the commands in order, panic first.
  ASSERT_TRUE(e.queue_instrument_midi({0x90, 100, 1, 0}));
  e.render_test_block(block.data(), 0);
  // 64 held notes: the panic fills the block and the note-on is dropped.
  EXPECT_EQ(e.block_midi_count(), 64u);
  EXPECT_EQ(e.block_midi()[63].status, 0x80);
}

}  // namespace
}  // namespace qm::rt
