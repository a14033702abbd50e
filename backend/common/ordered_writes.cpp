#include "common/ordered_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"

namespace qm {

namespace fs = std::filesystem;

OrderedFileWrites::OrderedFileWrites(std::function<void(std::string&&)> release, unsigned threads,
                                     std::size_t max_pending)
    : threads_(std::max(1u, threads)),
      max_pending_(std::max<std::size_t>(1, max_pending)),
      release_(std::move(release)) {}

OrderedFileWrites::~OrderedFileWrites() {
  if (writers_.empty()) return;
  {
    std::unique_lock lock(mutex_);
    settle(lock);
    stop_ = true;
  }
  creating_cv_.notify_all();
  replacing_cv_.notify_all();
  for (std::thread& t : writers_) t.join();
}

void OrderedFileWrites::start_writers() {
  writers_.reserve(threads_ + 1);
  writers_.emplace_back([this] { run_writer(replacing_, replacing_cv_); });
  for (unsigned i = 0; i < threads_; ++i) writers_.emplace_back([this] { run_writer(creating_, creating_cv_); });
}

void OrderedFileWrites::give_back(std::string&& bytes) {
  if (release_) release_(std::move(bytes));
}

void OrderedFileWrites::write(const fs::path& path, std::string bytes) {
  if (writers_.empty()) start_writers();
  {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [&] { return pending_ < max_pending_ || failure_ != nullptr; });
    if (failure_) std::rethrow_exception(settle(lock));
  }
  struct stat st {};
  int fd = -1;
  bool present = ::lstat(path.c_str(), &st) == 0;
  if (!present && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      // Something took the name since it was looked at: it is replaced.
      present = err == EEXIST && ::lstat(path.c_str(), &st) == 0;
      if (!present && err != EEXIST) {
        wait();
        throw_os_error(err, path);
      }
    } else if (::fstat(fd, &st) != 0) {
      st = {};
    }
  }
  if (fd < 0 && !(present && S_ISREG(st.st_mode))) {
    // Not a plain file (or not to be looked at): written here as it always
    // was, after everything before it.
    wait();
    write_file(path, bytes);
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0) {
      std::lock_guard lock(mutex_);
      written_.emplace(now.st_dev, now.st_ino);
    }
    give_back(std::move(bytes));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = next_seq_++;
    ++pending_;
    if (fd >= 0) created_.emplace_back(seq, path.native());
    written_.emplace(st.st_dev, st.st_ino);
    (fd >= 0 ? creating_ : replacing_).push_back(Task{seq, path, fd, std::move(bytes)});
  }
  (fd >= 0 ? creating_cv_ : replacing_cv_).notify_one();
}

void OrderedFileWrites::run_writer(std::deque<Task>& queue, std::condition_variable& work_cv) {
  for (;;) {
    Task task;
    bool skip = false;
    {
      std::unique_lock lock(mutex_);
      work_cv.wait(lock, [&] { return stop_ || !queue.empty(); });
      if (queue.empty()) return;
      task = std::move(queue.front());
      queue.pop_front();
      // An existing file is touched only once every write before it has
      // ended well. New files never wait, and the existing ones are
      // replaced by this one writer in order, so the wait always ends; a
      // run that replaces file after file goes on without a hand-over.
      if (task.fd < 0) ended_cv_.wait(lock, [&] { return ended_through_ == task.seq; });
      skip = failed_seq_ < task.seq;
    }
    std::exception_ptr error;
    if (skip) {
      // An earlier write failed: this file goes again (it was created) or
      // stays as it was.
      if (task.fd >= 0) ::close(task.fd);
    } else {
      try {
        if (task.fd >= 0) {
          write_file_to(task.fd, task.path, task.bytes);
        } else {
          write_file_over(task.path, task.bytes);
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    give_back(std::move(task.bytes));
    ended(task.seq, error);
  }
}

void OrderedFileWrites::ended(std::uint64_t seq, std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (error && seq < failed_seq_) {
      failed_seq_ = seq;
      failure_ = error;
    }
    if (seq == ended_through_) {
      ++ended_through_;
      while (ended_ahead_.erase(ended_through_) != 0) ++ended_through_;
    } else {
      ended_ahead_.insert(seq);
    }
    --pending_;
  }
  ended_cv_.notify_all();
}

std::exception_ptr OrderedFileWrites::settle(std::unique_lock<std::mutex>& lock) {
  ended_cv_.wait(lock, [&] { return pending_ == 0; });
  if (failure_ && !settled_) {
    settled_ = true;
    // Writing one after another would have stopped at the failure: the
    // names created for the files after it go again.
    for (const auto& [seq, path] : created_) {
      if (seq > failed_seq_) ::unlink(path.c_str());
    }
  }
  return failure_;
}

void OrderedFileWrites::wait() {
  std::unique_lock lock(mutex_);
  if (const std::exception_ptr failure = settle(lock)) std::rethrow_exception(failure);
}

void OrderedFileWrites::rethrow(std::exception_ptr error) {
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex_);
    failure = settle(lock);
  }
  std::rethrow_exception(failure ? failure : error);
}

bool OrderedFileWrites::wrote(const fs::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(mutex_);
  return written_.count({st.st_dev, st.st_ino}) != 0;
}

}  // namespace qm
