#pragma once
// What a Nord export may call its files and which existing files it may
// overwrite: the project's file stem, whether an existing project is one of
// ours, which sample names each project in the folder claims, and the byte
// comparison that lets an identical sample stand.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"

namespace qm::formats::nord {

// The largest existing project read for its creator or its claims; a larger
// one counts as unreadable.
inline constexpr std::int64_t MAX_CLAIMED_PROJECT_BYTES = 256LL * 1024 * 1024;

// The instrument name as a file stem: without ".nsmpproj" and ".audio",
// runs of control characters and <>:"/\|?* as one "_", no spaces, dots or
// underscores at the ends; "Quillmere_Export" when nothing is left.
std::string project_stem(const qm::Json& instrument_name);

// The file's first 4 096 characters hold a line "m_createdByProdName =
// Quillmere" (white space anywhere around). False for anything unreadable.
bool written_by_quillmere(const std::string& project_path);

// The name keys of every non-empty "m_fullName = ..." line; nullopt when the
// file cannot be read.
std::optional<std::set<std::string>> project_file_names(const std::string& project_path);

// (names the project at `project_path` lists, names every other project of
// the folder lists or nullopt when one of them cannot be read).
std::pair<std::set<std::string>, std::optional<std::set<std::string>>> wav_claims(const std::string& dest_dir,
                                                                                  const std::string& project_path);

// `name` is, by name key, the file name of one of the region's own existing
// source files.
bool names_its_own_file(const qm::Json& region, std::string_view name);

// Both are regular files of equal size and equal bytes; false on any error.
bool same_bytes(const std::string& source, const std::string& target);

}  // namespace qm::formats::nord
