// Rendering the test instrument through the hosting layer: pitch, level,
// release tail, continuity across calls, controllers and latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plughost/plughost.hpp"
#include "qm_test_plugins.hpp"
#include "test_audio.hpp"

namespace qm::plughost {
namespace {

using testing::onset;
using testing::peak;
using testing::zero_crossing_frequency;

constexpr double SR = 48000.0;

RenderOptions opts(double duration, bool reset = false, int channels = 2) {
  RenderOptions o;
  o.duration = duration;
  o.sample_rate = SR;
  o.num_channels = channels;
  o.buffer_size = 128;
  o.reset = reset;
  return o;
}

class SynthRender : public ::testing::Test {
 protected:
  void SetUp() override { synth = load_plugin(QM_TEST_SYNTH_BUNDLE); }
  std::unique_ptr<Plugin> synth;
};

TEST_F(SynthRender, NotesSoundAtTheirPitchWithVelocityScaledPeak) {
  struct Case {
    int note;
    int velocity;
    double hz;
  };
  const Case cases[] = {{69, 100, 440.0}, {60, 127, 261.6255653}, {81, 64, 880.0}, {45, 1, 110.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    auto audio = synth->render({MidiMessage::note_on(0, c.note, c.velocity, 0.0)}, opts(1.0, true));
    ASSERT_EQ(audio.channels(), 2u);
    ASSERT_EQ(audio.frames(), 48000u);
    const auto left = audio.channel(0);
    EXPECT_NEAR(zero_crossing_frequency(left, SR, 4800, 48000), c.hz, 0.5);
    const double expected_peak = 0.5 * c.velocity / 127.0;
    EXPECT_NEAR(peak(left, 4800), expected_peak, expected_peak * 0.01);
    // Both channels carry the same signal.
    EXPECT_EQ(peak(audio.channel(1), 4800), peak(left, 4800));
  }
}

TEST_F(SynthRender, AttackTakesAboutFiveMilliseconds) {
  auto audio = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.05, true));
  const auto left = audio.channel(0);
  // 5 ms = 240 frames: well below full level in the first 2 ms, at full level after 6 ms.
  EXPECT_LT(peak(left, 0, 96), 0.5f * 0.45f);
  EXPECT_NEAR(peak(left, 300, 2400), 0.5f, 0.005f);
}

TEST_F(SynthRender, NoteOffGivesADecayingTailThatEndsInSilence) {
  // Release 200 ms: 60 dB down 0.2 s after the note-off.
  auto audio =
      synth->render({MidiMessage::note_on(0, 69, 127, 0.0), MidiMessage::note_off(0, 69, 0, 0.5)}, opts(1.0, true));
  const auto x = audio.channel(0);
  const float held = peak(x, 12000, 24000);
  const float w1 = peak(x, 24000, 26400);
  const float w2 = peak(x, 26400, 28800);
  const float w3 = peak(x, 28800, 31200);
  EXPECT_GT(w1, 0.5f * held);
  EXPECT_LT(w2, w1);
  EXPECT_LT(w3, w2);
  EXPECT_LT(peak(x, 34800, 36000), held * 0.0015f);  // about 0.25 s after the note-off
  EXPECT_EQ(peak(x, 43200), 0.0f);                   // the voice has ended
}

TEST_F(SynthRender, ConsecutiveCallsWithoutResetFormOnePerformance) {
  const std::vector<MidiMessage> whole = {MidiMessage::note_on(0, 69, 100, 0.0), MidiMessage::note_off(0, 69, 0, 0.5)};
  auto one = synth->render(whole, opts(1.0, true));

  auto other = load_plugin(QM_TEST_SYNTH_BUNDLE);
  auto a = other->render({MidiMessage::note_on(0, 69, 100, 0.0)}, opts(0.5, true));
  auto b = other->render({MidiMessage::note_off(0, 69, 0, 0.0)}, opts(0.5, false));
  ASSERT_EQ(a.frames() + b.frames(), one.frames());
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < a.frames(); ++i) ASSERT_EQ(a.at(c, i), one.at(c, i)) << i;
    for (std::size_t i = 0; i < b.frames(); ++i) ASSERT_EQ(b.at(c, i), one.at(c, a.frames() + i)) << i;
  }
  // The second call started inside the held note, not from silence.
  EXPECT_GT(std::abs(b.at(0, 10)), 0.01f);
}

