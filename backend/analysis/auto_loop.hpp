#pragma once
// The in-process loop search of a sampling run: its own option record,
// smart_auto_loop over the best-loop search, a crossfade sized as a share of
// the loop, a window search that answers loop points or fails, and a seam
// refinement that shifts both loop points together.
#include <cstdint>

#include "analysis/loop_layout.hpp"
#include "common/value.hpp"

namespace qm::analysis::auto_loop {

// The 24 options with their defaults; every one travels in the record, only
// 20 reach the search (see smart_auto_loop).
struct AutoLoopOptions {
  Json min_loop_ms = 100.0;
  Json preferred_loop_ms = 800.0;
  Json max_loop_ms = nullptr;
  Json search_start_pct = 20.0;
  Json search_end_pct = 85.0;
  Json min_crossfade_ms = 5.0;
  Json max_crossfade_ms = 500.0;
  Json preferred_crossfade_ms = 80.0;
  Json crossfade_type = "Equal Power";
  Json quality_mode = "Balanced";
  Json debug_mode = true;
  Json search_start_sample = nullptr;
  Json search_end_sample = nullptr;
  Json min_loop_samples = nullptr;
  Json search_type = "Fast";
  Json requested_crossfade_pct = 20.0;
  Json auto_xfade = true;
  Json xfade_ms = 50.0;
  Json curve_amount = 1.0;
  Json filter_frequency = 20000.0;
  Json zero_crossing = true;
  Json search_mode = nullptr;
  Json min_loop_percent = nullptr;
  Json filter_active = false;

  // The record of all 24 options in this order.
  Json to_json() const;
};

// find_best_loop with the options record's search settings; a field the
// record lacks takes the service's fallback (min_crossfade_ms 5.0, not the
// engine's 20.0). The engine's record comes back unchanged.
Json smart_auto_loop(const ArrayView& audio_data, const Json& sample_rate, const Json& options);

// The engine's crossfade with its length `xfade_pct` percent of the loop.
RestoredArray apply_loop_crossfade(const ArrayView& audio_data, double loop_start, double loop_end,
                                   const Json& curve_type = "Equal Power", const Json& xfade_pct = 20,
                                   bool filter_active = false, const Json& curve_amount = 1.0,
                                   const Json& filter_frequency = 20000.0, double sample_rate = 44100);

// The loop of a search in the percent window; ValueError with the search's
// first warning ("No loop found" without one) when it finds none.
std::pair<std::int64_t, std::int64_t> auto_find_loop(const ArrayView& audio_data, const Json& sample_rate = 44100,
                                                     const Json& search_start_pct = 40, const Json& search_end_pct = 85,
                                                     const Json& min_length_pct = 20);

struct SeamRefinement {
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  double seam_before = 0.0;
  double seam_after = 0.0;
};

// Both loop points shifted by one offset within `radius` frames when that
// lowers the click at the seam without raising its slope change or level
// difference; otherwise the loop as given. `micro` has no effect.
SeamRefinement refine_loop_seam(const ArrayView& audio_data, const Json& loop_start, const Json& loop_end,
                                const Json& radius = 2000, const Json& micro = 64);

}  // namespace qm::analysis::auto_loop
