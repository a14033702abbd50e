// The byte helpers, file writes and chunk copies the metadata writers and
// readers share.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/files.hpp"
#include "model/sample_metadata_internal.hpp"
#include "common/log.hpp"

namespace qm::model {

// ---------------------------------------------------------------------------
// Small byte helpers

std::uint32_t le32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

std::uint32_t be32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

std::int16_t be16s(std::string_view d, std::size_t at) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1])));
}

std::uint16_t be16u(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]));
}

// Values that do not fit the unsigned 32-bit field they go into are refused
// rather than wrapped: a wrapped loop point would be silently wrong.
std::uint32_t checked_u32(std::int64_t v) {
  if (v < 0 || v > 0xFFFFFFFFLL) throw ValueError("argument out of range");
  return static_cast<std::uint32_t>(v);
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

namespace {

std::string errno_text(int code, const fs::path& path) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + qm::quoted(path.string());
}

}  // namespace

[[noreturn]] void throw_os_error(int code, const fs::path& path) {
  std::string msg = errno_text(code, path);
  if (code == ENOENT) throw FileNotFoundError(msg, code);
  if (code == EACCES || code == EPERM) throw PermissionError(msg, code);
  throw OSError(msg, code);
}

// One message line on stdout, flushed at once, as the metadata writers and
// readers report a failure they swallow.
void print_line(const std::string& line) { qm::log_raw(line); }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void write_bytes(int fd, const char* p, std::size_t left, const fs::path& path) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Appends a chunk to the rebuilt file. A chunk cut short by the end of the
// file (an interrupted recording, or a streaming writer's 0xFFFFFFFF size)
// gets the size of the body that is really there and its pad byte, so that
// the metadata chunk appended after it is where every reader looks for it.
void keep_chunk(Pieces& out, const ChunkSpan& c, bool big_endian) {
  if (c.whole) {
    out.add_range(c.pos, c.present);
    return;
  }
  std::uint64_t body = c.present - 8;
  if (body > c.size) body = c.size;  // only the pad byte was missing
  std::string header = c.id;
  if (big_endian) put_be32(header, static_cast<std::uint32_t>(body));
  else put_le32(header, static_cast<std::uint32_t>(body));
  out.add_owned(std::move(header));
  out.add_range(c.pos + 8, body);
  if (body % 2) out.add_owned(std::string(1, '\0'));
}

// ---------------------------------------------------------------------------
// Atomic rewrite

// Through the shared atomic writer (exclusive temporary, fsync, rename, folder
// fsync); errors name the file being rewritten. A new file is owner-only.
void atomic_write_parts(const fs::path& filepath, const std::function<void(int fd, const fs::path& named)>& fill) {
  qm::atomic_write_fd(
      filepath, [&](int fd) { fill(fd, filepath); }, mode_t{0600});
}

void atomic_write_bytes(const fs::path& filepath, std::string_view payload) {
  atomic_write_parts(filepath,
                     [&](int fd, const fs::path& tmp) { write_bytes(fd, payload.data(), payload.size(), tmp); });
}

}  // namespace qm::model
