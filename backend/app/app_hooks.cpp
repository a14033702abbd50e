/*
 * Turns request values into checked ones before route handlers use them, and hands out the mutexes
 * that serialise package saves and autosave writes. The request checks throw a 400 error, while
 * the package checks return a reason as text, or nullopt when there is no objection. The lock
 * functions return shared pointers to mutexes that are not yet locked, so the caller does the
 * locking. Lock tables live in function statics, each behind its own guard mutex.
 */
#include "app/app_hooks.hpp"

#include <cstdlib>
#include <map>

#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/real_path.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace fs = std::filesystem;

std::string upload_filename(const std::optional<std::string>& header, std::string_view default_name) {
  if (!header) return std::string(default_name);
  static const qm::Regex not_allowed(R"([^\w\s.\-])");
  // Decoding comes before filtering, so an encoded slash is removed as a slash: "a%2Fb.wav"
  // becomes "ab.wav". Filtering first would strip only the percent sign and leave "a2Fb.wav".
  std::string name = qm::strip(not_allowed.sub("", http::percent_decode(*header)));
  if (name.empty() || name == "." || name == ".." || name[0] == '.') {
    throw http::HttpError(400, "Invalid upload filename.");
  }
  return name;
}

std::int64_t roland_upload_limit_bytes(const runtime::OptEnv& env) {
  std::optional<std::string> raw;
  if (env) {
    // A supplied map replaces the process environment entirely; a key missing from it gives the
    // default.
    auto it = env->find("QUILLMERE_ROLAND_UPLOAD_LIMIT");
    if (it != env->end()) raw = it->second;
  } else if (const char* v = std::getenv("QUILLMERE_ROLAND_UPLOAD_LIMIT")) {
    raw = v;
  }
  if (!raw) return DEFAULT_ROLAND_UPLOAD_LIMIT_BYTES;
  auto parsed = qm::parse_int(*raw);
  if (!parsed) throw qm::ValueError("QUILLMERE_ROLAND_UPLOAD_LIMIT must be an integer, got " + qm::quoted(*raw));
  return *parsed;
}

std::int64_t loaded_roland_upload_limit_bytes() {
  // If parsing throws, the static stays uninitialised and the next call tries again.
  static const std::int64_t limit = roland_upload_limit_bytes();
  return limit;
}

// Returns the caller's own string by reference, so the argument must outlive the result.
const std::string& require_legato_direction(const std::string& direction) {
  if (direction != "up" && direction != "down") {
    throw http::HttpError(400, "Legato direction must be \"up\" or \"down\".");
  }
  return direction;
}

std::size_t require_plan_index(std::int64_t index, std::size_t plan_length) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= plan_length) {
    throw http::HttpError(400, "No plan item with index " + std::to_string(index) + ".");
  }
  return static_cast<std::size_t>(index);
}

std::optional<std::string> package_member_name_refusal(std::string_view name) {
  if (name.empty()) return "a file in it has no name";
  if (name.find('\\') != std::string_view::npos) return "a file name in it holds a backslash";
  if (name.front() == '/') return "a file name in it is absolute";
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return "a file name in it names a drive";
  }
  std::size_t start = 0;
  // The bound includes the end, so a trailing slash yields one last empty component, which passes.
  // Whole components are compared: "a/.." is refused, "a/..b" is not.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "a file name in it leaves its folder";
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> package_refusal(const std::vector<PackageMember>& members, std::int64_t free_disk_bytes) {
  if (static_cast<std::int64_t>(members.size()) > QMP_MAX_MEMBERS) return "it holds more than 50,000 files";
  std::int64_t total = 0;
  for (const auto& m : members) {
    if (auto reason = package_member_name_refusal(m.name)) return reason;
    if (m.size < 0) return "a file in it has a broken size";
    if (m.size > QMP_MAX_MEMBER_BYTES) return "a file in it is larger than 4 GB";
    total += m.size;
    // Checked after each addition, which keeps the sum far from overflow however many members
    // follow.
    if (total > QMP_MAX_TOTAL_BYTES) return "it would unpack to more than 64 GB";
  }
  // Exactly the headroom left over is still refused: 3 GiB free and 2 GiB to unpack leaves 1 GiB,
  // which is not enough.
  if (free_disk_bytes - total <= QMP_DISK_HEADROOM) return "there is not enough free disk space to open it";
  return std::nullopt;
}

// Works on path text alone, so neither path has to exist. With "/x/out", the member "../b" becomes
// "/x/b", whose relative form starts with ".." and fails. The folder itself gives "." and fails
// too.
bool extraction_path_inside(const fs::path& extract_dir, const fs::path& member_path) {
  fs::path base = extract_dir.lexically_normal();
  fs::path full = (member_path.is_absolute() ? member_path : extract_dir / member_path).lexically_normal();
  fs::path rel = full.lexically_relative(base);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

// Each call also sweeps out expired entries. The table holds weak pointers only, so a caller must
// keep the returned pointer for as long as it holds the mutex.
std::shared_ptr<std::mutex> KeyedLocks::lock_for(const std::string& key) {
  std::lock_guard lock(guard_);
  std::shared_ptr<std::mutex> found;
  for (auto it = locks_.begin(); it != locks_.end();) {
    auto live = it->second.lock();
    if (!live) {
      it = locks_.erase(it);
      continue;
    }
    if (it->first == key) found = live;
    ++it;
  }
  if (found) return found;
  auto made = std::make_shared<std::mutex>();
  locks_.emplace_back(key, made);
  return made;
}

std::size_t KeyedLocks::size() {
  std::lock_guard lock(guard_);
  std::size_t n = 0;
  for (const auto& [key, weak] : locks_) n += weak.expired() ? 0 : 1;
  return n;
}

std::string package_lock_key(const std::string& path) { return qm::casefold(qm::real_path(path)); }

std::shared_ptr<std::mutex> package_save_lock(const std::string& path) {
  static KeyedLocks locks;
  return locks.lock_for(package_lock_key(path));
}

std::shared_ptr<std::mutex> autosave_lock(const std::string& session_key) {
  // Sessions keep their lock for the life of the process, so a renew and a
  // write of one session can never hold two different locks.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  // A new key starts as a null pointer, filled below; the map's strong reference then keeps it
  // alive.
  auto& slot = locks[session_key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace qm::app
