#pragma once
// Short raised-cosine fades where an export cuts a sample file: a 1 ms
// fade-in at a cut start and a 6 ms fade-out at a cut end, each at most a
// quarter of the span, so a cut never clicks. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "model/audio_io.hpp"  // SampleArray

namespace qm::model {

inline constexpr std::string_view CUT_FADE_KEY = "cutFade";
inline constexpr double START_FADE_SECONDS = 0.001;
inline constexpr double END_FADE_SECONDS = 0.006;
inline constexpr double MAX_FADE_SHARE = 0.25;

// (fade-in, fade-out) in frames; each 0 or at least 2.
using FadeLengths = std::pair<std::int64_t, std::int64_t>;

namespace cut_fade {
// Cut fades are on unless the region's cutFade is the boolean false.
bool enabled(const Json& region);
}  // namespace cut_fade

// The length rule. `end` absent: the span's end is no cut (no fade-out, no
// cap). `loop_start` is needed when `loops` and `cut_start` are both true
// (ValueError otherwise): the fade-in then ends at or before it.
FadeLengths fade_lengths(double rate, std::int64_t start, std::optional<std::int64_t> end, bool loops,
                         std::optional<std::int64_t> loop_start, bool cut_start);

// The lengths for a region's span [start, end) of a file of `frames` frames.
// An absent region, or one with cut fades off, gives (0, 0). With `looping`,
// the loop start is `loop_start` when given, else the region's loop_start;
// one that does not read as a whole number counts as `end`.
FadeLengths span_fades(const Json* region, double rate, std::int64_t start, std::int64_t end, std::int64_t frames,
                       bool looping, const std::optional<Json>& loop_start = std::nullopt);

// Gains of a fade of `length` frames: the fade-in starts at exactly 0, the
// fade-out ends at exactly 0.
std::vector<double> fade_in_gains(std::int64_t length);
std::vector<double> fade_out_gains(std::int64_t length);

// The span's samples (frames along the first axis) with the fades applied;
// both lengths at most the frame count. Both 0 or less: `data` comes back as
// it was given. Integer samples are rounded half to even and clipped to the
// type's range; float samples stay in their width.
template <typename T>
SampleArray<T> fade_span(SampleArray<T> data, std::int64_t fade_in, std::int64_t fade_out);

// The length rule applied at `start` and `end` inside a whole file's block
// (exactly two axes, frames x channels; ValueError otherwise). nullopt when
// both lengths are 0 (the block stays as it is); otherwise a double-precision
// copy with the fades, nothing written outside the block.
template <typename T>
std::optional<SampleArray<double>> apply_cut_fades(const SampleArray<T>& audio, double rate, std::int64_t start,
                                                   std::optional<std::int64_t> end, bool loops,
                                                   std::optional<std::int64_t> loop_start, bool cut_start);

}  // namespace qm::model
