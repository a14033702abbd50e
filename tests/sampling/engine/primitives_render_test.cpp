/*
 * Checks the offline rendering helpers for the sampler: a MIDI clock that runs across rendered
 * segments, the guarded plugin render, channel-first layout, latency, labels and profiles, and
 * draining a tail until it is silent. The first tests drive these through a fake render target
 * that stores each request and answers from a replaceable function, so they can inspect exactly
 * what was asked for. The later ones load a real test synth, where sounding notes carry over from
 * one render call to the next, so the order of calls matters. The clock is state of the current
 * thread and lives only as long as its scope object, which is why tests hold that object in a
 * local variable.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "common/errors.hpp"
#include "platform/plughost/plughost.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/trim_silence.hpp"

namespace qm::sampling {
namespace {

// A render target that records its calls and answers through `respond`.
class FakeTarget : public RenderTarget {
 public:
  struct Call {
    std::vector<MidiMessage> messages;
    RenderOptions options;
  };
  std::vector<Call> calls;
  // The default answer is two channels of silence whatever channel count was requested. The frame
  // count is cut down to a whole number, so 0.05 s at 48000 gives 2400 frames and 4800 samples.
  std::function<RenderResult(const Call&)> respond = [](const Call& call) {
    const auto frames = static_cast<std::size_t>(call.options.duration * call.options.sample_rate);
    return RenderedArray{{2, frames}, std::vector<float>(2 * frames, 0.0f)};
  };
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    // The call is stored before it is answered. A respond that throws therefore still leaves its
    // call counted, and a respond that looks at calls.size() finds the current call already
    // included.
    calls.push_back({messages, options});
    return respond(calls.back());
  }
};

class LatencyTarget : public FakeTarget {
 public:
  // Has to be set before the target is asked for its latency, because calling an empty
  // std::function throws.
  std::function<Json()> latency;
  std::optional<Json> reported_latency_samples() override { return latency(); }
};

// Turns message times in seconds into whole frames. Rounding is needed because a time such as 1000
// / 48000 s has no exact binary form. A message of another type is reported as a failure but still
// adds its frame to the list.
std::vector<double> clock_frames(const std::vector<MidiMessage>& messages, double sr) {
  std::vector<double> frames;
  for (const auto& m : messages) {
    EXPECT_EQ(m.type, MidiMessage::Type::Clock);
    frames.push_back(std::round(m.time * sr));
  }
  return frames;
}

TEST(OfflineClock, KeepsItsPhaseAcrossSegments) {
  auto scope = offline_midi_clock(120);
  ASSERT_TRUE(scope.owns_clock());
  // At 120 bpm a MIDI clock sends 24 ticks per beat, or 48 a second, so ticks lie 1000 frames
  // apart. Each segment is 2400 frames: the first has ticks at 1000 and 2000 and carries 400 over,
  // so the next tick comes at 600. That segment ends with 400 + 2400 - 2000 = 800 carried, which
  // puts the third segment's first tick at 200.
  const std::vector<std::vector<double>> expected = {{1000, 2000}, {600, 1600}, {200, 1200, 2200}};
  const double accumulators[] = {400, 800, 200};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(clock_frames(offline_midi_clock_messages(0.05, 48000), 48000), expected[i]) << i;
    EXPECT_NEAR(offline_clock_state()->accumulator, accumulators[i], 1e-9) << i;
  }
  // A segment shorter than the distance to the next tick gets none.
  EXPECT_TRUE(offline_midi_clock_messages(0.01, 48000).empty());
  // The 480 frames of the short segment are still counted: 200 + 480 = 680, so the next tick would
  // be 320 frames away.
  EXPECT_NEAR(offline_clock_state()->accumulator, 680, 1e-9);
}

TEST(OfflineClock, TempoReadingTable) {
  // Usable tempi are held to the range 30 to 300, so 1000 gives 300 and 10 gives 30. Zero and
  // negative values are refused instead of being raised to 30, and so are non-finite numbers,
  // null, arrays and text that is not a number. An empty bpm marks a refused tempo.
  const struct {
    Json tempo;
    std::optional<double> bpm;
  } cases[] = {{1000, 300.0},
               {10, 30.0},
               {120.5, 120.5},
               {"90", 90.0},
               {"abc", {}},
               {nullptr, {}},
               {0, {}},
               {-5, {}},
               {std::numeric_limits<double>::infinity(), {}},
               {std::numeric_limits<double>::quiet_NaN(), {}},
               {Json::array({120}), {}}};
  for (const auto& c : cases) {
    {
      auto scope = offline_midi_clock(c.tempo);
      EXPECT_EQ(scope.owns_clock(), c.bpm.has_value()) << c.tempo.dump();
      if (c.bpm) {
        EXPECT_DOUBLE_EQ(offline_clock_state()->tempo, *c.bpm) << c.tempo.dump();
      } else {
        EXPECT_FALSE(offline_clock_state().has_value()) << c.tempo.dump();
        // With no clock running even a full second yields no ticks; at 120 bpm it would hold 48.
        EXPECT_TRUE(offline_midi_clock_messages(1.0, 48000).empty());
      }
    }
    // Checked after the inner block has destroyed the scope, for accepted and refused tempi alike.
    // A clock left behind would also spoil the next case, since a scope opened while a clock runs
    // does not own one.
    EXPECT_FALSE(offline_clock_state().has_value());
  }
}

TEST(OfflineClock, InnerScopesLeaveTheOuterClockAlone) {
  auto outer = offline_midi_clock(120);
  offline_midi_clock_messages(0.05, 48000);
  {
    auto inner = offline_midi_clock(60);
    EXPECT_FALSE(inner.owns_clock());
    EXPECT_DOUBLE_EQ(offline_clock_state()->tempo, 120.0);
  }
  // Stops the test here if the inner scope took the clock away with it, because the next line
  // reads through the optional. The 400 is the remainder of the first segment, 2400 - 2000,
  // untouched by the inner tempo of 60.
  ASSERT_TRUE(offline_clock_state().has_value());
  EXPECT_NEAR(offline_clock_state()->accumulator, 400, 1e-9);
  // Another thread never sees this thread's clock.
  bool other_has_clock = true;
  // The flag starts as true, so a false afterwards shows that the thread really wrote it. Joining
  // within the same statement ends the thread before the flag is read.
  std::thread([&] { other_has_clock = offline_clock_state().has_value(); }).join();
  EXPECT_FALSE(other_has_clock);
}

TEST(OfflineClock, ScopeEndsOnErrorAndWrapperRunsInsideIt) {
  EXPECT_THROW(
      {
        auto scope = offline_midi_clock(100);
        throw ValueError("boom");
      },
      ValueError);
  EXPECT_FALSE(offline_clock_state().has_value());

  auto wrapped = with_offline_midi_clock([](int a, int b) {
    EXPECT_TRUE(offline_clock_state().has_value());
    return a + b + static_cast<int>(offline_clock_state()->tempo);
  });
  // The wrapper takes the tempo as its first argument and hands the rest to the callable: 1 + 2 +
  // 100 = 103. The clock is gone again once the call returns.
  EXPECT_EQ(wrapped(Json(100), 1, 2), 103);
  EXPECT_FALSE(offline_clock_state().has_value());
  auto plain = with_offline_midi_clock([] { return offline_clock_state().has_value(); });
  // A null tempo still runs the callable, only without a clock.
  EXPECT_FALSE(plain(Json(nullptr)));
}

TEST(GuardedRender, PassesBlockSizeAndAppendsClockAfterTheCallersMessages) {
  FakeTarget target;
  auto scope = offline_midi_clock(120);
  // The note at 0.04 s is frame 1920, after the first tick at frame 1000. Sorting by time would
  // put that tick in front, so finding the note at index 0 shows that the ticks are simply
  // appended.
  const std::vector<MidiMessage> mine = {MidiMessage::note_on(0, 60, 100, 0.04)};
  render_plugin_safely(target, mine, 0.05, 48000, 2, true);
  ASSERT_EQ(target.calls.size(), 1u);
  const auto& call = target.calls[0];
  ASSERT_EQ(call.messages.size(), 3u);
  EXPECT_EQ(call.messages[0].type, MidiMessage::Type::NoteOn);  // unsorted: caller first
  EXPECT_EQ(call.messages[1].type, MidiMessage::Type::Clock);
  EXPECT_EQ(call.options.buffer_size, DEFAULT_OFFLINE_BLOCK_SAMPLES);
  EXPECT_EQ(call.options.num_channels, 2);
  // Reset follows the last argument of the render call. The second render below leaves it out and
  // gets false.
  EXPECT_TRUE(call.options.reset);
  EXPECT_TRUE(call.options.offline);
  EXPECT_DOUBLE_EQ(call.options.duration, 0.05);

  // An empty list carries the clock alone; a new block size reaches later renders.
  set_offline_block_samples(256);
  render_plugin_safely(target, {}, 0.05, 48000, 2);
  // The block size outlives this test's objects, so it is put back for whatever runs next in the
  // same process.
  set_offline_block_samples(DEFAULT_OFFLINE_BLOCK_SAMPLES);
  EXPECT_EQ(clock_frames(target.calls[1].messages, 48000), (std::vector<double>{600, 1600}));
  EXPECT_EQ(target.calls[1].options.buffer_size, 256);
  EXPECT_FALSE(target.calls[1].options.reset);
  EXPECT_THROW(set_offline_block_samples(0), ValueError);
}

TEST(GuardedRender, RetriesOnceWithoutChannelCountAndAdvancesTheClockOnce) {
  FakeTarget target;
  // Copied out before respond is replaced, so the new function can still give the normal silent
  // answer.
  auto fallback = target.respond;
  target.respond = [&](const FakeTarget::Call& call) -> RenderResult {
    if (call.options.num_channels) throw std::runtime_error("no channel argument here");
    return fallback(call);
  };
  auto scope = offline_midi_clock(120);
  const RenderResult out = render_plugin_safely(target, {}, 0.05, 48000, 2);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(target.calls.size(), 2u);
  EXPECT_FALSE(target.calls[1].options.num_channels.has_value());
  EXPECT_EQ(target.calls[0].messages.size(), target.calls[1].messages.size());
  // One segment leaves 400 in the accumulator; making the ticks anew for the retry would leave
  // 800. The message counts alone could not show this, as the second segment also holds two ticks.
  EXPECT_NEAR(offline_clock_state()->accumulator, 400, 1e-9);

  target.respond = [](const FakeTarget::Call& call) -> RenderResult {
    throw plughost::PluginError(call.options.num_channels ? "first" : "second");
  };
  try {
    render_plugin_safely(target, {}, 0.05, 48000, 2);
    FAIL();
  } catch (const plughost::PluginError& e) {
    // When both attempts fail, the caller gets the error of the retry, not that of the first
    // attempt.
    EXPECT_STREQ(e.what(), "second");
  }
}

TEST(RenderedLayout, ShapeRulesTable) {
  const struct {
    std::vector<std::size_t> shape;
    std::optional<int> requested;
    std::size_t rows, cols;
    bool transposed;
  } cases[] = {
      {{2400}, 2, 1, 2400, false},
      {{2400, 2}, 2, 2, 2400, true},
      {{2, 2400}, 2, 2, 2400, false},
      {{4, 4}, 2, 2, 4, false},
      {{3, 5}, 2, 2, 5, false},
      {{3, 5}, 3, 3, 5, false},
      {{16, 2400}, 16, 16, 2400, false},
      {{2400, 16}, 16, 16, 2400, true},
      {{5, 3}, 2, 2, 5, true},
      {{5, 3}, 5, 5, 3, false},
      {{1, 2400}, std::nullopt, 1, 2400, false},
      {{9, 9}, 9, 9, 9, false},
      {{2400, 1}, 1, 1, 2400, true},
  };
  for (const auto& c : cases) {
    RenderedArray raw;
    raw.shape = c.shape;
    std::size_t n = 1;
    for (auto d : c.shape) n *= d;
    // Every sample holds its own index, so a value in the output tells where it came from. The
    // largest index, 38399, is exact in a float, which allows comparison without a tolerance.
    for (std::size_t i = 0; i < n; ++i) raw.data.push_back(static_cast<float>(i));
    const AudioBuffer<float> out = rendered_audio_to_channel_first(raw, c.requested);
    SCOPED_TRACE(model::shape_text(c.shape));
    // Handing the result over gives the same buffer as reading it.
    RenderResult handed = raw;
    const AudioBuffer<float> taken = rendered_audio_to_channel_first(std::move(handed), c.requested);
    ASSERT_EQ(taken.channels(), out.channels());
    ASSERT_EQ(taken.frames(), out.frames());
    EXPECT_TRUE(std::equal(out.data(), out.data() + out.channels() * out.frames(), taken.data()));
    ASSERT_EQ(out.channels(), c.rows);
    ASSERT_EQ(out.frames(), c.cols);
    // Element (row r, column f) is the input's (r, f), or (f, r) when transposed.
    const std::size_t width = c.shape.back();
    for (std::size_t r = 0; r < out.channels(); ++r)
      for (std::size_t f = 0; f < out.frames(); f += 97) {
        // For {2400, 2}, row 1 at frame 97 comes from 97 * 2 + 1 = 195. Untransposed, {2, 2400}
        // gives 1 * 2400 + 97 = 2497 for the same place.
        const std::size_t source = c.transposed ? f * width + r : r * out.frames() + f;
        ASSERT_EQ(out.at(r, f), static_cast<float>(source)) << r << "," << f;
      }
  }
}

TEST(RenderedLayout, RefusesOtherRanksAndAbsentResults) {
  // The data matches the shape, 1 * 2 * 2400 = 4800 samples, so the number of dimensions is the
  // only ground for refusal.
  RenderedArray cube{{1, 2, 2400}, std::vector<float>(4800, 0.0f)};
  try {
    rendered_audio_to_channel_first(cube);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported plugin render output shape: (1, 2, 2400)");
  }
  EXPECT_THROW(rendered_audio_to_channel_first(std::nullopt), ValueError);
}

TEST(InstanceServices, LatencyReadingTable) {
  const struct {
    Json value;
    // Numbers lose their fraction and negative ones become 0. Text counts only when it is a whole
    // number: "64" gives 64 but "6.5" gives 0. What cannot be read, infinity included, also ends
    // as 0 and raises no error.
    std::int64_t expected;
  } cases[] = {{256, 256}, {-12, 0},     {256.9, 256}, {"64", 64}, {"6.5", 0},
               {"abc", 0}, {nullptr, 0}, {false, 0},   {true, 1},  {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) {
    LatencyTarget target;
    target.latency = [&] { return c.value; };
    EXPECT_EQ(resolve_reported_latency_samples(target), c.expected) << c.value.dump();
  }
  LatencyTarget throwing;
  throwing.latency = []() -> Json { throw plughost::PluginError("no latency today"); };
  EXPECT_EQ(resolve_reported_latency_samples(throwing), 0);
  FakeTarget without;  // its kind has no latency: never asked
  EXPECT_EQ(resolve_reported_latency_samples(without), 0);
}

TEST(InstanceServices, LabelsAndProfilesFollowTheInstance) {
  FakeTarget a, b;
  EXPECT_EQ(plugin_instance_label(a),
            std::to_string(::getpid()) + ":" + std::to_string(reinterpret_cast<std::uintptr_t>(&a)));
  EXPECT_NE(plugin_instance_label(a), plugin_instance_label(b));
  // The profile is kept by reference: later lookups for the same target must reach this very
  // object, so the amounts added here show up in the record.
  PluginProfile& first = plugin_profile(a);
  first.render_time_total.fetch_add(1.5);
  first.samples_written_total.fetch_add(3);
  EXPECT_EQ(&plugin_profile(a), &first);
  EXPECT_NE(&plugin_profile(b), &first);
  const Json record = plugin_profile(a).to_record();
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names. The order is not
  // alphabetical, so the record has to keep the order in which its keys were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"_render_time_total", "_write_time_total", "_audio_seconds_total",
                                            "_samples_written_total", "_load_time", "_apply_time", "_warmup_time"}));
  EXPECT_TRUE(record["_samples_written_total"].is_number_integer());
  EXPECT_EQ(record["_samples_written_total"], 3);
  // Nothing in this test adds to b's load time, yet it must be written as a floating-point number
  // and not as the integer 0.
  EXPECT_TRUE(plugin_profile(b).to_record()["_load_time"].is_number_float());
}

TEST(Drain, CountsBlocksAndJudgesPeaksStrictly) {
  const float threshold = static_cast<float>(std::pow(10.0, -65.0 / 20.0));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> block_peaks;  // one value per block, repeated for later blocks
    double max_drain, block;
    std::size_t renders;
    double result;
  } cases[] = {
      {"always sounding", {0.5f}, 0.3, 0.05, 5, 0.3},
      {"silent at once", {0.0f}, 0.3, 0.05, 1, 0.05},
      {"third block silent", {0.5f, 0.01f, threshold * 0.99f}, 0.3, 0.05, 3, 0.15000000000000002},
      {"peak at threshold sounds", {threshold}, 0.3, 0.05, 5, 0.3},
      {"NaN sounds", {nan}, 0.3, 0.05, 5, 0.3},
      {"half second", {0.5f}, 0.5, 0.05, 10, 0.5},
      {"two seconds", {0.5f}, 2.0, 0.05, 40, 2.0},
      {"max below block", {0.5f}, 0.01, 0.05, 0, 0.01},
  };
  for (const auto& c : cases) {
    FakeTarget target;
    target.respond = [&](const FakeTarget::Call& call) -> RenderResult {
      // The current call is already in the list, so the first block reads index 0. Once the listed
      // peaks run out, the last one repeats.
      const std::size_t i = std::min(target.calls.size() - 1, c.block_peaks.size() - 1);
      EXPECT_TRUE(call.messages.empty());
      // A reset between drain blocks would cut off the very tail that is being waited for.
      EXPECT_FALSE(call.options.reset);
      // The peak is negative and sits in one channel only, so it is found only by taking
      // magnitudes over the block.
      return RenderedArray{{2, 4}, {0.0f, -c.block_peaks[i], 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    };
    EXPECT_EQ(drain_plugin_until_silent(target, 48000, 2, -65.0, c.max_drain, c.block), c.result) << c.name;
    EXPECT_EQ(target.calls.size(), c.renders) << c.name;
  }
  FakeTarget absent;
  absent.respond = [](const FakeTarget::Call&) -> RenderResult { return std::nullopt; };
  // A missing result counts as silence: the drain ends after its first block and reports that
  // block's length.
  EXPECT_EQ(drain_plugin_until_silent(absent, 48000, 2), 0.05);
}

// ---- The real test synth --------------------------------------------------------

class SynthPrimitives : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
    target = std::make_unique<PluginRenderer>(*plugin);
  }
  // Largest magnitude over all channels, 0 for an empty buffer. With p as the first argument of
  // std::max, a NaN sample is passed over.
  static float peak(const AudioBuffer<float>& audio) {
    float p = 0.0f;
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (float s : audio.channel(c)) p = std::max(p, std::fabs(s));
    return p;
  }
  // Declared before target so that it is destroyed after it, as the renderer is built on this
  // plugin.
  std::unique_ptr<plughost::Plugin> plugin;
  std::unique_ptr<PluginRenderer> target;
};

TEST_F(SynthPrimitives, DrainWaitsForTheReleaseTailAndNoLonger) {
  // Nothing sounding: the first block is already silent.
  EXPECT_EQ(drain_plugin_until_silent(*target, 48000, 2), 0.05);

  // A held note never dies away: all five blocks sound.
  render_offline_segment(*target, {MidiMessage::note_on(0, 69, 127, 0.0)}, 0.2, 48000, 2);
  EXPECT_EQ(drain_plugin_until_silent(*target, 48000, 2), 0.3);

  // After the note-off the 200 ms release falls below -65 dBFS within the drain.
  render_offline_segment(*target, {MidiMessage::note_off(0, 69, 0, 0.0)}, 0.01, 48000, 2);
  // The limit is raised to 2 s so that the 200 ms release can finish. A result of at most 0.35
  // then shows that silence ended the drain, not the limit.
  const double drained = drain_plugin_until_silent(*target, 48000, 2, -65.0, 2.0, 0.05);
  EXPECT_GE(drained, 0.1);
  EXPECT_LE(drained, 0.35);
  const float threshold = static_cast<float>(std::pow(10.0, -65.0 / 20.0));
  // Renders the block that follows the drain, which must also be quiet; a tail that was still
  // sounding would show up here.
  EXPECT_LT(peak(render_offline_segment(*target, {}, 0.05, 48000, 2)), threshold);
}

TEST_F(SynthPrimitives, SamplingRendersProcessOffline) {
  // A live block first leaves the instance set up for real-time processing.
  float left[64], right[64];
  float* rows[2] = {left, right};
  ASSERT_TRUE(plugin->try_render_block(nullptr, 0, rows, 2, 64, 48000));
  // Asserted first, so that reading "Offline" after the segment proves a switch and not merely the
  // initial state.
  ASSERT_EQ(plugin->parameter("Process Mode").text(), "Realtime");
  const auto audio = render_offline_segment(*target, {MidiMessage::note_on(0, 69, 127, 0.0)}, 0.1, 48000, 2);
  EXPECT_EQ(plugin->parameter("Process Mode").text(), "Offline");
  EXPECT_GT(peak(audio), 0.3f);
}

TEST_F(SynthPrimitives, ReportedLatencyAndLabelComeFromThePlugin) {
  EXPECT_EQ(resolve_reported_latency_samples(*target), 0);
  plugin->parameter("Latency").set_value(256);
  EXPECT_EQ(resolve_reported_latency_samples(*target), 256);
  PluginRenderer second(*plugin);
  // Two renderers on one plugin share label and profile, so identity belongs to the plugin and not
  // to the renderer wrapped around it.
  EXPECT_EQ(plugin_instance_label(second), plugin_instance_label(*target));
  EXPECT_EQ(&plugin_profile(second), &plugin_profile(*target));
}

TEST_F(SynthPrimitives, TrimFindsTheRenderedAttackAndFollowsTheLatency) {
  constexpr double sr = 48000;
  std::optional<std::int64_t> first_offset;
  // Both passes use the same plugin instance, so the latency is set and the instance reset before
  // each take. The first pass gives the offset that the second is measured against.
  for (int latency : {0, 256}) {
    SCOPED_TRACE(latency);
    plugin->parameter("Latency").set_value(latency);
    plugin->reset();
    const std::vector<MidiMessage> notes = {MidiMessage::note_on(0, 69, 100, 0.2),
                                            MidiMessage::note_off(0, 69, 0, 0.6)};
    const AudioBuffer<float> take = render_offline_segment(*target, notes, 1.5, sr, 2);
    // Independent reading of the render: the first sounding frame and the
    // last frame above -70 dBFS.
    std::int64_t first_sound = -1, last_tail = -1;
    for (std::size_t f = 0; f < take.frames(); ++f) {
      const float a = std::max(std::fabs(take.at(0, f)), std::fabs(take.at(1, f)));
      // The first sounding frame is stored once, while the last loud frame is overwritten until
      // the take ends. Both stay at -1 if nothing qualifies.
      if (a > 0.0f && first_sound < 0) first_sound = static_cast<std::int64_t>(f);
      if (a > static_cast<float>(std::pow(10.0, -70.0 / 20.0))) last_tail = static_cast<std::int64_t>(f);
    }
    // The note starts at 0.2 s, frame 9600. This stops a silent take, where the value is still -1,
    // and leaves room for the 240-frame margin before the onset.
    ASSERT_GT(first_sound, 9000);
    // The three flags turn the zero-crossing search off, the walk back to the attack's beginning
    // on, and the tail threshold relative to the take's peak off. The tail is therefore judged at
    // a fixed -70 dBFS, the level used in the loop above.
    const TrimmedSpan<float> kept = trim_audio_silence_span(take, -60.0, sr, false, true, false);
    // The attack rises from true silence: the onset is the first sounding frame.
    EXPECT_EQ(kept.head_offset, first_sound - 240);
    // The kept part reaches 24000 frames, half a second at 48000, past the last loud frame, but
    // not beyond the 72000 frames of the take.
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(take.frames()), last_tail + 24000);
    EXPECT_EQ(static_cast<std::int64_t>(kept.audio.frames()), end - kept.head_offset);
    EXPECT_EQ(kept.audio.at(0, 240), take.at(0, static_cast<std::size_t>(first_sound)));
    // The first pass only stores its offset. The second must land exactly 256 frames later, so the
    // cut moves with the plugin's delay.
    if (!first_offset) first_offset = kept.head_offset;
    else EXPECT_EQ(kept.head_offset, *first_offset + latency);
  }
}

}  // namespace
}  // namespace qm::sampling
