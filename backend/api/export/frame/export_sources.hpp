#pragma once
// Where an export finds a region's sample file, the storage rule every such
// file must pass before an export reads or copies it, and how the exports
// read a value of a request or region record.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "model/audio_convert.hpp"

namespace qm::api {

namespace fs = std::filesystem;

// The text of a value; "" for a value that is no text.
inline std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A flag of a record: `fallback` when absent, else whether the value is not
// empty (a null one reads false).
inline bool flag_or_default(const Json& record, std::string_view key, bool fallback) {
  const Json* value = qm::find_key(record, key);
  return value == nullptr ? fallback : qm::truthy(*value);
}

// HttpError 400 "Path is outside allowed directories." unless `path`
// resolves (links followed) to a regular file inside an allowed root, the
// private audio store or `build_dir`. Returns the resolved path.
fs::path checked_export_source(const fs::path& path, const fs::path& build_dir);

// Opens `source` as sound, no sample decoded: a file that is damaged or no
// audio at all throws the library's refusal (a qm::SoundFileError of the
// file's content), which every export answers 400 naming the file. Each
// export asks it of its sources before it copies or writes anything from
// them, so none is copied as a sample or quietly left out.
// A float source with a sample that is no number (NaN or infinity) is
// refused too (refuse_nonfinite_samples: 422 naming the file and how many).
void require_sound_source(const fs::path& source);
void refuse_nonfinite_samples(const fs::path& source, const model::SoundFileInfo& info);

// The first of `keys` whose value names an existing regular file (a folder
// is no sample), checked by checked_export_source. A relative value is read
// below `base_dir`, and not at all without one.
std::optional<fs::path> find_region_source(const Json& region, std::initializer_list<std::string_view> keys,
                                           const std::optional<fs::path>& base_dir, const fs::path& build_dir);

// True when `path` lies at or below `folder` (both resolved).
bool path_within(const fs::path& path, const fs::path& folder);

}  // namespace qm::api
