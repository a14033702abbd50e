/*
 * Turns floating-point audio into integer sample grids with dither, and with noise shaping where a
 * filter feeds past rounding errors back into later samples. quantize_to_int handles a whole array
 * at once and BlockQuantizer the same job block by block, keeping its generators and error history
 * between calls. reduce_to_int16 picks a dither from the sample rate and transposition range,
 * derives a seed from the audio when none is given, and returns 16-bit data with a report. The
 * noise comes from Pcg64 streams, and the order of draws decides the output, so changing that
 * order changes the result. The feedback loops work on a scale where full scale is 1.0 and yield
 * multiples of the quantum; their callers scale these to whole numbers and clip.
 */
#include "model/dither.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/dither_tables.hpp"
#include "model/region_schema.hpp"

namespace qm::model {

// dither_seed hands the memory of the doubles straight to the digest, so another byte order would
// give other seeds, and so other noise, for the same audio.
static_assert(std::endian::native == std::endian::little,
              "the dither seed hashes samples in their little-endian byte order");

// The filter behind the "shaped" mode of quantize_to_int and BlockQuantizer; dither_taps offers
// the same table under the name "wan9".
const std::vector<double> LIPSHITZ_E_WEIGHTED(std::begin(dither_data::LIPSHITZ_E_WEIGHTED),
                                              std::end(dither_data::LIPSHITZ_E_WEIGHTED));
const std::vector<double> LIPSHITZ_1991_5(std::begin(dither_data::LIPSHITZ_1991_5),
                                          std::end(dither_data::LIPSHITZ_1991_5));

// Copies everything as one block, which relies on the channels lying one after another without
// gaps. The (channels, frames) shape tells reduce_core where each row starts.
SampleArray<double> sample_array(const AudioBuffer<double>& audio) {
  SampleArray<double> a;
  a.shape = {audio.channels(), audio.frames()};
  a.data.assign(audio.data(), audio.data() + audio.channels() * audio.frames());
  return a;
}

// A one-dimensional shape, which reduce_core treats as a single channel.
SampleArray<double> sample_array_1d(std::span<const double> samples) {
  SampleArray<double> a;
  a.shape = {samples.size()};
  a.data.assign(samples.begin(), samples.end());
  return a;
}

namespace {

// A key number of a region as the transposition range reads it: the first of
// `keys` holding a value decides, clipped to 0..127; `fallback` when that value
// is no finite number. An infinite key is only an unusable value here, not an
// error that should stop a conversion.
int region_key(const Json& region, std::span<const std::string_view> keys, int fallback) {
  try {
    return static_cast<int>(clip_int(first(region, keys), 0, 127, std::int64_t{fallback}));
  } catch (const OverflowError&) {
    return fallback;
  }
}

// Rounds a quotient to a whole number as an integer conversion would: ties to
// even, never -0.0, and refusing values that have no integer.
double round_whole_checked(double z) {
  if (std::isnan(z)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(z)) throw ValueError("cannot convert float infinity to integer");
  // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4. Adding 0.0 turns the -0.0 that
  // -0.3 rounds to into +0.0.
  return std::nearbyint(z) + 0.0;
}

std::vector<double> draws(Pcg64& rng, std::size_t count) {
  std::vector<double> out(count);
  rng.fill_random(out);
  return out;
}

// round_whole_checked without the library call: adding and taking away 2^52
// with the value's sign rounds to a whole number, ties to even, in the one
// rounding mode the process runs in; a zero comes out +0.0. From 2^52 on
// every double is whole already.
inline double round_whole_fast(double z) {
  // NaN and infinities take the checked path only for the exception it throws.
  if (!std::isfinite(z)) return round_whole_checked(z);
  constexpr double TWO52 = 4503599627370496.0;
  if (!(std::fabs(z) < TWO52)) return z;
  // Between 2^52 and 2^53 doubles are spaced 1 apart, so the addition itself does the rounding:
  // 2.5 + 2^52 is a tie that lands on the even neighbour 2^52 + 2, and the subtraction leaves 2.0.
  // The two operations must stay in this order; a build that lets the compiler reassociate them
  // would cancel the rounding.
  const double c = std::copysign(TWO52, z);
  return (z + c) - c;
}

bool is_power_of_two(double q) {
  int e = 0;
  return std::isnormal(q) && std::fabs(std::frexp(q, &e)) == 0.5 && std::isnormal(1.0 / q);
}

// The error-feedback loop over M taps, output as the generic loop gives it.
// The feedback is summed newest first, so each sample waits for the sum
// over all taps; what is spared is only what cannot change a value: the
// leading "0 +", the zero taps at the end (each adds a signed zero) and,
// for a quantum that is a power of two, the division (a multiplication by
// its inverse is exact). Only the sign of a zero held inside the loop can
// differ, and no output depends on it.
template <std::size_t M>
void feedback_run(const double* xs, const double* ds, std::size_t n, const double* taps, double q, double* out) {
  // An array of length zero is not valid C++, so the run without taps keeps one unused slot.
  double t[M == 0 ? 1 : M];
  double h[M == 0 ? 1 : M];
  for (std::size_t k = 0; k < M; ++k) {
    t[k] = taps[k];
    h[k] = 0.0;
  }
  const bool scale = is_power_of_two(q);
  const double inverse = 1.0 / q;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    if constexpr (M > 0) {
      s = t[0] * h[0];
      for (std::size_t k = 1; k < M; ++k) s = s + t[k] * h[k];
    }
    // v is the input less the filtered past errors. The dither joins only in the quotient below,
    // so v stays free of it for the error taken afterwards.
    const double v = xs[i] - s;
    const double z = scale ? (v + ds[i]) * inverse : (v + ds[i]) / q;
    const double y = round_whole_fast(z) * q;
    if constexpr (M > 0) {
      // Shifts from the oldest slot down, so each error is moved before its place is overwritten.
      // M - 1 would wrap around for M = 0, which the constexpr condition keeps out.
      for (std::size_t k = M - 1; k > 0; --k) h[k] = h[k - 1];
      // The error is measured against v, before dither, so it holds the dither as well as the
      // rounding. With q = 0.25, v = 0.30 and dither 0.05 the quotient is 1.4, y is 0.25 and the
      // stored error is -0.05; a first tap of 0.5 then raises the next sample by 0.025.
      h[0] = y - v;
    }
    out[i] = y;
  }
}

using FeedbackRun = void (*)(const double*, const double*, std::size_t, const double*, double, double*);

// Builds a table whose index is the tap count: entry 9 is the loop compiled for nine taps.
template <std::size_t... M>
constexpr std::array<FeedbackRun, sizeof...(M)> feedback_runs(std::index_sequence<M...>) {
  return {&feedback_run<M>...};
}

// feedback_run over two channels at once: the two loops wait on their own
// sums only, so one core runs both in about the time of one. Answers false,
// with `out` unusable, when a quotient is not finite (the caller then runs
// each channel alone to raise the error of the first one that fails).
template <std::size_t M>
bool feedback_run_pair(const double* xs0, const double* ds0, const double* xs1, const double* ds1, std::size_t n,
                       const double* taps, double q, double* out0, double* out1) {
  double t[M == 0 ? 1 : M];
  double h0[M == 0 ? 1 : M];
  double h1[M == 0 ? 1 : M];
  for (std::size_t k = 0; k < M; ++k) {
    t[k] = taps[k];
    h0[k] = 0.0;
    h1[k] = 0.0;
  }
  const bool scale = is_power_of_two(q);
  const double inverse = 1.0 / q;
  constexpr double TWO52 = 4503599627370496.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s0 = 0.0, s1 = 0.0;
    if constexpr (M > 0) {
      s0 = t[0] * h0[0];
      s1 = t[0] * h1[0];
      for (std::size_t k = 1; k < M; ++k) {
        s0 = s0 + t[k] * h0[k];
        s1 = s1 + t[k] * h1[k];
      }
    }
    const double v0 = xs0[i] - s0, v1 = xs1[i] - s1;
    const double z0 = scale ? (v0 + ds0[i]) * inverse : (v0 + ds0[i]) / q;
    const double z1 = scale ? (v1 + ds1[i]) * inverse : (v1 + ds1[i]) / q;
    // Earlier samples of both outputs have been written by now. When those outputs are the dither
    // arrays, their noise is gone and the caller has to draw it again before a retry.
    if (!std::isfinite(z0) || !std::isfinite(z1)) return false;
    const double c0 = std::copysign(TWO52, z0), c1 = std::copysign(TWO52, z1);
    // The rounding of round_whole_fast written out; the finiteness test it starts with has already
    // been made for both channels.
    const double r0 = std::fabs(z0) < TWO52 ? (z0 + c0) - c0 : z0;
    const double r1 = std::fabs(z1) < TWO52 ? (z1 + c1) - c1 : z1;
    const double y0 = r0 * q, y1 = r1 * q;
    if constexpr (M > 0) {
      for (std::size_t k = M - 1; k > 0; --k) {
        h0[k] = h0[k - 1];
        h1[k] = h1[k - 1];
      }
      h0[0] = y0 - v0;
      h1[0] = y1 - v1;
    }
    out0[i] = y0;
    out1[i] = y1;
  }
  return true;
}

