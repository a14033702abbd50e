// The transport the engine's plug-ins receive, seen from inside one: the
// transport-logging build of the test effect records the block length and
// process context of every call, in offline renders and live blocks.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine_test_support.hpp"
#include "platform/vst3/fresh_start.hpp"
#include "platform/vst3/transport.hpp"
#include "qm_test_plugins.hpp"
#include "transport_log.hpp"

namespace qm::rt {
namespace {

using testplug::TransportEntry;
using testplug::TransportLog;

constexpr double RATE = 48000.0;

std::unique_ptr<vst3::Effect> transport_fx() {
  auto effect = std::make_unique<vst3::Effect>();
  std::string error;
  if (!effect->load(QM_TEST_TRANSPORT_FX_BUNDLE, error, plugin::Role::Fx) ||
      !effect->prepare_stereo(RATE, 512, error, plugin::Role::Fx)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return effect;
}

// The log of the bundle's library, which the effect above has loaded.
TransportLog* loaded_log() {
  const std::string library = std::string(QM_TEST_TRANSPORT_FX_BUNDLE) + "/Contents/" QM_TEST_BUNDLE_ARCH +
                              "/qm-test-transport-fx.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) {
    ADD_FAILURE() << "the transport effect's library is not loaded: " << ::dlerror();
    return nullptr;
  }
  auto find = reinterpret_cast<testplug::TransportLogFunction>(::dlsym(handle, testplug::TRANSPORT_LOG_SYMBOL));
  ::dlclose(handle);  // the effect keeps the library loaded
  return find ? find() : nullptr;
}

std::vector<TransportEntry> take(TransportLog& log) {
  const std::uint64_t n = log.count.load();
  EXPECT_LE(n, testplug::TRANSPORT_LOG_CAPACITY);
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, testplug::TRANSPORT_LOG_CAPACITY));
  std::vector<TransportEntry> entries(log.entries, log.entries + kept);
  log.count = 0;
  return entries;
}

// Where a transport that starts at `samples` / `quarters` stands after each
// of the blocks, by the wrapper's advance rule; checks every call against it.
struct ExpectedTransport {
  std::int64_t samples = 0;
  std::int64_t continuous = 0;
  double quarters = 0.0;

  void check(const std::vector<TransportEntry>& calls, const std::vector<int>& frames, double tempo) {
    ASSERT_EQ(calls.size(), frames.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const TransportEntry& c = calls[i];
      ASSERT_TRUE(c.has_context);
      EXPECT_EQ(c.frames, frames[i]);
      EXPECT_EQ(c.state, vst3::TRANSPORT_STATE_FLAGS);
      EXPECT_EQ(c.sample_rate, RATE);
      EXPECT_EQ(c.tempo, tempo);
      EXPECT_EQ(c.numerator, 4);
      EXPECT_EQ(c.denominator, 4);
      EXPECT_EQ(c.project_samples, samples);
      EXPECT_EQ(c.continuous_samples, continuous);
      EXPECT_NEAR(c.project_quarters, quarters, 1e-9);
      EXPECT_EQ(c.bar_position, std::floor(c.project_quarters / 4.0) * 4.0);  // 4/4: bars of four quarters
      samples += frames[i];
      continuous += frames[i];
      quarters += frames[i] / RATE * tempo / 60.0;
    }
  }
};

std::vector<int> blocks(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> out;
  for (auto [count, frames] : runs) out.insert(out.end(), static_cast<std::size_t>(count), frames);
  return out;
}

// An offline render hands every block the engine's
// tempo, the playing state and a position that runs on from block to block
// and from render to render (nothing rewinds an effect's transport); a tempo
// set between renders reaches the next one, and the per-block entry carries
// on from there. A flushed render first primes its fresh effect with whole
// blocks of silence, unheard: the render's own blocks run on from where the
// transport stood before them.
TEST(EffectTransportTest, OfflineRendersCarryTempoPlayingAndARunningPosition) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  ASSERT_TRUE(e.attach_effect(2, transport_fx()));
  TransportLog* log = loaded_log();
  ASSERT_NE(log, nullptr);
  log->count = 0;
  e.set_tempo(240.0);  // the two seconds of blocks span two bar lines

  ExpectedTransport expected;
  const std::vector<float> input(2 * 1300, 0.25f);
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(e.render_offline(input.data(), 1300, 200, out, error)) << error;
  std::vector<TransportEntry> calls = take(*log);
  const auto primed = static_cast<std::size_t>(vst3::prime_frames(RATE) / vst3::PRIME_BLOCK);
  ASSERT_GE(calls.size(), primed);
  for (std::size_t i = 0; i < primed; ++i) EXPECT_EQ(calls[i].frames, vst3::PRIME_BLOCK) << "priming call " << i;
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(primed));
  // After the render the chain is reset, not flushed with blocks of silence.
  expected.check(calls, blocks({{2, 512}, {1, 476}}), 240.0);

  e.set_tempo(500.0);  // clamped to 300
  ASSERT_TRUE(e.render_offline(input.data(), 600, 0, out, error, false)) << error;
  expected.check(take(*log), blocks({{1, 512}, {1, 88}}), 300.0);

  e.set_tempo(141.5);
  ASSERT_TRUE(e.begin_offline_render(error, false)) << error;
  std::vector<float> block(2 * 700, 0.1f);
  ASSERT_TRUE(e.render_offline_block(block.data(), block.data(), 700, error)) << error;
  e.end_offline_render(false);
  expected.check(take(*log), blocks({{1, 512}, {1, 188}}), 141.5);
}

// Live blocks carry the transport as well: the position runs on by the block
// size from the preparation's zero, a tempo set between blocks is the next
// block's, a rewind puts the song position (not the continuous time) back
// to zero at the next block, and a slot in a group is handed the same.
TEST(EffectTransportTest, LiveBlocksCarryTempoPlayingAndARunningPosition) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  auto fx = transport_fx();
  ASSERT_NE(fx, nullptr);
  vst3::Effect* effect = fx.get();
  ASSERT_TRUE(e.attach_effect(0, std::move(fx)));
  TransportLog* log = loaded_log();
  ASSERT_NE(log, nullptr);
  log->count = 0;

  ExpectedTransport expected;
  std::vector<float> buffer(2 * 128);
  // (The blocks answer whether a source sounded: none does here.)
  for (int b = 0; b < 3; ++b) e.render_test_block(buffer.data(), 128);
  expected.check(take(*log), blocks({{3, 128}}), 120.0);

  e.set_tempo(75.0);
  for (int b = 0; b < 2; ++b) e.render_test_block(buffer.data(), 128);
  expected.check(take(*log), blocks({{2, 128}}), 75.0);

  effect->rewind_transport();
  e.render_test_block(buffer.data(), 128);
  e.render_test_block(buffer.data(), 128);
  expected.samples = 0;
  expected.quarters = 0.0;
  expected.check(take(*log), blocks({{2, 128}}), 75.0);

  // A grouped slot runs on its group's bus: the same transport.
  e.set_slot_group(0, 3);
  e.render_test_block(buffer.data(), 128);
  expected.check(take(*log), blocks({{1, 128}}), 75.0);
}

}  // namespace
}  // namespace qm::rt
