#pragma once
// The trim routes: one sample, many regions grouped by source and settings,
// and the cancellation of a running batch between its groups.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/processing/trim.hpp"
#include "common/value.hpp"
#include "http/http_core.hpp"

namespace qm::api {

struct BatchTrimItem : TrimPoints {
  std::string sample_path;
  std::optional<std::string> region_id;
};

// A batch's own defaults: a lower threshold, no cut at the start point, and
// a group whose trim changes nothing is skipped.
struct BatchTrimRequest : TrimOptions {
  std::vector<BatchTrimItem> items;
  std::optional<std::string> job_id;
  std::optional<std::string> output_suffix;

  BatchTrimRequest() {
    threshold_db = -48.0;
    cut_from_start_point = false;
    skip_when_unchanged = true;
  }
  static BatchTrimRequest from_json(const Json& payload);
};

// One trim per group of items with the same source (and cut points, when
// cutting), groups in order of first appearance, a cancel mark checked
// before every group. 400 "No regions supplied." for an empty list.
Json process_trim_batch(const BatchTrimRequest& request);
// The same answer as the route sends it: each entry made as a text as its
// group is trimmed, and written a piece at a time.
http::Response process_trim_batch_answer(BatchTrimRequest&& request);

// Marks the job cancelled; {"ok": true, "job_id": ...}.
Json cancel_trim_batch(const std::string& job_id);

// Binds the three trim handlers to their rows of the route table.
void install_trim_routes();

}  // namespace qm::api
