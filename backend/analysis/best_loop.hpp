#pragma once
// The best-loop search: one sustain loop of a sample with its crossfade,
// graded with a confidence and a quality label, answered as an ordered
// record whose key order is also its order on the wire.
#include <string>

#include "analysis/loop_layout.hpp"
#include "common/value.hpp"

namespace qm::analysis {

// The 21 keyword options of the search, as the caller gave them: odd values
// (text for numbers, absent or non-finite values) are normalised by the
// search itself. null stands for an absent option.
struct BestLoopOptions {
  Json search_start_pct = 20;
  Json search_end_pct = 85;
  Json min_loop_ms = nullptr;
  Json min_length_pct = 10;
  Json min_loop_samples = nullptr;
  Json max_loop_ms = nullptr;
  Json preferred_loop_ms = nullptr;
  Json auto_xfade = true;
  Json xfade_ms = 50.0;
  Json crossfade_type = "Equal Power";
  Json zero_crossing = true;
  Json quality_mode = "Balanced";
  Json search_start_sample = nullptr;
  Json search_end_sample = nullptr;
  Json search_mode = nullptr;
  Json min_loop_percent = nullptr;
  Json curve_amount = 1.0;
  Json filter_active = false;
  Json filter_frequency = 20000.0;
  Json max_xfade_ms = 500.0;
  Json min_xfade_ms = 20.0;

  // Options from a record of keyword arguments; a key that names no option
  // is refused with TypeError.
  static BestLoopOptions from_json(const Json& kwargs);
};

// The BestLoopResult record: every outcome the search recognises (failures to
// find a loop included) is an answer with `success` and `warnings`. Errors of
// the input itself propagate: audio of another rank ("Audio must be 1D or
// 2D."), a sample rate that is no number (TypeError), and length options or
// explicit bounds that cannot be read as numbers. Diagnostic blocks go to
// standard output.
Json find_best_loop(const ArrayView& audio, const Json& sample_rate, const BestLoopOptions& options = {});

}  // namespace qm::analysis
