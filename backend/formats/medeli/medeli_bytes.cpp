/*
 * Serves positioned reads: the base class checks the range once, then fill copies the bytes from
 * memory or reads them from an open file. The fills do no range check of their own, and read_into
 * skips them for an empty range.
 */
#include "formats/medeli/medeli_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.hpp"
#include "common/files.hpp"

namespace qm::formats::medeli {

std::string ByteSource::read(std::int64_t offset, std::int64_t count) const {
  if (count < 0) throw qm::RuntimeError("medeli: negative read length");
  std::string out(static_cast<std::size_t>(count), '\0');
  read_into(offset, std::span<char>(out.data(), out.size()));
  return out;
}

void ByteSource::read_into(std::int64_t offset, std::span<char> out) const {
  const auto count = static_cast<std::int64_t>(out.size());
  // Comparing with what is left after the offset avoids an overflowing sum: at offset 90 of 100
  // bytes, a count of 20 exceeds 10 and is refused.
  if (offset < 0 || offset > size() || count > size() - offset)
    throw qm::RuntimeError("medeli: read of " + std::to_string(count) + " bytes at " + std::to_string(offset) +
                           " outside a source of " + std::to_string(size()) + " bytes");
  if (count > 0) fill(offset, out);
}

void ViewSource::fill(std::int64_t offset, std::span<char> out) const {
  std::memcpy(out.data(), data_.data() + offset, out.size());
}

FileSource::FileSource(const std::filesystem::path& path) : path_(path) { fd_ = open_regular_for_reading(path, size_); }

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSource::fill(std::int64_t offset, std::span<char> out) const {
  std::size_t done = 0;
  // pread may deliver fewer bytes than asked, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path_);
    }
    if (n == 0) throw qm::OSError(path_.string() + ": the file ended while it was read");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qm::formats::medeli
