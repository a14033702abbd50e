#include "formats/gig/gig_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"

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
  std::filesystem::path path;
  int fd = -1;
  char* image = nullptr;
  std::size_t size = 0;
  std::size_t page = 4096;
  std::thread hasher;
  std::optional<Sha256Digest> digest;
  std::exception_ptr hash_error;

  ~State() {
    if (hasher.joinable()) hasher.join();
    if (image != nullptr) ::munmap(image, size);
    if (fd >= 0) ::close(fd);
  }

  // Reads [from, to) of the file into the image; a file that shrank since
  // it was opened leaves the rest as zeros, as a cut file reads.
  void read_range(std::size_t from, std::size_t to) {
    to = std::min(to, size);
    while (from < to) {
      const ssize_t n = ::pread(fd, image + from, std::min<std::size_t>(to - from, 8u << 20), static_cast<off_t>(from));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path);
      }
      if (n == 0) return;
      from += static_cast<std::size_t>(n);
    }
  }

  // The chunks of [from, to): headers and structure read, large "data"
  // payloads left out. The walk steps as the parser's does (even sizes).
  void walk(std::size_t from, std::size_t to, int depth) {
    std::size_t pos = from;
    while (pos + 8 <= to) {
      read_range(pos, pos + 8);
      const char* head = image + pos;
      const std::size_t body = pos + 8;
      const std::size_t length = le32(head + 4);
      const std::size_t body_end = std::min(to, body + length);
      const bool list = std::memcmp(head, "LIST", 4) == 0 || std::memcmp(head, "RIFF", 4) == 0;
      if (list && depth < MAX_DEPTH && body + 4 <= body_end) {
        read_range(body, body + 4);
        walk(body + 4, body_end, depth + 1);
      } else if (std::memcmp(head, "data", 4) == 0 && body_end - body >= HOLE_MIN) {
        // Left out until a wave asks for it.
      } else {
        read_range(body, body_end);
      }
      pos = body + length + (length % 2);
      if (pos > to) return;
    }
    // A few bytes no chunk holds.
    if (pos < to) read_range(pos, to);
  }
};

GigImage::GigImage(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = path;
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(s.fd, &st) != 0) throw_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  s.size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) s.page = static_cast<std::size_t>(page);
  if (s.size > 0) {
    // Pages never written stay unbacked: the left-out payloads take no
    // memory.
    void* m = ::mmap(nullptr, s.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) throw_os_error(errno, path);
    s.image = static_cast<char*>(m);
  }
  s.hasher = std::thread([&s] {
    try {
      s.digest = sha256_file(s.path);
    } catch (...) {
      s.hash_error = std::current_exception();
    }
  });
  if (s.size < 12) {
    s.read_range(0, s.size);
    return;
  }
  s.read_range(0, 12);
  if (std::memcmp(s.image, "RIFF", 4) != 0) return;  // not a GIG file: nothing more is needed
  const std::size_t declared = 8 + static_cast<std::size_t>(le32(s.image + 4));
  s.walk(12, std::min(declared, s.size), 0);
  // What lies past the RIFF chunk's end is read as it is.
  if (declared < s.size) s.read_range(declared, s.size);
}

GigImage::~GigImage() = default;

std::string_view GigImage::data() const { return {state_->image, state_->size}; }

void GigImage::load(const ByteRange& range) {
  const std::size_t from = std::min(range.first, state_->size);
  state_->read_range(from, std::max(from, range.second));
}

void GigImage::release(const ByteRange& range) {
  State& s = *state_;
  const std::size_t to = std::min(range.second, s.size);
  // Only whole pages inside the range: its neighbours' bytes stay.
  const std::size_t first = (range.first + s.page - 1) / s.page * s.page;
  const std::size_t last = to / s.page * s.page;
  if (last > first) ::madvise(s.image + first, last - first, MADV_DONTNEED);
}

Sha256Digest GigImage::digest() {
  State& s = *state_;
  if (s.hasher.joinable()) s.hasher.join();
  if (s.hash_error) std::rethrow_exception(s.hash_error);
  return *s.digest;
}

}  // namespace qm::formats::gig
