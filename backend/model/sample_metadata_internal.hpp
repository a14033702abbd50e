#pragma once
// What the WAV and AIFF sampler-metadata writers and readers share: byte
// helpers, the old file's bytes read by position, the rebuilt file as
// pieces, the chunk walk, and the argument conversions. Only
// sample_metadata*.cpp include it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "model/sample_metadata.hpp"

namespace qm::model {

// The largest size a RIFF or FORM header can state.
constexpr std::uint64_t RIFF_SIZE_LIMIT = 0xFFFFFFFFULL;

// ---------------------------------------------------------------------------
// Small byte helpers

std::uint32_t le32(std::string_view d, std::size_t at);
std::uint32_t be32(std::string_view d, std::size_t at);
std::int16_t be16s(std::string_view d, std::size_t at);
std::uint16_t be16u(std::string_view d, std::size_t at);

// Values that do not fit the unsigned 32-bit field they go into are refused
// rather than wrapped: a wrapped loop point would be silently wrong.
std::uint32_t checked_u32(std::int64_t v);

void put_le32(std::string& out, std::uint32_t v);
void put_be32(std::string& out, std::uint32_t v);

// OSError (FileNotFoundError, PermissionError) for `code`, naming `path`.
[[noreturn]] void throw_os_error(int code, const fs::path& path);

// One message line on stdout, flushed at once, as the metadata writers and
// readers report a failure they swallow.
void print_line(const std::string& line);

bool path_exists(const fs::path& path);

// All `left` bytes to `fd`; OSError naming `path` on a refusal.
void write_bytes(int fd, const char* p, std::size_t left, const fs::path& path);

// Sequential reads of a file's headers; the bodies it does not need are
// skipped by moving the file position, so the audio is never read.
class FileReader {
 public:
  explicit FileReader(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      throw_os_error(EISDIR, path);
    }
  }
  ~FileReader() { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Up to n bytes; fewer only at the end of the file. A damaged size field
  // never makes it allocate more than the file still holds.
  std::string read_n(std::size_t n) {
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st {};
    if (here >= 0 && ::fstat(fd_, &st) == 0) {
      const auto left = st.st_size > here ? static_cast<std::uint64_t>(st.st_size - here) : 0;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    }
    std::string buf(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, buf.data() + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path_);
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    return buf;
  }
  void skip(std::uint64_t n) {
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) throw_os_error(errno, path_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Where the old bytes come from: memory (a caller's buffer) or the file itself,
// read by position so that the sound data is copied, never held in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly n bytes from `at` (the caller stays inside size()).
  virtual std::string read(std::uint64_t at, std::size_t n) const = 0;
  // Appends bytes [at, at + n) to the output descriptor.
  virtual void copy_to(int out_fd, std::uint64_t at, std::uint64_t n, const fs::path& out_path) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::string read(std::uint64_t at, std::size_t n) const override {
    return std::string(data_.substr(static_cast<std::size_t>(at), n));
  }
  void copy_to(int out_fd, std::uint64_t at, std::uint64_t n, const fs::path& out_path) const override {
    write_bytes(out_fd, data_.data() + at, static_cast<std::size_t>(n), out_path);
  }

 private:
  std::string_view data_;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int e = errno;
      ::close(fd_);
      throw_os_error(e, path);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd_);
      throw_os_error(EISDIR, path);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  std::string read(std::uint64_t at, std::size_t n) const override {
    std::string buf(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path_);
      }
      if (r == 0) throw OSError("file changed while it was rewritten: " + qm::quoted(path_.string()), EIO);
      got += static_cast<std::size_t>(r);
    }
    return buf;
  }
  void copy_to(int out_fd, std::uint64_t at, std::uint64_t n, const fs::path& out_path) const override {
    // In-kernel copy where the file system allows it; plain reads otherwise.
    loff_t in_off = static_cast<loff_t>(at);
    std::uint64_t left = n;
    while (left > 0) {
      const ssize_t r = ::copy_file_range(fd_, &in_off, out_fd, nullptr,
                                          static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)), 0);
      if (r > 0) {
        left -= static_cast<std::uint64_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) throw OSError("file changed while it was rewritten: " + qm::quoted(path_.string()), EIO);
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) throw_os_error(errno, out_path);
      break;
    }
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      ssize_t r = ::pread(fd_, buf.data(), want, static_cast<off_t>(in_off));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path_);
      }
      if (r == 0) throw OSError("file changed while it was rewritten: " + qm::quoted(path_.string()), EIO);
      write_bytes(out_fd, buf.data(), static_cast<std::size_t>(r), out_path);
      in_off += r;
      left -= static_cast<std::uint64_t>(r);
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The rebuilt file as a list of pieces: ranges of the old bytes (the audio
// is copied, never decoded) and small owned pieces (headers, new chunks).
class Pieces {
 public:
  void add_range(std::uint64_t at, std::uint64_t n) {
    if (n == 0) return;
    // Runs of kept chunks become one copy: a file of millions of tiny chunks
    // costs one piece, not millions.
    if (!parts_.empty() && !parts_.back().owned && parts_.back().offset + parts_.back().length == at) {
      parts_.back().length += n;
      return;
    }
    parts_.push_back({false, {}, at, n});
  }
  void add_owned(std::string s) {
    if (!s.empty()) parts_.push_back({true, std::move(s), 0, 0});
  }
  void append(Pieces&& other) {
    for (auto& p : other.parts_) parts_.push_back(std::move(p));
    other.parts_.clear();
  }
  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const auto& p : parts_) n += p.owned ? p.bytes.size() : p.length;
    return n;
  }
  void write_to(int fd, const ByteSource& source, const fs::path& out_path) const {
    for (const auto& p : parts_) {
      if (p.owned) write_bytes(fd, p.bytes.data(), p.bytes.size(), out_path);
      else source.copy_to(fd, p.offset, p.length, out_path);
    }
  }
  std::string joined(const ByteSource& source) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(size()));
    for (const auto& p : parts_) out += p.owned ? p.bytes : source.read(p.offset, static_cast<std::size_t>(p.length));
    return out;
  }

 private:
  struct Piece {
    bool owned;
    std::string bytes;
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::vector<Piece> parts_;
};

