/*
 * Reshapes decoded samples into rows per channel, brings waves to a shared layout and applies the
 * edit record of each. The functions keep no state between calls and hand back buffers of their
 * own. Both apply_wave_edits overloads must give the same samples for the same record, since they
 * differ only in how much they copy. trim_bounds is the one place that turns trim values into
 * frame numbers, so apply_trim and the shape forecast in edited_shape agree on the length.
 */
#include "model/wave_edit.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "model/record_fields.hpp"

namespace qm::model {
namespace {

// Reads row 0 only, so the caller has to pass a wave with exactly one channel.
AudioBuffer<double> duplicate_row(const AudioBuffer<double>& mono) {
  AudioBuffer<double> out(2, mono.frames());
  for (std::size_t c = 0; c < 2; ++c) std::copy(mono.channel(0).begin(), mono.channel(0).end(), out.channel(c).begin());
  return out;
}

// Halving the sum keeps equal rows at their level, so a wave that went through duplicate_row comes
// back as it was; rows of 1.0 and 0.5 give 0.75.
AudioBuffer<double> average_rows(const AudioBuffer<double>& stereo) {
  AudioBuffer<double> out(1, stereo.frames());
  for (std::size_t i = 0; i < stereo.frames(); ++i)
    out.channel(0)[i] = (stereo.channel(0)[i] + stereo.channel(1)[i]) / 2.0;
  return out;
}

}  // namespace

AudioBuffer<double> to_channel_first(const SampleArray<double>& audio) {
  if (audio.rank() == 1) {
    AudioBuffer<double> out(1, audio.shape[0]);
    std::copy(audio.data.begin(), audio.data.end(), out.data());
    return out;
  }
  if (audio.rank() == 2) {
    // With no channels there is nothing to split into rows; the frame count is still kept.
    if (audio.shape[1] == 0) return AudioBuffer<double>(0, audio.shape[0]);
    return AudioBuffer<double>::from_interleaved(audio.data, audio.shape[1]);
  }
  throw ValueError("unsupported audio ndim=" + std::to_string(audio.rank()));
}

std::pair<std::vector<AudioBuffer<double>>, int> unify_channel_layout_many(
    const std::vector<AudioBuffer<double>>& waves) {
  // A wave of four rows does not count as stereo: beside mono waves it passes as it is and the
  // returned count is 1, so that count need not match every buffer. An empty list gives no waves
  // and a count of 1.
  const bool any_stereo = std::any_of(waves.begin(), waves.end(), [](const auto& w) { return w.channels() == 2; });
  const int out_channels = any_stereo ? 2 : 1;
  std::vector<AudioBuffer<double>> fitted;
  fitted.reserve(waves.size());
  for (const auto& w : waves) {
    if (out_channels == 2 && w.channels() == 1) fitted.push_back(duplicate_row(w));
    else if (out_channels == 1 && w.channels() == 2) fitted.push_back(average_rows(w));
    else fitted.push_back(w);
  }
  return {std::move(fitted), out_channels};
}

std::tuple<AudioBuffer<double>, AudioBuffer<double>, int> unify_channel_layout(const AudioBuffer<double>& a,
                                                                               const AudioBuffer<double>& b) {
  auto [fitted, channels] = unify_channel_layout_many({a, b});
  return {std::move(fitted[0]), std::move(fitted[1]), channels};
}

std::pair<std::int64_t, std::int64_t> trim_bounds(std::int64_t n, const Json& sample_start, const Json& sample_end) {
  // The start is clamped first because the end is then held at or above it, so e - s is never
  // negative and can be cast to an unsigned length. With n = 100, start 120 and end 50, both
  // become 100 and nothing is kept. A negative bound does not count from the end: it clamps to 0,
  // or to s for the end.
  const std::int64_t s = sample_start.is_null() ? 0 : std::max<std::int64_t>(0, std::min(strict_int(sample_start), n));
  const std::int64_t e = sample_end.is_null() ? n : std::max(s, std::min(strict_int(sample_end), n));
  return {s, e};
}

AudioBuffer<double> apply_trim(const AudioBuffer<double>& audio, const Json& sample_start, const Json& sample_end) {
  const auto n = static_cast<std::int64_t>(audio.frames());
  const auto [s, e] = trim_bounds(n, sample_start, sample_end);
  if (s == 0 && e == n) return audio;
  AudioBuffer<double> out(audio.channels(), static_cast<std::size_t>(e - s));
  for (std::size_t c = 0; c < audio.channels(); ++c)
    std::copy(audio.channel(c).begin() + s, audio.channel(c).begin() + e, out.channel(c).begin());
  return out;
}

std::vector<double> apply_gain_db(std::span<const double> samples, const Json& gain_db) {
  std::vector<double> out(samples.begin(), samples.end());
  if (!truthy(gain_db)) return out;
  // A gain of -20 dB gives a factor of 10^-1 = 0.1.
  const double g = std::pow(10.0, strict_real(gain_db) / 20.0);
  for (double& v : out) v = v * g;
  return out;
}

AudioBuffer<double> apply_gain_db(const AudioBuffer<double>& audio, const Json& gain_db) {
  if (!truthy(gain_db)) return audio;
  const double g = std::pow(10.0, strict_real(gain_db) / 20.0);
  AudioBuffer<double> out = audio;
  double* d = out.data();
  for (std::size_t i = 0; i < out.channels() * out.frames(); ++i) d[i] = d[i] * g;
  return out;
}

double normalize_pan(const Json& pan) {
  if (pan.is_null()) return 0.0;
  double p = strict_real(pan);
  const double magnitude = std::fabs(p);
  // 50 becomes 0.5 and 1.5 becomes 1.0, while 2 is read as two percent, 0.02. Percent beyond 100
  // is caught by the final clamp: -250 becomes -2.5, then -1.
  if (magnitude >= 2.0) p = p / 100.0;
  else if (magnitude > 1.0) p = p > 0 ? 1.0 : -1.0;
  // Comparisons with NaN fail, so each clamp keeps its constant: NaN is +1.
  const double upper = (p < 1.0) ? p : 1.0;
  return (-1.0 < upper) ? upper : -1.0;
}

AudioBuffer<double> apply_pan(const AudioBuffer<double>& audio, const Json& pan) {
  const double p = normalize_pan(pan);
  if (p == 0.0) return audio;
  // Row 0 is read below. A centre pan has already returned, so audio without channels is refused
  // only when it would be moved.
  if (audio.channels() == 0) throw ValueError("apply_pan: the audio has no channel");
  const std::size_t n = audio.frames();
  AudioBuffer<double> out(2, n);
  auto left = out.channel(0);
  auto right = out.channel(1);
  if (audio.channels() == 1) {
    // Maps -1..1 onto 0..pi/2, so the squares of the two gains add up to 1. For p = 0.5 the angle
    // is 67.5 degrees: left gets about 0.383 and right about 0.924.
    const double theta = (p + 1.0) / 2.0 * (M_PI / 2.0);
    const double cl = std::cos(theta);
    const double sr = std::sin(theta);
    const auto m = audio.channel(0);
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = m[i] * cl;
      right[i] = m[i] * sr;
    }
    return out;
  }
  // Only the first two rows enter the result, which has two rows whatever the input had.
  const auto l = audio.channel(0);
  const auto r = audio.channel(1);
  if (p < 0) {
    // Panning left keeps the left row whole and moves the right row over to it. At p = -0.5 the
    // angle is pi/4, so r goes to both sides at about 0.707; at p = -1 the left holds l + r and
    // the right is silent. The sum may pass 1.0, as nothing is limited here.
    const double theta = (p + 1.0) * (M_PI / 2.0);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = l[i] + r[i] * c;
      right[i] = r[i] * s;
    }
  } else {
    // The mirror case: the right row stays whole and l moves over as p goes from 0 to 1.
    const double theta = p * (M_PI / 2.0);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = l[i] * c;
      right[i] = r[i] + l[i] * s;
    }
  }
  return out;
}

