#pragma once
// Reading a Nord Sample Editor project (ours or another program's) back into
// normalised regions, with its samples looked up beside the project and in
// "<stem> Samples".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::formats::nord {

// The Nord reader's own failures (a project without map zones, one too large).
class NsmpprojImportError : public qm::Error, public qm::FileRefusal {
 public:
  using qm::Error::Error;
};

struct NsmpprojReadOptions {
  // Whether a sample named by an absolute path or through ".." may be read at
  // the normalised place it names. Unset: never; the name's last component
  // is then looked up in the project's folders only.
  std::function<bool(const std::string& path)> may_read_outside;
};

// The largest project file read.
inline constexpr std::int64_t MAX_NSMPPROJ_BYTES = 256LL * 1024 * 1024;
// A project file is read and prepared in pieces of at most this many bytes.
inline constexpr std::size_t NSMPPROJ_READ_PIECE = 256 * 1024;

// "audio_files" (file id -> filename, sample_rate), "common_by_zone" (zone id
// -> file_id, sample_begin, sample_end, loop_enabled, loop_start),
// "map_zones" ([zone id, root, enabled, bottom, top] in text order) and
// "instrument_name" (text or null). Object keys are the ids in decimal. A
// captured number that does not convert throws ValueError.
qm::Json parse_text(std::string_view text);

// project_name, regions, zones_total, zones_resolved, missing_samples,
// import_report. OSError for a path that is no regular file;
// NsmpprojImportError for no map zones or a file over the size limit.
qm::Json read_nsmpproj(const std::string& nsmpproj_path, const NsmpprojReadOptions& options = {});

}  // namespace qm::formats::nord
