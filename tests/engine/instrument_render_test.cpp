// Offline instrument renders: lengths, latency trimming, tails, aux output,
// controllers, refusals and the prepare pump.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "case_plugins.hpp"
#include "engine_support.hpp"
#include "engine_test_support.hpp"
#include "test_synth.hpp"

namespace qm::rt {
namespace {

using plugin::Role;
using Timed = RealtimeEngine::TimedMidi;

// Takes a plain bundle path or a "|class=" path and prepares it for 48000 Hz and blocks of up to
// 512 frames. The instrument role goes to both load and prepare. A failure names the text, since
// several bundles pass through here, and returns null.
std::unique_ptr<vst3::Effect> instrument(const std::string& text) {
  auto effect = std::make_unique<vst3::Effect>();
  std::string error;
  if (!effect->load(text, error, Role::Instrument) || !effect->prepare_stereo(48000.0, 512, error, Role::Instrument)) {
    ADD_FAILURE() << text << ": " << error;
    return nullptr;
  }
  return effect;
}

TEST(InstrumentRenderTest, NoteRenderHasTheAskedLengthAndReleases) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_SYNTH_BUNDLE)));
  // The output runs before the render so that there is an open stream for the render to close.
  ASSERT_TRUE(e.start_default_output());
  std::vector<float> out;
  std::string error, id;
  // 48000 held frames and 24000 of release make 72000 stereo frames, two floats each.
  ASSERT_TRUE(e.render_instrument_offline(60, 100, 48000, 24000, out, error, &id)) << error;
  EXPECT_EQ(out.size(), 2u * 72000);
  EXPECT_EQ(id, e.instrument_identity().instance_id);
  EXPECT_FALSE(t.device->stream_open());  // the stream stays closed after a render
  // The held window is the second half of the held second, past the attack. The late one is the
  // last 4800 frames, 0.1 s at the end of the release, and must be at least ten times quieter.
  const std::vector<float> held(out.begin() + 2 * 24000, out.begin() + 2 * 48000);
  const std::vector<float> late(out.end() - 2 * 4800, out.end());
  EXPECT_GT(test::peak_of(held), 0.1f);
  EXPECT_LT(test::peak_of(late), test::peak_of(held) / 10);
  // Starting the output again works and is no longer held.
  EXPECT_TRUE(e.start_default_output());
}

TEST(InstrumentRenderTest, LatencyIsTrimmedAndAuxFollowsTheMain) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(test::case_class(QM_CASE_MULTI_OUT_ID))));
  std::vector<float> out, aux;
  std::string error;
  // Asking for the aux signal before a bus is chosen must fail, even though the main output alone
  // could be rendered.
  EXPECT_FALSE(e.render_instrument_offline(69, 127, 4800, 0, out, error, nullptr, nullptr, &aux));
  EXPECT_EQ(error, "No ambience output is chosen for this instrument.");
  ASSERT_TRUE(e.set_instrument_aux_bus(1, error)) << error;
  ASSERT_TRUE(e.render_instrument_offline(69, 127, 4800, 0, out, error, nullptr, nullptr, &aux)) << error;
  EXPECT_EQ(e.last_render_latency_frames(), static_cast<std::uint32_t>(testplug::cases::SYNTH_LATENCY));
  ASSERT_EQ(out.size(), 2u * 4800);
  ASSERT_EQ(aux.size(), out.size());
  // Main right carries the note's sine: its attack starts at frame 0.
  int first = -1;
  // The search stops at the first right-channel sample above the threshold. A silent render leaves
  // -1, which the lower bound below catches.
  for (int i = 0; i < 4800 && first < 0; ++i)
    if (std::fabs(out[2 * i + 1]) > 1e-3f) first = i;
  EXPECT_GE(first, 0);
  // A sine starts from zero, so a few samples may pass before it crosses the threshold. Latency
  // left in the output would push the start back by that many frames.
  EXPECT_LT(first, 4);
  // The two aux channels hold different constants, so swapped channels or a copy of the main
  // output would fail here.
  EXPECT_FLOAT_EQ(aux[2 * 100], 0.125f);
  EXPECT_FLOAT_EQ(aux[2 * 100 + 1], 0.25f);
}

TEST(InstrumentRenderTest, TailGrowsByWholeBlocksWithinItsLimit) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_SYNTH_BUNDLE)));
  // A note that is never released keeps sounding past the asked length.
  const std::vector<Timed> held{{0, {0x90, 60, 100, 0}}};
  struct Case {
    std::uint64_t max_tail;
    std::size_t frames;
  };
  // A limit of 511 is less than one block of 512 and adds nothing. 96000 / 512 is 187.5, so 187
  // whole blocks fit and the render ends at 4800 + 95744 = 100544 frames.
  const Case cases[] = {{0, 4800}, {511, 4800}, {96000, 4800 + 187 * 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_tail);
    std::vector<float> out;
    std::string error;
    ASSERT_TRUE(e.render_instrument_events(held, 4800, out, error, nullptr, nullptr, nullptr, c.max_tail)) << error;
    EXPECT_EQ(out.size(), 2 * c.frames);
  }
  // A released note stops the tail early once it is silent.
  const std::vector<Timed> short_note{{0, {0x90, 60, 100, 0}}, {2400, {0x80, 60, 0, 0}}};
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(e.render_instrument_events(short_note, 4800, out, error, nullptr, nullptr, nullptr, 96000)) << error;
  // The length past the asked 4800 frames must still be whole blocks, even when silence rather
  // than the limit ends the tail.
  EXPECT_EQ((out.size() / 2 - 4800) % 512, 0u);
  EXPECT_LT(out.size(), 2u * (4800 + 187 * 512));
}

