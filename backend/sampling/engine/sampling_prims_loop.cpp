/*
 * Routes loop search and crossfade through a replaceable pair of calls, and scales audio to a peak
 * level. The overloads without an engine copy the process-wide one under a mutex and hand it to
 * the overloads that take one. Those pack their arguments into an options record, which the
 * default engine unpacks into the analysis library's own option types. The process-wide engine is
 * built on first use unless one was set before. Normalising shares none of this state and works on
 * a copy of its input.
 */
#include "sampling/engine/sampling_prims_loop.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <span>

#include "analysis/best_loop.hpp"
#include "analysis/loop_crossfade.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::sampling {

namespace {

// Held while the engine is stored, built or copied out, but not while a search or crossfade runs,
// so long calls on several threads do not wait for each other here.
std::mutex engine_mutex;
std::optional<LoopEngine> process_engine;

// A missing key and an explicit null both give nullopt. Any other value must pass strict_real,
// whose error goes on to the caller.
std::optional<double> optional_real(const Json& options, std::string_view key) {
  const Json* v = find_key(options, key);
  if (!v || v->is_null()) return std::nullopt;
  return strict_real(*v);
}

// `out` must be as long as `in` and already hold the same samples: the early returns leave it
// untouched, and that is how callers get an equal copy.
template <typename T>
void scale_to_target(std::span<T> out, std::span<const T> in, double target_db) {
  if (in.empty()) throw ValueError("cannot normalise empty audio: it has no peak");
  double peak = 0.0;
  for (T v : in) {
    const double a = std::fabs(static_cast<double>(v));
    // Comparisons with NaN are false, so without this return the NaN would be passed over and the
    // other samples scaled.
    if (std::isnan(a)) return;  // a NaN peak is not above 0: unscaled
    if (a > peak) peak = a;
  }
  if (!(peak > 0.0)) return;
  // Decibels become a linear level, which is then divided by the peak. With a target of -20 dB the
  // level is 0.1, so a peak of 0.5 gives a gain of 0.2 and that sample ends at 0.1.
  const double gain = std::pow(10.0, target_db / 20.0) / peak;
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<T>(static_cast<double>(in[i]) * gain);
}

}  // namespace

// Neither lambda captures anything, so the returned engine can be copied and kept for any length
// of time.
LoopEngine analysis_loop_engine() {
  LoopEngine engine;
  engine.find_best_loop = [](const analysis::ArrayView& audio, double sample_rate, const Json& options) {
    return analysis::find_best_loop(audio, Json(sample_rate), analysis::BestLoopOptions::from_json(options));
  };
  engine.apply_loop_crossfade = [](const analysis::ArrayView& audio, std::int64_t loop_start, std::int64_t loop_end,
                                   const Json& options) {
    // Starts from the library's defaults; the steps below overwrite a style field mostly when its
    // key is present, so the difference between an absent key and a null one matters.
    analysis::LoopCrossfadeOptions crossfade;
    crossfade.xfade_pct = optional_real(options, "xfade_pct");
    if (const auto rate = optional_real(options, "sample_rate")) crossfade.style.sample_rate = *rate;
    const Json* curve = find_key(options, "curve_type");
    // Three cases: text is taken as the curve, a present value of another kind (null included)
    // clears it, and an absent key keeps the library's default.
    if (curve && curve->is_string()) crossfade.style.curve_type = curve->get<std::string>();
    else if (curve) crossfade.style.curve_type = std::nullopt;
    // The key is looked up first because optional_real gives nullopt for absent and null alike.
    // Here an absent key keeps the default, while an explicit null replaces it with nullopt.
    if (find_key(options, "curve_amount")) crossfade.style.curve_amount = optional_real(options, "curve_amount");
    crossfade.style.filter_active = truthy(find_key(options, "filter_active"));
    if (find_key(options, "filter_frequency"))
      crossfade.style.filter_frequency = optional_real(options, "filter_frequency");
    return analysis::apply_loop_crossfade(audio, static_cast<double>(loop_start), static_cast<double>(loop_end),
                                          crossfade);
  };
  return engine;
}

void set_loop_engine(LoopEngine engine) {
  // Checked before anything is stored, so a refused engine leaves the current one in place and
  // loop_engine() does not hand out an empty call.
  if (!engine.find_best_loop || !engine.apply_loop_crossfade)
    throw ValueError("a loop engine needs both its search and its crossfade");
  std::lock_guard<std::mutex> lock(engine_mutex);
  process_engine = std::move(engine);
}

LoopEngine loop_engine() {
  std::lock_guard<std::mutex> lock(engine_mutex);
  // Built under the lock, so threads that arrive together for the first time end up with the same
  // engine.
  if (!process_engine) process_engine = analysis_loop_engine();
  // Returned by value: a caller goes on with its own copy even if set_loop_engine replaces the
  // shared one meanwhile.
  return *process_engine;
}

