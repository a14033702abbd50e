/*
 * Finds the root key of a recording by collecting many short pitch readings and letting them vote.
 * detect_root_key cuts out the range, removes the offset, normalises, skips the attack and hands
 * the rest to scan_frames, which keeps a weighted candidate for each frame that passes its tests.
 * The weighted median of the candidates gives the pitch, which is then checked for an octave error
 * and refined by the partial measurement. Each stage relies on the checks before it, and a failed
 * check leaves through pitch_failure, so the order of the steps matters.
 */
#include "analysis/pitch_root_key.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "analysis/pitch_fine_tune.hpp"
#include "analysis/pitch_spectral.hpp"
#include "analysis/pitch_units.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::analysis {

namespace {

constexpr double SEMITONE_RATIO = 1.0594630943592953;
// Used twice: the spread above which the warning is given is also the one at which the stability
// share of the reliability reaches zero.
constexpr double UNSTABLE_CENTS = 35.0;
constexpr double UNCERTAIN_RELIABILITY = 0.55;
constexpr std::size_t MIN_CANDIDATES = 5;
const char* const UNSTABLE_WARNING = "Pitch is unstable. Review manually.";
const char* const UNCERTAIN_WARNING = "Root key uncertain. Review manually.";

struct Candidate {
  double freq;
  double weight;
};

// Reads the channels as consecutive blocks of frames() samples and sums in T, so double input is
// rounded to float only once. Without channels the result is empty, which the span overload
// refuses as an invalid range.
template <typename T>
std::vector<float> channel_mean(const AudioBuffer<T>& audio) {
  std::vector<float> mono(audio.channels() == 0 ? 0 : audio.frames());
  for (std::size_t f = 0; f < mono.size(); ++f) {
    T sum = 0;
    for (std::size_t c = 0; c < audio.channels(); ++c) sum += audio.data()[c * audio.frames() + f];
    mono[f] = static_cast<float>(sum / static_cast<T>(audio.channels()));
  }
  return mono;
}

// Frame pitch and its confidence from YIN, falling back to the spectral
// estimate only when YIN is not confident; none when neither will do.
std::optional<Candidate> choose_frame_pitch(const FramePitch& yin, const FramePitch& hps) {
  if (yin.freq && yin.score >= 0.45) {
    double conf = yin.score;
    if (hps.freq) {
      const double ratio = std::max(*yin.freq, *hps.freq) / std::min(*yin.freq, *hps.freq);
      // Two independent estimates less than a semitone apart support each other: 440 and 460 Hz
      // differ by a factor of 1.045, so a YIN score of 0.6 becomes 0.7. Disagreement costs
      // nothing.
      if (ratio < SEMITONE_RATIO) conf = std::min(1.0, conf + 0.1);
    }
    return Candidate{*yin.freq, conf};
  }
  // The spectral estimate is marked down, and scan_frames asks for a weight of 0.5, so without YIN
  // a frame needs a spectral score of about 0.77 to survive there.
  if (hps.freq && hps.score >= 0.15) return Candidate{*hps.freq, hps.score * 0.65};
  return std::nullopt;
}

struct FrameScan {
  std::vector<Candidate> candidates;
  std::size_t high_zcr = 0;
};

// Needs count to be at least 1 and the last frame to end inside audio; the caller's frame formula
// and its test for zero frames see to both.
FrameScan scan_frames(std::span<const float> audio, std::size_t frame_size, std::size_t hop, std::size_t count,
                      int sample_rate, double f_lo, double f_hi, bool use_hps) {
  std::vector<double> energies(count);
  for (std::size_t i = 0; i < count; ++i) energies[i] = block_rms(audio.subspan(i * hop, frame_size));
  double peak_e = energies[0];
  for (double e : energies) peak_e = nan_max(peak_e, e);
  // Frames below 15% of the loudest RMS, about 16.5 dB down, are left out, so a fading tail does
  // not vote. They still count in the caller's frame total and lower the valid ratio.
  const double e_thresh = 0.15 * peak_e;

  FrameScan scan;
  for (std::size_t i = 0; i < count; ++i) {
    if (energies[i] < e_thresh) continue;
    const std::span<const float> frame = audio.subspan(i * hop, frame_size);
    if (zero_crossing_rate(frame) > 0.22) {
      // Counted, not just skipped, because the caller tells noise from other failures by the share
      // of these frames.
      ++scan.high_zcr;
      continue;
    }
    const FramePitch yin = yin_frame(frame, sample_rate);
    std::optional<HannSpectrum> spectrum;
    FramePitch hps;
    if (use_hps) {
      spectrum.emplace(frame, sample_rate);
      hps = hps_frame(*spectrum);
    }
    const std::optional<Candidate> chosen = choose_frame_pitch(yin, hps);
    if (!chosen || chosen->weight < 0.5) continue;
    if (!(f_lo <= chosen->freq && chosen->freq <= f_hi)) continue;
    // In fast mode the spectrum is built only here, after the cheaper tests; otherwise the one
    // made for the spectral estimate is reused.
    if (!spectrum) spectrum.emplace(frame, sample_rate);
    const double freq = octave_guard(chosen->freq, *spectrum);
    const double h = harmonicity(*spectrum, freq);
    if (h < 0.4) continue;
    // Harmonicity scales the weight between 0.7 (at the 0.4 limit) and 1: a weight of 0.8 with
    // harmonicity 0.6 is stored as 0.64.
    scan.candidates.push_back({freq, chosen->weight * (0.5 + 0.5 * h)});
  }
  return scan;
}

double population_std(const std::vector<double>& values) {
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  double sq = 0.0;
  for (double v : values) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / static_cast<double>(values.size()));
}

