// Slots with real test plug-ins: hand-over, moves, detaching, bypass, the
// low-latency limit and latency-aligned effect groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "case_plugins.hpp"
#include "engine_support.hpp"
#include "engine_test_support.hpp"
#include "engine/au_effect.hpp"
#include "platform/vst3/state_blob.hpp"
#include "tests/auhost/test_units.hpp"

namespace qm::rt {
namespace {

using plugin::Role;
using test::make_test_engine;
using test::render_frames;

std::unique_ptr<vst3::Effect> load(const std::string& text, Role role = Role::Fx) {
  auto effect = std::make_unique<vst3::Effect>();
  std::string error;
  if (!effect->load(text, error, role) || !effect->prepare_stereo(48000.0, 512, error, role)) {
    ADD_FAILURE() << text << ": " << error;
    return nullptr;
  }
  return effect;
}

// The case bundle's effect that delays its input by `latency` frames and reports it.
std::unique_ptr<vst3::Effect> latency_fx(std::int32_t latency) {
  auto effect = load(test::case_class(QM_CASE_LATENCY_ID));
  if (!effect) return effect;
  std::string blob("QLAT", 4);
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((latency >> (8 * i)) & 0xFF));
  std::string error;
  if (!effect->set_state(vst3::pack_state_blob(blob, ""), error)) ADD_FAILURE() << error;
  EXPECT_EQ(effect->latency_frames(), latency);
  return effect;
}

TEST(EngineSlotTest, AttachDetachTakeAndBypass) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  EXPECT_FALSE(e.attach_effect(8, load(QM_TEST_FX_BUNDLE)));
  EXPECT_FALSE(e.attach_effect(-1, load(QM_TEST_FX_BUNDLE)));
  EXPECT_FALSE(e.attach_effect(0, nullptr));
  EXPECT_FALSE(e.has_effect());
  // An effect that is no instrument is refused for the instrument position.
  EXPECT_FALSE(e.attach_instrument(load(QM_TEST_FX_BUNDLE)));
  EXPECT_FALSE(e.has_instrument());

  ASSERT_TRUE(e.attach_effect(2, load(QM_TEST_FX_BUNDLE)));
  ASSERT_TRUE(e.attach_effect(5, load(QM_TEST_FX_BUNDLE)));
  const std::string id2 = e.slot_instance_id(2);
  EXPECT_FALSE(id2.empty());
  std::unique_ptr<vst3::Effect> previous;
  ASSERT_TRUE(e.attach_effect(2, load(QM_TEST_FX_BUNDLE), previous));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->instance_id(), id2);

  e.set_slot_group(2, 3);
  e.set_slot_group(5, 4);
  e.set_bypass(true);
  auto taken = e.take_effect(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(e.slot_group(2), 3);  // take keeps the group
  EXPECT_TRUE(e.bypass());        // slot 5 still holds an effect
  EXPECT_TRUE(e.detach_effect(5));
  EXPECT_EQ(e.slot_group(5), -1);  // detach resets it
  EXPECT_FALSE(e.bypass());        // the last effect went: bypass is cleared
  EXPECT_FALSE(e.has_effect());

  std::string state, error;
  EXPECT_FALSE(e.get_slot_state(1, state, error));
  EXPECT_EQ(error, "No effect is loaded in that slot.");
  EXPECT_FALSE(e.get_instrument_state(state, error));
  EXPECT_EQ(error, "No instrument is loaded.");
}

