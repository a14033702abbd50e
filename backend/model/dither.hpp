#pragma once
// Integer quantisation with seeded dither, the 16-bit dither policy (which
// noise and which noise shaper a sample gets from its rate and how far the
// instrument transposes it) and the reduction of float audio to 16 bits.
// Everything is deterministic: the noise comes from a generator seeded by the
// caller or by a digest of the audio, so the same input gives the same file.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"
#include "model/dither_rng.hpp"

namespace qm::model {

// Shaped views of audio where the number of dimensions matters: a
// channel-first buffer as the array (channels, frames), samples as a 1-D array.
SampleArray<double> sample_array(const AudioBuffer<double>& audio);
SampleArray<double> sample_array_1d(std::span<const double> samples);

// ---- Integer quantisation -------------------------------------------------

inline constexpr std::array<std::pair<std::string_view, int>, 5> SUBTYPE_BITS = {
    {{"PCM_U8", 8}, {"PCM_S8", 8}, {"PCM_16", 16}, {"PCM_24", 24}, {"PCM_32", 32}}};
inline constexpr std::array<std::string_view, 2> DITHER_MODES = {"tpdf", "shaped"};
extern const std::vector<double> LIPSHITZ_E_WEIGHTED;

// Bit depth of an integer sound-file subtype name (any letter case); nullopt
// for floating-point and unknown names.
std::optional<int> subtype_bits(std::optional<std::string_view> subtype);
bool is_dither_mode(std::string_view mode);

// Triangular noise: (a - b) * quantum with a the first `count` draws and b
// the next `count` draws of `rng`.
std::vector<double> tpdf_dither(std::size_t count, double quantum, Pcg64& rng);

// Quantisation of one run to multiples of `quantum` with triangular dither
// inside an error-feedback loop with `coefficients`.
std::vector<double> shaped_quantize(std::span<const double> values, double quantum, Pcg64& rng,
                                    std::span<const double> coefficients);

// Whole numbers in [-2^(bits-1), 2^(bits-1) - 1], held as doubles. With
// dither on, "shaped" selects the noise-shaped quantiser and every other mode
// name selects TPDF. Channel-first input: in TPDF mode the noise covers the
// whole array (all first draws before all second draws); in shaped mode each
// row is its own run, rows drawing one after another from one generator.
// NaN samples are quantised as silence and infinities as full scale, except in
// the shaped mode, which refuses non-finite samples with ValueError.
std::vector<double> quantize_to_int(std::span<const double> audio, int bits, bool dither = true, std::uint64_t seed = 0,
                                    std::string_view dither_mode = "tpdf");
AudioBuffer<double> quantize_to_int(const AudioBuffer<double>& audio, int bits, bool dither = true,
                                    std::uint64_t seed = 0, std::string_view dither_mode = "tpdf");

// The reduction convert_audio makes of a channel-first buffer of `frames`
// frames to `bits` with dither, applied a block of frames at a time in frame
// order: each sample gets the noise the whole-buffer call gives it (the
// generators start where the whole buffer's draws for that sample lie) and
// the shaped quantiser carries its error history from block to block, so
// the joined blocks equal the whole-buffer result sample for sample. Values
// come back normalised, on the grid of `bits`.
class BlockQuantizer {
 public:
  BlockQuantizer(std::size_t channels, std::size_t frames, int bits, std::uint64_t seed, std::string_view dither_mode);
  // Replaces the next `frames` frames of `rows` (one pointer per channel).
  void apply(std::span<double* const> rows, std::size_t frames);
  // "tpdf" or "shaped", as reported.
  const std::string& mode() const { return mode_; }
  // The samples so far that lay beyond full scale or that the noise took
  // past the largest code: each was stored at full scale.
  std::int64_t clipped() const { return clipped_; }

