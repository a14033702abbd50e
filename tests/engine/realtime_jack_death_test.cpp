// The engine when its JACK server goes away under a running stream: a private
// dummy server of this test that it stops (the servers the other tests use
// are never touched). PortAudio keeps a dead server's host API for the rest
// of the process, so each case runs in a process of its own (see the CMake
// list).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/realtime_engine.hpp"
#include "platform/output/device.hpp"
#include "platform/output/output.hpp"
#include "platform/output/portaudio_start.hpp"
#include "tests/tools/private_jack_server.hpp"

namespace qm::rt {
namespace {

using clock_type = std::chrono::steady_clock;

template <class Pred>
bool wait_for(Pred pred, int ms) {
  const auto end = clock_type::now() + std::chrono::milliseconds(ms);
  while (clock_type::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The callback count still moves within `ms`.
bool callbacks_grow(RealtimeEngine& engine, int ms) {
  const auto from = engine.metrics().callbacks;
  return wait_for([&] { return engine.metrics().callbacks > from + 2; }, ms);
}

struct PrivateServerEnvironment {
  std::string name = testtools::unique_name("qmengjack");
  PrivateServerEnvironment() {
    testtools::sweep_private_jack_files("qmengjack");
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::unsetenv("QM_TEST_RATE");
  }
  ~PrivateServerEnvironment() {
    ::unsetenv("JACK_DEFAULT_SERVER");
    testtools::sweep_private_jack_files("qmengjack");
  }
};

// PortAudio cannot stop a stream whose JACK server went away (it waits ten
// minutes for the server), so the layer abandons it: nothing here may hang,
// and no start may claim a stream that plays nothing.
TEST(EngineJackDeathTest, AServerThatGoesAwayIsNoticedAndNothingHangsOnIt) {
  PrivateServerEnvironment env;
  testtools::PrivateJackServer server(env.name);
  ASSERT_TRUE(server.up()) << server.error();

  auto engine = std::make_unique<RealtimeEngine>(16384);
  ASSERT_TRUE(engine->has_output_device());
  ASSERT_TRUE(engine->start_default_output()) << output_refusal_code(engine->output_refusal());
  ASSERT_TRUE(callbacks_grow(*engine, 5000));
  EXPECT_TRUE(engine->start_default_output());  // nothing changed yet

  // The server shuts down under the stream: the layer counts it as a device
  // change by itself, and the callbacks stop.
  const std::int32_t generation = device_change_count().load();
  server.stop();
  EXPECT_TRUE(wait_for([&] { return device_change_count().load() != generation; }, 3000));
  EXPECT_FALSE(callbacks_grow(*engine, 300));

  // The next start does not keep the dead stream, and says why.
  auto before = clock_type::now();
  EXPECT_FALSE(engine->start_default_output());
  EXPECT_LT(clock_type::now() - before, std::chrono::seconds(3));
  const auto refusal = engine->output_refusal();
  EXPECT_TRUE(refusal == RealtimeEngine::OutputRefusal::NoOutputDevice ||
              refusal == RealtimeEngine::OutputRefusal::OutputDeviceError)
      << output_refusal_code(refusal);
  EXPECT_FALSE(engine->start_default_output());  // and keeps saying so

  before = clock_type::now();
  engine->stop();
  engine.reset();
  EXPECT_LT(clock_type::now() - before, std::chrono::seconds(3));
}

// The same death, but the engine is stopped and destroyed while the dead
// stream is still open (nobody started the output again first).
TEST(EngineJackDeathTest, StopAndDestroyRightAfterTheServerDiedDoNotHang) {
  PrivateServerEnvironment env;
  testtools::PrivateJackServer server(env.name);
  ASSERT_TRUE(server.up()) << server.error();
  auto engine = std::make_unique<RealtimeEngine>(16384);
  ASSERT_TRUE(engine->start_default_output()) << output_refusal_code(engine->output_refusal());
  ASSERT_TRUE(callbacks_grow(*engine, 5000));
  const std::int32_t generation = device_change_count().load();
  server.stop();
  ASSERT_TRUE(wait_for([&] { return device_change_count().load() != generation; }, 3000));
  const auto before = clock_type::now();
  engine->stop();
  engine.reset();
  EXPECT_LT(clock_type::now() - before, std::chrono::seconds(3));
}

// A server that takes clients but answers none (stopped here, as one whose
// request thread waits on a request another client left half-sent): the
// engine waits for it only as long as its bound, then runs without an output
// device at its fallback rate, says why, and asks PortAudio nothing more.
TEST(EngineJackDeathTest, AServerThatAnswersNothingHoldsTheEngineOnlyForItsBound) {
  PrivateServerEnvironment env;
  testtools::PrivateJackServer server(env.name);
  ASSERT_TRUE(server.up()) << server.error();
  ASSERT_GT(server.pid(), 0);
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  ::testing::internal::CaptureStderr();
  const auto before = clock_type::now();
  auto engine = std::make_unique<RealtimeEngine>(16384);
  // Far below forever, far above the bound: a loaded machine stretches
  // neither across the other.
  EXPECT_LT(clock_type::now() - before, PORTAUDIO_START_LIMIT * 6);
  EXPECT_FALSE(engine->has_output_device());
  EXPECT_EQ(engine->sample_rate(), FALLBACK_ENGINE_RATE);
  EXPECT_FALSE(engine->start_default_output());
  EXPECT_FALSE(default_output_device_rate()) << "a second start beside the first";
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("The audio server did not answer within 10 s; the engine runs without an output device"),
            std::string::npos)
      << said;
  engine.reset();

  // The start left behind ends once the server answers again; the case ends
  // after it, so that no thread is inside PortAudio as the process exits.
  ::kill(server.pid(), SIGCONT);
  EXPECT_TRUE(wait_for([] { return !portaudio_start_pending(); }, 60000));
}

}  // namespace
}  // namespace qm::rt
