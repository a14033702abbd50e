#pragma once
// Checks that several route handlers share, placed where request values
// would otherwise reach file names, plan indexes or package extraction
// unchecked: upload file names, the legato direction, the index of a native
// session's plan item, project-package members and the per-path locks of
// package saves and autosave sessions.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime_config.hpp"
#include "common/value.hpp"

namespace qm::app {

// The X-Filename header of an upload: percent-decoded, reduced to letters,
// digits, white space, "-", "_" and ".", trimmed; the route's default when
// the header is absent. A name that is then empty, "." or "..", or starts
// with "." is refused with 400 "Invalid upload filename.". The result is one
// path component.
std::string upload_filename(const std::optional<std::string>& header, std::string_view default_name);

// QUILLMERE_ROLAND_UPLOAD_LIMIT in bytes, 536870912 when unset; ValueError
// when it is not a whole number.
inline constexpr std::int64_t DEFAULT_ROLAND_UPLOAD_LIMIT_BYTES = 536870912;
std::int64_t roland_upload_limit_bytes(const runtime::OptEnv& env = std::nullopt);
// The limit read once, when the server part loads; later changes of the
// environment have no effect.
std::int64_t loaded_roland_upload_limit_bytes();

// The legato direction goes into file names: only "up" and "down" pass;
// anything else is refused with 400.
const std::string& require_legato_direction(const std::string& direction);

// A native session's plan item: 0 <= index < plan_length, else 400.
std::size_t require_plan_index(std::int64_t index, std::size_t plan_length);

// ---------------------------------------------------------------------------
// Project packages

inline constexpr std::int64_t QMP_MAX_MEMBERS = 50000;
inline constexpr std::int64_t QMP_MAX_MEMBER_BYTES = 4294967296LL;
inline constexpr std::int64_t QMP_MAX_TOTAL_BYTES = 68719476736LL;
inline constexpr std::int64_t QMP_DISK_HEADROOM = 1073741824LL;
inline constexpr std::size_t QMP_MAX_EXTRACT_PATH = 240;
// The largest project document (a package's project.json, an SFZ folder's
// autosampler.json) that is read and parsed: it is parsed whole, at about
// twenty times its size in memory. A project of 10,000 regions with its
// sample pool is 16 MiB of compact JSON, 22 MiB indented; this leaves room
// for three times that.
inline constexpr std::int64_t PROJECT_DOCUMENT_MAX_BYTES = 64LL << 20;
// A member may unpack to at most this many times its packed size beyond its
// first QMP_RATIO_FREE_BYTES: audio deflates by 1.1 to 3, and a member of
// zeros by a thousand.
inline constexpr std::int64_t QMP_MAX_RATIO = 200;
inline constexpr std::int64_t QMP_RATIO_FREE_BYTES = 16LL << 20;

struct PackageMember {
  std::string name;
  std::int64_t size = 0;  // declared unpacked size
};

// Why a member name may not be extracted: absolute, a drive letter, a
// backslash or a ".." component. nullopt when it may.
std::optional<std::string> package_member_name_refusal(std::string_view name);
// The reason a package may not be opened (for "This project package cannot
// be opened: <reason>"), or nullopt: too many members, a member or the total
// too large, not enough free disk space, or an unsafe member name.
std::optional<std::string> package_refusal(const std::vector<PackageMember>& members, std::int64_t free_disk_bytes);
// True when `member_path` (after resolving "." and "..") lies inside
// `extract_dir`.
bool extraction_path_inside(const std::filesystem::path& extract_dir, const std::filesystem::path& member_path);

// ---------------------------------------------------------------------------
// Per-key locks

// One lock per key, created on first use; a key's lock is dropped once no
// caller holds it any more.
class KeyedLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::string& key);
  std::size_t size();

 private:
  std::mutex guard_;
  std::vector<std::pair<std::string, std::weak_ptr<std::mutex>>> locks_;
};

// The lock of one package path (resolved, case-folded and normalised).
std::shared_ptr<std::mutex> package_save_lock(const std::string& path);
std::string package_lock_key(const std::string& path);

// The lock of one autosave session key.
std::shared_ptr<std::mutex> autosave_lock(const std::string& session_key);

inline constexpr std::int64_t AUTOSAVE_SCHEMA_VERSION = 1;
inline constexpr double AUTOSAVE_LEASE_TTL_SECONDS = 90.0;

}  // namespace qm::app
