/*
 * Decodes integers and text from raw buffers and serves positioned reads from a file descriptor or
 * from memory. The fixed-width readers share one bounds check that throws ShortReadError, while
 * ByteSource::read clips to the size recorded at construction and read_exact turns a clipped
 * result into that same error.
 */
#include "formats/x7l/x7l_bytes.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace qm::formats::x7l {

namespace {

[[noreturn]] void short_read(std::uint64_t want, std::uint64_t off, std::uint64_t size) {
  throw ShortReadError(
      fmt::format("Short read: {} bytes wanted at offset {}, {} available", want, off, off >= size ? 0 : size - off));
}

std::string_view at(std::string_view buf, std::uint64_t off, std::uint64_t want) {
  // The offset is tested first so that the subtraction cannot wrap, and off + want is never formed
  // because a huge offset could wrap it to a small number.
  if (off > buf.size() || buf.size() - off < want) short_read(want, off, buf.size());
  return buf.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(want));
}

// Through unsigned char, since a signed char of 0x80 would widen to 0xFFFFFF80 and spill into the
// other bytes of the OR.
std::uint32_t byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

std::string decoded_trimmed(std::string_view bytes) { return qm::rstrip(qm::utf8_encode(qm::utf8_decode(bytes))); }

}  // namespace

std::uint32_t be32(std::string_view buf, std::uint64_t off) {
  const auto b = at(buf, off, 4);
  return (byte(b, 0) << 24) | (byte(b, 1) << 16) | (byte(b, 2) << 8) | byte(b, 3);
}

std::uint32_t le32(std::string_view buf, std::uint64_t off) {
  const auto b = at(buf, off, 4);
  return (byte(b, 3) << 24) | (byte(b, 2) << 16) | (byte(b, 1) << 8) | byte(b, 0);
}

std::uint16_t le16(std::string_view buf, std::uint64_t off) {
  const auto b = at(buf, off, 2);
  return static_cast<std::uint16_t>((byte(b, 1) << 8) | byte(b, 0));
}

std::uint16_t be16(std::string_view buf, std::uint64_t off) {
  const auto b = at(buf, off, 2);
  return static_cast<std::uint16_t>((byte(b, 0) << 8) | byte(b, 1));
}

std::pair<std::string, std::uint64_t> cstring(std::string_view buf, std::uint64_t off) {
  // An offset past the end yields an empty text here, not a ShortReadError.
  if (off >= buf.size()) return {std::string(), buf.size()};
  const auto nul = buf.find('\0', static_cast<std::size_t>(off));
  if (nul == std::string_view::npos) return {decoded_trimmed(buf.substr(off)), buf.size()};
  // "AB\0C" read from 0 gives "AB" and 3, so the returned offset can be passed back to read the
  // next text.
  return {decoded_trimmed(buf.substr(off, nul - off)), nul + 1};
}

std::string ascii_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 128) {
      out.push_back(c);
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

ByteSource::ByteSource(int fd, std::uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}

ByteSource ByteSource::of_bytes(std::string bytes) {
  ByteSource src;
  src.memory_ = true;
  // The size is taken before the move, which leaves the argument's contents unspecified.
  src.size_ = bytes.size();
  src.bytes_ = std::move(bytes);
  return src;
}

std::string ByteSource::read(std::uint64_t offset, std::uint64_t length) const {
  std::string out;
  read_into(out, offset, length);
  return out;
}

void ByteSource::read_into(std::string& out, std::uint64_t offset, std::uint64_t length) const {
  if (!is_open()) throw qm::ValueError("read of a closed X7L library");
  if (offset >= size_ || length == 0) {
    // The caller's buffer may still hold the previous read.
    out.clear();
    return;
  }
  const std::uint64_t want = std::min(length, size_ - offset);
  if (memory_) {
    out.assign(bytes_, static_cast<std::size_t>(offset), static_cast<std::size_t>(want));
    return;
  }
  // Only a longer read than the last one fills new room before the read.
  out.resize(static_cast<std::size_t>(want));
  // pread may return fewer bytes than asked, so the loop goes on from what has arrived; an
  // interrupted call is repeated.
  std::uint64_t done = 0;
  while (done < want) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, static_cast<std::size_t>(want - done), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      qm::throw_os_error(errno, path_);
    }
    if (n == 0) break;  // the file was cut after it was opened
    done += static_cast<std::uint64_t>(n);
  }
  // Cuts off the tail that was never read, which would otherwise pass for file data.
  out.resize(static_cast<std::size_t>(done));
}

std::string ByteSource::read_exact(std::uint64_t offset, std::uint64_t length) const {
  std::string out = read(offset, length);
  if (out.size() != length) short_read(length, offset, offset + out.size());
  return out;
}

std::uint32_t ByteSource::be32(std::uint64_t off) const { return x7l::be32(read_exact(off, 4), 0); }

}  // namespace qm::formats::x7l
