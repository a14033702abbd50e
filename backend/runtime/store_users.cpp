#include "runtime/store_users.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/errors.hpp"

namespace qm::runtime {

namespace fs = std::filesystem;

namespace {

// This process's held locks, one open file per lock file. flock belongs to
// the open file, so a second open of the same file in this process would be
// a user of its own: every use of one lock file goes through this one.
struct Held {
  std::mutex mutex;
  std::map<std::string, int> fds;
};

Held& held() {
  static auto* h = new Held;  // never destroyed: exit handlers use it late
  return *h;
}

std::string key_of(const fs::path& lock_file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(lock_file, ec);
  return (ec ? lock_file : absolute).lexically_normal().string();
}

// Whether `fd` is still the file the path names: a folder removed and made
// again has a new lock file, and the old one guards nothing.
bool names_file(const std::string& path, int fd) {
  struct stat by_path {
  }, by_fd{};
  if (::stat(path.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0) return false;
  return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Read access is all a flock needs.
int open_lock(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int try_flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

enum class Shared { Taken, Busy, NoLocks };

// A shared lock on `fd`, waiting for an exclusive holder (a purge) to finish.
// NoLocks where the file system keeps none.
Shared take_shared(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(STORE_USE_WAIT_S);
  for (;;) {
    const int error = try_flock(fd, LOCK_SH);
    if (error == 0) return Shared::Taken;
    if (error != EWOULDBLOCK) return Shared::NoLocks;
    if (std::chrono::steady_clock::now() >= deadline) return Shared::Busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void forget(Held& h, const std::string& key) {
  auto it = h.fds.find(key);
  if (it == h.fds.end()) return;
  ::close(it->second);
  h.fds.erase(it);
}

}  // namespace

std::string materialized_audio_lock_file(const OptEnv& env) {
  return (fs::path(materialized_audio_root(env)) / std::string(STORE_LOCK_FILE_NAME)).string();
}

void hold_store_use(const fs::path& lock_file) {
  const std::string key = key_of(lock_file);
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (auto it = h.fds.find(key); it != h.fds.end()) {
    if (names_file(key, it->second)) return;
    forget(h, key);
  }
  // The file may be replaced between the open and the lock (its folder
  // removed and made again): the lock counts only on the file the path
  // still names. A lock file that cannot be opened (a folder shared with
  // another account) or a file system without locks leaves the use
  // unmarked, as before there were locks: no reason to refuse an import.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open_lock(key);
    if (fd < 0) return;
    const Shared taken = take_shared(fd);
    if (taken == Shared::NoLocks) {
      ::close(fd);
      return;
    }
    if (taken == Shared::Busy) {
      ::close(fd);
      throw qm::RuntimeError("another process kept " + fs::path(key).parent_path().string() +
                             " locked while emptying it");
    }
    if (names_file(key, fd)) {
      h.fds[key] = fd;
      return;
    }
    ::close(fd);
  }
  throw qm::RuntimeError("the lock file " + key + " keeps being replaced");
}

std::optional<std::int64_t> empty_store_if_unused(const fs::path& lock_file,
                                                  const std::function<std::int64_t()>& empty) {
  const std::string key = key_of(lock_file);
  Held& h = held();
  std::lock_guard lock(h.mutex);
  auto own = h.fds.find(key);
  if (own != h.fds.end() && !names_file(key, own->second)) {
    forget(h, key);
    own = h.fds.end();
  }
  if (own != h.fds.end()) {
    // This process's own use: trade it for the exclusive lock. A refused
    // trade gives the shared lock up, so it is taken again at once.
    const int fd = own->second;
    if (try_flock(fd, LOCK_EX) != 0) {
      if (take_shared(fd) != Shared::Taken) forget(h, key);
      return std::nullopt;
    }
    std::optional<std::int64_t> result;
    try {
      result = empty();
    } catch (...) {
      if (try_flock(fd, LOCK_SH) != 0) forget(h, key);
      throw;
    }
    // From exclusive to shared nothing else can slip in.
    if (try_flock(fd, LOCK_SH) != 0) forget(h, key);
    return result;
  }
  std::error_code ec;
  if (!fs::is_directory(fs::path(key).parent_path(), ec)) return 0;
  const int fd = open_lock(key);
  if (fd < 0) return std::nullopt;
  if (const int error = try_flock(fd, LOCK_EX); error != 0) {
    ::close(fd);
    // Where the file system keeps no locks, nobody can say they use the
    // store: it is emptied as it always was.
    if (error != EWOULDBLOCK) return empty();
    return std::nullopt;
  }
  std::optional<std::int64_t> result;
  try {
    result = empty();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return result;
}

}  // namespace qm::runtime