TEST(EngineSlotTest, MoveRotatesEffectsWithTheirBypassAndGroup) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  std::string ids[8];
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(e.attach_effect(i, load(QM_TEST_FX_BUNDLE)));
    ids[i] = e.slot_instance_id(i);
    e.set_slot_group(i, 10 + i);
    e.set_slot_bypass(i, i % 2 == 0);
  }
  EXPECT_TRUE(e.move_effect(3, 3));
  EXPECT_FALSE(e.move_effect(0, 8));
  EXPECT_FALSE(e.move_effect(-1, 2));

  ASSERT_TRUE(e.move_effect(1, 4));
  const int order_up[6] = {0, 2, 3, 4, 1, 5};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(e.slot_instance_id(i), ids[order_up[i]]) << i;
    EXPECT_EQ(e.slot_group(i), 10 + order_up[i]) << i;
    EXPECT_EQ(e.slot_bypass(i), order_up[i] % 2 == 0) << i;
  }
  ASSERT_TRUE(e.move_effect(4, 1));  // back again
  for (int i = 0; i < 6; ++i) EXPECT_EQ(e.slot_instance_id(i), ids[i]) << i;
  // Moving into an empty slot.
  ASSERT_TRUE(e.move_effect(0, 7));
  EXPECT_FALSE(e.has_effect(0) && e.slot_instance_id(0) == ids[0]);
  EXPECT_EQ(e.slot_instance_id(7), ids[0]);
  EXPECT_EQ(e.slot_instance_id(5), "");
  EXPECT_EQ(e.slot_instance_id(4), ids[5]);
  const auto infos = e.slot_infos();
  ASSERT_EQ(infos.size(), 8u);
  EXPECT_TRUE(infos[7].loaded);
  EXPECT_EQ(infos[7].group, 10);
  EXPECT_FALSE(infos[5].loaded);
}

// Impulses at frame 200 (after the attack): left for the voice in group 1,
// right for the other.
struct GroupRig {
  test::TestEngine t = make_test_engine();
  std::unique_ptr<SampleData> left = test::make_sample(
      2000, [](std::uint32_t i) { return i == 200 ? 0.25f : 0.0f; }, [](std::uint32_t) { return 0.0f; });
  std::unique_ptr<SampleData> right = test::make_sample(
      2000, [](std::uint32_t) { return 0.0f; }, [](std::uint32_t i) { return i == 200 ? 0.25f : 0.0f; });

  GroupRig() {
    RealtimeEngine& e = *t.engine;
    EXPECT_TRUE(e.attach_effect(0, latency_fx(100)));
    EXPECT_TRUE(e.attach_effect(1, latency_fx(200)));
    EXPECT_TRUE(e.attach_effect(2, latency_fx(50)));
    e.set_slot_group(0, 1);
    e.set_slot_group(1, 1);
  }

  // Plays both voices and answers the frames where each side's impulse arrives.
  std::pair<int, int> arrivals(std::int32_t other_group) {
    VoiceSettings s;
    s.velocity = 127;
    s.group = 1;
    EXPECT_TRUE(t.engine->queue_voice(left.get(), s));
    s.group = other_group;
    EXPECT_TRUE(t.engine->queue_voice(right.get(), s));
    const auto out = render_frames(*t.engine, 1536);
    int l = -1, r = -1;
    for (int i = 0; i < 1536; ++i) {
      if (l < 0 && out[2 * i] > 0.1f) l = i;
      if (r < 0 && out[2 * i + 1] > 0.1f) r = i;
    }
    return {l, r};
  }
};

TEST(EngineGroupRoutingTest, GroupsAreAlignedByLatency) {
  struct Case {
    const char* name;
    std::int32_t other_group;
    bool bypass;
    std::uint32_t low_latency;
    int left, right;
  };
  const Case cases[] = {
      {"ungrouped voice waits for the group", -1, false, 0, 550, 550},
      {"a group no slot uses plays as ungrouped", 5, false, 0, 550, 550},
      {"bypass: buses summed without delay", -1, true, 0, 200, 200},
      {"low-latency limit skips the 200-frame slot", -1, false, 150, 350, 350},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRig rig;
    rig.t.engine->set_bypass(c.bypass);
    rig.t.engine->set_low_latency_frames(c.low_latency);
    const auto [l, r] = rig.arrivals(c.other_group);
    EXPECT_EQ(l, c.left);
    EXPECT_EQ(r, c.right);
  }
}