using FeedbackPair = bool (*)(const double*, const double*, const double*, const double*, std::size_t, const double*,
                              double, double*, double*);

template <std::size_t... M>
constexpr std::array<FeedbackPair, sizeof...(M)> feedback_pairs(std::index_sequence<M...>) {
  return {&feedback_run_pair<M>...};
}

// error_feedback of two channels under one filter of at most 28 taps, into
// `out0` and `out1` (which may be the dither arrays themselves). False when
// the filter is longer or a quotient is not finite.
bool error_feedback_pair(std::span<const double> xs0, std::span<const double> ds0, std::span<const double> xs1,
                         std::span<const double> ds1, std::span<const double> taps, double q, double* out0,
                         double* out1) {
  // 29 entries, for 0 to 28 taps.
  static constexpr auto pairs = feedback_pairs(std::make_index_sequence<29>());
  // A zero quantum or unequal lengths also answer false, before anything is written, leaving it to
  // the single-channel path to handle or report them.
  if (taps.size() > 28 || q == 0.0 || xs0.size() != ds0.size() || xs1.size() != ds1.size() || xs0.size() != xs1.size())
    return false;
  // Only zeros at the end are dropped: {0.5, 0, 0.2, 0, 0} runs as three taps, keeping the zero in
  // the middle. The whole taps pointer can still be passed on, since the loop reads just the first
  // `used` entries.
  std::size_t used = taps.size();
  while (used > 0 && taps[used - 1] == 0.0) --used;
  return pairs[used](xs0.data(), ds0.data(), xs1.data(), ds1.data(), xs0.size(), taps.data(), q, out0, out1);
}