std::pair<std::int64_t, std::int64_t> auto_find_loop(const LoopEngine& engine, const analysis::ArrayView& audio_data,
                                                     double sample_rate, const Json& search_start_pct,
                                                     const Json& search_end_pct, const Json& min_length_pct) {
  const double frames = static_cast<double>(analysis::to_frames_channels(audio_data).fc.frames());
  // With 1001 frames, 40 percent is 400.4 and gives 400, and 85 percent is 850.85 and gives 851.
  const std::int64_t start = round_to_int(frames * strict_real(search_start_pct) / 100.0);
  const std::int64_t end = round_to_int(frames * strict_real(search_end_pct) / 100.0);
  Json options = Json::object();
  options["search_mode"] = "manual";
  // The window is passed twice, as the given percentages and as the frame positions worked out
  // above.
  options["search_start_pct"] = search_start_pct;
  options["search_end_pct"] = search_end_pct;
  options["search_start_sample"] = start;
  options["search_end_sample"] = end;
  options["min_length_pct"] = min_length_pct;
  const Json result = engine.find_best_loop(audio_data, sample_rate, options);
  const Json* success = find_key(result, "success");
  // Only a real boolean true counts as success; a 1 or the text "true" is handled as a failed
  // search.
  if (!(success && success->is_boolean() && success->get<bool>())) {
    const Json* warnings = find_key(result, "warnings");
    if (warnings && warnings->is_array() && !warnings->empty()) {
      const Json& first = (*warnings)[0];
      throw ValueError(first.is_string() ? first.get<std::string>() : first.dump());
    }
    throw ValueError("No loop found");
  }
  const Json* loop_start = find_key(result, "loop_start");
  const Json* loop_end = find_key(result, "loop_end");
  // A result that claims success but lacks either end is reported like a search that found
  // nothing.
  if (!loop_start || !loop_end) throw ValueError("No loop found");
  return {strict_int(*loop_start), strict_int(*loop_end)};
}

std::pair<std::int64_t, std::int64_t> auto_find_loop(const analysis::ArrayView& audio_data, double sample_rate,
                                                     const Json& search_start_pct, const Json& search_end_pct,
                                                     const Json& min_length_pct) {
  return auto_find_loop(loop_engine(), audio_data, sample_rate, search_start_pct, search_end_pct, min_length_pct);
}

analysis::RestoredArray apply_loop_crossfade(const LoopEngine& engine, const analysis::ArrayView& audio_data,
                                             std::int64_t loop_start, std::int64_t loop_end, const Json& curve_type,
                                             const Json& xfade_pct, bool filter_active, const Json& curve_amount,
                                             const Json& filter_frequency, double sample_rate) {
  // All six options are written every time, null ones too. A null curve_type therefore reaches the
  // default engine as a present key and clears the curve instead of keeping the library's default.
  Json options = Json::object();
  options["xfade_pct"] = xfade_pct;
  options["sample_rate"] = sample_rate;
  options["curve_type"] = curve_type;
  options["curve_amount"] = curve_amount;
  options["filter_active"] = filter_active;
  options["filter_frequency"] = filter_frequency;
  return engine.apply_loop_crossfade(audio_data, loop_start, loop_end, options);
}

analysis::RestoredArray apply_loop_crossfade(const analysis::ArrayView& audio_data, std::int64_t loop_start,
                                             std::int64_t loop_end, const Json& curve_type, const Json& xfade_pct,
                                             bool filter_active, const Json& curve_amount, const Json& filter_frequency,
                                             double sample_rate) {
  return apply_loop_crossfade(loop_engine(), audio_data, loop_start, loop_end, curve_type, xfade_pct, filter_active,
                              curve_amount, filter_frequency, sample_rate);
}

template <typename T>
AudioBuffer<T> normalize_audio(const AudioBuffer<T>& audio_data, double target_db) {
  AudioBuffer<T> out = audio_data;
  // The buffer is handled as one flat run of samples, so all channels share one peak and one gain
  // and their balance is kept.
  const std::size_t n = audio_data.channels() * audio_data.frames();
  scale_to_target(std::span<T>(out.data(), n), std::span<const T>(audio_data.data(), n), target_db);
  return out;
}

template <typename T>
model::SampleArray<T> normalize_audio(const model::SampleArray<T>& audio_data, double target_db) {
  model::SampleArray<T> out = audio_data;
  scale_to_target(std::span<T>(out.data), std::span<const T>(audio_data.data), target_db);
  return out;
}

// The template bodies live in this source file, so callers elsewhere can link only against the
// sample types instantiated here.
template AudioBuffer<float> normalize_audio(const AudioBuffer<float>&, double);
template AudioBuffer<double> normalize_audio(const AudioBuffer<double>&, double);
template model::SampleArray<float> normalize_audio(const model::SampleArray<float>&, double);
template model::SampleArray<double> normalize_audio(const model::SampleArray<double>&, double);

}  // namespace qm::sampling
