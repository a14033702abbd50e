// Preparation, bus fitting, latency, offline mode, the ambience bus and the
// effect and instrument blocks of the engine's plug-in object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "case_plugins.hpp"
#include "engine/effect.hpp"
#include "engine/stereo_rows.hpp"
#include "engine_support.hpp"
#include "platform/vst3/state_blob.hpp"

namespace qm::vst3 {
namespace {

using plugin::Role;
using test::case_class;
using ::testing::HasSubstr;
using namespace qm::testplug::cases;

constexpr double RATE = 48000.0;

std::unique_ptr<Effect> prepared(const std::string& text, Role role, int max_block = 512, double rate = RATE) {
  auto effect = std::make_unique<Effect>();
  std::string error;
  if (!effect->load(text, error, role)) ADD_FAILURE() << text << ": " << error;
  else if (!effect->prepare_stereo(rate, max_block, error, role)) ADD_FAILURE() << text << ": " << error;
  return effect;
}

TEST(EffectPrepareTest, RefusesBadSetupsAndMismatchedRoles) {
  struct Case {
    std::string text;
    Role role;
    double rate;
    int block;
    std::string error;
  };
  const Case cases[] = {
      {QM_TEST_FX_BUNDLE, Role::Fx, 48000.0, 0, "Effect is not loaded or setup is invalid."},
      {QM_TEST_FX_BUNDLE, Role::Fx, 0.0, 512, "Effect is not loaded or setup is invalid."},
      {QM_TEST_FX_BUNDLE, Role::Fx, std::nan(""), 512, "Effect is not loaded or setup is invalid."},
      // An effect has no event input; an instrument no audio input.
      {QM_TEST_FX_BUNDLE, Role::Instrument, 48000.0, 512, "VST3 does not expose a stereo output and MIDI event input."},
      {QM_TEST_SYNTH_BUNDLE, Role::Fx, 48000.0, 512, "VST3 does not expose a stereo audio input and output."},
      {case_class(QM_CASE_SIX_OUT_ID), Role::Fx, 48000.0, 512,
       "This VST3 effect's main bus is not stereo (input 2 ch, output 6 ch, setBusArrangements answered 1). "
       "Quillmere inserts process a mono or stereo main bus."},
  };
  for (const auto& c : cases) {
    Effect effect;
    std::string error;
    ASSERT_TRUE(effect.load(c.text, error, c.role)) << error;
    EXPECT_FALSE(effect.prepare_stereo(c.rate, c.block, error, c.role)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_FALSE(effect.ready());
  }
}

TEST(EffectPrepareTest, MonoSidesAreAdaptedToTheStereoPair) {
  std::string error;
  ::testing::internal::CaptureStderr();
  auto mono_in = prepared(case_class(QM_CASE_MONO_IN_ID), Role::Fx);
  auto mono_out = prepared(case_class(QM_CASE_MONO_OUT_ID), Role::Fx);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[effect-routing] QM Case Mono In: main bus 1 in / 2 out (a mono side is adapted to "
                             "the stereo pair)\n"));
  EXPECT_THAT(log, HasSubstr("[effect-routing] QM Case Mono Out: main bus 2 in / 1 out"));

  const std::vector<float> in = {0.2f, 0.6f, -0.4f, 0.0f};
  std::vector<float> out(4, 9.0f);
  // Mono in receives (left + right) / 2 and answers (x, 2x).
  ASSERT_TRUE(mono_in->process_stereo_rt(in.data(), out.data(), 2));
  EXPECT_THAT(out, ::testing::Pointwise(::testing::FloatEq(), std::vector<float>{0.4f, 0.8f, -0.2f, -0.4f}));
  // Mono out gives the same signal on both sides (l + r).
  ASSERT_TRUE(mono_out->process_stereo_rt(in.data(), out.data(), 2));
  EXPECT_THAT(out, ::testing::Pointwise(::testing::FloatEq(), std::vector<float>{0.8f, 0.8f, -0.4f, -0.4f}));
}

// The streaming interleave writes whole lines one way and the partial lines
// at either end another: at every output alignment (odd float offsets too,
// which never reach a line start) and every length around a line, it gives
// the plain interleave and writes nothing outside its frames.
TEST(StereoRowsTest, StreamingInterleaveEqualsThePlainOneAtEveryAlignment) {
  constexpr std::size_t FRAMES = 64, PAD = 16;
  std::vector<float> left(FRAMES), right(FRAMES);
  for (std::size_t i = 0; i < FRAMES; ++i) {
    left[i] = static_cast<float>(i) + 0.25f;
    right[i] = -static_cast<float>(i) - 0.5f;
  }
  alignas(64) float out[2 * FRAMES + 2 * PAD];
  alignas(64) float expected[2 * FRAMES + 2 * PAD];
  for (std::size_t offset = 0; offset < PAD; ++offset) {
    for (std::size_t frames = 0; frames <= FRAMES; frames += frames < 40 ? 1 : 24) {
      SCOPED_TRACE(std::to_string(offset) + " floats in, " + std::to_string(frames) + " frames");
      std::fill(std::begin(out), std::end(out), 7.0f);
      std::fill(std::begin(expected), std::end(expected), 7.0f);
      rt::interleave_stereo(left.data(), right.data(), expected + offset, frames);
      rt::interleave_stereo_streaming(left.data(), right.data(), out + offset, frames);
      rt::streaming_stores_done();
      EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(expected)));
    }
  }
}