// error_feedback of one run under a filter of at most 28 taps, into `out`
// (which may be the dither array itself: each value is written after its
// dither is read), so a long channel needs no further full-length array.
// False for a longer filter, which only the general loop runs.
bool error_feedback_into(std::span<const double> xs, std::span<const double> ds, std::span<const double> taps, double q,
                         std::span<double> out) {
  static constexpr auto runs = feedback_runs(std::make_index_sequence<29>());
  // Refusing comes before any write, so a caller that passed its noise buffer as `out` still has
  // the noise for the general loop.
  if (taps.size() > 28) return false;
  std::size_t used = taps.size();
  while (used > 0 && taps[used - 1] == 0.0) --used;
  const std::size_t n = std::min(xs.size(), ds.size());
  // Raised only when there is a sample to divide, as in feedback_generic; an empty run with a zero
  // quantum is accepted.
  if (n > 0 && q == 0.0) throw ValueError("float division by zero");
  if (out.size() < n) throw ValueError("feedback output shorter than its input");
  // A non-finite quotient throws out of this call with `out` partly overwritten.
  runs[used](xs.data(), ds.data(), n, taps.data(), q, out.data());
  return true;
}

// The same into an array of its own, for a filter of N taps (zeros at its
// end are not run).
template <std::size_t N>
std::vector<double> feedback_kernel(std::span<const double> xs, std::span<const double> ds,
                                    std::span<const double> taps_in, double q) {
  // first(N) needs at least N taps, which feedback_fixed has checked. The answer of
  // error_feedback_into can be ignored because the sizes used there stop at 28.
  std::vector<double> out(std::min(xs.size(), ds.size()));
  error_feedback_into(xs, ds, taps_in.first(N), q, out);
  return out;
}

}  // namespace

// ---- Integer quantisation -------------------------------------------------

std::optional<int> subtype_bits(std::optional<std::string_view> subtype) {
  std::string name;
  if (subtype) {
    name.assign(*subtype);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char for
    // bytes above 127.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const auto& [key, bits] : SUBTYPE_BITS)
    if (key == name) return bits;
  return std::nullopt;
}

bool is_dither_mode(std::string_view mode) {
  return std::find(DITHER_MODES.begin(), DITHER_MODES.end(), mode) != DITHER_MODES.end();
}

// Takes two draws per value, all the first ones before all the second ones. BlockQuantizer places
// its generators by this layout, so the two have to change together. Draws of 0.75 and 0.5 give a
// noise of a quarter of a quantum.
std::vector<double> tpdf_dither(std::size_t count, double quantum, Pcg64& rng) {
  const auto a = draws(rng, count);
  const auto b = draws(rng, count);
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = (a[i] - b[i]) * quantum;
  return out;
}

// Returns multiples of the quantum, neither scaled nor clipped. The generator moves on by twice
// the number of values, so a second call with it continues the stream. A NaN or infinite sample
// makes the feedback loop throw, whereas quantize_flat absorbs it.
std::vector<double> shaped_quantize(std::span<const double> values, double quantum, Pcg64& rng,
                                    std::span<const double> coefficients) {
  const auto dither = tpdf_dither(values.size(), quantum, rng);
  return error_feedback(values, dither, coefficients, quantum);
}

namespace {

// The range is lopsided, as in two's complement: at a full scale of 32768 an input of 1.0 rounds
// to 32768 and is clipped to 32767, while -1.0 stays -32768. Infinities are clipped as well, but a
// NaN would pass through both comparisons, so it has to be replaced beforehand.
void scale_round_clip(std::vector<double>& values, double full_scale) {
  for (double& v : values) {
    v = std::nearbyint(v * full_scale);
    v = std::min(std::max(v, -full_scale), full_scale - 1.0);
  }
}

// TPDF or plain quantisation over the whole row-major array.
std::vector<double> quantize_flat(std::span<const double> audio, double full_scale, bool dither, std::uint64_t seed) {
  std::vector<double> values(audio.begin(), audio.end());
  // A non-finite sample must never reach an integer store: NaN is silence,
  // infinities are full scale (the clip below takes them there).
  for (double& v : values)
    if (std::isnan(v)) v = 0.0;
  if (dither) {
    Pcg64 rng(seed);
    // One run of noise covers all channels, so the second draws begin only after channels * frames
    // first ones. The noise of a sample therefore depends on the total length.
    const auto noise = tpdf_dither(values.size(), 1.0 / full_scale, rng);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = values[i] + noise[i];
  }
  scale_round_clip(values, full_scale);
  return values;
}

}  // namespace

// Returns whole numbers held in doubles; 16 bits give -32768 to 32767. `dither_mode` matters only
// when `dither` is on, and any text other than "shaped" means plain TPDF.
std::vector<double> quantize_to_int(std::span<const double> audio, int bits, bool dither, std::uint64_t seed,
                                    std::string_view dither_mode) {
  const double full_scale = std::ldexp(1.0, bits - 1);
  const double quantum = 1.0 / full_scale;
  if (dither && dither_mode == "shaped") {
    Pcg64 rng(seed);
    auto shaped = shaped_quantize(audio, quantum, rng, LIPSHITZ_E_WEIGHTED);
    scale_round_clip(shaped, full_scale);
    return shaped;
  }
  return quantize_flat(audio, full_scale, dither, seed);
}

AudioBuffer<double> quantize_to_int(const AudioBuffer<double>& audio, int bits, bool dither, std::uint64_t seed,
                                    std::string_view dither_mode) {
  const double full_scale = std::ldexp(1.0, bits - 1);
  const double quantum = 1.0 / full_scale;
  AudioBuffer<double> out(audio.channels(), audio.frames());
  if (dither && dither_mode == "shaped") {
    // Only the shaped path refuses a buffer without channels; the flat path below returns an empty
    // one.
    if (audio.channels() == 0) throw ValueError("need at least one array to stack");
    Pcg64 rng(seed);
    // One generator serves the channels in turn, so the noise of channel 1 starts where that of
    // channel 0 ended, while the error history starts from zero for each channel.
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      auto row = shaped_quantize(audio.channel(c), quantum, rng, LIPSHITZ_E_WEIGHTED);
      scale_round_clip(row, full_scale);
      std::copy(row.begin(), row.end(), out.channel(c).begin());
    }
    return out;
  }
  const std::span<const double> flat(audio.data(), audio.channels() * audio.frames());
  const auto values = quantize_flat(flat, full_scale, dither, seed);
  std::copy(values.begin(), values.end(), out.data());
  return out;
}

