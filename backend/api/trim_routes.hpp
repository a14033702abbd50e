#pragma once
// The trim routes: one sample, many regions grouped by source and settings,
// and the cancellation of a running batch between its groups.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

struct BatchTrimItem {
  std::string sample_path;
  std::optional<std::string> region_id;
  std::optional<std::int64_t> start_point = 0;
  std::optional<double> start_point_ratio;
  std::optional<std::int64_t> end_point;
  std::optional<double> end_point_ratio;
};

struct BatchTrimRequest {
  std::vector<BatchTrimItem> items;
  std::optional<std::string> job_id;
  std::optional<std::string> output_suffix;
  double threshold_db = -48.0;
  bool cut_from_start_point = false;
  bool trim_start = true;
  bool trim_end = true;
  bool trim_anywhere = false;
  double min_silence_ms = 20.0;
  bool smooth = true;
  bool normalize_before = false;
  bool normalize_after = false;
  bool skip_when_unchanged = true;

  static BatchTrimRequest from_json(const Json& payload);
};

// One trim per group of items with the same source (and cut points, when
// cutting), groups in order of first appearance, a cancel mark checked
// before every group. 400 "No regions supplied." for an empty list.
Json process_trim_batch(const BatchTrimRequest& request);

// Marks the job cancelled; {"ok": true, "job_id": ...}.
Json cancel_trim_batch(const std::string& job_id);

// Binds the three trim handlers to their rows of the route table.
void install_trim_routes();

}  // namespace qm::api
