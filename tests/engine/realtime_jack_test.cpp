// The engine playing to a JACK server through PortAudio (the dummy server
// the test script starts); skipped when no server runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "engine/realtime_engine.hpp"
#include "engine_support.hpp"
#include "tests/tools/jack_required.hpp"

namespace qm::rt {
namespace {

// Polls every 5 ms until the condition holds or the time is up. The last check after the loop
// catches a condition that came true during the final sleep.
template <class Pred>
bool wait_for(Pred pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(EngineJackTest, StreamsAToneThroughTheInputRingIntoTheCapture) {
  REQUIRE_JACK();
  ::unsetenv("QM_TEST_RATE");
  RealtimeEngine engine(16384);
  ASSERT_TRUE(engine.has_output_device());
  // The tone and its analysis use the rate the engine really has, since the server decides it.
  const double rate = engine.sample_rate();
  ASSERT_TRUE(engine.start_default_output()) << output_refusal_code(engine.output_refusal());
  EXPECT_EQ(engine.output_refusal(), RealtimeEngine::OutputRefusal::None);
  ASSERT_TRUE(wait_for([&] { return engine.metrics().callbacks > 2; }));
  const auto first = engine.metrics();
  EXPECT_EQ(first.io_buffers, 2u);  // non-interleaved stereo
  EXPECT_EQ(first.first_buffer_channels, 1u);
  EXPECT_EQ(first.block_frames, 128u);
  EXPECT_TRUE(engine.start_default_output());  // nothing changed: the stream stays

  // A quarter of a second, for example 12,000 frames at 48 kHz.
  const std::uint32_t frames = static_cast<std::uint32_t>(rate / 4);
  std::vector<float> tone(2 * static_cast<std::size_t>(frames));
  for (std::uint32_t i = 0; i < frames; ++i)
    tone[2 * i] = tone[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
  // Turned on before the tone is queued so that its beginning is not missed.
  engine.set_capture(true);
  ASSERT_TRUE(engine.enqueue(tone.data(), frames));
  std::vector<float> captured;
  ASSERT_TRUE(wait_for([&] {
    engine.drain_capture(captured);
    // Waits for 4096 stereo frames beyond the tone's length, since the capture also holds silent
    // blocks from before the tone came through.
    return captured.size() >= tone.size() + 2 * 4096;
  }));
  engine.set_capture(false);
  const auto left = test::channel(captured, 0);
  // The octave above serves as the reference: noise or distortion would raise it towards the tone.
  EXPECT_GT(test::tone_level(left, 440.0, rate), 10.0 * test::tone_level(left, 880.0, rate));
  // 0.3 is below the knee of the output curve, so the peak must survive unchanged.
  EXPECT_NEAR(test::peak_of(captured), 0.3f, 0.01f);
  EXPECT_GT(engine.metrics().callbacks, first.callbacks);

  engine.stop();
  // Read after the stop has returned; a callback still running later would move the count within
  // the 50 ms.
  const auto stopped = engine.metrics().callbacks;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine.metrics().callbacks, stopped);
}

}  // namespace
}  // namespace qm::rt