// Positions two generators per channel so that blocks get the noise quantize_to_int draws for the
// whole array, without storing it. `frames` is the total length over all later apply calls, not a
// block size, because the offsets depend on it. An unknown mode falls back to "tpdf". quantum_ is
// computed from full_, so full_ must be declared before it in the class.
BlockQuantizer::BlockQuantizer(std::size_t channels, std::size_t frames, int bits, std::uint64_t seed,
                               std::string_view dither_mode)
    : channels_(channels),
      full_(std::ldexp(1.0, bits - 1)),
      quantum_(1.0 / full_),
      mode_(is_dither_mode(dither_mode) ? std::string(dither_mode) : std::string("tpdf")) {
  if (bits < 1 || bits > 64) throw ValueError("target_bits must lie between 1 and 64");
  const Pcg64 origin(seed);
  const auto at = [&](std::uint64_t offset) {
    Pcg64 g = origin;
    g.advance(offset);
    return g;
  };
  // With 2 channels of 100 frames, "tpdf" starts the first draws at 0 and 100 and the second ones
  // at 200 and 300. "shaped" starts channel 0 at 0 and 100 and channel 1 at 200 and 300.
  const std::uint64_t f = frames;
  const std::uint64_t all = f * channels;
  for (std::uint64_t c = 0; c < channels; ++c) {
    if (mode_ == "shaped") {
      // Each row is its own run, the rows drawing one after another.
      first_.push_back(at(2 * c * f));
      second_.push_back(at(2 * c * f + f));
    } else {
      // One run over the whole array: all first draws, then all second ones.
      first_.push_back(at(c * f));
      second_.push_back(at(all + c * f));
    }
  }
  if (mode_ == "shaped") {
    taps_ = LIPSHITZ_E_WEIGHTED;
    while (!taps_.empty() && taps_.back() == 0.0) taps_.pop_back();
    // One error history per channel, as long as the trimmed filter. It outlives each apply call,
    // so the filter runs on across block borders.
    history_.assign(channels, std::vector<double>(taps_.size(), 0.0));
  }
}

// Works in place and leaves samples on the scale where full scale is 1.0, unlike quantize_to_int,
// which returns whole numbers. Generators and histories move on with each call, so blocks must
// come in time order. Beyond the total given to the constructor, a generator would run into draws
// that belong to another.
void BlockQuantizer::apply(std::span<double* const> rows, std::size_t frames) {
  if (rows.size() != channels_) throw ValueError("dither block has the wrong number of channels");
  const double full = full_;
  const double q = quantum_;
  for (std::size_t c = 0; c < channels_; ++c) {
    double* x = rows[c];
    Pcg64& a = first_[c];
    Pcg64& b = second_[c];
    if (mode_ != "shaped") {
      for (std::size_t i = 0; i < frames; ++i) {
        // C++ leaves the order of the two calls open, which is harmless because they advance
        // separate generators.
        const double noise = (a.random() - b.random()) * q;
        double v = std::isnan(x[i]) ? 0.0 : x[i];
        v = std::nearbyint((v + noise) * full);
        // Counts a sample once, whether its input lies beyond full scale or its rounded value
        // leaves the range. It has to precede the store below, as x[i] still holds the input here.
        // A NaN, taken as silence, is not counted for its input.
        clipped_ += std::fabs(x[i]) > 1.0 || v > full - 1.0 || v < -full ? 1 : 0;
        v = std::min(std::max(v, -full), full - 1.0);
        // Dividing by a power of two only changes the exponent, so the whole number can be
        // recovered exactly.
        x[i] = v / full;
      }
      continue;
    }
    // The error-feedback loop of shaped_quantize, newest error first.
    std::vector<double>& h = history_[c];
    const std::size_t m = taps_.size();
    const bool scale = is_power_of_two(q);
    const double inverse = 1.0 / q;
    for (std::size_t i = 0; i < frames; ++i) {
      const double d = (a.random() - b.random()) * q;
      double s = 0.0;
      if (m > 0) {
        s = taps_[0] * h[0];
        for (std::size_t k = 1; k < m; ++k) s = s + taps_[k] * h[k];
      }
      const double v = x[i] - s;
      const double z = scale ? (v + d) * inverse : (v + d) / q;
      // A non-finite sample throws here, while the branch above turns NaN into silence and clips
      // infinities.
      const double y = round_whole_fast(z) * q;
      if (m > 0) {
        for (std::size_t k = m - 1; k > 0; --k) h[k] = h[k - 1];
        h[0] = y - v;
      }
      double w = std::nearbyint(y * full);
      clipped_ += std::fabs(x[i]) > 1.0 || w > full - 1.0 || w < -full ? 1 : 0;
      // Clipping happens after the error went into the history, so the filter sees dither and
      // rounding but not the part cut off at full scale.
      w = std::min(std::max(w, -full), full - 1.0);
      x[i] = w / full;
    }
  }
}

// ---- Dither policy ---------------------------------------------------------

