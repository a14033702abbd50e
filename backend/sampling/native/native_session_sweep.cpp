// The orphan sweep of native sampling render folders: several backends may
// share one application-data root, so a folder goes only when its owner
// process has gone or nothing changed in it for a day, never while a session
// of this process uses it.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "sampling/native/native_sampling_session.hpp"

namespace qm::sampling {

namespace {

// An owner file is a handful of digits; anything longer is not one.
constexpr std::size_t OWNER_READ_LIMIT = 64;

double seconds_since(const struct timespec& then) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double now_s = std::chrono::duration<double>(now).count();
  return now_s - (static_cast<double>(then.tv_sec) + static_cast<double>(then.tv_nsec) / 1e9);
}

// What one entry of the session root comes to.
bool should_remove(const std::string& root, const std::string& name) {
  if (!is_session_id(name)) return false;
  if (session_is_open(name)) return false;
  const std::string path = path_join(root, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
  if (seconds_since(st.st_mtim) >= ABANDONED_AFTER) return true;
  const auto owner = owner_of(path);
  if (!owner) return false;
  // An id no process can have counts as an unreadable owner: the folder
  // waits for its day, and the pass goes on with the others.
  if (*owner > std::numeric_limits<pid_t>::max()) return false;
  if (*owner == static_cast<std::int64_t>(::getpid())) return false;
  return !process_alive(*owner);
}

struct SweepState {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> running;
};

SweepState& sweep_state() {
  static auto* s = new SweepState;
  return *s;
}

}  // namespace

std::optional<std::int64_t> owner_of(const std::string& folder) {
  const std::string path = path_join(folder, OWNER_FILE);
  // Never blocks on a FIFO planted under the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[OWNER_READ_LIMIT + 1];
    ssize_t n = 0;
    while (text.size() <= OWNER_READ_LIMIT && (n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        text.clear();
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (text.empty() || text.size() > OWNER_READ_LIMIT) return std::nullopt;
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
  }
  return parse_int(text);
}

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (pid > std::numeric_limits<pid_t>::max()) throw ValueError("process id out of range: " + std::to_string(pid));
  return process_stamp_alive(ProcessStamp{static_cast<pid_t>(pid), 0});
}

bool windows_process_alive(std::int64_t pid, const WindowsProcessApi& api) {
  std::uint32_t last_error = 0;
  void* handle =
      api.open_process(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<std::uint32_t>(pid), last_error);
  if (handle == nullptr) return last_error != ERROR_INVALID_PARAMETER;
  struct Closer {
    const WindowsProcessApi& api;
    void* handle;
    ~Closer() {
      try {
        api.close_handle(handle);
      } catch (...) {
      }
    }
  } closer{api, handle};
  std::uint32_t code = 0;
  if (!api.get_exit_code_process(handle, code)) return true;
  return code == STILL_ACTIVE;
}

std::vector<std::string> sweep_orphaned_sessions() {
  std::vector<std::string> removed;
  const std::string root = session_root();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return removed;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& name : names) {
    if (!should_remove(root, name)) continue;
    const std::string path = path_join(root, name);
    remove_tree_quietly(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) removed.push_back(name);
  }
  return removed;
}

void sweep_quietly() noexcept {
  try {
    const auto removed = sweep_orphaned_sessions();
    if (!removed.empty()) {
      log_line("NATIVE SAMPLING", "removed " + std::to_string(removed.size()) + " orphaned render dir(s)");
    }
  } catch (const std::exception& e) {
    log_line("NATIVE SAMPLING", std::string("orphan sweep skipped: ") + e.what());
  } catch (...) {
    log_line("NATIVE SAMPLING", "orphan sweep skipped: unknown error");
  }
}

void start_orphan_sweep() {
  auto& state = sweep_state();
  std::lock_guard lock(state.mutex);
  if (state.running && state.running->load()) return;
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Detached: the process may end during a pass, abandoning it.
  std::thread([running] {
    // The kernel keeps 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), std::string(SWEEP_THREAD_NAME).substr(0, 15).c_str());
    sweep_quietly();
    running->store(false);
  }).detach();
  state.running = std::move(running);
}

bool orphan_sweep_running() {
  auto& state = sweep_state();
  std::lock_guard lock(state.mutex);
  return state.running && state.running->load();
}

}  // namespace qm::sampling