TEST(EngineGroupRoutingTest, SkippedSlotsAndFreshHistoryAfterRerouting) {
  GroupRig rig;
  RealtimeEngine& e = *rig.t.engine;
  e.set_low_latency_frames(150);
  EXPECT_TRUE(e.slot_skipped(1));
  EXPECT_FALSE(e.slot_skipped(0));
  EXPECT_EQ(e.slot_infos()[1].skipped, true);
  e.set_slot_bypass(1, true);
  EXPECT_FALSE(e.slot_skipped(1));  // a bypassed slot is not skipped
  e.set_slot_bypass(1, false);
  e.set_low_latency_frames(0);
  EXPECT_EQ(e.slot_latency_frames(1), 200u);

  // An ungrouped voice fills the dry delay line (delay 300); then the routing
  // changes so the dry line waits 200 frames. Only silence may follow: the
  // line's old history must not come back.
  VoiceSettings s;
  s.velocity = 127;
  auto loud = test::constant_sample(48000, 0.2f);
  ASSERT_TRUE(e.queue_voice(loud.get(), s));
  const auto before = render_frames(e, 1024);
  EXPECT_GT(test::peak_of(before), 0.1f);
  ASSERT_TRUE(e.queue_all_notes_off());
  ASSERT_TRUE(e.detach_effect(2));  // its own memory holds the loud signal
  e.set_slot_group(1, 2);
  const auto after = render_frames(e, 1024);
  EXPECT_EQ(test::peak_of(after), 0.0f);
}

}  // namespace
}  // namespace qm::rt

namespace qm::rt {
namespace {

TEST(OfflineEffectRenderTest, ProcessesTheWholeBufferThroughLoadedSlots) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  std::vector<float> out;
  std::string error;
  std::vector<float> impulse(2 * 1000, 0.0f);
  impulse[2 * 10] = 0.5f;
  EXPECT_FALSE(e.render_offline(impulse.data(), 1000, 0, out, error));
  EXPECT_EQ(error, "No effect is loaded.");

  ASSERT_TRUE(e.attach_effect(0, latency_fx(300)));
  ASSERT_TRUE(e.attach_effect(3, latency_fx(100)));
  EXPECT_FALSE(e.render_offline(nullptr, 10, 0, out, error));
  EXPECT_EQ(error, "No input audio.");

  ASSERT_TRUE(e.start_default_output());
  // Slot 0 bypassed, slot 3 in a group, the chain bypass on: offline, only
  // slot 3 runs, on the whole signal.
  e.set_slot_bypass(0, true);
  e.set_slot_group(3, 2);
  e.set_bypass(true);
  e.set_low_latency_frames(50);
  ASSERT_TRUE(e.render_offline(impulse.data(), 1000, 500, out, error)) << error;
  EXPECT_FALSE(t.device->stream_open());  // the live stream was closed
  // The result lines up with the input: slot 3's 100 frames of latency are
  // made up for.
  ASSERT_EQ(out.size(), 2u * 1500);
  EXPECT_EQ(out[2 * 10], 0.5f);
  EXPECT_EQ(test::peak_of(out), 0.5f);

  // An impulse near the end of the input, which the chain delays past the
  // input's last frame, comes back in place with no tail asked for.
  std::vector<float> late(2 * 1000, 0.0f);
  late[2 * 990 + 1] = 0.25f;
  ASSERT_TRUE(e.render_offline(late.data(), 1000, 0, out, error)) << error;
  ASSERT_EQ(out.size(), 2u * 1000);
  EXPECT_EQ(out[2 * 990 + 1], 0.25f);
  EXPECT_EQ(test::peak_of(out), 0.25f);
  // With every slot bypassed the input comes back as it was.
  e.set_slot_bypass(3, true);
  ASSERT_TRUE(e.render_offline(impulse.data(), 1000, 0, out, error)) << error;
  EXPECT_EQ(out, impulse);
  e.set_slot_bypass(3, false);