TEST_F(SynthRender, ResetSilencesWhatWasSounding) {
  synth->render({MidiMessage::note_on(0, 69, 100, 0.0)}, opts(0.2, true));
  auto after_reset_call = synth->render({}, opts(0.1, true));
  EXPECT_EQ(peak(after_reset_call.channel(0)), 0.0f);

  synth->render({MidiMessage::note_on(0, 69, 100, 0.0)}, opts(0.2, true));
  synth->reset();
  auto after_reset = synth->render({}, opts(0.1, false));
  EXPECT_EQ(peak(after_reset.channel(0)), 0.0f);
}

TEST_F(SynthRender, MessagesLandOnTheirFrame) {
  auto audio = synth->render({MidiMessage::note_on(0, 69, 127, 0.25)}, opts(0.5, true));
  const auto start = onset(audio.channel(0), 0.0f);
  // The tone starts at phase 0: its first non-zero sample follows the note-on frame.
  EXPECT_EQ(start, 12001u);
  // A message at or after the end plays on the last frame and is not lost.
  auto late = synth->render({MidiMessage::note_on(0, 69, 127, 0.5)}, opts(0.5, true));
  EXPECT_EQ(peak(late.channel(0)), 0.0f);
  auto next = synth->render({}, opts(0.1, false));
  EXPECT_GT(peak(next.channel(0)), 0.4f);
}

TEST_F(SynthRender, ControllerSevenScalesTheVolume) {
  auto audio = synth->render({MidiMessage::control_change(0, 7, 64, 0.0), MidiMessage::note_on(0, 69, 127, 0.0)},
                             opts(0.5, true));
  EXPECT_NEAR(peak(audio.channel(0), 4800), 0.5 * 64.0 / 127.0, 0.005);
  // An unmapped controller changes nothing.
  auto plain = synth->render({MidiMessage::control_change(0, 7, 127, 0.0), MidiMessage::control_change(0, 1, 0, 0.0),
                              MidiMessage::note_on(0, 69, 127, 0.0)},
                             opts(0.5, true));
  EXPECT_NEAR(peak(plain.channel(0), 4800), 0.5, 0.005);
}

TEST_F(SynthRender, AllNotesOffEndsHeldNotesOnItsChannel) {
  synth->render({MidiMessage::note_on(0, 69, 127, 0.0), MidiMessage::note_on(3, 60, 127, 0.0)}, opts(0.2, true));
  auto after = synth->render({MidiMessage::control_change(0, 120, 0, 0.0), MidiMessage::control_change(0, 123, 0, 0.0)},
                             opts(1.0, false));
  // Channel 0's note releases; channel 3's note is held on (its level stays 0.5).
  EXPECT_NEAR(peak(after.channel(0), 38400), 0.5, 0.01);
  EXPECT_NEAR(zero_crossing_frequency(after.channel(0), SR, 24000, 48000), 261.6255653, 0.5);

  synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.2, true));
  auto ended = synth->render({MidiMessage::control_change(0, 123, 0, 0.0)}, opts(0.5, false));
  EXPECT_EQ(peak(ended.channel(0), 19200), 0.0f);
}

