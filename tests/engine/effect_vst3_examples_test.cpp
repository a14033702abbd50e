// The engine's plug-in object beside the in-process host with the VST3 SDK's
// example effects: the bake renders through the one and the rack through
// the other, so for every class, at its defaults and with a saved state,
// both hosts render the same audio. mda's effects derive their coefficients
// from the rate only when a state arrives, and their controllers learn the
// processors' values only from the state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../sampling/plugin_scratch.hpp"
#include "engine/effect.hpp"
#include "platform/plughost/plughost.hpp"
#include "platform/vst3/probes.hpp"
#include "tests/tools/vst3_examples.hpp"
#include "tests/tools/zeroed_allocations.hpp"

namespace qm::vst3 {
namespace {

namespace fs = std::filesystem;
namespace ex = qm::testing::vst3_examples;

constexpr int RATE = 48000;
constexpr int BLOCK = 512;

// 0.1 s of 440 Hz at half scale, then 0.9 s of silence, stereo.
qm::AudioBuffer<float> burst() {
  qm::AudioBuffer<float> a(2, RATE, 0.0f);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < RATE / 10; ++i)
      a.channel(c)[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / RATE));
  return a;
}

class EffectVst3Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qm::testing::vst3_examples_missing(); !why.empty()) GTEST_SKIP() << why;
    // What an instance renders first would otherwise depend on what its
    // block held before (the plug-ins read members they never set).
    ASSERT_EQ(qm::testing::zeroed_allocations_missing(), "");
    folder_ = qm::testing::plugin_scratch_base() / ("qm_effect_ex_" + std::to_string(::getpid()));
    for (const char* b : {ex::MDA, ex::ADELAY, ex::AGAIN, ex::AGAIN_SAMPLE_ACCURATE}) {
      qm::testing::copy_vst3_example(b, folder_);
      qm::testing::keep_vst3_example_mapped(b, folder_);
    }
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  std::vector<std::pair<std::string, std::string>> effect_classes() const {
    std::vector<std::pair<std::string, std::string>> out;  // path, name
    for (const char* b : {ex::MDA, ex::ADELAY, ex::AGAIN, ex::AGAIN_SAMPLE_ACCURATE}) {
      std::vector<std::string> lines;
      std::string error;
      const std::string bundle = (folder_ / b).string();
      EXPECT_TRUE(vst3_audio_classes(bundle, lines, error)) << error;
      for (const std::string& line : lines) {
        const auto tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        if (line.find("Instrument", tab2) != std::string::npos) continue;
        // mda Dither adds noise from a random generator: no two renders of
        // it agree to a sample, whoever hosts it.
        if (line.substr(tab + 1, tab2 - tab - 1) == "mda Dither") continue;
        out.emplace_back(bundle + "|class=" + line.substr(0, tab), line.substr(tab + 1, tab2 - tab - 1));
      }
    }
    return out;
  }
  // An instance of the instrument class `cls`, prepared at `rate` for blocks of `block`.
  void load_instrument(Effect& synth, const qm::testing::Vst3ExampleClass& cls, int rate, int block) const {
    std::string error;
    EXPECT_TRUE(synth.load(cls.path_in(folder_), error, plugin::Role::Instrument)) << error;
    EXPECT_TRUE(synth.prepare_stereo(rate, block, error, plugin::Role::Instrument)) << error;
  }
  fs::path folder_;
};

// A state away from the defaults: every parameter a third of the way toward
// the far end of its range.
std::string moved_state(const std::string& path) {
  auto fx = plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect);
  for (auto& p : fx->parameters()) {
    const double d = p.default_raw_value();
    try {
      p.set_raw_value(d + (d < 0.5 ? 1.0 - d : -d) / 3.0);
    } catch (const std::exception&) {
      // read-only
    }
  }
  return fx->raw_state();
}