  // Zero input frames with a tail: exactly the tail of the chain's answer to silence.
  ASSERT_TRUE(e.render_offline(nullptr, 0, 48000, out, error));
  EXPECT_EQ(out.size(), 2u * 48000);
  EXPECT_EQ(test::peak_of(out), 0.0f);
}

// A flushed render lines up with its input and leaves nothing for the next;
// a held one keeps the chain's delay and carries what is still inside the
// effect into the next.
TEST(OfflineEffectRenderTest, FlushKeepsRendersApartAndHoldCarriesState) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_effect(0, latency_fx(100)));
  std::vector<float> late(2 * 600, 0.0f);
  late[2 * 590] = 0.5f;  // inside the effect when the input ends
  std::vector<float> silence(2 * 600, 0.0f), out;
  std::string error;
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush);
    ASSERT_TRUE(e.render_offline(late.data(), 600, 0, out, error, flush));
    EXPECT_EQ(out[2 * 590], flush ? 0.5f : 0.0f);
    ASSERT_TRUE(e.render_offline(silence.data(), 600, 0, out, error, flush));
    EXPECT_EQ(out[2 * 90], flush ? 0.0f : 0.5f);
  }
}

// Every frame comes out exactly whatever the length against the 512-frame
// passes (and the passes whose memory is fetched ahead): in place through
// the whole-buffer render with its tail, which makes up for the chain's
// latency (the last input frames included, with no tail), and delayed by
// the chain through the per-block entry in place, whose caller makes up
// for it.
TEST(OfflineEffectRenderTest, EveryFrameArrivesAcrossPassesAndTheTail) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_effect(0, latency_fx(300)));
  ASSERT_TRUE(e.attach_effect(5, latency_fx(137)));
  constexpr std::size_t DELAY = 437;
  struct Case {
    std::uint32_t frames, tail;
  };
  std::vector<float> out;
  std::string error;
  for (const Case c : {Case{1, 0}, Case{511, 0}, Case{512, 600}, Case{513, 0}, Case{1536, 0}, Case{2047, 1},
                       Case{5 * 512 + 7, 1300}}) {
    SCOPED_TRACE(std::to_string(c.frames) + " + " + std::to_string(c.tail));
    std::vector<float> input(2 * static_cast<std::size_t>(c.frames));
    for (std::size_t f = 0; f < c.frames; ++f) {
      input[2 * f] = 1e-4f * static_cast<float>(f + 1);
      input[2 * f + 1] = -3e-5f * static_cast<float>(f + 7);
    }
    const std::size_t total = static_cast<std::size_t>(c.frames) + c.tail;
    std::vector<float> aligned = input;
    aligned.resize(2 * total, 0.0f);
    ASSERT_TRUE(e.render_offline(input.data(), c.frames, c.tail, out, error)) << error;
    EXPECT_EQ(out, aligned);

    std::vector<float> expected(2 * total, 0.0f);
    for (std::size_t f = DELAY; f < total && f - DELAY < c.frames; ++f) {
      expected[2 * f] = input[2 * (f - DELAY)];
      expected[2 * f + 1] = input[2 * (f - DELAY) + 1];
    }
    std::vector<float> in_place = input;
    ASSERT_TRUE(e.begin_offline_render(error)) << error;
    EXPECT_TRUE(e.render_offline_block(in_place.data(), in_place.data(), c.frames, error)) << error;
    e.end_offline_render();
    expected.resize(input.size());
    EXPECT_EQ(in_place, expected);
  }
}

// The plug-ins' own interleaved entry driven by hand, block by block in
// place, by the render's rules: the opening flush of silence, the whole
// buffer (input, then silence for the tail) in 512-frame blocks, the closing
// flush. What every path of the offline render must give, sample for sample.
struct ReferenceChain {
  std::vector<std::unique_ptr<vst3::Effect>> effects;