TEST_F(SynthRender, ChannelCountOfTheResult) {
  auto mono = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.1, true, 1));
  EXPECT_EQ(mono.channels(), 1u);
  EXPECT_NEAR(peak(mono.channel(0), 480), 0.5, 0.005);
  auto quad = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.1, true, 4));
  EXPECT_EQ(quad.channels(), 4u);
  EXPECT_GT(peak(quad.channel(1)), 0.4f);
  EXPECT_EQ(peak(quad.channel(2)), 0.0f);
  RenderOptions dflt;
  dflt.duration = 0.01;
  dflt.sample_rate = SR;
  EXPECT_EQ(synth->render({}, dflt).channels(), 2u);
}

// render_into over rows full of stale values must leave exactly what render
// returns, channel layout and silence included, call after call of one
// performance.
TEST_F(SynthRender, RowsOfTheCallerGetWhatRenderReturns) {
  auto into = load_plugin(QM_TEST_SYNTH_BUNDLE);
  struct Step {
    std::vector<MidiMessage> messages;
    double duration;
    bool reset;
    int channels;
  } steps[] = {
      {{MidiMessage::note_on(0, 69, 100, 0.0)}, 0.05, true, 2},
      {{MidiMessage::note_off(0, 69, 0, 0.01)}, 0.03, false, 1},
      {{MidiMessage::note_on(0, 72, 127, 0.001)}, 0.02, false, 4},
      {{MidiMessage::note_on(0, 60, 90, 0.0)}, 0.0, false, 2},
      {{}, 1.0 / 3.0, false, 2},
  };
  for (const Step& st : steps) {
    const RenderOptions o = opts(st.duration, st.reset, st.channels);
    const AudioBuffer<float> expected = synth->render(st.messages, o);
    const std::optional<std::size_t> frames = render_frames(o);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(*frames, expected.frames());
    AudioBuffer<float> out(static_cast<std::size_t>(st.channels), *frames, 7.0f);
    std::vector<float*> rows;
    for (std::size_t c = 0; c < out.channels(); ++c) rows.push_back(out.channel(c).data());
    into->render_into(st.messages, o, rows.data(), st.channels, *frames);
    ASSERT_EQ(expected.channels(), out.channels());
    for (std::size_t c = 0; c < out.channels(); ++c)
      for (std::size_t i = 0; i < out.frames(); ++i)
        ASSERT_EQ(out.at(c, i), expected.at(c, i)) << st.channels << "ch " << st.duration << "s " << c << " " << i;
  }
  float row[4800] = {};
  float* rows[2] = {row, row};
  EXPECT_THROW(into->render_into({}, opts(0.1), rows, 1, 4800), ValueError);  // two rows are made
  EXPECT_THROW(into->render_into({}, opts(0.1), rows, 2, 4799), ValueError);
  EXPECT_THROW(into->render_into({}, opts(-1.0), rows, 2, 0), ValueError);
}

TEST(RenderFrames, FloorOfDurationTimesRateAndNoneWhereRenderRefuses) {
  auto frames = [](double duration, double rate) {
    RenderOptions o;
    o.duration = duration;
    o.sample_rate = rate;
    return render_frames(o);
  };
  EXPECT_EQ(frames(0.1, 48000), std::optional<std::size_t>(4800));
  EXPECT_EQ(frames(1.0 / 3.0, 44100), std::optional<std::size_t>(14700));
  EXPECT_EQ(frames(0.00001, 44100), std::optional<std::size_t>(0));
  for (auto [d, r] : {std::pair{-0.5, 44100.0}, {NAN, 44100.0}, {1.0, 0.0}, {1.0, INFINITY}, {1e6, 384000.0}})
    EXPECT_FALSE(frames(d, r).has_value()) << d << " " << r;
}

TEST_F(SynthRender, ZeroDurationStillDeliversMessages) {
  auto empty = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.0, true));
  EXPECT_EQ(empty.frames(), 0u);
  auto next = synth->render({}, opts(0.1, false));
  EXPECT_GT(peak(next.channel(0)), 0.4f);
}