TEST(EffectProcessTest, TheTestEffectMixesDryAndATenthOfASecondEcho) {
  auto fx = prepared(QM_TEST_FX_BUNDLE, Role::Fx);
  std::vector<float> audio(static_cast<std::size_t>(RATE) / 4 * 2, 0.0f);
  audio[0] = audio[1] = 1.0f;
  // In place, block by block.
  for (std::size_t at = 0; at < audio.size() / 2; at += 512) {
    const int n = static_cast<int>(std::min<std::size_t>(512, audio.size() / 2 - at));
    std::string error;
    ASSERT_TRUE(fx->process_stereo(audio.data() + at * 2, audio.data() + at * 2, n, error)) << error;
  }
  const auto left = test::channel(audio, 0);
  EXPECT_FLOAT_EQ(left[0], 0.5f);
  EXPECT_FLOAT_EQ(left[4800], 0.5f);
  EXPECT_FLOAT_EQ(left[9600], 0.25f);  // feedback 0.5
  EXPECT_FLOAT_EQ(left[100], 0.0f);
}

TEST(EffectProcessTest, BlockLimitsAndRoleAreEnforced) {
  auto fx = prepared(QM_TEST_FX_BUNDLE, Role::Fx, 256);
  std::vector<float> in(2 * 257, 0.1f), out(2 * 257, 0.0f);
  std::string error;
  EXPECT_TRUE(fx->process_stereo(in.data(), out.data(), 256, error)) << error;
  for (int frames : {257, 0, -1}) {
    EXPECT_FALSE(fx->process_stereo(in.data(), out.data(), frames, error)) << frames;
    EXPECT_EQ(error, "VST3 process block is invalid.");
  }
  EXPECT_FALSE(fx->process_stereo(nullptr, out.data(), 16, error));
  EXPECT_FALSE(fx->process_instrument_rt(out.data(), 16, nullptr, 0, nullptr));

  auto synth = prepared(QM_TEST_SYNTH_BUNDLE, Role::Instrument, 128);
  EXPECT_TRUE(synth->process_instrument_rt(out.data(), 128, nullptr, 0, nullptr));
  EXPECT_FALSE(synth->process_instrument_rt(out.data(), 129, nullptr, 0, nullptr));
  EXPECT_FALSE(synth->process_instrument_rt(out.data(), 16, nullptr, 1, nullptr));  // count without messages
  EXPECT_FALSE(synth->process_stereo_rt(in.data(), out.data(), 16));
}

