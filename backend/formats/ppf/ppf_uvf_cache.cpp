#include "formats/ppf/ppf_uvf_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "common/log.hpp"
#include "runtime/runtime_config.hpp"
#include "runtime/store_users.hpp"

namespace qm::formats::ppf::uvf_cache {

namespace {

namespace fs = std::filesystem;

struct State {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> stored_here;
  std::function<void(std::function<void()>)> registrar;
  bool hook_registered = false;
};

State& state() {
  static State s;
  return s;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Writes the entry through a temporary unique to this call: created
// exclusively, then renamed over the entry, so a reader finds it whole or
// not at all. Nothing is synced: the folder is emptied at every start of the
// backend, so no entry is ever read after a crash of the machine, and a sync
// would only make each import wait for the disk.
void write_entry(const fs::path& entry, std::string_view bytes) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = entry;
    tmp += "." + qm::random_name_part() + ".part";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt > 16)) qm::throw_os_error(errno, tmp);
  }
  try {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        qm::throw_os_error(errno, tmp);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) qm::throw_os_error(errno, tmp);
    if (::rename(tmp.c_str(), entry.c_str()) != 0) qm::throw_os_error(errno, entry);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

// Beside the folder, not in it: clearing removes the folder whole.
fs::path lock_file_of(const fs::path& folder) { return folder.parent_path() / ".ppf-uvf.users.lock"; }

void register_hook_once(State& s) {
  // Under the state's lock: two first stores that overlap register one hook.
  if (s.hook_registered || !s.registrar) return;
  s.registrar([] { _drop_stored_here(); });
  s.hook_registered = true;
}

}  // namespace

fs::path cache_dir() { return fs::path(qm::runtime::app_data_root()) / "ppf-uvf"; }

std::string store(std::string_view uvf_bytes) {
  if (uvf_bytes.empty()) throw qm::ValueError("refusing to cache an empty voice XML");
  std::string key = qm::sha1_hex(uvf_bytes);
  const fs::path folder = cache_dir();
  std::error_code ec;
  // This process uses the cache from now on, so no other backend's start
  // or exit clears it; the lock comes before the folder, so that a clearing
  // under way cannot take the new entry with it.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) qm::throw_os_error(ec.value(), folder.parent_path());
  qm::runtime::hold_store_use(lock_file_of(folder));
  fs::create_directories(folder, ec);
  if (ec) qm::throw_os_error(ec.value(), folder);
  const fs::path entry = folder / (key + ".uvf");
  if (!fs::exists(entry, ec)) write_entry(entry, uvf_bytes);
  State& s = state();
  std::lock_guard lock(s.mutex);
  register_hook_once(s);
  s.stored_here.emplace(folder.string(), key);
  return key;
}

std::optional<std::string> load(std::string_view key) {
  if (!valid_key(key)) return std::nullopt;
  try {
    return read_pack_file(cache_dir() / (std::string(key) + ".uvf"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool discard(std::string_view key) {
  if (!valid_key(key)) return false;
  std::error_code ec;
  return fs::remove(cache_dir() / (std::string(key) + ".uvf"), ec) && !ec;
}

std::int64_t clear_all() {
  try {
    const fs::path folder = cache_dir();
    const std::optional<std::int64_t> cleared = qm::runtime::empty_store_if_unused(lock_file_of(folder), [&] {
      std::error_code ec;
      std::int64_t count = 0;
      fs::directory_iterator it(folder, ec);
      if (ec) return std::int64_t{0};
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (ends_with(name, ".uvf") || ends_with(name, ".part")) ++count;
      }
      fs::remove_all(folder, ec);
      return count;
    });
    if (!cleared) qm::log_line("PPF", "voice-XML cache kept: another process uses " + folder.string());
    // The start of a run: from now on this process uses the cache (a data
    // folder not there yet is not made for that; a store makes it).
    std::error_code ec;
    if (fs::is_directory(folder.parent_path(), ec)) qm::runtime::hold_store_use(lock_file_of(folder));
    return cleared.value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

void set_exit_hook_registrar(std::function<void(std::function<void()>)> registrar) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.registrar = std::move(registrar);
}

void _drop_stored_here() {
  std::set<std::pair<std::string, std::string>> snapshot;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    snapshot = s.stored_here;
  }
  std::map<std::string, std::vector<std::string>> keys_by_folder;
  for (const auto& [folder, key] : snapshot) keys_by_folder[folder].push_back(key);
  for (const auto& entry : keys_by_folder) {
    const std::string& folder = entry.first;
    const std::vector<std::string>& keys = entry.second;
    // One content is one entry for every process that stored it: while
    // another process uses the cache, an entry of ours may be its entry too.
    try {
      const std::optional<std::int64_t> dropped = qm::runtime::empty_store_if_unused(lock_file_of(folder), [&] {
        for (const std::string& key : keys) {
          std::error_code ec;
          fs::remove(fs::path(folder) / (key + ".uvf"), ec);
        }
        std::error_code ec;
        if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
        return std::int64_t{0};
      });
      if (!dropped) qm::log_line("PPF", "voice-XML cache kept at exit: another process uses " + folder);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace qm::formats::ppf::uvf_cache