  // The engine's clearing between renders: each plug-in reset, about a
  // second of silence through one that cannot be.
  void flush() {
    std::vector<float> block(2 * 512);
    std::vector<vst3::Effect*> unreset;
    for (auto& e : effects)
      if (!e->reset_processing()) unreset.push_back(e.get());
    for (int b = 0; b < 48000 / 512 + 1 && !unreset.empty(); ++b) {
      std::fill(block.begin(), block.end(), 0.0f);
      for (auto* e : unreset) ASSERT_TRUE(e->process_stereo_rt(block.data(), block.data(), 512));
    }
  }
  // The blocks that ran before the first refusal are processed in `audio`.
  std::size_t process(std::vector<float>& audio) {
    const std::size_t frames = audio.size() / 2;
    for (std::size_t at = 0; at < frames; at += 512) {
      const int n = static_cast<int>(std::min<std::size_t>(512, frames - at));
      for (auto& e : effects)
        if (!e->process_stereo_rt(audio.data() + 2 * at, audio.data() + 2 * at, n)) return at;
    }
    return frames;
  }
  std::vector<float> render(const std::vector<float>& input, std::size_t tail, bool flush = true) {
    std::vector<float> audio = input;
    audio.resize(input.size() + 2 * tail, 0.0f);
    if (flush) this->flush();
    EXPECT_EQ(process(audio), audio.size() / 2);
    if (flush) this->flush();
    return audio;
  }
};

std::vector<float> test_signal(std::size_t frames) {
  std::vector<float> audio(2 * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    audio[2 * f] = 0.5f * static_cast<float>(std::sin(0.013 * static_cast<double>(f)));
    audio[2 * f + 1] = 0.25f * static_cast<float>(std::cos(0.0071 * static_cast<double>(f))) - 0.1f;
  }
  return audio;
}

struct ChainSlot {
  int slot;
  std::string text;
  bool bypassed = false;
};

// Loads the chain into the engine and its twin into the reference, every
// effect fresh.
void load_chain(RealtimeEngine& e, ReferenceChain& ref, const std::vector<ChainSlot>& chain) {
  for (const auto& c : chain) {
    ASSERT_TRUE(e.attach_effect(c.slot, load(c.text)));
    e.set_slot_bypass(c.slot, c.bypassed);
    if (!c.bypassed) ref.effects.push_back(load(c.text));
  }
}

// The offline render keeps the signal in planar rows from the first slot to
// the last and streams a large result past the caches; its output is the
// plug-ins' own interleaved block-by-block result for chains of one or more
// slots, mono sides, bypassed slots and a chain where nothing runs, across
// lengths around the passes, the tail, a result large enough to stream, a
// reused output vector larger than the result (stale values must not leak)
// and the per-block entry in place.
TEST(OfflineEffectRenderTest, RowsAndStreamingGiveThePlugInsOwnBlockByBlockResult) {
  const std::string fx = QM_TEST_FX_BUNDLE;
  const std::string mono_in = test::case_class(QM_CASE_MONO_IN_ID);
  const std::string mono_out = test::case_class(QM_CASE_MONO_OUT_ID);
  const std::vector<std::vector<ChainSlot>> chains = {
      {{0, fx}},
      {{0, fx}, {2, mono_in}, {5, mono_out}, {7, fx}},
      {{1, fx}, {3, fx, true}, {4, mono_out}},
      {{4, fx, true}},
  };
  struct Length {
    std::uint32_t frames, tail;
  };
  // The last is twice the size from which results are streamed (4 MiB), so
  // it still streams if that size moves.
  const Length lengths[] = {{0, 700}, {1, 0}, {511, 1}, {5 * 512 + 7, 1300}, {(1u << 20) + 100, 3}};
  for (std::size_t c = 0; c < chains.size(); ++c) {
    for (const Length len : lengths) {
      SCOPED_TRACE("chain " + std::to_string(c) + ", " + std::to_string(len.frames) + " + " + std::to_string(len.tail));
      auto t = make_test_engine();
      RealtimeEngine& e = *t.engine;
      ReferenceChain ref;
      load_chain(e, ref, chains[c]);
      const std::vector<float> input = test_signal(len.frames);
      std::string error;

      std::vector<float> fresh;
      ASSERT_TRUE(e.render_offline(input.data(), len.frames, len.tail, fresh, error)) << error;
      const std::vector<float> expected = ref.render(input, len.tail);
      EXPECT_TRUE(fresh == expected);

      std::vector<float> reused(expected.size() + 999, std::nanf(""));
      ASSERT_TRUE(e.render_offline(input.data(), len.frames, len.tail, reused, error)) << error;
      EXPECT_TRUE(reused == ref.render(input, len.tail));

      std::vector<float> in_place = input;
      ASSERT_TRUE(e.begin_offline_render(error)) << error;
      for (std::size_t at = 0; at < len.frames; at += 3 * 512) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(3 * 512, len.frames - at));
        ASSERT_TRUE(e.render_offline_block(in_place.data() + 2 * at, in_place.data() + 2 * at, n, error)) << error;
      }
      e.end_offline_render();
      EXPECT_TRUE(in_place == ref.render(input, 0));
    }
  }
}

