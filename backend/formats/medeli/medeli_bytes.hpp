#pragma once
// Where the Medeli parsers and readers take their bytes from: a source that
// answers positioned reads, so a parse asks only for the zone tables and the
// reader takes each sound's samples when it stores them. Nothing here holds
// a whole file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qm::formats::medeli {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t size() const = 0;
  // The bytes of [offset, offset + count), a range that lies wholly inside
  // the source (anything else is a caller's fault: RuntimeError).
  std::string read(std::int64_t offset, std::int64_t count) const;
  // The same bytes into `out` (count = out.size()).
  void read_into(std::int64_t offset, std::span<char> out) const;

 protected:
  virtual void fill(std::int64_t offset, std::span<char> out) const = 0;
};

// Bytes already in memory (tests, fuzz targets, the writers' round trips).
class ViewSource final : public ByteSource {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }

 protected:
  void fill(std::int64_t offset, std::span<char> out) const override;

 private:
  std::string_view data_;
};

// A file opened once. A path that is no regular file (a FIFO, a device, a
// folder) is refused with OSError "<path>: not a regular file" before one
// byte is read, so nothing put in place of a voice can block an import. The
// size is the open file's; a read that comes back short (the file shrank)
// fails with OSError "<path>: the file ended while it was read".
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::int64_t size() const override { return size_; }
  const std::filesystem::path& path() const { return path_; }

 protected:
  void fill(std::int64_t offset, std::span<char> out) const override;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// Little-endian fields of bytes in memory; the caller has checked the range.
inline std::uint32_t u8_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
inline std::uint32_t u16_at(std::string_view b, std::size_t at) { return u8_at(b, at) | (u8_at(b, at + 1) << 8); }
inline std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return u8_at(b, at) | (u8_at(b, at + 1) << 8) | (u8_at(b, at + 2) << 16) | (u8_at(b, at + 3) << 24);
}
inline int s8_at(std::string_view b, std::size_t at) { return static_cast<signed char>(b[at]); }

}  // namespace qm::formats::medeli
