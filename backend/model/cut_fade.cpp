/*
 * Works out how many frames to fade at the two ends of a cut and multiplies the samples by
 * raised-cosine gains. fade_lengths holds the length rule; span_fades reaches it from a region
 * record and apply_cut_fades from positions inside a whole block. fade_span takes lengths already
 * worked out and a block that holds just the span. Both appliers build gain tables and pass them
 * to scale_frames, which uses one gain for all channels of a frame. No state is kept between
 * calls.
 */
#include "model/cut_fade.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::model {

namespace {

// Whole frames of a length in seconds times a rate; a length past the
// 64-bit range saturates instead of overflowing the conversion.
std::int64_t rounded(double x) {
  const double r = round_half_even(x);
  // Clamping does not remove a NaN, and casting one to an integer is undefined.
  if (std::isnan(r)) return 0;
  // Slightly below 2^63 (about 9.223e18), so the clamped value fits the cast.
  constexpr double limit = 9.2e18;
  return static_cast<std::int64_t>(std::clamp(r, -limit, limit));
}

// a - b, saturated at the 64-bit range: extreme loop points from a damaged
// file must shorten a fade, never wrap it around.
std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // On overflow the sign of b tells the direction: subtracting a negative number can only run past
  // the top, a positive one past the bottom.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// int(span * 0.25): truncated toward zero.
std::int64_t quarter(std::int64_t span) {
  // A span of 7 gives 1, and a negative span gives zero or a negative cap, which fade_lengths
  // later turns into no fade.
  return static_cast<std::int64_t>(static_cast<double>(span) * MAX_FADE_SHARE);
}

// A loop start read as a whole number; anything else (infinities included)
// is no limit at all.
std::optional<std::int64_t> loop_start_int(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::nullopt;
  try {
    return strict_int(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

// Integer types are rounded and clamped before the cast. The limits of 16-bit and 32-bit integers
// are exact in a double, so the result fits the type.
template <typename T>
T scaled(T value, double gain) {
  const double product = static_cast<double>(value) * gain;
  if constexpr (std::is_integral_v<T>) {
    const double r = round_half_even(product);
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(std::clamp(r, lo, hi));
  } else {
    return static_cast<T>(product);
  }
}

// Elements per frame, the product of all axes after the first: a shape of 1000 x 2 gives 2, and a
// single axis gives 1.
std::size_t frame_stride(const std::vector<std::size_t>& shape) {
  std::size_t stride = 1;
  for (std::size_t k = 1; k < shape.size(); ++k) stride *= shape[k];
  return stride;
}

// There is no bounds check: first_frame plus the number of gains must not exceed the block's frame
// count.
template <typename T>
void scale_frames(std::vector<T>& data, std::size_t stride, std::size_t first_frame, const std::vector<double>& gains) {
  for (std::size_t k = 0; k < gains.size(); ++k) {
    T* frame = data.data() + (first_frame + k) * stride;
    for (std::size_t c = 0; c < stride; ++c) frame[c] = scaled(frame[c], gains[k]);
  }
}

}  // namespace

bool cut_fade::enabled(const Json& region) {
  const Json* v = find_key(region, CUT_FADE_KEY);
  // Only a real boolean false switches the fades off; null, 0 or the text "false" leave them on.
  return !(v != nullptr && v->is_boolean() && !v->get<bool>());
}

// At 48000 Hz, a span from 1000 to 2000 without a loop has a cap of 250. The fade-out wants 288
// frames and gets 250; the fade-in wants 48 and gets them.
FadeLengths fade_lengths(double rate, std::int64_t start, std::optional<std::int64_t> end, bool loops,
                         std::optional<std::int64_t> loop_start, bool cut_start) {
  start = std::max<std::int64_t>(start, 0);
  std::optional<std::int64_t> span, cap;
  if (end) {
    span = saturating_difference(*end, start);
    cap = quarter(*span);
  }
  std::int64_t fade_out = 0;
  if (end && !loops && *span > 1) fade_out = std::min(rounded(rate * END_FADE_SECONDS), *cap);
  std::int64_t fade_in = 0;
  if (cut_start) {
    fade_in = rounded(rate * START_FADE_SECONDS);
    if (cap) fade_in = std::min(fade_in, *cap);
    if (loops) {
      if (!loop_start) throw ValueError("a looping cut start needs the loop start");
      // The fade-in must be over when the loop begins, or every pass would repeat the quieter
      // frames. With start 1000 and loop start 1020, 48 frames shrink to 20; a loop start at or
      // before the start leaves none.
      fade_in = std::min(fade_in, saturating_difference(*loop_start, start));
    }
  }
  // A one-frame fade would have the single gain 0 and simply mute that frame. This also turns
  // negative lengths into 0.
  if (fade_in <= 1) fade_in = 0;
  if (fade_out <= 1) fade_out = 0;
  return {fade_in, fade_out};
}

FadeLengths span_fades(const Json* region, double rate, std::int64_t start, std::int64_t end, std::int64_t frames,
                       bool looping, const std::optional<Json>& loop_start) {
  if (region == nullptr || !cut_fade::enabled(*region)) return {0, 0};
  const bool cut_start = start > 0;
  const bool cut_end = end < frames;
  // A span that covers the whole file returns here, before the rate is checked.
  if (!cut_start && !cut_end) return {0, 0};
  if (!std::isfinite(rate)) throw ValueError("the sample rate must be a finite number");
  std::optional<std::int64_t> loop;
  if (looping) {
    const Json* raw = loop_start ? &*loop_start : find_key(*region, "loop_start");
    loop = raw != nullptr ? loop_start_int(*raw) : std::nullopt;
    // fade_lengths throws when a looping cut start has no loop start, so an unreadable one is
    // replaced by the end.
    if (!loop) loop = end;
  }
  auto [fade_in, fade_out] = fade_lengths(
      std::trunc(rate), start, cut_end ? std::optional<std::int64_t>(end) : std::nullopt, looping, loop, cut_start);
  // When the end is no cut, fade_lengths knows no span and applies no cap, so it is applied here.
  // With start 900 and end 1000 at the file's end, 48 frames become 25.
  fade_in = std::min(fade_in, quarter(saturating_difference(end, start)));
  // The cap may have left a single frame, so the minimum of two is enforced again.
  return {fade_in > 1 ? fade_in : 0, fade_out};
}

// Four frames give 0, 0.146, 0.5 and 0.854; full gain falls on the first frame after the fade. A
// length of 0 or less gives an empty table and never reaches the division.
std::vector<double> fade_in_gains(std::int64_t length) {
  std::vector<double> gains(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  const double n = static_cast<double>(length);
  for (std::size_t k = 0; k < gains.size(); ++k)
    gains[k] = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) / n);
  return gains;
}

// Mirrors the fade-in: k + 1 puts the zero on the last frame, so four frames give 0.854, 0.5,
// 0.146 and 0.
std::vector<double> fade_out_gains(std::int64_t length) {
  std::vector<double> gains(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  const double n = static_cast<double>(length);
  for (std::size_t k = 0; k < gains.size(); ++k)
    gains[k] = 0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(k + 1) / n);
  return gains;
}

template <typename T>
SampleArray<T> fade_span(SampleArray<T> data, std::int64_t fade_in, std::int64_t fade_out) {
  const auto n = static_cast<std::int64_t>(data.frames());
  // Limiting both lengths to the frame count keeps scale_frames inside the block. If the two fades
  // overlap, the shared frames get both gains.
  fade_in = std::min(fade_in, n);
  fade_out = std::min(fade_out, n);
  if (fade_in <= 0 && fade_out <= 0) return data;
  // `data` is our own copy already: the caller's block is never touched.
  const std::size_t stride = frame_stride(data.shape);
  if (fade_in > 0) scale_frames(data.data, stride, 0, fade_in_gains(fade_in));
  if (fade_out > 0) scale_frames(data.data, stride, static_cast<std::size_t>(n - fade_out), fade_out_gains(fade_out));
  return data;
}

template <typename T>
std::optional<SampleArray<double>> apply_cut_fades(const SampleArray<T>& audio, double rate, std::int64_t start,
                                                   std::optional<std::int64_t> end, bool loops,
                                                   std::optional<std::int64_t> loop_start, bool cut_start) {
  if (audio.rank() != 2) throw ValueError("cut fades need a block of frames x channels");
  const auto n = static_cast<std::int64_t>(audio.frames());
  if (end) end = std::min(*end, n);
  // The inner maximum keeps the upper bound at 0 for an empty block, since clamp needs its bounds
  // in order.
  start = std::clamp<std::int64_t>(start, 0, std::max<std::int64_t>(n - 1, 0));
  const auto [fade_in, fade_out] = fade_lengths(rate, start, end, loops, loop_start, cut_start);
  if (fade_in == 0 && fade_out == 0) return std::nullopt;
  SampleArray<double> out;
  out.shape = audio.shape;
  // Values are widened but not rescaled: a 16-bit sample of 16384 becomes 16384.0.
  out.data.assign(audio.data.begin(), audio.data.end());
  const std::size_t stride = frame_stride(out.shape);
  if (fade_in > 0) {
    // Without an end the fade-in could run past the block: it stops there.
    std::vector<double> gains = fade_in_gains(fade_in);
    // The table is built for the full length and then cut, so the curve keeps its slope and is not
    // squeezed into the frames left.
    gains.resize(static_cast<std::size_t>(std::min<std::int64_t>(fade_in, n - start)));
    scale_frames(out.data, stride, static_cast<std::size_t>(start), gains);
  }
  if (fade_out > 0 && end) {
    const std::int64_t first = *end - fade_out;
    std::vector<double> gains = fade_out_gains(fade_out);
    if (first >= 0) scale_frames(out.data, stride, static_cast<std::size_t>(first), gains);
  }
  return out;
}

// The template bodies are visible only in this source file, so other code can link just the sample
// types listed here. A further type needs a line in both groups.
template SampleArray<std::int16_t> fade_span(SampleArray<std::int16_t>, std::int64_t, std::int64_t);
template SampleArray<std::int32_t> fade_span(SampleArray<std::int32_t>, std::int64_t, std::int64_t);
template SampleArray<float> fade_span(SampleArray<float>, std::int64_t, std::int64_t);
template SampleArray<double> fade_span(SampleArray<double>, std::int64_t, std::int64_t);

template std::optional<SampleArray<double>> apply_cut_fades(const SampleArray<std::int16_t>&, double, std::int64_t,
                                                            std::optional<std::int64_t>, bool,
                                                            std::optional<std::int64_t>, bool);
template std::optional<SampleArray<double>> apply_cut_fades(const SampleArray<std::int32_t>&, double, std::int64_t,
                                                            std::optional<std::int64_t>, bool,
                                                            std::optional<std::int64_t>, bool);
template std::optional<SampleArray<double>> apply_cut_fades(const SampleArray<float>&, double, std::int64_t,
                                                            std::optional<std::int64_t>, bool,
                                                            std::optional<std::int64_t>, bool);
template std::optional<SampleArray<double>> apply_cut_fades(const SampleArray<double>&, double, std::int64_t,
                                                            std::optional<std::int64_t>, bool,
                                                            std::optional<std::int64_t>, bool);

}  // namespace qm::model