// An Audio Unit in the chain sends the render through the plug-ins'
// interleaved blocks instead of the rows. A unit that passes its input on
// unchanged (the gain unit at 1) must leave the rows path's samples exactly,
// whatever the effects around it, and a chain with a unit that keeps a tail
// of its own (the echo) the plug-ins' own block-by-block result: across
// lengths around the passes, tails, growth steps of a fresh output, a reused
// output larger than the result, and the per-block entry in place.
TEST(OfflineEffectRenderTest, TheInterleavedPathGivesTheRowsPathsSamples) {
  au::Registry registry;
  au::ViewFactories views;
  au::testing::register_test_units(registry, views);
  au::set_registry_for_testing(&registry);
  struct RegistryReset {
    ~RegistryReset() { au::set_registry_for_testing(nullptr); }
  } reset;
  const std::string fx = QM_TEST_FX_BUNDLE;
  const std::string gain = std::string(QM_TEST_FIXTURES) + "/au/QmTestGain.component";
  const std::string echo = std::string(QM_TEST_FIXTURES) + "/au/QmTestDelay.component";
  const std::string mono_out = test::case_class(QM_CASE_MONO_OUT_ID);
  struct Chains {
    std::vector<ChainSlot> rows, interleaved;
  } pairs[] = {
      {{{0, fx}}, {{0, fx}, {3, gain}}},
      {{{1, fx}, {4, mono_out}, {6, fx}}, {{0, gain}, {1, fx}, {4, mono_out}, {5, gain}, {6, fx}}},
      {{{2, fx}}, {{2, fx}, {7, gain, true}, {5, echo, true}}},  // bypassed units leave the rows
  };
  struct Length {
    std::uint32_t frames, tail;
  };
  const Length lengths[] = {{0, 700}, {1, 0}, {511, 1}, {5 * 512 + 7, 1300}, {3 * 8192 + 77, 5}};
  std::string error;
  const auto render_all = [&](RealtimeEngine& e, const std::vector<float>& input, const Length len) {
    std::vector<std::vector<float>> results(3);
    EXPECT_TRUE(e.render_offline(input.data(), len.frames, len.tail, results[0], error)) << error;
    results[1].assign(results[0].size() + 999, std::nanf(""));
    EXPECT_TRUE(e.render_offline(input.data(), len.frames, len.tail, results[1], error)) << error;
    results[2] = input;
    EXPECT_TRUE(e.begin_offline_render(error)) << error;
    for (std::size_t at = 0; at < len.frames; at += 3 * 512) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(3 * 512, len.frames - at));
      EXPECT_TRUE(e.render_offline_block(results[2].data() + 2 * at, results[2].data() + 2 * at, n, error)) << error;
    }
    e.end_offline_render();
    return results;
  };
  for (std::size_t c = 0; c < std::size(pairs); ++c) {
    for (const Length len : lengths) {
      SCOPED_TRACE("chain " + std::to_string(c) + ", " + std::to_string(len.frames) + " + " + std::to_string(len.tail));
      auto rows = make_test_engine();
      auto interleaved = make_test_engine();
      ReferenceChain unused_rows, unused_interleaved;
      load_chain(*rows.engine, unused_rows, pairs[c].rows);
      load_chain(*interleaved.engine, unused_interleaved, pairs[c].interleaved);
      const std::vector<float> input = test_signal(len.frames);
      const auto expected = render_all(*rows.engine, input, len);
      const auto got = render_all(*interleaved.engine, input, len);
      for (std::size_t r = 0; r < got.size(); ++r) EXPECT_TRUE(got[r] == expected[r]) << "result " << r;
    }
  }

  const std::vector<ChainSlot> with_echo = {{0, fx}, {2, echo}, {5, gain}, {6, fx}};
  for (const Length len : lengths) {
    SCOPED_TRACE("echo, " + std::to_string(len.frames) + " + " + std::to_string(len.tail));
    auto t = make_test_engine();
    ReferenceChain ref;
    load_chain(*t.engine, ref, with_echo);
    const std::vector<float> input = test_signal(len.frames);
    const auto got = render_all(*t.engine, input, len);
    EXPECT_TRUE(got[0] == ref.render(input, len.tail));
    EXPECT_TRUE(got[1] == ref.render(input, len.tail));
    EXPECT_TRUE(got[2] == ref.render(input, 0));
  }
}

