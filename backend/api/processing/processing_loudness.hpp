#pragma once
// Loudness figures of whole sample files or frame ranges, one result per key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "http/http_core.hpp"

namespace qm::api {

struct LoudnessJob {
  std::string key;
  std::string path;
  std::optional<std::int64_t> sample_start;
  std::optional<std::int64_t> sample_end;
};

struct AnalyzeLoudnessRequest {
  std::vector<LoudnessJob> jobs;  // the paths first (key = path), then the items

  static AnalyzeLoudnessRequest from_json(const Json& payload);
};

// {"results": {key: loudness record or {"error": text}}}: keys in the order
// of their first result, a later job replacing an earlier one in place. A
// path outside the allowed roots is refused before anything looks for it;
// non-finite figures are answered as null. Never fails for one file.
Json process_analyze_loudness(const AnalyzeLoudnessRequest& request);
// The same answer as the route sends it: the results made as texts, one at
// a time, and written a piece at a time.
http::Response process_analyze_loudness_answer(AnalyzeLoudnessRequest&& request);

}  // namespace qm::api
