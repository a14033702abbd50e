// The output device rules (rates, fallback, refusals, keeping a stream) and
// the device callback's layouts, underruns, output stage and capture,
// against the scriptable test device.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/soft_clip.hpp"
#include "engine_support.hpp"
#include "engine_test_support.hpp"

namespace qm::rt {
namespace {

using R = RealtimeEngine::OutputRefusal;
using test::make_test_engine;

// Both starts must end on the same stream: the creation count stays at 1 after the second one. The
// device is asked for 128-frame blocks only while the engine holds it.
TEST(OutputStartTest, SecondStartWithoutChangeKeepsTheStream) {
  auto t = make_test_engine();
  ASSERT_TRUE(t.engine->start_default_output());
  EXPECT_EQ(t.engine->output_refusal(), R::None);
  EXPECT_EQ(t.device->requested_frames(1), 128u);
  EXPECT_EQ(t.engine->metrics().block_frames, 128u);
  ASSERT_TRUE(t.engine->start_default_output());
  EXPECT_EQ(t.device->creates(), 1);
  t.engine->stop();
  EXPECT_FALSE(t.device->stream_open());
  // The device gets its own buffer size back.
  EXPECT_EQ(t.device->requested_frames(1), 512u);
}

// Each case gets a fresh engine made at 48 kHz, then changes the devices under it before the first
// start. A default device at another rate is passed over for the previous device if that one is
// alive and still at the engine rate; otherwise the start is refused.
TEST(OutputStartTest, RatesAndFallbacks) {
  struct Case {
    const char* name;
    double default_rate;  // rate of device 1 (the engine's first device)
    double other_rate;    // rate of device 2; 0 = not present
    // 0 leaves the system without a default device.
    std::uint32_t new_default;
    bool device1_alive;
    bool started;
    R refusal;
    // Whole hertz, and 0 unless the refusal is about a rate.
    std::int32_t refused_rate;
    // 0 when no stream may be open after the start.
    std::uint32_t stream_device;
  };
  // The rate check has a tolerance: 48000.4 Hz is 0.4 Hz off and is accepted, while 44100 Hz is
  // refused and reported.
  const Case cases[] = {
      {"same device now at 44.1 kHz", 44100.0, 0.0, 1, true, false, R::DeviceRateChanged, 44100, 0},
      {"within half a hertz", 48000.4, 0.0, 1, true, true, R::None, 0, 1},
      {"new default at 44.1 kHz, previous device alive", 48000.0, 44100.0, 2, true, true, R::None, 0, 1},
      {"new default at 44.1 kHz, previous device dead", 48000.0, 44100.0, 2, false, false, R::DeviceRateChanged, 44100,
       0},
      {"new default at the engine rate", 48000.0, 48000.0, 2, true, true, R::None, 0, 2},
      {"no default, previous device alive", 48000.0, 0.0, 0, true, true, R::None, 0, 1},
      {"no default, previous device dead", 48000.0, 0.0, 0, false, false, R::NoOutputDevice, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_test_engine();
    // The engine has taken its rate before the device is altered below, so every rate in the table
    // is measured against 48000.
    ASSERT_EQ(t.engine->sample_rate(), 48000.0);
    t.device->set_rate(1, c.default_rate);
    t.device->set_alive(1, c.device1_alive);
    if (c.other_rate > 0) t.device->add_device(2, c.other_rate);
    t.device->set_default(c.new_default);
    EXPECT_EQ(t.engine->start_default_output(), c.started);
    EXPECT_EQ(t.engine->output_refusal(), c.refusal);
    EXPECT_EQ(t.engine->refused_device_rate(), c.refused_rate);
    EXPECT_EQ(t.device->stream_device(), c.stream_device);
  }
}

// One engine goes through three changes in a row, so each step starts from the stream the step
// before left open.
TEST(OutputStartTest, DeviceChangeWhileRunning) {
  // The new default at another rate: the stream stays on the old device.
  auto t = make_test_engine();
  ASSERT_TRUE(t.engine->start_default_output());
  t.device->add_device(2, 44100.0);
  t.device->set_default(2);
  // The change is announced by hand, after the devices have been altered, so that the next start
  // finds the new state complete.
  device_change_count().fetch_add(1);
  EXPECT_TRUE(t.engine->start_default_output());
  EXPECT_EQ(t.device->stream_device(), 1u);
  EXPECT_EQ(t.device->creates(), 1);
  // The new default at the engine rate: the stream moves.
  t.device->set_rate(2, 48000.0);
  device_change_count().fetch_add(1);
  EXPECT_TRUE(t.engine->start_default_output());
  EXPECT_EQ(t.device->stream_device(), 2u);
  // The stream from the first start plus the one made for the move.
  EXPECT_EQ(t.device->creates(), 2);
  // The device dies and nothing else is usable: refused, the stream is closed.
  t.device->set_alive(2, false);
  t.device->set_rate(2, 44100.0);
  device_change_count().fetch_add(1);
  // Device 1 was never marked dead, so it has to lose the engine rate as well, or it could still
  // serve as a fallback.
  t.device->set_rate(1, 44100.0);
  EXPECT_FALSE(t.engine->start_default_output());
  EXPECT_EQ(t.engine->output_refusal(), R::DeviceRateChanged);
  EXPECT_FALSE(t.device->stream_open());
}

// Creating and starting the stream fail one at a time, on the same engine, and both give the same
// refusal. The later success shows that a failure leaves nothing behind that blocks a new start
// and that the refusal is cleared.
TEST(OutputStartTest, DeviceErrorsAndHeldOutput) {
  auto t = make_test_engine();
  t.device->fail_create(true);
  EXPECT_FALSE(t.engine->start_default_output());
  EXPECT_EQ(t.engine->output_refusal(), R::OutputDeviceError);
  t.device->fail_create(false);
  t.device->fail_start(true);
  EXPECT_FALSE(t.engine->start_default_output());
  EXPECT_EQ(t.engine->output_refusal(), R::OutputDeviceError);
  EXPECT_FALSE(t.device->stream_open());  // the created stream was destroyed again
  t.device->fail_start(false);
  EXPECT_TRUE(t.engine->start_default_output());
  EXPECT_EQ(t.engine->output_refusal(), R::None);

  std::string error;
  EXPECT_FALSE(t.engine->set_instrument_aux_bus(1, error));
  EXPECT_EQ(error, "No instrument is loaded.");
  EXPECT_TRUE(t.device->stream_open());  // nothing to hold without an instrument
}

TEST(OutputCallbackTest, LayoutsAndOversizedBuffers) {
  auto t = make_test_engine(16384);
  ASSERT_TRUE(t.engine->start_default_output());
  // Left rises and right falls, so swapped channels or a shift by one frame would show. The peak
  // of 0.127 lies below the knee of the output curve, so samples come out unchanged.
  std::vector<float> ramp(2 * 128);
  for (int i = 0; i < 128; ++i) {
    ramp[2 * i] = 0.001f * static_cast<float>(i);
    ramp[2 * i + 1] = -0.001f * static_cast<float>(i);
  }

  // One interleaved buffer of six channels.
  ASSERT_TRUE(t.engine->enqueue(ramp.data(), 128));
  // Filled with 7 so that the zeros expected in channels 2 to 5 must have been written by the
  // callback.
  std::vector<float> six(6 * 128, 7.0f);
  DeviceBufferList list;
  list.count = 1;
  // Channels, size in bytes and data: 6 channels of 128 frames at 4 bytes a float make 3072 bytes.
  list.buffers[0] = {6, 6 * 128 * 4, six.data()};
  ASSERT_TRUE(t.device->pump(list));
  for (int i = 0; i < 128; ++i) {
    EXPECT_FLOAT_EQ(six[6 * i], ramp[2 * i]);
    EXPECT_FLOAT_EQ(six[6 * i + 1], ramp[2 * i + 1]);
    for (int c = 2; c < 6; ++c) ASSERT_EQ(six[6 * i + c], 0.0f);
  }
  auto m = t.engine->metrics();
  EXPECT_EQ(m.io_buffers, 1u);
  EXPECT_EQ(m.first_buffer_channels, 6u);
  EXPECT_EQ(m.second_buffer_channels, 0u);
  EXPECT_EQ(m.process_errors, 0u);

  // Two non-interleaved buffers.
  ASSERT_TRUE(t.engine->enqueue(ramp.data(), 128));
  std::vector<float> left, right;
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  EXPECT_FLOAT_EQ(left[100], 0.1f);
  EXPECT_FLOAT_EQ(right[100], -0.1f);

  // A 20,000-frame buffer on a 16,384-frame engine: silence and one error.
  std::vector<float> big_l(20000, 1.0f), big_r(20000, 1.0f);
  list.count = 2;
  list.buffers[0] = {1, 20000 * 4, big_l.data()};
  list.buffers[1] = {1, 20000 * 4, big_r.data()};
  ASSERT_TRUE(t.device->pump(list));
  EXPECT_EQ(t.engine->metrics().process_errors, 1u);
  EXPECT_EQ(test::peak_of(big_l) + test::peak_of(big_r), 0.0f);

  // Other layouts: a stereo buffer beside a mono one and a buffer without data.
  ASSERT_TRUE(t.engine->enqueue(ramp.data(), 128));
  std::vector<float> stereo(2 * 128, 3.0f), mono(128, 3.0f);
  // The stereo buffer gets the signal although a mono one comes first, and the mono one is
  // silenced. The missing data pointer must not be written through.
  list.count = 3;
  list.buffers[0] = {1, 128 * 4, mono.data()};
  list.buffers[1] = {2, 2 * 128 * 4, stereo.data()};
  list.buffers[2] = {2, 2 * 128 * 4, nullptr};
  ASSERT_TRUE(t.device->pump(list));
  EXPECT_EQ(test::peak_of(mono), 0.0f);
  EXPECT_EQ(stereo, ramp);
  m = t.engine->metrics();
  // The odd layout counts as an error even though its stereo buffer was filled, which makes two
  // with the oversized one.
  EXPECT_EQ(m.process_errors, 2u);
  EXPECT_EQ(m.io_buffers, 3u);
  // The refused oversized buffer counts as a callback too: four pumps, four callbacks.
  EXPECT_EQ(m.callbacks, 4u);
}

TEST(OutputCallbackTest, UnderrunRule) {
  struct Case {
    std::uint32_t queued;
    bool voice;
    std::uint64_t underruns;
  };
  // Only a partly filled block without a voice is an underrun: 100 of 128 frames counts. An empty
  // ring is plain idling, and a playing voice excuses the same 100 frames.
  const Case cases[] = {{100, false, 1}, {0, false, 0}, {128, false, 0}, {100, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queued << (c.voice ? " with voice" : ""));
    auto t = make_test_engine();
    ASSERT_TRUE(t.engine->start_default_output());
    std::vector<float> input(2 * 128, 0.25f);
    ASSERT_TRUE(t.engine->enqueue(input.data(), c.queued));
    // A sample of zeros keeps a voice active without adding to the output, so the comparison below
    // holds with and without it.
    auto sample = test::constant_sample(10000, 0.0f);
    if (c.voice) {
      ASSERT_TRUE(t.engine->queue_voice(sample.get(), VoiceSettings{}));
    }
    std::vector<float> left, right;
    ASSERT_TRUE(t.device->pump_stereo(128, left, right));
    EXPECT_EQ(t.engine->metrics().underruns, c.underruns);
    for (std::uint32_t i = 0; i < 128; ++i) EXPECT_EQ(left[i], i < c.queued ? 0.25f : 0.0f) << i;
    // The voice was queued with a bare pointer to the sample, which is destroyed before the engine
    // because it is declared later. The notes are therefore ended and an empty block is run first.
    t.engine->queue_all_notes_off();
    t.engine->render_test_block(input.data(), 0);
  }
}

TEST(OutputStageTest, SoftClipSaturationPeaksAndGain) {
  auto t = make_test_engine();
  std::vector<float> full(2 * 128, 1.0f);
  ASSERT_TRUE(t.engine->start_default_output());
  ASSERT_TRUE(t.engine->enqueue(full.data(), 128));
  std::vector<float> left, right;
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  EXPECT_NEAR(left[0], 0.8595f, 1e-4);
  EXPECT_FLOAT_EQ(left[0], soft_clip(1.0f));
  // Every sample of the block is at full scale: 128 frames times 2 channels. Taking the count
  // resets it, so the second read gives 0.
  EXPECT_EQ(t.engine->take_saturated(), 256u);
  EXPECT_EQ(t.engine->take_saturated(), 0u);
  // The curve turns 1.0 into about 0.86, so nothing is left to clip after it.
  EXPECT_EQ(t.engine->metrics().clipped_samples, 0u);
  // This peak is measured before the curve and the next one after it.
  EXPECT_FLOAT_EQ(t.engine->take_pre_peak(), 1.0f);
  EXPECT_FLOAT_EQ(t.engine->take_peak(), soft_clip(1.0f));
  EXPECT_EQ(t.engine->take_peak(), 0.0f);

  // Output gain before the curve: -6 dB brings full scale below the knee.
  t.engine->set_output_gain_db(-6.0f);
  ASSERT_TRUE(t.engine->enqueue(full.data(), 128));
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  // 10^(-6/20) is 0.501187, and the value arrives unbent because it is below the knee.
  EXPECT_NEAR(left[5], 0.501187f, 1e-5);
  // Input gain scales what enters the effects.
  t.engine->set_output_gain_db(0.0f);
  // With the output gain back at 0 dB only the input gain acts: 10^(-12/20) is 0.251189.
  t.engine->set_input_gain_db(-12.0f);
  ASSERT_TRUE(t.engine->enqueue(full.data(), 128));
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  EXPECT_NEAR(right[5], 0.251189f, 1e-5);
}

// Three blocks are played, a, b and a again, and only b may be found in the capture.
TEST(OutputStageTest, CaptureHoldsOnlyBlocksAfterItWasTurnedOn) {
  auto t = make_test_engine();
  ASSERT_TRUE(t.engine->start_default_output());
  std::vector<float> out;
  EXPECT_EQ(t.engine->drain_capture(out), 0u);
  std::vector<float> a(2 * 128, 0.1f), b(2 * 128, 0.2f), left, right;
  t.engine->set_capture(true);
  ASSERT_TRUE(t.engine->enqueue(a.data(), 128));
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  t.engine->set_capture(true);  // empties what was captured so far
  ASSERT_TRUE(t.engine->enqueue(b.data(), 128));
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  t.engine->set_capture(false);
  ASSERT_TRUE(t.engine->enqueue(a.data(), 128));
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  // The return value counts frames, while the vector holds two floats for each. Turning the
  // capture off keeps what it held for this drain.
  ASSERT_EQ(t.engine->drain_capture(out), 128u);
  EXPECT_EQ(out, b);
}

TEST(OutputStageTest, LongBlocksRunInPassesAndCountTiming) {
  auto t = make_test_engine(2048);
  ASSERT_TRUE(t.engine->start_default_output());
  std::vector<float> input(2 * 1500);
  // The 3000 values never reach the wrap at 4000, so they rise throughout and a repeated, lost or
  // misplaced piece would show. They end at 0.2999, below the knee.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.0001f * static_cast<float>(i % 4000);
  ASSERT_TRUE(t.engine->enqueue(input.data(), 1500));
  std::vector<float> left, right;
  ASSERT_TRUE(t.device->pump_stereo(1500, left, right));
  for (int i = 0; i < 1500; ++i) ASSERT_FLOAT_EQ(left[i], input[2 * i]) << i;
  ASSERT_TRUE(t.device->pump_stereo(128, left, right));
  const auto m = t.engine->metrics();
  // Device callbacks are counted, not the passes inside them: the 1500-frame buffer adds one, and
  // so does the 128-frame one with nothing queued.
  EXPECT_EQ(m.callbacks, 2u);
  EXPECT_EQ(m.sample_rate, 48000);
  EXPECT_GE(m.max_callback_us, 0u);
}

}  // namespace
}  // namespace qm::rt
