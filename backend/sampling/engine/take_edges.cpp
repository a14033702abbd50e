/*
 * Measures and shapes the edges and levels of recorded takes. A DC offset starts as a
 * window-weighted mean and gives way, channel by channel, to the level of a quiet tail where the
 * two disagree. Parts of a take are then cut with the offset taken out, trimmed if asked, and
 * faded last, so the ramps lie on the edges that are kept. An ambience recording goes through its
 * own chain, which sets its length by its last active frame and by the dry take's length. Peak and
 * RMS come from one shared loop over the samples.
 */
#include "sampling/engine/take_edges.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/numeric.hpp"

namespace qm::sampling {

namespace {

// Truncates toward zero, so 0.002 s at 44100 Hz is 88 frames, not 88.2. A negative time stays
// negative, which is why callers test the count before making it unsigned.
std::int64_t frames_of(double seconds, double sample_rate) { return static_cast<std::int64_t>(seconds * sample_rate); }

}  // namespace

// Each channel's mean under a raised-cosine window, which weighs the middle of the take most and
// its edges hardly at all, so a sound cut off at an edge pulls the mean less. Takes under
// DC_MIN_FRAMES get zeros, one per channel.
template <typename T>
std::vector<double> estimate_dc_offset(const AudioBuffer<T>& audio_data) {
  const std::size_t channels = audio_data.channels();
  const std::size_t frames = audio_data.frames();
  std::vector<double> sums(channels, 0.0);
  if (frames < DC_MIN_FRAMES) return sums;
  // Dividing by frames - 1 puts the window's zeros exactly on the first and last frame.
  const double denom = static_cast<double>(frames - 1);
  std::vector<double> window;
  double window_sum = 0.0;
  // The window is made one chunk at a time, like the samples it weighs.
  for (std::size_t start = 0; start < frames; start += DC_CHUNK_FRAMES) {
    const std::size_t end = std::min(frames, start + DC_CHUNK_FRAMES);
    window.resize(end - start);
    for (std::size_t n = start; n < end; ++n) {
      window[n - start] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / denom);
      window_sum += window[n - start];
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const std::span<const T> ch = audio_data.channel(c);
      double dot = 0.0;
      for (std::size_t n = start; n < end; ++n) dot += static_cast<double>(ch[n]) * window[n - start];
      // Each chunk is summed on its own before it joins the total. DcOffsetEstimator groups its
      // additions the same way, and floating-point results depend on that grouping, so a change
      // here has to be made there too.
      sums[c] += dot;
    }
  }
  // Dividing by the summed weights makes a constant signal of 0.01 come out as 0.01.
  for (double& s : sums) s /= window_sum;
  return sums;
}

// Gives the same result as estimate_dc_offset but keeps the whole window between calls, so a run
// of takes of equal length computes the cosines once. Lengths above WINDOW_LIMIT_FRAMES go to the
// chunked version, which bounds the memory held. Calls rewrite the stored window, so two must not
// run on one object at the same time.
template <typename T>
std::vector<double> DcOffsetEstimator::operator()(const AudioBuffer<T>& audio_data) {
  const std::size_t channels = audio_data.channels();
  const std::size_t frames = audio_data.frames();
  if (frames < DC_MIN_FRAMES || frames > WINDOW_LIMIT_FRAMES) return estimate_dc_offset(audio_data);
  if (frames != frames_) {
    // The same expressions, in the same order, as estimate_dc_offset.
    const double denom = static_cast<double>(frames - 1);
    window_.resize(frames);
    window_sum_ = 0.0;
    for (std::size_t n = 0; n < frames; ++n) {
      window_[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / denom);
      window_sum_ += window_[n];
    }
    // Set last, so that a resize that throws leaves the old length standing beside the old window
    // and sum.
    frames_ = frames;
  }
  std::vector<double> sums(channels, 0.0);
  const double* w = window_.data();
  for (std::size_t start = 0; start < frames; start += DC_CHUNK_FRAMES) {
    const std::size_t end = std::min(frames, start + DC_CHUNK_FRAMES);
    std::size_t c = 0;
    // Two channels' sums side by side: each is the same chain of additions
    // in the same order, but neither waits for the other's.
    for (; c + 2 <= channels; c += 2) {
      const T* a = audio_data.channel(c).data();
      const T* b = audio_data.channel(c + 1).data();
      double dot_a = 0.0, dot_b = 0.0;
      for (std::size_t n = start; n < end; ++n) {
        dot_a += static_cast<double>(a[n]) * w[n];
        dot_b += static_cast<double>(b[n]) * w[n];
      }
      sums[c] += dot_a;
      sums[c + 1] += dot_b;
    }
    // Takes the channel left over when the count is odd; for mono this is the whole work.
    for (; c < channels; ++c) {
      const T* a = audio_data.channel(c).data();
      double dot = 0.0;
      for (std::size_t n = start; n < end; ++n) dot += static_cast<double>(a[n]) * w[n];
      sums[c] += dot;
    }
  }
  for (double& s : sums) s /= window_sum_;
  return sums;
}

