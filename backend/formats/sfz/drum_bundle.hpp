#pragma once
// The last step of an export: moving a
// staged bundle folder over an earlier one through a backup, with rollback.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/sfz/drum_vocab.hpp"

namespace qm::formats::sfz {

// Moves `staging` to `final_dir`. An entry already at `final_dir` (links
// followed) is first moved to "previous" inside a new owner-only
// ".sfz-backup-XXXXXX" folder of `output_dir` and moved back when the new
// bundle cannot be moved in (the replacement's error then passes on); when
// that restore fails too, SfzExportError names where the old bundle is.
// The staging folder is flushed to disk before it moves and the output
// folder after. Returns the backup root, which the caller removes, or
// nullopt when nothing was backed up.
std::optional<std::filesystem::path> swap_directory_into_place(const std::filesystem::path& staging,
                                                               const std::filesystem::path& final_dir,
                                                               const std::filesystem::path& output_dir);

// Test seam: the replacing rename the swap uses (nullptr restores rename(2)).
// The function throws std::filesystem::filesystem_error on failure.
using RenameFunction = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_swap_rename(RenameFunction rename);

}  // namespace qm::formats::sfz