// A second of noise: the audio a probe or an earlier render leaves its
// history from.
qm::AudioBuffer<float> noise() {
  qm::AudioBuffer<float> a(2, RATE, 0.0f);
  std::uint32_t seed = 1;
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < static_cast<std::size_t>(RATE); ++i) {
      seed = seed * 1103515245u + 12345u;
      a.channel(c)[i] = static_cast<float>((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    }
  return a;
}

// What the rack renders: the in-process host, from a reset; with `before`,
// the instance rendered that first.
qm::AudioBuffer<float> rack_render(const std::string& path, const std::string& state,
                                   const qm::AudioBuffer<float>* before = nullptr) {
  auto fx = plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect);
  if (!state.empty()) fx->set_raw_state(state);
  if (before) (void)fx->process(*before, RATE, BLOCK, true);
  return fx->process(burst(), RATE, BLOCK, true);
}

// `in` through the engine's object block by block.
qm::AudioBuffer<float> engine_blocks(Effect& fx, const qm::AudioBuffer<float>& in, const std::string& path) {
  qm::AudioBuffer<float> out(2, in.frames(), 0.0f);
  std::string error;
  std::vector<float> io(2 * BLOCK);
  const auto frames = static_cast<int>(in.frames());
  for (int at = 0; at < frames; at += BLOCK) {
    const int n = std::min(BLOCK, frames - at);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c)
        io[static_cast<std::size_t>(2 * i + c)] = in.channel(c)[static_cast<std::size_t>(at + i)];
    if (!fx.process_stereo(io.data(), io.data(), n, error)) {
      ADD_FAILURE() << path << ": " << error;
      return out;
    }
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c)
        out.channel(c)[static_cast<std::size_t>(at + i)] = io[static_cast<std::size_t>(2 * i + c)];
  }
  return out;
}

// What the bake renders: the engine's object loaded and set up as the
// engine's service does (load, set up, then the state), from a reset; with
// `before`, the object rendered that first (a pooled bake host's earlier
// bake).
qm::AudioBuffer<float> bake_render(const std::string& path, const std::string& state,
                                   const qm::AudioBuffer<float>* before = nullptr) {
  Effect fx;
  std::string error;
  if (!fx.load(path, error, plugin::Role::Fx) || !fx.prepare_stereo(RATE, BLOCK, error, plugin::Role::Fx) ||
      (!state.empty() && !fx.set_state(state, error))) {
    ADD_FAILURE() << path << ": " << error;
    return qm::AudioBuffer<float>(2, RATE, 0.0f);
  }
  if (before) {
    fx.reset_processing();
    (void)engine_blocks(fx, *before, path);
  }
  fx.reset_processing();
  return engine_blocks(fx, burst(), path);
}

// The largest difference of two renders and the frame where it lies.
std::pair<double, std::size_t> worst_difference(const qm::AudioBuffer<float>& a, const qm::AudioBuffer<float>& b) {
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < std::min(a.frames(), b.frames()); ++i) {
      const double d = std::fabs(static_cast<double>(a.channel(c)[i]) - b.channel(c)[i]);
      if (d > worst) worst = d, at = i;
    }
  return {worst, at};
}

// Whether both hosts take `state`; where one refuses it, the other must too.
// (The SDK's "Advanced Tutorial" processor refuses a state of its own,
// which both hosts take through its controller.)
bool hosts_take_state(const std::string& path, const std::string& state) {
  try {
    plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect)->set_raw_state(state);
    return true;
  } catch (const std::exception& e) {
    Effect probe;
    std::string error;
    EXPECT_TRUE(probe.load(path, error, plugin::Role::Fx) &&
                probe.prepare_stereo(RATE, BLOCK, error, plugin::Role::Fx) && !probe.set_state(state, error))
        << "the engine takes the state the in-process host refused (" << e.what() << ")";
    return false;
  }
}

TEST_F(EffectVst3Examples, TheEngineAndTheInProcessHostRenderEveryExampleEffectAlike) {
  const auto classes = effect_classes();
  ASSERT_GE(classes.size(), 20u);
  for (const auto& [path, name] : classes) {
    for (bool saved : {false, true}) {
      SCOPED_TRACE(name + (saved ? " with a saved state" : " at its defaults"));
      // Moved settings of these pick a noise source and a random LFO: no two
      // renders of them agree to a sample.
      if (saved && (name == "mda TestTone" || name == "mda RezFilter")) continue;
      const std::string state = saved ? moved_state(path) : std::string();
      const bool taken = !saved || hosts_take_state(path, state);
      if (name == "Advanced Tutorial") {
        EXPECT_TRUE(taken) << "its processor refuses its own state; both hosts take it through its controller";
      }
      if (!taken) continue;
      const auto [worst, at] = worst_difference(rack_render(path, state), bake_render(path, state));
      EXPECT_LE(worst, 1e-6) << "first worst at frame " << at;
    }
  }
}