bool all_finite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
}

// Index of the first envelope window below 85% of the loudest, searched at
// most 40 windows from the loudest one. When none is, the sound holds its
// level: the loudest window of a steady tone is loudest only by rounding and
// may lie anywhere, even at the very end, so the attack ends where the sound
// first reached 85% of that level instead.
std::size_t attack_end_window(const std::vector<double>& env) {
  const std::size_t peak_win = argmax(std::span<const double>(env));
  const std::size_t stop = std::min(env.size(), peak_win + 40);
  // For 0.2, 0.9, 1.0, 0.95, 0.8 the loudest window is 2 and the answer 4. For 0.5, 0.9, 1.0, 0.98
  // nothing falls below 0.85, and the second loop answers 1.
  for (std::size_t i = peak_win; i < stop; ++i)
    if (env[i] < 0.85 * env[peak_win]) return i;
  for (std::size_t i = 0; i < peak_win; ++i)
    if (env[i] >= 0.85 * env[peak_win]) return i;
  return peak_win;
}

}  // namespace

Json pitch_failure(const std::string& reason, const Json& partial) {
  log_line("PITCH", "FAILED: " + reason);
  // Works on a copy, so the caller's record stays as it was; anything but an object is replaced by
  // an empty one before the key is added.
  Json report = partial.is_object() ? partial : Json::object();
  report["failureReason"] = reason;
  return Json{{"success", false},           {"reason", reason},    {"confidence", 0.0},
              {"reliabilityScore", 0.0},    {"needsReview", true}, {"warnings", Json::array({reason})},
              {"report", std::move(report)}};
}

Json detect_root_key(const AudioBuffer<double>& audio, int sample_rate, const RootKeyOptions& options) {
  const std::vector<float> mono = channel_mean(audio);
  return detect_root_key(std::span<const float>(mono), sample_rate, options);
}

Json detect_root_key(const AudioBuffer<float>& audio, int sample_rate, const RootKeyOptions& options) {
  const std::vector<float> mono = channel_mean(audio);
  return detect_root_key(std::span<const float>(mono), sample_rate, options);
}

