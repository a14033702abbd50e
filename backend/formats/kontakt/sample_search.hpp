#pragma once
// Where an instrument's samples usually lie on this machine: the ordered
// search folders beside and above the instrument, the audio files near it,
// and the sample file names that can be read as text in its raw bytes.
// Nothing here throws: a folder that cannot be examined adds nothing.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::kontakt {

inline constexpr std::array<std::string_view, 6> SAMPLE_SIBLING_DIRS = {"Samples",     "samples",   "Sample",
                                                                        "Instruments", "Resources", "Audio"};
// How deep a walk goes below a search folder, and how many files it counts.
inline constexpr int INDEX_DEPTH_LIMIT = 4;
inline constexpr std::int64_t INDEX_FILE_LIMIT = 50000;

// Absolute forms of the existing folders to search, each once, in search
// order (at most 19).
std::vector<std::string> sample_search_roots(const std::string& nki_path,
                                             const std::optional<std::string>& extract_dir = std::nullopt);

// Lower-cased file name -> absolute path of the audio files near `nki_dir`
// (the first file found under a name keeps it). The walk counts every file
// and gives up at the 50 001st, so a huge library folder costs little.
Json find_candidate_wavs(const std::string& nki_dir, const std::optional<std::string>& extract_dir = std::nullopt);

// Sample file names stored as 8-bit or UTF-16LE text anywhere in `data`:
// the 8-bit ones first, each name once regardless of letter case.
std::vector<std::string> extract_sample_strings(std::string_view data);

namespace detail {

// The file name's extension as the readers use it (from the last dot, which
// must follow some other character), lower-cased; "" for none.
std::string lower_extension(std::string_view file_name);

enum class FolderAction { skip, files_only, enter };

// A top-down, depth-first walk: a folder's files (anything that is not a
// folder, links followed for the test) in listing order, then its
// subfolders in listing order. Links to folders are not entered; a folder
// that cannot be listed is skipped. `on_folder` decides per folder;
// `on_file` answers false to stop the whole walk, and then so does walk_tree.
bool walk_tree(const std::string& top, const std::function<FolderAction(const std::string& folder)>& on_folder,
               const std::function<bool(const std::string& folder, const std::string& name)>& on_file);

std::size_t slash_count(std::string_view path);

}  // namespace detail

}  // namespace qm::formats::kontakt