// Many of mda's effects keep their filter and envelope memory, delay lines
// and LFO phases through a reactivation. In both hosts a render from a reset
// after other audio (the rack's silence probe, an earlier export, a pooled
// bake host's earlier bake) plays what a fresh instance plays, and the
// plug-in that refuses its own state (the SDK's "Advanced Tutorial") is
// still reset and renders.
TEST_F(EffectVst3Examples, ARenderFromAResetAfterOtherAudioPlaysWhatAFreshInstancePlays) {
  const auto classes = effect_classes();
  ASSERT_GE(classes.size(), 20u);
  const qm::AudioBuffer<float> history = noise();
  for (const auto& [path, name] : classes) {
    for (bool saved : {false, true}) {
      SCOPED_TRACE(name + (saved ? " with a saved state" : " at its defaults"));
      if (saved && (name == "mda TestTone" || name == "mda RezFilter")) continue;  // random, as above
      const std::string state = saved ? moved_state(path) : std::string();
      const bool taken = !saved || hosts_take_state(path, state);
      if (name == "Advanced Tutorial") {
        EXPECT_TRUE(taken) << "its processor refuses its own state; both hosts take it through its controller";
      }
      if (!taken) continue;
      const auto in_process = worst_difference(rack_render(path, state, &history), rack_render(path, state));
      EXPECT_LE(in_process.first, 1e-6) << "in-process, first worst at frame " << in_process.second;
      const auto engine = worst_difference(bake_render(path, state, &history), bake_render(path, state));
      EXPECT_LE(engine.first, 1e-6) << "engine, first worst at frame " << engine.second;
    }
  }
}

// mda Sub-Bass clears its filters when processing starts and sets them again
// only on a parameter change inside a process call: a value set on an
// instance that has rendered reaches its next render from a reset, which
// then plays what a fresh instance set so plays. Not yet: the change is heard,
// but the filters the other values set stay cleared (0.19 off a fresh
// instance); only the processor's own state given again after the reset
// brings them back.
TEST_F(EffectVst3Examples, SubBassParametersReachTheRenderAfterAReset) {
  const std::string path = ex::SUB_BASS.path_in(folder_);
  auto fx = plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect);
  auto before = fx->process(burst(), RATE, BLOCK, true);
  std::vector<std::pair<const char*, double>> moved_so_far;
  for (const char* name : {"Level", "Tune", "Dry Mix", "Thresh"}) {
    SCOPED_TRACE(name);
    const double value = fx->parameter(name).raw_value() < 0.5 ? 0.9 : 0.1;
    fx->parameter(name).set_raw_value(value);
    moved_so_far.emplace_back(name, value);
    const auto after = fx->process(burst(), RATE, BLOCK, true);
    // A fresh instance with every value moved so far.
    auto fresh = plughost::load_plugin(path, std::nullopt, plughost::PluginRole::Effect);
    for (const auto& [moved_name, moved_value] : moved_so_far) fresh->parameter(moved_name).set_raw_value(moved_value);
    const auto expected = fresh->process(burst(), RATE, BLOCK, true);
    double moved = 0.0, off = 0.0;
    for (int c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < static_cast<std::size_t>(RATE); ++i) {
        moved = std::max(moved, static_cast<double>(std::fabs(after.channel(c)[i] - before.channel(c)[i])));
        off = std::max(off, static_cast<double>(std::fabs(after.channel(c)[i] - expected.channel(c)[i])));
      }
    EXPECT_GT(moved, 1e-3) << "the change is heard";
    EXPECT_LE(off, 1e-6) << "as a fresh instance plays it";
    before = after;
  }
}