TEST(EffectProcessTest, TheTestSynthPlaysTheNoteAtPitchAndLevel) {
  auto synth = prepared(QM_TEST_SYNTH_BUNDLE, Role::Instrument, 128);
  EXPECT_TRUE(synth->instrument_mode());
  const midi::Message on{0x90, 69, 100, 0};
  std::vector<float> block(256), audio;
  for (int b = 0; b < 375; ++b) {
    ASSERT_TRUE(synth->process_instrument_rt(block.data(), 128, b == 0 ? &on : nullptr, b == 0 ? 1 : 0, nullptr));
    audio.insert(audio.end(), block.begin(), block.end());
  }
  EXPECT_NEAR(test::peak_of(audio), 0.5 * 100.0 / 127.0, 0.01);
  const auto left = test::channel(audio, 0);
  const double at = test::tone_level(left, 440.0, RATE);
  EXPECT_GT(at, 10 * test::tone_level(left, 415.3, RATE));
  EXPECT_GT(at, 10 * test::tone_level(left, 466.2, RATE));
}

// Each note-off names the note it ends, for a synth that ends the newest
// voice carrying a note-off's id whatever its key (with no ids, a legato
// source's note-off ended the target struck over it). Messages fall inside
// blocks; 0.9-1.0 s in, an overlapping target sounds as the target struck
// alone does, and a key struck twice and released once is silent.
TEST(EffectProcessTest, ANoteOffEndsItsOwnNoteOnASynthThatEndsVoicesByNoteId) {
  constexpr int block = 128;
  struct Heard {
    double db, target, source;  // level, and the tones of 440 and 392 Hz
  };
  const auto heard = [](const std::vector<std::pair<double, midi::Message>>& timed) {
    auto synth = prepared(QM_TEST_NOTE_ID_SYNTH_BUNDLE, Role::Instrument, block);
    std::vector<float> out(2 * block), last;
    std::size_t next = 0;
    const int rate = static_cast<int>(RATE);
    for (int start = 0; start < rate; start += block) {
      std::vector<midi::Message> due;
      for (; next < timed.size() && timed[next].first * rate < start + block; ++next) {
        due.push_back(timed[next].second);
        due.back().frame_offset = static_cast<std::int32_t>(timed[next].first * rate) - start;
      }
      EXPECT_TRUE(
          synth->process_instrument_rt(out.data(), block, due.empty() ? nullptr : due.data(), due.size(), nullptr));
      if (start >= rate * 9 / 10) last.insert(last.end(), out.begin(), out.end());
    }
    double sum = 0.0;
    for (float v : last) sum += static_cast<double>(v) * v;
    const auto left = test::channel(last, 0);
    return Heard{10 * std::log10(std::max(sum / static_cast<double>(last.size()), 1e-20)),
                 test::tone_level(left, 440.0, RATE), test::tone_level(left, 392.0, RATE)};
  };
  const midi::Message on67{0x90, 67, 100, 0}, on69{0x90, 69, 100, 0}, off67{0x80, 67, 0, 0}, off69{0x80, 69, 0, 0};
  const Heard alone = heard({{0.0801, on69}});
  EXPECT_GT(alone.db, -20.0);
  struct Case {
    const char* name;
    std::vector<std::pair<double, midi::Message>> timed;
    bool sounds;  // the target, as it sounds alone; else silence
  };
  const Case cases[] = {
      {"legato pair", {{0.0, on67}, {0.0801, on69}, {0.1401, off67}}, true},
      {"legato pair, both in one block", {{0.0, on67}, {0.0801, on69}, {0.0802, off67}}, true},
      {"source released later", {{0.0, on67}, {0.0801, on69}, {0.5001, off67}}, true},
      {"key struck twice, released once", {{0.0, on69}, {0.0801, on69}, {0.1401, off69}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Heard h = heard(c.timed);
    if (c.sounds) {
      EXPECT_NEAR(h.db, alone.db, 1.0);
      EXPECT_GT(h.target, 10 * h.source) << "the target sounds, not its source";
    } else {
      EXPECT_LT(h.db, alone.db - 60.0);
    }
  }
}

TEST(EffectProcessTest, SetProcessingNotImplementedCountsAsStartedAndFailedBlocksAreReported) {
  auto flaky = prepared(case_class(QM_CASE_FLAKY_ID), Role::Fx, 64);
  ASSERT_TRUE(flaky->ready());
  std::vector<float> in(128, 0.25f), out(128, 0.0f);
  std::string error;
  for (int i = 0; i < FLAKY_GOOD_BLOCKS; ++i) ASSERT_TRUE(flaky->process_stereo(in.data(), out.data(), 64, error));
  std::fill(out.begin(), out.end(), 7.0f);
  EXPECT_FALSE(flaky->process_stereo(in.data(), out.data(), 64, error));
  EXPECT_EQ(error, "VST3 process call failed.");
  EXPECT_EQ(out[0], 7.0f);  // a failed block leaves the output alone
  // The plug-in refuses its saved state.
  EXPECT_FALSE(flaky->set_state(pack_state_blob("x", ""), error));
  EXPECT_EQ(error, "The plug-in refused its saved state.");
}

TEST(EffectLatencyTest, ARefusedReactivationKeepsTheOldLatencyAndStopsTheEffect) {
  auto flaky = prepared(case_class(QM_CASE_FLAKY_ID), Role::Fx, 64);
  std::vector<float> in(128, 0.0f), out(128, 0.0f);
  for (int i = 0; i < FLAKY_GOOD_BLOCKS; ++i) ASSERT_TRUE(flaky->process_stereo_rt(in.data(), out.data(), 64));
  EXPECT_TRUE(flaky->latency_change_pending());
  std::string error;
  EXPECT_FALSE(flaky->refresh_latency(error));
  EXPECT_EQ(error, "The plug-in did not come back after announcing a new latency (VST3 reactivation failed).");
  EXPECT_FALSE(flaky->ready());
  EXPECT_EQ(flaky->latency_frames(), 0);
  EXPECT_FALSE(flaky->latency_change_pending());
  // Once inactive it keeps saying so.
  EXPECT_FALSE(flaky->refresh_latency(error));
  EXPECT_FALSE(flaky->process_stereo_rt(in.data(), out.data(), 64));
}

TEST(EffectLatencyTest, ChangesAreTakenOverInPlaceOrByReactivation) {
  // The instrument announces 256 frames in its first block.
  auto synth = prepared(case_class(QM_CASE_MULTI_OUT_ID), Role::Instrument, 64);
  EXPECT_EQ(synth->latency_frames(), 0);
  std::vector<float> out(128);
  ASSERT_TRUE(synth->process_instrument_rt(out.data(), 64, nullptr, 0, nullptr));
  EXPECT_TRUE(synth->latency_change_pending());
  EXPECT_TRUE(synth->refresh_latency_in_place());
  EXPECT_FALSE(synth->latency_change_pending());
  EXPECT_EQ(synth->latency_frames(), SYNTH_LATENCY);
  EXPECT_TRUE(synth->ready());

  // The latency effect announces through its state; set_state reactivates it.
  auto fx = prepared(case_class(QM_CASE_LATENCY_ID), Role::Fx, 64);
  std::string error;
  ASSERT_TRUE(fx->set_state(pack_state_blob(std::string("QLAT\xC8\x00\x00\x00", 8), ""), error)) << error;
  EXPECT_EQ(fx->latency_frames(), 200);
  EXPECT_FALSE(fx->latency_change_pending());
  EXPECT_TRUE(fx->ready());
  std::vector<float> impulse(128, 0.0f);
  impulse[0] = impulse[1] = 1.0f;
  std::vector<float> audio;
  for (int b = 0; b < 5; ++b) {
    ASSERT_TRUE(fx->process_stereo_rt(impulse.data(), out.data(), 64));
    audio.insert(audio.end(), out.begin(), out.end());
    std::fill(impulse.begin(), impulse.end(), 0.0f);
  }
  EXPECT_EQ(audio[2 * 200], 1.0f);  // the effect really delays by what it reports
}

TEST(EffectModeTest, OfflineModeSwitchesOnlyWhenActive) {
  Effect idle;
  EXPECT_TRUE(idle.set_offline(true));  // nothing prepared: nothing to switch
  auto fx = prepared(QM_TEST_FX_BUNDLE, Role::Fx, 128);
  EXPECT_TRUE(fx->set_offline(true));
  EXPECT_TRUE(fx->set_offline(true));
  std::vector<float> in(256, 0.5f), out(256, 0.0f);
  EXPECT_TRUE(fx->process_stereo_rt(in.data(), out.data(), 128));
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_TRUE(fx->set_offline(false));
  EXPECT_TRUE(fx->ready());
}

// The block report the multi-output case writes into the main left channel.
// The block report of the process call that begins at frame `at` of the
// block (the reporting plug-in writes it at the head of each call).
std::vector<float> report_of(Effect& synth, const std::vector<midi::Message>& messages, float* aux = nullptr,
                             int frames = 64, int at = 0) {
  std::vector<float> out(static_cast<std::size_t>(frames) * 2, 0.0f);
  EXPECT_TRUE(synth.process_instrument_rt(out.data(), frames, messages.data(), messages.size(), aux));
  std::vector<float> report(CASE_REPORT_SIZE);
  for (int i = 0; i < CASE_REPORT_SIZE; ++i)
    report[static_cast<std::size_t>(i)] = out[static_cast<std::size_t>(2 * (at + i))];
  return report;
}

TEST(InstrumentBusTest, OutputBusesAreListedAndOnlyTheMainOnePlays) {
  std::string error;
  Effect synth;
  ASSERT_TRUE(synth.load(case_class(QM_CASE_MULTI_OUT_ID), error, Role::Instrument)) << error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(synth.prepare_stereo(RATE, 64, error, Role::Instrument)) << error;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[instrument-routing] QM Case Multi Out\nbefore inputs=0\n"));
  EXPECT_THAT(log, HasSubstr("activate out[0]=1 result=0\n"));
  EXPECT_THAT(log, HasSubstr("activate out[2]=0 result=0\n"));

  const auto buses = synth.instrument_output_buses();
  ASSERT_EQ(buses.size(), 3u);
  const std::tuple<int, int, const char*> expected[] = {{2, 1, "Main"}, {2, 3, "Ambience"}, {1, 5, "Mono"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(buses[i].index, static_cast<int>(i));
    EXPECT_EQ(buses[i].channels, std::get<0>(expected[i]));
    EXPECT_EQ(buses[i].first_channel, std::get<1>(expected[i]));
    EXPECT_EQ(buses[i].name, std::get<2>(expected[i]));
  }
  EXPECT_EQ(report_of(synth, {})[CASE_REPORT_ACTIVE_OUTS], 1.0f);
  EXPECT_EQ(synth.aux_output_bus(), -1);

  // An effect lists no output buses.
  auto fx = prepared(QM_TEST_FX_BUNDLE, Role::Fx);
  EXPECT_TRUE(fx->instrument_output_buses().empty());
}

TEST(InstrumentBusTest, TheAmbienceBusIsMixedInOrDeliveredApart) {
  auto synth = prepared(case_class(QM_CASE_MULTI_OUT_ID), Role::Instrument, 64);
  std::string error;
  EXPECT_FALSE(synth->set_aux_output_bus(2, error));
  EXPECT_EQ(error, "Ambience output must be a stereo output bus.");
  EXPECT_FALSE(synth->set_aux_output_bus(7, error));
  EXPECT_EQ(error, "Ambience output must be a stereo output bus.");
  ASSERT_TRUE(synth->set_aux_output_bus(1, error)) << error;
  EXPECT_EQ(synth->aux_output_bus(), 1);
  EXPECT_TRUE(synth->set_aux_output_bus(1, error));  // unchanged: nothing to do

  std::vector<float> out(128), aux(128, 9.0f);
  ASSERT_TRUE(synth->process_instrument_rt(out.data(), 64, nullptr, 0, aux.data()));
  EXPECT_EQ(out[2 * 20], 0.0f);  // no report beyond the first frames, main right silent
  EXPECT_EQ(out[2 * 20 + 1], 0.0f);
  EXPECT_EQ(aux[2 * 20], 0.125f);
  EXPECT_EQ(aux[2 * 20 + 1], 0.25f);
  ASSERT_TRUE(synth->process_instrument_rt(out.data(), 64, nullptr, 0, nullptr));
  EXPECT_EQ(out[2 * 20], 0.125f);
  EXPECT_EQ(out[2 * 20 + 1], 0.25f);
  EXPECT_EQ(report_of(*synth, {}, aux.data())[CASE_REPORT_ACTIVE_OUTS], 3.0f);

  ASSERT_TRUE(synth->set_aux_output_bus(0, error)) << error;
  EXPECT_EQ(synth->aux_output_bus(), -1);
  EXPECT_EQ(report_of(*synth, {})[CASE_REPORT_ACTIVE_OUTS], 1.0f);

  auto fx = prepared(QM_TEST_FX_BUNDLE, Role::Fx);
  EXPECT_FALSE(fx->set_aux_output_bus(1, error));
  EXPECT_EQ(error, "No instrument is loaded.");
}

// Each message opens a process call on its frame and is an event at that
// call's head: some instruments let a note-off pass unheard at offsets
// inside a call.
TEST(InstrumentMidiTest, NotesBecomeEventsAtTheHeadOfACallOnTheirFrame) {
  auto synth = prepared(case_class(QM_CASE_MULTI_OUT_ID), Role::Instrument, 64);
  struct Case {
    midi::Message message;
    float events, ons, offs, velocity;
    int at;  // the frame of the call that carries it
  };
  const Case cases[] = {
      {{0x90, 60, 127, 5}, 1, 1, 0, 1.0f, 5},
      {{0x90, 60, 0, 3}, 1, 0, 1, 0.0f, 3},  // velocity 0 is a note-off
      {{0x83, 60, 64, 0}, 1, 0, 1, 64 / 127.0f, 0},
      {{0x90, 60, 100, 50}, 1, 1, 0, 100 / 127.0f, 50},
      {{0x90, 60, 100, -1}, 0, 0, 0, 0, 0},  // negative offset: dropped
      {{0x90, 200, 100, 0}, 0, 0, 0, 0, 0},  // data above 127: dropped
      {{0xA0, 60, 100, 0}, 0, 0, 0, 0, 0},   // polyphonic pressure: dropped
      {{0xC0, 5, 0, 0}, 0, 0, 0, 0, 0},      // program change: dropped
  };
  for (const auto& c : cases) {
    std::vector<float> out(128, 0.0f);
    ASSERT_TRUE(synth->process_instrument_rt(out.data(), 64, &c.message, 1, nullptr));
    std::vector<float> r(CASE_REPORT_SIZE);
    for (int i = 0; i < CASE_REPORT_SIZE; ++i)
      r[static_cast<std::size_t>(i)] = out[static_cast<std::size_t>(2 * (c.at + i))];
    SCOPED_TRACE(testing::Message() << "status " << int(c.message.status) << " offset " << c.message.frame_offset);
    EXPECT_EQ(r[CASE_REPORT_EVENTS], c.events);
    EXPECT_EQ(r[CASE_REPORT_NOTE_ONS], c.ons);
    EXPECT_EQ(r[CASE_REPORT_NOTE_OFFS], c.offs);
    EXPECT_FLOAT_EQ(r[CASE_REPORT_VELOCITY], c.velocity);
    EXPECT_EQ(r[CASE_REPORT_OFFSET], 0.0f);
    if (c.at > 0) {
      EXPECT_EQ(out[0], 0.0f) << "no event before its frame";
    }
  }
  // Messages of several frames, in any order: a call on each frame, in the
  // order of the frames; messages of one frame share its call.
  const std::vector<midi::Message> spread = {
      {0x90, 62, 90, 30}, {0x90, 60, 90, 10}, {0x80, 60, 0, 30}, {0x90, 61, 127, 10}};
  EXPECT_EQ(report_of(*synth, spread, nullptr, 64, 0)[CASE_REPORT_EVENTS], 0.0f);
  const auto at10 = report_of(*synth, spread, nullptr, 64, 10);
  EXPECT_EQ(at10[CASE_REPORT_NOTE_ONS], 2.0f);
  EXPECT_FLOAT_EQ(at10[CASE_REPORT_VELOCITY], 1.0f) << "the frame's messages keep their order";
  const auto at30 = report_of(*synth, spread, nullptr, 64, 30);
  EXPECT_EQ(at30[CASE_REPORT_NOTE_ONS], 1.0f);
  EXPECT_EQ(at30[CASE_REPORT_NOTE_OFFS], 1.0f);
  // Beyond the block: a call of its own on the last frame.
  std::vector<float> out(128, 0.0f);
  const midi::Message late{0x90, 60, 100, 500};
  ASSERT_TRUE(synth->process_instrument_rt(out.data(), 64, &late, 1, nullptr));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2 * 63], 1.0f) << "one event in the last frame's call";
  // At most 128 note events per call.
  std::vector<midi::Message> many(200, midi::Message{0x90, 61, 90, 0});
  EXPECT_EQ(report_of(*synth, many)[CASE_REPORT_EVENTS], 128.0f);
}

TEST(InstrumentMidiTest, MappedControllersBecomeParameterChanges) {
  auto synth = prepared(case_class(QM_CASE_MULTI_OUT_ID), Role::Instrument, 64);
  const std::pair<int, bool> mapped[] = {{1, true},  {7, true},    {10, false}, {11, false},
                                         {64, true}, {128, false}, {129, true}, {2, false}};
  for (const auto& [controller, expected] : mapped)
    EXPECT_EQ(synth->maps_controller(controller), expected) << controller;

  struct Case {
    midi::Message message;
    float bend, sustain, points;
  };
  const Case cases[] = {
      {{0xE0, 0, 64, 0}, 8192.0f / 16383.0f, -1, 1},
      {{0xE0, 127, 127, 0}, 1.0f, -1, 1},
      {{0xE5, 0, 0, 0}, 0.0f, -1, 1},
      {{0xB0, 64, 127, 0}, -1, 1.0f, 1},  // sustain, channel 1: mapped
      {{0xB3, 64, 127, 0}, -1, -1, 0},    // sustain, channel 4: no entry for it
      {{0xB0, 74, 127, 0}, -1, -1, 0},    // a controller outside the map
      {{0xD0, 100, 0, 0}, -1, -1, 0},     // pressure: not mapped by this plug-in
  };
  for (const auto& c : cases) {
    const auto r = report_of(*synth, {c.message});
    SCOPED_TRACE(testing::Message() << "status " << int(c.message.status) << " data1 " << int(c.message.data1));
    EXPECT_FLOAT_EQ(r[CASE_REPORT_BEND], c.bend);
    EXPECT_FLOAT_EQ(r[CASE_REPORT_SUSTAIN], c.sustain);
    EXPECT_EQ(r[CASE_REPORT_POINTS], c.points);
    EXPECT_EQ(r[CASE_REPORT_EVENTS], 0.0f);
  }
  // A bend on each of four frames: each frame's call carries its own value.
  std::vector<midi::Message> bends;
  for (int i = 0; i < 4; ++i) bends.push_back({0xE0, 0, static_cast<std::uint8_t>(i), 16 * i});
  const auto r = report_of(*synth, bends, nullptr, 64, 32);
  EXPECT_EQ(r[CASE_REPORT_POINTS], 1.0f);
  EXPECT_EQ(r[CASE_REPORT_QUEUES], 1.0f);
  EXPECT_FLOAT_EQ(r[CASE_REPORT_BEND], 2 * 128 / 16383.0f);
  // Nothing stays queued for the next block.
  EXPECT_EQ(report_of(*synth, {})[CASE_REPORT_POINTS], 0.0f);
}

}  // namespace
}  // namespace qm::vst3