Json detect_root_key(std::span<const float> input, int sample_rate, const RootKeyOptions& options) {
  const double rate = static_cast<double>(sample_rate);
  const auto total = static_cast<std::int64_t>(input.size());
  const std::int64_t t0 = options.start ? std::max<std::int64_t>(0, *options.start) : 0;
  // An end of 0 or below is taken literally here and leads to the refusal below, unlike in
  // FineTuneOptions, where it stands for the end of the audio.
  const std::int64_t t1 = options.end ? std::min(total, *options.end) : total;
  if (t1 <= t0) return pitch_failure("Invalid sample range (start >= end)");
  std::vector<float> mono(input.begin() + t0, input.begin() + t1);
  const auto n = static_cast<std::int64_t>(mono.size());
  if (n < static_cast<std::int64_t>(rate * 0.15)) return pitch_failure("Sample too short — need at least 150ms");
  // Must come before the peak search: std::max(peak, NaN) keeps peak, so a NaN would slip through
  // the silence test and reach the frame analysis.
  if (!all_finite(mono)) return pitch_failure("Sample holds invalid (non-finite) values");

  double sum = 0.0;
  for (float v : mono) sum += v;
  // The offset goes first so that it cannot pass for sound: a constant 0.5 leaves a peak of 0 and
  // is refused as silent, which also keeps the division by the peak from meeting zero.
  const auto mean = static_cast<float>(sum / static_cast<double>(n));
  double peak = 0.0;
  for (float& v : mono) {
    v -= mean;
    peak = std::max(peak, static_cast<double>(std::fabs(v)));
  }
  if (peak < 1e-06) return pitch_failure("Sample is completely silent");
  const auto peak_f = static_cast<float>(peak);
  for (float& v : mono) v /= peak_f;

  // 10 ms windows, 441 samples at 44100 Hz; the minimum of 64 takes over at rates below 6400 Hz.
  // Samples after the last full window are not looked at.
  const std::int64_t win = std::max<std::int64_t>(64, static_cast<std::int64_t>(0.01 * rate));
  const std::int64_t n_win = n / win;
  if (n_win < 3) return pitch_failure("Sample too short for envelope analysis");
  std::vector<double> env(static_cast<std::size_t>(n_win));
  for (std::int64_t i = 0; i < n_win; ++i)
    env[static_cast<std::size_t>(i)] = block_rms(
        std::span<const float>(mono).subspan(static_cast<std::size_t>(i * win), static_cast<std::size_t>(win)));

  const auto attack_end_win = static_cast<std::int64_t>(attack_end_window(env));
  // At least the first 50 ms are skipped, however early the attack ends. The position counts from
  // the start of the chosen range, not of the audio, and is reported that way as attackEndSample.
  const std::int64_t analysis_start = std::max(attack_end_win * win, static_cast<std::int64_t>(rate * 0.05));
  const std::int64_t big_l = std::max<std::int64_t>(0, n - analysis_start);
  if (big_l < static_cast<std::int64_t>(rate * 0.1)) return pitch_failure("Not enough audio after attack transient");
  const std::span<const float> analysis(mono.data() + std::min(analysis_start, n), static_cast<std::size_t>(big_l));

  // Half of what is left, held between 1024 and 4096: 6000 samples give frames of 3000, a hop of
  // 750 and 5 frames. Those are just MIN_CANDIDATES, so on such short sounds one rejected frame is
  // enough to refuse.
  const std::int64_t frame_size = std::max<std::int64_t>(1024, std::min<std::int64_t>(4096, big_l / 2));
  const std::int64_t hop = std::max<std::int64_t>(256, frame_size / 4);
  const std::int64_t n_frames = big_l < frame_size ? 0 : (big_l - frame_size) / hop + 1;
  if (n_frames == 0) return pitch_failure("Could not extract audio frames");

  const double f_lo = options.fmin && *options.fmin != 0.0 ? *options.fmin : FMIN;
  const double f_hi = options.fmax && *options.fmax != 0.0 ? *options.fmax : FMAX;
  const std::string quality = options.quality.empty() ? std::string("high") : to_lower(options.quality);
  const bool use_hps = quality != "fast";

  const FrameScan scan = scan_frames(analysis, static_cast<std::size_t>(frame_size), static_cast<std::size_t>(hop),
                                     static_cast<std::size_t>(n_frames), sample_rate, f_lo, f_hi, use_hps);
  const std::size_t n_cands = scan.candidates.size();
  // Tested before the candidate count because noise would mostly fail that too, and this reason
  // tells the user more.
  if (0.6 * static_cast<double>(n_frames) < static_cast<double>(scan.high_zcr))
    return pitch_failure("Sample appears to be a drum or noise — no stable harmonic content",
                         Json{{"framesTotal", n_frames}, {"highZCRFrames", scan.high_zcr}});
  if (n_cands < MIN_CANDIDATES)
    return pitch_failure(
        "Not enough stable pitch detections — sample may be unpitched, polyphonic, or a drum",
        Json{{"framesTotal", n_frames}, {"pitchCandidates", n_cands}, {"attackEndSample", analysis_start}});

  std::vector<double> freqs, weights;
  for (const Candidate& c : scan.candidates) {
    freqs.push_back(c.freq);
    weights.push_back(c.weight);
  }
  const std::optional<double> median_hz = log_weighted_median(freqs, weights);
  if (!median_hz) return pitch_failure("Pitch aggregation failed");
  double pitch_hz = *median_hz;
  std::vector<double> cents;
  for (double f : freqs) cents.push_back(1200.0 * std::log2(f / pitch_hz));
  // The spread is unweighted and taken around the mean of the cents, so the choice of pitch_hz as
  // reference does not change it. It is not computed again after the corrections below.
  const double stability_cents = population_std(cents);
  const std::optional<double> midi = hz_to_midi(pitch_hz);
  if (!midi) return pitch_failure("Pitch out of MIDI range");
  double midi_f = *midi;

  // The loudest window may have fooled every frame the same way: judge the
  // octave once more on the middle of the sustained sound.
  const std::size_t rep_len = static_cast<std::size_t>(std::min<std::int64_t>(big_l, 4096));
  const std::size_t rep_start =
      static_cast<std::size_t>(std::max<std::int64_t>(0, (big_l - static_cast<std::int64_t>(rep_len)) / 2));
  bool octave_corrected = false;
  const double guarded = octave_guard(pitch_hz, analysis.subspan(rep_start, rep_len), sample_rate);
  // The guard answers either the same pitch or one an octave away, so the logarithm is 0 or about
  // 1 in size and 0.5 separates the two cases. The new octave must also lie in the accepted range.
  if (std::fabs(std::log2(guarded / pitch_hz)) > 0.5 && f_lo <= guarded && guarded <= f_hi) {
    pitch_hz = guarded;
    const std::optional<double> moved = hz_to_midi(pitch_hz);
    if (moved && *moved != 0.0) midi_f = *moved;
    octave_corrected = true;
  }

  // YIN's interpolated lag reads pure tones sharp (about +4 cents at C4 and
  // more below it). The partials of the fine-tune measurement are exact on
  // them; their detune against the nearest key, where they find one, is the
  // one reported, so both analyses agree on the same sample.
  {
    const auto nearest = static_cast<std::int64_t>(std::clamp(round_half_even(midi_f), 0.0, 127.0));
    const std::vector<double> range(mono.begin(), mono.end());
    // Replaces the fraction and keeps the key as reference: 69.08 with a measured 4.2 cents
    // becomes 69.042. pitch_hz is derived again so that both describe the same pitch. Without a
    // measurement the median result stays.
    if (const std::optional<double> cents = partial_detune_cents(range, sample_rate, nearest)) {
      midi_f = static_cast<double>(nearest) + *cents / 100.0;
      pitch_hz = FREQ_A4 * std::exp2((midi_f - MIDI_A4) / 12.0);
    }
  }

  // Rounded again because the refined value may belong to another key: nearest 60 with 62 cents is
  // 60.62, which gives key 61 and a detune of -38 cents.
  const auto root_key = static_cast<std::int64_t>(std::clamp(round_half_even(midi_f), 0.0, 127.0));
  const double detune_cents = 100.0 * (midi_f - static_cast<double>(root_key));
  const double avg_w = std::accumulate(weights.begin(), weights.end(), 0.0) / static_cast<double>(weights.size());
  const double valid_ratio = static_cast<double>(n_cands) / static_cast<double>(std::max<std::int64_t>(1, n_frames));
  const double stab_factor = std::max(0.0, 1.0 - stability_cents / UNSTABLE_CENTS);
  // Half from the mean weight, a quarter each from the valid ratio and the stability: 0.8, 0.9 and
  // a spread of 7 cents give 0.4 + 0.225 + 0.2 = 0.825.
  const double reliability = std::max(0.0, std::min(1.0, avg_w * 0.5 + valid_ratio * 0.25 + stab_factor * 0.25));

  Json warnings = Json::array();
  if (stability_cents > UNSTABLE_CENTS) warnings.push_back(UNSTABLE_WARNING);
  if (reliability < UNCERTAIN_RELIABILITY) warnings.push_back(UNCERTAIN_WARNING);
  const bool needs_review = !warnings.empty();
  // The first warning becomes the reason for the refusal, so the order of the two tests above
  // decides what the user reads when both apply.
  if (needs_review && !options.allow_uncertain)
    return pitch_failure(warnings[0].get<std::string>(), Json{{"pitchStabilityCents", round_to(stability_cents, 2)},
                                                              {"reliabilityScore", round_to(reliability, 3)},
                                                              {"pitchHz", pitch_hz}});

  const std::string note = midi_to_note_name(static_cast<double>(root_key));
  Json report{{"framesTotal", n_frames},
              {"validFrames", n_cands},
              {"attackEndSample", analysis_start},
              {"pitchStabilityCents", round_to(stability_cents, 2)},
              {"validFrameRatio", round_to(valid_ratio, 3)},
              {"centsStdDev", round_to(stability_cents, 2)},
              {"octaveCorrected", octave_corrected},
              {"method", "hybrid_yin_hps_octave_guard"}};

  log_line("PITCH", fmt::format("dur={:.0f}ms frames={} cands={} hz={:.2f} note={} detune={:+.1f}¢ rel={:.3f} "
                                "stab={:.1f}¢ review={}",
                                static_cast<double>(n) / rate * 1000.0, n_frames, n_cands, pitch_hz, note, detune_cents,
                                reliability, stability_cents, needs_review ? "True" : "False"));

  // Rounding is left to the end, so the key, the detune and the reliability tests work on full
  // precision.
  const double hz4 = round_to(pitch_hz, 4);
  const double detune2 = round_to(detune_cents, 2);
  const double conf4 = round_to(reliability, 4);
  // Several values appear under more than one name, such as the key under three and the
  // reliability under two; a change to one must reach its twins.
  return Json{{"success", true},
              {"rootKey", root_key},
              {"detectedRootKey", root_key},
              {"detectedMidiNote", root_key},
              {"noteName", note},
              {"pitchHz", hz4},
              {"frequencyHz", hz4},
              {"midiFloat", round_to(midi_f, 4)},
              {"detuneCents", detune2},
              {"centsOffset", detune2},
              {"confidence", conf4},
              {"reliabilityScore", conf4},
              {"pitchStability", round_to(stability_cents, 2)},
              {"voicedFrameRatio", round_to(valid_ratio, 3)},
              {"octaveCorrected", octave_corrected},
              {"needsReview", needs_review},
              {"warnings", std::move(warnings)},
              {"method", "hybrid-pitch"},
              {"report", std::move(report)}};
}

}  // namespace qm::analysis