// A bare span is not measured: the answer is a single zero offset whatever the samples hold.
template <typename T>
std::vector<double> estimate_dc_offset(std::span<const T> /*audio_data*/) {
  return {0.0};
}

namespace {

// The mean of the frames of `x` at rest at its end, or none when its end is
// not quiet for long enough.
std::optional<double> resting_level(std::span<const float> x) {
  // Peak-to-peak spans of the trailing quiet blocks, the last block first.
  std::vector<double> spans;
  // Blocks are laid from the end backwards, so it is the block at the head that may be short. The
  // scan stops at the first block that is not quiet, and an empty span yields no blocks at all.
  std::size_t end = x.size();
  while (end > 0) {
    const std::size_t begin = end > REST_BLOCK_FRAMES ? end - REST_BLOCK_FRAMES : 0;
    float lo = x[begin], hi = x[begin];
    bool nan = false;
    for (std::size_t n = begin; n < end; ++n) {
      // std::min and std::max keep the running value when the new sample is NaN, so lo and hi
      // alone would not show it; hence the separate flag.
      lo = std::min(lo, x[n]);
      hi = std::max(hi, x[n]);
      nan = nan || std::isnan(x[n]);
    }
    // A NaN anywhere in the block makes it no rest.
    const double span = static_cast<double>(hi) - static_cast<double>(lo);
    if (nan || !(span <= REST_QUIET_SPAN)) break;
    spans.push_back(span);
    end = begin;
  }
  if (spans.empty()) return std::nullopt;
  // The limit follows the quietest block, so a noisy recording is allowed a wider rest than a
  // clean one. The floor matters when a block is perfectly flat: its span of 0 would otherwise
  // shut out every block with the least noise.
  const double limit = std::max(REST_SPAN_FACTOR * *std::min_element(spans.begin(), spans.end()), REST_SPAN_FLOOR);
  std::size_t rest = 0;
  std::size_t at = x.size();
  // Walks the same blocks again from the end and stops at the first one over the limit, so the
  // rest is one unbroken stretch reaching the last sample. If the last block itself is too wide,
  // nothing is counted.
  for (const double span : spans) {
    if (span > limit) break;
    const std::size_t begin = at > REST_BLOCK_FRAMES ? at - REST_BLOCK_FRAMES : 0;
    // Adds the block's real length, since the one at the head can be shorter than
    // REST_BLOCK_FRAMES.
    rest += at - begin;
    at = begin;
  }
  if (rest < REST_MIN_FRAMES) return std::nullopt;
  double sum = 0.0;
  for (std::size_t n = x.size() - rest; n < x.size(); ++n) sum += static_cast<double>(x[n]);
  return sum / static_cast<double>(rest);
}

}  // namespace

std::optional<double> trailing_rest_level(std::span<const float> x) { return resting_level(x); }

// Turns the quiet head around so that the take's first sample becomes the last, and lets
// resting_level judge it by the same rules as a tail. A take that begins with sound leaves nothing
// to reverse and gets no level.
std::optional<double> leading_rest_level(std::span<const float> x) {
  // Only the head is read back to front: the scan stops at its first
  // sounding block.
  std::size_t quiet = 0;
  while (quiet < x.size()) {
    const std::size_t end = std::min(x.size(), quiet + REST_BLOCK_FRAMES);
    const auto [lo, hi] = std::minmax_element(x.begin() + static_cast<std::ptrdiff_t>(quiet),
                                              x.begin() + static_cast<std::ptrdiff_t>(end));
    const double span = static_cast<double>(*hi) - static_cast<double>(*lo);
    if (!(span <= REST_QUIET_SPAN)) break;
    quiet = end;
  }
  std::vector<float> reversed(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(quiet));
  std::reverse(reversed.begin(), reversed.end());
  return resting_level(reversed);
}

