#pragma once
// The SFZ drum-kit bundle export and its last step of an export: moving a
// staged bundle folder over an earlier one through a backup, with rollback.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/sfz/drum_samples.hpp"
#include "formats/sfz/drum_vocab.hpp"

namespace qm::formats::sfz {

// Moves `staging` to `final_dir`. An entry already at `final_dir` (links
// followed) is first moved to "previous" inside a new owner-only
// ".sfz-backup-<pid>-<start>-XXXXXX" folder of `output_dir` (which records
// the bundle's name first, when `final_dir` is in `output_dir`, so that
// sweep_abandoned_export_folders can put it back) and moved back when the new
// bundle cannot be moved in (the replacement's error then passes on); when
// that restore fails too, SfzExportError names where the old bundle is.
// Every file and folder of `staging` is flushed to disk before anything
// moves (a failure there throws with nothing moved), the output folder
// after. Returns the backup root, which the caller removes, or
// nullopt when nothing was backed up.
std::optional<std::filesystem::path> swap_directory_into_place(const std::filesystem::path& staging,
                                                               const std::filesystem::path& final_dir,
                                                               const std::filesystem::path& output_dir);

// Settles what killed exports left directly in `output_dir`: the
// ".sfz-export-" and ".sfz-backup-" folders whose owner (the process id and
// start time in their names) is gone. A staging folder is removed. A
// backup's earlier bundle is moved back under its recorded name when that
// name is free, and removed with its folder only when a bundle folder
// stands there and the failed run did not send the user to it; the only
// copy of a bundle is never removed. Folders of live owners, and names of
// another form, are left. Returns how many folders were settled; never fails.
std::size_t sweep_abandoned_export_folders(const std::filesystem::path& output_dir) noexcept;

// Writes the kit as one bundle folder "<kit name>" in `output_dir`: the SFZ
// file, its samples under "Samples/" and, unless switched off,
// "manifest.txt". Everything is checked before anything is written, staged
// in a hidden ".sfz-export-<pid>-<start>-XXXXXX" folder of `output_dir` and
// swapped over an earlier bundle of that name, after the sweep above. `kit` is not changed. Answers the
// 15-field result; refusals and staging failures are SfzExportError.
// `progress` hears of each sample file as it is staged.
Json export_sfz_drum_kit(const Json& kit, const Json& output_dir, std::string_view profile = SFZ_V1_PORTABLE,
                         const Json& capability_policy = nullptr, bool validate = true, bool strict = true,
                         bool write_manifest = true, bool include_source_paths = true,
                         const Json& validation_report = nullptr, const SampleProgress& progress = {});
// The same on a kit the caller gives up: planned where it lies, not copied.
Json export_sfz_drum_kit(Json&& kit, const Json& output_dir, std::string_view profile = SFZ_V1_PORTABLE,
                         const Json& capability_policy = nullptr, bool validate = true, bool strict = true,
                         bool write_manifest = true, bool include_source_paths = true,
                         const Json& validation_report = nullptr, const SampleProgress& progress = {});

// Test seam: the replacing rename the swap uses (nullptr restores rename(2)).
// The function throws std::filesystem::filesystem_error on failure.
using RenameFunction = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_swap_rename(RenameFunction rename);

}  // namespace qm::formats::sfz
