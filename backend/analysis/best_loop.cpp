/*
 * Finds one loop in a recording and answers with a JSON record, whether the search succeeds or
 * not; unusable option types and sample rates throw instead. Control runs straight down
 * find_best_loop: check the audio, fix the search range and length limits, try a shortcut for
 * static synth sounds, then generate, score and rank start and end pairs. The winner gets a
 * crossfade and a quality label, and that label can still turn it into a failure. The stages pass
 * results along in local variables, so their order matters, and lower scores are better
 * throughout.
 */
#include "analysis/best_loop.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <algorithm>

#include <fmt/format.h>

#include "analysis/best_loop_stages.hpp"
#include "analysis/loop_cache.hpp"
#include "analysis/loop_candidates.hpp"
#include "analysis/loop_drift.hpp"
#include "analysis/loop_period.hpp"
#include "analysis/loop_quality.hpp"
#include "analysis/loop_seam.hpp"
#include "analysis/loop_sustain.hpp"
#include "analysis/loop_synth_seam.hpp"
#include "analysis/static_synth_loop.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::analysis {

namespace {

using Clock = std::chrono::steady_clock;

// These texts travel in the warnings array of the answer, and auto_find_loop throws the first one
// as its error message, so a changed wording reaches callers.
constexpr const char* TOO_SHORT = "Audio is silent or too short to loop.";
constexpr const char* INVALID_SAMPLES = "Audio contains invalid samples.";
constexpr const char* NO_SUSTAIN = "No stable sustain area exists.";
constexpr const char* EMPTY_RANGE = "Search range is empty or inverted.";
constexpr const char* NO_CROSSING_CANDIDATE = "No positive-crossing loop candidate exists in the current range.";
constexpr const char* NO_CANDIDATE = "No loop candidate exists in the current range.";
constexpr const char* NO_GOOD_LOOP = "No good loop found";
constexpr const char* NO_PERIODIC_CONTENT = "Audio has no periodic content to loop.";
constexpr const char* ABOVE_LIMIT = "Best loop candidate scored above the acceptance limit.";
constexpr const char* NO_CLEAN_LOOP = "No clean loop exists in the detected sustain.";
constexpr const char* DC_BIASED =
    "DC-biased sustain: loop anchors use mean-level crossings, not absolute zero crossings.";
constexpr const char* NO_FIT = "Crossfade could not fit this loop length.";
// The seam checks that call for a crossfade use fixed full-scale limits, so a
// quiet take can pass them with a seam that is rough for its own level.
constexpr const char* UNDER_JUMP_LIMITS =
    "No crossfade applied: the seam's jumps are under the fixed limits that call for one (a quiet take may still "
    "click).";
// Shared by pair generation, pre-scoring and crossfade refinement, so that the three stages judge
// a length against its target in the same way.
constexpr double TOLERANCE = 0.2;

// Turns a missing value into an explicit null, so the key stays in the record.
Json opt_int(const std::optional<std::int64_t>& v) { return v.has_value() ? Json(*v) : Json(nullptr); }

std::string one_decimal(double x) { return fmt::format("{:.1f}", x); }

// Uses the steady clock, so a change of system time cannot give a negative duration. 0.0123456 s
// is reported as 12.35.
double elapsed_ms(Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return round_to(seconds * 1000.0, 2);
}

// The warning given here is the main reason and stays first; callers push further details behind
// it. The loop points are present as nulls, so a reader can look them up without checking for the
// keys.
Json failure(const std::string& warning) {
  Json j = Json::object();
  j["success"] = false;
  j["warnings"] = Json::array({warning});
  j["loop_start"] = nullptr;
  j["loop_end"] = nullptr;
  return j;
}

// A key found in both records takes the value of the second one.
void merge(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// Booleans pass this check along with numbers; a string or null is a TypeError.
double sample_rate_of(const Json& sample_rate) {
  if (sample_rate.is_number() || sample_rate.is_boolean()) return strict_real(sample_rate);
  throw TypeError("sample_rate must be a number.");
}

// The eight crossfade settings of every success record, keys 5 to 17.
struct CrossfadeReport {
  // In frames. Values below zero are reported as 0 by success_record.
  std::int64_t xfade_len = 0;
  Json crossfade_type;
  double curve_amount = 1.0;
  bool filter_active = false;
  double filter_frequency = 20000.0;
  bool auto_xfade = true;
};

// Both the static-synth shortcut and the full search finish here, so their answers have the same
// keys. The crossfade settings appear under several names; they come from one CrossfadeReport and
// therefore cannot disagree.
Json success_record(std::int64_t loop_start, std::int64_t loop_end, const CrossfadeReport& x, double sample_rate,
                    const std::string& label, double score, double confidence, std::int64_t sustain_start,
                    std::int64_t sustain_end, const Json& context, std::int64_t attack_end, Json warnings,
                    Json debug_data) {
  const std::int64_t fade = std::max<std::int64_t>(0, x.xfade_len);
  const double fade_ms = static_cast<double>(fade) * 1000.0 / sample_rate;
  Json j = Json::object();
  j["success"] = true;
  j["loop_start"] = loop_start;
  j["loop_end"] = loop_end;
  j["loop_length"] = loop_end - loop_start;
  j["crossfade_length"] = fade;
  // Rounded here, while effective_crossfade_ms keeps the full value: 1000 frames at 44100 Hz give
  // 22.68 here and about 22.6757 there.
  j["crossfade_ms"] = round_to(fade_ms, 2);
  j["crossfade_type"] = x.crossfade_type;
  j["effective_crossfade_samples"] = fade;
  j["effective_crossfade_ms"] = fade_ms;
  j["effective_crossfade_type"] = x.crossfade_type;
  j["effective_curve_amount"] = x.curve_amount;
  j["effective_filter_active"] = x.filter_active;
  j["effective_filter_frequency"] = x.filter_frequency;
  j["crossfade_auto"] = x.auto_xfade;
  j["crossfade_curve_amount"] = x.curve_amount;
  j["crossfade_filter_active"] = x.filter_active;
  j["crossfade_filter_frequency"] = x.filter_frequency;
  j["quality_label"] = label;
  j["score"] = score;
  j["confidence"] = confidence;
  j["sustain_start"] = sustain_start;
  j["sustain_end"] = sustain_end;
  merge(j, context);
  j["curve_amount"] = x.curve_amount;
  j["filter_active"] = x.filter_active;
  j["filter_frequency"] = x.filter_frequency;
  j["attack_end"] = attack_end;
  j["zero_crossing_adjusted"] = false;
  j["warnings"] = std::move(warnings);
  j["debug_data"] = std::move(debug_data);
  return j;
}

}  // namespace

// Null means all defaults. An unknown key is an error, so a misspelt option cannot be silently
// ignored. Values are stored as they come and are converted during the search, which is where a
// wrong type shows up.
BestLoopOptions BestLoopOptions::from_json(const Json& kwargs) {
  BestLoopOptions o;
  if (kwargs.is_null()) return o;
  if (!kwargs.is_object()) throw TypeError("find_best_loop options must be a record.");
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    // A key that is present with a null value replaces the field's default with null; leaving the
    // key out keeps the default.
    if (k == "search_start_pct") o.search_start_pct = v;
    else if (k == "search_end_pct") o.search_end_pct = v;
    else if (k == "min_loop_ms") o.min_loop_ms = v;
    else if (k == "min_length_pct") o.min_length_pct = v;
    else if (k == "min_loop_samples") o.min_loop_samples = v;
    else if (k == "max_loop_ms") o.max_loop_ms = v;
    else if (k == "preferred_loop_ms") o.preferred_loop_ms = v;
    else if (k == "auto_xfade") o.auto_xfade = v;
    else if (k == "xfade_ms") o.xfade_ms = v;
    else if (k == "crossfade_type") o.crossfade_type = v;
    else if (k == "zero_crossing") o.zero_crossing = v;
    else if (k == "quality_mode") o.quality_mode = v;
    else if (k == "search_start_sample") o.search_start_sample = v;
    else if (k == "search_end_sample") o.search_end_sample = v;
    else if (k == "search_mode") o.search_mode = v;
    else if (k == "min_loop_percent") o.min_loop_percent = v;
    else if (k == "curve_amount") o.curve_amount = v;
    else if (k == "filter_active") o.filter_active = v;
    else if (k == "filter_frequency") o.filter_frequency = v;
    else if (k == "max_xfade_ms") o.max_xfade_ms = v;
    else if (k == "min_xfade_ms") o.min_xfade_ms = v;
    else throw TypeError("find_best_loop() got an unexpected keyword argument " + qm::quoted(k));
  }
  return o;
}

