/*
 * Reads, writes, copies and names files through system calls, turning a failed call into an
 * OSError that carries its errno. The atomic writers share one path: create_temporary makes a
 * locked file beside the target, the bytes go in, and commit_temporary sets the mode, syncs and
 * renames, after which the folder is synced. AtomicBatch splits that path, holding finished
 * temporaries open until commit syncs them all and then renames them. The sweeps at the end depend
 * on the same lock and name pattern: a file whose lock they cannot take is left alone.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace qm {

namespace {

// create_temporary builds names with this mark and suffix length and is_atomic_temporary_name
// recognises them by the same two, so a change to either leaves temporaries under the old pattern
// unrecognised.
constexpr std::string_view TEMPORARY_MARK = ".tmp-";
// Random suffix of a temporary: 6 bytes in lower-case hex.
constexpr std::size_t TEMPORARY_SUFFIX_LENGTH = 12;

// umask() can only be read by setting it, which would race with other
// threads creating files; the kernel reports it in /proc instead.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The line holds the mask in octal after a tab, which stoul skips: "0022" gives 022, or 18
        // in decimal.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  // Reached when the status file is missing, has no such line or holds no number there; the common
  // default mask then applies.
  return 022;
}

std::string random_suffix() {
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop asks for the
    // rest until all six are there.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: fall back to something unique enough per process;
      // O_EXCL still guarantees we never reuse an existing name.
      static thread_local unsigned counter = 0;
      unsigned long v = static_cast<unsigned long>(::getpid()) * 1000003UL + ++counter;
      for (auto& b : bytes) {
        b = static_cast<unsigned char>(v);
        v >>= 5;
      }
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return hex_lower(bytes, sizeof bytes);
}

// Writes the whole range, going on after short writes and interrupted calls. On failure err gets
// the errno and the bytes already written stay in the file; on success err is left untouched, so
// callers start it at 0.
bool write_all(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A fresh, exclusively created temporary beside `target`.
std::pair<fs::path, int> create_temporary(const fs::path& target, mode_t mode) {
  fs::path folder = target.parent_path();
  std::string base = target.filename().string();
  // Room for the prefix and suffix within the 255-byte name limit, cut on a
  // character boundary.
  if (base.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The longest name is 1 + 200 + 5 + 12 = 218 bytes. It lies in the target's own folder because
    // rename cannot cross file systems.
    fs::path tmp = folder / ("." + base + std::string(TEMPORARY_MARK) + random_suffix());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Held until the rename: a sweep never takes a temporary that is
      // still being written.
      ::flock(fd, LOCK_EX);
      return {tmp, fd};
    }
    // Only a name that is already taken is worth another suffix; any other failure would repeat.
    // The error names the target, since the caller never chose the temporary's name.
    if (errno != EEXIST) throw_os_error(errno, target);
  }
  throw_os_error(EEXIST, target);
}

// The mode the replacement gets: the old file's, or the requested one less
// the umask.
mode_t wanted_mode(const fs::path& target, std::optional<mode_t> mode) {
  struct stat st {};
  // The mask drops the file-type bits that st_mode also carries. Without an old file, a requested
  // 0666 under umask 022 gives 0644.
  if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  return mode.value_or(0644) & ~current_umask() & 07777;
}

// fsync, chmod and rename the finished temporary over the target. Returns 0
// or the errno of the step that failed.
int commit_temporary(int fd, const fs::path& tmp, const fs::path& target, mode_t mode) {
  // The order matters: the mode and the bytes must be on disk before the rename makes them
  // visible, or a crash could leave the target's name on an empty or partial file. fchmod ignores
  // the umask, so the mode has to arrive already reduced by wanted_mode.
  if (::fchmod(fd, mode) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

std::string os_error_text(int code) {
  // Code 2, for example, gives "[Errno 2] No such file or directory".
  return "[Errno " + std::to_string(code) + "] " + std::generic_category().message(code);
}

std::string os_error_message(int code, const fs::path& path) {
  return os_error_text(code) + ": " + qm::quoted(path.string());
}

// Never returns normally. The code comes in as an argument, so errno is read before the message is
// built, which may itself change errno. Callers can catch a missing file or a refused permission
// by type, and the rest as OSError with its code.
void throw_os_error(int code, const fs::path& path) {
  std::string msg = os_error_message(code, path);
  switch (code) {
    case ENOENT: throw FileNotFoundError(msg, code);
    case EACCES:
    case EPERM: throw PermissionError(msg, code);
    default: throw OSError(msg, code);
  }
}

void fsync_dir(const fs::path& folder) noexcept {
  // The parent path of a bare file name is empty and means the current folder. This variant is
  // best effort: by the time the writers call it the rename is done, so a failure is not reported.
  fs::path dir = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void fsync_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, path);
  if (::fsync(fd.get()) != 0) throw_os_error(errno, path);
  if (int err = fd.close_checked(); err != 0) throw_os_error(err, path);
}

// Unlike fsync_dir this reports each failure, and it does not take an empty path for the current
// folder: opening one fails with ENOENT.
void fsync_dir_checked(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, folder);
  if (::fsync(fd.get()) != 0) throw_os_error(errno, folder);
  if (int err = fd.close_checked(); err != 0) throw_os_error(err, folder);
}

std::string random_name_part() { return random_suffix(); }

void write_file(const fs::path& path, std::string_view bytes) {
  // The old content is gone as soon as this open succeeds, so a failed write leaves a partial
  // file; atomic_write is the one that keeps the old file. The umask reduces 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(errno, path);
  write_file_to(fd, path, bytes);
}

void write_file_to(int raw_fd, const fs::path& path, std::string_view bytes) {
  // Takes over the descriptor at once, so it is closed on failure too; the caller must not use or
  // close it afterwards.
  UniqueFd fd(raw_fd);
  int err = 0;
  if (!write_all(fd.get(), bytes.data(), bytes.size(), err)) throw_os_error(err, path);
  // Released before closing, so the guard cannot close the number a second time when close reports
  // an error.
  if (::close(fd.release()) != 0) throw_os_error(errno, path);
}

// Leaves the descriptor open and owned by the caller, its position moved past the piece, so that
// repeated calls append one piece after another.
void write_piece_to(int fd, const fs::path& path, std::string_view bytes) {
  int err = 0;
  if (!write_all(fd, bytes.data(), bytes.size(), err)) throw_os_error(err, path);
}

// Overwrites the file from its start without emptying it first and cuts it to length at the end.
// With 100 old bytes and 60 new ones, the 60 go over the front and the final ftruncate drops the
// last 40. Until then a reader can see new bytes followed by old ones.
void write_file_over(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_os_error(errno, path);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the ftruncate below may change errno.
      const int err = errno;
      // As write_file leaves it: the bytes written so far, nothing after.
      if (::ftruncate(fd.get(), static_cast<off_t>(data - bytes.data())) != 0) {
        // The old tail stays; the error below is what the caller learns.
      }
      throw_os_error(err, path);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) throw_os_error(errno, path);
  if (::close(fd.release()) != 0) throw_os_error(errno, path);
}

void atomic_write(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  atomic_write(target, {bytes}, mode);
}

// The pieces land back to back in one file, so a header and a body need not be joined in memory
// first.
void atomic_write(const fs::path& target, std::initializer_list<std::string_view> pieces, std::optional<mode_t> mode) {
  const mode_t final_mode = wanted_mode(target, mode);
  // Only the owner can open the temporary while it is being filled; the final mode is set at the
  // commit.
  auto [tmp, raw_fd] = create_temporary(target, 0600);
  UniqueFd fd(raw_fd);
  int err = 0;
  bool written = true;
  for (const std::string_view bytes : pieces) {
    written = write_all(fd.get(), bytes.data(), bytes.size(), err);
    if (!written) break;
  }
  // The chain stops at the first step that fails, so err holds that step's errno for the message.
  if (!written || (err = commit_temporary(fd.get(), tmp, target, final_mode)) != 0 || (err = fd.close_checked()) != 0) {
    fd.close_checked();
    ::unlink(tmp.c_str());
    throw_os_error(err, target);
  }
  fsync_dir(target.parent_path());
}

void atomic_write_fd(const fs::path& target, const std::function<void(int fd)>& fill, std::optional<mode_t> mode) {
  const mode_t final_mode = wanted_mode(target, mode);
  auto [tmp, raw_fd] = create_temporary(target, 0600);
  UniqueFd fd(raw_fd);
  try {
    // The callback borrows the descriptor and must leave it open, since the commit still sets the
    // mode and syncs through it. If it throws, the target is untouched and the same exception goes
    // on to the caller.
    fill(fd.get());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  int err = commit_temporary(fd.get(), tmp, target, final_mode);
  if (err == 0) err = fd.close_checked();
  if (err != 0) {
    fd.close_checked();
    ::unlink(tmp.c_str());
    throw_os_error(err, target);
  }
  fsync_dir(target.parent_path());
}

void WriteBehind::advanced(std::int64_t written_to) noexcept {
  // Small advances add up until a full step is reached. With a step of 100 and a start at 0, a
  // call with 60 does nothing, one with 130 starts write-out of [0, 130), and the next begins at
  // 230 or later. This only starts the disk early; it does not wait, and durability still needs an
  // fsync.
  if (written_to - started_to_ < step_) return;
  ::sync_file_range(fd_, static_cast<off_t>(started_to_), static_cast<off_t>(written_to - started_to_),
                    SYNC_FILE_RANGE_WRITE);
  started_to_ = written_to;
}

int open_regular_for_reading(const fs::path& path, std::int64_t& size) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang before the type check
  // below could refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw_os_error(errno, path);
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the type and size belong to the very
  // file that is returned even if the name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw OSError(path.string() + ": not a regular file");
  size = static_cast<std::int64_t>(std::max<off_t>(st.st_size, 0));
  // The caller owns the descriptor from here on.
  return fd.release();
}

void copy_file_to_fd(const fs::path& source, int out_fd, const fs::path& out_path) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) throw_os_error(errno, source);
  // In the kernel where it can; both offsets move with what it copied, so
  // the plain loop below goes on from where it gave up.
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions, so the copy
    // lands where out_fd stands. Each call moves at most 1 GiB, and 0 means the end of the source.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out_fd, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    // These codes mean the kernel cannot copy between this pair, not that the data is bad. EBADF
    // is among them because the call gives it for an output opened for appending, which plain
    // writes handle.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    throw_os_error(errno, out_path);
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, source);
    }
    int err = 0;
    if (!write_all(out_fd, buffer.data(), static_cast<std::size_t>(n), err)) throw_os_error(err, out_path);
  }
}

namespace {

// Copies the whole of `in` into the fresh `out` with the source's access and
// modification times. Returns 0 or the errno of the step that failed.
int copy_contents(int in, int out, const struct stat& st) {
  int err = 0;
  bool fallback = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      fallback = true;
    } else {
      err = errno;
    }
    break;
  }
  if (fallback) {
    // The slow path starts again from byte 0 on both sides, which is allowed because the output is
    // fresh and holds nothing else.
    std::vector<char> buffer(1 << 20);
    // copy_file_range may have moved both offsets before it gave up.
    if (::lseek(in, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) < 0) err = errno;
    while (err == 0) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (!write_all(out, buffer.data(), static_cast<std::size_t>(n), err)) break;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the last write, since each write would move the modification time again.
  if (err == 0 && ::futimens(out, times) != 0) err = errno;
  return err;
}

// The source of a copy, opened and checked to be a regular file; `st` is
// its status. Throws OSError.
int open_copy_source(const fs::path& source, struct stat& st) {
  // The guard closes the descriptor on each throw below; only a regular file is released to the
  // caller.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_os_error(errno, source);
  if (::fstat(in.get(), &st) != 0) throw_os_error(errno, source);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(source.string()));
  return in.release();
}

}  // namespace

void atomic_copy_file(const fs::path& source, const fs::path& target) {
  struct stat st {};
  UniqueFd in(open_copy_source(source, st));
  auto [tmp, raw_fd] = create_temporary(target, 0600);
  UniqueFd out(raw_fd);
  int err = copy_contents(in.get(), out.get(), st);
  // The copy takes the source's permission bits, whatever mode an existing target had. From
  // copy_contents on, an error names the target, even when reading the source failed.
  if (err == 0) err = commit_temporary(out.get(), tmp, target, st.st_mode & 07777);
  if (err == 0) err = out.close_checked();
  if (err != 0) {
    out.close_checked();
    ::unlink(tmp.c_str());
    throw_os_error(err, target);
  }
  fsync_dir(target.parent_path());
}

// Whatever was not committed is dropped, so a batch must be committed explicitly before it goes
// out of scope.
AtomicBatch::~AtomicBatch() { discard(); }

// Removes the waiting temporaries and closes their descriptors, which also frees their locks.
// Targets still waiting keep their old content.
void AtomicBatch::discard() noexcept {
  for (auto& p : pending_) {
    ::unlink(p.tmp.c_str());
    ::close(p.fd);
  }
  pending_.clear();
}

// Takes ownership of tmp and fd. The result is the path where the bytes can be read right now: the
// temporary while it waits, or the target when this call filled the group and committed it.
fs::path AtomicBatch::add(const fs::path& target, fs::path tmp, int fd) {
  // The disk starts on it now; the sync at the commit then mostly waits for
  // the journal.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // One entry per target: the later write wins, and the earlier temporary is removed so that
  // commit does not rename twice onto one name.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->target == target) {
      ::unlink(it->tmp.c_str());
      ::close(it->fd);
      pending_.erase(it);
      break;
    }
  }
  pending_.push_back({target, tmp, fd});
  // Bounds how many descriptors and temporaries are open at once. A commit failure of earlier
  // entries can therefore come out of this call.
  if (pending_.size() >= group_) {
    commit();
    return target;
  }
  return tmp;
}

fs::path AtomicBatch::write_fd(const fs::path& target, const std::function<void(int fd)>& fill,
                               std::optional<mode_t> mode) {
  const mode_t final_mode = wanted_mode(target, mode);
  auto [tmp, raw_fd] = create_temporary(target, 0600);
  UniqueFd fd(raw_fd);
  try {
    fill(fd.get());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Set now because commit only syncs and renames. The mode is worked out when the file is added,
  // from the target as it stood before fill ran.
  if (::fchmod(fd.get(), final_mode) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error(err, target);
  }
  // Ownership passes to the batch, which needs the open descriptor for the sync and for the lock
  // that keeps sweeps away.
  return add(target, tmp, fd.release());
}

fs::path AtomicBatch::write(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  return write_fd(
      target,
      [&](int fd) {
        int err = 0;
        if (!write_all(fd, bytes.data(), bytes.size(), err)) throw_os_error(err, target);
      },
      mode);
}

fs::path AtomicBatch::copy_file(const fs::path& source, const fs::path& target) {
  struct stat st {};
  UniqueFd in(open_copy_source(source, st));
  auto [tmp, raw_fd] = create_temporary(target, 0600);
  UniqueFd out(raw_fd);
  // The errors are gathered into one code so that the temporary is removed in a single place; the
  // guards close both descriptors.
  int err = copy_contents(in.get(), out.get(), st);
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw_os_error(err, target);
  }
  return add(target, tmp, out.release());
}

// For a temporary the caller made itself. Its mode is kept as it is, its descriptor now belongs to
// the batch, and it may be committed at once if it fills the group.
void AtomicBatch::adopt(const fs::path& target, const fs::path& tmp, int fd) { (void)add(target, tmp, fd); }

void AtomicBatch::retarget(const fs::path& from, const fs::path& to, std::optional<mode_t> mode) {
  const auto pending_for = [&](const fs::path& target) {
    return std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.target == target; });
  };
  // Must come first: with equal names the entry found for the new target would be the one being
  // moved, and it would be deleted below.
  if (from == to) return;
  if (pending_for(from) == pending_.end()) throw OSError("Nothing is pending for " + quoted(from.string()));
  if (const auto old = pending_for(to); old != pending_.end()) {
    ::unlink(old->tmp.c_str());
    ::close(old->fd);
    pending_.erase(old);
  }
  // Looked up again because the erase above may have shifted the entries and invalidated earlier
  // iterators.
  const auto it = pending_for(from);
  // The mode depends on the target, so it is worked out afresh for the new name.
  if (::fchmod(it->fd, wanted_mode(to, mode)) != 0) throw_os_error(errno, to);
  it->target = to;
}

// Lets a caller read content that is written but not yet in place. The path holds only until the
// next commit, discard or replacement of that target.
std::optional<fs::path> AtomicBatch::pending(const fs::path& target) const {
  for (const auto& p : pending_)
    if (p.target == target) return p.tmp;
  return std::nullopt;
}

// Puts all waiting files in place in the order they were added. A failed sync discards the whole
// group before a single rename; a failed rename discards the entries still waiting, while the
// targets already renamed stay replaced.
void AtomicBatch::commit() {
  // Every sync before any rename: the first one commits the journal for the
  // whole group, the others find little left to do.
  for (const auto& p : pending_) {
    if (::fsync(p.fd) != 0) {
      const int err = errno;
      // Copied because discard empties the list that p refers to.
      const fs::path target = p.target;
      discard();
      throw_os_error(err, target);
    }
  }
  std::vector<fs::path> folders;
  while (!pending_.empty()) {
    Pending p = pending_.front();
    // Taken off the list before its descriptor is closed, so a discard after a failure cannot
    // close that number again.
    pending_.erase(pending_.begin());
    int err = ::rename(p.tmp.c_str(), p.target.c_str()) != 0 ? errno : 0;
    if (::close(p.fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(p.tmp.c_str());
      discard();
      throw_os_error(err, p.target);
    }
    fs::path folder = p.target.parent_path();
    // Each folder is synced once however many files went into it: ten files in one folder need one
    // sync.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) fsync_dir(folder);
}

void atomic_write_with(const fs::path& target, const std::function<void(const fs::path& tmp)>& fill,
                       std::optional<mode_t> mode) {
  const mode_t final_mode = wanted_mode(target, mode);
  auto [tmp, raw_fd] = create_temporary(target, 0600);
  // The filler opens the path itself; some libraries even replace it by
  // their own file, so our descriptor is not the one to sync. It stays open
  // only to hold the lock that keeps sweeps away.
  UniqueFd lock_holder(raw_fd);
  try {
    fill(tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Opened anew by name to reach whatever file the filler left there. O_NOFOLLOW refuses a
  // symbolic link in its place, and a filler that removed the file fails here with ENOENT.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error(err, target);
  }
  UniqueFd guard(fd);
  int err = commit_temporary(fd, tmp, target, final_mode);
  if (err != 0) {
    guard.close_checked();
    ::unlink(tmp.c_str());
    throw_os_error(err, target);
  }
  guard.close_checked();
  fsync_dir(target.parent_path());
}

bool is_atomic_temporary_name(std::string_view name) {
  if (name.size() < 1 + TEMPORARY_MARK.size() + TEMPORARY_SUFFIX_LENGTH || name.front() != '.') return false;
  // Counted from the end, since the base name may itself contain the mark. For
  // ".a.wav.tmp-0123456789ab", 23 characters long, the mark starts at 23 - 12 - 5 = 6. The
  // shortest match has 18 characters, including at least one before the mark.
  const std::size_t mark = name.size() - TEMPORARY_SUFFIX_LENGTH - TEMPORARY_MARK.size();
  if (name.substr(mark, TEMPORARY_MARK.size()) != TEMPORARY_MARK) return false;
  for (char c : name.substr(mark + TEMPORARY_MARK.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t sweep_stale_temporaries(const fs::path& folder, const std::function<bool(std::string_view)>& ours,
                                    std::chrono::seconds min_age) noexcept {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    // An empty callback adds nothing to the built-in pattern; a given one widens it to further
    // names.
    if (!(is_atomic_temporary_name(name) || (ours && ours(name)))) continue;
    struct stat st {};
    // Looked up relative to the open folder and without following links, so a symbolic link,
    // folder or pipe with a matching name is skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // The age covers the short time between creating a temporary and locking it, when the lock
    // alone would not show its writer. A time stamp in the future counts as young.
    if (now - modified < min_age) continue;
    // A writer that is still alive holds the lock; a killed one released it.
    UniqueFd fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // LOCK_NB makes a held lock fail at once instead of waiting for the writer. The guard drops
    // the lock at the end of each round.
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::size_t remove_abandoned_files(const fs::path& folder,
                                   const std::function<bool(std::string_view name)>& ours) noexcept {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    // No age limit applies here and the temporary pattern is not added: only the callback chooses,
    // and without one nothing is removed. A file in use is spared only if its user holds a flock
    // on it.
    if (name == "." || name == ".." || !ours || !ours(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    UniqueFd fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

int create_exclusive(const fs::path& path, mode_t mode) {
  // Fails with EEXIST on a name that is taken, even by a dangling symbolic link. The caller owns
  // the descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw_os_error(errno, path);
  return fd;
}

fs::path numbered_unique_path(const fs::path& folder, std::string_view stem, std::string_view ext, std::string_view sep,
                              bool reserve, int first_number) {
  NumberedNames rule;
  rule.sep = sep;
  rule.reserve = reserve;
  rule.first_number = first_number;
  return numbered_unique_path(folder, stem, ext, rule);
}

fs::path numbered_unique_path(const fs::path& folder, std::string_view stem, std::string_view ext,
                              const NumberedNames& rule) {
  constexpr long long kDefaultTries = 1000000;
  const long long last = rule.last_number > 0 ? rule.last_number : rule.first_number + kDefaultTries - 1;
  const int width = std::clamp(rule.min_digits, 1, 20);
  // With bare_first, the round below first_number stands for the name without a number. For stem
  // "kick", separator "_", extension ".wav", first number 2 and two digits, the names tried are
  // kick.wav, kick_02.wav, kick_03.wav and so on up to and including last.
  for (long long n = rule.bare_first ? rule.first_number - 1 : rule.first_number; n <= last; ++n) {
    std::string name(stem);
    if (n >= rule.first_number) {
      name.append(rule.sep);
      std::string digits = std::to_string(n);
      if (digits.size() < static_cast<std::size_t>(width)) name.append(width - digits.size(), '0');
      name.append(digits);
    }
    name.append(ext);
    fs::path candidate = folder / name;
    if (rule.reserve) {
      // Creating the empty file is both the test and the claim, so two callers at once cannot get
      // the same name. The file stays behind for the caller to fill or remove.
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        UniqueFd guard(fd);
        if (int err = guard.close_checked(); err != 0) throw_os_error(err, candidate);
        return candidate;
      }
      if (errno != EEXIST) throw_os_error(errno, candidate);
    } else {
      struct stat st {};
      // lstat also counts a dangling link as taken. Nothing holds the name returned here; a caller
      // that must own it sets reserve.
      if (::lstat(candidate.c_str(), &st) != 0) {
        if (errno == ENOENT) return candidate;
        throw_os_error(errno, candidate);
      }
    }
  }
  throw_os_error(EEXIST, folder / (std::string(stem) + std::string(ext)));
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  UniqueFd guard(fd);
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop reads to the end regardless, so files that report
  // size 0, as those under /proc do, or that grow meanwhile are read too.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // Only these codes mean that the kernel or file system lacks the flag; the link below is tried
  // for them alone.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw_os_error(errno, to);
  // No such rename here: a hard link fails the same way on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_os_error(errno, to);
  }
  // Between the link and this unlink the file has both names. An old name that is already gone is
  // what was wanted, so ENOENT is no error.
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, from);
  return true;
}

int unnamed_file_in(const fs::path& folder) {
  if (folder.empty()) return -1;
  // The file has no name in the folder and vanishes when its last descriptor closes. Failure is
  // reported as -1, not by an exception, so the caller can fall back.
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int unnamed_temporary_file(const std::string& name_prefix) {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return -1;
  const int fd = unnamed_file_in(folder);
  if (fd >= 0) return fd;
  std::string name = (folder / (name_prefix + "XXXXXX")).string();
  // mkostemp writes the chosen characters over the six X in place, so name holds the real path for
  // the unlink.
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  // Once unlinked, the file lives only as long as the descriptor, just like one from
  // unnamed_file_in.
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace qm
