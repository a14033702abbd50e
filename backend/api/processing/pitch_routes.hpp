#pragma once
// The root-key and fine-tune routes of one sample file.
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

struct DetectRootKeyRequest {
  std::string sample_path;
  std::optional<std::int64_t> sample_start;
  std::optional<std::int64_t> sample_end;
  std::optional<std::string> region_id;
  bool allow_uncertain = false;
  std::optional<double> fmin;
  std::optional<double> fmax;
  std::string quality = "high";

  static DetectRootKeyRequest from_json(const Json& payload);
};

struct MeasureFineTuneRequest {
  std::string sample_path;
  std::optional<double> root_key;
  std::optional<std::int64_t> sample_start;
  std::optional<std::int64_t> sample_end;
  std::optional<std::int64_t> loop_start;
  std::optional<std::int64_t> loop_end;
  std::optional<std::string> region_id;

  static MeasureFineTuneRequest from_json(const Json& payload);
};

// The analysis record (also a refusal, with status 200), tagged with a
// non-empty regionId. HttpError 404 "Audio file not found: <path>", 400 for a
// path outside the allowed roots, "Failed to load audio: ..." (400 for a file
// that is no audio or cannot be read, else 500) and 500
// "Pitch detection error: ..." / "Fine tune measurement error: ...".
Json detect_root_key_endpoint(const DetectRootKeyRequest& request);
Json measure_fine_tune_endpoint(const MeasureFineTuneRequest& request);

// Binds both handlers to their rows of the route table; call once before the
// server starts.
void install_pitch_routes();

}  // namespace qm::api
