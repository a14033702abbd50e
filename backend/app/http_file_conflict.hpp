#pragma once
// Export file-conflict answers and the sidecar-ownership test of project
// loading.
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

inline constexpr std::string_view DEFAULT_EXPORT_NAME = "Quillmere_Export";

// The instrument file's path in the export folder: the cleaned file name of
// the trimmed project name ("Quillmere_Export" when none) followed by `ext`.
// HttpError 409 {"code": "file_exists", "path", "message"} when something
// exists there (a dangling link too) and `overwrite` is false.
std::string refuse_existing_instrument_file(const std::string& output_dir, std::optional<std::string> project_name,
                                            const std::string& ext, bool overwrite);
// The same refusal for a path the caller built.
void file_exists_conflict(const std::string& out_path, bool overwrite);
// Whether the JSON sidecar describes the SFZ file: true when the sidecar
// cannot be read or parsed, is no object, or names no project; otherwise
// whether its project name matches the SFZ file's stem (case-folded) as it
// is, as a cleaned file name, or as a cleaned stem.
bool sidecar_belongs_to_sfz(const std::string& sidecar_path, const std::string& sfz_path);

}  // namespace qm::app