// Works on one of two routes. Auto mode tries a dense grid of pairs and scores each in full;
// otherwise, or when that grid is empty, sparse pairs are pre-scored cheaply and a few finalists
// are scored in full. Failures found before the search range is settled carry no context fields;
// the later ones merge them in.
Json find_best_loop(const ArrayView& audio, const Json& sample_rate_json, const BestLoopOptions& o) {
  // ---- entry ---------------------------------------------------------------
  const Clock::time_point start_time = Clock::now();
  // Refused before any work: every length and score would come out NaN.
  require_valid_sample_rate(sample_rate_of(sample_rate_json));
  const FramesChannelsResult converted = to_frames_channels(audio);
  const FramesChannels& fc = converted.fc;
  const LayoutInfo& info = converted.info;
  log_input(info, sample_rate_json);
  const std::int64_t frames = static_cast<std::int64_t>(fc.frames());
  log_raw("[ENGINE MIN LOOP INPUT]");
  log_raw("min_loop_ms=" + value_text(o.min_loop_ms));
  log_raw("min_loop_samples=" + value_text(o.min_loop_samples));
  log_raw("min_length_pct=" + value_text(o.min_length_pct));
  log_raw("sample_rate=" + value_text(sample_rate_json));

  const double sample_rate = sample_rate_of(sample_rate_json);
  // Requires a fifth of a second: 8820 frames at 44100 Hz.
  if (frames < trunc_int(0.2 * sample_rate)) return failure(TOO_SHORT);
  // A NaN sample makes the peak NaN, which is not "below" the floor: such
  // audio is refused as invalid rather than as silent.
  double peak = 0.0;
  bool finite = true, has_nan = false;
  for (std::size_t i = 0; i < fc.size(); ++i) {
    const float v = fc.data()[i];
    if (!std::isfinite(v)) finite = false;
    // An infinity takes the else branch and makes the peak infinite, so it gets past the silence
    // test and is refused as invalid.
    if (std::isnan(v)) has_nan = true;
    else peak = std::max(peak, std::fabs(static_cast<double>(v)));
  }
  // The floor of 1e-5 is 100 dB below full scale.
  if (!has_nan && peak < 1e-5) return failure(TOO_SHORT);
  if (!finite) return failure(INVALID_SAMPLES);

  const std::string mode = normalize_search_mode(o.search_mode, o.search_start_sample, o.search_end_sample);
  const bool auto_mode = mode == "auto";
  const std::string quality_mode = normalize_quality_mode(o.quality_mode);
  const double curve_amount = normalize_curve_amount(o.curve_amount);
  const double filter_frequency = normalize_filter_frequency(o.filter_frequency, sample_rate);
  const bool zero_crossing = truthy(o.zero_crossing);
  const bool auto_xfade = truthy(o.auto_xfade);
  const bool filter_active = truthy(o.filter_active);
  // An empty or null name becomes the default curve before it is used or reported, so the answer
  // names the curve that was measured.
  const Json curve_name = truthy(o.crossfade_type) ? o.crossfade_type : Json("Equal Power");

  // ---- sustain bounds and search range ----------------------------------------
  const std::optional<SustainRecord> stable = detect_stable_sustain(fc, sample_rate, strict_real(o.search_start_pct),
                                                                    strict_real(o.search_end_pct), !auto_mode);
  // Both bounds are needed; with one alone the detected sustain sets the range.
  const bool explicit_range = !o.search_start_sample.is_null() && !o.search_end_sample.is_null();
  std::int64_t sustain_start = 0, sustain_end = frames;
  if (stable.has_value()) {
    sustain_start = stable->sustain_start;
    sustain_end = stable->sustain_end;
  } else if (!(explicit_range && !auto_mode)) {
    // Failing to detect a sustain is fatal unless the caller has supplied both bounds outside auto
    // mode, since those bounds then define the range by themselves.
    return failure(NO_SUSTAIN);
  }
  if (explicit_range && !auto_mode) {
    // The caller's bounds replace the detected ones and are clamped to the audio. With 100000
    // frames, 90000..120000 becomes 90000..100000, while 100000..120000 becomes empty and is
    // refused.
    sustain_start = std::max<std::int64_t>(0, strict_int(o.search_start_sample));
    sustain_end = std::min<std::int64_t>(frames, strict_int(o.search_end_sample));
    if (sustain_end <= sustain_start) {
      Json j = failure(EMPTY_RANGE);
      j["confidence"] = 0.0;
      j["score"] = 1.0;
      return j;
    }
  }
  // Kept at 1 or more because it is a divisor below.
  const std::int64_t sustain_len = std::max<std::int64_t>(1, sustain_end - sustain_start);
  std::optional<std::int64_t> auto_min_loop_samples;
  // The automatic minimum is 5 percent of the range but at least 2048 frames: a range of 100000
  // gives 5000, one of 30000 gives 1500 and is raised to 2048.
  if (auto_mode)
    auto_min_loop_samples =
        std::max<std::int64_t>(trunc_int(std::floor(0.05 * static_cast<double>(sustain_len))), 2048);
  // Filled before the length checks, because every later answer, good or bad, merges it in to show
  // which range and modes were really used.
  Json context = Json::object();
  context["effective_search_start"] = sustain_start;
  context["effective_search_end"] = sustain_end;
  context["auto_min_loop_samples"] = opt_int(auto_min_loop_samples);
  context["auto_decay_class"] = auto_mode ? Json("reference_auto") : Json(nullptr);
  context["auto_min_fraction"] = auto_mode ? Json(0.05) : Json(nullptr);
  context["search_mode"] = mode;
  context["quality_mode"] = quality_mode;

  // ---- loop length limits ------------------------------------------------------
  const LoopLengthLimits limits = loop_length_limits(o, sample_rate, auto_mode, sustain_len, auto_min_loop_samples);
  const std::int64_t min_len = limits.min_len, max_len = limits.max_len, preferred_len = limits.preferred_len;
  const std::int64_t required_min = min_len;
  const double available_ms = static_cast<double>(sustain_len) * 1000.0 / sample_rate;
  log_raw("[MIN LOOP LENGTH] ui_min_loop_ms=" + value_text(o.min_loop_ms) +
          " sample_rate=" + value_text(sample_rate_json) + " requested_min_samples=" + std::to_string(min_len) +
          " available_samples=" + std::to_string(sustain_len) + " available_ms=" + one_decimal(available_ms));
  // Two conflicts end the search here: a minimum longer than the range, or a maximum below the
  // minimum. When both hold, the message names the range. At 44100 Hz a minimum of 44100 in a
  // range of 22050 frames reads requested=1000.0ms, available=500.0ms, if the maximum is no
  // smaller than the range.
  if (min_len > sustain_len || max_len < min_len) {
    log_raw("- respected=false");
    const std::string limit_name = min_len > sustain_len ? "available loop search range" : "Max Loop Length";
    Json j = failure("Requested Min Loop Length is longer than the " + limit_name + ". requested=" +
                     one_decimal(static_cast<double>(min_len) * 1000.0 / sample_rate) + "ms, available=" +
                     one_decimal(static_cast<double>(std::min(sustain_len, max_len)) * 1000.0 / sample_rate) + "ms");
    j["confidence"] = 0.0;
    j["score"] = 1.0;
    merge(j, context);
    Json debug = Json::object();
    debug["min_loop_ms"] = o.min_loop_ms;
    debug["requested_min_samples"] = min_len;
    debug["available_samples"] = sustain_len;
    j["debug_data"] = std::move(debug);
    return j;
  }
  // Logs the limits beside the chosen loop and changes nothing. It captures the range by
  // reference, so it reports the bounds as they stand when called.
  const auto min_loop_range_debug = [&](std::optional<std::int64_t> ls, std::optional<std::int64_t> le,
                                        bool respected) {
    std::optional<std::int64_t> ll;
    if (ls.has_value() && le.has_value()) ll = *le - *ls;
    // The share of the search range the loop covers: 12000 frames in a range of 48000 give 25.0.
    // It is null without a loop or with a loop of length zero.
    const Json pct = (ll.has_value() && *ll != 0)
                         ? Json(round_to(static_cast<double>(*ll) * 100.0 / static_cast<double>(sustain_len), 2))
                         : Json(nullptr);
    log_raw("[MIN LOOP RANGE DEBUG]");
    log_raw("visible_search_start=" + std::to_string(sustain_start));
    log_raw("visible_search_end=" + std::to_string(sustain_end));
    log_raw("visible_search_len=" + std::to_string(sustain_len));
    log_raw("min_loop_percent=" +
            float_text(round_to(static_cast<double>(required_min) * 100.0 / static_cast<double>(sustain_len), 2)));
    log_raw("required_min_loop_samples=" + std::to_string(required_min));
    log_raw("chosen_loop_start=" + value_text(opt_int(ls)));
    log_raw("chosen_loop_end=" + value_text(opt_int(le)));
    log_raw("chosen_loop_len=" + value_text(opt_int(ll)));
    log_raw("chosen_loop_percent=" + value_text(pct));
    log_raw(std::string("respected=") + (respected ? "true" : "false"));
  };

  // ---- period estimates --------------------------------------------------------
  const double range_start = static_cast<double>(sustain_start), range_end = static_cast<double>(sustain_end);
  // The period does not steer the candidates; it is reported, and it decides later whether a
  // weakly correlated loop counts as aperiodic.
  const std::optional<std::int64_t> period = estimate_period(fc, sample_rate, range_start, range_end);
  // Estimated in auto mode alone. It feeds the static-synth search and the target lengths, which
  // must cope without it.
  const std::optional<std::int64_t> mod_period =
      auto_mode ? estimate_modulation_period(fc, sample_rate, range_start, range_end) : std::nullopt;

  // Every quality measurement below uses this one style, so metrics taken for different fade
  // lengths can be compared.
  CrossfadeStyle style;
  style.sample_rate = sample_rate;
  style.curve_type = curve_name.is_string() ? std::optional<std::string>(curve_name.get<std::string>()) : std::nullopt;
  style.curve_amount = curve_amount;
  style.filter_active = filter_active;
  style.filter_frequency = filter_frequency;
  style.smooth_envelope = true;
  // Detection runs even when the caller's bounds override its range, and this is the part of it
  // that is still reported. 0 means that no sustain was detected.
  const std::int64_t attack_end = stable.has_value() ? stable->attack_end : 0;

  // ---- static-synth shortcut ---------------------------------------------------
  const bool user_min_explicit = !o.min_loop_samples.is_null() || !o.min_loop_ms.is_null() ||
                                 !o.min_loop_percent.is_null();
  // The shortcut picks its own loop length, so it is skipped as soon as the caller states a
  // minimum, and also when the crossfade is set by hand.
  if (auto_mode && auto_xfade && !user_min_explicit) {
    const std::optional<StaticSynthLoopResult> found =
        auto_static_synth_loop(fc, sample_rate, sustain_start, sustain_end, mod_period, zero_crossing);
    if (found.has_value()) {
      const std::int64_t s = found->loop_start, e = found->loop_end;
      // A fade may take up half the loop at most and no more frames than lie before the loop
      // start. A proposed 3000 for a loop of 4000 starting at frame 1500 is cut to 1500.
      const std::int64_t xf = std::min({found->crossfade_length, floor_div(e - s, 2), s});
      const LoopQualityMetrics qm =
          loop_quality_metrics(fc, static_cast<double>(s), static_cast<double>(e), static_cast<double>(xf), style);
      // With no fade left to hide the seam, its raw jumps must be under the same limits that force
      // a fade on the general route.
      const bool zero_ok = xf > 0 || (qm.peak_jump_after <= 0.015 && qm.derivative_jump_after <= 0.006);
      // Without a grade the shortcut's result is dropped and the general search below runs as if
      // it had not been tried.
      if (const std::optional<StaticSynthGrade> grade = static_synth_grade(qm, zero_ok)) {
        log_raw("[AUTO STATIC SYNTH]");
        log_raw("- period: " + std::to_string(found->period));
        log_raw("- loop: " + std::to_string(s) + ".." + std::to_string(e) + " (" +
                one_decimal(static_cast<double>(e - s) * 1000.0 / sample_rate) + "ms)");
        log_raw("- xfade_len: " + std::to_string(xf));
        log_raw("- quality: " + grade->label);
        Json debug = Json::object();
        debug["auto_length_mode"] = "static_synth";
        debug["period"] = found->period;
        debug["modulation_period"] = opt_int(mod_period);
        debug["quality_metrics"] = qm.to_json();
        debug["processing_time_ms"] = elapsed_ms(start_time);
        debug["input"] = info.to_json();
        // Filled by position, so the order must follow the fields of CrossfadeReport. Swapping the
        // two doubles or the two flags would still compile.
        CrossfadeReport report{xf, curve_name, curve_amount, filter_active, filter_frequency, auto_xfade};
        return success_record(s, e, report, sample_rate, grade->label, grade->score, grade->confidence, sustain_start,
                              sustain_end, context, attack_end, Json::array(), std::move(debug));
      }
    }
  }

  // ---- candidate generation ----------------------------------------------------
  const CoarseSignal coarse = coarse_audio(fc, sample_rate);
  // The coarse rate is reported and no more; the coarse factor also goes to the refinement of
  // multichannel finalists.
  const double analysis_rate = coarse.rate;
  const std::int64_t analysis_scale = coarse.factor;
  // A mono mix at the full rate, so its indices are the same frame numbers as the range bounds and
  // loop points.
  const std::vector<double> analysis_sig = mono(fc).to_double();
  bool dc_anchor_fallback = false;
  std::vector<std::int64_t> crossings;
  if (zero_crossing) {
    crossings = positive_crossings(SignalView(analysis_sig), range_start, range_end);
    // A signal with a large offset may not cross zero at all: a wave moving between 0.2 and 0.4
    // has no crossing. Subtracting the mean of the range, 0.3 here, brings the crossings back. The
    // centred copy serves to find anchors; scoring still reads the original signal.
    if (auto_mode && crossings.empty()) {
      double sum = 0.0;
      for (std::int64_t i = sustain_start; i < sustain_end; ++i) sum += analysis_sig[static_cast<std::size_t>(i)];
      const double mean = sum / static_cast<double>(sustain_end - sustain_start);
      std::vector<double> centered(analysis_sig.size());
      for (std::size_t i = 0; i < centered.size(); ++i) centered[i] = analysis_sig[i] - mean;
      crossings = positive_crossings(SignalView(centered), range_start, range_end);
      // Set just when centring produced anchors; it adds the DC warning to the answer later.
      dc_anchor_fallback = !crossings.empty();
    }
  } else {
    // Without zero crossings the anchors come from a grid laid over the range, so the raw jump at
    // the seam can be larger.
    crossings = grid_anchors(sustain_start, sustain_end, sustain_len);
  }
  // Anchors before frame 2 leave no room for the two frames a seam reads
  // before a loop start; no loop can be scored there.
  std::erase_if(crossings, [](std::int64_t a) { return a < MIN_ANCHOR_FRAME; });

  const std::vector<std::int64_t> targets = loop_targets(sustain_len, min_len, max_len, mod_period);
  // The quality mode limits the end anchors, while starts use the full list. This bounds the
  // number of pairs the sparse route has to build.
  const std::vector<std::int64_t> end_crossings = thin_end_anchors(crossings, end_anchor_limit(quality_mode));
  std::vector<LoopCandidate> auto_rows;
  if (auto_mode)
    auto_rows = auto_duration_dense_grid(crossings, sustain_start, sustain_end, static_cast<double>(min_len),
                                         static_cast<double>(max_len));
  // Also false in auto mode when the grid yields no rows, so the sparse route serves as its
  // fallback.
  const bool use_dense = !auto_rows.empty();
  std::vector<CheapCandidate> generated;
  if (!use_dense)
    generated = sparse_pairs(analysis_sig, crossings, end_crossings, targets, min_len, max_len, TOLERANCE);

  // ---- pre-scoring and finalists -----------------------------------------------
  std::vector<std::pair<std::int64_t, std::int64_t>> candidates;
  std::int64_t scored_count = 0;
  std::vector<ScoredCandidate> finalists;
  if (!use_dense) {
    const QualityBudget budget = quality_budget(quality_mode);
    std::vector<CheapCandidate> candidate_rows = generated;
    // The sort must come before the cut, since resizing drops the tail. The size test matters too:
    // resizing a shorter list would append empty rows.
    sort_by_candidate_order(candidate_rows);
    if (candidate_rows.size() > static_cast<std::size_t>(budget.cheap_budget))
      candidate_rows.resize(static_cast<std::size_t>(budget.cheap_budget));
    std::vector<ScoredCandidate> scored;
    for (const CheapCandidate& row : candidate_rows) {
      // Recorded before scoring, so candidate_count includes pairs that could not be scored and
      // may exceed scored_count.
      candidates.emplace_back(row.s, row.e);
      const std::optional<SynthSeamScore> sc =
          sm_candidate_score(SignalView(analysis_sig), row.s, row.e, static_cast<double>(row.target), TOLERANCE, 0);
      if (sc.has_value()) scored.push_back({sc->total_score, row.s, row.e, row.target, *sc});
    }
    // Counts the pre-scored pairs on this route; the dense route counts the pairs scored in full.
    scored_count = static_cast<std::int64_t>(scored.size());
    // The finalists are chosen per bucket instead of from one overall list, so one group of
    // similar candidates cannot take all the places.
    finalists = bucket_finalists(scored, max_len, budget.per_bucket);
  }
  const auto [auto_min_xfade, auto_max_xfade] = auto_xfade_bounds(o.min_xfade_ms, o.max_xfade_ms, sample_rate);

  // ---- seam scoring and refinement ---------------------------------------------
  struct Best {
    // rank, which includes penalties, decides the contest between candidates. The unpenalised
    // score is kept beside it because acceptance and the reported score use that one.
    double rank = 0.0;
    std::int64_t s = 0, e = 0;
    SeamScore score;
    std::int64_t xfade = 0;
  };
  std::optional<Best> best;
  // The first candidate is taken as it is; later ones must win on rank and length together, as
  // judged by replaces_best.
  const auto consider = [&](double rank, std::int64_t s, std::int64_t e, const SeamScore& score, std::int64_t xfade) {
    if (!best.has_value() || replaces_best(rank, e - s, best->rank, best->e - best->s))
      best = Best{rank, s, e, score, xfade};
  };
  if (use_dense) {
    // Shared by the whole grid so that correlation work can be reused from pair to pair. It is
    // tied to this audio and must not outlive it.
    LoopCorrelationCache correlation_cache(fc);
    for (const LoopCandidate& row : auto_rows) candidates.emplace_back(row.start, row.end);
    std::vector<double> mixed(fc.frames());
    for (std::size_t f = 0; f < fc.frames(); ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < fc.channels(); ++c) sum += fc(f, c);
      // The channels are averaged in single precision and widened afterwards: 0.25 and 0.75 give
      // 0.5. Summing in double could change the last digits of the trajectory and with them a
      // close ranking.
      mixed[f] = static_cast<double>(sum / static_cast<float>(fc.channels()));
    }
    const std::optional<CentroidTrajectory> cent_traj =
        auto_centroid_trajectory(SignalView(mixed), sample_rate, range_start, range_end);
    // Null when no trajectory could be computed; the drift penalty accepts that.
    const CentroidTrajectory* traj = cent_traj.has_value() ? &*cent_traj : nullptr;
    for (const auto& [s, e] : candidates) {
      const std::optional<SeamScore> full = seam_score(fc, s, e, sample_rate, static_cast<double>(sustain_len),
                                                       static_cast<double>(preferred_len), &correlation_cache);
      if (!full.has_value()) continue;
      ++scored_count;
      // Adds a penalty for drift between start and end, so a pair with a clean seam can still lose
      // to one whose sound stays steadier.
      const double rank = full->total_score + auto_drift_penalty(traj, static_cast<double>(s), static_cast<double>(e));
      consider(rank, s, e, *full, 0);
    }
    // On this route the fade is sized for the winner alone, so its length and click risk have no
    // say in which pair wins. The sparse route sizes a fade for each finalist and ranks with it.
    if (best.has_value() && auto_xfade) {
      const RefinedCrossfade refined =
          sm_refine_crossfade(SignalView(analysis_sig), best->s, best->e, static_cast<double>(best->e - best->s),
                              TOLERANCE, static_cast<double>(auto_min_xfade), static_cast<double>(auto_max_xfade));
      best->xfade = refined.length;
    }
  } else {
    for (const ScoredCandidate& finalist : finalists) {
      std::int64_t s = finalist.s, e = finalist.e;
      // The anchors come from the mono mix, which can hide differences between channels, so
      // multichannel finalists are adjusted against the real channels first. Mono audio needs no
      // such step.
      if (fc.channels() > 1)
        std::tie(s, e) = refine_candidate_fullres(fc, static_cast<double>(s), static_cast<double>(e),
                                                  static_cast<double>(analysis_scale), range_start, range_end,
                                                  static_cast<double>(min_len), static_cast<double>(max_len));
      const std::optional<SeamScore> full = seam_score(fc, s, e, sample_rate, static_cast<double>(sustain_len),
                                                       static_cast<double>(preferred_len), nullptr);
      if (!full.has_value()) continue;
      // Both values stay like this when automatic crossfading is off: the rank is then the plain
      // score, and the fade is sized by hand further down.
      std::int64_t optimized_len = 0;
      double rank_score = full->total_score;
      if (auto_xfade) {
        const RefinedCrossfade refined =
            sm_refine_crossfade(SignalView(analysis_sig), s, e, static_cast<double>(finalist.target), TOLERANCE,
                                static_cast<double>(auto_min_xfade), static_cast<double>(auto_max_xfade));
        optimized_len = refined.length;
        // Falls back to the risk from pre-scoring when the refinement has no score of its own.
        const double click_risk = refined.score.has_value() ? refined.score->click_risk : finalist.sc.click_risk;
        // Click risk weighs far more than fade length. A score of 0.20 with a risk of 0.4 and a
        // fade of 500 at frame 10000 ranks at 0.20 + 0.02 + 0.0001 = 0.2201. The lower bound of 1
        // prevents a division by zero.
        rank_score = full->total_score + 0.05 * click_risk +
                     0.002 * static_cast<double>(optimized_len) / static_cast<double>(std::max<std::int64_t>(s, 1));
      }
      consider(rank_score, s, e, *full, optimized_len);
    }
  }
  if (!best.has_value()) {
    // The wording depends on how the anchors were made, so the reader knows whether turning off
    // zero crossings is worth a try.
    Json j = failure(zero_crossing ? NO_CROSSING_CANDIDATE : NO_CANDIDATE);
    merge(j, context);
    return j;
  }
  const std::int64_t loop_start = best->s, loop_end = best->e, optimized_xfade_len = best->xfade;
  const SeamScore score = best->score;

  // ---- acceptance ----------------------------------------------------------------
  const double wrap_corr = score.wrap_corr;
  const std::string best_tier = fallback_tier(wrap_corr);
  const double score_limit = quality_score_limit(quality_mode);
  // The common part of the debug data for refused and accepted loops. It is built on demand, so
  // each answer gets its own copy to extend.
  const auto debug_head = [&]() {
    Json d = Json::object();
    d["candidate_count"] = static_cast<std::int64_t>(candidates.size());
    d["scored_count"] = scored_count;
    d["fallback_tier"] = best_tier;
    d["period"] = opt_int(period);
    d["modulation_period"] = opt_int(mod_period);
    return d;
  };
  // Both signs are required: a loop that correlates at 0.3 or better is kept even if no period was
  // found, and a detected period rescues a weak correlation.
  const bool aperiodic = !period.has_value() && wrap_corr < 0.3;
  const bool above_limit = score.total_score > score_limit;
  if (aperiodic || above_limit) {
    Json j = failure(NO_GOOD_LOOP);
    // When both reasons hold, the lack of periodic content is the one reported. The score belongs
    // to the rejected candidate, although the loop points in this answer are null.
    j["warnings"].push_back(aperiodic ? NO_PERIODIC_CONTENT : ABOVE_LIMIT);
    j["quality_label"] = "Bad Loop";
    j["score"] = score.total_score;
    j["confidence"] = 0.0;
    merge(j, context);
    Json debug = debug_head();
    debug["input"] = info.to_json();
    j["debug_data"] = std::move(debug);
    return j;
  }

  const std::int64_t loop_len = loop_end - loop_start;
  if (loop_len < required_min) min_loop_range_debug(loop_start, loop_end, false);
  // Last guard on the minimum length, after refinement may have moved the points. required_min is
  // a copy of min_len, so the log call above and this refusal happen together.
  if (loop_len < min_len) {
    log_raw("- respected=false");
    Json j = failure("Internal error: final loop is shorter than Min Loop Length. loop=" +
                     one_decimal(static_cast<double>(loop_len) * 1000.0 / sample_rate) +
                     "ms, min=" + one_decimal(static_cast<double>(min_len) * 1000.0 / sample_rate) + "ms");
    j["confidence"] = 0.0;
    j["score"] = 1.0;
    merge(j, context);
    return j;
  }

  // Measures the chosen loop with a given fade length. The result is valid for that length alone,
  // so each change of xfade_len below is followed by a new call.
  const auto metrics_for = [&](std::int64_t length) {
    return loop_quality_metrics(fc, static_cast<double>(loop_start), static_cast<double>(loop_end),
                                static_cast<double>(length), style);
  };
  std::int64_t xfade_len;
  LoopQualityMetrics quality_metrics;
  bool under_jump_limits = false;
  if (auto_xfade) {
    const std::int64_t reference_cap = crossfade_cap_frames(o.max_xfade_ms, sample_rate);
    const std::int64_t fifteen = trunc_int(static_cast<double>(loop_len) * 0.15);
    // The shortest limit wins. For an optimised 2000 frames, a cap of 22050, a loop of 10000 (15
    // percent is 1500) and a loop start at 1200, the fade is 1200 frames.
    xfade_len = std::min({std::max<std::int64_t>(0, optimized_xfade_len), reference_cap, fifteen, loop_start});
    quality_metrics = metrics_for(xfade_len);
    // The optimiser may choose no fade at all. If the bare seam jumps too far, a fade of the
    // minimum length, at least 2 frames, is tried under the same caps.
    if (xfade_len == 0 && (quality_metrics.peak_jump_after > 0.015 || quality_metrics.derivative_jump_after > 0.006)) {
      xfade_len = std::min({std::max<std::int64_t>(2, auto_min_xfade), reference_cap, fifteen, loop_start});
      quality_metrics = metrics_for(xfade_len);
    } else if (xfade_len == 0) {
      // Separates a fade that was not called for from one that had no room, where fewer than 2
      // frames were available. The warning below depends on it.
      under_jump_limits = std::min({reference_cap, fifteen, loop_start}) >= 2;
    }
  } else {
    // A manual length of 0 or null is passed on as unset, leaving the length to
    // choose_xfade_samples.
    const std::optional<double> manual_ms = truthy(o.xfade_ms) ? std::optional<double>(strict_real(o.xfade_ms))
                                                               : std::nullopt;
    const std::int64_t requested =
        choose_xfade_samples(static_cast<double>(loop_len), sample_rate, false, manual_ms, wrap_corr);
    const std::int64_t manual_cap = crossfade_cap_frames(o.max_xfade_ms, sample_rate);
    // A manual fade may cover half the loop, not just the 15 percent allowed to an automatic one:
    // up to 5000 frames for a loop of 10000, if the other caps permit.
    xfade_len = std::min({requested, manual_cap, floor_div(loop_len, 2), loop_start});
    quality_metrics = metrics_for(xfade_len);
  }

  const PostMeasures post = post_measures(quality_metrics);
  double confidence = loop_confidence(wrap_corr, score.total_score, post);
  Json warnings = Json::array();
  if (dc_anchor_fallback) warnings.push_back(DC_BIASED);
  const LoopLabel label = quality_label_for(post, best_tier);
  if (label.warning.has_value()) warnings.push_back(*label.warning);
  // The label can lower the confidence but not raise it.
  if (label.confidence_cap < confidence) confidence = label.confidence_cap;
  // Every accepted loop without a fade says why: the seam stayed under the limits, or no fade
  // fitted.
  if (xfade_len <= 0) warnings.push_back(under_jump_limits ? UNDER_JUMP_LIMITS : NO_FIT);

  // ---- reports and the answer ----------------------------------------------------
  log_raw("[LOOP QUALITY]");
  log_raw("- score: " + float_text(score.total_score));
  log_raw("- fallback_tier: " + best_tier);
  log_raw("- loop_start: " + std::to_string(loop_start));
  log_raw("- loop_end: " + std::to_string(loop_end));
  log_raw("- xfade_len: " + std::to_string(xfade_len));
  log_raw("- curve: " + value_text(curve_name));
  log_raw("- peak_jump_before_xfade: " + float_text(quality_metrics.peak_jump_before));
  log_raw("- peak_jump_after_xfade: " + float_text(quality_metrics.peak_jump_after));
  log_raw("- derivative_jump_before_xfade: " + float_text(quality_metrics.derivative_jump_before));
  log_raw("- derivative_jump_after_xfade: " + float_text(quality_metrics.derivative_jump_after));
  log_raw("- rms_difference_before_xfade: " + float_text(quality_metrics.rms_diff_before));
  log_raw("- rms_difference_after_xfade: " + float_text(quality_metrics.rms_diff_after));
  log_raw("- fade_entry_jump_after_xfade: " + float_text(post.fade_entry));
  // True by this point, since a shorter loop has already been refused; the log line confirms it
  // for the final numbers.
  const bool respected = loop_len >= required_min;
  log_raw("[MIN LOOP LENGTH]");
  log_raw("- final_loop_start: " + std::to_string(loop_start));
  log_raw("- final_loop_end: " + std::to_string(loop_end));
  log_raw("- final_loop_len_samples: " + std::to_string(loop_len));
  log_raw("- final_loop_len_ms: " + float_text(round_to(static_cast<double>(loop_len) * 1000.0 / sample_rate, 3)));
  log_raw(std::string("- respected=") + (respected ? "true" : "false"));
  min_loop_range_debug(loop_start, loop_end, respected);

  const bool good_label = label.label == "Excellent" || label.label == "Good" || label.label == "Acceptable with Xfade";
  // Auto mode is stricter: it accepts the three labels above and nothing else. In the other modes
  // a label outside them passes unless it is Needs Review or Bad Loop.
  const bool auto_quality_rejected = auto_mode && !good_label;
  if (label.label == "Needs Review" || label.label == "Bad Loop" || auto_quality_rejected) {
    Json j = failure(auto_quality_rejected ? NO_CLEAN_LOOP : NO_GOOD_LOOP);
    // The warnings gathered so far follow the main reason, so the first entry still says why the
    // loop was refused.
    for (const Json& w : warnings) j["warnings"].push_back(w);
    j["quality_label"] = label.label;
    j["score"] = score.total_score;
    j["confidence"] = confidence;
    merge(j, context);
    Json debug = debug_head();
    debug["quality_metrics"] = quality_metrics.to_json();
    debug["effective_search_start"] = sustain_start;
    debug["effective_search_end"] = sustain_end;
    debug["auto_min_loop_samples"] = opt_int(auto_min_loop_samples);
    debug["input"] = info.to_json();
    j["debug_data"] = std::move(debug);
    return j;
  }

  // From here on the loop is accepted. The debug data adds the separate parts of the seam score
  // and the analysis settings to what a refusal reports.
  Json debug = debug_head();
  debug["quality_metrics"] = quality_metrics.to_json();
  debug["rms_diff"] = score.rms;
  debug["phase_correlation"] = score.average_corr;
  debug["stereo_penalty"] = score.stereo;
  debug["processing_time_ms"] = elapsed_ms(start_time);
  debug["analysis_sample_rate"] = analysis_rate;
  debug["analysis_scale"] = analysis_scale;
  debug["auto_decay_class"] = context["auto_decay_class"];
  debug["auto_min_fraction"] = context["auto_min_fraction"];
  debug["input"] = info.to_json();
  CrossfadeReport report{xfade_len, curve_name, curve_amount, filter_active, filter_frequency, auto_xfade};
  // The score handed over is the unpenalised one, the same value that was held against the limit.
  // The warnings and debug data are moved, so they must not be read after this call.
  return success_record(loop_start, loop_end, report, sample_rate, label.label, score.total_score, confidence,
                        sustain_start, sustain_end, context, attack_end, std::move(warnings), std::move(debug));
}

}  // namespace qm::analysis