TEST_F(SynthRender, ClockMessagesAreAccepted) {
  auto audio = synth->render(
      {MidiMessage::note_on(0, 69, 127, 0.0), MidiMessage::clock(0.02), MidiMessage::clock(0.04)}, opts(0.1, true));
  EXPECT_NEAR(peak(audio.channel(0), 480), 0.5, 0.005);
}

TEST_F(SynthRender, BadArgumentsAreRefused) {
  auto bad = [&](const std::vector<MidiMessage>& m, RenderOptions o) { EXPECT_THROW(synth->render(m, o), ValueError); };
  RenderOptions o = opts(0.1);
  bad({}, [&] {
    auto x = o;
    x.duration = -1;
    return x;
  }());
  bad({}, [&] {
    auto x = o;
    x.duration = NAN;
    return x;
  }());
  bad({}, [&] {
    auto x = o;
    x.sample_rate = 0;
    return x;
  }());
  bad({}, [&] {
    auto x = o;
    x.buffer_size = 0;
    return x;
  }());
  bad({}, [&] {
    auto x = o;
    x.num_channels = 0;
    return x;
  }());
  bad({MidiMessage::note_on(16, 60, 100, 0.0)}, o);
  bad({MidiMessage::note_on(0, 128, 100, 0.0)}, o);
  bad({MidiMessage::note_on(0, 60, 128, 0.0)}, o);
  bad({MidiMessage::control_change(0, 7, 200, 0.0)}, o);
  bad({MidiMessage::note_on(0, 60, 100, -0.1)}, o);
  bad({MidiMessage::note_on(0, 60, 100, INFINITY)}, o);
}

TEST_F(SynthRender, SampleRateAndBlockSizeMayChangeBetweenCalls) {
  RenderOptions o = opts(1.0, true);
  o.sample_rate = 44100;
  o.buffer_size = 512;
  auto audio = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, o);
  EXPECT_EQ(audio.frames(), 44100u);
  EXPECT_NEAR(zero_crossing_frequency(audio.channel(0), 44100, 4410, 44100), 440.0, 0.5);
  auto again = synth->render({MidiMessage::note_on(0, 57, 127, 0.0)}, opts(1.0, true));
  EXPECT_NEAR(zero_crossing_frequency(again.channel(0), SR, 4800, 48000), 220.0, 0.5);
}

TEST_F(SynthRender, SmallerBlocksContinueThePerformance) {
  synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.2, true));
  RenderOptions small = opts(0.1, false);
  small.buffer_size = 32;
  auto more = synth->render({}, small);
  EXPECT_GT(std::abs(more.at(0, 5)), 0.01f);
  EXPECT_NEAR(zero_crossing_frequency(more.channel(0), SR, 0, 4800), 440.0, 0.5);
}

TEST_F(SynthRender, RenderingAndParameterChangesFromTwoThreads) {
  // The live worker renders on the audio thread while its command thread
  // writes parameters; the instance serialises them.
  auto gain = synth->parameter("Gain");
  synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.01, true));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) gain.set_value(i % 2 ? 1.0 : 0.5);
  });
  float loudest = 0.0f;
  for (int block = 0; block < 300; ++block) {
    auto audio = synth->render({}, opts(128 / SR, false));
    loudest = std::max(loudest, peak(audio.channel(0)));
  }
  done = true;
  writer.join();
  EXPECT_GT(loudest, 0.2f);
  EXPECT_LE(loudest, 0.5001f);
}

TEST_F(SynthRender, ReportedLatencyFollowsTheParameterAndDelaysTheOutput) {
  EXPECT_EQ(synth->reported_latency_samples(), 0);
  auto reference = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.2, true));
  const auto base = onset(reference.channel(0), 0.0f);
  for (int latency : {1, 256, 4096}) {
    SCOPED_TRACE(latency);
    synth->parameter("Latency").set_value(latency);
    EXPECT_EQ(synth->reported_latency_samples(), latency);
    auto delayed = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.2, true));
    EXPECT_EQ(onset(delayed.channel(0), 0.0f), base + static_cast<std::size_t>(latency));
  }
}