std::optional<std::string_view> dither_code_name(char code) {
  // Letter case matters: 'b' and 'B' are different filters. "tpdf" and "hptpdf" are handled by
  // name in dithered_lsb_into; every other name here must have an entry in dither_taps for both
  // 44100 and 48000.
  switch (code) {
    case 'T': return "tpdf";
    case 'H': return "hptpdf";
    case 'b': return "sB0";
    case 'B': return "sB1";
    case '1': return "sA1";
    case '2': return "sA2";
    case '3': return "sA3";
    case '4': return "sA4";
    case '5': return "sA5";
    case 'L': return "lip5";
    case 'W': return "wan9";
    default: return std::nullopt;
  }
}

// The row is chosen by semitones down, and the character within it by semitones up. Returns null
// for a rate without a table or a row outside it.
const std::string_view* dither_table_row(std::int64_t rate, int down) {
  if (down < 0 || down > DITHER_MAX_DOWN) return nullptr;
  if (rate == 44100) return &dither_data::TABLE_44100[static_cast<std::size_t>(down)];
  if (rate == 48000) return &dither_data::TABLE_48000[static_cast<std::size_t>(down)];
  return nullptr;
}

// Rounds up to whole semitones and never below 0; null and other falsy values count as 0. Text is
// accepted if strict_real can read it.
std::int64_t semitones(const Json& value) {
  double x = 0.0;
  if (truthy(value)) {
    if (!value.is_number() && !value.is_boolean() && !value.is_string())
      throw TypeError("float() argument must be a string or a real number, not " + std::string(value.type_name()));
    x = strict_real(value);
  }
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  // Rounding to six decimals first keeps arithmetic noise from costing a semitone: 2.0000001 stays
  // 2, while 2.01 becomes 3.
  const double up = std::ceil(round_to(x, 6));
  if (up <= 0.0) return 0;
  // The cutoff lies below 2^63, so the cast that follows cannot overflow.
  if (up >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(up);
}

std::string select_dither(const Json& sample_rate, const Json& down, const Json& up) {
  const std::int64_t rate = strict_int(sample_rate);
  if (rate != 44100 && rate != 48000) return "tpdf";
  // Transpositions beyond the table use its last row or column. semitones never answers below 0,
  // so both indexes stay inside.
  const auto row = std::min<std::int64_t>(semitones(down), DITHER_MAX_DOWN);
  const auto col = std::min<std::int64_t>(semitones(up), DITHER_MAX_UP);
  // Cannot be null, since the rate was checked and the row clamped above.
  const std::string_view* cells = dither_table_row(rate, static_cast<int>(row));
  // The dereference relies on each table cell holding a code that dither_code_name knows.
  return std::string(*dither_code_name((*cells)[static_cast<std::size_t>(col)]));
}

std::pair<int, int> wave_transposition(const Json& regions, bool one_shot) {
  // Collects pointers rather than copies; `regions` outlives the call, so they stay valid.
  std::vector<const Json*> list;
  if (regions.is_object()) {
    list.push_back(&regions);
  } else if (regions.is_array()) {
    for (const Json& r : regions) list.push_back(&r);
  } else {
    throw TypeError("wave_transposition: regions must be a region record or a list of them");
  }
  return wave_transposition(std::span<const Json* const>(list), one_shot);
}

// Takes the largest shift down and the largest shift up over the regions separately, so the two
// may come from different regions. An empty list gives (0, 0). For root 60, keys 48 to 65 and a
// tune of 0.5, down is 12 - 0.5 and up is 5 + 0.5, each plus the pitch bend margin and then
// rounded up.
std::pair<int, int> wave_transposition(std::span<const Json* const> list, bool one_shot) {
  std::int64_t down = 0;
  std::int64_t up = 0;
  for (const Json* region : list) {
    const double tune = tune_semitones(*region);
    double low = 0.0;
    double high = 0.0;
    // A one-shot ignores the keys and the bend margin, leaving only the tuning: a tune of 1.5
    // gives 0 down and 2 up.
    if (one_shot) {
      low = -tune;
      high = tune;
    } else {
      const int root = region_key(*region, PITCH_KEYCENTER_KEYS, 60);
      // A missing key bound falls back to the root and so adds no distance on its side.
      int lokey = region_key(*region, LOKEY_KEYS, root);
      int hikey = region_key(*region, HIKEY_KEYS, root);
      if (lokey > hikey) std::swap(lokey, hikey);
      low = static_cast<double>(root - lokey) - tune + PITCH_BEND_MARGIN_SEMITONES;
      high = static_cast<double>(hikey - root) + tune + PITCH_BEND_MARGIN_SEMITONES;
    }
    down = std::max(down, semitones(Json(std::max(0.0, low))));
    up = std::max(up, semitones(Json(std::max(0.0, high))));
  }
  // The clamp keeps both results within the policy table and makes the narrowing to int lossless.
  return {static_cast<int>(std::min<std::int64_t>(down, DITHER_MAX_DOWN)),
          static_cast<int>(std::min<std::int64_t>(up, DITHER_MAX_UP))};
}

// The seed is the first eight bytes of a SHA-256 over the samples and then the rate, so equal
// audio at an equal rate gets equal noise. The hash is over bits, so 0.0 and -0.0 give different
// seeds. The channel count is not hashed: 2 x 100 and 1 x 200 frames holding the same numbers
// share a seed.
std::uint64_t dither_seed(std::span<const double> samples, double sample_rate) {
  if (std::isnan(sample_rate)) throw ValueError("cannot convert float NaN to integer");
  const double rate = std::trunc(sample_rate);
  if (!(rate >= 0.0 && rate <= 4294967295.0))
    throw ValueError("dither_seed: sample rate out of range for a 32-bit field: " + float_text(sample_rate));
  const auto rate32 = static_cast<std::uint32_t>(rate);
  // The bytes are set out by hand, lowest first: 44100 is 0xAC44 and becomes 44 AC 00 00.
  unsigned char packed[4] = {static_cast<unsigned char>(rate32 & 0xff),
                             static_cast<unsigned char>((rate32 >> 8) & 0xff),
                             static_cast<unsigned char>((rate32 >> 16) & 0xff),
                             static_cast<unsigned char>((rate32 >> 24) & 0xff)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw RuntimeError("dither_seed: cannot create a digest context");
  // The chain stops at the first failing step, and the context is freed before the result is
  // tested, so the exception leaks nothing.
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, samples.data(), samples.size() * sizeof(double)) == 1 &&
                  EVP_DigestUpdate(ctx, packed, sizeof packed) == 1 && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size < 8) throw RuntimeError("dither_seed: SHA-256 failed");
  std::uint64_t seed = 0;
  // Walks from byte 7 to byte 0, which makes digest[0] the lowest byte of the seed.
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | digest[i];
  return seed;
}