// mda Piano sounds 1.6 dB quieter at 44.1 kHz than at 48 and 96 kHz on every
// sampling road. It is the plug-in's own: fresh instances at each rate hold
// the same state, parameter values included, and DX10 beside it sounds at
// one level at every rate in the same host; the sampling tests compare
// Piano's takes with themselves per rate.
TEST_F(EffectVst3Examples, MdaPianoIsQuieterAt44kHzWithTheSameValuesAtEveryRate) {
  const auto level_and_state = [&](const qm::testing::Vst3ExampleClass& cls, double rate) {
    auto synth = plughost::load_plugin(cls.path_in(folder_), std::nullopt, plughost::PluginRole::Instrument);
    const plughost::RenderOptions o{.duration = 1.0, .sample_rate = rate, .num_channels = 2, .buffer_size = 256};
    const auto take = synth->render({plughost::MidiMessage::note_on(0, 69, 100, 0.0)}, o);
    double sum = 0.0;
    const auto from = static_cast<std::size_t>(0.1 * rate), n = static_cast<std::size_t>(0.8 * rate);
    for (std::size_t i = from; i < from + n; ++i) sum += static_cast<double>(take.channel(0)[i]) * take.channel(0)[i];
    return std::pair{10 * std::log10(sum / static_cast<double>(n)), synth->raw_state()};
  };
  const auto [piano_44, state_44] = level_and_state(ex::PIANO, 44100);
  const auto [piano_48, state_48] = level_and_state(ex::PIANO, 48000);
  const auto [piano_96, state_96] = level_and_state(ex::PIANO, 96000);
  EXPECT_EQ(state_44, state_48);
  EXPECT_EQ(state_44, state_96);
  EXPECT_NEAR(piano_48 - piano_44, 1.6, 0.3);
  EXPECT_NEAR(piano_96, piano_48, 0.5);
  const double dx10_44 = level_and_state(ex::DX10, 44100).first;
  EXPECT_NEAR(level_and_state(ex::DX10, 48000).first, dx10_44, 0.1);
  EXPECT_NEAR(level_and_state(ex::DX10, 96000).first, dx10_44, 0.1);
}

// A message due at a frame of the whole render.
struct TimedMessage {
  int frame;
  midi::Message message;
};

// Plays `frames` in blocks of `block`, each block handed the messages due in
// it at their offsets inside it; the level in dB of the blocks that start in
// [from, to).
double play_level_db(Effect& synth, int block, int frames, const std::vector<TimedMessage>& timed, int from, int to) {
  std::vector<float> out(2 * static_cast<std::size_t>(block));
  double sum = 0.0;
  std::size_t counted = 0;
  std::size_t next = 0;
  for (int start = 0; start < frames; start += block) {
    std::vector<midi::Message> due;
    for (; next < timed.size() && timed[next].frame < start + block; ++next) {
      due.push_back(timed[next].message);
      due.back().frame_offset = std::max(timed[next].frame - start, 0);
    }
    if (!synth.process_instrument_rt(out.data(), block, due.empty() ? nullptr : due.data(), due.size(), nullptr)) {
      ADD_FAILURE() << "the instrument refused a block at frame " << start;
      return -200.0;
    }
    if (start < from || start >= to) continue;
    for (float v : out) sum += static_cast<double>(v) * v;
    counted += out.size();
  }
  return 10 * std::log10(std::max(sum / static_cast<double>(std::max<std::size_t>(counted, 1)), 1e-20));
}

// The real-time engine's note-offs name the notes they end: these synths
// find the voice a note-off ends by its note id, and with every id left
// unspecified a legato source's note-off cut the target struck over it (at
// 44.1 and 96 kHz). Each message goes at the head of its block, as a live
// input's often does; 0.9-1.0 s in, the overlapping target sounds as the
// target struck alone does.
TEST_F(EffectVst3Examples, TheEnginesLegatoSourceNoteOffLeavesItsTargetSounding) {
  constexpr int block = 128;
  for (const auto* cls : {&ex::EPIANO, &ex::PIANO, &ex::JX10}) {
    for (int rate : {44100, 48000, 96000}) {
      SCOPED_TRACE(std::string(cls->name) + " at " + std::to_string(rate));
      const auto head_near = [&](double seconds) { return static_cast<int>(seconds * rate) / block * block; };
      const auto level_db = [&](const std::vector<TimedMessage>& timed) {
        Effect synth;
        load_instrument(synth, *cls, rate, block);
        return play_level_db(synth, block, rate, timed, rate * 9 / 10, rate);
      };
      const double alone = level_db({{head_near(0.08), {0x90, 69, 100, 0}}});
      const double legato = level_db(
          {{0, {0x90, 67, 100, 0}}, {head_near(0.08), {0x90, 69, 100, 0}}, {head_near(0.14), {0x80, 67, 0, 0}}});
      EXPECT_GT(alone, -60.0);
      EXPECT_NEAR(legato, alone, 3.0);
    }
  }
}

