#pragma once
// POST /api/process/split-wave: one WAV per detected note in a "Slices"
// folder beside the recording, or a preview of the cuts.
#include <string>

#include "api/processing/split_wave.hpp"
#include "common/value.hpp"

namespace qm::api {

struct SplitWaveRequest {
  std::string sample_path;
  SplitSettings settings;
  double fade_in_ms = 1.0;
  double fade_out_ms = 8.0;
  bool create_regions = true;
  std::int64_t start_note = 60;
  bool preview_only = false;

  static SplitWaveRequest from_json(const Json& payload);
};

// {"slices": [...], "count": n}. Each slice is claimed under its own name
// ("<stem> <k>.wav", then "_2", "_3" ... before ".wav") by exclusive
// creation; a failure part-way removes the slices already written and
// answers 500 with the failure's text. The path check's HttpErrors pass.
Json process_split_wave(const SplitWaveRequest& request);

}  // namespace qm::api
