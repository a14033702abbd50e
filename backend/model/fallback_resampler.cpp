/*
 * Decodes a whole sound file to floats and changes its rate by weighing nearby input frames with a
 * Kaiser-windowed sinc. read_resampled loads the file through libsndfile, splits it into channels
 * and passes them to resample_windowed_sinc. That function tabulates one side of the symmetric
 * kernel per call, then forms each output frame as a weighted sum of the input around its instant.
 * Nothing computed is kept between calls.
 */
#include "model/fallback_resampler.hpp"
#include "model/audio_io.hpp"

#include <cmath>
#include <vector>

#include <sndfile.h>

#include "common/errors.hpp"

namespace qm::model {
namespace {

constexpr double KAISER_BETA = 9.0;
// Kernel samples per unit of input time; the kernel is interpolated linearly
// between them, which keeps the table error far below float precision.
constexpr int TABLE_OVERSAMPLING = 512;

// Sums the power series of the modified Bessel function, deriving each term from the one before so
// that no factorial is needed. It stops once a term is too small to change a double; x = 0 gives
// exactly 1.
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 64; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

AudioBuffer<float> resample_windowed_sinc(const AudioBuffer<float>& audio, std::int64_t rate_in, std::int64_t rate_out,
                                          int sinc_points) {
  if (rate_in <= 0 || rate_out <= 0) throw ValueError("resampling rates must be positive");
  if (sinc_points < 4 || sinc_points % 2 != 0) throw ValueError("sinc point count must be even and at least 4");
  const std::size_t frames_in = audio.frames();
  // Adding rate_in - 1 rounds the division up, and the 128-bit product cannot overflow. For
  // example, 3 frames from 44100 to 48000 give 188099 / 44100, so 4 frames.
  const auto frames_out =
      static_cast<std::size_t>((static_cast<unsigned __int128>(frames_in) * static_cast<std::uint64_t>(rate_out) +
                                static_cast<std::uint64_t>(rate_in) - 1) /
                               static_cast<std::uint64_t>(rate_in));
  AudioBuffer<float> out(audio.channels(), frames_out);
  if (frames_in == 0) return out;

  // Downsampling widens the kernel in input time so that its band edge sits
  // at the output's Nyquist frequency; the point count stays per output zero crossing.
  const double cutoff = std::min(1.0, static_cast<double>(rate_out) / static_cast<double>(rate_in));
  const int half = sinc_points / 2;
  // With 256 points, going from 96000 to 48000 gives a cutoff of 0.5 and a reach of 128 / 0.5 =
  // 256 input frames on each side.
  const double reach = static_cast<double>(half) / cutoff;  // in input frames

  // The two spare entries lie at or past the reach and hold zero, so interpolation near the edge
  // has a right-hand neighbour and fades out to nothing.
  const int table_len = static_cast<int>(std::ceil(reach * TABLE_OVERSAMPLING)) + 2;
  std::vector<double> table(static_cast<std::size_t>(table_len));
  const double i0_beta = bessel_i0(KAISER_BETA);
  for (int i = 0; i < table_len; ++i) {
    const double d = static_cast<double>(i) / TABLE_OVERSAMPLING;
    if (d >= reach) {
      table[static_cast<std::size_t>(i)] = 0.0;
      continue;
    }
    const double x = d * cutoff;
    const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    const double r = d / reach;
    const double window = bessel_i0(KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    // A kernel widened by 1 / cutoff covers that many more frames; the cutoff factor offsets this
    // and keeps the passband gain near one.
    table[static_cast<std::size_t>(i)] = cutoff * sinc * window;
  }
  auto kernel = [&](double d) {
    d = std::fabs(d) * TABLE_OVERSAMPLING;
    const auto i = static_cast<std::size_t>(d);
    if (i + 1 >= table.size()) return 0.0;
    const double frac = d - static_cast<double>(i);
    return table[i] + (table[i + 1] - table[i]) * frac;
  };

  const double step = static_cast<double>(rate_in) / static_cast<double>(rate_out);
  const auto last = static_cast<std::int64_t>(frames_in) - 1;
  std::vector<double> weights;
  for (std::size_t j = 0; j < frames_out; ++j) {
    // The position is computed from j afresh, because adding step repeatedly would accumulate
    // rounding error over a long file.
    const double t = static_cast<double>(j) * step;
    const auto first = static_cast<std::int64_t>(std::ceil(t - reach));
    const auto end = static_cast<std::int64_t>(std::floor(t + reach));
    // Clamping to the input makes frames beyond either end count as silence; the remaining weights
    // are not rescaled.
    const std::int64_t lo = std::max<std::int64_t>(first, 0);
    const std::int64_t hi = std::min<std::int64_t>(end, last);
    weights.clear();
    // The weights depend on time alone, so one set serves all channels of this output frame.
    for (std::int64_t k = lo; k <= hi; ++k) weights.push_back(kernel(t - static_cast<double>(k)));
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      const auto in = audio.channel(c);
      double acc = 0.0;
      for (std::int64_t k = lo; k <= hi; ++k)
        acc += weights[static_cast<std::size_t>(k - lo)] * in[static_cast<std::size_t>(k)];
      out.channel(c)[j] = static_cast<float>(acc);
    }
  }
  return out;
}

AudioBuffer<float> read_resampled(const std::filesystem::path& path, std::int64_t target_rate, int sinc_points) {
  SF_INFO info{};
  SNDFILE* file = qm::model::open_sound_file(path, &info);
  if (file == nullptr)
    throw sound_file_error("cannot open " + path.string() + ": " + sf_strerror(nullptr), nullptr, true);
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  if (got != info.frames) throw OSError("short read from " + path.string());
  const auto audio = AudioBuffer<float>::from_interleaved(interleaved, static_cast<std::size_t>(info.channels));
  return resample_windowed_sinc(audio, info.samplerate, target_rate, sinc_points);
}

}  // namespace qm::model