// Replaces a channel's weighted estimate only where that channel has a rest and the two differ by
// more than REST_AGREEMENT. A rest holds hardly any sound that could bias its mean, whereas the
// weighted mean covers the sounding part as well. Other channels keep their estimate, and short
// takes are handed back unchanged.
std::vector<double> resting_dc_offset(const AudioBuffer<float>& take, std::vector<double> weighted) {
  if (take.frames() < DC_MIN_FRAMES) return weighted;
  for (std::size_t c = 0; c < take.channels() && c < weighted.size(); ++c) {
    const std::optional<double> rest = resting_level(take.channel(c));
    if (rest && std::fabs(*rest - weighted[c]) > REST_AGREEMENT) weighted[c] = *rest;
  }
  return weighted;
}

std::vector<double> take_dc_offset(const AudioBuffer<float>& take) {
  return resting_dc_offset(take, estimate_dc_offset(take));
}

// All or nothing: one channel above the threshold keeps the whole list, small offsets included,
// and otherwise the list is emptied, which cut_take_part reads as nothing to subtract.
std::vector<double> offsets_to_remove(std::vector<double> estimate) {
  if (std::none_of(estimate.begin(), estimate.end(), [](double d) { return std::fabs(d) > DC_OFFSET_THRESHOLD; }))
    estimate.clear();
  return estimate;
}

// Needs begin <= end <= take.frames(); the range is not clamped here, and a reversed one would
// wrap the unsigned length.
TrimmedSpan<float> cut_take_part(const AudioBuffer<float>& take, std::size_t begin, std::size_t end,
                                 const std::vector<double>& dc, const TakeTrimRule& rule) {
  std::vector<float> out;
  out.reserve(take.channels() * (end - begin));
  for (std::size_t c = 0; c < take.channels(); ++c) {
    const float* from = take.channel(c).data() + begin;
    const float* to = from + (end - begin);
    // Channels beyond the end of `dc` are copied as they are, so an empty list makes a plain copy.
    if (c < dc.size()) {
      const double d = dc[c];
      std::transform(from, to, std::back_inserter(out),
                     [d](float v) { return static_cast<float>(static_cast<double>(v) - d); });
    } else {
      out.insert(out.end(), from, to);
    }
  }
  TrimmedSpan<float> part{AudioBuffer<float>::adopt(take.channels(), end - begin, std::move(out)), 0};
  // The trim comes after the offset is removed: silence resting on an offset of 0.01 lies at -40
  // dB and could pass for sound.
  if (rule.trim_silence)
    part = trim_audio_silence_span(part.audio, rule.threshold_db, rule.sample_rate, rule.use_zero, true, true);
  return part;
}

// Fades the last 50 ms only if something there is louder than AMBIENCE_ACTIVE_AMP, so an end that
// has already died away is left as it is. Audio no longer than that tail (2400 frames at 48 kHz)
// is not touched. NaN samples are passed over in the peak, unlike in cut_ambience_take.
void fade_sounding_end(AudioBuffer<float>& audio, double sample_rate) {
  const auto tail = static_cast<std::size_t>(std::trunc(0.05 * sample_rate));
  if (audio.frames() <= tail) return;
  double top = 0.0;
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    auto ch = audio.channel(c);
    for (std::size_t f = audio.frames() - tail; f < audio.frames(); ++f)
      top = std::max(top, std::fabs(static_cast<double>(ch[f])));
  }
  if (top > AMBIENCE_ACTIVE_AMP) fade_out_in_place(audio, 0.05, sample_rate);
}

TrimmedSpan<float> finish_take_part(const AudioBuffer<float>& take, std::size_t begin, std::size_t end,
                                    const std::vector<double>& dc, const TakeTrimRule& rule, bool release,
                                    bool fade_end) {
  // The cut and trim must come first: a fade applied before them could be trimmed away and leave a
  // bare edge.
  TrimmedSpan<float> part = cut_take_part(take, begin, end, dc, rule);
  if (release) fade_in_in_place(part.audio, RELEASE_FADE_IN_S, rule.sample_rate);
  if (fade_end) fade_sounding_end(part.audio, rule.sample_rate);
  return part;
}