std::uint64_t dither_seed(const AudioBuffer<double>& audio, double sample_rate) {
  return dither_seed(std::span<const double>(audio.data(), audio.channels() * audio.frames()), sample_rate);
}

// ---- Error-feedback kernels -------------------------------------------------

std::vector<double> feedback_generic(std::span<const double> xs, std::span<const double> ds,
                                     std::span<const double> taps, double q) {
  // The plain form of the loop, for a filter of any length. The compiled kernels must return the
  // same values, so a change to the arithmetic here belongs in them too.
  const std::size_t k_count = taps.size();
  std::vector<double> history(k_count, 0.0);
  const std::size_t n = std::min(xs.size(), ds.size());
  std::vector<double> out;
  out.reserve(n);
  if (n > 0 && q == 0.0) throw ValueError("float division by zero");
  for (std::size_t i = 0; i < n; ++i) {
    double feedback = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) feedback = feedback + taps[k] * history[k];
    const double v = xs[i] - feedback;
    const double y = round_whole_checked((v + ds[i]) / q) * q;
    if (k_count > 0) {
      // The newest error goes in front and the oldest drops off, so history[k] is the error from k
      // + 1 samples ago and the length stays k_count.
      history.insert(history.begin(), y - v);
      history.pop_back();
    }
    out.push_back(y);
  }
  return out;
}

std::vector<double> feedback_fixed(std::size_t size, std::span<const double> xs, std::span<const double> ds,
                                   std::span<const double> taps, double q) {
  if (taps.size() != size)
    throw ValueError("feedback kernel of " + std::to_string(size) + " taps given " + std::to_string(taps.size()) +
                     " taps");
  // Every value in FEEDBACK_LOOP_SIZES needs a case here, or error_feedback would throw for
  // filters padded to that size.
  switch (size) {
    case 12: return feedback_kernel<12>(xs, ds, taps, q);
    case 16: return feedback_kernel<16>(xs, ds, taps, q);
    case 20: return feedback_kernel<20>(xs, ds, taps, q);
    case 28: return feedback_kernel<28>(xs, ds, taps, q);
    default: throw ValueError("no fixed-size feedback kernel of " + std::to_string(size) + " taps");
  }
}

std::vector<double> error_feedback(std::span<const double> values, std::span<const double> dither,
                                   std::span<const double> taps, double quantum) {
  // Takes the first size that fits, so the sizes have to ascend for that to be the smallest. A
  // nine-tap filter padded to 12 still runs nine taps at most, because error_feedback_into trims
  // the zeros again.
  for (std::size_t size : FEEDBACK_LOOP_SIZES) {
    if (taps.size() <= size) {
      std::vector<double> padded(taps.begin(), taps.end());
      padded.resize(size, 0.0);
      return feedback_fixed(size, values, dither, padded, quantum);
    }
  }
  return feedback_generic(values, dither, taps, quantum);
}

// ---- Reduction to 16 bits ----------------------------------------------------

const std::vector<double>* dither_taps(std::int64_t rate, std::string_view name) {
  struct Entry {
    std::int64_t rate;
    std::string_view name;
    std::vector<double> taps;
  };
  // Built once on the first call, which C++ guards against simultaneous callers such as the
  // threads of dither_channels. The table never changes afterwards, so the returned pointers stay
  // valid while the program runs.
  static const std::vector<Entry> table = [] {
    auto v = [](const auto& arr) { return std::vector<double>(std::begin(arr), std::end(arr)); };
    using namespace dither_data;
    // "lip5" and "wan9" use the same taps at both rates; the others have a set per rate. These two
    // are qualified with dither_data:: because vectors of the same names exist in this namespace.
    std::vector<Entry> t = {
        {44100, "sB0", v(TAPS_44100_sB0)},
        {44100, "sB1", v(TAPS_44100_sB1)},
        {44100, "sA1", v(TAPS_44100_sA1)},
        {44100, "sA2", v(TAPS_44100_sA2)},
        {44100, "sA3", v(TAPS_44100_sA3)},
        {44100, "sA4", v(TAPS_44100_sA4)},
        {44100, "sA5", v(TAPS_44100_sA5)},
        {44100, "lip5", v(dither_data::LIPSHITZ_1991_5)},
        {44100, "wan9", v(dither_data::LIPSHITZ_E_WEIGHTED)},
        {48000, "sB0", v(TAPS_48000_sB0)},
        {48000, "sB1", v(TAPS_48000_sB1)},
        {48000, "sA1", v(TAPS_48000_sA1)},
        {48000, "sA2", v(TAPS_48000_sA2)},
        {48000, "sA3", v(TAPS_48000_sA3)},
        {48000, "sA4", v(TAPS_48000_sA4)},
        {48000, "sA5", v(TAPS_48000_sA5)},
        {48000, "lip5", v(dither_data::LIPSHITZ_1991_5)},
        {48000, "wan9", v(dither_data::LIPSHITZ_E_WEIGHTED)},
    };
    return t;
  }();
  for (const Entry& e : table)
    if (e.rate == rate && e.name == name) return &e.taps;
  return nullptr;
}

