#include "engine/soft_clip.hpp"

#include <cmath>

namespace qm::rt {

float soft_clip(float x) {
  const float a = std::fabs(x);
  if (a <= SOFT_CLIP_KNEE) return x;
  const float y = SOFT_CLIP_KNEE + SOFT_CLIP_RANGE * std::tanh((a - SOFT_CLIP_KNEE) / SOFT_CLIP_RANGE);
  return x < 0.0f ? -y : y;
}

bool check_soft_clip_curve(float (*curve)(float)) {
  float previous = curve(0.0f);
  for (float x = 0.0f; x < 20.0f; x += 0.01f) {
    const float y = curve(x);
    if (y < previous || y >= 0.945f) return false;
    previous = y;
  }
  if (std::isnan(curve(3.0f))) return false;
  const float at = curve(0.6f);
  return at > 0.5f && at < 0.6f;
}

bool run_self_test() { return check_soft_clip_curve(&soft_clip); }

}  // namespace qm::rt