template <typename T>
void fade_out_in_place(AudioBuffer<T>& audio_data, double fade_time, double sample_rate) {
  // The fade is limited to the audio's length, so a short take is ramped over the whole of it. The
  // count stays signed until it is known to be positive; a negative one made unsigned would be
  // huge.
  const std::int64_t n =
      std::min<std::int64_t>(frames_of(fade_time, sample_rate), static_cast<std::int64_t>(audio_data.frames()));
  if (n <= 0) return;
  const std::vector<double> ramp = linspace(1.0, 0.0, static_cast<std::size_t>(n));
  const std::size_t first = audio_data.frames() - static_cast<std::size_t>(n);
  for (std::size_t c = 0; c < audio_data.channels(); ++c) {
    std::span<T> ch = audio_data.channel(c);
    for (std::size_t i = 0; i < ramp.size(); ++i)
      ch[first + i] = static_cast<T>(static_cast<double>(ch[first + i]) * ramp[i]);
  }
}

// The mirror of fade_out_in_place, working on the first frames with a rising ramp and the same
// limits.
template <typename T>
void fade_in_in_place(AudioBuffer<T>& audio_data, double fade_time, double sample_rate) {
  const std::int64_t n =
      std::min<std::int64_t>(frames_of(fade_time, sample_rate), static_cast<std::int64_t>(audio_data.frames()));
  if (n <= 0) return;
  const std::vector<double> ramp = linspace(0.0, 1.0, static_cast<std::size_t>(n));
  for (std::size_t c = 0; c < audio_data.channels(); ++c) {
    std::span<T> ch = audio_data.channel(c);
    for (std::size_t i = 0; i < ramp.size(); ++i) ch[i] = static_cast<T>(static_cast<double>(ch[i]) * ramp[i]);
  }
}

template <typename T>
AudioBuffer<T> apply_fade_out(const AudioBuffer<T>& audio_data, double fade_time, double sample_rate) {
  AudioBuffer<T> out = audio_data;
  fade_out_in_place(out, fade_time, sample_rate);
  return out;
}

// Drops the head, finds the last active frame, removes DC, fades in, sets the length, then fades
// out. Activity is held as a frame index after the head is dropped, so everything that follows
// counts from there.
AudioBuffer<float> cut_ambience_take(const AudioBuffer<float>& ambience, std::int64_t dry_head_frames,
                                     std::int64_t dry_kept_frames, double sample_rate) {
  const std::size_t channels = ambience.channels();
  const std::size_t total = ambience.frames();
  const std::int64_t head = std::max<std::int64_t>(0, dry_head_frames);
  // A head of 500 in a recording of 300 skips all 300 and leaves no frames; a negative head skips
  // nothing.
  const std::size_t skip = static_cast<std::uint64_t>(head) < total ? static_cast<std::size_t>(head) : total;
  const std::size_t frames = total - skip;
  AudioBuffer<float> amb(channels, frames);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::span<const float> src = ambience.channel(c);
    std::copy(src.begin() + static_cast<std::ptrdiff_t>(skip), src.end(), amb.channel(c).begin());
  }

  // Activity is judged before the DC removal and the fades.
  std::int64_t last_active = -1;
  const float active = static_cast<float>(AMBIENCE_ACTIVE_AMP);
  // The test runs before the decrement, so frame 0 is still visited and the unsigned index is not
  // used after it wraps. One channel above the level is enough; with none, last_active stays -1.
  for (std::size_t f = frames; f-- > 0 && last_active < 0;) {
    for (std::size_t c = 0; c < channels; ++c) {
      if (std::fabs(amb.channel(c)[f]) > active) {
        last_active = static_cast<std::int64_t>(f);
        break;
      }
    }
  }

  if (frames > 0) {
    const std::vector<double> dc = take_dc_offset(amb);
    // Offsets are narrowed to float before both the threshold test and the subtraction, so this
    // path rounds differently from cut_take_part, which subtracts in double.
    std::vector<float> offsets(dc.begin(), dc.end());
    const bool remove = std::any_of(offsets.begin(), offsets.end(),
                                    [](float v) { return std::fabs(v) > static_cast<float>(DC_OFFSET_THRESHOLD); });
    if (remove) {
      for (std::size_t c = 0; c < channels; ++c)
        for (float& s : amb.channel(c)) s -= offsets[c];
    }
  }

  // Only a start made by cutting needs the 2 ms ramp (96 frames at 48 kHz), since the cut may fall
  // in the middle of a sound and click.
  if (head > 0 && frames > 0) {
    const std::int64_t fade = std::min<std::int64_t>(static_cast<std::int64_t>(frames), frames_of(0.002, sample_rate));
    if (fade > 0) {
      const std::vector<double> ramp64 = linspace(0.0, 1.0, static_cast<std::size_t>(fade));
      for (std::size_t c = 0; c < channels; ++c) {
        std::span<float> ch = amb.channel(c);
        for (std::size_t i = 0; i < ramp64.size(); ++i) ch[i] *= static_cast<float>(ramp64[i]);
      }
    }
  }
  if (frames == 0) return amb;

  // Keeps half a second past the last active frame, or the dry take's length if that is longer,
  // within what was recorded. At 48 kHz a last active frame of 9999 asks for 34000 frames; with
  // 20000 dry frames that stands, but a recording of 30000 caps it. A silent ambience is as long
  // as the dry take allows, possibly empty.
  std::int64_t end = last_active >= 0 ? last_active + 1 + frames_of(0.5, sample_rate) : 0;
  end = std::min<std::int64_t>(static_cast<std::int64_t>(frames), std::max(end, dry_kept_frames));
  const std::size_t kept = static_cast<std::size_t>(std::max<std::int64_t>(0, end));
  if (kept < frames) {
    AudioBuffer<float> cut(channels, kept);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::span<const float> src = amb.channel(c);
      std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(kept), cut.channel(c).begin());
    }
    amb = std::move(cut);
  }

  const std::int64_t tail = frames_of(0.05, sample_rate);
  // The peak is taken over the same 50 ms that the fade would cover, and a result no longer than
  // that is left unfaded.
  if (static_cast<std::int64_t>(kept) > tail && tail >= 0) {
    // A NaN in the window makes the peak NaN, which is not above the level.
    float peak = 0.0f;
    for (std::size_t c = 0; c < channels && !std::isnan(peak); ++c) {
      const std::span<const float> ch = amb.channel(c);
      for (std::size_t f = kept - static_cast<std::size_t>(tail); f < kept; ++f) {
        const float a = std::fabs(ch[f]);
        if (std::isnan(a)) {
          peak = a;
          break;
        }
        peak = std::max(peak, a);
      }
    }
    const bool sounding = peak > active;
    if (sounding) amb = apply_fade_out(amb, 0.05, sample_rate);
  }
  return amb;
}

