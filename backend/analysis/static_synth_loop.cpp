/*
 * Decides whether a sustain is regular enough for the synth quick loop and runs that search only
 * if it is. The period and length are tested first, then the waveform near the start is compared
 * with two later places, then the level at three places. The first failed test ends the work with
 * nullopt. The quick loop chooses its own region, so its answer is checked against the sustain at
 * the end.
 */
#include "analysis/static_synth_loop.hpp"

#include <algorithm>

#include "analysis/loop_candidates.hpp"
#include "analysis/loop_period.hpp"
#include "analysis/synth_quick_loop.hpp"

namespace qm::analysis {

Json StaticSynthLoopResult::to_json() const {
  Json j = Json::object();
  j["loop_start"] = loop_start;
  j["loop_end"] = loop_end;
  j["period"] = period;
  j["crossfade_length"] = crossfade_length;
  return j;
}

std::optional<StaticSynthLoopResult> auto_static_synth_loop(const FramesChannels& fc, double sample_rate,
                                                            std::int64_t sustain_start, std::int64_t sustain_end,
                                                            std::optional<std::int64_t> mod_period,
                                                            bool zero_crossing) {
  // A level modulation makes whole-period loops pulse: leave those to the
  // full search.
  if (mod_period.has_value()) return std::nullopt;
  const auto estimate =
      estimate_period(fc, sample_rate, static_cast<double>(sustain_start), static_cast<double>(sustain_end));
  if (!estimate.has_value() || *estimate < 2) return std::nullopt;
  const std::int64_t period = *estimate;
  const std::int64_t length = sustain_end - sustain_start;
  // Both limits must hold: with a period of 100 at 48000 Hz, eight periods are only 800 frames, so
  // 0.3 s = 14400 decides.
  if (length < std::max(8 * period, trunc_int(0.3 * sample_rate))) return std::nullopt;

  const std::vector<double> sig = mono(fc).to_double();
  // Four periods, but at least 256 frames, at most 8192 and never over a third of the sustain:
  // period 100 in 14400 frames gives 400.
  const std::int64_t win = std::min({std::max<std::int64_t>(4 * period, 256), length / 3, std::int64_t{8192}});
  if (win < 64) return std::nullopt;
  const auto window = [&](std::int64_t p) {
    return SignalView(sig).slice(static_cast<std::size_t>(p), static_cast<std::size_t>(p + win));
  };
  const std::vector<double> base = window(sustain_start).to_double();
  // A nearly silent reference has no waveform worth comparing.
  if (rms(SignalView(base)) < 1e-05) return std::nullopt;

  const auto position = [&](double frac) {
    // The fraction is taken of length - win, so that a window placed here still ends inside the
    // sustain.
    return sustain_start + trunc_int(static_cast<double>(length - win) * frac);
  };
  for (double frac : {0.45, 0.85}) {
    const std::int64_t center = position(frac);
    // One period to either side is enough to meet the reference in phase, wherever the centre
    // falls in the cycle. The upper bound keeps the last window inside the sustain.
    const std::int64_t lo = std::max(sustain_start, center - period);
    const std::int64_t hi = std::min(sustain_end - win, center + period);
    if (hi <= lo) return std::nullopt;
    const NccResult ncc = ncc_search(SignalView(sig), SignalView(base), lo, hi);
    if (!ncc.curve.has_value() || ncc.curve->empty()) return std::nullopt;
    double best = (*ncc.curve)[0];
    for (double v : *ncc.curve) best = keep_max(best, v);
    if (best < 0.97) return std::nullopt;
  }

  double lowest = 0.0, highest = 0.0;
  bool first = true;
  for (double frac : {0.0, 0.45, 0.85}) {
    const double level = rms(window(position(frac)));
    lowest = first ? level : keep_min(lowest, level);
    highest = first ? level : keep_max(highest, level);
    first = false;
  }
  // The loudest window may be at most 20 percent above the quietest: with 0.10 as the lowest, 0.13
  // is refused. The small constant absorbs rounding.
  if (highest > lowest * 1.2 + 1e-12) return std::nullopt;

  QuickLoopOptions quick_options;
  quick_options.zero_crossing = zero_crossing;
  const QuickLoopResult quick = find_synth_quick_loop(fc, sample_rate, quick_options);
  if (!quick.success) return std::nullopt;
  const std::int64_t s = *quick.loop_start, e = *quick.loop_end;
  // No search range was passed, so the quick loop may lie partly outside this sustain. The end is
  // exclusive and may equal sustain_end.
  if (s < sustain_start || e > sustain_end || e - s < 2 * period) return std::nullopt;
  return StaticSynthLoopResult{s, e, *quick.period, quick.crossfade_length};
}

}  // namespace qm::analysis
