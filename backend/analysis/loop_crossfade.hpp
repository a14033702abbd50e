#pragma once
// Loop crossfades: the zero-crossing snap, the crossfade length rule, the
// swept Butterworth low-pass applied to faded-in material, and the renderer
// that blends a loop's ending into the material before its start (with
// optional envelope flattening).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/loop_layout.hpp"

namespace qm::analysis {

// ---------------------------------------------------------------------------
// Zero-crossing snap.
inline constexpr std::int64_t SNAP_MIN_RADIUS = 8;
inline constexpr double SNAP_DEFAULT_RADIUS_MS = 2.0;

struct SnapResult {
  std::int64_t index = 0;
  // Per-channel slope signs (-1, 0, +1) at the snapped frame, or the given
  // direction unchanged when nothing was found.
  std::optional<std::vector<double>> direction;
};

// Moves `idx` to the quietest nearby crossing (relative to each channel's
// local peak), preferring close crossings and, with `direction`, crossings
// whose per-channel slope signs match it. A direction with another entry
// count than the channel count is ignored.
SnapResult snap_zero_cross(const ArrayView& audio, std::int64_t idx, double sample_rate,
                           const std::optional<std::vector<double>>& direction = std::nullopt,
                           double radius_ms = SNAP_DEFAULT_RADIUS_MS);
SnapResult snap_zero_cross(const FramesChannels& fc, std::int64_t idx, double sample_rate,
                           const std::optional<std::vector<double>>& direction = std::nullopt,
                           double radius_ms = SNAP_DEFAULT_RADIUS_MS);

// ---------------------------------------------------------------------------
// Crossfade length in frames. Automatic: from the loop duration and the seam
// correlation; manual: `xfade_ms` (50 ms when absent or zero). Capped by
// 500 ms and a quarter (automatic) or half (manual) of the loop; never below 0.
// A sample rate of 0 is refused with ValueError.
std::int64_t choose_xfade_samples(double loop_len, double sample_rate, bool automatic = true,
                                  std::optional<double> xfade_ms = 50.0, double corr = 0.5);

// ---------------------------------------------------------------------------
// Second-order Butterworth low-pass whose cutoff sweeps from `start_hz` up to
// min(20 kHz, 0.49 x rate) across the block, ending on the block's own dry
// samples. Unusable parameters (absent, non-positive rate, non-finite start)
// and a start already at the target give the block back unfiltered (possibly
// the same storage). `curve` in -100..100 shapes the sweep (NaN acts as 100).
FramesChannels swept_butterworth_lowpass(const FramesChannels& block, std::optional<double> sample_rate,
                                         std::optional<double> start_hz, double curve = 0.0);

// ---------------------------------------------------------------------------
// Crossfade rendering.
inline constexpr double CROSSFADE_DEFAULT_RATE = 44100.0;
inline constexpr const char* CROSSFADE_DEFAULT_CURVE = "Equal Power";
inline constexpr double CROSSFADE_DEFAULT_FILTER_HZ = 20000.0;

// How a crossfade sounds: curve, exponent, low-pass sweep, envelope
// flattening, and the rate that converts milliseconds.
struct CrossfadeStyle {
  double sample_rate = CROSSFADE_DEFAULT_RATE;
  // "Equal Power"/"Power", "S Curve"/"S-Curve", "Exponential"; anything else
  // (absent included) is the power curve t^a.
  std::optional<std::string> curve_type = std::string(CROSSFADE_DEFAULT_CURVE);
  // 0 or absent or non-finite -> 1.0; then clamped to 0.05 .. 8.0.
  std::optional<double> curve_amount = 1.0;
  bool filter_active = false;
  std::optional<double> filter_frequency = CROSSFADE_DEFAULT_FILTER_HZ;
  bool smooth_envelope = false;
};

struct LoopCrossfadeOptions {
  // The first one present decides: frames, milliseconds, percent of the
  // loop; none of them: the automatic length.
  std::optional<double> xfade_len;
  std::optional<double> xfade_ms;
  std::optional<double> xfade_pct;
  CrossfadeStyle style;
};

// The curve exponent after its fallbacks and clamp.
double effective_curve_amount(std::optional<double> curve_amount);

// A copy of `fc` whose last L frames of the loop blend into the L frames
// before `loop_start`; L = min(max(0, length), loop_len // 2, loop_start).
// Unusable loop points (negative start, end past the audio, loops of 4 frames
// or fewer) and L <= 1 give an unchanged copy. Loop points and millisecond or
// percent lengths that give no finite number fail with ValueError.
FramesChannels apply_loop_crossfade(const FramesChannels& fc, double loop_start, double loop_end,
                                    const LoopCrossfadeOptions& options = {});
// The same on audio of any accepted layout; the result is new storage in the
// caller's layout.
RestoredArray apply_loop_crossfade(const ArrayView& audio, double loop_start, double loop_end,
                                   const LoopCrossfadeOptions& options = {});

// Evens out level dips and bumps of a blend against the glide between the
// envelopes of its two sources. Segments under four envelope windows, and
// blends within 6 % of the glide, come back unchanged.
FramesChannels flatten_blend_envelope(const FramesChannels& blended, const FramesChannels& tail,
                                      const FramesChannels& pre, double sample_rate);

}  // namespace qm::analysis
