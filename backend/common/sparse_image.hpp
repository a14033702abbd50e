#pragma once
// A file as one image of its full size in which only what was read takes
// memory: a reader brings in its structure and leaves large payloads out,
// and each payload is read into its place when a user asks for it and
// given back when the last user is done. A reader can so walk a file of
// any size as if it held it whole while holding one payload per user.
//
// The pages of a released payload read as zeros again, so a payload must
// be loaded around every use. Loads and releases may come from several
// threads; each payload is counted by its place.
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qm {

class SparseFileImage {
 public:
  // Opens the file and sets up an image of its current size, nothing read.
  // Throws FileNotFoundError / OSError (a folder is refused too).
  explicit SparseFileImage(const std::filesystem::path& path);
  ~SparseFileImage();
  SparseFileImage(const SparseFileImage&) = delete;
  SparseFileImage& operator=(const SparseFileImage&) = delete;

  std::string_view data() const { return {image_, size_}; }
  std::size_t size() const { return size_; }

  // Reads [from, to) of the file into the image, for good (structure). A
  // file that shrank since it was opened leaves the rest as zeros.
  void read(std::size_t from, std::size_t to);

  // `size` bytes of the file from `from` into `out`, not into the image;
  // a file that shrank leaves the rest of `out` as zeros.
  void read_copy(std::size_t from, char* out, std::size_t size) const;

  // A part of data(): read in on its first load, given back on its last
  // release (only the pages wholly inside it: a neighbour's bytes stay).
  void load(std::string_view part) const;
  void release(std::string_view part) const;

 private:
  void read_locked(std::size_t from, std::size_t to) const;

  std::filesystem::path path_;
  int fd_ = -1;
  char* image_ = nullptr;
  std::size_t size_ = 0;
  std::size_t page_ = 4096;
  mutable std::mutex mutex_;
  mutable std::map<std::pair<std::size_t, std::size_t>, std::size_t> users_;  // (from, to) -> loads
};

// The bytes of `part`, a part of image->data(), read from the file into
// `buffer` rather than into the image: no fresh pages are faulted in and
// given back for it, and no lock is held while it is read, so readers on
// several threads go side by side. Without an image, `part` itself.
std::string_view read_part(const SparseFileImage* image, std::string_view part, std::string& buffer);

// Loads a part for the life of the guard (nothing without an image).
class LoadedPart {
 public:
  LoadedPart(const SparseFileImage* image, std::string_view part) : image_(image), part_(part) {
    if (image_ != nullptr && !part_.empty()) image_->load(part_);
  }
  ~LoadedPart() {
    if (image_ != nullptr && !part_.empty()) image_->release(part_);
  }
  LoadedPart(const LoadedPart&) = delete;
  LoadedPart& operator=(const LoadedPart&) = delete;

 private:
  const SparseFileImage* image_;
  std::string_view part_;
};

}  // namespace qm
