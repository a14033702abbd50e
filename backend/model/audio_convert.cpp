/*
 * Measures, reshapes and converts whole buffers of channel-first doubles held in memory.
 * convert_audio works in a fixed order: it resamples, pulls an overshooting peak back to 1.0,
 * quantizes, and reports which steps really ran. resample_looped renders the audio up to three
 * times (plain, with the loop unrolled, and as a purely periodic signal), then cuts a range from
 * each and joins them at the new loop's bounds. Rates, bit depths and loop points are made whole
 * by trunc_int before they steer a conversion. No state is kept between calls.
 */
#include "model/audio_convert.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numeric>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "model/audio_convert_internal.hpp"
#include "model/dither.hpp"
#include "model/resample.hpp"

namespace qm::model {

// The limit of 9.0e18 lies just under the largest int64 (about 9.22e18), so the cast below cannot
// overflow. Truncation goes toward zero: 44100.7 gives 44100 and -0.5 gives 0.
std::int64_t trunc_int(double v, const char* what) {
  if (!std::isfinite(v) || std::fabs(v) > 9.0e18) throw ValueError(std::string(what) + " is not a finite number");
  return static_cast<std::int64_t>(std::trunc(v));
}

namespace {

// Copies frames [from, to) into a new buffer. Bounds outside the audio are clamped instead of
// refused, and `to` is clamped against the already clamped `from`, so a reversed range gives zero
// frames: with 100 frames, [80, 500) gives 20 and [80, 10) gives none.
AudioBuffer<double> take_frames(const AudioBuffer<double>& a, std::int64_t from, std::int64_t to) {
  const auto n = static_cast<std::int64_t>(a.frames());
  from = std::clamp<std::int64_t>(from, 0, n);
  to = std::clamp<std::int64_t>(to, from, n);
  AudioBuffer<double> out(a.channels(), static_cast<std::size_t>(to - from));
  for (std::size_t c = 0; c < a.channels(); ++c)
    std::copy(a.channel(c).begin() + from, a.channel(c).begin() + to, out.channel(c).begin());
  return out;
}

// Frames [from, to) of a buffer, clamped as take_frames clamps them; the
// whole buffer by default.
struct FrameRange {
  // Keeps a pointer, not a copy, so the buffer must outlive the range. Clamping here means
  // join_frames can add up lengths and copy without checking bounds again.
  explicit FrameRange(const AudioBuffer<double>* buffer, std::int64_t from = 0,
                      std::int64_t to = std::numeric_limits<std::int64_t>::max())
      : audio(buffer) {
    const auto n = static_cast<std::int64_t>(buffer->frames());
    first = std::clamp<std::int64_t>(from, 0, n);
    last = std::clamp<std::int64_t>(to, first, n);
  }
  const AudioBuffer<double>* audio;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// The ranges one after the other, copied once into the joined buffer.
AudioBuffer<double> join_frames(std::initializer_list<FrameRange> parts, std::size_t channels) {
  // Summing the lengths first lets the output be allocated once at its final size. Each part needs
  // at least `channels` channels, since that many rows are read from it.
  std::size_t total = 0;
  for (const auto& p : parts) total += static_cast<std::size_t>(p.last - p.first);
  AudioBuffer<double> out(channels, total);
  std::size_t at = 0;
  for (const auto& p : parts) {
    for (std::size_t c = 0; c < channels; ++c)
      std::copy(p.audio->channel(c).begin() + p.first, p.audio->channel(c).begin() + p.last,
                out.channel(c).begin() + static_cast<std::ptrdiff_t>(at));
    at += static_cast<std::size_t>(p.last - p.first);
  }
  return out;
}

}  // namespace

double peak_amplitude(std::span<const double> samples) {
  double peak = 0.0;
  bool any_nan = false;
  for (double v : samples) {
    // std::max keeps its first argument when the second is NaN, so a NaN sample would vanish from
    // the peak. The flag carries it to the result. An empty span gives 0.0.
    if (std::isnan(v)) any_nan = true;
    peak = std::max(peak, std::fabs(v));
  }
  return any_nan ? std::numeric_limits<double>::quiet_NaN() : peak;
}

double peak_amplitude(const AudioBuffer<double>& audio) {
  return peak_amplitude(std::span<const double>(audio.data(), audio.channels() * audio.frames()));
}

std::vector<double> maximize_gain_db(std::span<const double> peaks, std::string_view mode, double ceiling_db) {
  // Decibels to linear amplitude: 0 dB is 1.0 and -20 dB is 0.1.
  const double ceiling = std::pow(10.0, ceiling_db / 20.0);
  std::vector<double> gains(peaks.size(), 0.0);
  double loudest = 0.0;
  bool any = false;
  for (double p : peaks)
    if (p > 0.0) {
      loudest = any ? std::max(loudest, p) : p;
      any = true;
    }
  if (!any) return gains;
  // One gain taken from the loudest peak. For peaks 0.5 and 0.25 at a 0 dB ceiling,
  // "preserve_relative" gives both about 6.02 dB; otherwise they get about 6.02 and 12.04 dB.
  const double shared = 20.0 * std::log10(ceiling / loudest);
  for (std::size_t i = 0; i < peaks.size(); ++i)
    if (peaks[i] > 0.0) gains[i] = mode == "preserve_relative" ? shared : 20.0 * std::log10(ceiling / peaks[i]);
  return gains;
}

// The largest absolute gap between channels 0 and 1. Mono answers 0.0 even without frames, while
// two channels without frames throw, as there is nothing to compare.
double channel_difference(const AudioBuffer<double>& audio) {
  if (audio.channels() < 2) return 0.0;
  if (audio.frames() == 0) throw ValueError("channel_difference: the audio has no frames to compare");
  const auto l = audio.channel(0);
  const auto r = audio.channel(1);
  double worst = 0.0;
  for (std::size_t i = 0; i < audio.frames(); ++i) {
    const double d = std::fabs(l[i] - r[i]);
    // Returned at once because std::max would drop it. channels_are_identical then compares NaN
    // with its threshold, which is false, so such channels never count as identical.
    if (std::isnan(d)) return d;
    worst = std::max(worst, d);
  }
  return worst;
}

bool channels_are_identical(const AudioBuffer<double>& audio, double threshold) {
  if (audio.channels() < 2) return true;
  return channel_difference(audio) <= threshold;
}

AudioBuffer<double> merge_to_mono(const AudioBuffer<double>& audio) {
  if (audio.channels() == 0) throw ValueError("merge_to_mono: the audio has no channel");
  if (audio.channels() == 1) return audio;
  AudioBuffer<double> out(1, audio.frames());
  const auto l = audio.channel(0);
  const auto r = audio.channel(1);
  for (std::size_t i = 0; i < audio.frames(); ++i) out.channel(0)[i] = (l[i] + r[i]) / 2.0;
  return out;
}

// Gives one buffer for mono input and otherwise two, from channels 0 and 1, each with a single
// row.
std::vector<AudioBuffer<double>> split_channels(const AudioBuffer<double>& audio) {
  if (audio.channels() == 0) throw ValueError("split_channels: the audio has no channel");
  if (audio.channels() == 1) return {audio};
  std::vector<AudioBuffer<double>> out;
  for (std::size_t c = 0; c < 2; ++c) {
    AudioBuffer<double> row(1, audio.frames());
    std::copy(audio.channel(c).begin(), audio.channel(c).end(), row.channel(0).begin());
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Bit-depth and sample-rate conversion -------------------------------------

ConvertResult convert_audio(const AudioBuffer<double>& audio, double sr_from, const ConvertOptions& options) {
  ConvertResult result;
  result.audio = audio;
  const std::int64_t from = trunc_int(sr_from, "sr_from");
  std::int64_t out_rate = from;
  bool resampled = false;
  if (options.sr_to && *options.sr_to != 0.0) {
    const std::int64_t to = trunc_int(*options.sr_to, "sr_to");
    // Compared after truncation, so 44100.5 to 44100 counts as the same rate and leaves the
    // samples untouched.
    if (to != from) {
      result.audio = resample_channel_first(result.audio, static_cast<double>(from), static_cast<double>(to));
      out_rate = to;
      const double peak = peak_amplitude(result.audio);
      // The resampling filter can overshoot full scale. One divisor for all channels keeps their
      // balance: with a peak of 1.25, a sample of 0.5 becomes 0.4. Without resampling, input above
      // 1.0 is not scaled here.
      if (peak > 1.0) {
        double* d = result.audio.data();
        for (std::size_t i = 0; i < result.audio.channels() * result.audio.frames(); ++i) d[i] = d[i] / peak;
      }
      resampled = true;
    }
  }
  bool dithered = false;
  Json mode_used = nullptr;
  if (options.source_bits && options.target_bits && *options.source_bits != 0.0 && *options.target_bits != 0.0) {
    const std::int64_t target = trunc_int(*options.target_bits, "target_bits");
    const std::int64_t source = trunc_int(*options.source_bits, "source_bits");
    // Quantizing comes last because both the filter and the peak scaling would move samples off
    // the target grid. Equal or greater target depths skip it, and the range check with it.
    if (target < source) {
      if (target < 1 || target > 64) throw ValueError("target_bits must lie between 1 and 64");
      const std::string mode = is_dither_mode(options.dither_mode) ? options.dither_mode : "tpdf";
      auto q = quantize_to_int(result.audio, static_cast<int>(target), true, options.seed, mode);
      // Dividing by 2^(target-1) brings grid steps back to normalised values: at 16 bits the
      // divisor is 32768, so step 16384 becomes 0.5.
      const double full = std::ldexp(1.0, static_cast<int>(target) - 1);
      double* d = q.data();
      for (std::size_t i = 0; i < q.channels() * q.frames(); ++i) d[i] = d[i] / full;
      result.audio = std::move(q);
      mode_used = mode;
      dithered = true;
    }
  }
  result.sample_rate = out_rate;
  result.report = Json::object();
  result.report["resampled"] = resampled;
  result.report["dithered"] = dithered;
  result.report["dither_mode"] = mode_used;
  result.report["source_sample_rate"] = from;
  result.report["sample_rate"] = out_rate;
  return result;
}

// ---- Looped resampling ----------------------------------------------------------

std::pair<AudioBuffer<double>, std::int64_t> resample_looped(const AudioBuffer<double>& audio, double sr_from,
                                                             double sr_to,
                                                             std::optional<std::pair<double, double>> loop) {
  const std::int64_t from = trunc_int(sr_from, "sr_from");
  const std::int64_t to = trunc_int(sr_to, "sr_to");
  AudioBuffer<double> out = resample_channel_first(audio, static_cast<double>(from), static_cast<double>(to));
  const auto frames = static_cast<std::int64_t>(audio.frames());
  if (!loop) return {std::move(out), to};
  const std::int64_t start = trunc_int(loop->first, "loop start");
  const std::int64_t end = trunc_int(loop->second, "loop end");
  // An empty, reversed or out-of-range loop is no error: the plain rendering is returned. `end` is
  // exclusive, so it may equal the frame count.
  if (!(0 <= start && start < end && end <= frames)) return {std::move(out), to};
  if (from <= 0 || to <= 0) throw ValueError("resample_looped: sample rates must be positive");

  // Each rendering is let go once its part is taken: a converter running on
  // several threads holds a few times a sample's converted length each, not
  // every rendering and every part of it at once.
  const std::int64_t period = end - start;
  // The unrolled audio runs 8192 frames past the loop end, so the filter meets repeated loop there
  // instead of what follows it in the sample.
  const std::int64_t pad = end + 8192;
  const double r = static_cast<double>(to) / sr_from;
  const std::int64_t edge = round_to_int(static_cast<double>(end) * r);
  // Counted in source frames and widened when the rate falls: 96000 to 48000 gives 320, while any
  // upsampling stays at 160.
  const auto reach = static_cast<std::int64_t>(std::ceil(160.0 * std::max(1.0, sr_from / static_cast<double>(to))));
  const AudioBuffer<double> tail = take_frames(out, edge, static_cast<std::int64_t>(out.frames()));
  out = {};
  AudioBuffer<double> looped =
      resample_channel_first(unroll_loop(audio, start, end, pad), static_cast<double>(from), static_cast<double>(to));
  // A loop starting at least `reach` frames in is taken from the unrolled rendering. An earlier
  // one is rendered below from a signal that repeats in both directions.
  if (start >= reach) return {join_frames({FrameRange{&looped, 0, edge}, FrameRange{&tail}}, audio.channels()), to};
  const std::int64_t unit = from / std::gcd(from, to);
  // `pre` is a multiple of `unit` so that `shift` is a whole number of output frames. For 44100 to
  // 48000, unit is 147, pre is 8232 and shift is exactly 8960.
  const std::int64_t pre = unit * ((8192 + unit - 1) / unit);
  const std::int64_t shift = pre * to / from;
  // Counted back from `edge`, so the new loop's length depends on the period alone. Loop [100,
  // 200) at double rate gives edge 400 and head 200.
  const std::int64_t head = edge - round_to_int(static_cast<double>(period) * r);
  const AudioBuffer<double> lead = take_frames(looped, 0, head);
  looped = {};
  AudioBuffer<double> periodic(audio.channels(), static_cast<std::size_t>(pre + pad));
  for (std::int64_t i = -pre; i < pad; ++i) {
    // Maps every position, negative ones included, into [start, end). With start 100 and period
    // 50, i = -30 reads frame 120 and i = 150 reads frame 100.
    const std::int64_t src = start + floor_mod(i - start, period);
    for (std::size_t c = 0; c < audio.channels(); ++c)
      periodic.channel(c)[static_cast<std::size_t>(i + pre)] = audio.channel(c)[static_cast<std::size_t>(src)];
  }
  AudioBuffer<double> held = resample_channel_first(periodic, static_cast<double>(from), static_cast<double>(to));
  periodic = {};
  // Output frame `shift` of `held` matches source frame 0, hence the offset on both of its bounds.
  return {join_frames({FrameRange{&lead}, FrameRange{&held, head + shift, edge + shift}, FrameRange{&tail}},
                      audio.channels()),
          to};
}

}  // namespace qm::model
