#pragma once
// Judging a project package from its member list before a byte is written,
// and the short names under which members with very long target paths are
// extracted.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/project_package.hpp"

namespace qm::api {

// The bytes an unprivileged user may still write on the volume holding
// `folder` (available blocks times the fragment size), or nullopt when the
// query fails.
std::optional<std::int64_t> statvfs_free_bytes(const std::string& folder);
using FreeSpaceQuery = std::function<std::optional<std::int64_t>(const std::string& folder)>;

// Why the package may not be opened (the words after "This project package
// cannot be opened: "), or nullopt. In this order: more than 50,000 members;
// then per member in list order a control character in the name, an unsafe
// name (absolute, drive letter, backslash, ".."), a symbolic link, more than
// 4 GB; then an unpacked total above 64 GB; then less free space than the
// total plus 1 GB on the volume of the nearest existing folder on the way up
// from `dest` (skipped when the query fails; an all-empty package passes).
std::optional<std::string> qmp_package_refusal(const std::vector<PackageMemberInfo>& infos, const std::string& dest,
                                               const FreeSpaceQuery& free_space = statvfs_free_bytes);

// "samples/~" + the first 16 hex digits of the SHA-1 of `name` + at most 8
// characters of its extension (the dot included).
std::string qmp_short_member_name(std::string_view name);

}  // namespace qm::api
