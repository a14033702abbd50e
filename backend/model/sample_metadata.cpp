#include "model/sample_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::model {

namespace {

// The largest size a RIFF or FORM header can state.
constexpr std::uint64_t RIFF_SIZE_LIMIT = 0xFFFFFFFFULL;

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
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1])));
}

std::uint16_t be16u(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) << 8 |
                                    static_cast<unsigned char>(d[at + 1]));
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

void put_be16(std::string& out, std::int64_t v) {
  if (v < -32768 || v > 32767) throw ValueError("argument out of range");
  auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
  out.push_back(static_cast<char>(u >> 8));
  out.push_back(static_cast<char>(u & 0xFF));
}

void put_s8(std::string& out, std::int64_t v) {
  if (v < -128 || v > 127) throw ValueError("argument out of range");
  out.push_back(static_cast<char>(static_cast<std::int8_t>(v)));
}

std::string errno_text(int code, const fs::path& path) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + qm::quoted(path.string());
}

[[noreturn]] void throw_os_error(int code, const fs::path& path) {
  std::string msg = errno_text(code, path);
  if (code == ENOENT) throw FileNotFoundError(msg, code);
  if (code == EACCES || code == EPERM) throw PermissionError(msg, code);
  throw OSError(msg, code);
}

// One message line on stdout, flushed at once, as the metadata writers and
// readers report a failure they swallow.
void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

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
      const ssize_t r = ::copy_file_range(fd_, &in_off, out_fd, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)), 0);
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
      if (p.owned)
        write_bytes(fd, p.bytes.data(), p.bytes.size(), out_path);
      else
        source.copy_to(fd, p.offset, p.length, out_path);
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
void keep_chunk(Pieces& out, const ChunkSpan& c, bool big_endian) {
  if (c.whole) {
    out.add_range(c.pos, c.present);
    return;
  }
  std::uint64_t body = c.present - 8;
  if (body > c.size) body = c.size;  // only the pad byte was missing
  std::string header = c.id;
  if (big_endian)
    put_be32(header, static_cast<std::uint32_t>(body));
  else
    put_le32(header, static_cast<std::uint32_t>(body));
  out.add_owned(std::move(header));
  out.add_range(c.pos + 8, body);
  if (body % 2) out.add_owned(std::string(1, '\0'));
}

// ---------------------------------------------------------------------------
// Atomic rewrite


// Through the shared atomic writer (exclusive temporary, fsync, rename, folder
// fsync); errors name the file being rewritten. A new file is owner-only.
void atomic_write_parts(const fs::path& filepath, const std::function<void(int fd, const fs::path& named)>& fill) {
  qm::atomic_write_fd(filepath, [&](int fd) { fill(fd, filepath); }, mode_t{0600});
}

// ---------------------------------------------------------------------------
// Value conversions

// A whole number taken the way the metadata arguments are: integers, floats
// cut toward zero, texts spelling a whole number.
std::int64_t whole_number(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  }
  return strict_int(v);
}

double tune_value(const Json& tune_cents) {
  if (!truthy(tune_cents)) return 0.0;
  return lenient_real(tune_cents, 0.0);
}

// A note or velocity as a whole number clamped to 0..127, or `fallback` when
// the value is of a kind or content that is no whole number.
std::int64_t midi_range_or(const Json& v, std::int64_t fallback) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return fallback;
    return static_cast<std::int64_t>(std::clamp(std::trunc(d), 0.0, 127.0));
  }
  try {
    return std::clamp<std::int64_t>(strict_int(v), 0, 127);
  } catch (const ValueError&) {
    return fallback;
  } catch (const TypeError&) {
    return fallback;
  }
}

