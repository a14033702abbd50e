/*
 * Lays an image at byte positions, either in a growing string or through positioned reads and
 * writes on an open descriptor. Both targets fill the same interface: a builder may hint the size,
 * write pieces, shift a stretch laid at a guessed position and then fix the final length. The
 * string target keeps a helper that works on its reserved memory, and a call that could move the
 * buffer drops that helper first. The file target tracks the furthest end written, which drives
 * write-back and decides whether the file has to be cut or extended at the end.
 */
#include "formats/medeli/medeli_export_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errors.hpp"
#include "common/fault_ahead.hpp"
#include "formats/medeli/medeli_layout.hpp"

namespace qm::formats::medeli {

void write_export_image(const std::filesystem::path& out_path, std::string_view image,
                        const std::function<void()>& after_write) {
  qm::atomic_write_fd(out_path, [&](int fd) {
    FileImage out(fd, out_path);
    out.write(0, image);
    if (after_write) after_write();
  });
}

void ImageOutput::write_samples(std::uint64_t at, std::span<const std::int16_t> samples) {
  // On a little-endian host the samples already lie in the stored byte order and go out in one
  // write without a copy. Other hosts convert 32768 samples at a time, so the extra buffer stays
  // small.
  if constexpr (std::endian::native == std::endian::little) {
    write(at, std::string_view(reinterpret_cast<const char*>(samples.data()), 2 * samples.size()));
  } else {
    constexpr std::size_t STEP = 1 << 15;
    std::string bytes;
    for (std::size_t from = 0; from < samples.size(); from += STEP) {
      const std::size_t n = std::min(STEP, samples.size() - from);
      bytes.clear();
      append_samples(bytes, samples.subspan(from, n));
      // `from` counts samples while positions count bytes: the second chunk starts at sample 32768
      // and lands at `at` + 65536.
      write(at + 2 * from, bytes);
    }
  }
}

// Defined here, where fault_ahead.hpp is included: the header only forward-declares FaultAhead,
// and unique_ptr needs the complete type to destroy it.
MemoryImage::MemoryImage() = default;
MemoryImage::~MemoryImage() = default;

void MemoryImage::expect(std::uint64_t size) {
  if (size <= image_.capacity()) return;
  // reserve reallocates here, so the helper has to be off the old buffer before it is freed.
  ahead_.reset();
  image_.reserve(static_cast<std::size_t>(size));
  ahead_ = qm::fault_ahead_if_worth(image_.data(), image_.size(), image_.capacity());
}

void MemoryImage::grow(std::uint64_t size) {
  // Past the reservation the image moves: the helpers are let go first.
  if (size > image_.capacity()) ahead_.reset();
  // Grows only, never shrinks. The zeros resize fills in are what makes a gap between pieces read
  // as zeros.
  if (size > image_.size()) image_.resize(static_cast<std::size_t>(size));
}

void MemoryImage::write(std::uint64_t at, std::string_view bytes) {
  // A piece may straddle the end: with 100 bytes laid, 30 bytes at 90 overwrite 10 and append 20.
  // Filling a gap first keeps `at` within the size, so the subtraction below cannot wrap.
  if (at > image_.size()) grow(at);
  const std::size_t inside = std::min<std::size_t>(bytes.size(), image_.size() - static_cast<std::size_t>(at));
  std::memcpy(image_.data() + at, bytes.data(), inside);
  if (inside == bytes.size()) return;
  // Appended, so that fresh memory is written once rather than cleared first.
  if (image_.size() + (bytes.size() - inside) > image_.capacity()) ahead_.reset();
  image_.append(bytes.substr(inside));
  if (ahead_) ahead_->written(image_.size());
}

void MemoryImage::move(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  if (length == 0 || from == to) return;
  // Both stretches must lie inside the string before their pointers are taken, since growing may
  // move the buffer.
  grow(std::max(from, to) + length);
  std::memmove(image_.data() + to, image_.data() + from, static_cast<std::size_t>(length));
}

void MemoryImage::finish(std::uint64_t size) {
  ahead_.reset();
  image_.resize(static_cast<std::size_t>(size));
}

void MemoryImage::read(std::uint64_t at, std::span<char> into) const {
  // The length is compared with what remains after `at`, because the sum `at + into.size()` could
  // wrap and pass the check.
  if (at > image_.size() || into.size() > image_.size() - at) throw qm::RuntimeError("image read past its end");
  std::memcpy(into.data(), image_.data() + at, into.size());
}

std::string MemoryImage::take() {
  // The buffer is about to belong to the caller, who may free it at once.
  ahead_.reset();
  return std::move(image_);
}

// A block of zero bytes would keep `move` looping without progress, hence the minimum of 1.
FileImage::FileImage(int fd, std::filesystem::path path, std::size_t move_block)
    : fd_(fd), path_(std::move(path)), move_block_(std::max<std::size_t>(move_block, 1)), behind_(fd) {}

void FileImage::write(std::uint64_t at, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may take fewer bytes than asked, so the rest is offered again from `done`.
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      qm::throw_os_error(errno, path_);
    }
    done += static_cast<std::size_t>(n);
  }
  // Only growth is reported to the write-back; rewriting bytes before the end leaves `end_` alone.
  if (at + bytes.size() > end_) {
    end_ = at + bytes.size();
    behind_.advanced(static_cast<std::int64_t>(end_));
  }
}

void FileImage::move(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  if (length == 0 || from == to) return;
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(move_block_, length)));
  // Back to front when the stretch moves up, so that no byte is overwritten
  // before it is read.
  const bool up = to > from;
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    // Moving 10 bytes up with a block of 4 copies offsets 6-9, 2-5, then 0-1; moving down copies
    // 0-3, 4-7, then 8-9.
    const std::uint64_t offset = up ? length - done - n : done;
    read(from + offset, std::span<char>(block.data(), n));
    write(to + offset, std::string_view(block.data(), n));
    done += n;
  }
}

void FileImage::read(std::uint64_t at, std::span<char> into) const {
  for (std::size_t got = 0; got < into.size();) {
    const ssize_t r = ::pread(fd_, into.data() + got, into.size() - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before the span was full. That sets no errno, so EIO is
    // reported instead.
    if (r <= 0) qm::throw_os_error(r < 0 ? errno : EIO, path_);
    got += static_cast<std::size_t>(r);
  }
}

void FileImage::finish(std::uint64_t size) {
  // `end_` starts at 0 and knows only what was written through this object. Any other size goes to
  // ftruncate, which cuts a leftover tail or extends the file with zeros.
  if (size == end_) return;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) qm::throw_os_error(errno, path_);
  end_ = size;
}

}  // namespace qm::formats::medeli