TEST(InstrumentRenderTest, Refusals) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  std::vector<float> out;
  std::string error;
  EXPECT_FALSE(e.render_instrument_offline(60, 100, 100, 0, out, error));
  EXPECT_EQ(error, "No instrument is loaded.");
  EXPECT_FALSE(e.prepare_instrument_offline(1, 0, 0, error));
  EXPECT_EQ(error, "No instrument is loaded.");
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_SYNTH_BUNDLE)));

  struct NoteCase {
    int note, velocity;
    std::uint32_t hold;
    const char* error;
  };
  // Each row breaks one rule only. Velocity 0 is refused because a MIDI note-on with velocity 0
  // means note-off.
  const NoteCase notes[] = {{128, 100, 10, "Note or velocity out of range."},
                            {-1, 100, 10, "Note or velocity out of range."},
                            {60, 0, 10, "Note or velocity out of range."},
                            {60, 128, 10, "Note or velocity out of range."},
                            {60, 100, 0, "Nothing to render."}};
  for (const auto& c : notes) {
    EXPECT_FALSE(e.render_instrument_offline(c.note, c.velocity, c.hold, 0, out, error));
    EXPECT_EQ(error, c.error) << c.note << " " << c.velocity;
  }
  std::vector<Timed> too_many;
  // All 65 events are valid and share frame 10, so the order and byte checks pass and only their
  // number can cause the refusal.
  for (int i = 0; i < 65; ++i) too_many.push_back({10, {0x90, static_cast<std::uint8_t>(i), 100, 0}});
  struct EventCase {
    std::vector<Timed> events;
    const char* error;
  };
  // The second row goes back from frame 100 to 50, the third has a status byte below 0x80, and the
  // fourth has a velocity above the 7-bit limit of 127.
  const EventCase cases[] = {
      {{}, "Nothing to render."},
      {{{100, {0x90, 60, 100, 0}}, {50, {0x80, 60, 0, 0}}}, "Invalid or unsorted render event."},
      {{{0, {0x7F, 60, 100, 0}}}, "Invalid or unsorted render event."},
      {{{0, {0x90, 60, 200, 0}}}, "Invalid or unsorted render event."},
      {too_many, "Could not queue the note."},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(e.render_instrument_events(c.events, 1000, out, error));
    EXPECT_EQ(error, c.error);
  }
  // A failed render leaves the output free to start.
  EXPECT_TRUE(e.start_default_output());
}

TEST(InstrumentRenderTest, ControllersCarriedOverFromLivePlaying) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_SYNTH_BUNDLE)));
  // Controller 7 is volume and controller 1 the mod wheel. Both are sent, so the -1 for the mod
  // wheel below comes from the synth's mapping and not from a missing message.
  ASSERT_TRUE(e.queue_instrument_midi({0xB0, 7, 90, 0}));
  ASSERT_TRUE(e.queue_instrument_midi({0xB0, 1, 20, 0}));
  std::vector<float> block(256);
  // One live block is played so that the queued messages reach the instrument before the offline
  // render begins.
  e.render_test_block(block.data(), 128);
  midi::LiveControllers controllers;
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(e.render_instrument_offline(60, 100, 512, 0, out, error, nullptr, &controllers)) << error;
  EXPECT_EQ(controllers.volume, 90);
  EXPECT_EQ(controllers.mod_wheel, -1);  // the synth maps only controller 7
  // Pan was never sent, so it stays at -1, the mark for a controller with no value carried over.
  EXPECT_EQ(controllers.pan, -1);
}