TEST_F(SynthRender, OfflineRendersSetUpOfflineProcessingAndLiveBlocksRealTime) {
  auto mode = [&] { return synth->parameter("Process Mode").text(); };
  auto offline = opts(0.1);
  offline.offline = true;
  float left[64], right[64];
  float* rows[2] = {left, right};
  // Each step changes the mode the plug-in was last set up with; the note
  // of the first render only shows that an offline render still sounds.
  auto audio = synth->render({MidiMessage::note_on(0, 69, 100, 0.0)}, offline);
  EXPECT_EQ(mode(), "Offline");
  EXPECT_GT(peak(audio.channel(0), 2400), 0.3);
  ASSERT_TRUE(synth->try_render_block(nullptr, 0, rows, 2, 64, SR));
  EXPECT_EQ(mode(), "Realtime");
  (void)synth->render({}, offline);
  EXPECT_EQ(mode(), "Offline");
  (void)synth->render({}, opts(0.1));
  EXPECT_EQ(mode(), "Realtime");
  // A render in the mode already set up keeps the performance going.
  (void)synth->render({MidiMessage::note_on(0, 69, 100, 0.0)}, opts(0.05));
  EXPECT_GT(peak(synth->render({}, opts(0.05)).channel(0)), 0.3);
}

TEST(EffectProcessing, EffectKeepsSoundingAfterItsInputStops) {
  auto fx = load_plugin(QM_TEST_FX_BUNDLE);
  EXPECT_FALSE(fx->is_instrument());
  AudioBuffer<float> tone(2, 9600);
  for (std::size_t i = 0; i < tone.frames(); ++i)
    tone.at(0, i) = tone.at(1, i) = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / SR));
  auto wet = fx->process(tone, SR, 128, true);
  ASSERT_EQ(wet.channels(), 2u);
  ASSERT_EQ(wet.frames(), 9600u);
  AudioBuffer<float> silence(2, 48000);
  auto tail = fx->process(silence, SR, 128, false);
  // Echoes every 0.1 s, each half the one before (feedback 0.5).
  const float first = testing::peak(tail.channel(0), 0, 4800);
  const float later = testing::peak(tail.channel(0), 9600, 14400);
  EXPECT_GT(first, 0.05f);
  EXPECT_GT(later, 0.0f);
  EXPECT_LT(later, first);
  // With reset the delay line starts empty.
  auto cleared = fx->process(silence, SR, 128, true);
  EXPECT_EQ(testing::peak(cleared.channel(0)), 0.0f);
}

// Also for an effect that takes a change only inside a block with audio: a
// state read or a latency query between the change and the render never
// uses the change up.
TEST(EffectProcessing, ParametersShapeTheOutput) {
  for (const char* bundle : {QM_TEST_FX_BUNDLE, QM_TEST_BLOCKGAIN_FX_BUNDLE}) {
    SCOPED_TRACE(bundle);
    auto fx = load_plugin(bundle);
    fx->parameter("Mix").set_value(0.0);
    fx->parameter("Gain").set_value(2.0);
    (void)fx->raw_state();
    (void)fx->reported_latency_samples();
    AudioBuffer<float> in(1, 1000);
    for (std::size_t i = 0; i < in.frames(); ++i) in.at(0, i) = static_cast<float>(i % 50) / 100.0f - 0.25f;
    auto out = fx->process(in, SR, 300, true);
    ASSERT_EQ(out.channels(), 2u);
    for (std::size_t i = 0; i < in.frames(); ++i) {
      ASSERT_FLOAT_EQ(out.at(0, i), 2.0f * in.at(0, i)) << i;
      ASSERT_FLOAT_EQ(out.at(1, i), 2.0f * in.at(0, i)) << i;
    }
  }
}