// A slot that refuses a block ends the render with the passes before it
// processed, and the next render runs again.
TEST(OfflineEffectRenderTest, ARefusedPassKeepsThePassesBeforeIt) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  ReferenceChain ref;
  load_chain(e, ref, {{0, QM_TEST_FX_BUNDLE}, {6, test::case_class(QM_CASE_FLAKY_ID)}});
  const std::vector<float> input = test_signal(8 * 512);
  std::vector<float> out(input.size(), std::nanf(""));
  std::string error;
  EXPECT_FALSE(e.render_offline(input.data(), 8 * 512, 0, out, error, false));
  EXPECT_EQ(error, "The effect refused a block.");
  std::vector<float> expected = input;
  const std::size_t done = ref.process(expected);
  ASSERT_EQ(done, static_cast<std::size_t>(testplug::cases::FLAKY_GOOD_BLOCKS) * 512);
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 2 * static_cast<std::ptrdiff_t>(done), out.begin()));
  e.set_slot_bypass(6, true);
  EXPECT_TRUE(e.render_offline(input.data(), 8 * 512, 0, out, error, false)) << error;
}

TEST(EffectLatencyTest, GroupsSerialChainsAndTheLimit) {
  auto t = make_test_engine();
  RealtimeEngine& e = *t.engine;
  EXPECT_EQ(e.effect_latency_frames(), 0);
  ASSERT_TRUE(e.attach_effect(0, latency_fx(64)));
  ASSERT_TRUE(e.attach_effect(1, latency_fx(128)));
  ASSERT_TRUE(e.attach_effect(2, latency_fx(32)));
  EXPECT_EQ(e.effect_latency_frames(), 224);
  e.set_slot_group(0, 1);
  e.set_slot_group(1, 2);
  EXPECT_EQ(e.effect_latency_frames(), 160);
  e.set_low_latency_frames(100);
  EXPECT_EQ(e.effect_latency_frames(), 96);
  e.set_low_latency_frames(0);
  e.set_slot_bypass(1, true);
  EXPECT_EQ(e.effect_latency_frames(), 96);
  EXPECT_EQ(e.refresh_changed_latencies(), 0);
}

}  // namespace
}  // namespace qm::rt
