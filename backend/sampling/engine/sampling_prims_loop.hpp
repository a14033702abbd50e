#pragma once
// Loop search and crossfade through the loop engine, and peak normalising.
//
// The loop engine is reached through LoopEngine, a pair of calls taking their
// options as a record of keyword arguments (the engine's own option names).
// The process-wide engine is the analysis library's best-loop search and
// crossfade unless another was set; every operation also takes an explicit
// engine.
#include <cstdint>
#include <functional>
#include <utility>

#include "analysis/loop_layout.hpp"
#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::sampling {

struct LoopEngine {
  // find_best_loop(audio, sample_rate, options) -> result record with
  // "success", "loop_start", "loop_end", "warnings".
  std::function<Json(const analysis::ArrayView& audio, double sample_rate, const Json& options)> find_best_loop;
  // apply_loop_crossfade(audio, loop_start, loop_end, options) -> the
  // crossfaded audio in the caller's layout.
  std::function<analysis::RestoredArray(const analysis::ArrayView& audio, std::int64_t loop_start,
                                        std::int64_t loop_end, const Json& options)>
      apply_loop_crossfade;
};

// The analysis library's find_best_loop and apply_loop_crossfade.
LoopEngine analysis_loop_engine();
// Replaces the process-wide engine (ValueError when a call is missing).
void set_loop_engine(LoopEngine engine);
LoopEngine loop_engine();

// The loop found in the window [round(frames * start%), round(frames * end%)]
// (halves to even), by a "manual" search with `min_length_pct`; ValueError
// with the engine's first warning ("No loop found" without one) otherwise.
std::pair<std::int64_t, std::int64_t> auto_find_loop(const LoopEngine& engine, const analysis::ArrayView& audio_data,
                                                     double sample_rate = 44100, const Json& search_start_pct = 40,
                                                     const Json& search_end_pct = 85, const Json& min_length_pct = 20);
std::pair<std::int64_t, std::int64_t> auto_find_loop(const analysis::ArrayView& audio_data, double sample_rate = 44100,
                                                     const Json& search_start_pct = 40, const Json& search_end_pct = 85,
                                                     const Json& min_length_pct = 20);

// The engine's crossfade with its length given as a percentage of the loop.
analysis::RestoredArray apply_loop_crossfade(const LoopEngine& engine, const analysis::ArrayView& audio_data,
                                             std::int64_t loop_start, std::int64_t loop_end,
                                             const Json& curve_type = "Equal Power", const Json& xfade_pct = 20,
                                             bool filter_active = false, const Json& curve_amount = 1.0,
                                             const Json& filter_frequency = 20000.0, double sample_rate = 44100);
analysis::RestoredArray apply_loop_crossfade(const analysis::ArrayView& audio_data, std::int64_t loop_start,
                                             std::int64_t loop_end, const Json& curve_type = "Equal Power",
                                             const Json& xfade_pct = 20, bool filter_active = false,
                                             const Json& curve_amount = 1.0, const Json& filter_frequency = 20000.0,
                                             double sample_rate = 44100);

// -0.1 dBFS.
inline constexpr double NORMALIZE_TARGET_DB = -0.1;

// A copy scaled so its largest absolute sample reaches `target_db`; an equal
// copy when the peak is not above 0 (silence, NaN). ValueError when empty.
// Nothing limits the result.
template <typename T>
AudioBuffer<T> normalize_audio(const AudioBuffer<T>& audio_data, double target_db = NORMALIZE_TARGET_DB);
template <typename T>
model::SampleArray<T> normalize_audio(const model::SampleArray<T>& audio_data, double target_db = NORMALIZE_TARGET_DB);

}  // namespace qm::sampling