// A chunk found by the walk: where its header starts, its identifier, its
// stated body size, and how many bytes of it (header, body, pad) really are
// in the file.
struct ChunkSpan {
  std::uint64_t pos = 0;
  std::string id;
  std::uint32_t size = 0;
  std::uint64_t present = 0;
  bool whole = true;  // header, body and pad byte all present
};

// Chunk headers read through one window of the file, so that a walk over
// millions of tiny chunks costs a few large reads, not one per header.
class HeaderReader {
 public:
  explicit HeaderReader(const ByteSource& data) : data_(data) {}
  // The 8 bytes at `pos` (pos + 8 <= size).
  std::string_view header(std::uint64_t pos) {
    if (pos < start_ || pos + 8 > start_ + window_.size()) {
      const std::uint64_t n = std::min<std::uint64_t>(WINDOW, data_.size() - pos);
      window_ = data_.read(pos, static_cast<std::size_t>(n));
      start_ = pos;
    }
    return std::string_view(window_).substr(static_cast<std::size_t>(pos - start_), 8);
  }

 private:
  static constexpr std::uint64_t WINDOW = 64 * 1024;
  const ByteSource& data_;
  std::string window_;
  std::uint64_t start_ = 0;
};

// Walks the chunks from offset 12 until fewer than 8 bytes remain, handing
// each to `visit` as it is found (nothing is collected). Returns the
// position after the last chunk (stray bytes follow when it is below the
// data length).
template <typename Visit>
std::uint64_t walk_chunks(const ByteSource& data, bool big_endian, Visit&& visit) {
  HeaderReader reader(data);
  std::uint64_t pos = 12;
  const std::uint64_t n = data.size();
  ChunkSpan c;
  while (pos < n && n - pos >= 8) {
    const std::string_view header = reader.header(pos);
    c.pos = pos;
    c.id.assign(header.substr(0, 4));
    c.size = big_endian ? be32(header, 4) : le32(header, 4);
    const std::uint64_t total = 8ULL + c.size + (c.size % 2);
    const std::uint64_t avail = n - pos;
    c.whole = total <= avail;
    c.present = c.whole ? total : avail;
    if (!visit(c)) return pos;
    if (!c.whole) return n;
    pos += total;
  }
  return pos;
}

// Appends a chunk to the rebuilt file. A chunk cut short by the end of the
// file (an interrupted recording, or a streaming writer's 0xFFFFFFFF size)
// gets the size of the body that is really there and its pad byte, so that
// the metadata chunk appended after it is where every reader looks for it.
void keep_chunk(Pieces& out, const ChunkSpan& c, bool big_endian);

// Through the shared atomic writer (exclusive temporary, fsync, rename, folder
// fsync); errors name the file being rewritten. A new file is owner-only.
void atomic_write_parts(const fs::path& filepath, const std::function<void(int fd, const fs::path& named)>& fill);

// A whole number taken the way the metadata arguments are: integers, floats
// cut toward zero, texts spelling a whole number.
std::int64_t whole_number(const Json& v);

bool is_text(const Json& v, std::string_view s);

// The record a file without sampler metadata reads as.
Json empty_record();

// The whole chunks (id, header and body) a carry takes from its source,
// changed before they are written: each may be altered or left out.
using ChunkList = std::vector<std::pair<std::string, std::string>>;
using ChunkRewrite = std::function<ChunkList(ChunkList)>;
bool carry_wav_chunks_as(const fs::path& source, const fs::path& target, const std::set<std::string>& ids,
                         const ChunkRewrite& rewrite);

// read_aiff_sampler_metadata's record; with `full`, the keys
// read_sampler_record adds too.
std::optional<Json> read_aiff_record(const fs::path& filepath, bool full);

}  // namespace qm::model