 private:
  std::size_t channels_;
  double full_;
  double quantum_;
  std::string mode_;
  std::vector<Pcg64> first_;   // per channel: the draws noise is taken from
  std::vector<Pcg64> second_;  // per channel: the draws it is reduced by
  std::vector<double> taps_;
  std::vector<std::vector<double>> history_;
  std::int64_t clipped_ = 0;
};

// ---- Dither policy ---------------------------------------------------------

inline constexpr int DITHER_MAX_DOWN = 24;
inline constexpr int DITHER_MAX_UP = 12;
inline constexpr int PITCH_BEND_MARGIN_SEMITONES = 2;
inline constexpr int DITHER_POLICY_VERSION = 1;

// Dither name of a one-letter decision-table code; nullopt for other codes.
std::optional<std::string_view> dither_code_name(char code);
// The decision-table row string for `rate` and `down` (nullptr without table).
const std::string_view* dither_table_row(std::int64_t rate, int down);

// Whole semitones of a transposition amount (number, numeric text, null),
// rounded up after rounding to six decimals, never below 0. ValueError for
// unreadable texts, NaN and infinities; TypeError for lists and records.
std::int64_t semitones(const Json& value);

// Dither name for a sample rate and transposition (semitones down and up).
std::string select_dither(const Json& sample_rate, const Json& down, const Json& up);

// The largest transposition down (<= 24) and up (<= 12) over the regions that
// play one sample; `regions` is one region record or a list of them.
std::pair<int, int> wave_transposition(const Json& regions, bool one_shot = false);
// The same over records where they lie.
std::pair<int, int> wave_transposition(std::span<const Json* const> regions, bool one_shot = false);

// Seed of the dither noise: SHA-256 over the samples as little-endian doubles
// in the caller's row-major layout, then the rate as a little-endian uint32;
// the first 8 digest bytes read little-endian. ValueError when the truncated
// rate lies outside 0 .. 4294967295.
std::uint64_t dither_seed(std::span<const double> samples, double sample_rate);
std::uint64_t dither_seed(const AudioBuffer<double>& audio, double sample_rate);
template <typename T>
std::uint64_t dither_seed_of(std::span<const T> samples, double sample_rate) {
  std::vector<double> wide(samples.begin(), samples.end());
  return dither_seed(std::span<const double>(wide), sample_rate);
}

// ---- Error-feedback kernels -------------------------------------------------

// The sizes of the fixed-size kernels, in the order they are tried.
inline constexpr std::array<std::size_t, 4> FEEDBACK_LOOP_SIZES = {12, 16, 20, 28};

// The general error-feedback loop for any number of taps; the output has as
// many samples as the shorter of `xs` and `ds`.
std::vector<double> feedback_generic(std::span<const double> xs, std::span<const double> ds,
                                     std::span<const double> taps, double q);
// One fixed-size kernel; `taps` must hold exactly `size` coefficients.
std::vector<double> feedback_fixed(std::size_t size, std::span<const double> xs, std::span<const double> ds,
                                   std::span<const double> taps, double q);
// Error-feedback requantisation of one run: the smallest fixed-size kernel that
// holds the taps (zero-padded), the general loop beyond 28 taps.
std::vector<double> error_feedback(std::span<const double> values, std::span<const double> dither,
                                   std::span<const double> taps, double quantum);

// ---- Reduction to 16 bits ----------------------------------------------------

inline constexpr double FULL16 = 32768.0;
inline constexpr double Q16 = 1.0 / 32768.0;
extern const std::vector<double> LIPSHITZ_1991_5;

// The filter of a shaped dither name at a rate; nullptr when there is none
// ("tpdf", "hptpdf", rates without a table).
const std::vector<double>* dither_taps(std::int64_t rate, std::string_view name);

// One channel dithered to whole 16-bit steps (not clipped).
std::vector<double> dithered_lsb(std::span<const double> values, std::string_view name, std::int64_t sample_rate,
                                 Pcg64& rng);

struct Int16Result {
  std::vector<std::size_t> shape;  // the input's shape
  std::vector<std::int16_t> data;  // row-major
  Json report;                     // the ten-field dither report

  // The samples as a channel-first buffer (a 1-D result is one row).
  AudioBuffer<std::int16_t> to_buffer() const;
};

// 1-D or channel-first (channels, frames) float audio to 16-bit samples under
// the dither policy, with grid pass-through and the clipping fallback.
Int16Result reduce_to_int16(const SampleArray<double>& audio, double sample_rate, const Json& down, const Json& up,
                            std::optional<std::uint64_t> seed = std::nullopt);
Int16Result reduce_to_int16(const AudioBuffer<double>& audio, double sample_rate, const Json& down, const Json& up,
                            std::optional<std::uint64_t> seed = std::nullopt);

}  // namespace qm::model
