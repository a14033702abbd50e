#pragma once
// The engine's output curve: transparent up to half scale, then a tanh knee
// that keeps every sample below 0.945 however hot the mix.
namespace qm::rt {

inline constexpr float SOFT_CLIP_KNEE = 0.5f;
inline constexpr float SOFT_CLIP_RANGE = 0.444f;

// x when |x| <= 0.5, else sign(x) * (0.5 + 0.444 * tanh((|x| - 0.5) / 0.444)),
// in single precision.
float soft_clip(float x);

// Checks the curve's shape: it never falls over 0 .. 20 in steps of 0.01,
// stays below 0.945, is a number at 3.0 and lies strictly between 0.5 and 0.6
// at 0.6. `curve` is the function under test.
bool check_soft_clip_curve(float (*curve)(float));
// The check on soft_clip itself.
bool run_self_test();

}  // namespace qm::rt