bool is_text(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

Json empty_record() {
  Json r = Json::object();
  r["pitch_keycenter"] = nullptr;
  r["fine_tune"] = nullptr;
  r["loop_mode"] = "loop_off";
  r["loop_start"] = nullptr;
  r["loop_end"] = nullptr;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------

void atomic_write_bytes(const fs::path& filepath, std::string_view payload) {
  atomic_write_parts(filepath, [&](int fd, const fs::path& tmp) {
    write_bytes(fd, payload.data(), payload.size(), tmp);
  });
}

std::pair<std::int64_t, std::int64_t> smpl_pitch(const Json& root_note, const Json& tune_cents) {
  const double cents = tune_value(tune_cents);
  const std::int64_t root = whole_number(root_note);
  if (cents == 0.0) return {root, 0};
  const double pitch = static_cast<double>(root) - cents / 100.0;
  if (std::isnan(pitch)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(pitch)) throw ValueError("cannot convert float infinity to integer");
  const double unity_d = std::floor(pitch);
  double fraction_d = round_half_even((pitch - unity_d) * 4294967296.0);
  // Far outside the MIDI range the result is clamped anyway; keep the maths
  // in doubles until then so nothing overflows.
  if (fraction_d >= 4294967296.0) {
    fraction_d = 0.0;
    if (unity_d + 1.0 >= 0.0 && unity_d + 1.0 <= 127.0)
      return {static_cast<std::int64_t>(unity_d) + 1, 0};
    return {unity_d + 1.0 < 0.0 ? 0 : 127, 0};
  }
  if (unity_d >= 0.0 && unity_d <= 127.0)
    return {static_cast<std::int64_t>(unity_d), static_cast<std::int64_t>(fraction_d)};
  return {unity_d < 0.0 ? 0 : 127, 0};
}

std::int64_t fine_tune_from_fraction(std::uint32_t fraction) {
  const double c = std::floor(static_cast<double>(fraction) / 4294967296.0 * 100.0 + 0.5);
  const auto ci = static_cast<std::int64_t>(c);
  return ci == 0 ? 0 : -ci;
}

std::string wav_smpl_chunk(const Json& root_note, std::int64_t rate, const WavSamplerOptions& options) {
  const Json& mode = options.loop_mode;
  const bool loop_present = !options.loop_start.is_null() && !options.loop_end.is_null() &&
                            !mode.is_null() && !is_text(mode, "loop_off") && !is_text(mode, "Off") &&
                            !is_text(mode, "None");
  const bool with_record = loop_present || options.always_write_loop_entry;

  const std::int64_t period =
      rate > 0 ? static_cast<std::int64_t>(round_half_even(1e9 / static_cast<double>(rate))) : 22675;
  const Json root = root_note.is_null() ? Json(SMPL_DEFAULT_ROOT_NOTE) : root_note;
  const auto [unity, fraction] = smpl_pitch(root, options.tune_cents);

  std::string smpl = "smpl";
  put_le32(smpl, with_record ? 60 : 36);
  put_le32(smpl, 0);  // manufacturer
  put_le32(smpl, 0);  // product
  put_le32(smpl, checked_u32(period));
  put_le32(smpl, checked_u32(unity));
  put_le32(smpl, checked_u32(fraction));
  put_le32(smpl, 0);  // smpte_format
  put_le32(smpl, 0);  // smpte_offset
  put_le32(smpl, with_record ? 1 : 0);
  put_le32(smpl, 0);  // sampler_data
  if (with_record) {
    std::int64_t type = 0, start = 0, end = 0;
    if (loop_present) {
      type = is_text(mode, "loop_bidi") ? 1 : (is_text(mode, "loop_back") || is_text(mode, "loop_reverse")) ? 2 : 0;
      start = whole_number(options.loop_start);
      end = std::max(start, whole_number(options.loop_end) - 1);
    } else {
      type = options.disabled_loop_type;
      if (!options.frame_count.is_null()) {
        const std::int64_t frames = whole_number(options.frame_count);
        if (frames != 0) end = std::max<std::int64_t>(0, frames - 1);
      }
    }
    put_le32(smpl, 0);  // cue_point_id
    put_le32(smpl, checked_u32(type));
    put_le32(smpl, checked_u32(start));
    put_le32(smpl, checked_u32(end));
    put_le32(smpl, 0);  // fraction
    put_le32(smpl, 0);  // play_count: endless
  }
  return smpl;
}

namespace {

// What goes after the last chunk of a RIFF file `end` bytes long to add
// `chunk`, and the RIFF size the file then has.
std::pair<std::string, std::uint64_t> wav_tail(std::uint64_t end, std::string_view chunk, const fs::path& path) {
  std::string tail;
  if (end % 2) tail.push_back('\0');  // chunks start on even offsets: pad an odd data chunk
  tail.append(chunk);
  const std::uint64_t riff_size = end + tail.size() - 8;
  if (riff_size > RIFF_SIZE_LIMIT) throw ValueError("WAV file too large for its sampler chunk: " + path.string());
  return {std::move(tail), riff_size};
}

// The sample rate of a RIFF WAVE file that can take a sampler chunk at its
// end: one that has none yet and ends where its RIFF size says.
std::optional<std::int64_t> appendable_wav_rate(const ByteSource& source) {
  if (source.size() < 12) return std::nullopt;
  const std::string head = source.read(0, 12);
  if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  if (static_cast<std::uint64_t>(le32(head, 4)) + 8 != source.size()) return std::nullopt;
  std::int64_t rate = SMPL_DEFAULT_RATE;
  bool has_smpl = false;
  walk_chunks(source, false, [&](const ChunkSpan& c) {
    if (c.id == "smpl") has_smpl = true;
    if (c.id == "fmt " && 8ULL + c.size >= 16 && c.pos + 16 <= source.size())
      rate = le32(source.read(c.pos + 12, 4), 0);
    return !has_smpl;
  });
  if (has_smpl) return std::nullopt;
  return rate;
}

}  // namespace

void append_wav_chunk(int fd, const fs::path& path, std::string_view chunk) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 12) throw_os_error(end < 0 ? errno : EIO, path);
  const auto [tail, riff_size] = wav_tail(static_cast<std::uint64_t>(end), chunk, path);
  auto write_all = [&](const void* data, std::size_t size, off_t offset) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_os_error(n < 0 ? errno : EIO, path);
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
  };
  write_all(tail.data(), tail.size(), end);
  const unsigned char size[4] = {static_cast<unsigned char>(riff_size), static_cast<unsigned char>(riff_size >> 8),
                                 static_cast<unsigned char>(riff_size >> 16),
                                 static_cast<unsigned char>(riff_size >> 24)};
  write_all(size, 4, 4);
}