// The steps of the test below, on one bundle.
void expect_changes_reach_the_ramp(const char* bundle) {
  auto fx = load_plugin(bundle);
  const AudioBuffer<float> in(2, 700, 0.25f);
  struct Step {
    const char* between;
    double db;
    std::function<void()> call;
    double rate;
    bool reset;
  } steps[] = {
      {"nothing, then a render with a reset", -6.0, [] {}, SR, true},
      {"nothing, then a render that goes on", -12.0, [] {}, SR, false},
      {"a state read", -3.0, [&] { (void)fx->raw_state(); }, SR, false},
      {"a latency query", 3.0, [&] { (void)fx->reported_latency_samples(); }, SR, false},
      {"a setup at another rate", 6.0, [] {}, 44100.0, true},
      {"a setup at another rate, then a latency query", 4.0,
       [&] {
         (void)fx->output_channels(SR, 256);
         (void)fx->reported_latency_samples();
       },
       SR, false},
      {"a render of no audio with a reset", -9.0, [&] { (void)fx->process(AudioBuffer<float>(2, 0), SR, 256, true); },
       SR, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.between);
    fx->parameter("Output").set_value(st.db);
    st.call();
    const auto out = fx->process(in, st.rate, 256, st.reset);
    const float want = static_cast<float>(0.25 * std::pow(10.0, st.db / 20.0));
    ASSERT_EQ(out.channels(), 2u);
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < out.frames(); ++i) ASSERT_NEAR(out.at(c, i), want, 1e-6) << c << " " << i;
  }
  fx->parameter("Output").set_value(-20.0);
  auto other = load_plugin(bundle);
  other->set_raw_state(fx->raw_state());
  EXPECT_NEAR(other->process(in, SR, 256, true).at(0, 0), 0.025f, 1e-6);
}

// An effect that ramps toward each change through a block and recomputes its
// gain only while a ramp moves it, storing each change as current at the end
// of any call: a change reaches its audio only if the first call that carries
// it has audio to ramp over, whatever the host does with the instance
// between the change and the render. The state it gives holds the change. So
// do the values sent again after an activation, for the build whose
// processor forgets them on every activation.
TEST(EffectProcessing, ChangesReachAnEffectThatRecomputesOnlyWhileARampMoves) {
  for (const char* bundle : {QM_TEST_RAMP_FX_BUNDLE, QM_TEST_FORGETFUL_RAMP_FX_BUNDLE}) {
    SCOPED_TRACE(bundle);
    expect_changes_reach_the_ramp(bundle);
  }
}

// Rendering into the caller's rows, in place too, continues the performance
// sample for sample as the buffers of process do, mono input included.
TEST(EffectProcessing, RowsOfTheCallerGetWhatProcessReturns) {
  auto own = load_plugin(QM_TEST_FX_BUNDLE);
  auto into = load_plugin(QM_TEST_FX_BUNDLE);
  for (auto* fx : {own.get(), into.get()}) fx->parameter("Feedback").set_value(0.7);
  EXPECT_EQ(into->output_channels(SR, 300), 2);
  AudioBuffer<float> tone(2, 7001);
  for (std::size_t i = 0; i < tone.frames(); ++i) {
    tone.at(0, i) = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / SR));
    tone.at(1, i) = static_cast<float>(0.3 * std::sin(2 * M_PI * 700.0 * i / SR));
  }
  struct Step {
    std::size_t channels;
    bool in_place, reset;
  } steps[] = {{2, false, true}, {2, true, false}, {1, false, false}, {2, true, true}};
  for (const Step& st : steps) {
    AudioBuffer<float> in(st.channels, tone.frames());
    for (std::size_t c = 0; c < st.channels; ++c)
      std::copy_n(tone.channel(c).begin(), tone.frames(), in.channel(c).begin());
    const AudioBuffer<float> expected = own->process(in, SR, 300, st.reset);
    AudioBuffer<float> out(2, tone.frames());
    if (st.in_place) out = in;
    const float* in_rows[2] = {st.in_place ? out.channel(0).data() : in.channel(0).data(),
                               st.in_place ? out.channel(1).data() : in.channel(st.channels - 1).data()};
    float* out_rows[2] = {out.channel(0).data(), out.channel(1).data()};
    into->process_into(in_rows, static_cast<int>(st.channels), out_rows, 2, tone.frames(), SR, 300, st.reset);
    ASSERT_EQ(expected.channels(), 2u);
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < tone.frames(); ++i)
        ASSERT_EQ(out.at(c, i), expected.at(c, i)) << st.channels << st.in_place << st.reset << " " << c << " " << i;
  }
  float row[64] = {};
  float* rows[1] = {row};
  const float* in_rows[1] = {row};
  EXPECT_THROW(into->process_into(in_rows, 1, rows, 1, 64, SR), ValueError);  // the effect writes two
  EXPECT_THROW(into->process_into(in_rows, 3, rows, 2, 64, SR), ValueError);
}

