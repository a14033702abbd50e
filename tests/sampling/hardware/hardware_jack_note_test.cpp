// Playing and measuring notes on qm-hwsynth through the JACK server: the
// measured latency, a silent instrument, and cancels before and during a note.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hardware_support.hpp"
#include "sampling/hardware/hardware_note.hpp"

namespace qm::sampling {
namespace {

using testing::HwSynth;

// One period of 256 frames at 48 kHz lasts about 5.33 ms, the unit in which the latency bounds
// below allow for slack.
constexpr double PERIOD_MS = 256.0 / 48.0;

// Needs a synth that is already running, since both members look it up by name. The recorder runs
// from construction on, so a test can play at once.
struct NoteRig {
  explicit NoteRig(const HwSynth& synth)
      : recorder(resolve_input_device(synth.name()), Json::array({1, 2}), 48000, 256, 10.0), sender(synth.name()) {
    recorder.start();
  }
  CaptureRecorder recorder;
  MidiSender sender;
};

NoteTiming short_note(double sustain_s = 0.2) { return {69, 100, sustain_s, 0.1, 150.0}; }

TEST(HardwareJackNote, MeasuredLatencyFollowsTheInstrumentsDelay) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "20", "--release-ms", "20"});
  NoteRig rig(synth);
  const Json m = measure_note(rig.sender, rig.recorder, {69, 100, 0.2, 0.3, 150.0}, {});
  ASSERT_TRUE(m["onset_found"].get<bool>()) << m.dump();
  // With the period at 5.33 ms, the accepted range is about 14.2 to 30.7 ms around the synth's 20
  // ms delay.
  const double latency = m["measured_latency_ms"];
  // The mark counts from the latest block; the note sounds from the next cycle.
  EXPECT_GE(latency, 20.0 - PERIOD_MS - 0.5) << m.dump();
  EXPECT_LE(latency, 20.0 + 2 * PERIOD_MS) << m.dump();
  // Velocity 100 scales the level of 0.5 to about 0.394, which is -8.1 dB.
  EXPECT_NEAR(m["peak_db"].get<double>(), 20 * std::log10(0.5 * 100 / 127.0), 0.2);
  EXPECT_FALSE(m["silent"].get<bool>());
  EXPECT_FALSE(m["clipped"].get<bool>());
  EXPECT_LT(m["audio_peak_after_release_db"].get<double>(), -60.0);
  EXPECT_LT(m["noise_floor_db"].get<double>(), -85.0);
}

TEST(HardwareJackNote, SilentInstrument) {
  REQUIRE_JACK();
  HwSynth synth({"--silent"});
  NoteRig rig(synth);
  const Json m = measure_note(rig.sender, rig.recorder, short_note(0.1), {});
  EXPECT_TRUE(m["silent"].get<bool>());
  EXPECT_FALSE(m["onset_found"].get<bool>());
  // Without an onset the latency is null, not zero, so a reader must test for it before taking a
  // number.
  EXPECT_TRUE(m["measured_latency_ms"].is_null());
  EXPECT_FALSE(m["clipped"].get<bool>());
  EXPECT_GT(m["frames"].get<std::int64_t>(), 0);
  EXPECT_EQ(synth.wait_events(2).size(), 2u);  // the notes went out all the same
}

TEST(HardwareJackNote, CancelBeforeTheNoteSendsNothing) {
  REQUIRE_JACK();
  HwSynth synth;
  NoteRig rig(synth);
  qm::Event cancel;
  // Set before the call: the times of five seconds asked for below would break the one second
  // bound if any were waited out.
  cancel.set();
  const auto t0 = std::chrono::steady_clock::now();
  auto [take, frame] = record_one_note(rig.sender, rig.recorder, {60, 100, 5.0, 5.0, 2000.0}, &cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(frame, 0);
  EXPECT_EQ(take.channels(), 2u);
  // Events arrive from another process, so a note sent by mistake gets time to show up before the
  // list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(synth.events().empty());
}

TEST(HardwareJackNote, CancelDuringTheSustainReleasesAtOnce) {
  REQUIRE_JACK();
  HwSynth synth;
  NoteRig rig(synth);
  qm::Event cancel;
  // Cancels from a second thread because record_one_note blocks. The note asks for ten seconds of
  // sustain, so returning within two shows that the cancel cut it short.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancel.set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto [take, frame] = record_one_note(rig.sender, rig.recorder, {62, 90, 10.0, 10.0, 200.0}, &cancel);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_GT(frame, 0);
  EXPECT_GT(take.frames(), static_cast<std::size_t>(frame));
  const auto evs = synth.wait_events(2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].bytes, (std::vector<int>{0x90, 62, 90}));
  EXPECT_EQ(evs[1].bytes, (std::vector<int>{0x80, 62, 0}));
  EXPECT_TRUE(rig.sender.active_notes().empty());
}

// An output whose first send fails: the note-on of a port that is going away.
struct FlakyOutput : MidiOutputPort {
  // Keeps a plain pointer to the test's vector, which must outlive the port; the test declares it
  // before the sender for that.
  explicit FlakyOutput(std::vector<std::vector<unsigned char>>* sent) : sent(sent) {}
  std::vector<std::string> port_names() override { return {"Flaky"}; }
  void open(unsigned) override {}
  void send(const std::vector<unsigned char>& m) override {
    // The count goes up before the test, so only the first message throws, and it is never
    // recorded. Later ones are.
    if (++count == 1) throw qm::RuntimeError("port vanished");
    sent->push_back(m);
  }
  void close() override {}
  std::vector<std::vector<unsigned char>>* sent;
  int count = 0;
};

TEST(HardwareJackNote, FailedNoteOnStillSendsItsNoteOff) {
  REQUIRE_JACK();
  HwSynth synth;
  CaptureRecorder recorder(resolve_input_device(synth.name()), Json::array({1}), 48000, 256, 5.0);
  recorder.start();
  std::vector<std::vector<unsigned char>> sent;
  MidiSender sender("Flaky", nullptr, 1, [&] { return std::make_unique<FlakyOutput>(&sent); });
  try {
    record_one_note(sender, recorder, {60, 100, 5.0, 5.0, 10.0}, nullptr);
    FAIL() << "the note-on failure was swallowed";
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "MIDI send failed (port disconnected?): port vanished");
  }
  // The lost note-on is absent from the list, so the lone note-off shows that the note was
  // released although its note-on had failed.
  EXPECT_EQ(sent, (std::vector<std::vector<unsigned char>>{{0x80, 60, 0}}));
  EXPECT_TRUE(sender.active_notes().empty());
}

}  // namespace
}  // namespace qm::sampling