// A live note-off lands wherever it falls inside a block: mda's pianos let
// a note-off pass unheard at a nonzero multiple of 16 frames inside a
// process call, so the note rang on. A note struck at a block's head and
// released 0.14 s in, at several offsets inside the block there, is as
// quiet 0.9-1.0 s in as one released at a block's head, and far below the
// note held.
TEST_F(EffectVst3Examples, TheEnginesNoteOffInsideABlockEndsThePianosNote) {
  constexpr int block = 256;
  for (const auto* cls : {&ex::EPIANO, &ex::PIANO}) {
    for (int rate : {44100, 48000, 96000}) {
      const auto level_db = [&](std::optional<int> off_at) {
        Effect synth;
        load_instrument(synth, *cls, rate, block);
        std::vector<TimedMessage> timed{{0, {0x90, 69, 100, 0}}};
        if (off_at) timed.push_back({*off_at, {0x80, 69, 0, 0}});
        return play_level_db(synth, block, rate, timed, rate * 9 / 10, rate);
      };
      const int head = rate * 14 / 100 / block * block;  // a block's first frame near 0.14 s
      const double held = level_db(std::nullopt);
      const double released = level_db(head);
      SCOPED_TRACE(std::string(cls->name) + " at " + std::to_string(rate));
      EXPECT_GT(held, released + 10.0) << "a released note dies away";
      for (int offset : {16, 32, 48, 100, 128, 240}) {
        SCOPED_TRACE("note-off at frame " + std::to_string(offset) + " of its block");
        EXPECT_LT(level_db(head + offset), released + 3.0) << "held: " << held;
      }
    }
  }
}

// The engine reactivates its instrument when it goes from its stream to an
// offline render and back, and when a render starts from a reset. JX10 and
// DX10 kept the state of a voice still sounding there, and the next note
// struck on it opened up to 1.8 dB louder than on a fresh instance; each
// synth, with its note held or just released at the reactivation, now plays
// the next note at a fresh instance's level.
TEST_F(EffectVst3Examples, ANoteAfterTheEnginesReactivationPlaysAsOnAFreshInstance) {
  constexpr int block = 128;
  const TimedMessage note_on{0, {0x90, 69, 100, 0}};
  const TimedMessage note_off{0, {0x80, 69, 0, 0}};
  for (const auto* cls : {&ex::JX10, &ex::DX10, &ex::EPIANO, &ex::PIANO}) {
    for (int rate : {44100, 48000}) {
      // A second with the note struck at its first frame; the level over 0.1-0.9 s.
      const auto note_level_db = [&](Effect& synth) {
        return play_level_db(synth, block, rate, {note_on}, rate / 10, rate * 9 / 10 + 1);
      };
      Effect fresh;
      load_instrument(fresh, *cls, rate, block);
      const double alone = note_level_db(fresh);
      for (const bool released : {false, true}) {
        for (const bool offline : {true, false}) {
          SCOPED_TRACE(std::string(cls->name) + " at " + std::to_string(rate) + (released ? ", released" : ", held") +
                       (offline ? ", to an offline render" : ", reset"));
          Effect synth;
          load_instrument(synth, *cls, rate, block);
          (void)note_level_db(synth);
          if (released) (void)play_level_db(synth, block, rate / 20, {note_off}, 0, 0);
          EXPECT_TRUE(offline ? synth.set_offline(true) : synth.reset_processing());
          EXPECT_NEAR(note_level_db(synth), alone, 0.5);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm::vst3