TEST(EffectProcessing, InstrumentsAndEffectsRefuseTheOtherCall) {
  auto fx = load_plugin(QM_TEST_FX_BUNDLE);
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  EXPECT_THROW(fx->render({}, opts(0.1)), PluginError);
  EXPECT_THROW(synth->process(AudioBuffer<float>(2, 64), SR), PluginError);
  EXPECT_THROW(fx->process(AudioBuffer<float>(3, 64), SR), ValueError);
}

// Each note-off names the note it ends, for a synth that ends the newest
// voice carrying a note-off's id whatever its key (with no ids, a legato
// source's note-off ended the target struck over it). 0.9-1.0 s in, an
// overlapping target sounds as the target struck alone does, and a key
// struck twice and released once is silent.
TEST(SynthRenderByNoteId, ANoteOffEndsItsOwnNote) {
  using M = MidiMessage;
  struct Heard {
    double db, hz;
  };
  const auto heard = [](const std::vector<MidiMessage>& messages) {
    auto synth = load_plugin(QM_TEST_NOTE_ID_SYNTH_BUNDLE, std::nullopt, PluginRole::Instrument);
    RenderOptions o = opts(1.0);
    o.offline = true;
    const auto audio = synth->render(messages, o);
    double sum = 0;
    const auto from = static_cast<std::size_t>(0.9 * SR), n = static_cast<std::size_t>(0.1 * SR);
    for (std::size_t i = from; i < from + n; ++i) sum += static_cast<double>(audio.channel(0)[i]) * audio.channel(0)[i];
    return Heard{10 * std::log10(std::max(sum / static_cast<double>(n), 1e-20)),
                 zero_crossing_frequency(audio.channel(0), SR, from, from + n)};
  };
  const Heard alone = heard({M::note_on(0, 69, 100, 0.08)});
  EXPECT_GT(alone.db, -20.0);
  EXPECT_NEAR(alone.hz, 440.0, 1.0);
  struct Case {
    const char* name;
    std::vector<MidiMessage> messages;
    bool sounds;  // the target, as it sounds alone; else silence
  };
  const Case cases[] = {
      {"legato pair", {M::note_on(0, 67, 100, 0.0), M::note_on(0, 69, 100, 0.08), M::note_off(0, 67, 0, 0.14)}, true},
      {"legato pair, both in one block",
       {M::note_on(0, 67, 100, 0.0), M::note_on(0, 69, 100, 0.08), M::note_off(0, 67, 0, 0.0801)},
       true},
      {"source released later",
       {M::note_on(0, 67, 100, 0.0), M::note_on(0, 69, 100, 0.08), M::note_off(0, 67, 0, 0.5)},
       true},
      {"key struck twice, released once",
       {M::note_on(0, 69, 100, 0.0), M::note_on(0, 69, 100, 0.08), M::note_off(0, 69, 0, 0.14)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Heard h = heard(c.messages);
    if (c.sounds) {
      EXPECT_NEAR(h.db, alone.db, 1.0);
      EXPECT_NEAR(h.hz, 440.0, 1.0) << "the target sounds, not its source";
    } else {
      EXPECT_LT(h.db, alone.db - 60.0);
    }
  }
}

}  // namespace
}  // namespace qm::plughost

