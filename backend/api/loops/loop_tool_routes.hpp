#pragma once
// The loop editor's quick helpers: a quick loop proposal, doubling or halving
// a loop, and snapping an index to the nearest zero crossing. None of them
// changes the sample file.
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

struct QuickLoopRequest {
  std::string sample_path;
  double loop_start_pct = 0.0;
  double loop_end_pct = 0.0;
  double xfade_pct = 0.0;
  std::string curve_type = "Linear";
  bool filter_active = false;
  double curve_amount = 1.0;
  double filter_frequency = 20000.0;
  bool synth_mode = true;
  double target_loop_ms = 60.0;
  std::optional<double> search_start_pct;
  std::optional<double> search_end_pct;

  static QuickLoopRequest from_json(const Json& payload);
};

// A synth-locked loop of whole periods (21 keys) when synth mode finds one,
// else the loop at the percentages with a crossfade of at most 80 ms (19
// keys). HttpError 400 "Audio is too short to loop." under 2 frames, 400 for
// non-finite percentages, 500 with the failure's text otherwise.
Json process_quick_loop(const QuickLoopRequest& request);

struct OneCycleLoopRequest {
  std::string sample_path;
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  std::string action;

  static OneCycleLoopRequest from_json(const Json& payload);
};

// {"loop_start", "loop_end"}: the loop doubled ("double") or halved ("half",
// at least 2 frames), its end kept inside the file; loops of 4 frames or
// fewer come back as sent without the file being read.
Json process_one_cycle_loop(const OneCycleLoopRequest& request);

struct ZeroCrossingRequest {
  std::string sample_path;
  std::int64_t index = 0;

  static ZeroCrossingRequest from_json(const Json& payload);
};

// {"snapped_index"}: the nearest zero crossing within 500 frames.
Json process_zero_crossing(const ZeroCrossingRequest& request);

void install_loop_tool_routes();

}  // namespace qm::api
