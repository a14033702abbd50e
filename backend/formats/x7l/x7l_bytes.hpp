#pragma once
// The byte layer of the X7L reader: the fixed-width readers, NUL-terminated
// texts and positioned reads from an open library. Every read past the end
// of a buffer or file fails with ShortReadError, which is deliberately not a
// ValueError: the callers keep malformed-record messages apart from it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"

namespace qm::formats::x7l {

class ShortReadError : public qm::Error, public qm::FileRefusal {
 public:
  using qm::Error::Error;
};

std::uint32_t be32(std::string_view buf, std::uint64_t off);
std::uint32_t le32(std::string_view buf, std::uint64_t off);
std::uint16_t le16(std::string_view buf, std::uint64_t off);
std::uint16_t be16(std::string_view buf, std::uint64_t off);

// The NUL-terminated UTF-8 text at `off` (invalid sequences replaced, white
// space trimmed at its end) and the offset just past its NUL; without a NUL
// the text runs to the end and the offset is the buffer's length.
std::pair<std::string, std::uint64_t> cstring(std::string_view buf, std::uint64_t off = 0);

// Bytes as ASCII text, every byte above 127 as U+FFFD.
std::string ascii_text(std::string_view bytes);

// Positioned reads from an open file (pread), or from bytes held in memory.
// The size is the one seen when the source was made; a file cut shorter
// afterwards gives shorter reads, never a fault.
class ByteSource {
 public:
  ByteSource() = default;
  // Reads through `fd` (not owned) of a file of `size` bytes; `path` names
  // the file in read errors.
  ByteSource(int fd, std::uint64_t size, std::string path);
  // Reads from a copy of `bytes`.
  static ByteSource of_bytes(std::string bytes);

  std::uint64_t size() const { return size_; }
  bool is_open() const { return fd_ >= 0 || memory_; }
  // `length` bytes from `offset`, cut at the end of the source.
  std::string read(std::uint64_t offset, std::uint64_t length) const;
  // The same into `out`, whose storage is reused.
  void read_into(std::string& out, std::uint64_t offset, std::uint64_t length) const;
  // Exactly `length` bytes from `offset`, else ShortReadError.
  std::string read_exact(std::uint64_t offset, std::uint64_t length) const;
  // The fixed-width readers at an absolute offset.
  std::uint32_t be32(std::uint64_t off) const;
  void detach() {
    fd_ = -1;
    memory_ = false;
    bytes_.clear();
  }

 private:
  int fd_ = -1;
  bool memory_ = false;
  std::uint64_t size_ = 0;
  std::string path_;
  std::string bytes_;
};

}  // namespace qm::formats::x7l
