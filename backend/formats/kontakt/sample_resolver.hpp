#pragma once
// Turns one stored sample reference of an instrument (a path from another
// machine, a Windows path, a file URL, a relative path or a bare file name)
// into a local audio file, by a fixed ladder from the exact path to a
// case-insensitive name index of the folders near the instrument. Serves the
// Kontakt reader and the SFZ loader alike; one resolver per loaded file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::kontakt {

class SampleResolver {
 public:
  explicit SampleResolver(std::string nki_path, std::optional<std::string> extract_dir = std::nullopt);

  // The resolution record: original, normalized, resolved (path or null),
  // status ("resolved", "missing", "empty-reference") and matched_by. A
  // match that is not an audio sample ends the search as "missing" /
  // "refused-not-audio", so a crafted reference can name only audio files.
  Json resolve(const Json& ref);
  // The same ladder without the audio-extension check.
  Json resolve_any(const Json& ref);

  const std::string& nki_path() const { return nki_path_; }
  const std::string& nki_dir() const { return nki_dir_; }
  const std::vector<std::string>& roots() const { return roots_; }
  bool index_truncated() const { return index_truncated_; }
  std::int64_t scanned_files() const { return scanned_files_; }
  bool index_built() const { return index_built_; }

 private:
  using Index = std::unordered_map<std::string, std::vector<std::string>>;
  const Index& build_index();

  std::string nki_path_;
  std::string nki_dir_;
  std::vector<std::string> roots_;
  Index index_;
  bool index_built_ = false;
  std::int64_t scanned_files_ = 0;
  bool index_truncated_ = false;
};

// The bridge from a reader's raw region to the canonical region record,
// probed for its decode state; the input record is left as it is.
Json apply_app_region_schema(const Json& region, const Json& original_ref, const Json& resolved_path,
                             std::string_view mapping_source = "fallback");

}  // namespace qm::formats::kontakt