namespace {

// dithered_lsb writing into `out` (one value per sample); `out` doubles as
// the noise buffer so a long channel needs no further full-length arrays.
void dithered_lsb_into(std::span<const double> values, std::string_view name, std::int64_t sample_rate, Pcg64& rng,
                       std::span<double> out) {
  // The result is in steps of the 16-bit grid, whole numbers held in doubles and not yet clipped;
  // count_clipped and reduce_core rely on seeing the overshoot.
  const std::size_t n = values.size();
  if (name == "hptpdf") {
    // Each noise value is the difference of neighbouring draws, so n samples take n + 1 draws.
    // Draws of 0.2, 0.9 and 0.4 give 0.7 and -0.5 steps; the shared 0.9 enters with opposite
    // signs, which moves the noise towards high frequencies.
    double prev = rng.random();
    for (std::size_t i = 0; i < n; ++i) {
      const double next = rng.random();
      out[i] = (next - prev) * Q16;
      prev = next;
    }
  } else {
    // Same order as tpdf_dither, all first draws and then all second ones, but with the second
    // ones consumed directly so that one buffer is enough.
    rng.fill_random(out.first(n));
    for (std::size_t i = 0; i < n; ++i) out[i] = (out[i] - rng.random()) * Q16;
  }
  if (name == "tpdf" || name == "hptpdf") {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::nearbyint((out[i] + values[i]) * FULL16);
    return;
  }
  const std::vector<double>* taps = dither_taps(sample_rate, name);
  // Reached by an unknown name, or by a shaping filter asked for at a rate other than 44100 or
  // 48000.
  if (taps == nullptr)
    throw KeyError("no noise-shaping filter " + quoted(name) + " at " + std::to_string(sample_rate) + " Hz");
  if (error_feedback_into(values, out.first(n), *taps, Q16, out.first(n))) {
    for (std::size_t i = 0; i < n; ++i) out[i] *= FULL16;
    return;
  }
  // For a filter too long for the compiled loops. error_feedback_into refused it before writing,
  // so `out` still holds the noise.
  const auto y = error_feedback(values, out.first(n), *taps, Q16);
  for (std::size_t i = 0; i < n; ++i) out[i] = y[i] * FULL16;
}

}  // namespace

std::vector<double> dithered_lsb(std::span<const double> values, std::string_view name, std::int64_t sample_rate,
                                 Pcg64& rng) {
  std::vector<double> out(values.size());
  dithered_lsb_into(values, name, sample_rate, rng, out);
  return out;
}

