/*
 * Decides from a package's member list alone whether it may be unpacked, and derives short names
 * for members. The checks run from cheap to costly and stop at the first reason found; the disk is
 * queried last, when the total size is known. The free-space query is passed in, so the verdict
 * can be worked out without a real volume.
 */
#include "api/package_members.hpp"

#include <sys/statvfs.h>

#include "app/app_hooks.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace qm::api {

namespace {

constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

bool has_control_character(std::string_view name) {
  // The bytes must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The nearest existing folder on the way from `dest` up to the root.
std::string probe_folder(std::string probe) {
  // Stops at a folder that is its own parent, without which a missing root would loop forever.
  while (!probe.empty() && !exists_follow(probe)) {
    std::string parent = parent_folder(probe);
    if (parent == probe) break;
    probe = std::move(parent);
  }
  return probe;
}

}  // namespace

std::optional<std::int64_t> statvfs_free_bytes(const std::string& folder) {
  struct statvfs st {};
  if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::optional<std::string> qmp_package_refusal(const std::vector<PackageMemberInfo>& infos, const std::string& dest,
                                               const FreeSpaceQuery& free_space) {
  if (static_cast<std::int64_t>(infos.size()) > app::QMP_MAX_MEMBERS) return "it holds more than 50,000 files";
  std::int64_t total = 0;
  for (const PackageMemberInfo& member : infos) {
    if (has_control_character(member.name)) return "a file name in it contains a control character";
    if (auto reason = app::package_member_name_refusal(member.name)) return reason;
    // The upper 16 bits hold the Unix mode. The mask drops the permission bits, so 0120777 is
    // still recognised as a link.
    if (((member.external_attributes >> 16) & UNIX_TYPE_MASK) == UNIX_SYMLINK) return "it contains a symbolic link";
    if (member.declared_size > static_cast<std::uint64_t>(app::QMP_MAX_MEMBER_BYTES))
      return "a file in it is larger than 4 GB";
    // At most 50,000 members of at most 4 GiB each: no overflow.
    total += static_cast<std::int64_t>(member.declared_size);
  }
  if (total > app::QMP_MAX_TOTAL_BYTES) return "it would unpack to more than 64 GB";
  const std::optional<std::int64_t> free = free_space(probe_folder(dest));
  if (!free) return std::nullopt;
  if (total > std::max<std::int64_t>(0, *free - app::QMP_DISK_HEADROOM))
    return "there is not enough free disk space to open it";
  return std::nullopt;
}

std::string qmp_short_member_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string extension;
  const std::size_t dot = last.rfind('.');
  // Leading dots do not start an extension: "a.wav" gives ".wav", ".wav" gives none.
  if (dot != std::string_view::npos && last.find_first_not_of('.') < dot) extension = std::string(last.substr(dot));
  // The hash covers the whole name, so equal file names in different folders get different short
  // names.
  return "samples/~" + sha1_hex(name).substr(0, 16) + utf8_head(extension, 8);
}

}  // namespace qm::api
