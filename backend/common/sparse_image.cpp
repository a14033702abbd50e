/*
 * Backs an anonymous private mapping as large as the file with bytes fetched by pread, so an
 * offset in the image equals the offset in the file. Reads into the image run under one mutex,
 * which also guards the user counts that load raises and release lowers. read_part turns a view
 * back into a file offset by pointer distance, so the view must point into data().
 */
#include "common/sparse_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.hpp"
#include "common/files.hpp"

namespace qm {

SparseFileImage::SparseFileImage(const std::filesystem::path& path) : path_(path) {
  std::int64_t size = 0;
  fd_ = open_regular_for_reading(path, size);
  size_ = static_cast<std::size_t>(size);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) page_ = static_cast<std::size_t>(page);
  if (size_ > 0) {
    // Pages never written take no memory: what is left out costs nothing.
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      // The code is saved first because close may change errno. The descriptor is closed by hand
      // since no destructor runs when a constructor throws.
      const int code = errno;
      ::close(fd_);
      throw_os_error(code, path);
    }
    image_ = static_cast<char*>(m);
  }
}

SparseFileImage::~SparseFileImage() {
  if (image_ != nullptr) ::munmap(image_, size_);
  if (fd_ >= 0) ::close(fd_);
}

void SparseFileImage::read(std::size_t from, std::size_t to) {
  std::lock_guard lock(mutex_);
  read_locked(from, to);
}

// The caller holds mutex_. Only `to` is clamped; a `from` at or past the end reads nothing.
void SparseFileImage::read_locked(std::size_t from, std::size_t to) const {
  to = std::min(to, size_);
  while (from < to) {
    const ssize_t n =
        ::pread(fd_, image_ + from, std::min<std::size_t>(to - from, std::size_t{8} << 20), static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path_);
    }
    if (n == 0) return;
    from += static_cast<std::size_t>(n);
  }
}

// pread takes its own offset and moves no shared file position, so parallel calls don't disturb
// each other.
void SparseFileImage::read_copy(std::size_t from, char* out, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(from + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path_);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A reused buffer may still hold an earlier part's bytes past `done`.
  std::fill(out + done, out + size, '\0');
}

std::string_view read_part(const SparseFileImage* image, std::string_view part, std::string& buffer) {
  if (image == nullptr || part.empty()) return part;
  buffer.resize(part.size());
  image->read_copy(static_cast<std::size_t>(part.data() - image->data().data()), buffer.data(), part.size());
  return buffer;
}

void SparseFileImage::load(std::string_view part) const {
  const auto from = static_cast<std::size_t>(part.data() - image_);
  const std::pair<std::size_t, std::size_t> key{from, from + part.size()};
  std::lock_guard lock(mutex_);
  // Users share a count only when both ends of their parts agree.
  std::size_t& users = users_[key];
  if (users == 0) {
    try {
      read_locked(key.first, key.second);
    } catch (...) {
      // The lookup already made an entry of zero; left behind, a release would wrap it to a huge
      // count.
      users_.erase(key);
      throw;
    }
  }
  ++users;
}

void SparseFileImage::release(std::string_view part) const {
  const auto from = static_cast<std::size_t>(part.data() - image_);
  const std::pair<std::size_t, std::size_t> key{from, from + part.size()};
  std::lock_guard lock(mutex_);
  const auto it = users_.find(key);
  if (it == users_.end() || --it->second > 0) return;
  users_.erase(it);
  // Start rounds up, end rounds down. With 4096-byte pages, [5000, 13000) drops only [8192,
  // 12288), and [100, 4000) gives 4096 and 0, so nothing is dropped.
  const std::size_t first = (key.first + page_ - 1) / page_ * page_;
  const std::size_t last = std::min(key.second, size_) / page_ * page_;
  if (last > first) ::madvise(image_ + first, last - first, MADV_DONTNEED);
}

}  // namespace qm
