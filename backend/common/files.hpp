#pragma once
// Files are never half-written: a temporary in the same folder, flush, fsync,
// rename over the target. New outputs are created exclusively.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

// Replaces `target` atomically with `bytes`. Keeps the old file's mode when it
// exists, otherwise uses `mode` (default 0644 less the umask). The parent
// folder must exist. Throws OSError on failure; the target is untouched then.
void atomic_write(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode = std::nullopt);
// The same for content in pieces, written in order: a file of a few long
// parts is not joined into one more copy of them first.
void atomic_write(const fs::path& target, std::initializer_list<std::string_view> pieces,
                  std::optional<mode_t> mode = std::nullopt);

// Like atomic_write, but `fill` writes the content to the temporary path it is
// given (for libraries that write files themselves). The temporary lives in
// the same folder as `target` and is removed when `fill` throws. It already
// exists (empty) when `fill` runs, so a library must truncate or replace it
// (libzip: ZIP_CREATE | ZIP_TRUNCATE; an empty file is not a zip to it).
void atomic_write_with(const fs::path& target, const std::function<void(const fs::path& tmp)>& fill,
                       std::optional<mode_t> mode = std::nullopt);

// Like atomic_write, but `fill` writes the content through the open
// descriptor of the temporary (read/write, positioned at 0): no library ever
// reopens the temporary by name, so no link planted there is followed.
void atomic_write_fd(const fs::path& target, const std::function<void(int fd)>& fill,
                     std::optional<mode_t> mode = std::nullopt);

// Starts the kernel's write-back of a long sequential write every `step`
// bytes, so that the fsync before the rename finds little left to wait for
// (the disk works while the writer still computes). Advisory: a failure
// here changes nothing, the fsync still reports every write error.
class WriteBehind {
 public:
  explicit WriteBehind(int fd, std::int64_t step = std::int64_t{16} << 20) : fd_(fd), step_(step) {}
  // `written_to`: the end of what was written so far.
  void advanced(std::int64_t written_to) noexcept;

 private:
  int fd_;
  std::int64_t step_;
  std::int64_t started_to_ = 0;
};

// Many atomic replacements that share their syncs. Each file is written to
// its temporary at once and its write-back started, but synced and renamed
// over its target only in groups (every `group` files and at commit()): the
// file system then commits its journal once per group instead of once per
// file, which is what a plain atomic write of many small files waits on. A
// file still appears under its name only after its data was synced; what is
// pending when the batch is destroyed without commit() is removed. A second
// write to a pending target replaces the first.
class AtomicBatch {
 public:
  explicit AtomicBatch(std::size_t group = 64) : group_(group == 0 ? 1 : group) {}
  ~AtomicBatch();
  AtomicBatch(const AtomicBatch&) = delete;
  AtomicBatch& operator=(const AtomicBatch&) = delete;

  // Like atomic_write_fd. Returns the temporary, which can be read until
  // the target is committed.
  fs::path write_fd(const fs::path& target, const std::function<void(int fd)>& fill,
                    std::optional<mode_t> mode = std::nullopt);
  // Like atomic_write.
  fs::path write(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode = std::nullopt);
  // Like atomic_copy_file.
  fs::path copy_file(const fs::path& source, const fs::path& target);
  // Takes over a temporary the caller wrote itself in `target`'s folder,
  // with its descriptor (open for writing; the batch closes it): it is
  // synced and renamed over `target` with the others. On a throw (the group
  // it completed failed) the temporary is gone.
  void adopt(const fs::path& target, const fs::path& tmp, int fd);
  // Points what is pending for `from` at `to` instead, in another folder of
  // the same file system (the commit renames it there), its mode as
  // write_fd gives `to`: a file can be written before the name of the
  // folder it belongs in is known. Something pending for `to` is dropped.
  // Throws OSError when nothing is pending for `from`.
  void retarget(const fs::path& from, const fs::path& to, std::optional<mode_t> mode = std::nullopt);
  // The temporary that is to replace `target`, while one is pending.
  std::optional<fs::path> pending(const fs::path& target) const;
  // Syncs and renames everything pending, then syncs their folders. On a
  // failure nothing pending is left behind and the error is thrown.
  void commit();

 private:
  struct Pending {
    fs::path target, tmp;
    int fd;
  };
  fs::path add(const fs::path& target, fs::path tmp, int fd);
  void discard() noexcept;
  std::size_t group_;
  std::vector<Pending> pending_;
};

// Replaces `target` atomically with a copy of the regular file `source`: its
// bytes, permission bits and access and modification times. A failure
// leaves `target` as it was.
void atomic_copy_file(const fs::path& source, const fs::path& target);
// Appends the bytes of `source` to the open descriptor `out_fd` (named
// `out_path` in errors). The source is opened without blocking, so a FIFO
// planted at its name cannot hang the copy. Throws OSError.
void copy_file_to_fd(const fs::path& source, int out_fd, const fs::path& out_path);

