/*
 * Finds the steady stretch of a sample from its loudness envelope. The audio is reduced to a
 * coarse signal, folded to one magnitude per frame and measured in overlapping windows, and the
 * attack and sustain limits are then searched as envelope indices. Only at the end do hop and
 * coarse factor turn those indices back into full-resolution frames, where the percentage bounds
 * are applied once more.
 */
#include "analysis/loop_sustain.hpp"

#include <algorithm>
#include <limits>

#include "common/numeric.hpp"

namespace qm::analysis {

Json SustainRecord::to_json() const {
  Json out = Json::object();
  out["attack_end"] = attack_end;
  out["sustain_start"] = sustain_start;
  out["sustain_end"] = sustain_end;
  return out;
}

std::vector<double> channel_magnitude(const FramesChannels& fc) {
  const std::size_t frames = fc.frames(), channels = fc.channels();
  std::vector<double> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const double v = fc(f, ch);
      sum += v * v;
    }
    out[f] = std::sqrt(channels ? sum / static_cast<double>(channels) : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

FrameStats frame_stats(const SignalView& sig, double sample_rate) {
  FrameStats st;
  // 25 ms and 10 ms, with minimums that matter at low rates: 44100 Hz gives 1102 and 441, but
  // 11025 Hz gives 275 and 128, so a hop is not always 10 ms.
  st.frame = std::max<std::int64_t>(256, trunc_int(0.025 * sample_rate));
  st.hop = std::max<std::int64_t>(128, trunc_int(0.01 * sample_rate));
  const auto n = static_cast<std::int64_t>(sig.size());
  if (n < st.frame) {
    st.rms = {rms(sig)};
    st.flux = {0.0};
    return st;
  }
  // c[i] is the sum of the first i squares, so the energy of a window is one subtraction whatever
  // its length.
  std::vector<double> c(static_cast<std::size_t>(n) + 1, 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = sig[static_cast<std::size_t>(i)];
    c[static_cast<std::size_t>(i) + 1] = c[static_cast<std::size_t>(i)] + v * v;
  }
  // Whole windows only: 44100 samples at 44100 Hz give 98, and a remainder shorter than one hop is
  // not measured.
  const std::int64_t count = (n - st.frame) / st.hop + 1;
  st.rms.resize(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t t = k * st.hop;
    double d = c[static_cast<std::size_t>(t + st.frame)] - c[static_cast<std::size_t>(t)];
    if (d < 0.0) d = 0.0;  // a NaN stays NaN
    st.rms[static_cast<std::size_t>(k)] = std::sqrt(d / static_cast<double>(st.frame));
  }
  st.flux.assign(st.rms.size(), 0.0);
  return st;
}

namespace {
// A NaN is returned as soon as it is met, since the plain comparison would pass over it.
double nan_max(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double m = v[0];
  for (double x : v) {
    if (std::isnan(x)) return x;
    if (x > m) m = x;
  }
  return m;
}

}  // namespace

std::optional<SustainRecord> detect_stable_sustain(const ArrayView& audio, double sample_rate, double start_pct,
                                                   double end_pct, bool hard_bounds) {
  const FramesChannels fc = to_frames_channels(audio).fc;
  const CoarseSignal coarse = coarse_audio(fc, sample_rate);
  const std::vector<double> sig = channel_magnitude(coarse.audio);
  const auto frames = static_cast<std::int64_t>(fc.frames());
  const FrameStats st = frame_stats(sig, coarse.rate);
  const std::vector<double>& env = st.rms;
  const double max_rms = nan_max(env);
  if (frames < trunc_int(0.2 * sample_rate) || max_rms < 1e-05) return std::nullopt;

  const auto L = static_cast<std::int64_t>(env.size());
  const std::int64_t scale = coarse.factor, hop = st.hop, frame = st.frame;
  std::int64_t attack_frame = 0;
  // The attack ends 50 ms, and at least two envelope frames, after the level first reaches 55% of
  // its peak. At 11025 Hz with a hop of 128 that adds 4 frames.
  for (std::int64_t i = 0; i < L; ++i) {
    if (env[static_cast<std::size_t>(i)] >= 0.55 * max_rms) {
      attack_frame =
          std::min(L - 1, i + std::max<std::int64_t>(2, trunc_int(0.05 * coarse.rate / static_cast<double>(hop))));
      break;
    }
  }
  std::int64_t user_start = 0, user_end = L - 1;
  if (hard_bounds) {
    user_start = trunc_int(static_cast<double>(L) * (start_pct / 100.0));
    user_end = trunc_int(static_cast<double>(L) * (end_pct / 100.0));
  }
  std::int64_t lo = std::max({attack_frame, user_start, trunc_int(0.12 * coarse.rate / static_cast<double>(hop))});
  std::int64_t hi = std::min(std::max(lo + 4, user_end), L - 1);
  // Happens when lo lies too near the end of the envelope. With L = 10 and lo = 8, hi is 9, and
  // the range falls back to 2 to 9.
  if (hi <= lo + 3) {
    lo = std::max<std::int64_t>(0, trunc_int(0.2 * static_cast<double>(L)));
    hi = std::min(std::max(lo + 4, trunc_int(0.9 * static_cast<double>(L))), L - 1);
  }
  std::vector<double> body;
  for (std::int64_t i = std::max<std::int64_t>(lo, 0); i <= hi && i < L; ++i)
    body.push_back(env[static_cast<std::size_t>(i)]);
  // The median keeps a short peak or dip in the body from moving the threshold.
  const double floor = keep_max(median(body) * 0.3, max_rms * 0.06);

  std::int64_t s = lo, e = hi;
  while (s < e && env[static_cast<std::size_t>(s)] < floor) ++s;
  while (e > s && env[static_cast<std::size_t>(e)] < floor) --e;
  // Trimming only shortens the range from its ends; if it leaves next to nothing, the untrimmed
  // range is used.
  if (e <= s + 3) {
    s = lo;
    e = hi;
  }
  std::int64_t hard_start = 0, hard_end = frames;
  if (hard_bounds) {
    hard_start = std::max<std::int64_t>(0, trunc_int(static_cast<double>(frames) * (start_pct / 100.0)));
    hard_end = trunc_int(static_cast<double>(frames) * (end_pct / 100.0));
  }
  // An index marks where its window begins, so the end also needs the window's length: e = 80, hop
  // 128, frame 275 and scale 4 give (10240 + 275) * 4 = 42060.
  const std::int64_t detected_start = s * hop * scale;
  const std::int64_t detected_end = (e * hop + frame) * scale;
  // An end bound that would leave 100 ms or less after the start is dropped in favour of the end
  // of the audio.
  if (hard_end <= std::max(detected_start, hard_start) + trunc_int(0.1 * sample_rate)) hard_end = frames;

  SustainRecord rec;
  rec.attack_end = std::min(frames, attack_frame * hop * scale);
  rec.sustain_start = std::max({std::int64_t{0}, detected_start, hard_start});
  rec.sustain_end = std::min({frames, detected_end, hard_end});
  return rec;
}

std::optional<SustainRecord> detect_stable_sustain(const FramesChannels& fc, double sample_rate, double start_pct,
                                                   double end_pct, bool hard_bounds) {
  return detect_stable_sustain(ArrayView::of(fc), sample_rate, start_pct, end_pct, hard_bounds);
}

}  // namespace qm::analysis