AudioBuffer<float> cut_ambience_take(std::span<const float> ambience, std::int64_t dry_head_frames,
                                     std::int64_t dry_kept_frames, double sample_rate) {
  AudioBuffer<float> mono(1, ambience.size());
  std::copy(ambience.begin(), ambience.end(), mono.data());
  return cut_ambience_take(mono, dry_head_frames, dry_kept_frames, sample_rate);
}

// The template bodies live in this source file, so other sources can link only against the sample
// types listed here. Use with a further type needs its own line.
template std::vector<double> estimate_dc_offset(const AudioBuffer<float>&);
template std::vector<double> estimate_dc_offset(const AudioBuffer<double>&);
template std::vector<double> DcOffsetEstimator::operator()(const AudioBuffer<float>&);
template std::vector<double> DcOffsetEstimator::operator()(const AudioBuffer<double>&);
template std::vector<double> estimate_dc_offset(std::span<const float>);
template std::vector<double> estimate_dc_offset(std::span<const double>);
template AudioBuffer<float> apply_fade_out(const AudioBuffer<float>&, double, double);
template void fade_out_in_place(AudioBuffer<float>&, double, double);
template void fade_in_in_place(AudioBuffer<float>&, double, double);
template void fade_out_in_place(AudioBuffer<double>&, double, double);
template AudioBuffer<double> apply_fade_out(const AudioBuffer<double>&, double, double);

namespace {

// The largest magnitude of n floats, NaN passed over as std::max passes it;
// a float's magnitude widens exactly, so it is found among the floats, four
// at a time where the machine has SSE: its max answers its second operand
// (the running peak) for NaN. `squares`, when given, gets every sample's
// square added in order, the sum the one-at-a-time loop makes.
double peak_of(const float* d, std::size_t n, double* squares) {
  std::size_t i = 0;
  float peak = 0.0f;
#if defined(__SSE2__)
  // The mask clears the sign bit of each float, which gives its magnitude without a branch.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 acc = _mm_setzero_ps();
  if (!squares) {
    // Without the ordered sum the maxima need not wait for each other: four
    // running peaks side by side, met at the end (a max is the same in any
    // order, and none of them ever holds a NaN).
    __m128 acc1 = _mm_setzero_ps(), acc2 = _mm_setzero_ps(), acc3 = _mm_setzero_ps();
    for (; i + 16 <= n; i += 16) {
      // The running peak has to stay the second operand; swapped, a NaN sample would enter it.
      acc = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(d + i), magnitude), acc);
      acc1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(d + i + 4), magnitude), acc1);
      acc2 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(d + i + 8), magnitude), acc2);
      acc3 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(d + i + 12), magnitude), acc3);
    }
    acc = _mm_max_ps(_mm_max_ps(acc, acc1), _mm_max_ps(acc2, acc3));
  }
  // Takes the groups of four left by the wide loop, or all of them when squares are wanted. For 23
  // samples without squares, 16 go above, 4 here and 3 to the last loop.
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(d + i);
    acc = _mm_max_ps(_mm_and_ps(v, magnitude), acc);
    if (squares) {
      // The squares are added one by one in double, in sample order, so the sum does not depend on
      // whether the SSE branch was built.
      double sum = *squares;
      for (std::size_t k = i; k < i + 4; ++k) sum += static_cast<double>(d[k]) * static_cast<double>(d[k]);
      *squares = sum;
    }
  }
  // _mm_store_ps requires a 16-byte aligned address.
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc);
  for (const float lane : lanes) peak = std::max(peak, lane);