// Opens `path` for reading and refuses anything but a regular file (OSError
// "<path>: not a regular file"). It opens without blocking, since opening a
// FIFO for reading would otherwise wait for a writer that never comes. The
// caller owns the descriptor; `size` is the file's length.
int open_regular_for_reading(const fs::path& path, std::int64_t& size);
// Whether `name` has the form of a temporary of the atomic writers above.
bool is_atomic_temporary_name(std::string_view name);
// Removes, directly inside `folder`, the temporaries that a killed writer
// left behind: regular files named like the atomic writers' temporaries (or
// accepted by `ours`), unchanged for at least `min_age` and locked by no
// live writer. Returns how many went. Never fails.
std::size_t sweep_stale_temporaries(const fs::path& folder, const std::function<bool(std::string_view name)>& ours = {},
                                    std::chrono::seconds min_age = std::chrono::seconds(60)) noexcept;

// Creates `path` exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) with `mode`; returns
// the open descriptor. Throws OSError (FileExists -> code EEXIST).
int create_exclusive(const fs::path& path, mode_t mode = 0644);

// The first of `stem + ext`, `stem + sep + "1" + ext`, `stem + sep + "2" + ext`,
// ... that does not exist in `folder`. With `reserve`, the chosen name is
// created exclusively (empty file, mode 0644 less the umask) so that
// concurrent callers never get the same name. An entry of any kind takes a
// name, a dangling symbolic link too. Throws OSError with code EEXIST when
// every name up to the last number is taken, and the system's error when a
// test or creation fails otherwise.
fs::path numbered_unique_path(const fs::path& folder, std::string_view stem, std::string_view ext,
                              std::string_view sep = "_", bool reserve = false, int first_number = 1);

// The full rule behind numbered_unique_path.
struct NumberedNames {
  std::string_view sep = "_";
  bool bare_first = true;  // try `stem + ext` before the numbers
  long long first_number = 1;
  int min_digits = 1;         // the number zero-padded to this width
  long long last_number = 0;  // the highest number tried; 0: a generous bound
  bool reserve = false;
};
fs::path numbered_unique_path(const fs::path& folder, std::string_view stem, std::string_view ext,
                              const NumberedNames& rule);

// Whole-file helpers. read_file throws FileNotFoundError / OSError.
std::string read_file(const fs::path& path);

// Writes `bytes` as the whole of `path` in place, created or truncated as a
// plain writer does (libsndfile's writer: mode 0666 less the umask): for
// outputs whose run removes what it created when it fails, not for files
// that must never be seen half-written. Throws OSError; the file may then
// hold part of the bytes.
void write_file(const fs::path& path, std::string_view bytes);
// write_file's second half: writes `bytes` through `fd`, open for writing on
// `path` (named in errors), and closes it, also when it throws.
void write_file_to(int fd, const fs::path& path, std::string_view bytes);
// Writes all of `bytes` through `fd`, which stays open, for a file written a
// piece at a time (named in errors). Throws OSError.
void write_piece_to(int fd, const fs::path& path, std::string_view bytes);
// write_file for a file that exists: the bytes go over the old ones and the
// file is then cut to their length, so the result, and what a failure
// leaves (the bytes written so far), are write_file's. The old blocks are
// reused where write_file frees them first, and ext4 then writes a file it
// saw truncated to nothing back on its close: replacing file after file
// that way is several times slower.
void write_file_over(const fs::path& path, std::string_view bytes);

// The OSError message for a failed call on `path`, in the system's usual form
// "[Errno 2] No such file or directory: 'path'".
std::string os_error_message(int code, const fs::path& path);
// The same for a call with no path: "[Errno 32] Broken pipe".
std::string os_error_text(int code);
// Throws the matching error: FileNotFoundError for ENOENT, PermissionError for
// EACCES/EPERM, OSError otherwise; code() is `code`.
[[noreturn]] void throw_os_error(int code, const fs::path& path);

// fsync of a folder after a rename inside it (best effort).
void fsync_dir(const fs::path& folder) noexcept;

// Durable flushes for writers that must not answer before their data is on
// disk: the data of an existing file (opened read/write, never created or
// truncated), or the entries of an existing folder. Every failure of the
// open or the sync is thrown (throw_os_error); the descriptor is closed on
// every path.
void fsync_file(const fs::path& path);
void fsync_dir_checked(const fs::path& folder);

// Removes, directly inside `folder`, the regular files accepted by `ours`
// whose exclusive flock can be taken at once: files a killed writer left,
// since a live writer holds the lock until it renames or removes its file.
// Links and other kinds are left. Returns how many went. Never fails.
std::size_t remove_abandoned_files(const fs::path& folder,
                                   const std::function<bool(std::string_view name)>& ours) noexcept;

// Moves `from` to `to` unless something (of any kind, a dangling link too)
// already has that name: true when moved, false when the name was taken, in
// which case `from` stays. Where the file system has no such rename, a hard
// link and the removal of `from` do the same. Throws OSError otherwise.
bool rename_noreplace(const fs::path& from, const fs::path& to);

// Twelve random lower-case hexadecimal digits for temporary names.
std::string random_name_part();

// A read/write file of no name in `folder`, gone with its descriptor; -1
// when `folder` is empty or its file system keeps no unnamed files.
int unnamed_file_in(const fs::path& folder);

// A read/write file of no name in the system's temporary folder, gone with
// its descriptor, so that a kill leaves nothing; -1 when none can be made.
// Where the file system keeps no unnamed files, a file named
// "<name_prefix>XXXXXX" is made and unlinked at once.
int unnamed_temporary_file(const std::string& name_prefix);

}  // namespace qm