AudioBuffer<double> apply_wave_edits(const AudioBuffer<double>& audio, const Json& edits) {
  AudioBuffer<double> out = apply_trim(audio, entry(edits, "sample_start"), entry(edits, "sample_end"));
  const Json* volume = find_key(edits, "volume");
  // A missing key stands for 0.0, which apply_gain_db treats as no gain.
  out = apply_gain_db(out, volume == nullptr ? Json(0.0) : *volume);
  const Json* pan = find_key(edits, "pan");
  return apply_pan(out, pan == nullptr ? Json(0.0) : *pan);
}

AudioBuffer<double> apply_wave_edits(AudioBuffer<double>&& audio, const Json& edits) {
  const Json& start = entry(edits, "sample_start");
  const Json& end = entry(edits, "sample_end");
  // The length and bounds are taken before the buffer may be moved from.
  const auto n = static_cast<std::int64_t>(audio.frames());
  const auto [s, e] = trim_bounds(n, start, end);
  AudioBuffer<double> out = (s == 0 && e == n) ? std::move(audio) : apply_trim(audio, start, end);
  const Json* volume = find_key(edits, "volume");
  if (volume != nullptr && truthy(*volume)) {
    const double g = std::pow(10.0, strict_real(*volume) / 20.0);
    double* d = out.data();
    for (std::size_t i = 0; i < out.channels() * out.frames(); ++i) d[i] = d[i] * g;
  }
  const Json* pan = find_key(edits, "pan");
  const Json centre(0.0);
  // A missing pan counts as centre and returns here, so the pointer is never null where it is
  // dereferenced below.
  if (normalize_pan(pan == nullptr ? centre : *pan) == 0.0) return out;
  return apply_pan(out, *pan);
}

std::pair<std::size_t, std::size_t> edited_shape(std::size_t channels, std::size_t frames, const Json& edits) {
  // The edits judged on no frames: every refusal of theirs lies in the
  // values, and a pan gives its two rows whatever the length.
  const std::size_t rows = apply_wave_edits(AudioBuffer<double>(channels, 0), edits).channels();
  // The bounds need the real length, since the trial run had no frames: 1000 frames with start 200
  // and end 5000 leave 800.
  const auto [s, e] =
      trim_bounds(static_cast<std::int64_t>(frames), entry(edits, "sample_start"), entry(edits, "sample_end"));
  return {rows, static_cast<std::size_t>(e - s)};
}

}  // namespace qm::model