TEST(InstrumentPrepareTest, PumpRendersWithoutStreamAndFollowsARunningOne) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_SYNTH_BUNDLE)));
  std::string error;
  // Zero blocks is a valid request and succeeds with nothing to do.
  EXPECT_TRUE(e.prepare_instrument_offline(0, 0, 0, error));
  EXPECT_TRUE(e.prepare_instrument_offline(4, 0, 0, error)) << error;
  // With a stream open, each block waits for a device callback.
  ASSERT_TRUE(e.start_default_output());
  std::atomic<bool> done{false};
  // This thread plays the part of the audio device, pumping 128 frames about every half
  // millisecond until the flag is set.
  std::thread audio([&] {
    std::vector<float> l, r;
    while (!done) {
      t.device->pump_stereo(128, l, r);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // EXPECT rather than ASSERT: a fatal failure would return past the join, and destroying a
  // running std::thread ends the program.
  EXPECT_TRUE(e.prepare_instrument_offline(3, 0, 0, error)) << error;
  done = true;
  audio.join();
  EXPECT_TRUE(t.device->stream_open());
  EXPECT_GE(e.metrics().callbacks, 6u);
}

TEST(InstrumentPrepareTest, AStalledStreamIsClosedAndTheBlocksRenderedDirectly) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_SYNTH_BUNDLE)));
  ASSERT_TRUE(e.start_default_output());
  std::string error;
  // Nobody drives the device: after a second the pump closes the stream.
  EXPECT_TRUE(e.prepare_instrument_offline(2, 0, 0, error)) << error;
  EXPECT_FALSE(t.device->stream_open());
  // No callback was counted, so the two blocks cannot have come through the device.
  EXPECT_EQ(e.metrics().callbacks, 0u);
}

TEST(InstrumentPrepareTest, AStreamStuckInsideACallbackFailsThePassWithoutClosingIt) {
  using clock = std::chrono::steady_clock;
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_FAULTY_BUNDLE)));
  ASSERT_TRUE(e.start_default_output());
  std::atomic<bool> done{false};
  // Shared by two threads, one after the other. It reads the flag by reference, so the flag must
  // be false again before the second one starts.
  auto drive = [&] {
    std::vector<float> l, r;
    while (!done) {
      t.device->pump_stereo(128, l, r);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  std::thread audio(drive);
  auto callbacks = [&] { return e.metrics().callbacks; };
  const auto running_since = clock::now();
  // Waits up to five seconds for three callbacks, so that the stall hits a stream known to be
  // running.
  while (callbacks() < 3 && clock::now() - running_since < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(callbacks(), 3u);

  // The callback that plays this note stays inside the instrument for two
  // seconds: the count stops moving while the stream is still open.
  ASSERT_TRUE(e.queue_instrument_midi({0x90, static_cast<std::uint8_t>(testplug::synth::FAULT_STALL_NOTE), 100, 0}));
  const auto queued = clock::now();
  std::uint64_t seen = callbacks();
  auto still_since = clock::now();
  // The pump normally calls back about every half millisecond, so a count that stands still for
  // 100 ms means the callback is stuck. Each change restarts that wait.
  while (clock::now() - still_since < std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (const std::uint64_t now = callbacks(); now != seen) {
      seen = now;
      still_since = clock::now();
    }
  }
  // The stall lasts two seconds and the pass below waits about one of them, so it has to begin
  // early. Seen at about 0.1 s, the stall still covers a wait that ends near 1.1 s.
  ASSERT_LT(clock::now() - queued, std::chrono::milliseconds(1500)) << "the stall was not seen in time";

  std::string error;
  const auto before = clock::now();
  EXPECT_FALSE(e.prepare_instrument_offline(1, 0, 0, error));
  const auto waited = clock::now() - before;
  EXPECT_EQ(error, "The output device stopped processing.");
  // The wait is about one second, with 10 ms allowed below it. The upper bound stays under the
  // two-second stall, so the pass gave up on its own and did not sit out the callback.
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
  // A stream cannot be closed under a callback that is still inside.
  EXPECT_TRUE(t.device->stream_open());
  EXPECT_EQ(callbacks(), seen);

  // Once the callback came back, the stream runs again and the pump follows it.
  done = true;
  // The join returns only after the stalled callback does, since the thread is still inside
  // pump_stereo until then.
  audio.join();
  done = false;
  std::thread again(drive);
  error.clear();
  EXPECT_TRUE(e.prepare_instrument_offline(2, 0, 0, error)) << error;
  done = true;
  again.join();
  EXPECT_TRUE(t.device->stream_open());
  EXPECT_GT(callbacks(), seen);
}

TEST(InstrumentRenderTest, StartsDuringARenderAreHeld) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_instrument(instrument(QM_TEST_SYNTH_BUNDLE)));
  std::atomic<bool> done{false};
  std::thread render([&] {
    std::vector<float> out;
    std::string error;
    // A fatal assertion here would leave the lambda before the flag is set, and the loop below
    // would never end. The 30 seconds of audio keep the render busy long enough to be caught.
    EXPECT_TRUE(e.render_instrument_offline(60, 100, 48000 * 30, 0, out, error)) << error;
    done = true;
  });
  bool held = false;
  while (!done) {
    // A start may succeed before the render thread has begun, so a single refusal is enough, and
    // it counts only when its reason is OutputHeld.
    if (!e.start_default_output() && e.output_refusal() == RealtimeEngine::OutputRefusal::OutputHeld) held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  render.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(e.start_default_output());
  // A start that succeeds must also clear the reason left by the earlier refusals.
  EXPECT_EQ(e.output_refusal(), RealtimeEngine::OutputRefusal::None);
}

}  // namespace
}  // namespace qm::rt
