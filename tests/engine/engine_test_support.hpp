#pragma once
// An engine playing to the scriptable test device, and a sample fixture.
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/realtime_engine.hpp"
#include "platform/output/test_device.hpp"

namespace qm::test {

struct TestEngine {
  rt::TestOutputDevice* device = nullptr;  // owned by the engine
  std::unique_ptr<rt::RealtimeEngine> engine;
};

// Device 1 is the default at `rate`; the engine takes its rate from it.
inline TestEngine make_test_engine(std::uint32_t frames = 1024, double rate = 48000.0) {
  ::unsetenv("QM_TEST_RATE");
  auto device = std::make_unique<rt::TestOutputDevice>();
  device->add_device(1, rate);
  device->set_default(1);
  TestEngine t;
  t.device = device.get();
  t.engine = std::make_unique<rt::RealtimeEngine>(frames, std::move(device));
  return t;
}

// A stereo sample whose left channel is `left(i)` and right `right(i)`.
template <class L, class R>
std::unique_ptr<rt::SampleData> make_sample(std::uint32_t frames, L left, R right) {
  auto sample = std::make_unique<rt::SampleData>();
  sample->samples.resize(static_cast<std::size_t>(frames) * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    sample->samples[2 * i] = left(i);
    sample->samples[2 * i + 1] = right(i);
  }
  return sample;
}

inline std::unique_ptr<rt::SampleData> constant_sample(std::uint32_t frames, float value) {
  return make_sample(
      frames, [=](std::uint32_t) { return value; }, [=](std::uint32_t) { return value; });
}

// Renders `frames` through render_test_block in 128-frame blocks.
inline std::vector<float> render_frames(rt::RealtimeEngine& engine, std::uint32_t frames, std::uint32_t block = 128) {
  std::vector<float> out(static_cast<std::size_t>(frames) * 2, 0.0f);
  for (std::uint32_t done = 0; done < frames; done += block) {
    const std::uint32_t n = std::min(block, frames - done);
    engine.render_test_block(out.data() + 2 * static_cast<std::size_t>(done), n);
  }
  return out;
}

}  // namespace qm::test
