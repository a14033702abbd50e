// The unnamed file a pack writer sets its waves aside in until the pack is
// assembled.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/ppf/ppf_container.hpp"

namespace qm::formats::ppf {

namespace fs = std::filesystem;

namespace {

const char* const STAGE_NAME = "ppf wave stage";

// A file of no name in the temporary folder, or -1. A named one, gone at
// once, only there where the file system keeps no unnamed files: a name in
// the user's own folder could outlive a killed export.
int unnamed_temporary_file() { return qm::unnamed_temporary_file("qm_ppf_waves_"); }

// The stage file a thread writes to: each thread its own, while there are
// as many files as helpers.
std::size_t file_of_this_thread(std::size_t files) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1);
  return mine % files;
}

}  // namespace

std::unique_ptr<WaveStage> WaveStage::open(const fs::path& beside) {
  std::unique_ptr<WaveStage> stage(new WaveStage());
  // The helpers and the thread that hands them the work.
  const std::size_t wanted = std::size_t{qm::helper_threads()} + 1;
  int first = qm::unnamed_file_in(beside);
  const bool in_beside = first >= 0;
  if (!in_beside) first = unnamed_temporary_file();
  for (std::size_t i = 0; i < wanted; ++i) {
    const int fd = i == 0 ? first : in_beside ? qm::unnamed_file_in(beside) : unnamed_temporary_file();
    if (fd < 0) break;
    stage->files_.push_back(std::make_unique<File>());
    stage->files_.back()->fd.reset(fd);
  }
  if (stage->files_.empty()) return nullptr;
  return stage;
}

WaveStage::~WaveStage() = default;

WaveStage::Piece WaveStage::put(std::initializer_list<std::string_view> parts) {
  const auto index = static_cast<std::uint32_t>(file_of_this_thread(files_.size()));
  File& file = *files_[index];
  std::uint64_t size = 0;
  for (std::string_view part : parts) size += part.size();
  const Piece piece{index, file.end.fetch_add(size), size};
  auto at = static_cast<off_t>(piece.offset);
  for (std::string_view bytes : parts) {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(file.fd.get(), bytes.data(), bytes.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, STAGE_NAME);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
  }
  return piece;
}

std::string WaveStage::read(const Piece& piece) const {
  std::string out(piece.size, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::pread(files_[piece.file]->fd.get(), out.data() + have, out.size() - have,
                              static_cast<off_t>(piece.offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, STAGE_NAME);
    if (n == 0) throw_os_error(EIO, STAGE_NAME);
    have += static_cast<std::size_t>(n);
  }
  return out;
}

void WaveStage::copy_to(int fd, const Piece& piece, const fs::path& out_path) const {
  const int from_fd = files_[piece.file]->fd.get();
  auto from = static_cast<off_t>(piece.offset);
  const auto end = static_cast<off_t>(piece.offset + piece.size);
  // In the kernel where it can: the bytes never pass through this process.
  while (from < end) {
    const ssize_t n = ::copy_file_range(from_fd, &from, fd, nullptr, static_cast<std::size_t>(end - from), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      throw_os_error(errno, out_path);
    break;
  }
  // Elsewhere a piece at a time through a small buffer, from where it stopped.
  std::vector<char> buffer;
  while (from < end) {
    if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
    const std::size_t want = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(end - from));
    const ssize_t n = ::pread(from_fd, buffer.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, STAGE_NAME);
    if (n == 0) throw_os_error(EIO, STAGE_NAME);
    for (std::string_view left(buffer.data(), static_cast<std::size_t>(n)); !left.empty();) {
      const ssize_t w = ::write(fd, left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw_os_error(errno, out_path);
      left.remove_prefix(static_cast<std::size_t>(w));
    }
    from += n;
  }
  // Only the blocks the piece holds whole go; a shared one stays until the
  // stage closes. A file system that cannot punch keeps the piece.
  if (let_go_ && piece.size != 0)
    (void)::fallocate(from_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(piece.offset),
                      static_cast<off_t>(piece.size));
}

std::uint64_t StagedText::size() const {
  std::uint64_t total = head.size() + tail.size();
  for (const WaveStage::Piece& piece : pieces) total += piece.size;
  return total;
}

std::string StagedText::whole() const {
  std::string text;
  text.reserve(size());
  text += head;
  for (const WaveStage::Piece& piece : pieces) text += stage->read(piece);
  text += tail;
  return text;
}

void PackWave::set_aside(WaveStage& into) {
  if (stage != nullptr) return;
  staged = into.put({entry});
  stage = &into;
  // Freed where it was made, which may be a helper thread's arena.
  std::string().swap(entry);
}

}  // namespace qm::formats::ppf