#endif
  for (; i < n; ++i) {
    peak = std::max(peak, std::fabs(d[i]));
    if (squares) *squares += static_cast<double>(d[i]) * static_cast<double>(d[i]);
  }
  return static_cast<double>(peak);
}

}  // namespace

double take_peak_amp(const AudioBuffer<float>& audio) {
  return peak_of(audio.data(), audio.channels() * audio.frames(), nullptr);
}

double take_peak_amp(std::span<const float> samples) { return peak_of(samples.data(), samples.size(), nullptr); }

double take_rms_amp(const AudioBuffer<float>& audio) { return take_levels(audio).rms; }

// RMS runs over the samples of all channels together: a stereo take with one channel at a constant
// 1.0 and the other silent gives about 0.707. A NaN sample turns the RMS into NaN while the peak
// passes over it. An empty take reads 0 for both.
TakeLevels take_levels(const AudioBuffer<float>& audio) {
  const std::size_t n = audio.channels() * audio.frames();
  double sum = 0.0;
  const double peak = peak_of(audio.data(), n, &sum);
  return {peak, n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n))};
}

// Amplitudes at or below the floor read -90 dB, which also keeps zero away from the logarithm; NaN
// fails the comparison and reads -90 too. An amplitude of 0.5 gives about -6.02 dB.
double take_level_db(double amp) { return amp > TAKE_LEVEL_FLOOR ? 20.0 * std::log10(amp) : -90.0; }

// Multiplies in double and rounds to float once; results beyond full scale are not clipped.
void scale_take(AudioBuffer<float>& audio, double factor) {
  float* d = audio.data();
  for (std::size_t i = 0, n = audio.channels() * audio.frames(); i < n; ++i)
    d[i] = static_cast<float>(static_cast<double>(d[i]) * factor);
}

// Cases not caught below return the audio unchanged: a mono take under "Mono" or "Auto", a stereo
// take under "Stereo" or "Auto", and any mode name not tested here.
AudioBuffer<float> fit_take_channels(AudioBuffer<float> audio, const std::string& channel_mode) {
  const std::size_t ch = audio.channels();
  if (channel_mode == "Mono" && ch > 1) {
    AudioBuffer<float> out(1, audio.frames());
    for (std::size_t f = 0; f < audio.frames(); ++f) {
      double sum = 0.0;
      for (std::size_t c = 0; c < ch; ++c) sum += audio.at(c, f);
      // The average, not the sum, so the mix cannot exceed the loudest channel: 0.8 and 0.4 become
      // 0.6.
      out.at(0, f) = static_cast<float>(sum / static_cast<double>(ch));
    }
    return out;
  }
  if (channel_mode == "Stereo" && ch == 1) {
    AudioBuffer<float> out(2, audio.frames());
    std::copy(audio.channel(0).begin(), audio.channel(0).end(), out.channel(0).begin());
    std::copy(audio.channel(0).begin(), audio.channel(0).end(), out.channel(1).begin());
    return out;
  }
  // Channels past the second are dropped here, not mixed in.
  if ((channel_mode == "Auto" || channel_mode == "Stereo") && ch > 2) {
    AudioBuffer<float> out(2, audio.frames());
    for (std::size_t c = 0; c < 2; ++c)
      std::copy(audio.channel(c).begin(), audio.channel(c).end(), out.channel(c).begin());
    return out;
  }
  return audio;
}

}  // namespace qm::sampling
