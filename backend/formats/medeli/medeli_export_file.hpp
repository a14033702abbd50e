#pragma once
// How both Medeli writers put an image on disk: through a unique temporary
// in the target's folder, synced and renamed over the target in one step,
// the temporary removed when anything fails. The old target stays as it was
// until the rename. And where a builder lays its file while it makes it:
// in memory or in an open file, each piece at its position as it is ready.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace qm {
class FaultAhead;
}

namespace qm::formats::medeli {

// `after_write` runs once every byte is in the temporary and before it is
// synced and renamed; whatever it throws leaves the target untouched and no
// temporary behind (the tests inject their failures there).
void write_export_image(const std::filesystem::path& out_path, std::string_view image,
                        const std::function<void()>& after_write = {});

// A file image laid piece by piece: a piece goes at any position (what lies
// between the end and it reads as zeros), and a stretch already laid can be
// moved once what goes before it turns out longer or shorter than the room
// left for it.
class ImageOutput {
 public:
  virtual ~ImageOutput() = default;
  // About the final size, before the first piece: memory that would grow
  // takes its room at once.
  virtual void expect(std::uint64_t /*size*/) {}
  virtual void write(std::uint64_t at, std::string_view bytes) = 0;
  // The `length` bytes at `from` copied to `to`; the two may overlap.
  virtual void move(std::uint64_t from, std::uint64_t to, std::uint64_t length) = 0;
  // The image ends at `size`.
  virtual void finish(std::uint64_t size) = 0;
  // The `into.size()` bytes at `at`, all of them laid before.
  virtual void read(std::uint64_t at, std::span<char> into) const = 0;

  // Samples as the image stores them (16-bit little-endian).
  void write_samples(std::uint64_t at, std::span<const std::int16_t> samples);
};

// The image in memory, its fresh pages faulted in on helper threads just
// ahead of the pieces appended at its end.
class MemoryImage final : public ImageOutput {
 public:
  MemoryImage();
  ~MemoryImage() override;
  void expect(std::uint64_t size) override;
  void write(std::uint64_t at, std::string_view bytes) override;
  void move(std::uint64_t from, std::uint64_t to, std::uint64_t length) override;
  void finish(std::uint64_t size) override;
  void read(std::uint64_t at, std::span<char> into) const override;
  std::string take();

 private:
  void grow(std::uint64_t size);
  std::string image_;
  std::unique_ptr<qm::FaultAhead> ahead_;  // off the image before it moves or goes
};

// The image written into an open file at its positions, the file's
// write-back started as it grows. A move goes through a buffer of
// `move_block` bytes; write failures are thrown as the system's errors on
// `path`.
class FileImage final : public ImageOutput {
 public:
  FileImage(int fd, std::filesystem::path path, std::size_t move_block = std::size_t{8} << 20);
  void write(std::uint64_t at, std::string_view bytes) override;
  void move(std::uint64_t from, std::uint64_t to, std::uint64_t length) override;
  void finish(std::uint64_t size) override;
  void read(std::uint64_t at, std::span<char> into) const override;

 private:
  int fd_;
  std::filesystem::path path_;
  std::size_t move_block_;
  std::uint64_t end_ = 0;
  qm::WriteBehind behind_;
};

}  // namespace qm::formats::medeli
