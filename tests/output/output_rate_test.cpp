// The output layer's rate rule and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "platform/output/output.hpp"

namespace qm::rt {
namespace {

// Checks how the engine's sample rate is chosen from the device's answer and an optional test
// setting given as text, and that requests to change the output back end are refused.
TEST(OutputRateTest, TheDeviceRateIsUsedWhenPlausibleAndTheTestRateWins) {
  struct Case {
    std::optional<double> device;
    const char* test_rate;
    double rate;
  };
  // Both sources must lie within 8000 to 384000, ends included. A device rate outside that, or
  // NaN, becomes 48000. A test rate that is out of range or no number is ignored, so the device's
  // 44100 stands.
  const Case cases[] = {
      {44100.0, nullptr, 44100.0},   {std::nullopt, nullptr, 48000.0},  // the device cannot be asked
      {7999.0, nullptr, 48000.0},    {384001.0, nullptr, 48000.0},     {8000.0, nullptr, 8000.0},
      {384000.0, nullptr, 384000.0}, {NAN, nullptr, 48000.0},          {44100.0, "96000", 96000.0},
      {44100.0, "22050.5", 22050.5}, {44100.0, "7999", 44100.0},       {44100.0, "384001", 44100.0},
      {44100.0, "fast", 44100.0},    {44100.0, "", 44100.0},           {std::nullopt, "384000", 384000.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_engine_sample_rate(c.device, c.test_rate), c.rate)
        << (c.device ? *c.device : -1.0) << " " << (c.test_rate ? c.test_rate : "(unset)");
}

TEST(OutputRateTest, OnlyTheOneBackEndExists) {
  EXPECT_STREQ(output_backend_name(), "PortAudio");
  // Naming the back end already in use is refused too, so false does not mean that the name is
  // unknown.
  EXPECT_FALSE(set_output_backend("PortAudio", ""));
  EXPECT_FALSE(set_output_backend("asio", "Device"));
  EXPECT_FALSE(set_asio_dll_override("/x.dll"));
  EXPECT_TRUE(list_asio_drivers().empty());
}

}  // namespace
}  // namespace qm::rt