namespace {

std::size_t count_clipped(const std::vector<double>& grid) {
  return static_cast<std::size_t>(
      std::count_if(grid.begin(), grid.end(), [](double v) { return v < -FULL16 || v > FULL16 - 1.0; }));
}

// Channels are independent runs with their own generators, so long ones are
// dithered in parallel; the result does not depend on it.
std::vector<double> dither_channels(std::span<const double> data, std::size_t rows, std::size_t frames,
                                    std::string_view name, std::int64_t rate, std::uint64_t seed) {
  std::vector<double> grid(rows * frames);
  // A stereo sample under a shaping filter: both channels' noise first, then
  // their loops side by side on this thread.
  const std::vector<double>* taps = name == "tpdf" || name == "hptpdf" ? nullptr : dither_taps(rate, name);
  if (rows == 2 && taps != nullptr) {
    for (std::size_t c = 0; c < 2; ++c) {
      // Uses the stream number and draw order of dithered_lsb_into, so this path and the one below
      // give the same samples. If the paired loop gives up, `run` starts fresh generators and
      // redraws the overwritten noise.
      Pcg64 rng(seed, static_cast<std::uint64_t>(c));
      const std::span<double> noise(grid.data() + c * frames, frames);
      rng.fill_random(noise);
      for (double& d : noise) d = (d - rng.random()) * Q16;
    }
    double* out0 = grid.data();
    double* out1 = grid.data() + frames;
    if (error_feedback_pair(data.first(frames), std::span<const double>(out0, frames), data.subspan(frames, frames),
                            std::span<const double>(out1, frames), *taps, Q16, out0, out1)) {
      for (double& g : grid) g *= FULL16;
      return grid;
    }
  }
  // Each call has its own generator and writes only its own slice of the grid, so the threads need
  // no lock.
  auto run = [&](std::size_t c) {
    Pcg64 rng(seed, static_cast<std::uint64_t>(c));
    dithered_lsb_into(data.subspan(c * frames, frames), name, rate, rng,
                      std::span<double>(grid.data() + c * frames, frames));
  };
  constexpr std::size_t PARALLEL_FRAMES = 1 << 16;
  if (rows < 2 || frames < PARALLEL_FRAMES) {
    for (std::size_t c = 0; c < rows; ++c) run(c);
    return grid;
  }
  // An exception leaving a thread's function would end the process, so each channel stores its
  // own. They are examined only after every thread has joined, and the lowest channel's is
  // rethrown, matching the one that running the channels in turn would raise.
  std::vector<std::exception_ptr> errors(rows);
  std::vector<std::thread> workers;
  for (std::size_t c = 0; c < rows; ++c)
    workers.emplace_back([&, c] {
      try {
        run(c);
      } catch (...) {
        errors[c] = std::current_exception();
      }
    });
  for (auto& w : workers) w.join();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return grid;
}

Int16Result reduce_core(const std::vector<std::size_t>& shape, std::span<const double> data, double sample_rate,
                        const Json& down, const Json& up, std::optional<std::uint64_t> seed) {
  if (shape.size() != 1 && shape.size() != 2)
    throw ValueError("reduce_to_int16: expected 1-D or (channels, frames) audio, got shape " + shape_text(shape));
  for (double v : data)
    if (!std::isfinite(v)) throw ValueError("reduce_to_int16: the audio contains NaN or Inf");
  if (!std::isfinite(sample_rate)) throw ValueError("reduce_to_int16: the sample rate is not finite");
  const double rate_real = std::trunc(sample_rate);
  // Keeps the cast to a 64-bit integer defined.
  if (std::fabs(rate_real) > 9.0e18) throw ValueError("reduce_to_int16: the sample rate is out of range");
  const auto rate = static_cast<std::int64_t>(rate_real);
  const std::int64_t down_n = semitones(down);
  const std::int64_t up_n = semitones(up);
  std::string name = select_dither(Json(rate), Json(down_n), Json(up_n));
  // The rate is hashed after truncation, so 44100.7 and 44100 yield the same seed.
  const std::uint64_t used_seed = seed ? *seed : dither_seed(data, static_cast<double>(rate));

  const std::size_t rows = shape.size() == 1 ? 1 : shape[0];
  const std::size_t frames = shape.size() == 1 ? shape[0] : shape[1];
  // Scaling by 2^15 is exact, so x * 32768 is recomputed where needed.
  const bool on_grid = std::all_of(data.begin(), data.end(), [](double v) {
    // Tests whether the sample already is a multiple of 2^-15. If all are, the audio is converted
    // exactly, without noise, so 16-bit material and silence come back unchanged. Empty audio
    // counts as on the grid, and so does 1.0, though its 32768 is clipped later.
    const double e = v * FULL16;
    return e == round_whole_fast(e);
  });

  std::vector<double> grid;
  if (on_grid) {
    grid.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) grid[i] = data[i] * FULL16;
  } else {
    grid = dither_channels(data, rows, frames, name, rate, used_seed);
  }
  std::size_t clipped = count_clipped(grid);
  // Shaped noise can push loud samples over the range where plain noise would not. TPDF with the
  // same seed is tried instead and kept only if it clips fewer samples; a tie keeps the first
  // choice. Audio on the grid got no noise, so a retry would not help it.
  if (clipped > 0 && !on_grid && name != "tpdf") {
    auto fallback = dither_channels(data, rows, frames, "tpdf", rate, used_seed);
    const std::size_t fallback_clipped = count_clipped(fallback);
    if (fallback_clipped < clipped) {
      grid = std::move(fallback);
      clipped = fallback_clipped;
      name = "tpdf";
    }
  }
  double max_dev = 0.0;
  Int16Result result;
  result.shape = shape;
  result.data.resize(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Must precede the cast, as converting a value outside the range of int16_t is undefined. The
    // grid is whole, so the cast drops nothing.
    const double g = std::min(std::max(grid[i], -FULL16), FULL16 - 1.0);
    // Measured in 16-bit steps and after clipping, so a clipped sample counts with its full
    // distance from the input.
    max_dev = std::max(max_dev, std::fabs(g - data[i] * FULL16));
    result.data[i] = static_cast<std::int16_t>(g);
  }
  // Stays 0 for audio on the grid and for "tpdf" and "hptpdf", which have no filter.
  std::size_t taps = 0;
  if (!on_grid)
    if (const auto* t = dither_taps(rate, name)) taps = t->size();
  result.report = Json::object();
  result.report["dither"] = on_grid ? Json(nullptr) : Json(name);
  result.report["policy"] = DITHER_POLICY_VERSION;
  // The rounded-up requests, not clamped to the table that chose the dither.
  result.report["down"] = down_n;
  result.report["up"] = up_n;
  result.report["seed"] = used_seed;
  result.report["sample_rate"] = rate;
  result.report["taps"] = taps;
  result.report["on_grid"] = on_grid;
  result.report["max_dev_lsb"] = max_dev;
  result.report["clipped"] = clipped;
  return result;
}

}  // namespace

Int16Result reduce_to_int16(const SampleArray<double>& audio, double sample_rate, const Json& down, const Json& up,
                            std::optional<std::uint64_t> seed) {
  // The product starts at 1, so an empty shape with one sample passes this test and is refused by
  // reduce_core for its number of dimensions.
  if (audio.data.size() != std::accumulate(audio.shape.begin(), audio.shape.end(), std::size_t{1}, std::multiplies<>()))
    throw ValueError("reduce_to_int16: the sample count does not match the shape " + shape_text(audio.shape));
  return reduce_core(audio.shape, audio.data, sample_rate, down, up, seed);
}

AudioBuffer<std::int16_t> Int16Result::to_buffer() const {
  // A one-dimensional result becomes a single channel. The copy below relies on data holding
  // exactly rows * frames values, as reduce_core leaves it.
  const std::size_t rows = shape.size() == 2 ? shape[0] : 1;
  const std::size_t frames = shape.size() == 2 ? shape[1] : (shape.empty() ? 0 : shape[0]);
  AudioBuffer<std::int16_t> out(rows, frames);
  std::copy(data.begin(), data.end(), out.data());
  return out;
}

Int16Result reduce_to_int16(const AudioBuffer<double>& audio, double sample_rate, const Json& down, const Json& up,
                            std::optional<std::uint64_t> seed) {
  return reduce_core({audio.channels(), audio.frames()},
                     std::span<const double>(audio.data(), audio.channels() * audio.frames()), sample_rate, down, up,
                     seed);
}

}  // namespace qm::model
