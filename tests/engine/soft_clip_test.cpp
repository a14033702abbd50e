// The engine's output curve and the self-test that checks it.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/soft_clip.hpp"

namespace qm::rt {
namespace {

// Pins the output curve at sample points, then runs the self-test's curve check on the real
// function and on four misshapen ones, which it must refuse while accepting the real one.
TEST(SoftClipTest, CurveValues) {
  const std::pair<float, float> cases[] = {
      {0.0f, 0.0f},     {0.3f, 0.3f},    {0.5f, 0.5f},     {-0.5f, -0.5f},
      {0.75f, 0.7265f}, {1.0f, 0.8595f}, {-2.0f, -0.943f}, {10.0f, 0.944f},
  };
  for (const auto& [x, y] : cases) EXPECT_NEAR(soft_clip(x), y, 0.0005f) << x;
  EXPECT_EQ(soft_clip(-1.0f), -soft_clip(1.0f));
  EXPECT_LT(soft_clip(1000.0f), 0.945f);
}

// Jumps to about 0.89 just past 1 and then sinks, so 2 gives 0.88: louder input comes out quieter.
float falls_back(float x) { return x > 1.0f ? 0.9f - 0.01f * x : soft_clip(x); }
float too_loud(float x) { return x > 1.0f ? 0.95f : soft_clip(x); }
// Differs from the real curve at the single input 3, so the check has to sample that point.
float not_a_number_at_three(float x) { return x == 3.0f ? NAN : soft_clip(x); }
float linear(float x) { return std::min(x, 0.94f); }

TEST(SoftClipTest, TheSelfTestPassesOnlyTheRightShape) {
  EXPECT_TRUE(run_self_test());
  EXPECT_TRUE(check_soft_clip_curve(&soft_clip));
  EXPECT_FALSE(check_soft_clip_curve(&falls_back));
  EXPECT_FALSE(check_soft_clip_curve(&too_loud));
  EXPECT_FALSE(check_soft_clip_curve(&not_a_number_at_three));
  EXPECT_FALSE(check_soft_clip_curve(&linear));  // 0.6 must bend below itself
}

}  // namespace
}  // namespace qm::rt