namespace qm::plughost {
namespace {

// The instrument of the same trait: a value set before an offline render,
// before a live block, or before a state read, reaches the tone.
TEST(SynthBlockRender, ChangesReachAnInstrumentThatRecomputesOnlyWhileARampMoves) {
  auto synth = load_plugin(QM_TEST_RAMP_SYNTH_BUNDLE);
  ASSERT_TRUE(synth->is_instrument());
  synth->parameter("Output").set_value(-6.0);
  const auto take = synth->render({MidiMessage::note_on(0, 69, 127, 0.0)}, opts(0.1, true));
  EXPECT_NEAR(peak(take.channel(0)), 0.5 * std::pow(10.0, -6.0 / 20.0), 1e-3);
  std::vector<float> left(128), right(128);
  float* rows[2] = {left.data(), right.data()};
  for (double db : {-12.0, 0.0}) {
    SCOPED_TRACE(db);
    synth->parameter("Output").set_value(db);
    if (db == 0.0) (void)synth->raw_state();
    ASSERT_TRUE(synth->try_render_block(nullptr, 0, rows, 2, 128, SR));
    EXPECT_NEAR(peak(left), 0.5 * std::pow(10.0, db / 20.0), 1e-3);
  }
}

TEST(SynthBlockRender, LiveBlocksContinueThePerformanceShapeChannelsAndNeverWait) {
  auto synth = load_plugin(QM_TEST_SYNTH_BUNDLE);
  // A note started by an offline render goes on sounding in live blocks.
  (void)synth->render({MidiMessage::note_on(0, 69, 127)}, opts(0.05));
  std::vector<float> rows[3] = {std::vector<float>(128, 9.0f), std::vector<float>(128, 9.0f),
                                std::vector<float>(128, 9.0f)};
  float* out[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
  ASSERT_TRUE(synth->try_render_block(nullptr, 0, out, 3, 128, SR));
  EXPECT_GT(peak(rows[0]), 0.3f);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(peak(rows[2]), 0.0f) << "channels past the second are silent";
  std::vector<float> mono(128, 9.0f);
  float* mono_out[1] = {mono.data()};
  ASSERT_TRUE(synth->try_render_block(nullptr, 0, mono_out, 1, 128, SR));
  EXPECT_GT(peak(mono), 0.3f);
  // Messages play at the block's start; a note-off lets the tone decay.
  const MidiMessage off = MidiMessage::note_off(0, 69);
  ASSERT_TRUE(synth->try_render_block(&off, 1, out, 2, 128, SR));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(synth->try_render_block(nullptr, 0, out, 2, 128, SR));
  EXPECT_LT(peak(rows[0]), 0.01f);

  // While another thread is inside the instance the block answers false at once.
  std::atomic<bool> started{false};
  std::thread busy([&] {
    started = true;
    (void)synth->render({}, opts(20.0));
  });
  while (!started) std::this_thread::yield();
  int refused = 0;
  for (int i = 0; i < 100000 && refused == 0; ++i)
    if (!synth->try_render_block(nullptr, 0, out, 2, 128, SR)) ++refused;
  busy.join();
  EXPECT_GT(refused, 0);
  const MidiMessage bad = MidiMessage::note_on(0, 69, 127);
  EXPECT_THROW(synth->try_render_block(&bad, 1, out, 2, 128, -1.0), ValueError);
}

}  // namespace
}  // namespace qm::plughost
