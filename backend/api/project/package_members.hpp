#pragma once
// Judging a project package from its member list before a byte is written,
// and the short names under which members with very long target paths are
// extracted.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/project/project_package.hpp"

namespace qm::api {

// The bytes an unprivileged user may still write on the volume holding
// `folder` (available blocks times the fragment size), or nullopt when the
// query fails.
std::optional<std::int64_t> statvfs_free_bytes(const std::string& folder);
using FreeSpaceQuery = std::function<std::optional<std::int64_t>(const std::string& folder)>;

// The member-count reason for an archive of `count` entries, or nullopt: an
// archive can be refused on its count before its directory is walked.
std::optional<std::string> qmp_member_count_refusal(std::int64_t count);

// Why the package may not be opened (the words after "This project package
// cannot be opened: "), or nullopt. In this order: more than 50,000 members;
// then per member in list order a control character in the name, an unsafe
// name (absolute, drive letter, backslash, ".."), a symbolic link, more than
// 4 GB; then an unpacked total above 64 GB; then per member more than 16 MiB
// plus 200 times its packed size, a project document above 64 MiB; then less free space than the
// total plus 1 GB on the volume of the nearest existing folder on the way up
// from `dest` (skipped when the query fails; an all-empty package passes).
std::optional<std::string> qmp_package_refusal(const std::vector<PackageMemberInfo>& infos, const std::string& dest,
                                               const FreeSpaceQuery& free_space = statvfs_free_bytes);

// Why a package is damaged when two of its members unpack to one file
// (which one a reader would take is the archive's accident), else nullopt.
std::optional<std::string> qmp_duplicate_member_refusal(const std::vector<PackageMemberInfo>& infos);

// "samples/~" + the first 16 hex digits of the SHA-1 of `name` + at most 8
// characters of its extension (the dot included).
std::string qmp_short_member_name(std::string_view name);

// Member name -> the short member name its content was written under, for
// the members whose target path was too long.
using ShortNameMap = std::map<std::string, std::string>;

// The prefix of the staging folders extraction makes beside the extraction
// folder; the owner's process id follows it.
inline constexpr std::string_view QMP_STAGING_PREFIX = "qmp_extract_";

// Unpacks every member of `zf` beneath `extract_dir` (created when missing),
// all or nothing: the members are streamed into a private staging folder
// beside it, each cut at the size it declares and checked against its
// CRC-32, and published together. A member whose published file already has
// its declared size and CRC-32 is left as it is. Links and permission bits
// are never restored. Staging folders of processes that died are swept
// first. Throws PackageError for a damaged member (data longer or shorter
// than declared, a CRC mismatch, an unreadable stream), OSError family for
// files that cannot be written; nothing is published then.
ShortNameMap extract_qmp_members(const PackageReader& zf, const std::string& extract_dir);

// Removes the staging folders in `folder` left by processes that are gone.
void sweep_stale_extraction_staging(const std::string& folder);

// The output folder of an opened project: the package's own folder, else
// the document's `output_dir`, each only when it is an existing writable
// folder outside the private audio store and the autosave folder; else the
// default projects folder. Answered in its cleaned form (links kept).
std::string package_output_dir(const std::string& package_path, const Json& project);

}  // namespace qm::api