bool add_wav_sampler_metadata(const fs::path& filepath, const Json& root_note, const WavSamplerOptions& options) {
  return append_wav_sampler_metadata(filepath, root_note, options) ||
         embed_wav_sampler_metadata(filepath, root_note, options);
}

bool append_wav_sampler_metadata(const fs::path& filepath, const Json& root_note,
                                 const WavSamplerOptions& options) {
  try {
    if (!path_exists(filepath)) return false;
    std::optional<std::int64_t> rate;
    {
      const FileSource source(filepath);
      rate = appendable_wav_rate(source);
    }
    if (!rate) return false;
    const std::string smpl = wav_smpl_chunk(root_note, *rate, options);
    const int fd = ::open(filepath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    try {
      append_wav_chunk(fd, filepath, smpl);
    } catch (...) {
      ::close(fd);
      throw;
    }
    return ::close(fd) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool append_wav_sampler_metadata_to_image(std::string& image, const Json& root_note,
                                          const WavSamplerOptions& options) {
  try {
    const std::optional<std::int64_t> rate = appendable_wav_rate(MemorySource(image));
    if (!rate) return false;
    const std::string smpl = wav_smpl_chunk(root_note, *rate, options);
    const auto [tail, riff_size] = wav_tail(image.size(), smpl, "<memory>");
    image.append(tail);
    for (int i = 0; i < 4; ++i) image[4 + i] = static_cast<char>((riff_size >> (8 * i)) & 0xFF);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool embed_wav_sampler_metadata(const fs::path& filepath, const Json& root_note,
                                const WavSamplerOptions& options) {
  if (!path_exists(filepath)) return false;
  try {
    const FileSource source(filepath);
    if (source.size() < 12) return false;
    const std::string head = source.read(0, 12);
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return false;

    // The rebuilt file is at least the old one less its header: one past
    // what a RIFF size can state is refused before any walking.
    if (source.size() - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    std::int64_t rate = SMPL_DEFAULT_RATE;
    Pieces body;
    walk_chunks(source, false, [&](const ChunkSpan& c) {
      if (c.id == "smpl") return true;
      keep_chunk(body, c, false);
      if (c.id == "fmt " && 8ULL + c.size >= 16) {
        if (c.pos + 16 > source.size()) throw ValueError("truncated fmt chunk: no sample rate");
        rate = le32(source.read(c.pos + 12, 4), 0);
      }
      return true;
    });

    const std::string smpl = wav_smpl_chunk(root_note, rate, options);

    Pieces file;
    const std::uint64_t total = 12 + body.size() + smpl.size();
    if (total - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    std::string riff = "RIFF";
    put_le32(riff, static_cast<std::uint32_t>(total - 8));
    riff.append(head.substr(8, 4));
    file.add_owned(std::move(riff));
    file.append(std::move(body));
    file.add_owned(std::move(smpl));
    atomic_write_parts(filepath, [&](int fd, const fs::path& tmp) { file.write_to(fd, source, tmp); });
    return true;
  } catch (const std::exception& e) {
    print_line("Error embedding WAV metadata into " + filepath.string() + ": " + e.what());
    return false;
  }
}

std::optional<Json> read_wav_sampler_metadata(const fs::path& filepath) {
  if (!path_exists(filepath)) return std::nullopt;
  try {
    FileReader in(filepath);
    const std::string head = in.read_n(12);
    if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
    for (;;) {
      const std::string ch = in.read_n(8);
      if (ch.size() < 8) return std::nullopt;
      const std::uint32_t size = le32(ch, 4);
      if (std::string_view(ch).substr(0, 4) != "smpl") {
        in.skip(static_cast<std::uint64_t>(size) + (size % 2));
        continue;
      }
      // Only the header and the first loop record are ever decoded.
      const std::string body = in.read_n(std::min<std::uint32_t>(size, 60));
      if (body.size() < 36) return std::nullopt;
      const std::string_view b(body);
      Json r = empty_record();
      r["pitch_keycenter"] = static_cast<std::int64_t>(le32(b, 12));
      r["fine_tune"] = fine_tune_from_fraction(le32(b, 16));
      const std::uint32_t num_loops = le32(b, 28);
      if (num_loops > 0 && b.size() >= 60) {
        const std::uint32_t type = le32(b, 40);
        r["loop_start"] = static_cast<std::int64_t>(le32(b, 44));
        r["loop_end"] = static_cast<std::int64_t>(le32(b, 48)) + 1;
        if (type == 0) r["loop_mode"] = "loop_forward";
        if (type == 1) r["loop_mode"] = "loop_bidi";
        if (type == 2) r["loop_mode"] = "loop_back";
      }
      return r;
    }
  } catch (const std::exception& e) {
    print_line("Error reading WAV sampler metadata from " + filepath.string() + ": " + e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// AIFF

std::string aiff_pascal_string(const Json& text) {
  std::string src;
  if (truthy(text)) src = text.is_string() ? text.get<std::string>() : value_text(text);
  std::string ascii;
  for (char32_t cp : utf8_decode(src)) ascii.push_back(cp < 128 ? static_cast<char>(cp) : '?');
  if (ascii.size() > 255) ascii.resize(255);
  std::string out;
  out.push_back(static_cast<char>(ascii.size()));
  out += ascii;
  if (out.size() % 2) out.push_back('\0');
  return out;
}

std::string aiff_chunk(std::string_view chunk_id, std::string_view body) {
  if (body.size() > 0xFFFFFFFFULL) throw ValueError("argument out of range");
  std::string out(chunk_id);
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  if (body.size() % 2) out.push_back('\0');
  return out;
}

namespace {

// Copies the FORM header and every chunk whose identifier is not in `ids`.
// With `repair`, a last chunk cut short by the end of the file gets its real
// size (dropped when it is one of `ids`) and stray bytes after the last
// whole chunk are dropped; without it both are copied as they stand.
void aiff_kept(Pieces& out, const ByteSource& data, const std::set<std::string>& ids, bool repair,
               bool with_header) {
  if (with_header) out.add_range(0, std::min<std::uint64_t>(12, data.size()));
  if (data.size() < 12) return;
  bool copied_rest = false;
  const std::uint64_t tail = walk_chunks(data, true, [&](const ChunkSpan& c) {
    const bool removed = ids.count(c.id) > 0;
    if (!c.whole && !repair) {
      out.add_range(c.pos, data.size() - c.pos);
      copied_rest = true;
      return false;
    }
    if (!removed) keep_chunk(out, c, true);
    return true;
  });
  if (!copied_rest && !repair && tail < data.size()) out.add_range(tail, data.size() - tail);
}

}  // namespace

std::string strip_aiff_chunks(std::string_view data, const std::set<std::string>& chunk_ids) {
  const MemorySource source(data);
  Pieces out;
  aiff_kept(out, source, chunk_ids, false, true);
  return out.joined(source);
}

bool embed_aiff_sampler_metadata(const fs::path& filepath, const Json& root_note,
                                 const AiffSamplerOptions& options) {
  if (!path_exists(filepath)) return false;
  try {
    const FileSource source(filepath);
    if (source.size() < 12) return false;
    const std::string head = source.read(0, 12);
    if (head.substr(0, 4) != "FORM" || (head.substr(8, 4) != "AIFF" && head.substr(8, 4) != "AIFC")) return false;

    if (root_note.is_number_float() && std::isinf(root_note.get<double>()))
      throw std::overflow_error("cannot convert float infinity to integer");
    std::int64_t base = midi_range_or(root_note, 60);

    std::int64_t detune = 0;
    double tuning = 0.0;
    if (truthy(options.tune_cents)) {
      try {
        tuning = strict_real(options.tune_cents) / 100.0;
      } catch (const ValueError&) {
        tuning = 0.0;
      } catch (const TypeError&) {
        tuning = 0.0;
      }
    }
    if (tuning != 0.0) {
      if (std::isnan(tuning)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(tuning)) throw ValueError("cannot convert float infinity to integer");
      const double whole = std::floor(tuning + 0.5);
      const double shifted = static_cast<double>(base) - whole;
      if (shifted >= 0.0 && shifted <= 127.0) {
        base = static_cast<std::int64_t>(shifted);
        detune = std::clamp<std::int64_t>(static_cast<std::int64_t>(round_half_even((tuning - whole) * 100.0)),
                                          -50, 50);
      }
    }

    const Json& mode = options.loop_mode;
    bool loop = !mode.is_null() && !is_text(mode, "loop_off") && !options.loop_start.is_null() &&
                !options.loop_end.is_null();
    std::int64_t loop_start = 0, loop_end = 0;
    if (loop) {
      loop_end = whole_number(options.loop_end);
      loop_start = whole_number(options.loop_start);
      loop = loop_end > loop_start;
    }

    if (source.size() - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    Pieces out;
    aiff_kept(out, source, {"MARK", "INST"}, true, false);

    std::string mark_chunk;
    int play_mode = AIFF_LOOP_NO_LOOP, begin_id = 0, end_id = 0;
    if (loop) {
      std::string body;
      put_be16(body, 2);
      put_be16(body, SUSTAIN_MARKER_ID);
      put_be32(body, checked_u32(loop_start));
      body += aiff_pascal_string("beg loop");
      put_be16(body, RELEASE_MARKER_ID);
      put_be32(body, checked_u32(loop_end));
      body += aiff_pascal_string("end loop");
      mark_chunk = aiff_chunk("MARK", body);
      play_mode = is_text(mode, "loop_bidi") ? AIFF_LOOP_BIDI : AIFF_LOOP_FORWARD;
      begin_id = SUSTAIN_MARKER_ID;
      end_id = RELEASE_MARKER_ID;
    }

    auto key = [](const Json& value, std::int64_t fallback) -> std::int64_t {
      if (value.is_null()) return fallback;
      return midi_range_or(value, fallback);
    };
    std::int64_t low_note = key(options.low_note, 0), high_note = key(options.high_note, 127);
    if (high_note < low_note) std::swap(low_note, high_note);
    std::int64_t low_vel = key(options.low_velocity, 1), high_vel = key(options.high_velocity, 127);
    if (low_vel == 0) low_vel = 1;
    if (high_vel < low_vel) std::swap(low_vel, high_vel);

    std::string inst;
    put_s8(inst, base);
    put_s8(inst, detune);
    put_s8(inst, low_note);
    put_s8(inst, high_note);
    put_s8(inst, low_vel);
    put_s8(inst, high_vel);
    put_be16(inst, 0);  // gain
    put_be16(inst, play_mode);
    put_be16(inst, begin_id);
    put_be16(inst, end_id);
    put_be16(inst, 0);  // release loop: none
    put_be16(inst, 0);
    put_be16(inst, 0);

    out.add_owned(std::move(mark_chunk));
    out.add_owned(aiff_chunk("INST", inst));

    const std::uint64_t total = 12 + out.size();
    if (total - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    Pieces file;
    std::string form = "FORM";
    put_be32(form, static_cast<std::uint32_t>(total - 8));
    form.append(head.substr(8, 4));
    file.add_owned(std::move(form));
    file.append(std::move(out));
    atomic_write_parts(filepath, [&](int fd, const fs::path& tmp) { file.write_to(fd, source, tmp); });
    return true;
  } catch (const std::exception& e) {
    print_line("[AIFF METADATA] " + filepath.string() + ": " + e.what());
    return false;
  }
}

std::optional<Json> read_aiff_sampler_metadata(const fs::path& filepath) {
  FileReader in(filepath);
  auto read_n = [&](std::size_t n) { return in.read_n(n); };

  const std::string head = read_n(12);
  if (head.size() < 12 || head.substr(0, 4) != "FORM" || (head.substr(8, 4) != "AIFF" && head.substr(8, 4) != "AIFC"))
    return std::nullopt;
  std::map<std::int16_t, std::uint32_t> markers;
  std::optional<std::string> inst;
  for (;;) {
    const std::string ch = read_n(8);
    if (ch.size() < 8) break;
    const std::string_view id = std::string_view(ch).substr(0, 4);
    const std::uint32_t size = be32(ch, 4);
    if (id != "MARK" && id != "INST") {
      in.skip(static_cast<std::uint64_t>(size) + (size % 2));
      continue;
    }
    std::string body = read_n(size);
    if (size % 2) (void)read_n(1);
    const std::string_view b(body);
    if (id == "MARK" && b.size() >= 2) {
      const std::uint16_t count = be16u(b, 0);
      std::size_t cursor = 2;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (cursor + 7 > b.size()) break;
        markers[be16s(b, cursor)] = be32(b, cursor + 2);
        const std::size_t n = static_cast<unsigned char>(b[cursor + 6]);
        cursor += 7 + n + ((n + 1) % 2 ? 1 : 0);
      }
    } else if (id == "INST" && b.size() >= 20) {
      inst = std::move(body);
    }
  }
  if (!inst) return std::nullopt;
  const std::string_view b(*inst);
  const auto base = static_cast<std::int8_t>(b[0]);
  const auto detune = static_cast<std::int8_t>(b[1]);
  const std::int16_t play_mode = be16s(b, 8), begin_id = be16s(b, 10), end_id = be16s(b, 12);
  Json r = empty_record();
  r["pitch_keycenter"] = std::clamp<std::int64_t>(base, 0, 127);
  r["fine_tune"] = std::clamp<std::int64_t>(detune, -50, 50);
  const auto begin = markers.find(begin_id);
  const auto end = markers.find(end_id);
  if ((play_mode == 1 || play_mode == 2) && begin != markers.end() && end != markers.end() &&
      end->second > begin->second) {
    r["loop_start"] = static_cast<std::int64_t>(begin->second);
    r["loop_end"] = static_cast<std::int64_t>(end->second);
    r["loop_mode"] = play_mode == 2 ? "loop_bidi" : "loop_forward";
  }
  return r;
}

std::optional<Json> read_sampler_metadata(const fs::path& filepath) {
  std::string magic;
  {
    int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[4];
    std::size_t got = 0;
    bool failed = false;
    while (got < 4) {
      ssize_t r = ::read(fd, buf + got, 4 - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (failed) return std::nullopt;
    magic.assign(buf, got);
  }
  if (magic == "FORM") return read_aiff_sampler_metadata(filepath);
  return read_wav_sampler_metadata(filepath);
}

}  // namespace qm::model
