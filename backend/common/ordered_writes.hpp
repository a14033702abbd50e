#pragma once
// Whole files written on a few threads while the caller names them one after
// another: what is on disk when the run ends, fails or is stopped part-way is
// what writing each with write_file, in the caller's order and stopping at
// the first failure, leaves. The caller's thread only creates new names (one
// exclusive create each), so a run of many files is no longer paced by the
// write() and close() of every file on that one thread.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

class OrderedFileWrites {
 public:
  // `release` gets every file's bytes back once they are written (or will
  // never be), on whichever thread that was: a buffer for the next file.
  // A file's write is mostly a copy into the page cache, so a few writers
  // keep up with several threads making files; at most `max_pending` files
  // wait to be written, which bounds the memory held.
  explicit OrderedFileWrites(std::function<void(std::string&&)> release = {}, unsigned threads = 4,
                             std::size_t max_pending = 8);
  // Waits for every write already asked for; never throws.
  ~OrderedFileWrites();
  OrderedFileWrites(const OrderedFileWrites&) = delete;
  OrderedFileWrites& operator=(const OrderedFileWrites&) = delete;

  // Writes `bytes` as the whole of `path`, as write_file does, after the
  // earlier writes of this object:
  // - nothing at `path`: the file is created here, exclusively and with
  //   write_file's mode, so the name is taken when this returns, and it is
  //   filled on a writer thread;
  // - a regular file: replaced in place (same file, same mode, through
  //   write_file_over) on a writer thread once every earlier write has
  //   ended well, so a failure leaves the files after it as they were;
  // - anything else (a link, a folder, a special file): written here once
  //   every earlier write has ended well, exactly as write_file does.
  // Throws the failure of an earlier write when one is known, else this
  // write's own failure to start (the file is then not written).
  void write(const std::filesystem::path& path, std::string bytes);

  // Waits until every write asked for has ended. Throws the first failure in
  // write order; the files created for the writes after it are removed, and
  // the failed file stays as far as it got, as after write_file.
  void wait();

  // For a caller that failed itself: waits as wait() does and throws the
  // first write failure when there was one (it came first), else `error`.
  [[noreturn]] void rethrow(std::exception_ptr error);

  // Whether `path` names a file this object wrote or is writing (the same
  // file, by device and inode, under any name).
  bool wrote(const std::filesystem::path& path) const;

 private:
  struct Task {
    std::uint64_t seq = 0;
    std::filesystem::path path;
    int fd = -1;  // created here; -1: an existing file replaced in place
    std::string bytes;
  };
  void run_writer(std::deque<Task>& queue, std::condition_variable& work_cv);
  void ended(std::uint64_t seq, std::exception_ptr error);
  // With the lock held: waits for every write, then settles a failure once.
  std::exception_ptr settle(std::unique_lock<std::mutex>& lock);
  void give_back(std::string&& bytes);
  void start_writers();

  unsigned threads_;
  std::size_t max_pending_;
  std::function<void(std::string&&)> release_;

  mutable std::mutex mutex_;
  std::condition_variable creating_cv_;   // a new file to write, or the stop
  std::condition_variable replacing_cv_;  // an existing file to replace, or the stop
  std::condition_variable ended_cv_;      // a write ended
  std::deque<Task> creating_;             // new files, on `threads` writers
  std::deque<Task> replacing_;            // existing files, on one writer, in order
  std::vector<std::thread> writers_;
  bool stop_ = false;
  std::uint64_t next_seq_ = 0;
  std::uint64_t ended_through_ = 0;  // every write before this one has ended
  std::set<std::uint64_t> ended_ahead_;
  std::size_t pending_ = 0;
  std::uint64_t failed_seq_ = UINT64_MAX;
  std::exception_ptr failure_;
  bool settled_ = false;
  // Kept as plain text: a path object holds each of its parts apart, which
  // over a set of ten thousand files came to megabytes.
  std::vector<std::pair<std::uint64_t, std::string>> created_;
  std::set<std::pair<dev_t, ino_t>> written_;
};

}  // namespace qm
