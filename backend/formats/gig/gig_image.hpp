#pragma once
// A GIG file as one image of its full size with its wave samples left out:
// every chunk of the RIFF tree is read except the payloads of large "data"
// chunks, which read as zeros until a wave asks for them and are given back
// once it is written. The parser works on the image as on the whole file,
// and the memory an import takes is its structure and one wave, whatever
// the file's size. Unless the caller has the file's SHA-256 from elsewhere,
// it is computed on a thread of its own meanwhile.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "formats/gig/gig_helper.hpp"

namespace qm::formats::gig {

class GigImage {
 public:
  // Throws FileNotFoundError / OSError. Without `hash` the file is not
  // hashed (the caller has its digest) and digest() throws RuntimeError.
  explicit GigImage(const std::filesystem::path& path, bool hash = true);
  ~GigImage();
  GigImage(const GigImage&) = delete;
  GigImage& operator=(const GigImage&) = delete;

  // The image: the file's bytes, the unread sample payloads as zeros. Its
  // bytes never move.
  std::string_view data() const;
  // The file's bytes of `range` (cut at its end) into `out`, whose memory
  // is kept from call to call: a wave's samples without touching the image.
  void read_into(const ByteRange& range, std::string& out) const;
  // Waits for the hashing; rethrows its error. RuntimeError when the image
  // was made without hashing.
  Sha256Digest digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::formats::gig
