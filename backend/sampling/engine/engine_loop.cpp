/*
 * Gives a sampling run its loop engine and holds one process-wide callback for loop search. The
 * engine is looked up first, and one built on the analysis library takes over when that lookup
 * throws RuntimeError. The callback sits in a static slot behind a mutex: setting and fetching
 * both lock it, and a fetch hands out a copy, so the search itself runs without the lock.
 */
#include "sampling/engine/engine_loop.hpp"

#include <mutex>

#include "analysis/auto_loop.hpp"

#include "analysis/best_loop.hpp"
#include "analysis/loop_crossfade.hpp"
#include "common/errors.hpp"

namespace qm::sampling {

namespace {

// A missing key and an explicit null both give std::nullopt; any other value has to pass
// strict_real.
std::optional<double> optional_real(const Json& options, std::string_view key) {
  const Json* v = find_key(options, key);
  if (!v || v->is_null()) return std::nullopt;
  return strict_real(*v);
}

analysis::RestoredArray engine_crossfade(const analysis::ArrayView& audio, std::int64_t loop_start,
                                         std::int64_t loop_end, const Json& options) {
  analysis::LoopCrossfadeOptions o;
  o.xfade_len = optional_real(options, "xfade_len");
  o.xfade_ms = optional_real(options, "xfade_ms");
  o.xfade_pct = optional_real(options, "xfade_pct");
  if (auto rate = optional_real(options, "sample_rate")) o.style.sample_rate = *rate;
  // Presence decides here: an absent key keeps the style's default curve, while a null or other
  // non-string value clears it.
  if (const Json* curve = find_key(options, "curve_type"))
    o.style.curve_type = curve->is_string() ? std::optional<std::string>(curve->get<std::string>()) : std::nullopt;
  // Testing for the key first lets an explicit null overwrite the default with std::nullopt, while
  // an absent key leaves the default alone.
  if (find_key(options, "curve_amount")) o.style.curve_amount = optional_real(options, "curve_amount");
  if (const Json* f = find_key(options, "filter_active")) o.style.filter_active = truthy(*f);
  if (find_key(options, "filter_frequency")) o.style.filter_frequency = optional_real(options, "filter_frequency");
  if (const Json* s = find_key(options, "smooth_envelope")) o.style.smooth_envelope = truthy(*s);
  return analysis::apply_loop_crossfade(audio, static_cast<double>(loop_start), static_cast<double>(loop_end), o);
}

LoopEngine library_loop_engine() {
  LoopEngine engine;
  engine.find_best_loop = [](const analysis::ArrayView& audio, double sample_rate, const Json& options) {
    return analysis::find_best_loop(audio, sample_rate, analysis::BestLoopOptions::from_json(options));
  };
  engine.apply_loop_crossfade = engine_crossfade;
  return engine;
}

}  // namespace

LoopEngine run_loop_engine() {
  try {
    // Only RuntimeError leads to the fallback; any other exception reaches the caller.
    return loop_engine();
  } catch (const RuntimeError&) {
    return library_loop_engine();
  }
}

Json auto_loop_options(const Json& overrides) {
  Json o = analysis::auto_loop::AutoLoopOptions{}.to_json();
  // Overrides that are not an object are ignored. Unknown keys are added as they come, and a null
  // value replaces the default.
  if (overrides.is_object())
    for (const auto& [k, v] : overrides.items()) o[k] = v;
  return o;
}

Json smart_auto_loop_unavailable(const AudioBuffer<float>&, std::int64_t, const Json&) {
  throw RuntimeError("loop search service unavailable");
}

namespace {
std::mutex& smart_auto_loop_mutex() {
  static std::mutex m;
  return m;
}
SmartAutoLoopFn& bound_smart_auto_loop_slot() {
  static SmartAutoLoopFn fn;
  return fn;
}
}  // namespace

void set_smart_auto_loop(SmartAutoLoopFn fn) {
  std::lock_guard lock(smart_auto_loop_mutex());
  bound_smart_auto_loop_slot() = std::move(fn);
}

SmartAutoLoopFn bound_smart_auto_loop() {
  std::lock_guard lock(smart_auto_loop_mutex());
  const SmartAutoLoopFn& fn = bound_smart_auto_loop_slot();
  return fn ? fn : SmartAutoLoopFn(smart_auto_loop_unavailable);
}

}  // namespace qm::sampling
