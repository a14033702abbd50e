#pragma once
// The smart trim of one sample: a region cut, edge silence trims, removal of
// silent stretches inside, normalising and edge fades in one pass, written
// beside the source or in place.
#include <cstdint>
#include <optional>
#include <string>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::api {

// The audio with every quiet run of at least `min_silence_ms` inside it cut
// out (5 ms of its silence kept at each side, joined with an equal-power
// crossfade of up to 5 ms when `smooth`), as 32-bit floats; nullopt when
// nothing is cut (fewer than three 5 ms windows, or no such run).
template <typename T>
std::optional<AudioBuffer<float>> remove_internal_silence(const AudioBuffer<T>& audio, double sr, double threshold_db,
                                                          double min_silence_ms, bool smooth);

// How a trim finds and cuts silence: the settings a single trim and each
// group of a batch share (the single trim's defaults).
struct TrimOptions {
  double threshold_db = -60.0;
  bool cut_from_start_point = true;
  bool trim_start = true;
  bool trim_end = true;
  bool trim_anywhere = false;
  double min_silence_ms = 20.0;
  bool smooth = true;
  bool normalize_before = false;
  bool normalize_after = false;
  bool skip_when_unchanged = false;

  // Each of the keys present and not null replaces its setting.
  void read(const Json& payload);
};

// The region a trim keeps before it looks for silence: sample frames or
// ratios of the length.
struct TrimPoints {
  std::optional<std::int64_t> start_point = 0;
  std::optional<double> start_point_ratio;
  std::optional<std::int64_t> end_point;
  std::optional<double> end_point_ratio;

  // Each of the keys present replaces its point; "start_point" null clears it.
  void read(const Json& record);
};

struct TrimRequest : TrimOptions, TrimPoints {
  std::string sample_path;
  bool copy_on_write = true;
  std::optional<std::string> output_suffix;

  static TrimRequest from_json(const Json& payload);
};

// {"status": "success", ...11 keys}, {"status": "all_silence"} or
// {"status": "noop"}. The path check's refusals pass unchanged; any later
// failure is HttpError 500 with its own text, and leaves the source as it was.
Json run_smart_trim(const TrimRequest& request);

// The name of a new trim result in `folder` for a source stem and extension,
// claimed by creating it empty: "<stem>_smart_trim<ext>" ("_2", "_3", ...)
// for the default suffix, else "<stem>_<suffix>__NN<ext>".
std::string claim_trim_output(const std::string& folder, std::string stem, const std::string& ext,
                              const std::optional<std::string>& output_suffix);

}  // namespace qm::api
