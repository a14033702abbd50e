#pragma once
// Many samples converted in one request (rate, bit depth with seeded dither,
// channel merge or split, level maximize) into new WAV files in the project's
// samples folder; the sources are never changed and the request is all or
// nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

struct ConvertFormatItem {
  std::string sample_path;
  std::optional<std::string> item_id;
};

struct ConvertFormatRequest {
  std::string output_dir;
  std::optional<std::string> project_name;
  std::vector<ConvertFormatItem> items;
  std::optional<std::int64_t> target_sample_rate;
  std::optional<std::int64_t> target_bit_depth;
  std::optional<std::string> dither_mode = std::string("tpdf");
  std::optional<std::string> channel_mode;
  bool only_identical_channels = true;
  std::optional<std::string> maximize_mode;
  std::optional<double> maximize_ceiling_db = -0.1;

  static ConvertFormatRequest from_json(const Json& payload);
};

// {"status": "success", "results": [...], "count": n, "skipped_stereo": [...]}.
// Refusals: 400 for an empty list, a request that changes nothing or an
// unsupported bit depth; 404 naming the first source that cannot be found
// (nothing read); 500 when a name cannot be reserved or an output cannot be
// rendered (every output of the request removed).
Json process_convert_format(const ConvertFormatRequest& request);

// The base stem of a source's outputs: its file name without extension made
// safe for a name, "sample" when nothing is left.
std::string batch_base_stem(std::string_view path);

}  // namespace qm::api
