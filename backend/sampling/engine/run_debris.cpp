/*
 * Removes the folders and files that sampling runs leave behind, judging each entry by the owner
 * written into its name. The name parsers yield a process stamp, and the sweeps delete an entry
 * when that owner is gone; clean_up_run() aims the same sweeps at this process by passing its own
 * pid. One registry under a mutex holds the output folders, the shard pids and the stop flag. A
 * stop signal travels from the handler through a pipe to a waiting thread, which cleans up and
 * ends the process.
 */
#include "sampling/engine/run_debris.hpp"

#include "common/files.hpp"
#include "common/process.hpp"
#include "sampling/engine/name_reservation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qm::sampling {

namespace fs = std::filesystem;

namespace {

// The decimal id right after `prefix`, ended by `separator`.
std::optional<pid_t> owner_after(const std::string& name, std::string_view prefix, char separator) {
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  std::size_t start = prefix.size();
  std::size_t end = name.find(separator, start);
  // ".shard-412-3-abcdef" has its digits at 7 to 9 and yields 412. The cap of nine digits keeps
  // the sum below the 32-bit limit, as 999999999 is less than 2147483647.
  if (end == std::string::npos || end == start || end - start > 9) return std::nullopt;
  pid_t pid = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// A pid equal to `also_owner` counts as gone although that process still runs; this is how a run
// sweeps its own entries.
bool owner_gone(const ProcessStamp& owner, std::optional<pid_t> also_owner) {
  return (also_owner && owner.pid == *also_owner) || !process_stamp_alive(owner);
}

// The stamp tag between `prefix` and the first `separator` after it.
std::optional<ProcessStamp> stamp_after(const std::string& name, std::string_view prefix, char separator,
                                        bool allow_bare_pid) {
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  const std::size_t end = name.find(separator, prefix.size());
  if (end == std::string::npos) return std::nullopt;
  return parse_process_stamp_tag(std::string_view(name).substr(prefix.size(), end - prefix.size()), allow_bare_pid);
}

template <class OwnerOf>
std::size_t sweep(const fs::path& folder, std::optional<pid_t> also_owner, OwnerOf owner_of, bool own_user_only) {
  std::size_t removed = 0;
  std::error_code ec;
  // Paths are gathered first and deleted afterwards, because it is unspecified whether a directory
  // iterator still sees entries removed during the walk.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<ProcessStamp> owner = owner_of(it->path().filename().string());
    if (!owner || !owner_gone(*owner, also_owner)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped and its
    // target stays.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (own_user_only && st.st_uid != ::getuid()) continue;
    doomed.push_back(it->path());
  }
  for (const fs::path& p : doomed) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (!rm) ++removed;
  }
  return removed;
}

// `mu` guards the other three fields. Once `stopping` is true it is never reset.
struct Registry {
  std::mutex mu;
  std::set<fs::path> outputs;
  std::set<pid_t> children;
  bool stopping = false;
};
Registry& registry() {
  static Registry r;
  return r;
}

int stop_pipe[2] = {-1, -1};

// Only write() is called here, because a signal handler must not take locks or allocate memory.
// The signal number crosses the pipe as one byte.
void on_sampling_stop_signal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(stop_pipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

// Index 3 gives ".shard-", the tag and "_3-". staging_owner() takes that underscore as the end of
// the tag.
std::string staging_prefix_of_this_process(std::size_t index) {
  return std::string(STAGING_PREFIX) + process_stamp_tag(current_process_stamp()) + "_" + std::to_string(index) + "-";
}

std::string state_folder_prefix_of_this_process() {
  return std::string(STATE_FOLDER_PREFIX) + process_stamp_tag(current_process_stamp()) + "_";
}

std::optional<ProcessStamp> staging_owner(const std::string& name) {
  // The random end of a staging name holds letters and digits only: an
  // underscore is the end of a stamp tag; without one, an older build's
  // "<pid>-<index>-XXXXXX".
  if (name.rfind(STAGING_PREFIX, 0) == 0 && name.find('_', STAGING_PREFIX.size()) != std::string::npos)
    return stamp_after(name, STAGING_PREFIX, '_', false);
  const std::optional<pid_t> pid = owner_after(name, STAGING_PREFIX, '-');
  if (!pid) return std::nullopt;
  return ProcessStamp{*pid, 0};
}

std::optional<ProcessStamp> state_folder_owner(const std::string& name) {
  return stamp_after(name, STATE_FOLDER_PREFIX, '_', true);
}

// A marker is a dot, the claimed name, a dot, the owner tag and the suffix: ".C4.wav.412" plus the
// suffix gives "C4.wav" and pid 412. The divider is searched from the end because the claimed name
// has dots of its own.
std::optional<std::pair<std::string, ProcessStamp>> claim_marker_owner(const std::string& name) {
  const std::string_view suffix = CLAIM_MARKER_SUFFIX;
  if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string core = name.substr(1, name.size() - 1 - suffix.size());
  const std::size_t dot = core.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::optional<ProcessStamp> owner = parse_process_stamp_tag(std::string_view(core).substr(dot + 1), true);
  if (!owner) return std::nullopt;
  return std::make_pair(core.substr(0, dot), *owner);
}

namespace {

std::size_t sweep_claims(const fs::path& samples, std::optional<pid_t> also_owner) {
  std::size_t removed = 0;
  std::error_code ec;
  std::vector<std::pair<fs::path, std::string>> stale;
  std::vector<std::string> names;
  for (fs::directory_iterator it(samples, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
    auto claim = claim_marker_owner(names.back());
    if (claim && owner_gone(claim->second, also_owner)) stale.emplace_back(it->path(), claim->first);
  }
  for (const auto& [marker, claimed] : stale) {
    const fs::path target = samples / claimed;
    struct stat st {};
    // A complete take stays; only an empty placeholder is debris.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(target.c_str()) == 0) {
      ++removed;
    }
    fs::path part = target;
    part += ".part";
    if (::unlink(part.c_str()) == 0) ++removed;
    // The temporary of the sampler-metadata rewrite: "<name>.<random>.tmp".
    for (const std::string& n : names) {
      // For "C4.wav" a match needs more than 11 characters: "C4.wav.", at least one more, then
      // ".tmp". "C4.wav.tmp" has 10 and stays.
      if (n.size() > claimed.size() + 5 && n.compare(0, claimed.size() + 1, claimed + ".") == 0 &&
          n.ends_with(".tmp") && ::unlink((samples / n).c_str()) == 0) {
        ++removed;
      }
    }
    // The marker goes last, so a sweep cut short leaves it for the next one to find.
    if (::unlink(marker.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t sweep_output_debris(const fs::path& output_dir, std::optional<pid_t> also_owner) {
  return sweep(output_dir, also_owner, staging_owner, false) + sweep_claims(output_dir / "Samples", also_owner);
}

std::size_t sweep_state_folders(const fs::path& temp_dir, std::optional<pid_t> also_owner) {
  return sweep(temp_dir, also_owner, state_folder_owner, true);
}

void register_run_output(const fs::path& output_dir) {
  std::error_code ec;
  // Made absolute now, so that a later change of the working directory cannot send the sweep
  // elsewhere.
  fs::path abs = fs::absolute(output_dir, ec);
  std::lock_guard lock(registry().mu);
  registry().outputs.insert(ec ? output_dir : abs);
}

bool run_is_stopping() {
  std::lock_guard lock(registry().mu);
  return registry().stopping;
}

void register_run_child(pid_t pid) {
  std::lock_guard lock(registry().mu);
  // A shard started while the run is being stopped (a retry, say) would
  // outlive the clean-up and leave its staging folder behind.
  if (registry().stopping) {
    ::kill(pid, SIGKILL);
    return;
  }
  // clean_up_run() sets the flag and copies the set under this same lock, so a child is either in
  // that copy or killed above.
  registry().children.insert(pid);
}

// A pid left in the set after its shard ended would still get SIGKILL on a stop, even if the
// system had given the number to another process.
void unregister_run_child(pid_t pid) {
  std::lock_guard lock(registry().mu);
  registry().children.erase(pid);
}

void clean_up_run() noexcept {
  try {
    std::set<fs::path> outputs;
    std::set<pid_t> children;
    {
      // Copies are taken so that the lock is free during the waits and deletions below.
      std::lock_guard lock(registry().mu);
      registry().stopping = true;
      outputs = registry().outputs;
      children = registry().children;
    }
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    // One deadline of 2 seconds covers the children together, not 2 seconds for each.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (pid_t pid : children) {
      while (process_stamp_alive(ProcessStamp{pid, 0}) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    pid_t self = ::getpid();
    // The run's own threads go on until the process ends: one that saw its
    // shard die may stage a retry meanwhile, so the sweep runs once more.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const fs::path& out : outputs) sweep_output_debris(out, self);
      std::error_code ec;
      fs::path temp = fs::temp_directory_path(ec);
      if (!ec) sweep_state_folders(temp, self);
    }
  } catch (...) {
  }
}

void install_stop_cleanup() {
  // A second call finds the pipe and returns. If the pipe cannot be made, no handler is installed
  // and the signals keep their former effect.
  if (stop_pipe[0] >= 0) return;
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char sig = 0;
    while (::read(stop_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    // SIGTERM is 15 and ends with status 143, SIGINT is 2 and ends with 130. _exit skips static
    // destructors, which could clash with threads still running.
    clean_up_run();
    ::_exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_sampling_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // A log line to a stderr whose reader is gone must fail as a write, not end
  // the process before (or while) it cleans up: the shards' staging folders
  // would stay. A closed protocol output is seen by its own writer.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool name_whole_take_of_dead_writer(const std::filesystem::path& target) noexcept {
  try {
    // The smallest whole take is a WAV header; an empty file is a claim.
    constexpr off_t WAV_HEADER_BYTES = 44;
    struct stat st {};
    // A target with content already is the take, an empty or absent one may be filled from
    // ".part", and anything else is refused.
    if (::lstat(target.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return false;
      if (st.st_size > 0) return true;
    } else if (errno != ENOENT) {
      return false;
    }
    std::filesystem::path part = target;
    part += ".part";
    const int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > WAV_HEADER_BYTES;
    const bool synced = whole && ::fsync(fd) == 0;
    ::close(fd);
    // The sync precedes the rename, so that after a power loss the name does not stand for data
    // that never reached the disk. The folder sync then makes the rename itself last.
    if (!synced || ::rename(part.c_str(), target.c_str()) != 0) return false;
    fsync_dir(target.parent_path());
    release_claim_marker(target);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qm::sampling
