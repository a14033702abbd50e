#include "formats/gig/gig_image.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "common/errors.hpp"
#include "common/sparse_image.hpp"

namespace qm::formats::gig {

namespace {

// Sample payloads smaller than this are read with the structure: leaving
// them out saves little and costs a read each.
constexpr std::size_t HOLE_MIN = 64 * 1024;
// Nesting deeper than any GIG file has is read whole rather than walked.
constexpr int MAX_DEPTH = 16;

std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

struct GigImage::State {
  explicit State(const std::filesystem::path& p) : path(p), file(p) {}
  ~State() {
    if (hasher.joinable()) hasher.join();
  }

  std::filesystem::path path;
  SparseFileImage file;
  std::thread hasher;
  std::optional<Sha256Digest> digest;
  std::exception_ptr hash_error;

  std::string_view part(const ByteRange& range) const {
    const std::size_t from = std::min(range.first, file.size());
    return file.data().substr(from, std::max(from, std::min(range.second, file.size())) - from);
  }

  // The chunks of [from, to): headers and structure read, large "data"
  // payloads left out. The walk steps as the parser's does (even sizes).
  void walk(std::size_t from, std::size_t to, int depth) {
    const char* image = file.data().data();
    std::size_t pos = from;
    while (pos + 8 <= to) {
      file.read(pos, pos + 8);
      const char* head = image + pos;
      const std::size_t body = pos + 8;
      const std::size_t length = le32(head + 4);
      const std::size_t body_end = std::min(to, body + length);
      const bool list = std::memcmp(head, "LIST", 4) == 0 || std::memcmp(head, "RIFF", 4) == 0;
      if (list && depth < MAX_DEPTH && body + 4 <= body_end) {
        file.read(body, body + 4);
        walk(body + 4, body_end, depth + 1);
      } else if (std::memcmp(head, "data", 4) == 0 && body_end - body >= HOLE_MIN) {
        // Left out until a wave asks for it.
      } else {
        file.read(body, body_end);
      }
      pos = body + length + (length % 2);
      if (pos > to) return;
    }
    // A few bytes no chunk holds.
    if (pos < to) file.read(pos, to);
  }
};

GigImage::GigImage(const std::filesystem::path& path, bool hash) : state_(std::make_unique<State>(path)) {
  State& s = *state_;
  const std::size_t size = s.file.size();
  if (hash) {
    s.hasher = std::thread([&s] {
      try {
        s.digest = sha256_file(s.path);
      } catch (...) {
        s.hash_error = std::current_exception();
      }
    });
  }
  if (size < 12) {
    s.file.read(0, size);
    return;
  }
  s.file.read(0, 12);
  const char* image = s.file.data().data();
  if (std::memcmp(image, "RIFF", 4) != 0) return;  // not a GIG file: nothing more is needed
  const std::size_t declared = 8 + static_cast<std::size_t>(le32(image + 4));
  s.walk(12, std::min(declared, size), 0);
  // What lies past the RIFF chunk's end is read as it is.
  if (declared < size) s.file.read(declared, size);
}

GigImage::~GigImage() = default;

std::string_view GigImage::data() const { return state_->file.data(); }

void GigImage::read_into(const ByteRange& range, std::string& out) const {
  const std::string_view part = state_->part(range);
  out.resize(part.size());
  state_->file.read_copy(static_cast<std::size_t>(part.data() - state_->file.data().data()), out.data(), out.size());
}

Sha256Digest GigImage::digest() {
  State& s = *state_;
  if (s.hasher.joinable()) s.hasher.join();
  if (s.hash_error) std::rethrow_exception(s.hash_error);
  if (!s.digest) throw qm::RuntimeError("the GIG image was made without hashing its file");
  return *s.digest;
}

}  // namespace qm::formats::gig
