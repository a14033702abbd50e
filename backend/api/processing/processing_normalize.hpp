#pragma once
// Peak normalising of one sample file, into a numbered copy beside it or in
// place.
#include <string>

#include "common/value.hpp"

namespace qm::api {

inline constexpr double NORMALIZE_TOLERANCE_DB = 0.3;

struct NormalizeRequest {
  std::string sample_path;
  double target_db = -0.1;
  bool copy_on_write = true;

  static NormalizeRequest from_json(const Json& payload);
};

// {"status": "already_normalized", "peak_db"} when the peak lies within 0.3 dB
// of the target, else {"status": "success", "processed_path", "original_path"}.
// The path check's HttpErrors pass unchanged; any other failure is HttpError
// 500 with its text.
Json process_normalize(const NormalizeRequest& request);

}  // namespace qm::api
