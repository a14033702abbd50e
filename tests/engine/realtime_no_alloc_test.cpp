// The audio path allocates nothing: a replaced operator new counts the
// allocations made on the thread that runs the device callbacks. It also
// refuses requests from a size on, for renders whose output cannot be had.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine_support.hpp"
#include "engine_test_support.hpp"
#include "platform/vst3/state_blob.hpp"

namespace {
thread_local bool t_audio_thread = false;
std::atomic<int> g_audio_allocations{0};
std::atomic<std::size_t> g_refused_from{SIZE_MAX};

void* counted_alloc(std::size_t size) {
  if (t_audio_thread) g_audio_allocations.fetch_add(1);
  if (size >= g_refused_from.load()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_audio_thread) g_audio_allocations.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (t_audio_thread) g_audio_allocations.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qm::rt {
namespace {

std::unique_ptr<vst3::Effect> prepared_fx() {
  auto effect = std::make_unique<vst3::Effect>();
  std::string error;
  if (!effect->load(QM_TEST_FX_BUNDLE, error, plugin::Role::Fx) ||
      !effect->prepare_stereo(48000.0, 512, error, plugin::Role::Fx)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return effect;
}

TEST(EngineNoAllocationTest, CallbacksWithVoicesGroupsEffectsAndCaptureAllocateNothing) {
  auto t = test::make_test_engine(2048);
  RealtimeEngine& e = *t.engine;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(e.attach_effect(i, prepared_fx()));
  e.set_slot_group(0, 1);
  e.set_slot_group(1, 2);
  e.set_capture(true);
  e.set_input_gain_db(-3.0f);
  e.set_output_gain_db(2.0f);
  ASSERT_TRUE(e.start_default_output());
  auto sample = test::constant_sample(20000, 0.05f);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> left(1024), right(1024);
    DeviceBufferList list;
    list.count = 2;
    list.buffers[0] = {1, 1024 * 4, left.data()};
    list.buffers[1] = {1, 1024 * 4, right.data()};
    while (!done.load()) {
      // Counted only inside the callback: the thread's own start and end are not the audio path.
      t_audio_thread = true;
      t.device->pump(list);
      t_audio_thread = false;
    }
  });
  std::vector<float> input(2 * 256, 0.1f);
  for (int round = 0; round < 200; ++round) {
    VoiceSettings s;
    s.group = round % 3;
    s.pan = 0.3f;
    s.voice_token = static_cast<std::uint64_t>(round + 1);
    s.loop_start = 10;
    s.loop_end = 15000;
    e.queue_voice(sample.get(), s);
    e.queue_instrument_midi({0x90, static_cast<std::uint8_t>(round % 128), 100, 0});
    if (round % 7 == 0) e.queue_voice_stop(static_cast<std::uint64_t>(round), 0.01f);
    if (round % 11 == 0) e.queue_note_off(60);
    if (round % 50 == 49) e.queue_all_notes_off();
    e.enqueue(input.data(), 256);
    std::vector<float> captured;
    e.drain_capture(captured);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done = true;
  audio.join();
  e.stop();
  EXPECT_GT(e.metrics().callbacks, 0u);
  EXPECT_EQ(g_audio_allocations.load(), 0);
}

// An offline render whose output cannot be allocated fails with the
// allocation's exception, and the live blocks run their effects again
// afterwards: an impulse played through a slot that delays by 300 frames
// arrives as late as before the render, not at its own frame as with the
// effects off.
TEST(EngineNoAllocationTest, ARenderWithoutMemoryForItsOutputGivesTheEffectsBackToTheLiveBlocks) {
  auto t = test::make_test_engine();
  RealtimeEngine& e = *t.engine;
  auto effect = std::make_unique<vst3::Effect>();
  std::string error;
  ASSERT_TRUE(effect->load(test::case_class(QM_CASE_LATENCY_ID), error, plugin::Role::Fx) &&
              effect->prepare_stereo(48000.0, 512, error, plugin::Role::Fx))
      << error;
  std::string blob("QLAT", 4);
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((300 >> (8 * i)) & 0xFF));
  ASSERT_TRUE(effect->set_state(vst3::pack_state_blob(blob, ""), error)) << error;
  ASSERT_TRUE(e.attach_effect(0, std::move(effect)));
  auto impulse = test::make_sample(
      2000, [](std::uint32_t i) { return i == 200 ? 0.25f : 0.0f; }, [](std::uint32_t) { return 0.0f; });
  const auto arrival = [&] {
    VoiceSettings s;
    s.velocity = 127;
    EXPECT_TRUE(e.queue_voice(impulse.get(), s));
    const auto out = test::render_frames(e, 1536);
    for (int i = 0; i < 1536; ++i)
      if (out[2 * i] > 0.1f) return i;
    return -1;
  };
  const int delayed = arrival();
  ASSERT_GT(delayed, 200 + 250);

  std::vector<float> out;
  g_refused_from = std::size_t{1} << 30;
  EXPECT_THROW(e.render_offline(nullptr, 0, 200'000'000, out, error), std::bad_alloc);
  g_refused_from = SIZE_MAX;
  EXPECT_EQ(arrival(), delayed);
}

}  // namespace
}  // namespace qm::rt
