/*
 * Measures how many cents a sample lies away from its root key and derives a whole-cent
 * correction. measure() drives it: it trims, centres and scales the input, lets analysis_segment
 * choose a steady stretch, and has measure_frame add each frame's results to one FrameMeasures.
 * The frame values are then condensed to a single detune, which is rejected if it is too large or
 * if the YIN pitch estimates mostly contradict the partials. Rejected input is reported as a Json
 * object with success false and a reason. The public entry points differ in logging and in how
 * much of that result they pass on.
 */
#include "analysis/pitch_fine_tune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/pitch_partials.hpp"
#include "analysis/pitch_root_key.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::analysis {

namespace {

constexpr std::size_t FT_MAX_FRAMES = 24;
constexpr double FT_YIN_AGREE_CENTS = 30.0;
constexpr double FT_VIBRATO_SPREAD_CENTS = 20.0;
constexpr double FT_MAX_DETUNE_CENTS = 75.0;
constexpr std::int64_t MIN_RANGE = 1024;
constexpr std::size_t YIN_MAX_SAMPLES = 8192;

// Drops the fraction: 10 ms at 22050 Hz is 220.5 samples and becomes 220.
std::int64_t trunc_len(double x) { return static_cast<std::int64_t>(x); }

// Windows lie end to end without overlap. The caller must ensure that n_win * win does not exceed
// the signal; samples after the last full window are not read.
std::vector<double> window_rms(std::span<const double> mono, std::int64_t win, std::int64_t n_win) {
  std::vector<double> env(static_cast<std::size_t>(n_win));
  for (std::int64_t k = 0; k < n_win; ++k) {
    double sum = 0.0;
    for (std::int64_t i = k * win; i < (k + 1) * win; ++i)
      sum += mono[static_cast<std::size_t>(i)] * mono[static_cast<std::size_t>(i)];
    env[static_cast<std::size_t>(k)] = std::sqrt(sum / static_cast<double>(win));
  }
  return env;
}

// Evenly spread frame starts, at a hop of about half a frame, the last one
// exactly at the end of the segment.
std::vector<std::int64_t> frame_positions(std::int64_t seg_len, std::int64_t frame_len) {
  // Example: a segment of 10000 and a frame of 4096 leave a span of 5904, so by_hop is 5904 / 2048
  // + 1 = 3 and the starts are 0, 2952 and 5904. Long segments hit the cap of 24 frames, and the
  // hop grows instead.
  const std::int64_t span = seg_len - frame_len;
  const std::int64_t by_hop = span / std::max<std::int64_t>(1, frame_len / 2) + 1;
  const auto count =
      static_cast<std::int64_t>(std::min<std::int64_t>(FT_MAX_FRAMES, std::max<std::int64_t>(1, by_hop)));
  // Also keeps count - 1 below from being zero.
  if (span <= 0 || count == 1) return {0};
  std::vector<std::int64_t> pos(static_cast<std::size_t>(count));
  const double step = static_cast<double>(span) / static_cast<double>(count - 1);
  for (std::int64_t i = 0; i < count; ++i)
    pos[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(static_cast<double>(i) * step);
  // Truncating the product may land one sample short, so the last start is set exactly.
  pos.back() = span;
  return pos;
}

// The vectors cents, weights, inharms and partial_counts grow together, one entry per accepted
// frame, and share their index. yin_hz can be shorter: it has one entry per yin_checked.
struct FrameMeasures {
  std::vector<double> cents, weights, inharms, partial_counts, yin_hz;
  std::int64_t yin_checked = 0;
  std::int64_t yin_agree = 0;
};

// Either adds a whole frame to m or leaves it untouched: every early return comes before the first
// push. The window must be as long as the frame.
void measure_frame(std::span<const double> frame, int sample_rate, double f_expected, std::span<const double> window,
                   FrameMeasures& m) {
  double sq = 0.0;
  for (double v : frame) sq += v * v;
  const double rms = std::sqrt(sq / static_cast<double>(frame.size()));
  // The signal was scaled to a peak of 1, so this floor is relative to the loudest sample, 80 dB
  // below it.
  if (rms < 0.0001) return;
  const std::optional<FramePartials> partials = frame_partials(frame, sample_rate, f_expected, window);
  if (!partials) return;
  const double c = 1200.0 * std::log2(partials->f1 / f_expected);
  // Written as a negated comparison so that NaN is rejected too. The limit is wider than the final
  // 75 cents, so that a sample 100 cents off is still measured and reported as such.
  if (!(std::fabs(c) <= 150.0)) return;

  // YIN sees at most the first 8192 samples, even where the partials were measured on a longer
  // frame.
  const std::size_t yin_len = std::min(frame.size(), YIN_MAX_SAMPLES);
  std::vector<float> head(yin_len);
  for (std::size_t i = 0; i < yin_len; ++i) head[i] = static_cast<float>(frame[i]);
  const FramePitch yin = yin_frame(head, sample_rate);
  if (yin.freq && *yin.freq != 0.0 && yin.score >= 0.5) {
    m.yin_hz.push_back(*yin.freq);
    double diff = 1200.0 * std::log2(*yin.freq / partials->f1);
    // An octave error of YIN is no disagreement about the tuning.
    diff -= 1200.0 * round_half_even(diff / 1200.0);
    ++m.yin_checked;
    // The tolerance grows by the width of one lag step, as a lag-based estimate gets coarser with
    // pitch. At 44100 Hz, a 441 Hz tone has a lag of 100 and adds about 17 cents to the 30; at
    // 4410 Hz the lag is 10 and adds about 165.
    const double lag = static_cast<double>(sample_rate) / partials->f1;
    const double tol = FT_YIN_AGREE_CENTS + 1200.0 * std::log2((lag + 1.0) / lag);
    if (std::fabs(diff) <= tol) ++m.yin_agree;
  }
  // The frame counts even when YIN disagreed or gave no usable answer; the vote is weighed later
  // over all frames.
  m.cents.push_back(c);
  m.weights.push_back(partials->weight * rms);
  m.inharms.push_back(partials->inharm);
  m.partial_counts.push_back(static_cast<double>(partials->n_part));
}

// Returns the first value, in ascending order, at which the running weight reaches half the total.
// Values 1, 2, 10 with weights 1, 1, 3 accumulate to 1, 2, 5; half is 2.5, so the answer is 10.
// Both vectors must be equally long and not empty.
double weighted_median(const std::vector<double>& values, const std::vector<double>& weights) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> cum(order.size());
  double run = 0.0;
  for (std::size_t i = 0; i < order.size(); ++i) cum[i] = run += weights[order[i]];
  std::size_t idx = static_cast<std::size_t>(std::lower_bound(cum.begin(), cum.end(), cum.back() / 2.0) - cum.begin());
  idx = std::min(idx, order.size() - 1);
  return values[order[idx]];
}

bool all_finite(std::span<const double> samples) {
  return std::all_of(samples.begin(), samples.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// Prefers the loop, then the sustained part after the attack, then the whole signal if it is too
// short to judge. The samples are copied, and the source label ends up in the report. min_len is
// the frame length the caller would like to use.
AnalysisSegment analysis_segment(std::span<const double> mono, double sample_rate,
                                 std::optional<std::pair<std::int64_t, std::int64_t>> loop, std::int64_t min_len) {
  const auto len = static_cast<std::int64_t>(mono.size());
  if (loop) {
    // The end is clamped against the clamped start, so seg_len cannot be negative. A loop under 5
    // ms or 64 samples is passed over for the search below.
    const std::int64_t ls = std::clamp<std::int64_t>(loop->first, 0, len);
    const std::int64_t le = std::clamp<std::int64_t>(loop->second, ls, len);
    const std::int64_t seg_len = le - ls;
    const std::int64_t loop_min = std::max<std::int64_t>(64, trunc_len(0.005 * sample_rate));
    if (seg_len >= loop_min) {
      std::span<const double> seg = mono.subspan(static_cast<std::size_t>(ls), static_cast<std::size_t>(seg_len));
      if (seg_len >= 3 * min_len) return {{seg.begin(), seg.end()}, "loop"};
      // A short loop is repeated whole until it fills three frames: with min_len 4096 and a loop
      // of 1000 samples, 12288 / 1000 rounds up to 13 passes, or 13000 samples.
      const auto reps =
          static_cast<std::int64_t>(std::ceil(3.0 * static_cast<double>(min_len) / static_cast<double>(seg_len)));
      AnalysisSegment out{{}, "loop"};
      out.samples.reserve(static_cast<std::size_t>(reps * seg_len));
      for (std::int64_t r = 0; r < reps; ++r) out.samples.insert(out.samples.end(), seg.begin(), seg.end());
      return out;
    }
  }

  const std::int64_t win = std::max<std::int64_t>(64, trunc_len(0.01 * sample_rate));
  const std::int64_t n_win = len / win;
  if (n_win < 3) return {{mono.begin(), mono.end()}, "whole"};

  const std::vector<double> env = window_rms(mono, win, n_win);
  const std::size_t peak_i = argmax(std::span<const double>(env));
  const double peak = env[peak_i];
  // The onset is the first window at a tenth of the peak level.
  std::int64_t onset_i = 0;
  for (std::size_t k = 0; k < env.size(); ++k) {
    if (env[k] >= 0.1 * peak) {
      onset_i = static_cast<std::int64_t>(k);
      break;
    }
  }
  // Skips the attack: starts two windows past the loudest one or about 80 ms after the onset,
  // whichever is later.
  std::int64_t begin = std::max(static_cast<std::int64_t>(peak_i) + 2,
                                onset_i + trunc_len(0.08 * sample_rate / static_cast<double>(win)));
  std::int64_t finish = n_win;
  // Searching from the back finds the last window at 15 percent of the peak, so a quiet dip in the
  // middle does not cut the segment short.
  for (std::size_t k = env.size(); k-- > 0;) {
    if (env[k] >= 0.15 * peak) {
      finish = static_cast<std::int64_t>(k) + 1;
      break;
    }
  }
  // If too little remains for one frame, or fewer than three windows, length wins over a clean
  // start and only two windows after the onset are skipped.
  if (finish - begin < std::max<std::int64_t>(3, min_len / win)) begin = onset_i + 2;
  begin = std::min(begin, n_win - 1);
  const std::int64_t max_len = trunc_len(3.0 * sample_rate);
  const std::int64_t from = begin * win;
  const std::int64_t to = std::min(finish * win, from + max_len);
  // When the level falls below the limit before the chosen start, nothing is left. measure() turns
  // the empty segment into a failure, since its frame length never drops to zero.
  if (to <= from) return {{}, "sustain"};
  return {{mono.begin() + from, mono.begin() + to}, "sustain"};
}

// Mixes down by averaging. The index shows the layout: all frames of one channel, then the next
// channel. Audio without channels becomes an empty signal, which is then refused as too short.
Json measure_fine_tune(const AudioBuffer<double>& audio, int sample_rate, std::optional<double> root_key,
                       const FineTuneOptions& options) {
  std::vector<double> mono(audio.channels() == 0 ? 0 : audio.frames());
  for (std::size_t f = 0; f < mono.size(); ++f) {
    double sum = 0.0;
    for (std::size_t c = 0; c < audio.channels(); ++c) sum += audio.data()[c * audio.frames() + f];
    mono[f] = sum / static_cast<double>(audio.channels());
  }
  return measure_fine_tune(std::span<const double>(mono), sample_rate, root_key, options);
}

namespace {

// The measurement itself; `log` false leaves the log alone (a refinement
// inside another analysis, whose own line says what it found).
Json measure(std::span<const double> input, int sample_rate, std::optional<double> root_key_arg,
             const FineTuneOptions& options, bool log) {
  // Shadows the namespace function so that the returns below obey the log switch. With log false
  // the partial report is dropped, and only the reason survives.
  const auto pitch_failure = [log](const std::string& reason, const Json& partial = Json::object()) {
    return log ? analysis::pitch_failure(reason, partial) : Json{{"success", false}, {"reason", reason}};
  };
  // The key is judged after truncation: 60.7 is used as 60, and 127.9 still passes as 127. Testing
  // for finite values and range first keeps the integer cast below well defined.
  if (!root_key_arg || !std::isfinite(*root_key_arg) || std::trunc(*root_key_arg) < 0.0 ||
      std::trunc(*root_key_arg) > 127.0)
    return pitch_failure("Region has no root key");
  const auto root_key = static_cast<std::int64_t>(*root_key_arg);
  const double rate = static_cast<double>(sample_rate);

  const auto total = static_cast<std::int64_t>(input.size());
  // A negative start counts as 0, and an end of zero or less means the end of the signal. A start
  // past the end makes the difference negative, so the length test must precede the iterator
  // arithmetic.
  const std::int64_t t0 = options.start ? std::max<std::int64_t>(0, *options.start) : 0;
  const std::int64_t t1 = options.end && *options.end > 0 ? std::min(total, *options.end) : total;
  if (t1 - t0 < MIN_RANGE) return pitch_failure("Sample too short to measure tuning");
  std::vector<double> range(input.begin() + t0, input.begin() + t1);
  if (!all_finite(range)) return pitch_failure("Sample holds invalid (non-finite) values");
  // The mean goes first, so that a constant offset counts neither as signal nor towards the peak
  // used for scaling.
  const double mean = std::accumulate(range.begin(), range.end(), 0.0) / static_cast<double>(range.size());
  double peak = 0.0;
  for (double& v : range) {
    v -= mean;
    peak = std::max(peak, std::fabs(v));
  }
  if (peak < 1e-6) return pitch_failure("Sample is completely silent");
  for (double& v : range) v /= peak;
  const auto n = static_cast<std::int64_t>(range.size());

  const double f_expected = options.a4_hz * std::pow(2.0, static_cast<double>(root_key - MIDI_A4) / 12.0);
  // The factor 1.1 leaves headroom for a sharp sample. At 22050 Hz the limit is 9922.5 Hz, so
  // expected pitches from about 9020 Hz upwards are refused.
  if (f_expected * 1.1 >= 0.45 * rate || f_expected < 15.0)
    return pitch_failure("Root key is outside the measurable range for this sample rate");

  std::optional<std::pair<std::int64_t, std::int64_t>> loop;
  if (options.loop_start && options.loop_end) {
    // Loop points arrive relative to the full signal and are shifted into the trimmed range. An
    // end one past the range is accepted and cut to n; a loop reaching further out is ignored, not
    // shortened.
    const std::int64_t ls = *options.loop_start - t0, le = *options.loop_end - t0;
    if (0 <= ls && ls < le && le <= n + 1) loop = std::make_pair(ls, std::min(le, n));
  }

  // Aims at 80 ms or ten periods of the expected pitch, whichever is longer: at 48000 Hz that is
  // 3840 samples for 440 Hz, but 24000 for 20 Hz.
  const std::int64_t want = pow2_at_least(std::max(0.08 * rate, 10.0 * rate / f_expected));
  std::int64_t frame_len = std::min<std::int64_t>(std::max<std::int64_t>(want, 2048), 65536);
  const AnalysisSegment seg = analysis_segment(range, rate, loop, frame_len);
  const auto seg_len = static_cast<std::int64_t>(seg.samples.size());
  while (frame_len > seg_len && frame_len > 1024) frame_len /= 2;
  // Halving stops at 1024 samples, and the frame must still hold three expected periods. At 48000
  // Hz a 1024-sample frame therefore serves only pitches from about 141 Hz upwards.
  if (frame_len > seg_len || static_cast<double>(frame_len) * f_expected / rate < 3.0)
    return pitch_failure("Not enough sustained audio to measure tuning",
                         Json{{"analysisSource", seg.source}, {"analysisSamples", seg_len}});

  // Built after the halving, since its length has to match the final frame; all frames share it.
  const std::vector<double> window = blackman_harris(static_cast<std::size_t>(frame_len));
  const std::vector<std::int64_t> positions = frame_positions(seg_len, frame_len);
  FrameMeasures m;
  for (std::int64_t pos : positions)
    measure_frame(std::span<const double>(seg.samples)
                      .subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(frame_len)),
                  sample_rate, f_expected, window, m);

  // Assembled before the next check so that a failure can carry these figures as well.
  Json report{{"analysisSource", seg.source},
              {"frameLength", frame_len},
              {"framesAnalysed", positions.size()},
              {"framesUsed", m.cents.size()},
              {"expectedHz", round_to(f_expected, 4)}};
  // Three usable frames are needed, or all of them when the segment gave fewer than three. This
  // also guarantees a non-empty list for the medians below.
  if (m.cents.size() < std::min<std::size_t>(3, positions.size()))
    return pitch_failure("No stable pitch found — unpitched, noisy or polyphonic sample", report);

  const double centre = weighted_median(m.cents, m.weights);
  std::vector<double> deviations;
  for (double c : m.cents) deviations.push_back(std::fabs(c - centre));
  // The factor turns a median absolute deviation into the standard deviation of normally
  // distributed data. A median deviation of 15 cents gives about 22.2 and counts as vibrato; 13
  // gives about 19.3 and does not.
  const double spread = 1.4826 * median(deviations);
  const bool vibrato = spread > FT_VIBRATO_SPREAD_CENTS;
  double detune = centre;
  // A swinging pitch spends most of its time near its extremes, where a median can settle on one
  // side; the weighted mean stays nearer the middle of the swing.
  if (vibrato) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < m.cents.size(); ++i) {
      num += m.weights[i] * m.cents[i];
      den += m.weights[i];
    }
    detune = num / den;
  }
  const double inharmonicity = round_to(median(m.inharms), 6);
  report["spreadCents"] = round_to(spread, 2);
  report["vibrato"] = vibrato;
  report["inharmonicity"] = inharmonicity;
  report["partials"] = static_cast<std::int64_t>(median(m.partial_counts));
  report["yinChecked"] = m.yin_checked;
  report["yinAgree"] = m.yin_agree;

  const std::string root_note = midi_to_note_name(static_cast<double>(root_key));
  // Fewer than three YIN readings cannot overrule the partials. With four, two agreeing are
  // enough; with three, a single one is not.
  if (m.yin_checked >= 3 && static_cast<double>(m.yin_agree) < 0.5 * static_cast<double>(m.yin_checked)) {
    // If no note can be derived, the NaN makes the comparison below false, and the general
    // disagreement message is returned instead of a wrong note name.
    const double heard_midi = hz_to_midi(median(m.yin_hz)).value_or(std::nan(""));
    if (std::fabs(heard_midi - static_cast<double>(root_key)) * 100.0 > FT_MAX_DETUNE_CENTS) {
      const std::string note = midi_to_note_name(round_half_even(heard_midi));
      report["heardNote"] = note;
      return pitch_failure("Sounds like " + note + ", but the root key is " + root_note +
                               " — fix the root key first (Detect Root Key)",
                           report);
    }
    return pitch_failure("Pitch estimators disagree — sample needs manual tuning", report);
  }
  if (std::fabs(detune) > FT_MAX_DETUNE_CENTS)
    return pitch_failure(fmt::format("Pitch is {:+.0f} cents from the root key — check the root key first", detune),
                         report);

  const double pitch_hz = f_expected * std::exp2(detune / 1200.0);
  if (log)
    log_line("FINE TUNE", fmt::format("root={} detune={:+.2f}c src={} frames={} spread={:.1f}c B={}", root_note, detune,
                                      seg.source, m.cents.size(), spread, float_text(inharmonicity)));
  // The correction runs against the error: a sample 12.3 cents sharp gets a fineTune of -12.
  const double fine = std::clamp(-round_half_even(detune), -100.0, 100.0);
  // Vibrato does not fail the measurement; it only sets needsReview. detuneCents keeps the sign of
  // the error, opposite to fineTune.
  return Json{{"success", true},
              {"rootKey", root_key},
              {"detuneCents", round_to(detune, 2)},
              {"fineTune", static_cast<std::int64_t>(fine)},
              {"pitchHz", round_to(pitch_hz, 4)},
              {"needsReview", vibrato},
              {"report", std::move(report)}};
}

}  // namespace

Json measure_fine_tune(std::span<const double> input, int sample_rate, std::optional<double> root_key_arg,
                       const FineTuneOptions& options) {
  return measure(input, sample_rate, root_key_arg, options, true);
}

// Runs the same measurement with default options and no logging. Each failure becomes nullopt,
// including a detune beyond 75 cents, so a returned value lies within that limit and is rounded to
// two decimals.
std::optional<double> partial_detune_cents(std::span<const double> mono, int sample_rate, std::int64_t root_key) {
  const Json r = measure(mono, sample_rate, static_cast<double>(root_key), {}, false);
  if (!r.value("success", false)) return std::nullopt;
  return r["detuneCents"].get<double>();
}

}  // namespace qm::analysis
